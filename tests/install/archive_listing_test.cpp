// The listing of a package archive, read from tar streams that GNU tar
// itself makes: what a package may hold, and each kind of member or name
// that would let an archive write outside its folder or carry something no
// package has.
#include "install/install.h"
#include "support/support.h"
#include "update/swap_journal.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>

namespace {

namespace fs = std::filesystem;
using testing_support::RunOrFail;
using testing_support::ShellWord;
using testing_support::TempDir;
using testing_support::WriteFile;

// A minimal package in dir/top.
void WritePackage(const fs::path& top) {
  // These two files are the ones that the check at the end of a listing asks for, so each refusal
  // case below starts from a package that would pass.
  WriteFile(top / "launcher", "a launcher", 0755);
  WriteFile(top / "builder" / "contract.json", "{}");
}

// An empty problem means a good package only when result is Complete; for any other result the
// members were never checked. Tests therefore look at result first.
struct Listing {
  ListingResult result;
  std::vector<ArchiveMember> members;
  std::string problem, top;
};

// The checks install-update makes member by member, then at the end, over
// a whole listing; empty when it is a package's.
std::string CheckPackageListing(const std::vector<ArchiveMember>& members, std::string& topFolder) {
  // One PackageCheck lives through the whole listing, because a member may be judged by those
  // before it, such as a link that a later name goes through. It must not be reused for a second
  // archive.
  PackageCheck check;
  std::string problem;
  for (const ArchiveMember& member : members)
    if (!(problem = CheckPackageMember(check, member)).empty()) break;
  // The final check runs only when no member was refused, so the problem reported is the first one
  // found.
  if (problem.empty()) problem = CheckPackageEnd(check);
  topFolder = check.topFolder;
  return problem;
}

// Reads the archive through a descriptor. The package rules are applied only to a complete
// listing, so a cut or damaged stream leaves problem and top empty.
Listing ListTar(const fs::path& tar) {
  Listing listing;
  const int fd = open(tar.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  listing.result = ReadTarListing(fd, listing.members);
  close(fd);
  if (listing.result == ListingResult::Complete) listing.problem = CheckPackageListing(listing.members, listing.top);
  return listing;
}

// The members of WritePackage's package, each on its own, in this order.
const std::string kPackageMembers = "--no-recursion top top/launcher top/builder top/builder/contract.json";

// tar run in `dir` with these options and members, into dir/out.tar.
fs::path Tar(const fs::path& dir, const std::string& arguments) {
  // The arguments come after --format=gnu, so a case can override it with a later --format=pax.
  // They go to the shell unquoted because they may hold several options and names; a case quotes
  // its own paths where needed.
  RunOrFail("cd " + ShellWord(dir.string()) + " && tar --format=gnu -cf out.tar " + arguments);
  return dir / "out.tar";
}

TEST(ArchiveListing, AcceptsAPackageWithLongNamesAndLinksThatStayInside) {
  TempDir temp;
  // At 228 characters this name overflows the 100-byte name field of a tar header, as does the
  // 124-character name of the link below, whose target of 133 overflows the link field. GNU tar
  // puts such texts into extra entries ahead of the member, which the listing has to join to it.
  const std::string deep = "top/toolchain/" + std::string(120, 'n') + "/" + std::string(90, 'm') + ".js";
  WritePackage(temp.path / "top");
  WriteFile(temp.path / deep, "x");
  // Both links climb one level and come back down: from top/builder, ../launcher is top/launcher,
  // and from top/toolchain the other ends in top/toolchain again.
  fs::create_symlink("../launcher", temp.path / "top" / "builder" / "launcher-link");
  fs::create_symlink("../toolchain/" + std::string(120, 'n'), temp.path / "top" / "toolchain" / std::string(110, 'l'));
  const Listing listing = ListTar(Tar(temp.path, "top"));
  ASSERT_EQ(listing.result, ListingResult::Complete);
  EXPECT_EQ(listing.problem, "");
  EXPECT_EQ(listing.top, "top");
  // The flags make sure that both members were met under their full names; a name cut at 100
  // characters would match neither test and leave its flag false.
  bool sawDeep = false, sawLongLink = false;
  for (const ArchiveMember& member : listing.members) {
    if (member.name == deep) sawDeep = member.type == '0' && member.size == 1;
    if (member.name == "top/toolchain/" + std::string(110, 'l'))
      sawLongLink = member.type == '2' && member.linkTarget == "../toolchain/" + std::string(120, 'n');
  }
  EXPECT_TRUE(sawDeep);
  EXPECT_TRUE(sawLongLink);
}

TEST(ArchiveListing, RefusesWhatCouldWriteOutsideOrIsNoPackagesKind) {
  // A case changes the package from WritePackage in dir and answers what tar should store. Its
  // problem is only a part of the expected message, so text that varies from run to run, such as
  // the temporary path, can be left out.
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> make; // prepares dir, answers tar's arguments
    const char* problem;
  };
  const Case cases[] = {
      {"an absolute name",
       [](const fs::path& dir) { return "-P " + ShellWord((dir / "top" / "launcher").string()) + " top"; },
       "it names the absolute path"},
      {"a name that climbs out", [](const fs::path&) { return std::string("-P top top/../outside"); },
       "the name \"top/../outside\" climbs out or is not plain"},
      {"a name with a dot folder", [](const fs::path&) { return std::string("top ./outside"); },
       "the name \"./outside\" climbs out or is not plain"},
      {"a link to an absolute target",
       [](const fs::path& dir) {
         fs::create_symlink("/etc/passwd", dir / "top" / "passwd");
         return std::string("top");
       },
       "the link \"top/passwd\" points out of the package"},
      {"a link that climbs above the top folder",
       [](const fs::path& dir) {
         // Followed from top/builder, two steps up reach the folder that holds top, top goes down
         // one, and two more steps up end above that folder. Counting depth gives 2, 1, 0, 1, 0,
         // -1, so the target has to be followed step by step.
         fs::create_symlink("../../top/../..", dir / "top" / "builder" / "up");
         return std::string("top");
       },
       "the link \"top/builder/up\" points out of the package"},
      {"a link in the top folder that climbs out by one level",
       [](const fs::path& dir) {
         // From top a single step up already lands beside the package. The same single step is
         // allowed in top/builder, so the limit depends on the folder the link lies in.
         fs::create_symlink("../outside", dir / "top" / "out");
         return std::string("top");
       },
       "the link \"top/out\" points out of the package"},
      {"a link in a folder that climbs out by one level",
       [](const fs::path& dir) {
         fs::create_symlink("../../outside", dir / "top" / "builder" / "out");
         return std::string("top");
       },
       "the link \"top/builder/out\" points out of the package"},
      {"a hard link",
       [](const fs::path& dir) {
         // Both names share one file, and tar stores whichever it meets second as the hard link.
         // That depends on the order of the folder, so the expected text names neither.
         fs::create_hard_link(dir / "top" / "launcher", dir / "top" / "second");
         return std::string("top");
       },
       "is neither a file, nor a folder, nor a link"},
      {"a FIFO",
       [](const fs::path& dir) {
         mkfifo((dir / "top" / "pipe").c_str(), 0644);
         return std::string("top");
       },
       "the entry \"top/pipe\" is neither a file, nor a folder, nor a link"},
      {"a set-user program",
       [](const fs::path& dir) {
         fs::permissions(dir / "top" / "launcher", fs::perms::set_uid, fs::perm_options::add);
         return std::string("top");
       },
       "the entry \"top/launcher\" would be set-user, set-group or sticky"},
      {"a set-group folder",
       [](const fs::path& dir) {
         fs::permissions(dir / "top" / "builder", fs::perms::set_gid, fs::perm_options::add);
         return std::string("top");
       },
       "the entry \"top/builder\" would be set-user, set-group or sticky"},
      {"a sticky folder",
       [](const fs::path& dir) {
         fs::permissions(dir / "top" / "builder", fs::perms::sticky_bit, fs::perm_options::add);
         return std::string("top");
       },
       "the entry \"top/builder\" would be set-user, set-group or sticky"},
      {"a character device",
       [](const fs::path&) { return std::string("top -C /dev null --transform=s,^null$,top/null,"); },
       "the entry \"top/null\" is neither a file, nor a folder, nor a link"},
      {"an extended header", [](const fs::path&) { return std::string("--format=pax top"); },
       "it carries extended (pax) headers, such as \"./PaxHeaders/top\", which Brindlecast's own archives never "
       "have"},
      {"a link through a link listed before it",
       [](const fs::path& dir) {
         // Read as text, s/.. is top itself and seems to stay inside. Followed on disk, s leads to
         // top and the step up from there leaves the package, so a target that passes through
         // another link is refused.
         fs::create_symlink(".", dir / "top" / "s");
         fs::create_symlink("s/..", dir / "top" / "t");
         return kPackageMembers + " top/s top/t";
       },
       "the link \"top/t\" points through the link \"top/s\", which a package never does"},
      {"a link through a link listed after it",
       [](const fs::path& dir) {
         // The same pair in the other order. When t is read, s is not yet known to be a link and
         // counts as a folder, so the refusal has to come when s itself turns up.
         fs::create_symlink(".", dir / "top" / "s");
         fs::create_symlink("s/..", dir / "top" / "t");
         return kPackageMembers + " top/t top/s";
       },
       "the link \"top/s\" takes the place of a folder that other entries use"},
      {"a name under a link",
       [](const fs::path& dir) {
         fs::create_symlink(".", dir / "top" / "here");
         // Because here leads back to top, this file is also reachable as top/here/up, which lets
         // tar store it under that name. Unpacking such an entry would write through the link.
         WriteFile(dir / "top" / "up", "x");
         return kPackageMembers + " top/here top/here/up";
       },
       "the entry \"top/here/up\" lies under the link \"top/here\", which a package never does"},
      {"the player's saves reached deeper",
       [](const fs::path& dir) {
         // Only the file is listed, without an entry for top/saves, so the reserved name has to be
         // found in the middle of a longer path.
         WriteFile(dir / "top" / "saves" / "slot1.ps2", "empty");
         return kPackageMembers + " top/saves/slot1.ps2";
       },
       "the entry \"top/saves/slot1.ps2\" lies in \"saves\", a folder reserved for the player's data or the "
       "update"},
      {"the update area",
       [](const fs::path& dir) {
         // Here tar walks the whole folder, so top/update has an entry of its own and is refused
         // at that entry, before the file inside it.
         WriteFile(dir / "top" / "update" / "swap.done", "");
         return std::string("top");
       },
       "the entry \"top/update\" takes a name reserved for the player's data or the update"},
      {"no top folder entry", [](const fs::path&) { return std::string("top/launcher top/builder"); },
       "its top folder top is not listed as a folder"},
      {"no contract",
       [](const fs::path& dir) {
         // The launcher stays, so the missing contract alone must be enough for the refusal, which
         // can come only after the last member.
         fs::remove_all(dir / "top" / "builder");
         return std::string("top");
       },
       "it has no launcher or no builder/contract.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new folder, since the links and modes made for one would spoil the next.
    // The file outside lies beside top for the cases that name it.
    TempDir temp;
    WritePackage(temp.path / "top");
    WriteFile(temp.path / "outside", "x");
    const Listing listing = ListTar(Tar(temp.path, c.make(temp.path)));
    // Checked first because a listing that is not complete has no problem text, and the failure
    // below would then say nothing useful.
    ASSERT_EQ(listing.result, ListingResult::Complete);
    EXPECT_NE(listing.problem.find(c.problem), std::string::npos) << listing.problem;
  }
}

TEST(ArchiveListing, TellsACutShortStreamFromADamagedOne) {
  TempDir temp;
  WritePackage(temp.path / "top");
  // The run of 5000 equal letters can be found again in the archive, which gives the cuts below a
  // known place to start from.
  WriteFile(temp.path / "top" / "README.txt", std::string(5000, 'r'));
  const fs::path tar = Tar(temp.path, "top");
  const std::string whole = testing_support::ReadFile(tar);
  // Tar works in blocks of 512 bytes. The entry for top has no data, so byte 700 lies 188 bytes
  // into the second header. The 5000 bytes of README.txt are padded to ten blocks, so a cut 5120
  // bytes after their start leaves whole members and lacks only the end marker. Byte 10 belongs to
  // the first header's name field, so changing it breaks the checksum.
  const struct {
    const char* name;
    std::string bytes;
    ListingResult result;
  } cases[] = {
      {"empty", "", ListingResult::CutShort},
      {"within a header", whole.substr(0, 700), ListingResult::CutShort},
      {"within a file's data", whole.substr(0, whole.find(std::string(5000, 'r')) + 100), ListingResult::CutShort},
      {"before the end marker", whole.substr(0, whole.find(std::string(5000, 'r')) + 5120), ListingResult::CutShort},
      {"a header's checksum", std::string(whole).replace(10, 1, "X"), ListingResult::Damaged},
      {"not a tar stream", std::string(2048, 'z'), ListingResult::Damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(temp.path / "case.tar", c.bytes);
    EXPECT_EQ(ListTar(temp.path / "case.tar").result, c.result);
  }
  // The untouched archive is read last, to show that the results above come from the changes and
  // not from the archive itself.
  EXPECT_EQ(ListTar(tar).result, ListingResult::Complete);
}

// What install-update asks of the new launcher before it swaps anything: the
// repair's own test, so that a launcher it installs is never one the
// repair would refuse.
TEST(IsRunnableLauncher, TakesTheBuiltProgramsAndNoOtherKindOfFile) {
  TempDir temp;
  const std::string launcher = testing_support::ReadFile(fs::path(BRND_TEST_PACKAGE_DIR) / "launcher");
  std::string arm = launcher;
  // Byte 18 of an ELF header is the low byte of the two-byte machine number on a little-endian
  // file; the rest of the program is unchanged.
  arm[18] = static_cast<char>(183); // EM_AARCH64
  // The launcher without its section headers, which the system needs no more
  // than a stripper does, so that only its loaded segments tell where it
  // must end; cut inside the last of them.
  std::string sectionless = launcher;
  // The header is copied out and back with memcpy, as the bytes of a string need not be aligned
  // for the struct. Without the copy back, sectionless would keep its section table fields.
  Elf64_Ehdr header;
  std::memcpy(&header, sectionless.data(), sizeof header);
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = 0;
  std::memcpy(sectionless.data(), &header, sizeof header);
  std::uint64_t loadedEnd = 0, lastLoad = 0;
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, sectionless.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    // Keeps the segment whose bytes in the file reach furthest, whatever the order of the table.
    // Segments without bytes in the file are passed over, since they say nothing about its length.
    if (segment.p_type == PT_LOAD && segment.p_filesz > 0 && segment.p_offset + segment.p_filesz > loadedEnd) {
      loadedEnd = segment.p_offset + segment.p_filesz;
      lastLoad = segment.p_offset;
    }
  }
  ASSERT_GT(loadedEnd, lastLoad);
  // Cuts halfway through that segment: if it starts at 8192 and ends at 9192, the file keeps 8692
  // bytes. The headers at the front still promise the full length.
  const std::string sectionlessCut = sectionless.substr(0, lastLoad + (loadedEnd - lastLoad) / 2);
  // Each row has a single reason to be refused. The one with mode 0644 holds the complete
  // launcher, so only the missing execute permission can count against it, and the object file is
  // real ELF but not a program that can be started.
  const struct {
    const char* name;
    std::string bytes;
    unsigned mode;
  } refused[] = {
      {"a script", "#!/bin/sh\n", 0755},
      {"an empty file", "", 0755},
      {"an object file", testing_support::ReadFile(fs::path(BRND_TEST_PACKAGE_DIR) / "procgate.o"), 0755},
      {"a program for another machine", arm, 0755},
      {"a program cut short", launcher.substr(0, launcher.size() / 2), 0755},
      {"a program its owner may not run", launcher, 0644},
      {"a program without section headers cut inside a loaded segment", sectionlessCut, 0755},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    WriteFile(temp.path / "launcher", c.bytes, c.mode);
    // Every row reuses the same path, and a mode passed when a file is opened counts only if that
    // creates it, so the mode is set again here. Otherwise the row with 0644 could inherit 0755
    // from the row before.
    fs::permissions(temp.path / "launcher", static_cast<fs::perms>(c.mode));
    EXPECT_FALSE(IsRunnableLauncher(temp.path / "launcher"));
  }
  EXPECT_TRUE(IsRunnableLauncher(fs::path(BRND_TEST_PACKAGE_DIR) / "launcher"));
  EXPECT_TRUE(IsRunnableLauncher(fs::path(BRND_TEST_PACKAGE_DIR) / "install-update"));
  // The counterpart of the cut file above: the same bytes at full length are accepted, so it was
  // the cut that was refused and not the lack of section headers.
  WriteFile(temp.path / "launcher", sectionless, 0755);
  EXPECT_TRUE(IsRunnableLauncher(temp.path / "launcher"));
}

} // namespace

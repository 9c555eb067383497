// File lookup and reading on real ISO 9660 images from genisoimage and
// xorriso, and on copies with damaged directory records.
#include "disc/disc.h"
#include "support/iso_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

using testing_support::IsoTool;
using testing_support::TempDir;

// Result of one lookup. A miss is told by found alone, not by a zero length, since an empty file
// is found with length 0.
struct Extent {
  bool found = false;
  std::uint32_t sector = 0;
  std::uint32_t length = 0;
};

Extent Find(std::string_view path) {
  Extent extent;
  extent.found = FindIsoFile(path, extent.sector, extent.length);
  return extent;
}

std::string Read(std::string_view path) {
  std::vector<std::uint8_t> bytes;
  // The marker differs from every content the tests expect, so a failed read shows up as a plain
  // mismatch. EMPTY.RMX would give it too, because ReadIsoFile answers false for a file of length
  // 0.
  if (!ReadIsoFile(path, bytes)) return "<unreadable>";
  return std::string(bytes.begin(), bytes.end());
}

std::string ManyName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "F%03d.DAT", i);
  return name;
}

// Enough names to need three directory sectors even without extra fields. A record for F007.DAT;1
// takes 33 + 10 bytes, padded to 44. After the two 34-byte entries for the folder and its parent,
// the first sector holds 45 records, the second 46 and the third the last 29.
constexpr int kManyFiles = 120;

// Both images are built once and shared by the tests, which only read them. The open volume is
// state of the disc code rather than of the fixture, so each test opens the image it needs and
// TearDown closes it, lest a later test find files on a volume left open.
class IsoLookup : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    folder = new TempDir;
    // The sizes sit around the 2048-byte sector: 1000 bytes end inside the first, 2049 spill one
    // byte into a second, and 9,000,000 end partway through the 4395th.
    testing_iso::Files files = {
        {"SYSTEM.CNF", testing_iso::SystemCnf("SCUS_913.70")},
        {"KERNEL.RMX", testing_iso::PatternBytes(1000, 1)},
        {"EMPTY.RMX", ""},
        {"TWO.RMX", testing_iso::PatternBytes(2049, 2)},
        {"BIG.RMX", testing_iso::PatternBytes(9'000'000, 3)},
        {"NAME", "no extension"},
        {"DIR/SUB/FILE.TXT", "nested"},
    };
    for (int i = 0; i < kManyFiles; ++i) files["MANY/" + ManyName(i)] = "file " + std::to_string(i);
    // Copied once the map is full, so that the expected contents are the same ones both tools put
    // on their discs.
    contents = new testing_iso::Files(files);
    genisoimage = new std::filesystem::path(testing_iso::MakeDisc(folder->path, "genisoimage", files));
    xorriso = new std::filesystem::path(testing_iso::MakeDisc(folder->path, "xorriso", files, IsoTool::Xorriso));
  }
  static void TearDownTestSuite() {
    // The volume is closed before the folder that its image was made in is deleted.
    CloseDiscImage();
    delete genisoimage;
    delete xorriso;
    delete contents;
    delete folder;
  }
  void TearDown() override { CloseDiscImage(); }

  static std::vector<std::filesystem::path> Images() { return {*genisoimage, *xorriso}; }

  static TempDir* folder;
  static testing_iso::Files* contents;
  static std::filesystem::path* genisoimage;
  static std::filesystem::path* xorriso;
};

TempDir* IsoLookup::folder;
testing_iso::Files* IsoLookup::contents;
std::filesystem::path* IsoLookup::genisoimage;
std::filesystem::path* IsoLookup::xorriso;

TEST_F(IsoLookup, ConsoleStyleAndUnixStylePathsFindTheSameRecord) {
  for (const auto& image : Images()) {
    SCOPED_TRACE(image.string());
    // The second pass opens xorriso's image while the first is still open, so opening must replace
    // the current volume.
    ASSERT_TRUE(OpenDiscImage(image.string()));
    // The two tools may place a file at different sectors, so the plain name's own record is the
    // reference instead of a fixed number.
    const Extent canonical = Find("SYSTEM.CNF");
    ASSERT_TRUE(canonical.found);
    EXPECT_EQ(canonical.length, contents->at("SYSTEM.CNF").size());
    for (const char* path : {"system.cnf", "\\SYSTEM.CNF;1", "cdrom0:\\SYSTEM.CNF;1", "/SYSTEM.CNF", "SyStEm.CnF"}) {
      SCOPED_TRACE(path);
      const Extent extent = Find(path);
      EXPECT_TRUE(extent.found);
      EXPECT_EQ(extent.sector, canonical.sector);
      EXPECT_EQ(extent.length, canonical.length);
    }
    const Extent kernel = Find("KERNEL.RMX");
    // With the C++ escapes undone, these begin with three backslashes, three slashes and a mix of
    // both: a run of leading separators counts as one.
    for (const char* path : {"\\\\\\KERNEL.RMX", "///KERNEL.RMX", "\\/\\KERNEL.RMX"}) {
      SCOPED_TRACE(path);
      const Extent extent = Find(path);
      EXPECT_TRUE(extent.found);
      EXPECT_EQ(extent.sector, kernel.sector);
    }
    EXPECT_EQ(Read("cdrom0:\\SYSTEM.CNF;1"), contents->at("SYSTEM.CNF"));
  }
}

TEST_F(IsoLookup, NestedFoldersAreWalkedAndDirectoriesCanBeTheResult) {
  for (const auto& image : Images()) {
    SCOPED_TRACE(image.string());
    ASSERT_TRUE(OpenDiscImage(image.string()));
    EXPECT_EQ(Read("DIR/SUB/FILE.TXT"), "nested");
    EXPECT_EQ(Read("cdrom0:\\dir\\sub\\file.txt;1"), "nested");
    // A directory's length is that of its extent, in whole sectors. The few records in SUB fit in
    // one, hence 2048.
    const Extent directory = Find("DIR\\SUB");
    EXPECT_TRUE(directory.found);
    EXPECT_EQ(directory.length, 2048u);
  }
}

TEST_F(IsoLookup, MalformedOrMissingPathsAreNotFound) {
  ASSERT_TRUE(OpenDiscImage(genisoimage->string()));
  // Several of these come close to something that exists: DIR\SUB is found without its trailing
  // separator, SYSTEM.CNF is a file and so cannot be walked into, and KERNEL lacks its extension.
  for (const char* path : {"", "\\", "///", "cdrom0:", ";1", "DIR\\", "DIR/", "DIR\\SUB\\", "MISSING.RMX",
                           "DIR\\SUB\\NOPE.TXT", "SYSTEM.CNF\\X", "KERNEL", "NAME"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Find(path).found);
  }
  // An extension-less file is recorded as NAME.;1: only its full identifier finds it.
  EXPECT_EQ(Read("NAME."), "no extension");
}

TEST_F(IsoLookup, DirectorySpanningThreeSectorsIsReadToTheEnd) {
  for (const auto& image : Images()) {
    SCOPED_TRACE(image.string());
    ASSERT_TRUE(OpenDiscImage(image.string()));
    const Extent many = Find("MANY");
    ASSERT_TRUE(many.found);
    // xorriso adds Rock Ridge fields to each record, so its directory is longer.
    if (image == *genisoimage) {
      ASSERT_EQ(many.length, 3u * 2048) << "the fixture should need three directory sectors";
    }
    ASSERT_GE(many.length, 3u * 2048);
    // The later names lie in the second and third sectors, after the zero
    // padding that ends each sector's records.
    for (int i = 0; i < kManyFiles; ++i) EXPECT_EQ(Read("MANY/" + ManyName(i)), "file " + std::to_string(i));
  }
}

TEST_F(IsoLookup, FilesAreReadToTheirExactLength) {
  for (const auto& image : Images()) {
    SCOPED_TRACE(image.string());
    ASSERT_TRUE(OpenDiscImage(image.string()));
    const Extent empty = Find("EMPTY.RMX");
    EXPECT_TRUE(empty.found);
    EXPECT_EQ(empty.length, 0u);
    std::vector<std::uint8_t> bytes;
    // An empty file is found but not read, so a false from ReadIsoFile does not by itself mean
    // that the file is missing.
    EXPECT_FALSE(ReadIsoFile("EMPTY.RMX", bytes));
    for (const char* name : {"KERNEL.RMX", "TWO.RMX", "BIG.RMX"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(ReadIsoFile(name, bytes));
      // The vector is reused from file to file, so this also shows that a read replaces the old
      // bytes: appending TWO.RMX to KERNEL.RMX would give 3049 instead of 2049.
      EXPECT_EQ(bytes.size(), contents->at(name).size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print up to 9 MB of bytes.
      EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == contents->at(name));
    }
  }
}

TEST_F(IsoLookup, NothingIsFoundWithoutAnOpenVolume) {
  ASSERT_TRUE(OpenDiscImage(genisoimage->string()));
  ASSERT_TRUE(Find("SYSTEM.CNF").found);
  CloseDiscImage();
  EXPECT_FALSE(Find("SYSTEM.CNF").found);

  // A good volume is open again before the blank image is tried, so the lookups below show that a
  // failed open does not leave the earlier volume in use.
  ASSERT_TRUE(OpenDiscImage(genisoimage->string()));
  const auto blank = folder->path / "blank.iso";
  // Twenty sectors reach past sector 16, where the volume descriptors begin, so the image is
  // refused for what it holds there and not for being too short.
  testing_support::WriteFile(blank, std::string(20 * 2048, '\0'));
  EXPECT_FALSE(OpenDiscImage(blank.string()));
  EXPECT_FALSE(Find("SYSTEM.CNF").found);
  std::vector<std::uint8_t> bytes;
  EXPECT_FALSE(ReadIsoFile("SYSTEM.CNF", bytes));
}

// Copies of a small image with one field of a directory record overwritten.
class DamagedIso : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    folder = new TempDir;
    const auto image = testing_iso::MakeDisc(
        folder->path, "small",
        {{"SYSTEM.CNF", testing_iso::SystemCnf("SCUS_913.70")}, {"KERNEL.RMX", "kernel"}, {"TWO.RMX", "two"}});
    // Kept in memory so that each patch starts from the undamaged bytes and damage never adds up
    // between cases.
    original = new std::string(testing_support::ReadFile(image));
  }
  static void TearDownTestSuite() {
    CloseDiscImage();
    delete original;
    delete folder;
  }
  void TearDown() override { CloseDiscImage(); }

  // Offset of the directory record whose identifier is name.
  static std::size_t RecordOf(const std::string& name) {
    const std::size_t identifier = original->find(name);
    // ASSERT_NE needs a function returning void, so a missing name is only recorded as a failure
    // here.
    EXPECT_NE(identifier, std::string::npos);
    // The identifier follows 33 fixed bytes. The tests patch three fields counted from the
    // record's start: its own length at 0, the data length at 10 and the identifier's length at
    // 32.
    return identifier - 33;
  }

  // Opens a copy in which bytes at offset are replaced.
  static bool OpenPatched(std::size_t offset, const std::string& bytes) {
    std::string image = *original;
    // Replaces as many bytes as it inserts, so the later offsets and the image's size stay as they
    // were.
    image.replace(offset, bytes.size(), bytes);
    const auto path = folder->path / "patched.iso";
    testing_support::WriteFile(path, image);
    return OpenDiscImage(path.string());
  }

  static std::string Le32(std::uint32_t value) {
    // Low byte first: 4096, or 0x1000, becomes 00 10 00 00. The braces build a string of exactly
    // four chars, so zero bytes do not end it early.
    return {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
  }

  static TempDir* folder;
  static std::string* original;
};

TempDir* DamagedIso::folder;
std::string* DamagedIso::original;

TEST_F(DamagedIso, HugeOrWrappingExtentsFailWithoutReadingElsewhere) {
  // The primary volume descriptor lies in sector 16. Its copy of the root's directory record
  // starts at byte 156, which puts the root's sector at 158 and its length at 166.
  constexpr std::size_t volume = 16 * 2048;
  struct Case {
    const char* what;
    std::size_t offset;
    std::string bytes;
  };
  // In the second case the dots fill the big-endian copy of the sector, between the two patched
  // fields. Sector 0xFFFFFFFF plus one wraps to 0 in 32 bits, which would turn the directory's
  // second sector into the start of the image.
  const std::vector<Case> cases = {
      {"root directory of 4 GiB", volume + 166, Le32(0xFFFFFFFF)},
      {"root directory at the last sector, two sectors long", volume + 158, Le32(0xFFFFFFFF) + "...." + Le32(4096)},
      {"root directory of length 0", volume + 166, Le32(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Opening still succeeds; the damage shows only in the lookups. In the first case the true
    // records still lie at the root's sector, yet nothing is found, because the extent runs past
    // the image.
    ASSERT_TRUE(OpenPatched(c.offset, c.bytes));
    EXPECT_FALSE(Find("SYSTEM.CNF").found);
    EXPECT_FALSE(Find("KERNEL.RMX").found);
  }
}

// In an image of more than 4 GiB (sparse here) a root directory length of
// 0xFFFFF800 lies inside the image; a lookup reads the directory only up to
// its match instead of reading and holding 4 GiB: disc-probe finds the boot
// file in a process of its own limited to 1 GiB of address space (not in the
// sanitizer builds, whose shadow memory needs far more).
TEST_F(DamagedIso, HugeRootDirectoryInsideAHugeImageIsReadOnlyToTheMatch) {
  std::string image = *original;
  image.replace(16 * 2048 + 166, 4, Le32(0xFFFFF800));
  const auto path = folder->path / "huge-root.iso";
  testing_support::WriteFile(path, image);
  // 4 GiB + 1 MiB leaves the patched root, 4 GiB less 2048 bytes long, inside the image as long as
  // it starts no later than sector 513.
  std::filesystem::resize_file(path, (std::uint64_t(1) << 32) + (1 << 20));

  ASSERT_TRUE(OpenDiscImage(path.string()));
  EXPECT_EQ(Read("KERNEL.RMX"), "kernel");
  EXPECT_EQ(Read("TWO.RMX"), "two");
  // ulimit -v counts in KiB, so 1048576 is 1 GiB. It binds only the shell and what that executes,
  // and the && keeps the probe from running without it.
  const std::string limit = std::string(BRND_TEST_SANITIZE).empty() ? "ulimit -v 1048576 && " : "";
  // sh -c hands the arguments after the script to it as $0 and $1, here the probe and the image,
  // so neither path needs quoting.
  const auto run = testing_support::RunProcess(
      {"sh", "-c", limit + "exec \"$0\" \"$1\"", testing_support::kDiscProbe, path.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "SCUS_913.70\nsupported\n");
}

TEST_F(DamagedIso, FileLongerThanTheImageIsNotRead) {
  ASSERT_TRUE(OpenPatched(RecordOf("SYSTEM.CNF;1") + 10, Le32(0xFFFFFFFF)));
  const Extent extent = Find("SYSTEM.CNF");
  // A lookup reports the length as recorded; it is the read that holds it against the image.
  EXPECT_TRUE(extent.found);
  EXPECT_EQ(extent.length, 0xFFFFFFFFu);
  std::vector<std::uint8_t> bytes;
  EXPECT_FALSE(ReadIsoFile("SYSTEM.CNF", bytes));
  EXPECT_LE(bytes.capacity(), 16u << 20) << "a damaged length must not reserve gigabytes";
}

TEST_F(DamagedIso, RecordsAreSteppedByTheirLengthNotTheirIdentifier) {
  // With an identifier length of 3 the record reads as SYS. Stepping by that would move 33 + 3 =
  // 36 bytes, into the rest of the old name, and lose TWO.RMX, which comes after it.
  ASSERT_TRUE(OpenPatched(RecordOf("SYSTEM.CNF;1") + 32, std::string(1, char(3))));
  EXPECT_FALSE(Find("SYSTEM.CNF").found);
  EXPECT_TRUE(Find("SYS").found);
  EXPECT_EQ(Read("KERNEL.RMX"), "kernel");
  EXPECT_EQ(Read("TWO.RMX"), "two");
}

TEST_F(DamagedIso, RecordRunningPastTheDirectoryEndsTheScan) {
  // The root's last record claims 255 bytes and sits near the end of the
  // only directory sector; the scan stops at the directory's end.
  ASSERT_TRUE(OpenPatched(RecordOf("TWO.RMX;1"), std::string(1, char(255))));
  EXPECT_EQ(Read("KERNEL.RMX"), "kernel");
  // The record's name is compared before its length is used to step on, so it is still found
  // itself. ZZZ.RMX matches nothing and forces the step past it.
  EXPECT_TRUE(Find("TWO.RMX").found);
  EXPECT_FALSE(Find("ZZZ.RMX").found);
}

} // namespace

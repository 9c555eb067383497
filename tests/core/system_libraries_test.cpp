// Missing system libraries: the loader's refusal line read back, the message
// the player gets, the libraries an ELF program names, and the test load
// that finds the one the loader would refuse, compared with what the real
// loader prints for a program linked against a library that is not there.
#include "core/system_libraries.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <functional>

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::TempDir;
using testing_support::WriteFile;
using Names = std::vector<std::string>;

// An empty expected name means the line yields no library to install. A name comes back only when
// the line has both the loader's phrase and a non-empty name before "cannot open shared object
// file", so the wrong-class, version, blank-name, bare-phrase and empty lines all give "".
TEST(MissingLibrary, TheLoadersLineNamesOnlyALibraryThatIsNotThere) {
  const struct {
    const char* line;
    const char* library;
  } cases[] = {
      {"/home/p/brindlecast/toolchain/node/node: error while loading shared libraries: libstdc++.so.6: cannot open "
       "shared object file: No such file or directory",
       "libstdc++.so.6"},
      {"./harrowfield: error while loading shared libraries: libz.so.1: cannot open shared object file: No such file "
       "or directory",
       "libz.so.1"},
      // There, but refused: no name to install.
      {"node: error while loading shared libraries: libz.so.1: wrong ELF class: ELFCLASS32", ""},
      {"node: /lib/x86_64-linux-gnu/libstdc++.so.6: version `GLIBCXX_3.4.30' not found (required by node)", ""},
      {"node: error while loading shared libraries: : cannot open shared object file", ""},
      {"cannot open shared object file", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(MissingLibraryInLoaderLine(c.line), c.library);
  }
}

TEST(MissingLibrary, TheMessageSaysWhatToInstallAndNeverBlamesThePackage) {
  const std::string line =
      "node: error while loading shared libraries: libstdc++.so.6: cannot open shared object file: No such file or "
      "directory";
  // The whole text is compared, so the sentence order, the blank line before "Details:" and the
  // loader's line repeated unchanged at the end are all fixed here.
  EXPECT_EQ(MissingLibraryMessage("The game builder", "libstdc++.so.6", line),
            "The game builder cannot start, because the system library libstdc++.so.6 is missing. Install it, then "
            "open Brindlecast again: on Debian and Ubuntu it comes with the package \"libstdc++6\".\n\nDetails: " +
                line);
  // The search text includes the closing quote and full stop, so a longer package name fails: for
  // libz.so.1 the message must contain package "zlib1g". exactly.
  for (const auto& [library, package] : std::vector<std::pair<std::string, std::string>>{
           {"libz.so.1", "zlib1g"}, {"libgcc_s.so.1", "libgcc-s1"}, {"libSDL2-2.0.so.0", "libsdl2-2.0-0"}})
    EXPECT_NE(MissingLibraryMessage("The game", library, "x").find("package \"" + package + "\"."), std::string::npos)
        << library;
  // A library with no known package still gets its name into the message, with general advice in
  // place of a Debian package name.
  EXPECT_EQ(MissingLibraryMessage("The game", "libunheard.so.3", "x"),
            "The game cannot start, because the system library libunheard.so.3 is missing. Install it with your "
            "system's package manager, then open Brindlecast again.\n\nDetails: x");
  // An empty name is what MissingLibraryInLoaderLine gives for a library that is there but
  // refused. The message then leaves out the install advice, and only the details tell the player
  // more.
  EXPECT_EQ(MissingLibraryMessage("The game", "", "x: wrong ELF class"),
            "The game cannot start, because a system library that it needs cannot be loaded.\n\nDetails: x: wrong "
            "ELF class");
}

TEST(NeededLibraries, AreReadFromTheProgramsDynamicSection) {
  const NeededLibraries plain = ReadNeededLibraries(BRND_NEEDS_ABSENT_LIBRARY);
  // The vectors are compared in order, so the names must come back in the order of the file's
  // dynamic entries.
  EXPECT_EQ(plain.names, (Names{"libbrnd-absent.so.1", "libc.so.6"}));
  EXPECT_EQ(plain.folders, Names{});
  // $ORIGIN is the program's own folder, links resolved.
  TempDir scratch;
  // The program and the link to it lie in different folders on purpose. If $ORIGIN were taken from
  // the link's folder, the result would end in "/lib" directly under the scratch folder instead of
  // under "real".
  fs::create_directories(scratch.path / "real");
  fs::copy_file(BRND_NEEDS_ABSENT_LIBRARY_BESIDE, scratch.path / "real" / "program");
  fs::create_symlink(scratch.path / "real" / "program", scratch.path / "link");
  const NeededLibraries beside = ReadNeededLibraries(scratch.path / "link");
  EXPECT_EQ(beside.names, (Names{"libbrnd-absent.so.1", "libc.so.6"}));
  // The expected path is made canonical as well, because the temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(beside.folders, Names{fs::canonical(scratch.path / "real").string() + "/lib"});
}

// Patches one value of type T at an offset of the file's bytes.
template <typename T> void Put(std::string& bytes, std::size_t offset, T value) {
  // A fatal assertion leaves only this function, not the calling test: the write is skipped, the
  // failure is recorded and the case carries on with unpatched bytes.
  ASSERT_LE(offset + sizeof value, bytes.size());
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(NeededLibraries, ADamagedOrForeignFileNeedsNothing) {
  const std::string program = ReadFile(BRND_NEEDS_ABSENT_LIBRARY);
  // The structures are copied out with memcpy because offsets into the string's bytes need not be
  // aligned for them.
  Elf64_Ehdr header{};
  std::memcpy(&header, program.data(), sizeof header);
  // Where the dynamic section's entries and its program header lie.
  std::size_t dynamicHeader = 0, dynamicOffset = 0, dynamicCount = 0;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    std::memcpy(&segment, program.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_DYNAMIC) continue;
    dynamicHeader = header.e_phoff + i * sizeof segment;
    dynamicOffset = segment.p_offset;
    // Each 64-bit dynamic entry takes 16 bytes, so a segment of 496 bytes holds 31 entries.
    dynamicCount = segment.p_filesz / sizeof(Elf64_Dyn);
  }
  // With no dynamic section found, the offsets would stay 0 and the cases below would patch the
  // ELF header instead.
  ASSERT_GT(dynamicCount, 0u);
  // The offset of the first dynamic entry with that tag.
  const auto entry = [&](Elf64_Sxword tag) {
    for (std::size_t i = 0; i < dynamicCount; ++i) {
      Elf64_Dyn dyn{};
      std::memcpy(&dyn, program.data() + dynamicOffset + i * sizeof dyn, sizeof dyn);
      // The offset returned is that of the entry's value, 8 bytes after its tag: for the third
      // entry, dynamicOffset + 32 + 8. The search reads the intact program, so damage already done
      // to a copy does not affect it.
      if (dyn.d_tag == tag) return dynamicOffset + i * sizeof dyn + offsetof(Elf64_Dyn, d_un);
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and a placeholder offset returned.
    ADD_FAILURE() << "no dynamic entry " << tag;
    return std::size_t(0);
  };

  // Each case breaks one thing in a fresh copy. The cuts land inside a structure, not between two:
  // 40 bytes is short of the 64-byte ELF header, 30 is short of one 56-byte program header, and 20
  // ends within the second 16-byte dynamic entry.
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"empty", [](std::string& bytes) { bytes.clear(); }},
      {"cut inside the ELF header", [](std::string& bytes) { bytes.resize(40); }},
      {"cut inside the program headers", [&](std::string& bytes) { bytes.resize(header.e_phoff + 30); }},
      {"cut inside the dynamic section", [&](std::string& bytes) { bytes.resize(dynamicOffset + 20); }},
      {"text", [](std::string& bytes) { bytes = "#!/bin/sh\necho not an ELF program\n"; }},
      {"32-bit", [](std::string& bytes) { bytes[EI_CLASS] = ELFCLASS32; }},
      {"big-endian", [](std::string& bytes) { bytes[EI_DATA] = ELFDATA2MSB; }},
      {"program headers past the end",
       [](std::string& bytes) { Put<Elf64_Off>(bytes, offsetof(Elf64_Ehdr, e_phoff), Elf64_Off(1) << 60); }},
      {"too many program headers",
       [](std::string& bytes) { Put<Elf64_Half>(bytes, offsetof(Elf64_Ehdr, e_phnum), 0xffff); }},
      {"a dynamic section larger than the file",
       [&](std::string& bytes) {
         Put<Elf64_Xword>(bytes, dynamicHeader + offsetof(Elf64_Phdr, p_filesz), Elf64_Xword(1) << 40);
       }},
      {"a string table in no segment",
       [&](std::string& bytes) { Put<Elf64_Addr>(bytes, entry(DT_STRTAB), 0xdead0000); }},
      {"a string table running past its segment",
       [&](std::string& bytes) { Put<Elf64_Xword>(bytes, entry(DT_STRSZ), Elf64_Xword(1) << 23); }},
      {"a name past the string table", [&](std::string& bytes) { Put<Elf64_Xword>(bytes, entry(DT_NEEDED), 1 << 30); }},
      {"a name without its end",
       [&](std::string& bytes) {
         Elf64_Xword nameAt = 0;
         std::memcpy(&nameAt, bytes.data() + entry(DT_NEEDED), sizeof nameAt);
         // The string table now ends three bytes into the first needed name. With the name at
         // offset 40 the size becomes 43, which leaves "lib" and no terminating zero inside the
         // table.
         Put<Elf64_Xword>(bytes, entry(DT_STRSZ), nameAt + 3);
       }},
  };
  TempDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = program;
    c.damage(bytes);
    WriteFile(scratch.path / "program", bytes, 0755);
    const NeededLibraries needed = ReadNeededLibraries(scratch.path / "program");
    // One bad entry must empty the whole list: the cases that patch DT_NEEDED change only the
    // first name, yet libc.so.6 may not be returned either.
    EXPECT_EQ(needed.names, Names{});
    // A file that cannot be parsed gives no refusal, so damage is not reported as a missing
    // library.
    EXPECT_EQ(FirstUnloadableLibrary(scratch.path / "program"), "");
  }
  EXPECT_EQ(ReadNeededLibraries(scratch.path / "missing").names, Names{});
}

TEST(UnloadableLibrary, IsNamedAsTheSystemsLoaderNamesIt) {
  TempDir scratch;
  const struct {
    const char* name;
    fs::path program;
    bool libraryBeside; // in the lib/ folder its run path names
  } cases[] = {
      {"no run path", BRND_NEEDS_ABSENT_LIBRARY, false},
      {"a run path without the library", BRND_NEEDS_ABSENT_LIBRARY_BESIDE, false},
      {"a run path with the library", BRND_NEEDS_ABSENT_LIBRARY_BESIDE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, which works only because c is a reference into
    // the array. Each case gets its own folder, "0" to "2", so a library copied for one cannot
    // satisfy another.
    const fs::path folder = scratch.path / std::to_string(&c - cases);
    // The lib folder is made for every case, so in the second one the run path leads to a folder
    // that exists but is empty.
    fs::create_directories(folder / "lib");
    fs::copy_file(c.program, folder / "program");
    if (c.libraryBeside) fs::copy_file(BRND_ABSENT_LIBRARY, folder / "lib" / "libbrnd-absent.so.1");
    testing_support::ProcessOptions options;
    // The loader also searches LD_LIBRARY_PATH, so an inherited value could change which libraries
    // the child finds.
    options.envEdit["LD_LIBRARY_PATH"] = std::nullopt;
    const testing_support::ProcessResult ran = RunProcess({(folder / "program").string()}, options);
    const std::string refusal = FirstUnloadableLibrary(folder / "program");
    if (c.libraryBeside) {
      // The program's main returns what the library's function returns, so exit code 0 shows that
      // the library was loaded and called.
      EXPECT_EQ(ran.exitCode, 0) << ran.err;
      EXPECT_EQ(refusal, "");
    } else {
      // The system's loader exits with 127 when it cannot load a needed library, before main runs.
      EXPECT_EQ(ran.exitCode, 127);
      // The full line is compared, including the program path at its start, so both sides must be
      // given the same path. The returned text lacks the newline that the loader prints.
      EXPECT_EQ(refusal + "\n", ran.err);
      EXPECT_EQ(MissingLibraryInLoaderLine(refusal), "libbrnd-absent.so.1");
    }
  }
  // Everything there: a program of the system itself.
  EXPECT_EQ(FirstUnloadableLibrary(fs::canonical("/bin/sh")), "");
}

} // namespace

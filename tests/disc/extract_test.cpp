// Extraction of the five code files from real images: the files written,
// the two failure messages, replacement on a second run, stale temporary
// files, a destination the launcher cannot write (through disc-probe as an
// unprivileged user), a drive that fills up in the middle of a file (a small
// tmpfs in a private mount namespace) and a boot file name that tries to
// leave the folder.
#include "disc/disc.h"
#include "support/iso_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

using testing_support::kDiscProbe;

// Extracts the five game files from generated disc images and checks the destination folder byte
// for byte and name for name. Two images, each with its own content, are built once for the suite.
// A test opens one of them, or a variant made in its own temporary folder, and then calls
// ExtractGameFiles, which reads from whichever image is open. Cases that need another user, a
// mount or a separate process go through disc-probe and compare its output and exit code. The
// image is closed after each test because the open one is state that the tests share.
std::string ReadFailure(const std::string& name) {
  return "The disc image looks incomplete or damaged. Could not read " + name +
         ". Make the image again from your original disc and try again.";
}

// The sizes leave a partly filled last sector: 2049 bytes is one full sector of 2048 plus one
// byte, and 4'000'001 (seed 1) is 1953 sectors plus 257 bytes. Seeds 1 and 7 give the files seeds
// 1 to 4 and 7 to 10, so the two games share no pattern seed. README.TXT is there to show that
// other files on the disc stay behind.
testing_iso::Files GameFiles(std::uint32_t seed) {
  return {
      {"SYSTEM.CNF", testing_iso::SystemCnf("SCUS_913.70")},
      {"SCUS_913.70", testing_iso::PatternBytes(300'000 + seed, seed)},
      {"KERNEL.RMX", testing_iso::PatternBytes(2049, seed + 1)},
      {"MANAGER.RMX", testing_iso::PatternBytes(70'000, seed + 2)},
      {"GAMECORE.RMX", testing_iso::PatternBytes(4'000'000 + seed, seed + 3)},
      {"README.TXT", "not extracted"},
  };
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Every entry counts, which is how a leftover temporary file makes a test fail.
std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Extract : public ::testing::Test {
protected:
  // Runs once for the whole suite, so the multi-megabyte images are not rebuilt for each test.
  // Tests must treat these objects as read-only and copy the file map before changing it.
  static void SetUpTestSuite() {
    folder = new TempDir;
    gameA = new testing_iso::Files(GameFiles(1));
    gameB = new testing_iso::Files(GameFiles(7));
    imageA = new fs::path(testing_iso::MakeDisc(folder->path, "a", *gameA));
    imageB = new fs::path(testing_iso::MakeDisc(folder->path, "b", *gameB, testing_support::IsoTool::Xorriso));
  }
  static void TearDownTestSuite() {
    // The image has to be closed before the folder that holds it is deleted.
    CloseDiscImage();
    delete imageA;
    delete imageB;
    delete gameA;
    delete gameB;
    delete folder;
  }
  void TearDown() override { CloseDiscImage(); }

  static void ExpectExtracted(const fs::path& dest, const testing_iso::Files& game) {
    // The list is exact and in byte order: it rejects README.TXT and any .tmp file as well as a
    // missing file.
    EXPECT_EQ(FolderNames(dest),
              (std::vector<std::string>{"GAMECORE.RMX", "KERNEL.RMX", "MANAGER.RMX", "SCUS_913.70", "SYSTEM.CNF"}));
    for (const char* name : {"SYSTEM.CNF", "SCUS_913.70", "KERNEL.RMX", "MANAGER.RMX", "GAMECORE.RMX"}) {
      SCOPED_TRACE(name);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
      // mismatch; the trace names the file instead.
      EXPECT_TRUE(testing_support::ReadFile(dest / name) == game.at(name));
    }
  }

  static TempDir* folder;
  static testing_iso::Files* gameA;
  static testing_iso::Files* gameB;
  static fs::path* imageA;
  static fs::path* imageB;
};

TempDir* Extract::folder;
testing_iso::Files* Extract::gameA;
testing_iso::Files* Extract::gameB;
fs::path* Extract::imageA;
fs::path* Extract::imageB;

TEST_F(Extract, WritesTheFiveFilesAndReplacesThemOnASecondRun) {
  TempDir work;
  // None of these three folder levels exists yet, so the extraction has to create the whole path.
  const fs::path dest = work.path / "game-cache" / "work" / "extract";
  std::string message = "untouched";
  ASSERT_TRUE(OpenDiscImage(imageA->string()));
  ASSERT_TRUE(ExtractGameFiles(dest, message));
  // On success the message must be left alone, so a caller cannot take it as a sign of the result.
  EXPECT_EQ(message, "untouched");
  ExpectExtracted(dest, *gameA);

  // Opened without closing image A first: the new image has to take over. KERNEL.RMX and
  // MANAGER.RMX have equal sizes in both games, so only the content comparison shows that they
  // were replaced.
  ASSERT_TRUE(OpenDiscImage(imageB->string()));
  ASSERT_TRUE(ExtractGameFiles(dest, message));
  ExpectExtracted(dest, *gameB);
}

TEST_F(Extract, ReadsTheSameFilesFromACompressedImage) {
  TempDir work;
  const fs::path chd = testing_iso::MakeDvdChd(*imageA, work.path / "Harrowfield.chd");
  const fs::path dest = work.path / "extract";
  std::string message;
  // CheckDiscImage leaves the image open, and the extraction on the next line relies on that.
  ASSERT_TRUE(CheckDiscImage(chd.string()));
  ASSERT_TRUE(ExtractGameFiles(dest, message)) << message;
  ExpectExtracted(dest, *gameA);
  CloseDiscImage();

  // Without this the files from the first extraction could satisfy the final check even if
  // disc-probe wrote nothing.
  fs::remove_all(dest);
  auto probe = testing_support::RunProcess({kDiscProbe, chd.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.err;
  EXPECT_EQ(probe.out, "SCUS_913.70\nsupported\n");
  auto extract = testing_support::RunProcess({kDiscProbe, chd.string(), "--extract", dest.string()});
  EXPECT_EQ(extract.exitCode, 0) << extract.out << extract.err;
  ExpectExtracted(dest, *gameA);
}

TEST_F(Extract, StaleTemporaryFilesAreReplacedNotWrittenThrough) {
  // What a crash or a hostile user may leave where the temporary file goes.
  struct {
    const char* what;
    std::function<void(const fs::path& temporary, const fs::path& outside)> leave;
  } const cases[] = {
      {"a stale file",
       [](const fs::path& temporary, const fs::path&) { testing_support::WriteFile(temporary, "stale"); }},
      {"a link to a file elsewhere",
       [](const fs::path& temporary, const fs::path& outside) { fs::create_symlink(outside, temporary); }},
      {"a dangling link",
       [](const fs::path& temporary, const fs::path& outside) { fs::create_symlink(outside / "none", temporary); }},
  };
  ASSERT_TRUE(OpenDiscImage(imageA->string()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    const fs::path dest = work.path / "extract";
    const fs::path outside = work.path / "outside.txt";
    testing_support::WriteFile(outside, "outside");
    fs::create_directories(dest);
    // A temporary file is named after its target plus .tmp, in the same folder. The first and the
    // last file extracted are both tried.
    for (const char* name : {"SYSTEM.CNF", "GAMECORE.RMX"}) c.leave(dest / (std::string(name) + ".tmp"), outside);
    std::string message;
    ASSERT_TRUE(ExtractGameFiles(dest, message)) << message;
    ExpectExtracted(dest, *gameA);
    EXPECT_TRUE(testing_support::ReadFile(outside) == "outside") << "the link was written through";
    EXPECT_FALSE(fs::exists(outside / "none"));
  }
}

TEST_F(Extract, DriveFullInTheMiddleOfAFileLeavesNoTemporaryFile) {
  // 3 MiB hold the first four files but not GAMECORE.RMX (4 MB); the old
  // GAMECORE.RMX stays as it was.
  TempDir work;
  const fs::path dest = work.path / "small";
  fs::create_directories(dest);
  // In the script $1 is the folder, $2 disc-probe and $3 the image; the extra "sh" argument fills
  // $0. LC_ALL=C makes ls sort by bytes. The probe's exit code is echoed, because the script
  // itself ends with the status of cat.
  const std::string script = "export LC_ALL=C\n"
                             "mount -t tmpfs -o size=3m tmpfs \"$1\" || exit 90\n"
                             "printf old > \"$1/GAMECORE.RMX\"\n"
                             "\"$2\" \"$3\" --extract \"$1\"; echo \"exit $?\"\n"
                             "ls -A \"$1\"; cat \"$1/GAMECORE.RMX\"\n";
  auto result = testing_support::RunProcess(
      {"unshare", "-m", "sh", "-c", script, "sh", dest.string(), kDiscProbe, imageA->string()});
  // Covers both a refused unshare, which needs privileges, and a failed mount, which exits with
  // 90.
  ASSERT_EQ(result.exitCode, 0) << "could not mount a small tmpfs in a private mount namespace: " << result.err;
  // The first four files take about 372 KB of the 3'145'728 bytes, which leaves too little for
  // 4'000'001. The listing has no GAMECORE.RMX.tmp, and the final "old" shows that the target is
  // not touched until its replacement is complete.
  EXPECT_EQ(result.out, "Could not write to " + dest.string() +
                            ". Check that the drive is not full or read-only.\n"
                            "exit 1\n"
                            "GAMECORE.RMX\nKERNEL.RMX\nMANAGER.RMX\nSCUS_913.70\nSYSTEM.CNF\n"
                            "old");
  // The mount is visible only inside the namespace, so from here the folder must still look empty.
  EXPECT_TRUE(fs::is_empty(dest)) << "the tmpfs was mounted outside the private namespace";
}

TEST_F(Extract, DiscWithoutBootNameFailsAfterSystemCnf) {
  testing_iso::Files files = *gameA;
  files["SYSTEM.CNF"] = "VER = 1.00\r\n";
  TempDir work;
  ASSERT_TRUE(OpenDiscImage(testing_iso::MakeDisc(work.path, "noboot", files).string()));
  std::string message;
  EXPECT_FALSE(ExtractGameFiles(work.path / "out", message));
  EXPECT_EQ(message, ReadFailure("the boot file"));
  // SYSTEM.CNF is written before the boot name is needed, and a later failure does not remove it.
  EXPECT_EQ(FolderNames(work.path / "out"), std::vector<std::string>{"SYSTEM.CNF"});
}

TEST_F(Extract, MissingModuleIsReportedAsADamagedImage) {
  testing_iso::Files files = *gameA;
  files.erase("GAMECORE.RMX");
  TempDir work;
  ASSERT_TRUE(OpenDiscImage(testing_iso::MakeDisc(work.path, "nocore", files).string()));
  std::string message;
  EXPECT_FALSE(ExtractGameFiles(work.path / "out", message));
  EXPECT_EQ(message, ReadFailure("GAMECORE.RMX"));
  // GAMECORE.RMX comes last, so the four files before it are already in place and stay there.
  EXPECT_EQ(FolderNames(work.path / "out"),
            (std::vector<std::string>{"KERNEL.RMX", "MANAGER.RMX", "SCUS_913.70", "SYSTEM.CNF"}));
}

TEST_F(Extract, BootNameThatLeavesTheFolderIsRefused) {
  // The disc holds UP/ESCAPED.ELF; renaming the record UP to ".." makes the
  // boot path ../ESCAPED.ELF resolve on the disc, so only the name check
  // keeps the file from landing beside the destination folder.
  testing_iso::Files files = *gameA;
  files["SYSTEM.CNF"] = "BOOT2 = cdrom0:\\../ESCAPED.ELF;1\r\n";
  files["UP/ESCAPED.ELF"] = "escaped";
  TempDir work;
  const fs::path image = testing_iso::MakeDisc(work.path, "escape", files);
  std::string bytes = testing_support::ReadFile(image);
  // A directory record stores the length of the name in the byte before it, so the search is for
  // 2, 'U', 'P'. The explicit count of 3 is the length of that pattern.
  const std::size_t record = bytes.find(std::string("\x02UP", 3));
  ASSERT_NE(record, std::string::npos);
  // Skips the length byte and swaps two characters for two, so no offset or length in the image
  // changes.
  bytes.replace(record + 1, 2, "..");
  testing_support::WriteFile(image, bytes);

  ASSERT_TRUE(OpenDiscImage(image.string()));
  std::vector<std::uint8_t> escaped;
  // Proves that the disc lookup succeeds. Otherwise the refusal below could come from a file that
  // was not found, and the test would pass without exercising the name check.
  ASSERT_TRUE(ReadIsoFile("../ESCAPED.ELF", escaped)) << "the fixture should resolve the path on the disc";
  std::string message;
  EXPECT_FALSE(ExtractGameFiles(work.path / "out", message));
  EXPECT_EQ(message, ReadFailure("the boot file"));
  // The destination is work/out, so ../ESCAPED.ELF would land here.
  EXPECT_FALSE(fs::exists(work.path / "ESCAPED.ELF"));
  EXPECT_EQ(FolderNames(work.path / "out"), std::vector<std::string>{"SYSTEM.CNF"});
}

TEST_F(Extract, DiscProbeExtractsOrNamesTheFolderItCannotWrite) {
  TempDir work;
  const fs::path dest = work.path / "out";
  auto ok = testing_support::RunProcess({kDiscProbe, imageA->string(), "--extract", dest.string()});
  EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  ExpectExtracted(dest, *gameA);

  // Root writes anywhere, so the unwritable folder is tried as nobody.
  const fs::path readOnly = work.path / "read-only";
  fs::create_directories(readOnly);
  // Set explicitly so that the umask has no say: others may list and enter the folder, but only
  // its owner may write.
  ASSERT_EQ(chmod(readOnly.c_str(), 0755), 0);
  testing_support::ProcessOptions asNobody;
  asNobody.runAsUid = testing_support::kUnprivilegedUid;
  auto refused = testing_support::RunProcess({kDiscProbe, imageA->string(), "--extract", readOnly.string()}, asNobody);
  // Separates a probe that could not be started as that user from one that ran and refused.
  ASSERT_NE(refused.exitCode, 126) << "could not run disc-probe as uid " << testing_support::kUnprivilegedUid;
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_EQ(refused.out,
            "Could not write to " + readOnly.string() + ". Check that the drive is not full or read-only.\n");
  EXPECT_TRUE(fs::is_empty(readOnly));

  auto missing =
      testing_support::RunProcess({kDiscProbe, (work.path / "none.iso").string(), "--extract", dest.string()});
  // Exit code 2 means that the image could not be opened, as opposed to 1 for a folder that cannot
  // be written.
  EXPECT_EQ(missing.exitCode, 2);
}

} // namespace

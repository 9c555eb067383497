// Reading, replacing and copying whole files, and their failure paths.
#include "files/files.h"
#include "support/forked_child.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunInChild;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

unsigned ModeOf(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadWholeFile, ReadsEverythingOrNothing) {
  TempDir temp;
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteFile(temp.path / "big", big);
  EXPECT_EQ(ReadWholeFile(temp.path / "big"), big);
  WriteFile(temp.path / "empty", "");
  EXPECT_EQ(ReadWholeFile(temp.path / "empty"), "");
  EXPECT_EQ(ReadWholeFile(temp.path / "missing"), "");
  EXPECT_EQ(ReadWholeFile(temp.path), "");
}

// Anything but a regular file within the cap reads as unreadable, at once:
// a FIFO would block the open, a device or a huge sparse file never end.
TEST(ReadWholeFile, ReadsOnlyRegularFilesWithinTheCap) {
  TempDir temp;
  ASSERT_EQ(mkfifo((temp.path / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", temp.path / "zero");
  fs::create_symlink(temp.path / "fifo", temp.path / "link-to-fifo");
  WriteFile(temp.path / "huge", "");
  fs::resize_file(temp.path / "huge", std::uintmax_t{1} << 30); // sparse
  WriteFile(temp.path / "two-mib", std::string(2 << 20, 'x'));
  for (const char* name : {"fifo", "zero", "link-to-fifo", "huge", "two-mib"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadWholeFile(temp.path / name), "");
  }
  // A caller that needs more says so; the cap itself still fits.
  EXPECT_EQ(ReadWholeFile(temp.path / "two-mib", 2 << 20).size(), std::size_t{2} << 20);
  WriteFile(temp.path / "six", "123456");
  EXPECT_EQ(ReadWholeFile(temp.path / "six", 6), "123456");
  EXPECT_EQ(ReadWholeFile(temp.path / "six", 5), "");
}

// Files of /proc say size 0 and hold more: what is read, not the size
// given, decides whether the file fits.
TEST(ReadWholeFile, AFileLongerThanItsReportedSizeMustStillFitTheCap) {
  ASSERT_EQ(fs::file_size("/proc/self/maps"), 0u);
  EXPECT_EQ(ReadWholeFile("/proc/self/maps", 16), "");
  EXPECT_NE(ReadWholeFile("/proc/self/maps"), "");
  EXPECT_EQ(ReadFileStart("/proc/self/maps", 16).size(), 16u);
}

TEST(WriteFileReplacing, WritesAndReplaces) {
  TempDir temp;
  fs::path target = temp.path / "current.json";
  ASSERT_TRUE(WriteFileReplacing(target, ""));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(ReadFile(target), "");
  ASSERT_TRUE(WriteFileReplacing(target, "first"));
  ASSERT_TRUE(WriteFileReplacing(target, "second"));
  EXPECT_EQ(ReadFile(target), "second");
  // A stale temporary file from an earlier crash does not stop the write.
  WriteFile(temp.path / "current.json.tmp", "stale and longer than the new text");
  ASSERT_TRUE(WriteFileReplacing(target, "third"));
  EXPECT_EQ(ReadFile(target), "third");
  EXPECT_EQ(NamesIn(temp.path), std::vector<std::string>{"current.json"});
}

// A link planted under the temporary name is removed, never written
// through, and the destination ends up a file of its own.
TEST(WriteFileReplacing, NeverWritesThroughALinkPlantedAsItsTemporaryFile) {
  TempDir temp;
  const fs::path target = temp.path / "iso.cfg";
  const fs::path victim = temp.path / "victim";
  WriteFile(victim, "keep me");
  fs::create_symlink(victim, temp.path / "iso.cfg.tmp");
  ASSERT_TRUE(WriteFileReplacing(target, "/games/a.iso\n"));
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(ReadFile(target), "/games/a.iso\n");

  // A dangling link would have created its target elsewhere.
  fs::create_symlink(temp.path / "elsewhere", temp.path / "iso.cfg.tmp");
  ASSERT_TRUE(WriteFileReplacing(target, "/games/b.iso\n"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path / "elsewhere")));
  EXPECT_EQ(ReadFile(target), "/games/b.iso\n");
  EXPECT_EQ(NamesIn(temp.path), (std::vector<std::string>{"iso.cfg", "victim"}));
}

TEST(WriteFileReplacing, MissingFolderCreatesNothing) {
  TempDir temp;
  EXPECT_FALSE(WriteFileReplacing(temp.path / "none" / "current.json", "x"));
  EXPECT_FALSE(fs::exists(temp.path / "none"));
}

TEST(WriteFileReplacing, FailedRenameKeepsTheOldFileAndNoTemporary) {
  TempDir temp;
  // Over a folder the rename fails even for root.
  WriteFile(temp.path / "target" / "inside", "kept");
  EXPECT_FALSE(WriteFileReplacing(temp.path / "target", "new"));
  EXPECT_EQ(ReadFile(temp.path / "target" / "inside"), "kept");
  EXPECT_FALSE(fs::exists(temp.path / "target.tmp"));

  // In a sticky folder another user cannot rename over root's file, though
  // it may create its own temporary file beside it.
  fs::path sticky = temp.path / "sticky";
  fs::create_directories(sticky);
  chmod(sticky.c_str(), 01777);
  WriteFile(sticky / "iso.cfg", "old", 0666);
  int status = RunInChild(
      [&] {
        int ownFile = WriteFileReplacing(sticky / "own.cfg", "mine") ? 2 : 0;
        return ownFile + (WriteFileReplacing(sticky / "iso.cfg", "new") ? 1 : 0);
      },
      testing_support::kUnprivilegedUid);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(ReadFile(sticky / "iso.cfg"), "old");
  EXPECT_EQ(NamesIn(sticky), (std::vector<std::string>{"iso.cfg", "own.cfg"}));
}

TEST(CopyFileAtomically, CopiesWithTheRightModes) {
  TempDir temp;
  WriteFile(temp.path / "plain", "plain bytes", 0640);
  WriteFile(temp.path / "tool", std::string(70000, 't'), 0600);
  WriteFile(temp.path / "out" / "tool", "an older copy", 0644);
  int error = -1;
  ASSERT_TRUE(CopyFileAtomically(temp.path / "plain", temp.path / "out" / "plain", false, error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ReadFile(temp.path / "out" / "plain"), "plain bytes");
  EXPECT_EQ(ModeOf(temp.path / "out" / "plain"), 0640u);
  ASSERT_TRUE(CopyFileAtomically(temp.path / "tool", temp.path / "out" / "tool", true, error));
  EXPECT_EQ(ReadFile(temp.path / "out" / "tool"), std::string(70000, 't'));
  EXPECT_EQ(ModeOf(temp.path / "out" / "tool"), 0755u);
  EXPECT_EQ(NamesIn(temp.path / "out"), (std::vector<std::string>{"plain", "tool"}));
}

TEST(CopyFileAtomically, FailuresLeaveNoPartialFile) {
  TempDir temp;
  WriteFile(temp.path / "out" / "kept", "kept");
  int error = 0;
  EXPECT_FALSE(CopyFileAtomically(temp.path / "missing", temp.path / "out" / "kept", false, error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(ReadFile(temp.path / "out" / "kept"), "kept");
  EXPECT_EQ(NamesIn(temp.path / "out"), std::vector<std::string>{"kept"});

  EXPECT_FALSE(CopyFileAtomically(temp.path / "out", temp.path / "out" / "kept", false, error));
  EXPECT_NE(error, 0); // a folder is no file to copy
  EXPECT_EQ(NamesIn(temp.path / "out"), std::vector<std::string>{"kept"});

  error = 0;
  EXPECT_FALSE(CopyFileAtomically(temp.path / "out" / "kept", temp.path / "none" / "copy", false, error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(fs::exists(temp.path / "none"));

  // The rename over a folder fails after the data is on disk.
  fs::create_directories(temp.path / "out" / "folder" / "inside");
  EXPECT_FALSE(CopyFileAtomically(temp.path / "out" / "kept", temp.path / "out" / "folder", false, error));
  EXPECT_NE(error, 0);
  EXPECT_TRUE(fs::is_directory(temp.path / "out" / "folder" / "inside"));
  EXPECT_EQ(NamesIn(temp.path / "out"), (std::vector<std::string>{"folder", "kept"}));
}

TEST(SyncDirectory, SyncsFoldersOnly) {
  TempDir temp;
  WriteFile(temp.path / "file", "x");
  EXPECT_TRUE(SyncDirectory(temp.path));
  EXPECT_FALSE(SyncDirectory(temp.path / "file"));
  EXPECT_FALSE(SyncDirectory(temp.path / "missing"));
}

TEST(SyncFile, SyncsRegularFilesOnlyAndNeverThroughALink) {
  TempDir temp;
  WriteFile(temp.path / "file", "x");
  fs::create_symlink(temp.path / "file", temp.path / "link");
  ASSERT_EQ(mkfifo((temp.path / "fifo").c_str(), 0644), 0);
  EXPECT_TRUE(SyncFile(temp.path / "file"));
  for (const char* name : {"link", "fifo", "missing"}) EXPECT_FALSE(SyncFile(temp.path / name)) << name;
  EXPECT_FALSE(SyncFile(temp.path));
}

TEST(CreateFoldersDurably, MakesEveryMissingFolderOrSaysWhyNot) {
  TempDir temp;
  std::error_code error;
  EXPECT_TRUE(CreateFoldersDurably(temp.path / "a" / "b" / "c", error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(fs::is_directory(temp.path / "a" / "b" / "c"));
  EXPECT_TRUE(CreateFoldersDurably(temp.path / "a" / "b", error)); // already there
  // Through a link to a folder, as a data folder may be reached.
  fs::create_symlink(temp.path / "a", temp.path / "linked");
  EXPECT_TRUE(CreateFoldersDurably(temp.path / "linked" / "d", error));
  EXPECT_TRUE(fs::is_directory(temp.path / "a" / "d"));

  WriteFile(temp.path / "file", "x");
  EXPECT_FALSE(CreateFoldersDurably(temp.path / "file", error));
  EXPECT_EQ(error, std::errc::not_a_directory);
  EXPECT_FALSE(CreateFoldersDurably(temp.path / "file" / "below", error));
  EXPECT_EQ(error, std::errc::not_a_directory);
  // A folder the process may not write: nothing is made.
  fs::create_directories(temp.path / "locked");
  chmod((temp.path / "locked").c_str(), 0555);
  chmod(temp.path.c_str(), 0755);
  const int status = RunInChild(
      [&] {
        std::error_code denied;
        const bool made = CreateFoldersDurably(temp.path / "locked" / "x" / "y", denied);
        return !made && denied == std::errc::permission_denied && !fs::exists(temp.path / "locked" / "x") ? 0 : 1;
      },
      testing_support::kUnprivilegedUid);
  EXPECT_EQ(status, 0);
}

} // namespace

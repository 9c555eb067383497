// Folder reads on threads of their own: each answer names its read, reads
// that fail answer too, and an owner that goes while reads still run drops
// their answers safely.
#include "search/search.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

// Takes answers until every one of the ids has come; false after a generous
// time.
bool WaitForReads(FolderReader& reader, const std::vector<std::uint64_t>& ids,
                  std::map<std::uint64_t, FolderRead>& answers) {
  const auto allThere = [&] {
    for (std::uint64_t id : ids)
      if (!answers.count(id)) return false;
    return true;
  };
  FolderRead read;
  for (int waited = 0; !allThere() && waited < 30000; waited += 10) {
    while (TakeFolderRead(reader, read)) answers[read.id] = read;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return allThere();
}

TEST(FolderReader, ReadsRunOffTheCallersThreadAndAnswerInTurn) {
  TempDir scratch;
  fs::create_directories(scratch.path / "folder" / "inside");
  WriteFile(scratch.path / "folder" / "a.iso", "12");
  PlaceRoots roots{scratch.path.string(), "", "", {}, "/"};
  {
    FolderReader reader;
    const std::uint64_t first = StartFolderRead(reader, (scratch.path / "folder").string(), roots);
    const std::uint64_t missing = StartFolderRead(reader, (scratch.path / "missing").string(), roots);
    const std::uint64_t places = StartFolderRead(reader, "", roots);
    EXPECT_LT(first, missing);
    // Answers may come in any order; each names its read.
    std::map<std::uint64_t, FolderRead> answers;
    ASSERT_TRUE(WaitForReads(reader, {first, missing, places}, answers));
    EXPECT_TRUE(answers[places].folder.empty());
    ASSERT_FALSE(answers[places].places.empty());
    EXPECT_EQ(answers[places].places.front().label, "Home");
    EXPECT_TRUE(answers[first].listing.readable);
    const std::vector<FolderEntry>& entries = answers[first].listing.entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "inside");
    EXPECT_TRUE(entries[0].folder);
    EXPECT_EQ(entries[1].name, "a.iso");
    EXPECT_EQ(entries[1].bytes, 2u);
    EXPECT_FALSE(answers[missing].listing.readable);
    // Gone with reads still running: their answers are dropped.
    for (int i = 0; i < 20; ++i) StartFolderRead(reader, (scratch.path / "folder").string(), roots);
  }
}

} // namespace

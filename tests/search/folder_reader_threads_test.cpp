// Folder reads on threads of their own: each answer names its read, reads
// that fail answer too, a large folder comes in sorted parts that together
// are its listing, a stopped read hands nothing over, and an owner that
// goes while reads still run drops their answers safely.
#include "search/search.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(FolderReader, ALargeFolderComesInSortedPartsThatMakeTheWholeListing) {
  TempDir scratch;
  const fs::path folder = scratch.path / "big";
  fs::create_directories(folder);
  for (int i = 1; i <= 3000; ++i) {
    if (i % 10 == 0) fs::create_directory(folder / ("set " + std::to_string(i)));
    else WriteFile(folder / ("disc " + std::to_string(i) + ".iso"), "");
  }
  PlaceRoots roots{scratch.path.string(), "", "", {}, "/"};
  FolderReader reader;
  const std::uint64_t id = StartFolderRead(reader, folder.string(), roots);
  std::vector<FolderRead> parts;
  FolderRead read;
  for (int waited = 0; (parts.empty() || !parts.back().complete) && waited < 30000;) {
    if (TakeFolderRead(reader, read)) {
      parts.push_back(std::move(read));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++waited;
  }
  ASSERT_FALSE(parts.empty());
  ASSERT_TRUE(parts.back().complete);
  // More than one part, the first no larger than a few screens.
  EXPECT_GT(parts.size(), 1u);
  EXPECT_LT(parts.front().listing.entries.size(), 1000u);
  std::vector<FolderEntry> merged;
  for (const FolderRead& part : parts) {
    EXPECT_EQ(part.id, id);
    EXPECT_TRUE(part.listing.readable);
    EXPECT_TRUE(std::is_sorted(part.listing.entries.begin(), part.listing.entries.end(), FolderEntryLess));
    EXPECT_EQ(part.places.empty(), !part.complete);
    merged.insert(merged.end(), part.listing.entries.begin(), part.listing.entries.end());
  }
  std::sort(merged.begin(), merged.end(), FolderEntryLess);
  const FolderListing whole = ListDiscFolder(folder.string());
  ASSERT_EQ(merged.size(), whole.entries.size());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    EXPECT_EQ(merged[i].name, whole.entries[i].name);
    EXPECT_EQ(merged[i].folder, whole.entries[i].folder);
  }
}

TEST(FolderReader, AStoppedReadHandsNothingOver) {
  TempDir scratch;
  const fs::path folder = scratch.path / "big";
  fs::create_directories(folder);
  for (int i = 1; i <= 3000; ++i) WriteFile(folder / ("disc " + std::to_string(i) + ".iso"), "");
  PlaceRoots roots{scratch.path.string(), "", "", {}, "/"};
  FolderReader reader;
  const std::uint64_t stopped = StartFolderRead(reader, folder.string(), roots);
  StopFolderRead(reader, stopped);
  // A read of the same folder started after it, taken to its end, passes
  // the point where the stopped one would have handed its parts over.
  const std::uint64_t later = StartFolderRead(reader, folder.string(), roots);
  std::vector<std::uint64_t> ids;
  FolderRead read;
  for (int waited = 0; (ids.empty() || ids.back() != later || !read.complete) && waited < 30000;) {
    if (TakeFolderRead(reader, read)) {
      ids.push_back(read.id);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++waited;
  }
  ASSERT_TRUE(!ids.empty() && ids.back() == later && read.complete) << "the later read never ended";
  EXPECT_EQ(std::ranges::count(ids, stopped), 0) << "the stopped read handed parts over";
}

} // namespace

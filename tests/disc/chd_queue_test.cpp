// The hunk cache's sizes, the read-ahead queue's runs and resets, the
// eviction order, and the statistics line. The queue is looked at on an
// image opened without workers, so nothing takes hunks off it.
#include "disc/disc_image.h"
#include "support/chd_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class ChdQueueTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fixtures = SharedFixtures("chd-queue-1", [](const fs::path& folder) {
      // 3600 sectors: 450 hunks of 8 CD frames.
      WriteFile(folder / "tree" / "README.TXT", "Harrowfield\n");
      WriteFile(folder / "tree" / "DATA.BIN", std::string(3550 * 2048, '\x11'));
      MakeIsoImage(folder / "tree", folder / "game.iso");
      MakeCdChd(folder / "game.iso", folder / "cd.chd", CdTrack::Mode2_2352);
      MakeDvdChd(folder / "game.iso", folder / "dvd-1mib.chd", "zstd", 1048576);
    });
  }
  void SetUp() override { setenv("BRND_CHD_NOPREFETCH", "1", 1); }
  void TearDown() override {
    CloseDiscImage();
    unsetenv("BRND_CHD_NOPREFETCH");
  }

  static std::string Image(const std::string& name) { return (fixtures / name).string(); }

  static std::vector<std::uint32_t> Queue() {
    std::lock_guard lock(Disc.cacheLock);
    return {Disc.readAheadQueue.begin(), Disc.readAheadQueue.end()};
  }
  static std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> hunks(last - first + 1);
    std::iota(hunks.begin(), hunks.end(), first);
    return hunks;
  }

  static fs::path fixtures;
};

fs::path ChdQueueTest::fixtures;

TEST_F(ChdQueueTest, OpenSizesTheCacheForTheImage) {
  ASSERT_TRUE(OpenDiscImage(Image("cd.chd")));
  EXPECT_EQ(Disc.hunkBytes, 8u * 2448);
  EXPECT_EQ(Disc.cacheCapacity, 3426u);
  ASSERT_TRUE(OpenDiscImage(Image("dvd-1mib.chd")));
  EXPECT_EQ(Disc.cacheCapacity, 64u);
}

TEST_F(ChdQueueTest, QueueRunsAheadOfTheReaderAndResetsOnJumps) {
  ASSERT_TRUE(OpenDiscImage(Image("cd.chd")));
  ASSERT_GE(Disc.hunkCount, 358u);
  EXPECT_EQ(Queue(), std::vector<std::uint32_t>{});

  QueueReadAhead(16, 1); // the open's volume check: hunk 2
  EXPECT_EQ(Queue(), Range(3, 109));
  EXPECT_EQ(Disc.queuedUpTo, 109u);

  QueueReadAhead(0, 16); // hunks 0 and 1: inside the run, nothing to add
  EXPECT_EQ(Queue(), Range(3, 109));

  QueueReadAhead(100 * 8, 8); // hunk 100: the run grows to 100 + 107
  EXPECT_EQ(Queue(), Range(3, 207));

  QueueReadAhead(2000, 1); // hunk 250 is past the run's end
  EXPECT_EQ(Queue(), Range(251, 357));
  EXPECT_EQ(Disc.queuedUpTo, 357u);

  QueueReadAhead(20 * 8, 1); // hunk 20: 20 + 2 * 107 is below 357
  EXPECT_EQ(Queue(), Range(21, 127));
}

TEST_F(ChdQueueTest, QueuesNothingPastTheLastHunk) {
  ASSERT_TRUE(OpenDiscImage(Image("cd.chd")));
  std::uint32_t lastHunk = Disc.hunkCount - 1;
  QueueReadAhead((lastHunk - 50) * 8, 8);
  EXPECT_EQ(Queue(), Range(lastHunk - 49, lastHunk));
  QueueReadAhead(Disc.totalFrames - 1, 1);
  QueueReadAhead(Disc.totalFrames - 1, 500);
  QueueReadAhead(0xffffff00u, 0x100);
  for (std::uint32_t hunk : Queue()) EXPECT_LT(hunk, Disc.hunkCount);
}

TEST_F(ChdQueueTest, ReadsWithoutWorkersQueueNothing) {
  ASSERT_TRUE(OpenDiscImage(Image("cd.chd")));
  char sectors[64 * 2048];
  ASSERT_TRUE(ReadSectors(0, 64, sectors));
  EXPECT_EQ(Queue(), std::vector<std::uint32_t>{});
}

TEST_F(ChdQueueTest, FullCacheDropsTheLeastRecentlyUsedQuarter) {
  ASSERT_TRUE(OpenDiscImage(Image("cd.chd")));
  ASSERT_EQ(Disc.cacheCapacity, 3426u);
  // Fill the cache to capacity with ready entries for hunks the image does
  // not have, many sharing a lastUse so that the hunk number decides.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ready;
  {
    std::lock_guard lock(Disc.cacheLock);
    std::mt19937 random(7);
    for (std::uint32_t hunk = 1000000; Disc.hunkCache.size() < Disc.cacheCapacity; ++hunk) {
      HunkEntry& entry = Disc.hunkCache[hunk];
      entry.ready = true;
      entry.lastUse = random() % 700;
    }
    for (const auto& [hunk, entry] : Disc.hunkCache) ready.emplace_back(entry.lastUse, hunk);
    ready.emplace_back(Disc.useTick + 1, 40); // the entry stored next
  }
  std::sort(ready.begin(), ready.end());
  std::set<std::uint32_t> expected;
  for (std::size_t i = 856; i < ready.size(); ++i) expected.insert(ready[i].second);

  char sector[2048];
  ASSERT_TRUE(ReadSectors(40 * 8, 1, sector)); // stores the 3427th entry
  std::set<std::uint32_t> kept;
  {
    std::lock_guard lock(Disc.cacheLock);
    for (const auto& entry : Disc.hunkCache) kept.insert(entry.first);
  }
  EXPECT_EQ(kept.size(), 3427u - 856u);
  EXPECT_TRUE(kept == expected) << "the wrong entries were dropped";
}

TEST_F(ChdQueueTest, PendingEntriesAreNeverDropped) {
  ASSERT_TRUE(OpenDiscImage(Image("dvd-1mib.chd")));
  ASSERT_EQ(Disc.cacheCapacity, 64u);
  {
    std::lock_guard lock(Disc.cacheLock);
    for (std::uint32_t hunk = 1000; hunk < 1070; ++hunk) Disc.hunkCache[hunk].lastUse = 0;
  }
  char sector[2048];
  ASSERT_TRUE(ReadSectors(600, 1, sector)); // hunk 1, ready and newest
  std::lock_guard lock(Disc.cacheLock);
  for (std::uint32_t hunk = 1000; hunk < 1070; ++hunk) EXPECT_TRUE(Disc.hunkCache.contains(hunk));
  // The only ready entries, hunks 0 and 1, went as the oldest quarter.
  EXPECT_FALSE(Disc.hunkCache.contains(0));
  EXPECT_FALSE(Disc.hunkCache.contains(1));
}

std::vector<std::pair<unsigned long long, unsigned long long>> StatisticsLines(const std::string& err) {
  std::vector<std::pair<unsigned long long, unsigned long long>> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long hits = 0, onDemand = 0;
    if (std::sscanf(line.c_str(), "[chd] read-ahead hits %llu, on-demand decompressions %llu", &hits, &onDemand) == 2) {
      lines.emplace_back(hits, onDemand);
    }
  }
  return lines;
}

TEST_F(ChdQueueTest, StatisticsLineEveryTwoHundredReadsAcrossImages) {
  // 151 read calls on the first image (the open reads sector 16), 251 on the
  // second: lines after calls 200 and 400.
  std::vector<std::string> argv = {BRND_TEST_DISC_READ_DRIVER, Image("cd.chd"), "150", Image("cd.chd"), "250"};
  ProcessOptions options;
  options.envEdit = {{"BRND_CHD_NOPREFETCH", ""}, {"BRND_CHDSTAT", ""}, {"BRND_LAUNCHER_LOG", "1"}};
  ProcessResult result = RunProcess(argv, options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "[chd] read-ahead hits 175, on-demand decompressions 25\n"
                        "[chd] read-ahead hits 350, on-demand decompressions 50\n");

  // With the workers, every sector is either a hit or the reader's own work.
  options.envEdit["BRND_CHD_NOPREFETCH"] = std::nullopt;
  result = RunProcess(argv, options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  auto lines = StatisticsLines(result.err);
  ASSERT_EQ(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines[0].first + lines[0].second, 200u);
  EXPECT_EQ(lines[1].first + lines[1].second, 400u);

  for (const char* missing : {"BRND_CHDSTAT", "BRND_LAUNCHER_LOG"}) {
    SCOPED_TRACE(missing);
    ProcessOptions without = options;
    without.envEdit[missing] = std::nullopt;
    result = RunProcess(argv, without);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ChdQueueTest, ProcessEndsCleanlyWithTheWorkersRunning) {
  // The driver returns from main with the image still open.
  ProcessOptions options;
  options.envEdit = {{"BRND_CHD_NOPREFETCH", std::nullopt}};
  ProcessResult result = RunProcess({BRND_TEST_DISC_READ_DRIVER, Image("cd.chd"), "3000"}, options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
}

} // namespace

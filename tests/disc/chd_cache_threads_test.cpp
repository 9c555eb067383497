// The reader and both read-ahead workers together: reads everywhere, open
// and close cycles, a close in the middle of the workers' decompressions,
// hunk buffers reused through many trims, a hunk that the workers fail on,
// and the reader taking queued hunks while the one it needs is pending.
// Runs under the thread sanitizer; a watchdog ends a test that hangs.
#include "disc/disc_image.h"
#include "support/chd_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class Watchdog {
public:
  explicit Watchdog(int seconds)
      : thread([this, seconds] {
          std::unique_lock lock(mutex);
          if (!changed.wait_for(lock, std::chrono::seconds(seconds), [this] { return done; })) {
            std::fprintf(stderr, "watchdog: the test did not finish within %d s\n", seconds);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
    thread.join();
  }

private:
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread thread;
};

struct CacheView {
  std::size_t pending = 0;
  bool queueEmpty = true;
};

CacheView LookAtCache() {
  std::lock_guard lock(Disc.cacheLock);
  CacheView view;
  for (const auto& entry : Disc.hunkCache) view.pending += entry.second.ready ? 0 : 1;
  view.queueEmpty = Disc.readAheadQueue.empty();
  return view;
}

void WaitForIdleWorkers() {
  for (;;) {
    CacheView view = LookAtCache();
    if (view.queueEmpty && view.pending == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Cached(std::uint32_t hunk) {
  std::lock_guard lock(Disc.cacheLock);
  return Disc.hunkCache.contains(hunk);
}

std::vector<std::uint32_t> DamagedHunks(const fs::path& list) {
  std::vector<std::uint32_t> damaged;
  std::ifstream in(list);
  for (std::uint32_t hunk; in >> hunk;) damaged.push_back(hunk);
  return damaged;
}

// A damaged hunk whose neighbours decompress, at least 16 hunks in.
std::uint32_t LoneDamagedHunk(const std::vector<std::uint32_t>& damaged) {
  auto isDamaged = [&](std::uint32_t hunk) { return std::find(damaged.begin(), damaged.end(), hunk) != damaged.end(); };
  for (std::uint32_t candidate : damaged) {
    if (candidate >= 16 && !isDamaged(candidate - 1) && !isDamaged(candidate + 1)) return candidate;
  }
  return 0;
}

// Writes the sound image over the damaged copy, under the open handles.
void Mend(const fs::path& image, const fs::path& sound) {
  std::string good = ReadFile(sound);
  int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, good.data(), good.size(), 0), ssize_t(good.size()));
  close(fd);
}

class ChdCacheThreadsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fixtures = SharedFixtures("chd-threads-1", [](const fs::path& folder) {
      MakeMixedTree(folder / "tree", 6 << 20, 3);
      fs::path iso = folder / "game.iso";
      MakeIsoImage(folder / "tree", iso);
      MakeDvdChd(iso, folder / "dvd.chd", "zstd");
      MakeDvdChd(iso, folder / "dvd-1mib.chd", "zstd", 1048576);
      MakeCdChd(iso, folder / "cd.chd", CdTrack::Mode2_2352, "cdzs");
      std::ofstream list(folder / "damaged-hunks.txt");
      for (std::uint32_t hunk : MakeDamagedChd(folder / "dvd.chd", folder / "damaged.chd")) list << hunk << "\n";
    });
    iso = ReadFile(fixtures / "game.iso");
  }
  void SetUp() override { unsetenv("BRND_CHD_NOPREFETCH"); }
  void TearDown() override { CloseDiscImage(); }

  static std::string Image(const std::string& name) { return (fixtures / name).string(); }
  static std::uint32_t IsoSectors() { return std::uint32_t(iso.size() / 2048); }

  static fs::path fixtures;
  static std::string iso;
  Watchdog watchdog{testing_support::HangLimitMs(60000) / 1000};
};

fs::path ChdCacheThreadsTest::fixtures;
std::string ChdCacheThreadsTest::iso;

TEST_F(ChdCacheThreadsTest, ManyReadsAtRandomAndSequentialPlaces) {
  std::mt19937 random(11);
  for (const char* name : {"dvd.chd", "cd.chd", "dvd-1mib.chd"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(OpenDiscImage(Image(name)));
    ASSERT_TRUE(Disc.workers[0].joinable());
    ASSERT_TRUE(Disc.workers[1].joinable());
    for (std::uint32_t sector = 0; sector < IsoSectors(); sector += 256) {
      std::uint32_t count = std::min<std::uint32_t>(256, IsoSectors() - sector);
      ASSERT_EQ(ReadImageSectors(sector, count), IsoSectorsOf(iso, sector, count)) << "sector " << sector;
    }
    for (int i = 0; i < 120; ++i) {
      std::uint32_t sector = random() % IsoSectors();
      std::uint32_t count = std::min<std::uint32_t>(1 + random() % 300, IsoSectors() - sector);
      ASSERT_EQ(ReadImageSectors(sector, count), IsoSectorsOf(iso, sector, count))
          << "sector " << sector << ", count " << count;
      // Short sequential runs from here, as a file is read.
      for (int step = 0; step < 3 && sector + count + 16 <= IsoSectors(); ++step) {
        sector += count;
        count = 16;
        ASSERT_EQ(ReadImageSectors(sector, count), IsoSectorsOf(iso, sector, count)) << "sector " << sector;
      }
    }
  }
}

TEST_F(ChdCacheThreadsTest, OpenAndCloseCycles) {
  std::mt19937 random(5);
  const char* const names[] = {"dvd.chd", "cd.chd", "game.iso", "dvd-1mib.chd"};
  for (int cycle = 0; cycle < 40; ++cycle) {
    ASSERT_TRUE(OpenDiscImage(Image(names[cycle % 4])));
    std::uint32_t sector = random() % (IsoSectors() - 64);
    ASSERT_EQ(ReadImageSectors(sector, 64), IsoSectorsOf(iso, sector, 64)) << names[cycle % 4];
    if (cycle % 3 == 0) CloseDiscImage();
  }
}

TEST_F(ChdCacheThreadsTest, CloseWhileBothWorkersAreBusy) {
  bool caught = false;
  for (int attempt = 0; attempt < 200 && !caught; ++attempt) {
    ASSERT_TRUE(OpenDiscImage(Image("dvd-1mib.chd")));
    std::uint32_t sector = (attempt % 4) * 512;
    ASSERT_EQ(ReadImageSectors(sector), IsoSectorsOf(iso, sector)); // queues the next eight hunks
    for (;;) {
      CacheView view = LookAtCache();
      if (view.pending >= 2) caught = true;
      if (caught || (view.queueEmpty && view.pending == 0)) break;
    }
    CloseDiscImage();
    ExpectNoChdState();
  }
  EXPECT_TRUE(caught) << "never saw both workers decompressing at once";

  ASSERT_TRUE(OpenDiscImage(Image("dvd.chd")));
  EXPECT_TRUE(Disc.workers[0].joinable());
  EXPECT_TRUE(Disc.workers[1].joinable());
  EXPECT_EQ(ReadImageSectors(1000, 200), IsoSectorsOf(iso, 1000, 200));
}

TEST_F(ChdCacheThreadsTest, HunkTheWorkersFailOnIsLeftToTheReader) {
  std::vector<std::uint32_t> damaged = DamagedHunks(fixtures / "damaged-hunks.txt");
  std::uint32_t hunk = LoneDamagedHunk(damaged);
  ASSERT_NE(hunk, 0u) << "no damaged hunk with sound neighbours";

  TempDir scratch;
  fs::path image = scratch.path / "damaged.chd";
  fs::copy_file(Image("damaged.chd"), image);
  std::uint32_t sector = hunk * 2; // 2048-byte frames in 4096-byte hunks

  // The workers fail on the hunk and drop it; the reader then tries itself,
  // fails too, and tries again on the next read.
  ASSERT_TRUE(OpenDiscImage(image.string()));
  ASSERT_TRUE(Disc.workers[0].joinable());
  ASSERT_EQ(ReadImageSectors(sector - 2), IsoSectorsOf(iso, sector - 2)); // queues the damaged hunk
  WaitForIdleWorkers();
  EXPECT_FALSE(Cached(hunk));
  EXPECT_TRUE(Cached(hunk + 1));
  std::uint64_t onDemand = Disc.onDemandDecompressions;
  EXPECT_EQ(ReadImageSectors(sector), "");
  EXPECT_EQ(Disc.onDemandDecompressions, onDemand + 1);
  std::string bytes(3 * 2048, '\0');
  EXPECT_FALSE(ReadSectors(sector - 1, 3, bytes.data()));
  EXPECT_EQ(bytes.substr(0, 2048), IsoSectorsOf(iso, sector - 1));
  EXPECT_EQ(Disc.onDemandDecompressions, onDemand + 2);
  EXPECT_EQ(ReadImageSectors(sector + 2), IsoSectorsOf(iso, sector + 2));

  // Once the workers have failed, the reader's own decompression decides:
  // mend the file under the open handles and the read succeeds.
  ASSERT_TRUE(OpenDiscImage(image.string()));
  ASSERT_EQ(ReadImageSectors(sector - 2), IsoSectorsOf(iso, sector - 2));
  WaitForIdleWorkers();
  EXPECT_FALSE(Cached(hunk));
  ReadImageSectors(IsoSectors() - 1); // moves the reader's file buffer far away
  WaitForIdleWorkers();
  Mend(image, Image("dvd.chd"));
  onDemand = Disc.onDemandDecompressions;
  EXPECT_EQ(ReadImageSectors(sector), IsoSectorsOf(iso, sector));
  EXPECT_EQ(Disc.onDemandDecompressions, onDemand + 1);
}

TEST_F(ChdCacheThreadsTest, ReaderTakesQueuedHunksWhileItsOwnIsPending) {
  std::uint32_t damagedHunk = LoneDamagedHunk(DamagedHunks(fixtures / "damaged-hunks.txt"));
  ASSERT_NE(damagedHunk, 0u) << "no damaged hunk with sound neighbours";
  const std::uint32_t soundHunk = damagedHunk + 1;
  const std::uint32_t wanted = damagedHunk > 40 ? 20 : damagedHunk + 20;
  TempDir scratch;
  fs::path image = scratch.path / "damaged.chd";
  fs::copy_file(Image("damaged.chd"), image);

  // Without workers nothing else takes hunks off the queue: the test plays
  // the worker that has the wanted hunk pending.
  setenv("BRND_CHD_NOPREFETCH", "", 1);
  ASSERT_TRUE(OpenDiscImage(image.string()));
  {
    std::lock_guard lock(Disc.cacheLock);
    ASSERT_FALSE(Disc.hunkCache.contains(wanted));
    Disc.hunkCache[wanted].lastUse = ++Disc.useTick;
    Disc.readAheadQueue = {damagedHunk, soundHunk};
  }
  const std::uint64_t onDemand = Disc.onDemandDecompressions;
  std::string read;
  std::thread reader([&] { read = ReadImageSectors(wanted * 2, 2); });
  for (;;) {
    {
      std::lock_guard lock(Disc.cacheLock);
      auto taken = [](std::uint32_t hunk) {
        auto entry = Disc.hunkCache.find(hunk);
        return entry == Disc.hunkCache.end() || entry->second.ready;
      };
      if (Disc.readAheadQueue.empty() && taken(damagedHunk) && taken(soundHunk)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    // The queued hunks are done: the sound one is cached, the damaged one
    // dropped. Now the worker fails on the wanted hunk.
    std::lock_guard lock(Disc.cacheLock);
    EXPECT_FALSE(Disc.hunkCache.contains(damagedHunk));
    EXPECT_TRUE(Disc.hunkCache.contains(soundHunk) && Disc.hunkCache.at(soundHunk).ready);
    EXPECT_FALSE(Disc.hunkCache.at(wanted).ready);
    Disc.hunkCache.erase(wanted);
  }
  Disc.CacheChanged.notify_all();
  reader.join();
  EXPECT_EQ(read, IsoSectorsOf(iso, wanted * 2, 2));
  // Only the wanted hunk was the reader's own work.
  EXPECT_EQ(Disc.onDemandDecompressions, onDemand + 1);
  EXPECT_EQ(ReadImageSectors(soundHunk * 2, 2), IsoSectorsOf(iso, soundHunk * 2, 2));
  EXPECT_EQ(Disc.onDemandDecompressions, onDemand + 1);

  // The damaged hunk fails only because the reader's own retry fails too.
  EXPECT_EQ(ReadImageSectors(damagedHunk * 2), "");
  EXPECT_EQ(Disc.onDemandDecompressions, onDemand + 2);
  ReadImageSectors(IsoSectors() - 1); // moves the reader's file buffer far away
  Mend(image, Image("dvd.chd"));
  EXPECT_EQ(ReadImageSectors(damagedHunk * 2, 2), IsoSectorsOf(iso, damagedHunk * 2, 2));
  EXPECT_EQ(Disc.onDemandDecompressions, onDemand + 4);
}

TEST_F(ChdCacheThreadsTest, HunkBuffersAreReusedThroughManyTrims) {
  ASSERT_TRUE(OpenDiscImage(Image("dvd.chd")));
  {
    // Trims every 16 stores, with the workers storing too.
    std::lock_guard lock(Disc.cacheLock);
    Disc.cacheCapacity = 64;
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint32_t sector = 0; sector < IsoSectors(); sector += 100) {
      std::uint32_t count = std::min<std::uint32_t>(100, IsoSectors() - sector);
      ASSERT_EQ(ReadImageSectors(sector, count), IsoSectorsOf(iso, sector, count)) << "sector " << sector;
    }
    WaitForIdleWorkers();
    std::lock_guard lock(Disc.cacheLock);
    EXPECT_LE(Disc.hunkCache.size(), 64u);
    EXPECT_LE(Disc.spareBuffers.size(), 16u);
    EXPECT_FALSE(Disc.spareBuffers.empty());
    for (const auto& buffer : Disc.spareBuffers) EXPECT_EQ(buffer.size(), Disc.hunkBytes);
  }
  CloseDiscImage();
  std::lock_guard lock(Disc.cacheLock);
  EXPECT_TRUE(Disc.spareBuffers.empty());
}

} // namespace

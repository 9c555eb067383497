// The reader and both read-ahead workers together: reads everywhere, open
// and close cycles, a close in the middle of the workers' decompressions,
// and a hunk that the workers fail on. Runs under the thread sanitizer; a
// watchdog ends a test that hangs.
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
  std::lock_guard lock(Disc.CacheLock);
  CacheView view;
  for (const auto& entry : Disc.HunkCache) view.pending += entry.second.ready ? 0 : 1;
  view.queueEmpty = Disc.ReadAheadQueue.empty();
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
  std::lock_guard lock(Disc.CacheLock);
  return Disc.HunkCache.contains(hunk);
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
  Watchdog watchdog{60};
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
      ASSERT_EQ(ReadImageSectors(sector, count), IsoSectorsOf(iso, sector, count)) << "sector " << sector << ", count " << count;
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
  std::vector<std::uint32_t> damaged;
  {
    std::ifstream list(fixtures / "damaged-hunks.txt");
    for (std::uint32_t hunk; list >> hunk;) damaged.push_back(hunk);
  }
  auto isDamaged = [&](std::uint32_t hunk) { return std::find(damaged.begin(), damaged.end(), hunk) != damaged.end(); };
  std::uint32_t hunk = 0;
  for (std::uint32_t candidate : damaged) {
    if (candidate >= 16 && !isDamaged(candidate - 1) && !isDamaged(candidate + 1)) {
      hunk = candidate;
      break;
    }
  }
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
  {
    std::string good = ReadFile(Image("dvd.chd"));
    int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, good.data(), good.size(), 0), ssize_t(good.size()));
    close(fd);
  }
  onDemand = Disc.onDemandDecompressions;
  EXPECT_EQ(ReadImageSectors(sector), IsoSectorsOf(iso, sector));
  EXPECT_EQ(Disc.onDemandDecompressions, onDemand + 1);
}

} // namespace

// The disc reader against real images: every CHD layout chdman makes is
// read sector by sector and compared with the ISO it was made from.
#include "disc/disc_image.h"
#include "support/chd_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Works in two passes: it collects the numbers listed under /proc/self/fd, then asks fcntl about
// each one once the loop has ended. The iterator has closed its own descriptor by then, so that
// number answers -1 and drops out. Tests compare the set before and after a call to find a
// descriptor left open.
std::set<int> OpenDescriptors() {
  std::set<int> listed, open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    listed.insert(std::stoi(entry.path().filename().string()));
  }
  // Leaves out the descriptor the listing itself used.
  for (int fd : listed) {
    if (fcntl(fd, F_GETFD) != -1) open.insert(fd);
  }
  return open;
}

// What an image must look like once opened. A frame is the stored unit that holds one 2048-byte
// sector, and dataOffset is where that sector starts inside it.
struct Layout {
  const char* file;
  std::uint32_t frameBytes;
  std::uint32_t dataOffset;
  std::uint32_t framesPerHunk; // 0 for a plain image
};

// For the CD images, 2448 is a raw 2352-byte sector plus 96 bytes of subcode. The offset is what
// comes before the user data: 12 sync and 4 header bytes make 16 in mode 1, 8 more of subheader
// make 24 in mode 2, and a 2336-byte sector keeps only those 8. For the DVD images, framesPerHunk
// is the hunk size over 2048, so 1048576 gives 512.
const Layout Layouts[] = {
    {"game.iso", 2048, 0, 0},          {"dvd-default.chd", 2048, 0, 2},     {"dvd-zstd.chd", 2048, 0, 2},
    {"dvd-1mib.chd", 2048, 0, 512},    {"dvd-zstd-1mib.chd", 2048, 0, 512}, {"dvd-unit-4096.chd", 2048, 0, 2},
    {"cd-mode1-2048.chd", 2448, 0, 8}, {"cd-mode1-2352.chd", 2448, 16, 8},  {"cd-mode2-2352.chd", 2448, 24, 8},
    {"cd-mode2-2048.chd", 2448, 0, 8}, {"cd-mode2-2336.chd", 2448, 8, 8},   {"raw.chd", 2048, 0, 2},
};

class DiscImageTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fixtures = SharedFixtures("disc-image-2", [](const fs::path& folder) {
      MakeMixedTree(folder / "tree", 1250 << 10);
      fs::path iso = folder / "game.iso";
      MakeIsoImage(folder / "tree", iso);
      MakeDvdChd(iso, folder / "dvd-default.chd");
      MakeDvdChd(iso, folder / "dvd-zstd.chd", "zstd");
      MakeDvdChd(iso, folder / "dvd-1mib.chd", "", 1048576);
      MakeDvdChd(iso, folder / "dvd-zstd-1mib.chd", "zstd", 1048576);
      // The unit size is patched in a copy, because dvd-default.chd itself must stay as made: it
      // is also the parent of needs-parent.chd below. The patched copy must still read in frames
      // of 2048 bytes, as its row in Layouts says.
      fs::copy_file(folder / "dvd-default.chd", folder / "dvd-unit-4096.chd");
      SetChdUnitBytes(folder / "dvd-unit-4096.chd", 4096);
      MakeCdChd(iso, folder / "cd-mode1-2048.chd", CdTrack::Mode1_2048);
      MakeCdChd(iso, folder / "cd-mode1-2352.chd", CdTrack::Mode1_2352);
      MakeCdChd(iso, folder / "cd-mode2-2352.chd", CdTrack::Mode2_2352);
      MakeCdChd(iso, folder / "cd-mode2-2048.chd", CdTrack::Mode2_2048);
      MakeCdChd(iso, folder / "cd-mode2-2336.chd", CdTrack::Mode2_2336);
      MakeRawChd(iso, folder / "raw.chd", 4096, 2048);
      WriteFile(folder / "changed" / "PATCH.TXT", "changed");
      MakeIsoImage(folder / "changed", folder / "changed.iso");
      // Built against dvd-default.chd, so that opening it alone has to fail. The two unit sizes
      // after it, 3000 and 512, are refused as well; 3000 does not even divide the hunk of 4096.
      MakeDvdChd(folder / "changed.iso", folder / "needs-parent.chd", "", 0, folder / "dvd-default.chd");
      MakeRawChd(iso, folder / "unit-3000.chd", 4096, 2048);
      SetChdUnitBytes(folder / "unit-3000.chd", 3000);
      MakeRawChd(iso, folder / "unit-512.chd", 4096, 512);
    });
    // The reference that the sectors are compared with. It is read once, after the fixtures exist,
    // and the tests only read it.
    iso = ReadFile(fixtures / "game.iso");
  }
  static void TearDownTestSuite() { CloseDiscImage(); }
  // The reader looks at this variable when it opens an image, so it is cleared before each test;
  // one inherited from the shell would otherwise leave the workers unstarted.
  void SetUp() override { unsetenv("BRND_CHD_NOPREFETCH"); }
  // Runs even when an ASSERT ended the test early. Disc is one global shared by all the tests, so
  // an image left open would show up in the next test's descriptors.
  void TearDown() override {
    CloseDiscImage();
    unsetenv("BRND_CHD_NOPREFETCH");
  }

  static std::string Image(const std::string& name) { return (fixtures / name).string(); }
  std::string Scratch(const std::string& name) const { return (scratch.path / name).string(); }
  static std::uint32_t IsoSectors() { return std::uint32_t(iso.size() / 2048); }

  // Static because SetUpTestSuite fills them before any test object exists.
  static fs::path fixtures;
  static std::string iso;
  // GoogleTest makes a new test object for each test and destroys it only after TearDown, so the
  // image is closed before this folder goes.
  TempDir scratch;
};

fs::path DiscImageTest::fixtures;
std::string DiscImageTest::iso;

TEST_F(DiscImageTest, ReadsEveryLayoutAsTheIsoHoldsIt) {
  std::uint32_t rootSector, rootBytes;
  // The volume descriptor is sector 16, and its root directory record starts at byte 156. The
  // record holds the first sector at its byte 2 and the length at its byte 10, hence 158 and 166.
  // Both are stored little-endian first, which a plain copy reads correctly on a little-endian
  // host.
  std::memcpy(&rootSector, iso.data() + 16 * 2048 + 158, 4);
  std::memcpy(&rootBytes, iso.data() + 16 * 2048 + 166, 4);
  for (const Layout& layout : Layouts) {
    SCOPED_TRACE(layout.file);
    ASSERT_TRUE(OpenDiscImage(Image(layout.file)));
    EXPECT_EQ(Disc.frameBytes, layout.frameBytes);
    EXPECT_EQ(Disc.dataOffset, layout.dataOffset);
    EXPECT_EQ(Disc.framesPerHunk, layout.framesPerHunk);
    EXPECT_EQ(Disc.rootDirSector, rootSector);
    EXPECT_EQ(Disc.rootDirBytes, rootBytes);

    // Calls of 37 sectors start and end in the middle of hunks.
    std::string all;
    for (std::uint32_t sector = 0; sector < IsoSectors(); sector += 37) {
      // The last call is clipped to what is left: an ISO of 100 sectors would be read as 37, 37
      // and 26.
      all += ReadImageSectors(sector, std::min<std::uint32_t>(37, IsoSectors() - sector));
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole images.
    EXPECT_TRUE(all == iso) << "the sectors differ from the ISO's";

    // A plain image ends where the ISO does, while a CHD gives its own frame count. A CD track may
    // hold padding frames after the ISO's last sector, hence the looser check for frames of 2448
    // bytes.
    std::uint32_t end = layout.framesPerHunk ? Disc.totalFrames : IsoSectors();
    if (layout.frameBytes == 2048) EXPECT_EQ(end, IsoSectors());
    else EXPECT_GE(end, IsoSectors());
    EXPECT_NE(ReadImageSectors(end - 1), "");
    EXPECT_EQ(ReadImageSectors(end), "");
    // The highest sector number: adding a count of 1 to it in 32 bits wraps to 0, which a careless
    // bounds check would accept.
    EXPECT_EQ(ReadImageSectors(0xffffffffu), "");

    char untouched = 'x';
    // A read of no sectors succeeds and writes nothing, so a buffer of one byte is enough.
    EXPECT_TRUE(ReadSectors(5, 0, &untouched));
    EXPECT_EQ(untouched, 'x');
  }
}

TEST_F(DiscImageTest, ChdReadPastTheEndKeepsTheSectorsBeforeIt) {
  ASSERT_TRUE(OpenDiscImage(Image("dvd-default.chd")));
  std::uint32_t last = Disc.totalFrames - 1;
  std::string bytes(3 * 2048, '\0');
  // Asks for the last two frames and one past them. With 625 frames that is 623, 624 and 625: the
  // call fails, yet the first two must already be in the buffer.
  EXPECT_FALSE(ReadSectors(last - 1, 3, bytes.data()));
  EXPECT_EQ(bytes.substr(0, 2 * 2048), IsoSectorsOf(iso, last - 1, 2));
}

TEST_F(DiscImageTest, ChoosesTheReaderByTheExtensionOfTheWholePath) {
  fs::copy_file(Image("cd-mode2-2352.chd"), Scratch("GAME.CHD"));
  fs::copy_file(Image("game.iso"), Scratch("game.chd.iso"));
  fs::copy_file(Image("dvd-default.chd"), Scratch("chd-named.chd.iso"));
  // A folder whose name ends in .chd with a file that has no extension: looking for the last dot
  // in the whole path would wrongly find the folder's.
  fs::create_directories(Scratch("images.chd"));
  fs::copy_file(Image("game.iso"), Scratch("images.chd/gameimage"));
  fs::copy_file(Image("game.iso"), Scratch("iso-named.Chd"));

  ASSERT_TRUE(OpenDiscImage(Scratch("GAME.CHD")));
  EXPECT_NE(Disc.chd.chd, nullptr);
  EXPECT_EQ(ReadImageSectors(20), IsoSectorsOf(iso, 20));
  for (const char* plain : {"game.chd.iso", "images.chd/gameimage"}) {
    SCOPED_TRACE(plain);
    ASSERT_TRUE(OpenDiscImage(Scratch(plain)));
    EXPECT_NE(Disc.isoFile, nullptr);
    EXPECT_EQ(Disc.chd.chd, nullptr);
    EXPECT_EQ(ReadImageSectors(20), IsoSectorsOf(iso, 20));
  }
  // Here the contents contradict the name. CHD bytes read as a plain image show no volume
  // descriptor at sector 16, and ISO bytes under .Chd go to the CHD reader, which shows that the
  // case of the extension does not matter.
  EXPECT_FALSE(OpenDiscImage(Scratch("chd-named.chd.iso")));
  EXPECT_FALSE(OpenDiscImage(Scratch("iso-named.Chd")));
}

TEST_F(DiscImageTest, RefusesFilesWithoutAVolumeDescriptor) {
  // Sector 16 is there but holds only 100 of its 2048 bytes.
  WriteFile(Scratch("short.iso"), IsoSectorsOf(iso, 0, 16) + std::string(100, 'x'));
  WriteFile(Scratch("zeros.iso"), std::string(20 * 2048, '\0'));
  std::string notCd001 = IsoSectorsOf(iso, 0, 20);
  // The identifier CD001 starts at byte 1 of the descriptor, so byte 3 is its first zero and the
  // text becomes CDX01.
  notCd001[16 * 2048 + 3] = 'X';
  WriteFile(Scratch("not-cd001.iso"), notCd001);
  for (const char* name : {"short.iso", "zeros.iso", "not-cd001.iso", "missing.iso"}) {
    SCOPED_TRACE(name);
    // A good image goes first, so that the zeros expected below prove that the failed open cleared
    // the old root directory.
    ASSERT_TRUE(OpenDiscImage(Image("game.iso")));
    EXPECT_NE(Disc.rootDirSector, 0u);
    EXPECT_FALSE(OpenDiscImage(Scratch(name)));
    EXPECT_EQ(Disc.rootDirSector, 0u);
    EXPECT_EQ(Disc.rootDirBytes, 0u);
  }
  // The image stays open for reading, without a root directory.
  EXPECT_FALSE(OpenDiscImage(Scratch("not-cd001.iso")));
  EXPECT_EQ(ReadImageSectors(3), IsoSectorsOf(iso, 3));
}

TEST_F(DiscImageTest, RefusesChdsItCannotReadAndClosesThem) {
  fs::copy_file(Image("game.iso"), Scratch("not-a.chd"));
  WriteFile(Scratch("empty.chd"), "");

  // Taken after the files are written and compared after each path, so a leaked handle is reported
  // under the image that caused it.
  std::set<int> before = OpenDescriptors();
  for (const std::string& path : {Image("needs-parent.chd"), Image("unit-3000.chd"), Image("unit-512.chd"),
                                  Scratch("not-a.chd"), Scratch("empty.chd"), Scratch("missing.chd")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(OpenDiscImage(path));
    EXPECT_EQ(Disc.chd.chd, nullptr);
    EXPECT_FALSE(Disc.workers[0].joinable());
    EXPECT_EQ(ReadImageSectors(16), "");
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// A FIFO would block an open for reading until some writer came along, and
// a device file is no image; each is refused at once, under either name.
TEST_F(DiscImageTest, OpensOnlyRegularFilesAndBlockDevices) {
  // The FIFOs are opened by a separate program, since an open that blocked in this process would
  // hang the whole test run.
  const std::string& probe = testing_support::kDiscProbe;
  ProcessOptions options;
  options.timeoutSeconds = 30; // a blocked open never ends
  for (const char* name : {"fifo.iso", "fifo.chd"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(mkfifo(Scratch(name).c_str(), 0644), 0);
    const ProcessResult run = RunProcess({probe, Scratch(name)}, options);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.err, "disc-probe: " + Scratch(name) + " cannot be opened as a disc image.\n");
  }

  fs::create_symlink("/dev/zero", Scratch("zero.iso"));
  fs::create_symlink("/dev/zero", Scratch("zero.chd"));
  fs::create_directories(Scratch("folder.iso"));
  fs::create_symlink(Image("game.iso"), Scratch("link.iso"));
  std::set<int> before = OpenDescriptors();
  for (const char* name : {"zero.iso", "zero.chd", "folder.iso"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(OpenDiscImage(Scratch(name)));
    // Unlike not-cd001.iso, which stays open without a root directory, these must not be kept at
    // all. That tells a refusal by file type from one by content, as /dev/zero has no volume
    // descriptor either.
    EXPECT_EQ(Disc.isoFile, nullptr);
    EXPECT_EQ(Disc.chd.chd, nullptr);
    EXPECT_EQ(OpenDescriptors(), before);
  }
  // A link to a regular file is accepted: what counts is the kind of file it leads to.
  ASSERT_TRUE(OpenDiscImage(Scratch("link.iso")));
  EXPECT_EQ(ReadImageSectors(20), IsoSectorsOf(iso, 20));
}

// A disc drive, or an image attached to a loop device, is a block device;
// one named as a CHD is read as one, though a device's status gives no size.
// A loop device ends at the file's last whole 512 bytes, so the CHD goes
// there padded.
TEST_F(DiscImageTest, ReadsABlockDevice) {
  const std::string paddedChd = Scratch("padded.chd");
  fs::copy_file(Image("dvd-default.chd"), paddedChd);
  // Rounds up to whole blocks of 512: 1000 bytes become 1024, and 1024 stay 1024.
  fs::resize_file(paddedChd, (fs::file_size(paddedChd) + 511) / 512 * 512);
  for (const std::string& name : {Image("game.iso"), paddedChd}) {
    SCOPED_TRACE(name);
    const ProcessResult attach = RunProcess({"losetup", "--find", "--show", "--read-only", name});
    ASSERT_EQ(attach.exitCode, 0) << "This test needs a loop device (losetup, as root), and none can be attached here: "
                                  << attach.err;
    const std::string device = attach.out.substr(0, attach.out.find('\n'));
    // Detaches on every way out of the loop body, a failed ASSERT included. The image is closed
    // first, because a loop device still in use stays attached until its last user closes it.
    struct Detach {
      std::string device;
      ~Detach() {
        CloseDiscImage();
        RunProcess({"losetup", "--detach", device});
      }
    } detach{device};
    // The padded CHD is opened through a link named device.chd, since the device's own name has no
    // such extension and would select the plain reader.
    const std::string opened = name == paddedChd ? Scratch("device.chd") : device;
    if (opened != device) fs::create_symlink(device, opened);
    ASSERT_TRUE(OpenDiscImage(opened));
    EXPECT_EQ(Disc.chd.chd != nullptr, opened != device);
    EXPECT_EQ(ReadImageSectors(20, 3), IsoSectorsOf(iso, 20, 3));
  }
}

TEST_F(DiscImageTest, KeepsOnlyCloseOnExecDescriptors) {
  std::set<int> before = OpenDescriptors();
  for (const char* name : {"cd-mode1-2352.chd", "game.iso"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(OpenDiscImage(Image(name)));
    // The set from before the loop serves both rounds, so the second also checks that the CHD's
    // three descriptors are gone; otherwise it would count four.
    std::set<int> now = OpenDescriptors();
    std::size_t added = 0;
    for (int fd : now) {
      if (before.count(fd)) continue;
      ++added;
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    // The reader's handle and one for each worker, or the one plain file.
    EXPECT_EQ(added, Disc.chd.chd ? 3u : 1u);
  }
  CloseDiscImage();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(DiscImageTest, SecondOpenClosesTheFirst) {
  std::set<int> before = OpenDescriptors();
  ASSERT_TRUE(OpenDiscImage(Image("cd-mode2-2352.chd")));
  EXPECT_TRUE(Disc.workers[0].joinable());
  EXPECT_TRUE(Disc.workers[1].joinable());
  // Sectors 100 to 163 at 8 frames a hunk run from the middle of hunk 12 to the middle of hunk 20,
  // so the read spans nine hunks.
  EXPECT_EQ(ReadImageSectors(100, 64), IsoSectorsOf(iso, 100, 64));

  ASSERT_TRUE(OpenDiscImage(Image("game.iso")));
  ExpectNoChdState();
  EXPECT_EQ(ReadImageSectors(100, 64), IsoSectorsOf(iso, 100, 64));

  ASSERT_TRUE(OpenDiscImage(Image("dvd-zstd.chd")));
  EXPECT_EQ(Disc.isoFile, nullptr);
  EXPECT_EQ(ReadImageSectors(100, 64), IsoSectorsOf(iso, 100, 64));

  CloseDiscImage();
  // Closing again with nothing open must do no harm.
  CloseDiscImage();
  EXPECT_EQ(ReadImageSectors(0), "");
  EXPECT_EQ(Disc.rootDirSector, 0u);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(DiscImageTest, WithoutPrefetchEveryFirstTouchDecompressesAndLaterTouchesHit) {
  // The value is empty on purpose: the variable being set is what turns the workers off.
  setenv("BRND_CHD_NOPREFETCH", "", 1);
  ASSERT_TRUE(OpenDiscImage(Image("cd-mode2-2352.chd")));
  EXPECT_FALSE(Disc.workers[0].joinable());
  EXPECT_FALSE(Disc.workers[1].joinable());
  EXPECT_EQ(Disc.workerChd[0].chd, nullptr);
  EXPECT_EQ(Disc.workerChd[1].chd, nullptr);

  // The open has read sector 16, so hunk 2 is cached already.
  std::uint32_t hunks = IsoSectors() / 8;
  // The open has already moved both counters, so only the differences from here on are checked.
  std::uint64_t hits = Disc.readAheadHits, onDemand = Disc.onDemandDecompressions;
  for (std::uint32_t sector = 0; sector < hunks * 8; ++sector) {
    ASSERT_EQ(ReadImageSectors(sector), IsoSectorsOf(iso, sector)) << "sector " << sector;
  }
  // One decompression for each hunk except hunk 2, and a hit for every other read. With 80 hunks,
  // 640 reads make 79 decompressions and 561 hits.
  EXPECT_EQ(Disc.onDemandDecompressions - onDemand, hunks - 1);
  EXPECT_EQ(Disc.readAheadHits - hits, hunks * 8 - (hunks - 1));

  hits = Disc.readAheadHits;
  onDemand = Disc.onDemandDecompressions;
  // The second pass is a single call, yet hits are counted by sector, so it adds hunks * 8. No new
  // decompression means that the cache still holds every hunk.
  EXPECT_EQ(ReadImageSectors(0, hunks * 8), IsoSectorsOf(iso, 0, hunks * 8));
  EXPECT_EQ(Disc.onDemandDecompressions, onDemand);
  EXPECT_EQ(Disc.readAheadHits - hits, hunks * 8);

  std::lock_guard lock(Disc.cacheLock);
  EXPECT_TRUE(Disc.readAheadQueue.empty());
}

} // namespace

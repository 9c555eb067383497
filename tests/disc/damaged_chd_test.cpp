// Damaged CHD files, of the kinds a downloads folder or a fuzzer supplies:
// each is refused plainly and at once, by the reader in this process and by
// disc-probe in a process of its own, or read as it is when its data is
// intact. A hang or a crash fails the run through its timeout or its signal.
#include "disc/disc_image.h"
#include "support/chd_fixtures.h"
#include "support/iso_fixtures.h"
#include "support/support.h"

#include <chd.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

using testing_support::kDiscProbe;

class DamagedChds : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    folder = new TempDir;
    iso = new fs::path(testing_iso::MakeDisc(folder->path, "supported",
                                             {{"SYSTEM.CNF", testing_iso::SystemCnf("SCUS_913.70")},
                                              {"KERNEL.RMX", testing_iso::PatternBytes(300'000, 1)}}));
    damaged = new std::vector<DamagedChd>(MakeDamagedChds(*iso, folder->path));
  }
  static void TearDownTestSuite() {
    CloseDiscImage();
    delete damaged;
    delete iso;
    delete folder;
  }
  void TearDown() override { CloseDiscImage(); }

  static std::string PathOf(const DamagedChd& chd) { return (folder->path / chd.file).string(); }

  static TempDir* folder;
  static fs::path* iso;
  static std::vector<DamagedChd>* damaged;
};

TempDir* DamagedChds::folder;
fs::path* DamagedChds::iso;
std::vector<DamagedChd>* DamagedChds::damaged;

TEST_F(DamagedChds, ReaderRefusesEachOrReadsItsIntactData) {
  ASSERT_FALSE(damaged->empty());
  for (const DamagedChd& chd : *damaged) {
    SCOPED_TRACE(chd.what);
    EXPECT_EQ(OpenDiscImage(PathOf(chd)), chd.readable);
    // One that libchdr opens but cannot decompress stays open without a
    // volume, and the read-ahead workers have met its hunks too.
    if (chd.readable) EXPECT_EQ(ReadBootFileName(), SupportedBootName);
    else EXPECT_EQ(ReadImageSectors(16), "");
    CloseDiscImage();
    ExpectNoChdState();
  }
}

TEST_F(DamagedChds, DiscProbeRefusesEachInAProcessOfItsOwn) {
  ProcessOptions options;
  options.timeoutSeconds = 60; // a hang detector only
  for (const DamagedChd& chd : *damaged) {
    SCOPED_TRACE(chd.what);
    const ProcessResult run = RunProcess({kDiscProbe, PathOf(chd)}, options);
    if (chd.readable) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.out, std::string(SupportedBootName) + "\nsupported\n");
    } else {
      EXPECT_EQ(run.exitCode, 2) << run.err;
      EXPECT_EQ(run.err, "disc-probe: " + PathOf(chd) + " cannot be opened as a disc image.\n");
    }
  }
}

// A hunk that no codec could shrink is stored as it is, so a changed byte in
// it decodes without complaint: only the hunk's CRC16 tells. The reader must
// refuse that hunk's sectors and still read the others.
TEST_F(DamagedChds, ChangedByteInAStoredHunkIsCaughtByItsCheck) {
  const fs::path chdPath = folder->path / "stored-hunk-changed.chd";
  MakeDvdChd(*iso, chdPath);
  const std::string isoBytes = ReadFile(*iso);
  std::string chdBytes = ReadFile(chdPath);
  constexpr std::size_t kHunkBytes = 4096;
  std::uint32_t hunk = 0;
  std::size_t at = std::string::npos;
  for (std::size_t h = 17; at == std::string::npos && (h + 1) * kHunkBytes <= isoBytes.size(); ++h) {
    at = chdBytes.find(isoBytes.substr(h * kHunkBytes, kHunkBytes));
    hunk = std::uint32_t(h);
  }
  ASSERT_NE(at, std::string::npos) << "chdman stored no hunk of the random file as it is";
  chdBytes[at + 1000] = char(chdBytes[at + 1000] ^ 0x01);
  WriteFile(chdPath, chdBytes);

  chd_file* chd = nullptr;
  ASSERT_EQ(chd_open(chdPath.c_str(), CHD_OPEN_READ, nullptr, &chd), CHDERR_NONE);
  ASSERT_EQ(chd_get_header(chd)->hunkbytes, kHunkBytes);
  std::string buffer(kHunkBytes, '\0');
  EXPECT_EQ(chd_read(chd, hunk, buffer.data()), CHDERR_DECOMPRESSION_ERROR);
  EXPECT_EQ(chd_read(chd, hunk - 1, buffer.data()), CHDERR_NONE);
  chd_close(chd);

  ASSERT_TRUE(OpenDiscImage(chdPath.string()));
  EXPECT_TRUE(ReadImageSectors(hunk * 2, 2).empty()) << "the changed hunk was read";
  EXPECT_TRUE(ReadImageSectors(hunk * 2 - 2, 2) == IsoSectorsOf(isoBytes, hunk * 2 - 2, 2)) << "the hunk before it";
  CloseDiscImage();
  ExpectNoChdState();
}

// libchdr itself takes a hunk of 1 MiB + 2048 bytes; the reader does not,
// since every thread and the cache would hold hunks of any declared size.
TEST_F(DamagedChds, HunkAboveOneMebibyteIsRefusedThoughLibchdrOpensIt) {
  const fs::path path = folder->path / "hunk-over-1mib.chd";
  chd_file* chd = nullptr;
  ASSERT_EQ(chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &chd), CHDERR_NONE);
  EXPECT_EQ(chd_get_header(chd)->hunkbytes, 1048576u + 2048);
  chd_close(chd);
  EXPECT_FALSE(OpenDiscImage(path.string()));
  ExpectNoChdState();
}

} // namespace

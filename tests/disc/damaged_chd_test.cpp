// Damaged CHD files, of the kinds a downloads folder or a fuzzer supplies:
// each is refused plainly and at once, by the reader in this process and by
// disc-probe in a process of its own, or read as it is when its data is
// intact. A hang or a crash fails the run through its timeout or its signal.
#include "disc/disc_image.h"
#include "support/iso_fixtures.h"
#include "support/chd_fixtures.h"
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
    const fs::path iso = testing_iso::MakeDisc(folder->path, "supported",
                                                {{"SYSTEM.CNF", testing_iso::SystemCnf("SCUS_913.70")},
                                                 {"KERNEL.RMX", testing_iso::PatternBytes(300'000, 1)}});
    damaged = new std::vector<DamagedChd>(MakeDamagedChds(iso, folder->path));
  }
  static void TearDownTestSuite() {
    CloseDiscImage();
    delete damaged;
    delete folder;
  }
  void TearDown() override { CloseDiscImage(); }

  static std::string PathOf(const DamagedChd& chd) { return (folder->path / chd.file).string(); }

  static TempDir* folder;
  static std::vector<DamagedChd>* damaged;
};

TempDir* DamagedChds::folder;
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

TEST_F(DamagedChds, DiscProbeRefusesEachWithinASecond) {
  ProcessOptions options;
  options.timeoutSeconds = 1;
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

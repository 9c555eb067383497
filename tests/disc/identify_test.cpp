// Boot file name, the supported-disc check and the player's explanation for
// every other disc, on real images with SYSTEM.CNF variants.
#include "disc/disc.h"
#include "support/iso_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Checks how a disc is identified, from a table of SYSTEM.CNF variants with the boot name and
// message expected for each. One image is built per row, and the tests pair rows and images by
// index. CheckDiscImage opens an image and gives the verdict; ReadBootFileName and
// WrongDiscMessage then answer for the image it left open, so they have to come after it. The same
// table is run again through disc-probe, which must give the same answers as text and exit codes.
// This constant is the message for every row whose boot name cannot be read.
const std::string kDamaged =
    "The disc image looks incomplete or damaged. Its PlayStation 2 boot information could not be read. "
    "Make the image again from your original disc and try again.";

// Only the detail sentence differs between refused discs; it must bring its own full stop.
std::string WrongDisc(const std::string& detail) {
  return "That disc image is not the right one. " + detail +
         "\n\nOnly Harrowfield for PlayStation 2, North American release (SCUS-91370), works with Brindlecast. "
         "Other releases are not supported.";
}

// One disc and what is expected of it. The message also carries the verdict: an empty one means
// that the disc is supported.
struct Case {
  const char* what;
  std::optional<std::string> systemCnf; // none: the disc has no SYSTEM.CNF
  // Empty when no acceptable name can be read; the message is then kDamaged in each such row.
  std::string bootName;
  std::string message; // empty for the supported disc
};

std::vector<Case> Cases() {
  using testing_iso::SystemCnf;
  // A name may end at a semicolon, a space, a line end or the end of the file. Only the first
  // 16384 bytes count: in the last row 16364 fillers leave room for 20 bytes, "BOOT2 = cdrom0:\"
  // (16) and "SCUS", and that fragment must not be returned as a name. The limit of 255 characters
  // is tried from both sides, and control characters make a name unusable because it would be
  // shown to the player.
  return {
      {"CRLF lines with version suffix", SystemCnf("SCUS_913.70"), "SCUS_913.70", ""},
      {"name followed by a space", std::string("BOOT2 = cdrom0:\\SCUS_913.70 \nVER = 1.00\n"), "SCUS_913.70", ""},
      {"LF line without version suffix", std::string("BOOT2 = cdrom0:\\SCUS_913.70\nVER = 1.00\n"), "SCUS_913.70", ""},
      {"name at the very end", std::string("VER = 1.00\nBOOT2 = cdrom0:\\SCUS_913.70"), "SCUS_913.70", ""},
      {"device written in capitals", std::string("BOOT2 = CDROM0:\\SCUS_913.70;1\r\n"), "", kDamaged},
      {"no boot line", std::string("VER = 1.00\r\nVMODE = NTSC\r\n"), "", kDamaged},
      {"empty name", std::string("BOOT2 = cdrom0:\\;1\r\n"), "", kDamaged},
      {"no SYSTEM.CNF", std::nullopt, "", kDamaged},
      {"European release", SystemCnf("SCES_580.44"), "SCES_580.44",
       WrongDisc("It is the European (PAL) release of Harrowfield (SCES-58044).")},
      {"Japanese release", SystemCnf("SCPS_172.08"), "SCPS_172.08",
       WrongDisc("It is the Japanese release of Harrowfield (SCPS-17208).")},
      {"other SCES", SystemCnf("SCES_500.01"), "SCES_500.01",
       WrongDisc("It is a European (PAL) PlayStation 2 disc (SCES-50001).")},
      {"SLES", SystemCnf("SLES_580.44"), "SLES_580.44",
       WrongDisc("It is a European (PAL) PlayStation 2 disc (SLES-58044).")},
      {"SCED", SystemCnf("SCED_123.45"), "SCED_123.45",
       WrongDisc("It is a European (PAL) PlayStation 2 disc (SCED-12345).")},
      {"other SCPS", SystemCnf("SCPS_150.01"), "SCPS_150.01",
       WrongDisc("It is a Japanese or Asian PlayStation 2 disc (SCPS-15001).")},
      {"SLPS", SystemCnf("SLPS_250.01"), "SLPS_250.01",
       WrongDisc("It is a Japanese or Asian PlayStation 2 disc (SLPS-25001).")},
      {"SLPM", SystemCnf("SLPM_650.01"), "SLPM_650.01",
       WrongDisc("It is a Japanese or Asian PlayStation 2 disc (SLPM-65001).")},
      {"SCAJ", SystemCnf("SCAJ_200.01"), "SCAJ_200.01",
       WrongDisc("It is a Japanese or Asian PlayStation 2 disc (SCAJ-20001).")},
      {"SCKA", SystemCnf("SCKA_200.01"), "SCKA_200.01",
       WrongDisc("It is a Japanese or Asian PlayStation 2 disc (SCKA-20001).")},
      {"SLKA", SystemCnf("SLKA_250.01"), "SLKA_250.01",
       WrongDisc("It is a Japanese or Asian PlayStation 2 disc (SLKA-25001).")},
      {"North American, other game", SystemCnf("SLUS_913.70"), "SLUS_913.70",
       WrongDisc("It is a different PlayStation 2 game (SLUS-91370).")},
      {"region prefix in lower case", SystemCnf("sces_580.44"), "sces_580.44",
       WrongDisc("It is a different PlayStation 2 game (sces-58044).")},
      {"three-character name", SystemCnf("ABC"), "ABC", WrongDisc("It is a different PlayStation 2 game (ABC).")},
      {"name as long as a disc path can be", SystemCnf(std::string(255, 'A')), std::string(255, 'A'),
       WrongDisc("It is a different PlayStation 2 game (" + std::string(255, 'A') + ").")},
      {"name longer than a disc path can be", SystemCnf(std::string(256, 'A')), "", kDamaged},
      {"name with a tab", SystemCnf("SCUS\t913.70"), "", kDamaged},
      {"name with an escape byte", SystemCnf("SCUS_913.70\x1b[2J"), "", kDamaged},
      {"long SYSTEM.CNF with the boot line first", SystemCnf("SCUS_913.70") + std::string(100'000, '#'), "SCUS_913.70",
       ""},
      {"boot line beyond the start that is read", std::string(20'000, '#') + "\r\n" + SystemCnf("SCUS_913.70"), "",
       kDamaged},
      {"name cut off by the end of the start that is read",
       std::string(16384 - 20, '#') + "BOOT2 = cdrom0:\\SCUS_913.70;1\r\n", "", kDamaged},
  };
}

class Identify : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    folder = new TempDir;
    images = new std::vector<std::filesystem::path>;
    int index = 0;
    for (const Case& c : Cases()) {
      // KERNEL.RMX is on each disc, so that the one without SYSTEM.CNF still holds a file and a
      // later test has something to look up.
      testing_iso::Files files = {{"KERNEL.RMX", "kernel"}};
      // A row without a value leaves the file off the disc altogether, which is not the same as an
      // empty SYSTEM.CNF.
      if (c.systemCnf) files["SYSTEM.CNF"] = *c.systemCnf;
      images->push_back(testing_iso::MakeDisc(folder->path, "case" + std::to_string(index++), files));
    }
  }
  static void TearDownTestSuite() {
    // Closed first, since the open image lies in the folder deleted below.
    CloseDiscImage();
    delete images;
    delete folder;
  }
  void TearDown() override { CloseDiscImage(); }

  static TempDir* folder;
  static std::vector<std::filesystem::path>* images;
};

TempDir* Identify::folder;
std::vector<std::filesystem::path>* Identify::images;

TEST_F(Identify, BootNameVerdictAndMessageForEachDisc) {
  const std::vector<Case> cases = Cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // This call also opens the image that the next two checks ask about.
    const bool supported = CheckDiscImage((*images)[i].string());
    EXPECT_EQ(supported, c.message.empty());
    EXPECT_EQ(ReadBootFileName(), c.bootName);
    // The explanation is meant for refused discs only, so it is not requested for a supported one.
    if (!supported) {
      EXPECT_EQ(WrongDiscMessage(), c.message);
    }
  }
}

TEST_F(Identify, RefusedImageStaysOpenForTheExplanation) {
  const std::vector<Case> cases = Cases();
  // The row is found by its boot name, so the table can be reordered. The search has no bound and
  // relies on the SLES_580.44 row being there.
  std::size_t sles = 0;
  while (cases[sles].bootName != "SLES_580.44") ++sles;
  ASSERT_FALSE(CheckDiscImage((*images)[sles].string()));
  EXPECT_EQ(ReadBootFileName(), "SLES_580.44");
  EXPECT_EQ(WrongDiscMessage(), cases[sles].message);
  std::uint32_t sector = 0, length = 0;
  // A file lookup still works after the refusal, so the image itself is open and the answers above
  // are not just remembered text. Only success matters here, not the position or length.
  EXPECT_TRUE(FindIsoFile("KERNEL.RMX", sector, length));
}

TEST_F(Identify, ImageThatCannotBeOpenedIsRefusedAndExplainedAsDamaged) {
  // A supported disc is opened first so that the failed check after it cannot pass by leaving the
  // earlier image, or its verdict, in place.
  ASSERT_TRUE(CheckDiscImage((*images)[0].string()));
  EXPECT_FALSE(CheckDiscImage((folder->path / "missing.iso").string()));
  EXPECT_EQ(WrongDiscMessage(), kDamaged);
  CloseDiscImage();
  // With no image open at all the explanation is the same as for one that failed to open.
  EXPECT_EQ(WrongDiscMessage(), kDamaged);
}

} // namespace

namespace {

TEST_F(Identify, DiscProbeAnswersWithBootNameVerdictAndExitCode) {
  const std::string& probe = testing_support::kDiscProbe;
  const std::vector<Case> cases = Cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    auto run = testing_support::RunProcess({probe, (*images)[i].string()});
    EXPECT_EQ(run.exitCode, c.message.empty() ? 0 : 1) << run.err;
    // The boot name has its own line even when it is empty, so for a damaged disc the output
    // starts with a blank line.
    EXPECT_EQ(run.out, c.bootName + "\n" + (c.message.empty() ? "supported" : c.message) + "\n");
  }
  const auto blank = folder->path / "blank.iso";
  // Twenty zeroed sectors reach past sector 16, where ISO 9660 puts its first volume descriptor.
  // The image therefore fails for its content and not for being too short.
  testing_support::WriteFile(blank, std::string(20 * 2048, '\0'));
  for (const fs::path& unopenable : {folder->path / "missing.iso", blank}) {
    auto run = testing_support::RunProcess({probe, unopenable.string()});
    // An image that cannot be opened gives 2, while a readable disc that is refused gives 1.
    // Standard output stays empty, so a caller cannot mistake an error for a boot name, and the
    // path appears on standard error.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(unopenable.string()), std::string::npos) << run.err;
  }
  // Wrong usage shares exit code 2: no image at all, and an unknown option.
  EXPECT_EQ(testing_support::RunProcess({probe}).exitCode, 2);
  EXPECT_EQ(testing_support::RunProcess({probe, "--bogus"}).exitCode, 2);
}

} // namespace

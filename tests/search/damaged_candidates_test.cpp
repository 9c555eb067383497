// Damaged CHD files among the candidates: the search passes over each one
// plainly and quickly, without a hang or a crash, and finds the good image
// after them. The damaged files carry name hints so that they are tried
// first, and are padded (sparsely) to a size the search accepts.
#include "support/chd_fixtures.h"
#include "support/iso_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

using testing_support::kDiscProbe;

TEST(DamagedCandidates, EachIsPassedOverAndTheGoodImageAfterThemIsFound) {
  TempDir work;
  const fs::path root = fs::canonical(work.path) / "Downloads";
  // Made from another game's disc, so that a damaged file whose data is
  // still intact is refused as the wrong disc instead of being found.
  const fs::path other = testing_iso::MakeDisc(
      work.path, "other",
      {{"SYSTEM.CNF", testing_iso::SystemCnf("SLES_580.44")}, {"KERNEL.RMX", testing_iso::PatternBytes(300'000, 1)}});
  const fs::path damagedFolder = work.path / "damaged";
  const std::vector<DamagedChd> damaged = MakeDamagedChds(other, damagedFolder);
  ASSERT_FALSE(damaged.empty());
  fs::create_directories(root);
  for (const DamagedChd& chd : damaged) {
    const fs::path candidate = root / ("harrowfield-" + chd.file);
    fs::copy_file(damagedFolder / chd.file, candidate);
    fs::resize_file(candidate, 200'000'000);
  }
  const fs::path good = root / "game.iso";
  fs::copy_file(testing_iso::MakeDisc(work.path, "supported", {{"SYSTEM.CNF", testing_iso::SystemCnf("SCUS_913.70")}}),
                good);
  fs::resize_file(good, 500'000'000);

  ProcessOptions options;
  options.envEdit = {{"BRND_DISCSEARCH_ONLY", root.string()}, {"BRND_LAUNCHER_LOG", std::nullopt}};
  // A hang detector: a file that hangs the search never lets it end.
  options.timeoutSeconds = 60;
  const ProcessResult run = RunProcess({kDiscProbe, "--search"}, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, good.string() + "\n");
}

} // namespace

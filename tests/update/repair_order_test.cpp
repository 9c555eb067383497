// The launcher's own part of a committed swap, in the order of its system
// calls: the old launcher kept on disk, the new launcher's bytes flushed
// before it is renamed over the old one, and both folders flushed after the
// rename, before anything else changes. A power cut on ext4 cannot show a missing folder sync; the order
// can.
#include "support/call_order.h"
#include "support/launcher_fixture.h"

namespace {

using namespace testing_launcher;
using testing_support::CallTrace;
using testing_support::WriteFile;

TEST(RepairOrder, TheNewLauncherIsOnDiskInBothFoldersBeforeTheRepairGoesOn) {
  const Scratch scratch;
  const fs::path package = scratch.path / "pkg";
  MakePackage(package);
  const fs::path update = package / "update";
  const fs::path staged = update / "new" / "Brnd" / "launcher";
  // The same program with a mark after its end, so that it runs as well.
  WriteFile(staged, testing_support::ReadFile(package / "launcher") + "\nthe new launcher\n", 0755);
  fs::create_directories(update / "previous");
  WriteFile(update / "swap.journal", "1 launcher\n");
  WriteFile(update / "swap.done", "");

  const CallTrace trace =
      testing_support::TraceCalls({(package / "launcher").string(), "--version"}, LauncherOptions(package, {}));
  SCOPED_TRACE(trace.text);
  EXPECT_TRUE(trace.result.err.starts_with("Brindlecast: an interrupted update was completed\n")) << trace.result.err;
  EXPECT_TRUE(testing_support::ReadFile(package / "launcher").ends_with("\nthe new launcher\n"));
  // The old launcher is kept in update/previous, on disk, before the new one
  // takes its place.
  const fs::path kept = update / "previous" / "launcher";
  const std::size_t keptAt = testing_support::FindLine(trace.lines, 0, {"rename(", ", \"" + kept.string() + "\") = 0"});
  EXPECT_TRUE(testing_support::SyncedBeforeNextChange(trace.lines, keptAt, kept.parent_path()));
  const std::size_t renamed = testing_support::FindRename(trace.lines, staged, package / "launcher");
  ASSERT_NE(renamed, std::string::npos);
  EXPECT_TRUE(testing_support::SyncedBefore(trace.lines, renamed, staged));
  for (const fs::path& folder : {package, staged.parent_path()}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(testing_support::SyncedBeforeNextChange(trace.lines, renamed, folder));
  }
}

} // namespace

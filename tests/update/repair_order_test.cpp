// The update repair in the order of the launcher's system calls, which a
// power cut on ext4 cannot show: for a committed swap, the old launcher kept
// on disk, the new launcher's bytes flushed before it is renamed over the
// old one, both folders flushed after the rename, and the journal's removal
// on disk before the swap's mark goes; for an uncommitted swap, the rollback
// on disk before the journal goes.
#include "support/call_order.h"
#include "support/launcher_fixture.h"

#include <algorithm>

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
  // Then the journal goes, on disk before the mark of the committed swap: a
  // journal left without the mark would roll the finished swap back.
  const std::size_t journalGone = testing_support::FindLine(
      trace.lines, renamed, {"unlink", "\"" + (update / "swap.journal").string() + "\"", "= 0"});
  EXPECT_TRUE(testing_support::SyncedBeforeNextChange(trace.lines, journalGone, update));
}

// An uncommitted swap rolled back: the kept entry moved back and the added
// one removed are on disk in the package and in update/previous before the
// journal that would redo the rollback goes.
TEST(RepairOrder, ARolledBackSwapIsOnDiskBeforeTheJournalGoes) {
  const Scratch scratch;
  const fs::path package = scratch.path / "pkg";
  MakePackage(package);
  const fs::path update = package / "update";
  WriteFile(update / "previous" / "README.txt", "readme v1");
  WriteFile(package / "README.txt", "readme v2");
  WriteFile(package / "newtool", "new tool", 0755);
  WriteFile(update / "swap.journal", "1 README.txt\n0 newtool\n");

  const CallTrace trace =
      testing_support::TraceCalls({(package / "launcher").string(), "--version"}, LauncherOptions(package, {}));
  SCOPED_TRACE(trace.text);
  EXPECT_TRUE(trace.result.err.starts_with("Brindlecast: an interrupted update was rolled back\n")) << trace.result.err;
  EXPECT_EQ(testing_support::ReadFile(package / "README.txt"), "readme v1");
  const std::size_t restored =
      testing_support::FindRename(trace.lines, update / "previous" / "README.txt", package / "README.txt");
  const std::size_t removed =
      testing_support::FindLine(trace.lines, 0, {"unlink", "\"" + (package / "newtool").string() + "\"", "= 0"});
  const std::size_t journalGone =
      testing_support::FindLine(trace.lines, 0, {"unlink", "\"" + (update / "swap.journal").string() + "\"", "= 0"});
  ASSERT_NE(restored, std::string::npos);
  ASSERT_NE(removed, std::string::npos);
  for (const fs::path& folder : {package, update / "previous"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(testing_support::SyncedBetween(trace.lines, std::max(restored, removed), journalGone, folder));
  }
}

} // namespace

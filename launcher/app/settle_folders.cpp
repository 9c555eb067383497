// The player's folders, settled once at start-up, before anything reads or
// writes player data (the log included): the data folder is chosen and
// made, the folders of older versions are moved into this layout, and only
// then are the settings folder and the game cache named, so that every
// later step, the prepare flow among them, finds them where they are.
#include "app/app.h"

#include "core/data_folders.h"
#include "core/state.h"
#include "files/files.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Anything under the name, a dangling link included.
bool AnyEntryNamed(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Renames DataDir/from to DataDir/to when from is a folder and to does not
// exist; errors are ignored. Both folders are synced after the move (and
// the parents made for it before), so that after a power cut the player's
// saves are in one place or the other.
void MigrateFolder(const std::string& from, const std::string& to) {
  const fs::path source = Startup.DataDir / from;
  const fs::path target = Startup.DataDir / to;
  std::error_code error;
  if (!fs::is_directory(source, error) || AnyEntryNamed(target)) return;
  if (!CreateFoldersDurably(target.parent_path(), error)) return;
  fs::rename(source, target, error);
  if (error) return;
  SyncDirectory(target.parent_path());
  if (source.parent_path() != target.parent_path()) SyncDirectory(source.parent_path());
}

// Whether the name in the folder is a folder, links followed.
bool IsFolderIn(const std::string& folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder).append(1, '/').append(name);
  return IsFolder(path);
}

void MigrateLegacyFolders(const std::string& dataDir) {
  // Every start comes here: one test for each older folder, and nothing
  // more when none is there, as on almost every start.
  bool anyOlder = false;
  for (const char* older : {"build", "data/shots", "memcard", "memcard-backups"})
    anyOlder = anyOlder || IsFolderIn(dataDir, older);
  struct stat planted {};
  if (!anyOlder || lstat((dataDir + "/tools/build.js").c_str(), &planted) == 0) return;
  MigrateFolder("build", "data");
  if (!IsFolderIn(dataDir, "build")) MigrateFolder("data/shots", "screenshots");
  MigrateFolder("memcard", "saves/memcard");
  MigrateFolder("memcard-backups", "saves/memcard-backups");
}

} // namespace

void SettleFolders() {
  // Failures to create or enter the data folder show up in the step that
  // needs the folder. It is made only when no folder stands under its name:
  // on a ready start one does, and one file test says so.
  std::error_code ignored;
  Startup.DataDir = ChooseDataDir();
  if (!IsFolder(Startup.DataDir)) CreateFoldersDurably(Startup.DataDir, ignored);
  MigrateLegacyFolders(Startup.DataDir.native());
  SettleDataFolders();
  fs::current_path(Startup.DataDir, ignored);
}

// Where the player's data lives. It stays where it already is: the folder
// given with --data-dir; else the package folder when it holds this
// launcher's data, then the per-user data folder when that one does; then
// a working folder that holds a prepared game of an older version's rule
// and is the player's own. Only when none holds data is a new place
// chosen: the package folder when the player may write there, else the
// per-user folder. So a full disk, or a package folder made writable
// later, never moves the saves away from the game.
//
// Whether the player may write is asked of the folder's permissions and of
// the file system, never by writing: a ready start writes nothing and needs
// no free space. Inside the data folder, "data" holds the settings and the
// prepared game ("build" in older versions).
//
// Nothing here reports an error: a folder that cannot be used shows up in
// the step that needs it. A working folder passed over says why in the log.
#include "core/data_folders.h"

#include "core/command_line.h"
#include "core/launcher_log.h"
#include "core/player_owned.h"
#include "core/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The prepare flow makes the game cache on every first start, before it
// writes anything else, so every folder that ever held this launcher's
// prepared game has one, in this layout or the older one.
std::string GameCacheIn(const std::string& folder) {
  const std::string_view base = folder.ends_with('/') ? std::string_view(folder).substr(0, folder.size() - 1) : folder;
  for (const char* cache : {"/data/game-cache", "/build/game-cache"})
    if (std::string path = std::string(base) + cache; IsFolder(path)) return path;
  return {};
}

// The package and the per-user folder are this launcher's own places, so
// saves alone (a game cache removed to prepare again) keep the data there.
bool HoldsLauncherData(const fs::path& folder) {
  return !folder.empty() && (!GameCacheIn(folder.native()).empty() || IsFolder(folder.native() + "/saves"));
}

// Folder names such as "data" or "saves" are too common to tell another
// folder apart: the working folder needs a game cache, and it and every
// folder down to the cache must be the player's own, so that no other user
// can have planted the record that names the game.
bool IsPlayersFolderWithData(const fs::path& workingDir) {
  const fs::path gameCache(GameCacheIn(workingDir.native()));
  if (gameCache.empty()) return false;
  for (const fs::path& folder : {workingDir, gameCache.parent_path(), gameCache})
    if (!OnlyPlayerCanChange(folder.c_str())) {
      AddToLog("The working folder " + workingDir.string() + " holds a prepared game, but " + folder.string() +
               " is not the player's own or others may write to it: it is not used as the data folder.");
      return false;
    }
  return true;
}

// Permissions and the read-only flag of the file system (EACCES, EROFS),
// for the player as the launcher runs.
bool MayWriteFolder(const fs::path& folder) { return faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0; }

fs::path PerUserDataDir() {
  // A relative XDG_DATA_HOME is invalid by the XDG base directory rules and
  // is ignored like an empty one.
  fs::path base;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome == '/') {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : ".") + "/.local/share";
  }
  // A relative base would be resolved once more by every later change of
  // working folder (and by the game); pin it to where the launcher started.
  return MakeAbsolute((base / "Brindlecast").string());
}

} // namespace

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

fs::path ChooseDataDir() {
  if (!Startup.DataDirOption.empty()) return Startup.DataDirOption;
  const fs::path& package = Startup.PackageDir;
  if (HoldsLauncherData(package)) return package;
  const fs::path perUser = PerUserDataDir();
  if (HoldsLauncherData(perUser)) return perUser;
  std::error_code error;
  const fs::path workingDir = fs::current_path(error);
  if (!error && workingDir != package && workingDir != perUser && IsPlayersFolderWithData(workingDir))
    return workingDir;
  return !package.empty() && MayWriteFolder(package) ? package : perUser;
}

void SettleDataFolders() {
  const std::string& dataDir = Startup.DataDir.native();
  // Only when the older layout is there does "data" need looking at.
  struct stat info {};
  const bool useOlder = IsFolder(dataDir + "/build") && stat((dataDir + "/data").c_str(), &info) != 0;
  Startup.SettingsDir = dataDir + (useOlder ? "/build" : "/data");
  Startup.GameCacheDir = Startup.SettingsDir.native() + "/game-cache";
}

// The build record current.json and the checks that turn it into a playable
// executable.
//
// The reader is strict: one flat object whose values are strings or null,
// except "exeBytes", which is a plain run of digits. Strings are kept exactly
// as written (escapes checked, not decoded), so the prepare flow can patch
// "exeBytes" in rawText at exeBytesOffset and write the text back.
// Every path taken from the record must stay under builds/ in the game
// cache, a launcher is never taken for the game, and a game that another
// user could have put there or changed is never handed over to.
#include "builds/build_record.h"

#include "files/files.h"

#include "core/command_line.h"
#include "core/data_folders.h"
#include "core/joined_path.h"
#include "core/launcher_log.h"
#include "core/owned_fd.h"
#include "core/player_owned.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  bool AtEnd() const { return at >= text.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsJsonSpace(text[at])) ++at;
  }
  bool Take(char c) {
    if (AtEnd() || text[at] != c) return false;
    ++at;
    return true;
  }
  bool TakeWord(std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
};

// A JSON string with its escapes checked; the result is the raw text between
// the quotes.
bool ScanString(Cursor& cursor, std::string& value) {
  cursor.SkipSpace();
  if (!cursor.Take('"')) return false;
  std::size_t start = cursor.at;
  while (!cursor.AtEnd()) {
    unsigned char c = static_cast<unsigned char>(cursor.text[cursor.at]);
    if (c == '"') {
      value.assign(cursor.text.substr(start, cursor.at - start));
      ++cursor.at;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++cursor.at >= cursor.text.size()) return false;
      char escaped = cursor.text[cursor.at];
      if (escaped == 'u') {
        for (int i = 0; i < 4; ++i)
          if (++cursor.at >= cursor.text.size() || !IsHexDigit(cursor.text[cursor.at])) return false;
      } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
        return false;
      }
    }
    ++cursor.at;
  }
  return false;
}

bool ParseMembers(Cursor& cursor, BuildRecord& record) {
  cursor.SkipSpace();
  if (!cursor.Take('{')) return false;
  for (;;) {
    std::string name;
    if (!ScanString(cursor, name)) return false;
    cursor.SkipSpace();
    if (!cursor.Take(':')) return false;
    cursor.SkipSpace();
    if (name == "exeBytes") {
      std::size_t start = cursor.at;
      while (!cursor.AtEnd() && cursor.text[cursor.at] >= '0' && cursor.text[cursor.at] <= '9') ++cursor.at;
      std::string_view digits = cursor.text.substr(start, cursor.at - start);
      if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
      record.exeBytes.assign(digits);
      record.exeBytesOffset = start;
    } else {
      std::string value;
      if (!cursor.TakeWord("null") && !ScanString(cursor, value)) return false;
      if (name == "buildKey") record.buildKey = std::move(value);
      else if (name == "exe") record.exe = std::move(value);
      else if (name == "previous") record.previous = std::move(value);
    }
    cursor.SkipSpace();
    if (!cursor.Take(',')) break;
  }
  cursor.SkipSpace();
  if (!cursor.Take('}')) return false;
  cursor.SkipSpace();
  return cursor.AtEnd() && !record.buildKey.empty() && !record.exeBytes.empty();
}

bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

// A file cut to nothing by a power cut or a failed copy cannot be played.
bool IsPlayableFile(const fs::path& path) {
  std::error_code error;
  return IsRegularFile(path) && fs::file_size(path, error) > 0 && !error;
}

// Started as the game, a launcher would only start the same recorded game
// again, and so on for ever: the running one itself (the same file, through
// a link or not), and any launcher of this kind, which carries the usage
// text, never count as a game.
bool RunningLauncherStatus(struct stat& running) { return ::stat("/proc/self/exe", &running) == 0; }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The package's launcher, when the running program is another one.
std::string OtherLauncher;

// Whether the file is one of the launchers; sized says whether it is as
// large as one of them, as a copy would be.
bool IsALauncher(const struct stat& info, bool& sized) {
  struct stat launcher;
  const bool known = RunningLauncherStatus(launcher);
  if (known && SameFile(launcher, info)) return true;
  sized = !known || launcher.st_size == info.st_size;
  if (OtherLauncher.empty() || ::stat(OtherLauncher.c_str(), &launcher) != 0) return false;
  sized = sized || launcher.st_size == info.st_size;
  return SameFile(launcher, info);
}

// The start of the usage text, which every launcher carries.
std::string_view UsageMark() { return std::string_view(kUsageText).substr(0, 60); }

// A file that cannot be read cannot be told apart: unreadableCounts says
// whether it is taken for a launcher.
bool IsLauncherProgram(const fs::path& path, bool unreadableCounts) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (fd.fd < 0 || ::fstat(fd.fd, &info) != 0) return unreadableCounts;
  bool sized = false;
  if (IsALauncher(info, sized)) return true;
  const TextSearch found = FindInFile(fd.fd, UsageMark());
  return found == TextSearch::Found || (found == TextSearch::Unreadable && unreadableCounts);
}

// The program at top/relative and every folder from top down to it are the
// player's own (the program's status is passed in, as its caller has it):
// since each folder is writable by the player alone, no one else can have
// swapped any of them either. What fails is passed over, with a line in the
// log.
bool OnlyPlayerCanChangeGame(std::string_view top, std::string_view relative, const struct stat& program) {
  std::string folder(top);
  bool passed = OnlyPlayerCanChange(folder.c_str());
  // Each folder on the way, the program's own last: relative up to each
  // slash, a run of slashes taken as one.
  for (std::size_t slash = relative.find('/'); passed && slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    if (slash == 0 || relative[slash - 1] == '/') continue;
    folder = JoinedPath(top, relative.substr(0, slash));
    passed = OnlyPlayerCanChange(folder.c_str());
  }
  if (passed && OnlyPlayerCanChange(program)) return true;
  const std::string exe = JoinedPath(top, relative);
  AddToLog("The game " + exe + " is not used: " + (passed ? exe : folder) +
           " is not the player's own or others may write to it.");
  return false;
}

bool OnlyPlayerCanChangeGame(const fs::path& top, const fs::path& relative) {
  struct stat program {};
  return ::stat(JoinedPath(top.native(), relative.native()).c_str(), &program) == 0 &&
         OnlyPlayerCanChangeGame(top.native(), relative.native(), program);
}

// Parses the text it is given, which the record keeps as its rawText.
bool ParseOwnedText(std::string text, BuildRecord& record) {
  BuildRecord parsed;
  parsed.rawText = std::move(text);
  Cursor cursor{parsed.rawText};
  const bool valid = ParseMembers(cursor, parsed);
  // No half-read fields: an invalid record carries only its text.
  if (valid) {
    record = std::move(parsed);
  } else {
    record = BuildRecord{};
    record.rawText = std::move(parsed.rawText);
  }
  return valid;
}

} // namespace

bool ParseBuildRecord(std::string_view text, BuildRecord& record) {
  // Copied first: text may be the record's own rawText.
  return ParseOwnedText(std::string(text), record);
}

bool ReadBuildRecord(const fs::path& gameCacheDir, BuildRecord& record) {
  return ParseOwnedText(ReadWholeFile(JoinedPath(gameCacheDir.native(), "current.json")), record);
}

std::string ResolveBuildPath(const fs::path& gameCacheDir, std::string_view value) {
  if (value.substr(0, 7) != "builds/") return {};
  if (value.find("..") != std::string_view::npos) return {};
  if (value.find_first_of("\\:") != std::string_view::npos) return {};
  return JoinedPath(gameCacheDir.native(), value);
}

std::string VerifiedGameExe(const fs::path& gameCacheDir, const BuildRecord& record) {
  std::string exe = ResolveBuildPath(gameCacheDir, record.exe);
  if (exe.empty()) return {};
  // One open of the file, symbolic links followed: this is on every start.
  // A file the player may run but not read is no launcher that could be
  // told apart; the system decides when it is started.
  OwnedFd fd(::open(exe.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (fd.fd >= 0 ? ::fstat(fd.fd, &info) != 0 : ::stat(exe.c_str(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode)) return {};
  if (info.st_size == 0 || std::to_string(info.st_size) != record.exeBytes) return {};
  if (!OnlyPlayerCanChangeGame(gameCacheDir.native(), record.exe, info)) return {};
  // The whole file is searched for the usage text only when it is as large
  // as the running launcher, as its copy is: a game of many megabytes is not
  // read through on every start.
  bool copySized = false;
  if (IsALauncher(info, copySized)) return {};
  if (copySized && fd.fd >= 0 && FindInFile(fd.fd, UsageMark()) == TextSearch::Found) return {};
  return exe;
}

void NeverTakeForTheGame(const fs::path& launcher) { OtherLauncher = launcher.native(); }

std::optional<BuildRecord> LoadBuildRecord(const fs::path& gameCacheDir) {
  std::optional<BuildRecord> record(std::in_place);
  if (!ReadBuildRecord(gameCacheDir, *record)) record.reset();
  return record;
}

std::string FindReadyGame(const fs::path& gameCacheDir, std::string_view expectedBuildKey,
                          const std::optional<BuildRecord>& record) {
  if (!record || record->buildKey != expectedBuildKey) return {};
  return VerifiedGameExe(gameCacheDir, *record);
}

std::string FindReadyGame(const BuildPlaces& places) {
  return FindReadyGame(places.gameCacheDir, places.expectedBuildKey, LoadBuildRecord(places.gameCacheDir));
}

fs::path FindPreviousGame(const BuildPlaces& places, const fs::path& exclusion) {
  return FindPreviousGame(places, LoadBuildRecord(places.gameCacheDir), exclusion);
}

fs::path FindPreviousGame(const BuildPlaces& places, const std::optional<BuildRecord>& loaded,
                          const fs::path& exclusion) {
  // The key is not compared: a build made for an older package still plays.
  if (loaded) {
    const BuildRecord& record = *loaded;
    const std::string current = VerifiedGameExe(places.gameCacheDir, record);
    if (!current.empty() && current != exclusion) return current;
    fs::path previousFolder = ResolveBuildPath(places.gameCacheDir, record.previous);
    fs::path exe = ResolveBuildPath(places.gameCacheDir, record.exe);
    if (!previousFolder.empty() && !exe.empty() && IsFolder(previousFolder)) {
      fs::path previousExe = previousFolder / exe.filename();
      if (IsPlayableFile(previousExe) && !IsLauncherProgram(previousExe, false) &&
          OnlyPlayerCanChangeGame(places.gameCacheDir, fs::path(record.previous) / exe.filename()))
        return previousExe;
    }
  }
  // The package files kept by the last update: an older package's own game
  // program under the launcher's name can stand in, unless the builder was
  // swapped with it. A launcher kept there hands over to the installed
  // package's launcher, which would fail and offer it again; one that
  // cannot be read counts as one.
  fs::path kept = places.packageDir / "update" / "previous";
  std::error_code error;
  fs::file_status builder = fs::symlink_status(kept / "builder", error);
  if (fs::exists(builder) || (error && builder.type() != fs::file_type::not_found)) return {};
  fs::path launcher = kept / places.launcherExe.filename();
  if (IsPlayableFile(launcher) && !IsLauncherProgram(launcher, true) &&
      OnlyPlayerCanChangeGame(kept, launcher.filename()))
    return launcher;
  return {};
}

// The build record current.json and the checks that turn it into a playable
// executable.
//
// The reader is strict: one flat object whose values are strings or null,
// except "exeBytes", which is a plain run of digits. Strings are kept exactly
// as written (escapes checked, not decoded), so the prepare flow can patch
// "exeBytes" in rawText at exeBytesOffset and write the text back.
// Every path taken from the record must stay under GameCacheDir/builds.
#include "builds/builds.h"

#include "builds/owned_fd.h"
#include "core/core.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

bool IsFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::status(path, error));
}

// Every launcher of this kind carries its usage text. Started from
// update/previous it hands over to the installed package's launcher, which
// would fail and offer it again, so it can never stand in for the previous
// version. A file that cannot be read cannot be told apart and counts as one.
bool IsLauncherProgram(const fs::path& path) {
  const std::string_view mark = std::string_view(kUsageText).substr(0, 60);
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return true;
  std::string seen;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return true;
    if (got == 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
    if (seen.find(mark) != std::string::npos) return true;
    // Keep what could be the start of a mark cut by the piece's end.
    seen.erase(0, seen.size() - std::min(seen.size(), mark.size() - 1));
  }
}

} // namespace

bool ParseBuildRecord(std::string_view text, BuildRecord& record) {
  // Parsed apart first: text may be the record's own rawText.
  BuildRecord parsed;
  parsed.rawText = text;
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

bool ReadBuildRecord(BuildRecord& record) {
  return ParseBuildRecord(ReadWholeFile(Startup.GameCacheDir / "current.json"), record);
}

fs::path ResolveBuildPath(std::string_view value) {
  if (value.substr(0, 7) != "builds/") return {};
  if (value.find("..") != std::string_view::npos) return {};
  if (value.find_first_of("\\:") != std::string_view::npos) return {};
  return Startup.GameCacheDir / value;
}

fs::path VerifiedGameExe(const BuildRecord& record) {
  fs::path exe = ResolveBuildPath(record.exe);
  // One look at the file, symbolic links followed: this is on every start.
  struct stat info;
  if (exe.empty() || ::stat(exe.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (info.st_size == 0 || std::to_string(info.st_size) != record.exeBytes) return {};
  return exe;
}

fs::path FindReadyGame() {
  BuildRecord record;
  if (!ReadBuildRecord(record) || record.buildKey != Startup.ExpectedBuildKey) return {};
  return VerifiedGameExe(record);
}

fs::path FindPreviousGame(const fs::path& exclusion) {
  // The key is not compared: a build made for an older package still plays.
  BuildRecord record;
  if (ReadBuildRecord(record)) {
    fs::path current = VerifiedGameExe(record);
    if (!current.empty() && current != exclusion) return current;
    fs::path previousFolder = ResolveBuildPath(record.previous);
    fs::path exe = ResolveBuildPath(record.exe);
    if (!previousFolder.empty() && !exe.empty() && IsFolder(previousFolder)) {
      fs::path previousExe = previousFolder / exe.filename();
      if (IsRegularFile(previousExe)) return previousExe;
    }
  }
  // The package files kept by the last update: an older package's own game
  // program under the launcher's name can stand in, unless the builder was
  // swapped with it.
  fs::path kept = Startup.PackageDir / "update" / "previous";
  std::error_code error;
  fs::file_status builder = fs::symlink_status(kept / "builder", error);
  if (fs::exists(builder) || (error && builder.type() != fs::file_type::not_found)) return {};
  fs::path launcher = kept / Startup.LauncherExe.filename();
  if (IsRegularFile(launcher) && !IsLauncherProgram(launcher)) return launcher;
  return {};
}

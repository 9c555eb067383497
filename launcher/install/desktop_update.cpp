// What install-update needs when it is opened from a file manager, with no
// terminal and no archive named: the newest release archive in the package
// folder or the Downloads folder, and the desktop's own dialog program to
// ask the player and to tell the outcome.
//
// The dialog program is kdialog, else zenity, looked for in the absolute
// folders of PATH as the launcher's desktop messages look for them, so that
// nothing in the folder install-update was started in runs in a dialog's
// place.
#include "install/install.h"

#include "core/exit_codes.h"
#include "files/files.h"
#include "process/child_process.h"
#include "process/desktop_dialog.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchivePrefix = "brindlecast-", kArchiveSuffix = "-linux-x86_64.tar.xz";
constexpr std::size_t kMaxDialogOutput = 65536;

// Runs the dialog until the player closes it; its exit code, or -1 when it
// could not be started. What it prints (toolkit warnings, most likely) is
// dropped.
int RunDialog(std::vector<std::string> arguments) {
  std::string output;
  const int exitCode = RunProgramToEnd(std::move(arguments), output, kMaxDialogOutput);
  return exitCode >= ExitSignalBase ? -1 : exitCode;
}

// The version in a release archive's file name; empty when the name is not
// one of a release archive.
std::string ArchiveVersion(const std::string& name) {
  if (name.size() <= kArchivePrefix.size() + kArchiveSuffix.size() || !name.starts_with(kArchivePrefix) ||
      !name.ends_with(kArchiveSuffix))
    return {};
  return name.substr(kArchivePrefix.size(), name.size() - kArchivePrefix.size() - kArchiveSuffix.size());
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at `at`, without its leading zeros; `at` moves past it.
std::string_view DigitRun(const std::string& text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  std::string_view run(text.data() + start, at - start);
  while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
  return run;
}

// Version order: runs of digits by their value, so that 0.10.0 comes after
// 0.9.1; other characters as they are.
bool OlderVersion(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      const std::string_view runA = DigitRun(a, i), runB = DigitRun(b, j);
      if (runA.size() != runB.size()) return runA.size() < runB.size();
      if (runA != runB) return runA < runB;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

bool IsRegularFile(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

std::string FindDialogProgram() {
  bool display = false;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    display = display || (value && *value);
  }
  return display ? FindDesktopDialog() : std::string();
}

DialogAnswer AskInDialog(const std::string& program, const std::string& question) {
  // Without --no-markup, a "<" or "&" in a folder's name would be taken as
  // markup, and zenity would show nothing.
  const int exitCode =
      IsKdialog(program)
          ? RunDialog({program, "--title", "Brindlecast", "--yesno", question})
          : RunDialog({program, "--question", "--title", "Brindlecast", "--no-markup", "--text", question});
  if (exitCode < 0 || exitCode == ExitCannotRun) return DialogAnswer::NotShown;
  return exitCode == 0 ? DialogAnswer::Yes : DialogAnswer::No;
}

void ShowInDialog(const std::string& program, const std::string& text, bool error) {
  RunDialog(DesktopMessageArguments(program, text, error));
}

fs::path DownloadsFolder() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const fs::path dirs = (config && config[0] == '/' ? fs::path(config) : fs::path(home) / ".config") / "user-dirs.dirs";
  // Lines read XDG_DOWNLOAD_DIR="$HOME/Downloads" or name an absolute path.
  const std::string text = ReadWholeFile(dirs);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key) || !line.ends_with('"')) continue;
    std::string_view value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME/")) return fs::path(home) / std::string(value.substr(6));
    if (value.starts_with('/')) return fs::path(std::string(value));
  }
  return fs::path(home) / "Downloads";
}

ReleaseArchive FindNewestRelease(const std::vector<fs::path>& folders) {
  ReleaseArchive newest;
  for (const fs::path& folder : folders) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      const std::string version = ArchiveVersion(name);
      if (version.empty() || !IsRegularFile(it->path())) continue;
      // Only an archive that can be checked: its own checksum file beside
      // it, or a SHA256SUMS that lists it.
      if (!IsRegularFile(it->path().string() + ".sha256") &&
          ListedChecksum(ReadWholeFile(folder / "SHA256SUMS"), name).empty())
        continue;
      if (newest.path.empty() || OlderVersion(newest.version, version)) newest = {it->path(), version};
    }
  }
  return newest;
}

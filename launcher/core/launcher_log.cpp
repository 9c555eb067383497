// The launcher's log (see launcher_log.h).
//
// One process-wide record under one mutex, since the CHD reader's workers
// may write debug lines too. Before the log opens, lines wait in memory, up
// to a bound; once it is open, each call is one append, never synced: a
// ready start adds an open, a file status and two short writes. A run
// writes at most kMaxRunBytes, so a builder that writes without end cannot
// fill the disk; its free text stops at half of that, so that the end of
// the run still gets in. A file that has reached kStartAnotherFileBytes is
// kept as launcher.log.1 (in place of the one before) at the next start, so
// neither file grows past about a megabyte. The log is opened as carefully
// as the rest: only a regular file of the player's, in a logs folder that
// is no link, and without waiting; otherwise the run has no file log.
#include "core/launcher_log.h"

#include "core/joined_path.h"
#include "core/owned_fd.h"
#include "core/shell_words.h"
#include "core/state.h"
#include "core/system_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRunBytes = 768 << 10;
constexpr std::size_t kMaxBuilderTextBytes = kMaxRunBytes / 2;
constexpr off_t kStartAnotherFileBytes = 256 << 10;
constexpr std::size_t kMaxKeptBytes = 64 << 10;
constexpr std::size_t kMaxLineBytes = 8 << 10;
// Past this, a file was not left by runs of this launcher (a quarter of a
// megabyte, then a run or two more).
constexpr off_t kLargestKeptBytes = 2 << 20;
constexpr char kLogName[] = "launcher.log";
constexpr char kKeptLogName[] = "launcher.log.1";

enum class LogPhase { Keeping, Open, Absent };

struct LauncherLogState {
  std::mutex lock;
  LogPhase phase = LogPhase::Keeping;
  OwnedFd file{-1};
  std::string kept;          // before the log opens
  std::size_t written = 0;   // bytes this run wrote
  bool full = false;         // the last line said so
  bool builderCut = false;   // the builder's text was cut, and the log says so
  std::int64_t startNs = -1; // monotonic clock, when the run began
};

LauncherLogState LogState;

// The decimal digits of value, at least width of them, zeros in front.
void AppendDigits(std::string& text, std::int64_t value, int width) {
  char digits[24];
  int count = 0;
  do digits[count++] = char('0' + value % 10);
  while ((value /= 10) > 0 && count < 20);
  while (count < width) digits[count++] = '0';
  while (count > 0) text += digits[--count];
}

// Each line behind the seconds since the run began, as "[%8.3f] " has them;
// a line feed ends the last. Made by hand, as the date is: printf's
// floating point costs a ready start more than the rest of the log.
std::string Stamped(std::string_view text) {
  const std::int64_t sinceStart = LogState.startNs < 0 ? 0 : MonotonicNs() - LogState.startNs;
  const std::int64_t ms = std::max<std::int64_t>(sinceStart, 0) / 1000000;
  std::string stamp = "[";
  AppendDigits(stamp, ms / 1000, 1);
  if (stamp.size() < 5) stamp.insert(1, 5 - stamp.size(), ' ');
  stamp += '.';
  AppendDigits(stamp, ms % 1000, 3);
  stamp += "] ";
  std::string stamped;
  stamped.reserve(text.size() + stamp.size() + 1);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    stamped += stamp;
    if (line.size() > kMaxLineBytes) {
      stamped.append(line.substr(0, kMaxLineBytes));
      stamped += " [cut]";
    } else {
      stamped.append(line);
    }
    stamped += '\n';
  }
  return stamped;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t done = write(fd, text.data(), text.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    text.remove_prefix(std::size_t(done));
  }
}

// With the lock held.
void Append(const std::string& text) {
  switch (LogState.phase) {
  case LogPhase::Absent: return;
  case LogPhase::Keeping:
    if (LogState.kept.size() + text.size() <= kMaxKeptBytes) LogState.kept += text;
    return;
  case LogPhase::Open: break;
  }
  if (LogState.full) return;
  if (LogState.written + text.size() > kMaxRunBytes) {
    LogState.full = true;
    WriteAll(LogState.file.fd, Stamped("The log is full; later lines are left out."));
    return;
  }
  WriteAll(LogState.file.fd, text);
  LogState.written += text.size();
}

// The logs folder itself, never a link under its name; made (with the
// settings folder) when missing.
int OpenLogsFolder(const std::string& settings, const std::string& folder) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(folder.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    mkdir(settings.c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    fd = open(folder.c_str(), flags);
  }
  return fd;
}

// The log file in the logs folder, only when it is a regular file of the
// player's: a link under its name is not followed, and a FIFO is not waited
// for (nor written to, when something holds it open for reading).
int OpenLogFile(int logs, int extraFlags, struct stat& status) {
  constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  OwnedFd fd(openat(logs, kLogName, flags | extraFlags, 0644));
  if (fd.fd < 0 || fstat(fd.fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) return -1;
  const int opened = fd.fd;
  fd.fd = -1;
  return opened;
}

} // namespace

std::string UtcDateTime(std::int64_t now) {
  // The civil calendar from the count of days, by hand (Howard Hinnant's
  // civil_from_days): gmtime and strftime read the time zone files first,
  // on every start, and GCC 10, which builds the release, has no calendar
  // in <chrono>.
  const std::int64_t daysSince1970 = now >= 0 ? now / 86400 : (now - 86399) / 86400;
  const std::int64_t secondOfDay = now - daysSince1970 * 86400;
  const std::int64_t z = daysSince1970 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2);
  std::string when;
  when.reserve(sizeof "YYYY-MM-DD hh:mm:ss");
  AppendDigits(when, year, 4);
  when += '-';
  AppendDigits(when, month, 2);
  when += '-';
  AppendDigits(when, day, 2);
  when += ' ';
  AppendDigits(when, secondOfDay / 3600, 2);
  when += ':';
  AppendDigits(when, secondOfDay / 60 % 60, 2);
  when += ':';
  AppendDigits(when, secondOfDay % 60, 2);
  return when;
}

void BeginLauncherLog(const std::vector<std::string>& arguments) {
  const std::lock_guard guard(LogState.lock);
  LogState.startNs = MonotonicNs();
  // clock_gettime, which the stamps call already, rather than time() besides.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string& kept = LogState.kept;
  kept.reserve(256); // the run's first lines, made once
  kept = "Brindlecast " BRND_VERSION ", started ";
  kept += UtcDateTime(now.tv_sec);
  kept += " UTC, process ";
  AppendDigits(kept, getpid(), 1);
  kept += ", commit " BRND_COMMIT "\n";
  kept += Stamped(arguments.empty() ? std::string("Arguments: (none)") : "Arguments: " + ShellWords(arguments));
}

void OpenLauncherLog() {
  const std::lock_guard guard(LogState.lock);
  if (LogState.phase != LogPhase::Keeping) return;
  const std::string& settings = Startup.SettingsDir.native();
  const OwnedFd logs(OpenLogsFolder(settings, JoinedPath(settings, "logs")));
  struct stat status {};
  int fd = logs.fd < 0 ? -1 : OpenLogFile(logs.fd, 0, status);
  off_t dropped = 0;
  if (fd >= 0 && status.st_size >= kStartAnotherFileBytes) {
    // The runs so far go beside it, in place of the ones before them. A
    // file far larger than runs of this launcher leave is not kept.
    close(fd);
    if (status.st_size <= kLargestKeptBytes) {
      renameat(logs.fd, kLogName, logs.fd, kKeptLogName);
    } else {
      unlinkat(logs.fd, kLogName, 0);
      dropped = status.st_size;
    }
    fd = OpenLogFile(logs.fd, O_TRUNC, status);
    status.st_size = 0;
  }
  LogState.file.fd = fd;
  std::string kept = std::move(LogState.kept);
  LogState.kept.clear();
  if (LogState.file.fd < 0) {
    LogState.phase = LogPhase::Absent;
    return;
  }
  LogState.phase = LogPhase::Open;
  if (dropped > 0)
    kept += Stamped("The earlier log had grown to " + std::to_string(dropped) +
                    " bytes; it was removed rather than kept as " + kKeptLogName + ".");
  std::string placesLine;
  placesLine.reserve(64 + Startup.LauncherExe.native().size() + Startup.DataDir.native().size());
  placesLine += "Launcher ";
  placesLine += Startup.LauncherExe.native();
  placesLine += ", data folder ";
  placesLine += Startup.DataDir.native();
  kept += Stamped(placesLine);
  // A blank line between runs.
  if (status.st_size > 0) kept.insert(0, 1, '\n');
  Append(kept);
}

fs::path LauncherLogFile() {
  const std::lock_guard guard(LogState.lock);
  return LogState.phase == LogPhase::Open ? Startup.SettingsDir / "logs" / kLogName : fs::path();
}

void AddToLog(std::string_view text) {
  const std::lock_guard guard(LogState.lock);
  Append(Stamped(text));
}

void AddBuilderTextToLog(std::string_view line) {
  const std::lock_guard guard(LogState.lock);
  const bool kept = LogState.phase == LogPhase::Keeping;
  if (!kept && LogState.written >= kMaxBuilderTextBytes) {
    if (!LogState.builderCut) Append(Stamped("The builder's further text is left out."));
    LogState.builderCut = true;
    return;
  }
  Append(Stamped("builder: " + std::string(line)));
}

void AddSystemFactsToLog() {
  static std::atomic<bool> added{false};
  if (!added.exchange(true)) AddToLog(SystemFactsLine());
}

void WriteToStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // A run with something to say is one a helper may be asked about.
  AddSystemFactsToLog();
  AddToLog(text);
}

std::string WithLogPlace(const std::string& message) {
  const fs::path file = LauncherLogFile();
  if (file.empty()) return message;
  if (message.find("\n\nDetails: ") != std::string::npos) return message + "\nLog: " + file.string();
  return message + "\n\nDetails: see the log " + file.string();
}

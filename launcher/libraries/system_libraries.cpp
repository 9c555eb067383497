// Missing or refused system libraries (see system_libraries.h).
//
// The loader's list mode ("ld.so --list program") prints where it found
// each library and stops at the first it refuses with the line it would
// print for the program itself; a version that a library lacks is a line
// of its own. Its output is read here with a time limit: a library that
// blocks the loader (a FIFO under a library's name) ends the check as one
// that could not finish, never as a pass.
#include "libraries/system_libraries.h"

#include "core/exit_codes.h"
#include "core/state.h"
#include "process/child_process.h"
#include "process/child_signal_default.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The x86-64 system's dynamic loader, the one every program here names.
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
constexpr std::size_t kMaxLoaderOutput = 1 << 16;

constexpr std::string_view kLoaderRefusal = "error while loading shared libraries: ";
constexpr std::string_view kCannotOpen = ": cannot open shared object file";
constexpr std::string_view kVersionStart = ": version `";
constexpr std::string_view kVersionEnd = "' not found";

// Debian's and Ubuntu's package for each library that node, the game or
// the launcher take from the system.
struct LibraryPackage {
  std::string_view library;
  std::string_view package;
};
constexpr LibraryPackage kLibraryPackages[] = {
    {"libstdc++.so.6", "libstdc++6"},
    {"libgcc_s.so.1", "libgcc-s1"},
    {"libz.so.1", "zlib1g"},
    {"libatomic.so.1", "libatomic1"},
    {"libzstd.so.1", "libzstd1"},
    {"liblzma.so.5", "liblzma5"},
    {"libSDL2-2.0.so.0", "libsdl2-2.0-0"},
    {"libc.so.6", "libc6"},
    {"libm.so.6", "libc6"},
    {"libdl.so.2", "libc6"},
    {"libpthread.so.0", "libc6"},
    {"librt.so.1", "libc6"},
};

std::string_view FileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view PackageOf(std::string_view library) {
  for (const LibraryPackage& known : kLibraryPackages)
    if (known.library == library) return known.package;
  return {};
}

// The library a loader's line refuses, and what the loader says of it
// after its name: empty for a library that is not there.
struct LoaderRefusal {
  std::string library;
  std::string reason;
};

LoaderRefusal ReadLoaderRefusal(std::string_view line) {
  const std::size_t refusal = line.find(kLoaderRefusal);
  if (refusal != std::string_view::npos) {
    const std::string_view rest = line.substr(refusal + kLoaderRefusal.size());
    const std::size_t end = rest.find(": ");
    if (end == std::string_view::npos || end == 0) return {};
    const bool missing = rest.find(kCannotOpen) != std::string_view::npos;
    return {std::string(FileName(rest.substr(0, end))), missing ? std::string() : std::string(rest.substr(end + 2))};
  }
  // "<program>: <library path>: version `V' not found (required by <x>)"
  const std::size_t version = line.find(kVersionStart);
  if (version == std::string_view::npos) return {};
  const std::size_t versionEnd = line.find(kVersionEnd, version);
  if (versionEnd == std::string_view::npos) return {};
  const std::size_t start = line.rfind(": ", version - 1);
  if (start == std::string_view::npos || start + 2 >= version) return {};
  return {std::string(FileName(line.substr(start + 2, version - start - 2))),
          std::string(line.substr(version + 2, versionEnd + kVersionEnd.size() - version - 2))};
}

} // namespace

std::string RefusedLibraryInLoaderLine(std::string_view line) { return ReadLoaderRefusal(line).library; }

std::string PrintableText(std::string_view text) {
  std::string shown(text);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return shown;
}

std::string LibraryRefusalMessage(const std::string& program, const std::string& loaderLine) {
  const LoaderRefusal refused = ReadLoaderRefusal(loaderLine);
  const std::string library = PrintableText(refused.library);
  const std::string details = "\n\nDetails: " + PrintableText(loaderLine);
  // Not a line naming a library: the loader's own words are all there is
  // to tell.
  if (library.empty())
    return program + " cannot start, because a system library that it needs cannot be loaded." + details;
  const std::string_view package = PackageOf(library);
  const std::string reason = PrintableText(refused.reason);
  if (reason.empty()) {
    const std::string install =
        package.empty() ? "Install it with your system's package manager, then open Brindlecast again."
                        : "Install it, then open Brindlecast again: on Debian and Ubuntu it comes with the package \"" +
                              std::string(package) + "\".";
    return program + " cannot start, because the system library " + library + " is missing. " + install + details;
  }
  const std::string reinstall =
      package.empty()
          ? "Install it again with your system's package manager, then open Brindlecast again."
          : "Install it again, then open Brindlecast again: on Debian and Ubuntu it comes with the package \"" +
                std::string(package) + "\".";
  return program + " cannot start, because the system library " + library + " cannot be loaded (" + reason + "). " +
         reinstall + details;
}

LibraryCheck CheckNeededLibraries(const fs::path& program, int timeoutMs) {
  LibraryCheck check;
  // Never taken for an option of the loader's.
  const std::string path = program.is_absolute() ? program.string() : "./" + program.string();
  std::vector<std::string> arguments{kLoader, "--list", path};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ChildCommand command;
  command.program = kLoader;
  command.argv = argv.data();
  command.envp = environ;
  command.inputFromNull = true;
  command.errorsToOutput = true;
  command.killedWithLauncher = true;
  const ChildSignalDefault childSignalDefault; // its end is waited for here
  ChildProcess child;
  if (StartChild(command, child) != ChildStart::Started) return check;

  std::string output;
  bool open = true;
  const std::int64_t deadline = MonotonicNs() + std::int64_t(timeoutMs) * 1000000;
  while (open) {
    const std::int64_t leftMs = (deadline - MonotonicNs()) / 1000000;
    if (leftMs <= 0) break;
    pollfd waiting{child.outputFd, POLLIN, 0};
    if (poll(&waiting, 1, int(leftMs)) < 0 && errno != EINTR) break;
    open = DrainChildOutput(child, output, kMaxLoaderOutput);
  }
  if (open) {
    SignalChildGroup(child, SIGKILL);
    ReapChild(child);
    check.outcome = LibraryCheckOutcome::TimedOut;
    return check;
  }
  const int exitCode = ReapChild(child);
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    if (!RefusedLibraryInLoaderLine(line).empty()) {
      check.outcome = LibraryCheckOutcome::Refused;
      check.refusal = std::string(line);
      return check;
    }
    start = end + 1;
  }
  // The loader could not be run (127 with nothing said), or it ended
  // otherwise than with its list.
  check.outcome = exitCode == 0                                 ? LibraryCheckOutcome::AllLoad
                  : output.empty() && exitCode == ExitCannotRun ? LibraryCheckOutcome::NotStarted
                                                                : LibraryCheckOutcome::LoaderFailed;
  return check;
}

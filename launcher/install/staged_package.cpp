// The checks of the unpacked package in update/new/Brnd, made before the
// swap moves anything: the launcher found in it decides what else it needs.
#include "install/install.h"

#include "core/owned_fd.h"
#include "update/install_root.h"
#include "update/swap_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace fs = std::filesystem;

namespace {

enum class Search { Found, Absent, Unreadable };

// Whether the bytes appear anywhere in the file; pieces overlap by the
// text's length less one, so that no occurrence is cut.
Search FindInFile(const fs::path& path, std::string_view text) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0) return Search::Unreadable;
  char buffer[65536];
  std::size_t kept = 0;
  for (;;) {
    const ssize_t got = ::read(fd.fd, buffer + kept, sizeof buffer - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Search::Unreadable;
    if (got == 0) return Search::Absent;
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    if (::memmem(buffer, filled, text.data(), text.size())) return Search::Found;
    kept = std::min(filled, text.size() - 1);
    std::memmove(buffer, buffer + filled - kept, kept);
  }
}

} // namespace

PreparingProgramVerdict CheckPreparingProgram(const fs::path& staging) {
  // The name as the launcher keeps it, a C string with its closing zero,
  // so that a name that only begins with it does not count.
  const std::string_view name(kPreparingProgram, sizeof kPreparingProgram);
  switch (FindInFile(staging / "launcher", name)) {
  case Search::Absent: return PreparingProgramVerdict::NotNeeded;
  case Search::Unreadable: return PreparingProgramVerdict::LauncherUnreadable;
  case Search::Found: break;
  }
  const fs::path program = staging / kPreparingProgram;
  struct stat info;
  if (::lstat(program.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PreparingProgramVerdict::Missing
                                               : PreparingProgramVerdict::NotRunnable;
  if (!S_ISREG(info.st_mode)) return PreparingProgramVerdict::NotAFile;
  return IsRunnableLauncher(program) ? PreparingProgramVerdict::Runnable : PreparingProgramVerdict::NotRunnable;
}

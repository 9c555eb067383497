// The checks of the unpacked package in update/new/Brnd, made before the
// swap moves anything: the launcher found in it decides what else it needs.
#include "install/install.h"

#include "core/owned_fd.h"
#include "files/files.h"
#include "update/install_root.h"
#include "update/swap_journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace fs = std::filesystem;

PreparingProgramVerdict CheckPreparingProgram(const fs::path& staging) {
  // The name as the launcher keeps it, a C string with its closing zero,
  // so that a name that only begins with it does not count.
  const std::string_view name(kPreparingProgram, sizeof kPreparingProgram);
  const fs::path launcher = staging / "launcher";
  OwnedFd fd(::open(launcher.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  switch (fd.fd < 0 ? TextSearch::Unreadable : FindInFile(fd.fd, name)) {
  case TextSearch::Absent: return PreparingProgramVerdict::NotNeeded;
  case TextSearch::Unreadable: return PreparingProgramVerdict::LauncherUnreadable;
  case TextSearch::Found: break;
  }
  const fs::path program = staging / kPreparingProgram;
  struct stat info;
  if (::lstat(program.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PreparingProgramVerdict::Missing
                                               : PreparingProgramVerdict::NotRunnable;
  if (!S_ISREG(info.st_mode)) return PreparingProgramVerdict::NotAFile;
  return IsRunnableLauncher(program) ? PreparingProgramVerdict::Runnable : PreparingProgramVerdict::NotRunnable;
}

// Fuzzes the reading of an ELF program's needed libraries: any file must
// answer a list or nothing, never read outside what it holds. The bytes
// are the file, kept in memory (memfd) and read through its /proc path.
#include "core/system_libraries.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("program", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) __builtin_trap();
  if (size > 0 && pwrite(fd, data, size, 0) != ssize_t(size)) __builtin_trap();
  const NeededLibraries needed = ReadNeededLibraries("/proc/self/fd/" + std::to_string(fd));
  // Each name takes an entry of the dynamic section and bytes of its own.
  if (needed.names.size() > size / sizeof(Elf64_Dyn)) __builtin_trap();
  for (const std::string& name : needed.names)
    if (name.empty() || name.size() > size) __builtin_trap();
  return 0;
}

// Fuzzes the listing of a downloaded archive's tar stream and the package
// checks, as install-update reads them while it passes the stream on to tar.
// Whatever the bytes: no read or write outside what the listing owns; a
// complete listing whose every member was accepted passes the whole stream
// on unchanged; and an accepted member never names a path that climbs out or
// is absolute.
#include "install/install.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

int MemoryFile(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

bool ClimbsOutOrIsAbsolute(const std::string& name) {
  if (name.empty() || name.front() == '/') return true;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string Contents(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int input = MemoryFile("fuzz-tar-input"), forwarded = MemoryFile("fuzz-tar-forwarded");
  if (input < 0 || forwarded < 0 || ::write(input, data, size) != static_cast<ssize_t>(size) ||
      ::lseek(input, 0, SEEK_SET) != 0)
    __builtin_trap();
  PackageCheck check;
  bool refused = false;
  std::vector<ArchiveMember> members;
  const ListingResult result = ReadTarListing(input, members, forwarded, [&](const ArchiveMember& member) {
    refused = !CheckPackageMember(check, member).empty();
    if (!refused && ClimbsOutOrIsAbsolute(member.name)) __builtin_trap();
    return !refused;
  });
  if (result == ListingResult::Complete) {
    if (refused) __builtin_trap();
    const std::string passed = Contents(forwarded);
    if (passed != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
    CheckPackageEnd(check);
  }
  ::close(input);
  ::close(forwarded);
  return 0;
}

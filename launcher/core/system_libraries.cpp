// Missing system libraries (see system_libraries.h).
//
// The ELF file is read with the C library's own <elf.h> records, by offset
// and with every size checked against the file before it is used: a damaged
// or cut-short program answers that it needs nothing, and the start goes on
// to the loader, which then says what it says. The test loads happen in a
// child process, so nothing that a library runs when it is loaded stays in
// the launcher, and a library that hangs while it loads holds up the start
// only for a bounded time.
#include "core/system_libraries.h"

#include "core/child_signal_default.h"
#include "core/owned_fd.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoaderRefusal = "error while loading shared libraries: ";
constexpr std::string_view kCannotOpen = ": cannot open shared object file";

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

constexpr std::size_t kMaxProgramHeaders = 256;
constexpr std::size_t kMaxDynamicBytes = 1 << 20;
constexpr std::size_t kMaxStringTableBytes = 16 << 20;
constexpr int kLoadCheckTimeoutMs = 20000;

bool ReadAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = pread(fd, bytes, size, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= std::size_t(got);
    offset += std::uint64_t(got);
  }
  return true;
}

// The file offset of a virtual address in a loaded segment that holds size
// bytes from it, or -1.
std::int64_t FileOffsetOf(const std::vector<Elf64_Phdr>& headers, std::uint64_t address, std::uint64_t size) {
  for (const Elf64_Phdr& header : headers) {
    if (header.p_type != PT_LOAD || address < header.p_vaddr) continue;
    const std::uint64_t into = address - header.p_vaddr;
    if (into <= header.p_filesz && size <= header.p_filesz - into) return std::int64_t(header.p_offset + into);
  }
  return -1;
}

// A run path's folders, with $ORIGIN (the program's own folder) in place;
// folders naming other loader variables are left out.
void AddRunPath(std::string_view list, const std::string& origin, std::vector<std::string>& folders) {
  while (!list.empty()) {
    const std::size_t end = list.find(':');
    std::string folder(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    for (const std::string_view token : {"${ORIGIN}", "$ORIGIN"})
      for (std::size_t at; (at = folder.find(token)) != std::string::npos;) folder.replace(at, token.size(), origin);
    if (!folder.empty() && folder.find('$') == std::string::npos) folders.push_back(folder);
  }
}

} // namespace

std::string MissingLibraryInLoaderLine(std::string_view line) {
  const std::size_t refusal = line.find(kLoaderRefusal);
  if (refusal == std::string_view::npos) return {};
  const std::string_view rest = line.substr(refusal + kLoaderRefusal.size());
  const std::size_t end = rest.find(kCannotOpen);
  if (end == std::string_view::npos || end == 0) return {};
  return std::string(rest.substr(0, end));
}

std::string MissingLibraryMessage(const std::string& program, const std::string& library,
                                  const std::string& loaderLine) {
  std::string package;
  for (const LibraryPackage& known : kLibraryPackages)
    if (known.library == library) package = known.package;
  const std::string install =
      package.empty() ? "Install it with your system's package manager, then open Brindlecast again."
                      : "Install it, then open Brindlecast again: on Debian and Ubuntu it comes with the package \"" +
                            package + "\".";
  // A library that is there but refused (another architecture, too old):
  // the loader's own words are all there is to tell.
  if (library.empty())
    return program +
           " cannot start, because a system library that it needs cannot be loaded.\n\nDetails: " + loaderLine;
  return program + " cannot start, because the system library " + library + " is missing. " + install +
         "\n\nDetails: " + loaderLine;
}

NeededLibraries ReadNeededLibraries(const fs::path& program) {
  const OwnedFd owner(open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  const int fd = owner.fd;
  if (fd < 0) return {};

  Elf64_Ehdr file{};
  if (!ReadAt(fd, &file, sizeof file, 0) || std::memcmp(file.e_ident, ELFMAG, SELFMAG) != 0 ||
      file.e_ident[EI_CLASS] != ELFCLASS64 || file.e_ident[EI_DATA] != ELFDATA2LSB ||
      file.e_phentsize != sizeof(Elf64_Phdr) || file.e_phnum == 0 || file.e_phnum > kMaxProgramHeaders)
    return {};
  std::vector<Elf64_Phdr> headers(file.e_phnum);
  if (!ReadAt(fd, headers.data(), headers.size() * sizeof(Elf64_Phdr), file.e_phoff)) return {};

  std::vector<Elf64_Dyn> dynamic;
  for (const Elf64_Phdr& header : headers) {
    if (header.p_type != PT_DYNAMIC) continue;
    if (header.p_filesz > kMaxDynamicBytes) return {};
    dynamic.resize(header.p_filesz / sizeof(Elf64_Dyn));
    if (!ReadAt(fd, dynamic.data(), dynamic.size() * sizeof(Elf64_Dyn), header.p_offset)) return {};
    break;
  }
  std::vector<std::uint64_t> needed, runPaths;
  std::uint64_t tableAddress = 0, tableSize = 0;
  for (const Elf64_Dyn& entry : dynamic) {
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
    else if (entry.d_tag == DT_RPATH || entry.d_tag == DT_RUNPATH) runPaths.push_back(entry.d_un.d_val);
    else if (entry.d_tag == DT_STRTAB) tableAddress = entry.d_un.d_ptr;
    else if (entry.d_tag == DT_STRSZ) tableSize = entry.d_un.d_val;
  }
  if (needed.empty() || tableSize == 0 || tableSize > kMaxStringTableBytes) return {};
  const std::int64_t tableOffset = FileOffsetOf(headers, tableAddress, tableSize);
  if (tableOffset < 0) return {};
  std::string table(tableSize, '\0');
  if (!ReadAt(fd, table.data(), table.size(), std::uint64_t(tableOffset))) return {};

  // A name must end inside the table.
  auto name = [&](std::uint64_t at, std::string& into) {
    if (at >= table.size()) return false;
    const std::size_t end = table.find('\0', at);
    if (end == std::string::npos) return false;
    into = table.substr(at, end - at);
    return true;
  };
  NeededLibraries libraries;
  std::error_code error;
  const fs::path folder = fs::canonical(program, error).parent_path();
  const std::string origin = error ? program.parent_path().string() : folder.string();
  for (const std::uint64_t at : needed) {
    std::string library;
    if (!name(at, library)) return {};
    if (!library.empty()) libraries.names.push_back(library);
  }
  for (const std::uint64_t at : runPaths) {
    std::string list;
    if (!name(at, list)) return {};
    AddRunPath(list, origin, libraries.folders);
  }
  return libraries;
}

std::string FirstUnloadableLibrary(const fs::path& program) {
  const NeededLibraries needed = ReadNeededLibraries(program);
  if (needed.names.empty()) return {};
  // Every path the child tries, made before the fork: a bare name as the
  // loader finds it, then in each folder the program names.
  std::vector<std::vector<std::string>> tries;
  for (const std::string& name : needed.names) {
    tries.push_back({name});
    if (name.find('/') != std::string::npos) continue;
    for (const std::string& folder : needed.folders) tries.back().push_back(folder + "/" + name);
  }

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  const ChildSignalDefault childSignalDefault; // the child's end is waited for here
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    for (const std::vector<std::string>& paths : tries) {
      std::string reason;
      bool loaded = false;
      for (const std::string& path : paths) {
        if (dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
          loaded = true;
          break;
        }
        const char* error = dlerror();
        if (reason.empty() && error) reason = error;
      }
      if (loaded) continue;
      const std::string line = program.string() + ": " + std::string(kLoaderRefusal) + reason;
      if (write(ends[1], line.data(), line.size()) < 0) _exit(2);
      _exit(1);
    }
    _exit(0);
  }
  close(ends[1]);
  std::string line;
  if (pid > 0) {
    pollfd waiting{ends[0], POLLIN, 0};
    char chunk[4096];
    while (line.size() < 65536) {
      const int ready = poll(&waiting, 1, kLoadCheckTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        kill(pid, SIGKILL); // hung while loading: the loader will tell
        line.clear();
        break;
      }
      const ssize_t got = read(ends[0], chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      line.append(chunk, std::size_t(got));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) line.clear();
  }
  close(ends[0]);
  return line;
}

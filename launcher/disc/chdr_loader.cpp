// libchdr for the preparing program, loaded when the first CHD image is read.
//
// Most runs that prepare never read a CHD image, yet a normally linked
// libchdr (with the zstd and zlib it brings) would be searched for, mapped
// and relocated on every one. So the program defines the libchdr functions
// that its disc reader calls, and each one forwards to the library's own,
// found with dlopen and dlsym on first use: first the copy the package
// carries in lib/, the program's own folder, then the system's. A library under that name
// that lacks one of those functions (an older libchdr) is not taken.
// Without the library, opening a CHD image fails, and ChdReaderProblem says
// why; ISO images do not need it.
//
// The library stays loaded for the rest of the process. Only the preparing
// program is linked with this file; the test programs link libchdr itself. A function
// missing from the list below fails the launcher's link.
#include "core/lazy_library.h"
#include "core/state.h"
#include "disc/disc.h"

#include <chd.h>
#include <link.h>
#include <unistd.h>

#include <string>

namespace {

constexpr const char* kLibraryName = "libchdr.so.0";
// The functions forwarded below.
constexpr const char* kFunctions[] = {"chd_open_core_file_callbacks", "chd_close", "chd_get_header", "chd_read",
                                      "chd_get_metadata"};

// The library when it has every function the reader calls. Otherwise it is
// closed, and the reason names the file and what it lacks: a reader that
// took it would fail on every image as if each were damaged.
LazyLibrary WithEveryFunction(LazyLibrary library, const std::string& name) {
  if (!library.handle) return library;
  std::string missing;
  for (const char* function : kFunctions)
    if (!dlsym(library.handle, function)) missing += (missing.empty() ? "" : ", ") + std::string(function);
  if (missing.empty()) return library;
  const link_map* loaded = nullptr;
  const bool named =
      dlinfo(library.handle, RTLD_DI_LINKMAP, &loaded) == 0 && loaded && loaded->l_name && loaded->l_name[0] != '\0';
  library.loadError =
      (named ? std::string(loaded->l_name) : name) + " lacks " + missing + ", which reading CHD images needs";
  dlclose(library.handle);
  library.handle = nullptr;
  return library;
}

LazyLibrary OpenLibrary() {
  std::string packageCopyError;
  // The same folder the dynamic loader's $ORIGIN names. A program that
  // cannot find itself takes only the system's copy, never one relative to
  // the working folder.
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length > 0 && exe[0] == '/') {
    const std::string self(exe, static_cast<std::size_t>(length));
    const std::string path = self.substr(0, self.rfind('/') + 1) + kLibraryName;
    LazyLibrary packageCopy = WithEveryFunction(OpenLazyLibrary(path), path);
    if (packageCopy.handle) return packageCopy;
    packageCopyError = packageCopy.loadError;
  }
  LazyLibrary systemCopy = WithEveryFunction(OpenLazyLibrary(kLibraryName), kLibraryName);
  if (!systemCopy.handle) {
    // Both reasons, for the player's message as well.
    systemCopy.loadError = packageCopyError + (packageCopyError.empty() ? "" : "; ") + systemCopy.loadError;
    LogDebug("[chd] libchdr could not be loaded, so CHD images cannot be read: %s\n", systemCopy.loadError.c_str());
  }
  return systemCopy;
}

const LazyLibrary& Library() {
  static const LazyLibrary library = OpenLibrary();
  return library;
}

} // namespace

std::string ChdReaderProblem() { return Library().handle ? std::string() : Library().loadError; }

// Each forwarder resolves its function once; without it, the call answers
// Missing (nothing for a function without a result).
#define BRND_FORWARD(Result, Name, Parameters, Arguments, Missing) \
  BRND_FORWARD_LAZILY(Library, Missing, Result, Name, Parameters, Arguments)

BRND_FORWARD(chd_error, chd_open_core_file_callbacks,
             (const core_file_callbacks* callbacks, const void* userData, int mode, chd_file* parent, chd_file** chd),
             (callbacks, userData, mode, parent, chd), CHDERR_NO_INTERFACE)
BRND_FORWARD(void, chd_close, (chd_file * chd), (chd), )
BRND_FORWARD(const chd_header*, chd_get_header, (chd_file * chd), (chd), nullptr)
BRND_FORWARD(chd_error, chd_read, (chd_file * chd, uint32_t hunk, void* buffer), (chd, hunk, buffer),
             CHDERR_NO_INTERFACE)
BRND_FORWARD(chd_error, chd_get_metadata,
             (chd_file * chd, uint32_t tag, uint32_t index, void* output, uint32_t outputBytes, uint32_t* resultBytes,
              uint32_t* resultTag, uint8_t* resultFlags),
             (chd, tag, index, output, outputBytes, resultBytes, resultTag, resultFlags), CHDERR_NO_INTERFACE)

#undef BRND_FORWARD

// disc-probe: a support tool built beside the launcher (not shipped to
// players) that runs the disc operations on their own, for support and for
// checks from outside the code.
//
//   disc-probe IMAGE                   boot file name, then "supported" or why not
//   disc-probe IMAGE --extract FOLDER  the game's code files into FOLDER
//   disc-probe --search                the image the launcher's search would find
//
// Exit codes: 0 supported, extracted or found; 1 not; 2 the image cannot be
// opened or the command line is wrong. The image is closed before every exit.
#include "core/state.h"
#include "disc/disc.h"
#include "search/search.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace {

constexpr const char* kUsage = "usage: disc-probe IMAGE\n"
                               "       disc-probe IMAGE --extract FOLDER\n"
                               "       disc-probe --search\n";

struct ImageCloser {
  ~ImageCloser() { CloseDiscImage(); }
};

void SetUpStartup() {
  Startup.DebugLog = std::getenv("BRND_LAUNCHER_LOG") != nullptr;
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  Startup.LauncherExe = error || exe.empty() ? std::filesystem::path("./disc-probe") : exe;
  Startup.PackageDir = Startup.LauncherExe.parent_path();
}

int Search() {
  std::string found = FindDiscImage();
  if (found.empty()) return 1;
  std::printf("%s\n", found.c_str());
  return 0;
}

int Probe(const std::string& image) {
  if (!OpenDiscImage(image)) {
    std::fprintf(stderr, "disc-probe: %s cannot be opened as a disc image.\n", image.c_str());
    return 2;
  }
  const std::string bootName = ReadBootFileName();
  std::printf("%s\n", bootName.c_str());
  if (bootName == SupportedBootName) {
    std::printf("supported\n");
    return 0;
  }
  std::printf("%s\n", WrongDiscMessage().c_str());
  return 1;
}

int Extract(const std::string& image, const std::string& folder) {
  if (!OpenDiscImage(image)) {
    std::fprintf(stderr, "disc-probe: %s cannot be opened as a disc image.\n", image.c_str());
    return 2;
  }
  std::string message;
  if (ExtractGameFiles(folder, message)) return 0;
  std::printf("%s\n", message.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  SetUpStartup();
  ImageCloser closer;
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--search") return Search();
  if (argc == 2 && !first.starts_with("--")) return Probe(first);
  if (argc == 4 && std::string(argv[2]) == "--extract") return Extract(first, argv[3]);
  std::fputs(kUsage, stderr);
  return 2;
}

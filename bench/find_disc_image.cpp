// FindDiscImage, warm (each tree is walked a few times before timing), in two
// cases with no supported image anywhere:
//   - one root of about 20,000 entries, just over its budget;
//   - the worst case of the whole search: every root of a player's home, the
//     package and the working folder (two PCSX2 game folders among them) over
//     its full budget, and 40 wrong discs for the search to open and refuse.
// Prints the median, fastest and slowest of repeated runs and the machine's
// core count. Needs genisoimage for the wrong discs; the trees take about
// 270,000 empty files in the temporary folder while it runs.
//
//   bench_find_disc_image [runs]
#include "disc/disc.h"
#include "search/search.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Figures {
  double median, fastest, slowest;
};

// 50 folders of 20 folders of 19 files: 20,050 entries, just over a root's
// budget. One file in ten has an image extension but a size that rules it
// out, so the walk also pays for the size checks.
void MakeTree(const fs::path& root) {
  const char* extensions[] = {".iso", ".txt", ".png", ".sav", ".bin", ".cue", ".json", ".mp4", ".zip", ".chd.part"};
  for (int a = 0; a < 50; ++a) {
    for (int b = 0; b < 20; ++b) {
      const fs::path folder = root / ("games-" + std::to_string(a)) / ("set-" + std::to_string(b));
      fs::create_directories(folder);
      for (int c = 0; c < 19; ++c) std::ofstream(folder / ("file-" + std::to_string(c) + extensions[c % 10]));
    }
  }
}

// A real ISO image of another PlayStation 2 disc, padded sparsely to a size
// the search accepts, so that refusing it costs a real open and lookup.
bool MakeWrongDisc(const fs::path& work, const fs::path& image) {
  const fs::path tree = work / "wrong-disc";
  fs::create_directories(tree);
  std::ofstream(tree / "SYSTEM.CNF") << "BOOT2 = cdrom0:\\SLES_580.44;1\r\nVER = 1.00\r\n";
  const std::string command = "genisoimage -quiet -o '" + image.string() + "' '" + tree.string() + "'";
  if (std::system(command.c_str()) != 0) return false;
  fs::resize_file(image, 500'000'000);
  return true;
}

Figures Time(int runs, const std::function<void()>& search) {
  for (int i = 0; i < 3; ++i) search();
  std::vector<double> millis;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    search();
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(millis.begin(), millis.end());
  return {millis[millis.size() / 2], millis.front(), millis.back()};
}

void SearchExpectingNothing() {
  if (const std::string found = FindDiscImage(); !found.empty())
    std::fprintf(stderr, "unexpected image found: %s\n", found.c_str());
}

// Lays out a home, a package and a working folder whose every search root is
// full, and makes the working folder current.
bool MakeFullRoots(const fs::path& work) {
  const fs::path home = work / "home", package = work / "package", cwd = work / "cwd";
  const std::vector<fs::path> roots = {cwd / "disc",
                                       package / "disc",
                                       package,
                                       cwd,
                                       home / "Downloads",
                                       home / "Documents",
                                       home / "Desktop",
                                       home / "Emulation/roms/ps2",
                                       home / "retrodeck/roms/ps2",
                                       home / "ROMs/ps2",
                                       home / "roms/ps2",
                                       work / "pcsx2-games",
                                       work / "pcsx2-more"};
  for (const fs::path& root : roots) MakeTree(root);
  fs::create_directories(home / ".config/PCSX2/inis");
  std::ofstream(home / ".config/PCSX2/inis/PCSX2.ini")
      << "[GameList]\nPaths = " << (work / "pcsx2-games").string()
      << "\nRecursivePaths = " << (work / "pcsx2-more").string() << "\n";
  // The wrong discs lie at the top of Downloads, inside its budget.
  const fs::path wrong = work / "wrong.iso";
  if (!MakeWrongDisc(work, wrong)) return false;
  for (int i = 0; i < 40; ++i) fs::copy_file(wrong, home / "Downloads" / ("game-" + std::to_string(i) + ".iso"));
  setenv("HOME", home.c_str(), 1);
  setenv("BRND_INSTALL_DIR", package.c_str(), 1);
  unsetenv("BRND_DISCSEARCH_ONLY");
  fs::current_path(cwd);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  std::string pattern = (fs::temp_directory_path() / "bench-find-disc-image-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  const int status = [&] {
    MakeTree(work / "one");
    setenv("BRND_DISCSEARCH_ONLY", (work / "one").c_str(), 1);
    const Figures one = Time(runs, SearchExpectingNothing);
    std::printf("FindDiscImage, one root of 20,050 entries, warm, %d runs: median %.2f ms (fastest %.2f, slowest "
                "%.2f); %d cores online (goal: median under 50 ms)\n",
                runs, one.median, one.fastest, one.slowest, get_nprocs());

    if (!MakeFullRoots(work)) {
      std::fprintf(stderr, "bench_find_disc_image: genisoimage could not make the wrong disc\n");
      return 1;
    }
    std::int32_t entries = 0;
    const std::vector<std::string> roots = ListSearchRoots();
    const std::size_t candidates = FindDiscCandidates(roots, entries).size();
    const int wholeRuns = std::max(1, runs / 3);
    const Figures whole = Time(wholeRuns, SearchExpectingNothing);
    std::printf("FindDiscImage, worst case: %zu roots listed, %d entries checked, %zu candidate images (%zu wrong "
                "discs opened), warm, %d runs: median %.2f ms (fastest %.2f, slowest %.2f)\n",
                roots.size(), int(entries), candidates, std::min<std::size_t>(candidates, 40), wholeRuns, whole.median,
                whole.fastest, whole.slowest);
    return 0;
  }();
  CloseDiscImage();
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(work);
  return status;
}

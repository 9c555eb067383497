// FindDiscImage over a tree of about 20,000 entries with no supported image
// in it, warm (the tree is walked a few times before timing). Prints the
// median, fastest and slowest of repeated runs and the machine's core count.
//
//   bench_find_disc_image [runs]
#include "search/search.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 50 folders of 20 folders of 19 files: 20,050 entries, just over the
// search's budget. One file in ten has an image extension but a size that
// rules it out, so the walk also pays for the size checks.
void MakeTree(const fs::path& root) {
  const char* extensions[] = {".iso", ".txt", ".png", ".sav", ".bin", ".cue", ".json", ".mp4", ".zip", ".chd.part"};
  for (int a = 0; a < 50; ++a) {
    for (int b = 0; b < 20; ++b) {
      const fs::path folder = root / ("games-" + std::to_string(a)) / ("set-" + std::to_string(b));
      fs::create_directories(folder);
      for (int c = 0; c < 19; ++c) std::ofstream(folder / ("file-" + std::to_string(c) + extensions[c % 10])) << "x";
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  std::string pattern = (fs::temp_directory_path() / "bench-find-disc-image-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  MakeTree(root);
  setenv("BRND_DISCSEARCH_ONLY", root.c_str(), 1);

  for (int i = 0; i < 3; ++i) FindDiscImage();
  std::vector<double> millis;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string found = FindDiscImage();
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!found.empty()) std::fprintf(stderr, "unexpected image found: %s\n", found.c_str());
  }
  std::sort(millis.begin(), millis.end());
  std::printf("FindDiscImage, 20,050-entry tree, warm, %d runs: median %.2f ms (fastest %.2f, slowest %.2f); "
              "%d cores online (goal: median under 50 ms)\n",
              runs, millis[millis.size() / 2], millis.front(), millis.back(), get_nprocs());
  fs::remove_all(root);
  return 0;
}

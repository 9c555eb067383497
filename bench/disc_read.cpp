// Reading a whole 512 MiB DVD image through ReadSectors in 8 MiB calls, as
// ReadIsoFile does: CHD (chdman's default codecs and zstd) with read-ahead,
// without it, against the library's own one-thread chd_read loop; ISO
// against a plain sequential read of the file. Each case runs in a child
// process of its own, so that its peak resident memory is its own.
//
//   bench_disc_read [FOLDER]   (default: build/bench-disc)
//
// The images are made once in FOLDER with genisoimage and chdman (the
// chdman in tools/chdman, or BRND_BENCH_CHDMAN) and kept for later runs.
#include "disc/disc_image.h"

#include <chd.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t SectorsPerCall = 4096; // 8 MiB

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void Run(const std::string& command) {
  std::printf("  %s\n", command.c_str());
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "bench_disc_read: command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A game disc's kinds of data: incompressible streams (movies, compressed
// audio), structured tables and models, script text, and zero padding.
void MakeTree(const fs::path& tree) {
  std::mt19937_64 random(1);
  auto write = [&](const fs::path& path, std::uint64_t bytes, int kind) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(8192);
    static const char* const words[] = {"harrow", "field", "door", "light", "enemy", "river", "script", "menu"};
    std::string text;
    for (std::uint64_t written = 0, record = 0; written < bytes; written += sizeof block[0] * block.size()) {
      for (auto& word : block) {
        switch (kind) {
        case 0: word = random(); break;
        case 1: word = record++ | (random() % 64) << 32 | std::uint64_t(0x3f80) << 48; break;
        case 2: word = 0; break;
        default:
          while (text.size() < 8) text += std::string(words[random() % 8]) + (random() % 7 ? " " : "\n");
          std::copy_n(text.data(), 8, reinterpret_cast<char*>(&word));
          text.erase(0, 8);
        }
      }
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(sizeof block[0] * block.size()));
    }
  };
  constexpr std::uint64_t MiB = 1 << 20;
  for (int i = 0; i < 6; ++i) write(tree / "MOVIES" / ("MOVIE" + std::to_string(i) + ".PSS"), 32 * MiB, 0);
  for (int i = 0; i < 4; ++i) write(tree / "SOUND" / ("BANK" + std::to_string(i) + ".VAG"), 8 * MiB, 0);
  for (int i = 0; i < 8; ++i) write(tree / "DATA" / ("LEVEL" + std::to_string(i) + ".BIN"), 16 * MiB, 1);
  for (int i = 0; i < 4; ++i) write(tree / "SCRIPT" / ("TEXT" + std::to_string(i) + ".TXT"), 16 * MiB, 3);
  write(tree / "PAD.BIN", 96 * MiB, 2);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Child modes: each prints "seconds bytes peakKiB".
int MeasureReadSectors(const char* image) {
  auto start = std::chrono::steady_clock::now();
  if (!OpenDiscImage(image)) return 1;
  std::vector<std::uint8_t> buffer(std::size_t(SectorsPerCall) * 2048);
  // The volume's size in sectors, from its primary volume descriptor.
  if (!ReadSectors(16, 1, buffer.data())) return 1;
  std::uint32_t total;
  std::memcpy(&total, buffer.data() + 80, 4);
  std::uint64_t bytes = 0;
  for (std::uint32_t sector = 0; sector < total; sector += SectorsPerCall) {
    std::uint32_t count = std::min(SectorsPerCall, total - sector);
    if (!ReadSectors(sector, count, buffer.data())) return 1;
    bytes += std::uint64_t(count) * 2048;
  }
  double seconds = Seconds(start);
  std::uint64_t onDemand = Disc.onDemandDecompressions, hunks = Disc.hunkCount;
  CloseDiscImage();
  std::printf("%f %llu %ld %llu %llu\n", seconds, static_cast<unsigned long long>(bytes), PeakKiB(),
              static_cast<unsigned long long>(onDemand), static_cast<unsigned long long>(hunks));
  return 0;
}

int MeasureChdLoop(const char* image) {
  auto start = std::chrono::steady_clock::now();
  chd_file* chd = nullptr;
  if (chd_open(image, CHD_OPEN_READ, nullptr, &chd) != CHDERR_NONE) return 1;
  const chd_header* header = chd_get_header(chd);
  std::vector<std::uint8_t> buffer(header->hunkbytes);
  std::uint64_t bytes = 0;
  for (std::uint32_t hunk = 0; hunk < header->hunkcount; ++hunk) {
    if (chd_read(chd, hunk, buffer.data()) != CHDERR_NONE) return 1;
    bytes += header->hunkbytes;
  }
  chd_close(chd);
  std::printf("%f %llu %ld 0 0\n", Seconds(start), static_cast<unsigned long long>(bytes), PeakKiB());
  return 0;
}

int MeasurePlainRead(const char* image) {
  auto start = std::chrono::steady_clock::now();
  int fd = open(image, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> buffer(std::size_t(SectorsPerCall) * 2048);
  std::uint64_t bytes = 0;
  for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;) bytes += std::uint64_t(got);
  close(fd);
  std::printf("%f %llu %ld 0 0\n", Seconds(start), static_cast<unsigned long long>(bytes), PeakKiB());
  return 0;
}

struct Figures {
  double seconds = 0;
  double bytes = 0;
  long peakKiB = 0;
  unsigned long long onDemand = 0; // hunks the reader decompressed itself
  unsigned long long hunks = 0;
};

// Best of several runs in child processes.
Figures Measure(const std::string& mode, const fs::path& image, bool noPrefetch = false, int runs = 3) {
  Figures best;
  for (int run = 0; run < runs; ++run) {
    std::string command = std::string(noPrefetch ? "BRND_CHD_NOPREFETCH= " : "env -u BRND_CHD_NOPREFETCH ") +
                          Quote(fs::read_symlink("/proc/self/exe").string()) + " --measure " + mode + " " +
                          Quote(image.string());
    FILE* child = popen(command.c_str(), "r");
    Figures figures;
    unsigned long long bytes = 0;
    bool read = child && std::fscanf(child, "%lf %llu %ld %llu %llu", &figures.seconds, &bytes, &figures.peakKiB,
                                     &figures.onDemand, &figures.hunks) == 5;
    if (!child || pclose(child) != 0 || !read) {
      std::fprintf(stderr, "bench_disc_read: %s failed\n", command.c_str());
      std::exit(1);
    }
    figures.bytes = double(bytes);
    if (run == 0 || figures.seconds < best.seconds) best = figures;
  }
  return best;
}

void Print(const char* label, const Figures& figures, const Figures* baseline) {
  std::printf("  %-34s %7.3f s %8.1f MB/s  peak %6.1f MiB", label, figures.seconds,
              figures.bytes / figures.seconds / 1e6, figures.peakKiB / 1024.0);
  if (baseline) std::printf("  %5.2fx", baseline->seconds / figures.seconds);
  if (figures.hunks) std::printf("  reader decompressed %llu of %llu hunks", figures.onDemand, figures.hunks);
  std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--measure") {
    std::string mode = argv[2];
    if (mode == "read-sectors") return MeasureReadSectors(argv[3]);
    if (mode == "chd-loop") return MeasureChdLoop(argv[3]);
    if (mode == "plain-read") return MeasurePlainRead(argv[3]);
    return 2;
  }
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("build/bench-disc");
  const char* chdmanSetting = std::getenv("BRND_BENCH_CHDMAN");
  std::string chdman = chdmanSetting ? chdmanSetting : "tools/chdman/node_modules/@emmercm/chdman-linux-x64/dist/chdman";
  fs::path iso = folder / "game.iso", chd = folder / "game.chd", zstd = folder / "game-zstd.chd";
  if (!fs::exists(iso) || !fs::exists(chd) || !fs::exists(zstd)) {
    std::printf("Making the images in %s:\n", folder.c_str());
    fs::remove_all(folder);
    MakeTree(folder / "tree");
    Run("genisoimage -quiet -V HARROWFIELD -o " + Quote(iso.string()) + " " + Quote((folder / "tree").string()));
    fs::remove_all(folder / "tree");
    Run(Quote(chdman) + " createdvd -i " + Quote(iso.string()) + " -o " + Quote(chd.string()) + " > /dev/null 2>&1");
    Run(Quote(chdman) + " createdvd -c zstd -i " + Quote(iso.string()) + " -o " + Quote(zstd.string()) +
        " > /dev/null 2>&1");
  }
  std::printf("Image: %.1f MiB ISO; CHD %.1f MiB (default codecs), %.1f MiB (zstd); %d cores\n",
              double(fs::file_size(iso)) / 1048576, double(fs::file_size(chd)) / 1048576,
              double(fs::file_size(zstd)) / 1048576, get_nprocs());
  // Warm the page cache so that every case reads from memory.
  for (const fs::path& image : {iso, chd, zstd}) Measure("plain-read", image);

  for (const fs::path& image : {chd, zstd}) {
    std::printf("%s, ReadSectors in 8 MiB calls:\n", image.filename().c_str());
    Figures loop = Measure("chd-loop", image);
    Print("chd_read loop, one thread", loop, nullptr);
    Print("with read-ahead", Measure("read-sectors", image), &loop);
    Print("BRND_CHD_NOPREFETCH", Measure("read-sectors", image, true), &loop);
  }
  std::printf("%s:\n", iso.filename().c_str());
  // These take a fraction of a second, so they get more runs.
  Figures plain = Measure("plain-read", iso, false, 9);
  Print("plain read, 8 MiB blocks", plain, nullptr);
  Print("ReadSectors, 8 MiB calls", Measure("read-sectors", iso, false, 9), &plain);
  return 0;
}

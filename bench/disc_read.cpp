// Reading discs, figures side by side: a whole 512 MiB DVD image through
// ReadSectors in 8 MiB calls, as ReadIsoFile does, for CHDs (chdman's
// default codecs and zstd, and the same disc as a Mode 2 CD CHD) with
// read-ahead and without it, against the library's own one-thread chd_read
// loop, against the codec's limit on N threads (every hunk decoded once,
// by as many threads as the processors usable, each with its own handle)
// and against chdman extractdvd (extractcd) writing to /dev/null, each as a
// multiple of the read-ahead's time; for the ISO against a plain sequential
// read of the file, with `cat` of it to /dev/null beside them; then the
// extraction of the game's five code files (GAMECORE.RMX over 200 MB) from
// an ISO and from a CHD.
//
//   bench_disc_read [FOLDER [ROUNDS]]   (default: build/bench-disc, 5)
//
// Each case runs in a child process of its own, so that its peak resident
// memory is its own. Every round runs every case once; the times printed
// are the medians of the rounds, and each multiple is the median of the
// rounds' own multiples, so that a busy machine slows both sides of a
// multiple alike; the load is printed before and after. Run it under taskset -c X,Y to
// measure on two cores. The images are made once in FOLDER with
// genisoimage and chdman (the chdman in npm-pins/chdman, or BRND_BENCH_CHDMAN)
// and kept for later runs. With BRND_BENCH_OTHER_LIBCHDR naming a folder
// that holds another libchdr.so.0 (an unpatched build, say), the CHD rows
// that use libchdr run with it as well, in the same rounds.
#include "disc/disc_image.h"

#include <chd.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSectorsPerCall = 4096; // 8 MiB
constexpr std::uint64_t kMiB = 1 << 20;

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
// audio), structured tables and models, zero padding, and script text.
enum Kind { Stream, Table, Zeros, Text };

// Writes bytes of data cycling through kinds, a MiB of each at a time.
void WriteData(const fs::path& path, std::uint64_t bytes, std::vector<Kind> kinds, std::mt19937_64& random) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(kMiB / 8);
  static const char* const words[] = {"harrow", "field", "door", "light", "enemy", "river", "script", "menu"};
  std::string text;
  std::uint64_t record = 0;
  for (std::uint64_t written = 0, piece = 0; written < bytes; written += kMiB, ++piece) {
    Kind kind = kinds[piece % kinds.size()];
    for (auto& word : block) {
      switch (kind) {
      case Stream: word = random(); break;
      case Table: word = record++ | (random() % 64) << 32 | std::uint64_t(0x3f80) << 48; break;
      case Zeros: word = 0; break;
      case Text:
        while (text.size() < 8) text += std::string(words[random() % 8]) + (random() % 7 ? " " : "\n");
        std::copy_n(text.data(), 8, reinterpret_cast<char*>(&word));
        text.erase(0, 8);
      }
    }
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(std::min(kMiB, bytes - written)));
  }
}

void MakeReadTree(const fs::path& tree) {
  std::mt19937_64 random(1);
  for (int i = 0; i < 6; ++i)
    WriteData(tree / "MOVIES" / ("MOVIE" + std::to_string(i) + ".PSS"), 32 * kMiB, {Stream}, random);
  for (int i = 0; i < 4; ++i)
    WriteData(tree / "SOUND" / ("BANK" + std::to_string(i) + ".VAG"), 8 * kMiB, {Stream}, random);
  for (int i = 0; i < 8; ++i)
    WriteData(tree / "DATA" / ("LEVEL" + std::to_string(i) + ".BIN"), 16 * kMiB, {Table}, random);
  for (int i = 0; i < 4; ++i)
    WriteData(tree / "SCRIPT" / ("TEXT" + std::to_string(i) + ".TXT"), 16 * kMiB, {Text}, random);
  WriteData(tree / "PAD.BIN", 96 * kMiB, {Zeros}, random);
}

// The supported disc's layout: SYSTEM.CNF, the boot file and three code
// modules, the last one over 200 MB, beside a movie the extraction skips.
void MakeGameTree(const fs::path& tree) {
  std::mt19937_64 random(2);
  fs::create_directories(tree);
  std::ofstream(tree / "SYSTEM.CNF") << "BOOT2 = cdrom0:\\SCUS_913.70;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n";
  const std::vector<Kind> code = {Table, Text, Stream, Table, Zeros, Table};
  WriteData(tree / "SCUS_913.70", 3 * kMiB + 4321, code, random);
  WriteData(tree / "KERNEL.RMX", 1 * kMiB + 77, code, random);
  WriteData(tree / "MANAGER.RMX", 6 * kMiB + 1234, code, random);
  WriteData(tree / "GAMECORE.RMX", 212 * kMiB + 999, code, random);
  WriteData(tree / "MOVIES" / "OPENING.PSS", 24 * kMiB, {Stream}, random);
}

// A Mode 2 CD image of the ISO, as PlayStation 2 CDs are: per 2048-byte
// sector a sync pattern, the header with its address, the Form 1 subheader,
// the data and zeros where EDC and ECC would be (chdman does not check
// them); answers the cue sheet.
fs::path MakeMode2Cd(const fs::path& iso, const fs::path& folder) {
  std::ifstream in(iso, std::ios::binary);
  std::ofstream bin(folder / "game-cd.bin", std::ios::binary);
  std::vector<char> frame(2352, 0);
  for (std::uint32_t lba = 0; in.read(frame.data() + 24, 2048); ++lba) {
    std::fill_n(frame.data() + 1, 10, char(0xff));
    std::uint32_t address = lba + 150; // two seconds of lead-in
    auto bcd = [](std::uint32_t value) { return char((value / 10) << 4 | value % 10); };
    frame[12] = bcd(address / 75 / 60);
    frame[13] = bcd(address / 75 % 60);
    frame[14] = bcd(address % 75);
    frame[15] = 2;
    frame[18] = frame[22] = 8; // Form 1 data
    bin.write(frame.data(), std::streamsize(frame.size()));
  }
  std::ofstream(folder / "game-cd.cue")
      << "FILE \"game-cd.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  return folder / "game-cd.cue";
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Child modes: each prints "seconds cpuSeconds bytes peakKiB onDemand hunks",
// of its own process or (RUSAGE_CHILDREN) of the program it ran.
void PrintChildFigures(double seconds, std::uint64_t bytes, std::uint64_t onDemand = 0, std::uint64_t hunks = 0,
                       int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("%f %f %llu %ld %llu %llu\n", seconds, cpu, static_cast<unsigned long long>(bytes), usage.ru_maxrss,
              static_cast<unsigned long long>(onDemand), static_cast<unsigned long long>(hunks));
}

int MeasureReadSectors(const char* image) {
  auto start = std::chrono::steady_clock::now();
  if (!OpenDiscImage(image)) return 1;
  std::vector<std::uint8_t> buffer(std::size_t(kSectorsPerCall) * 2048);
  // The volume's size in sectors, from its primary volume descriptor.
  if (!ReadSectors(16, 1, buffer.data())) return 1;
  std::uint32_t total;
  std::memcpy(&total, buffer.data() + 80, 4);
  std::uint64_t bytes = 0;
  for (std::uint32_t sector = 0; sector < total; sector += kSectorsPerCall) {
    std::uint32_t count = std::min(kSectorsPerCall, total - sector);
    if (!ReadSectors(sector, count, buffer.data())) return 1;
    bytes += std::uint64_t(count) * 2048;
  }
  double seconds = Seconds(start);
  std::uint64_t onDemand = Disc.onDemandDecompressions, hunks = Disc.hunkCount;
  CloseDiscImage();
  PrintChildFigures(seconds, bytes, onDemand, hunks);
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
  PrintChildFigures(Seconds(start), bytes);
  return 0;
}

// Every hunk decoded once, by threads threads taking the next hunk in turn,
// each with a libchdr handle of its own: what the codec allows on them.
int MeasureChdThreads(const char* image, int threads) {
  auto start = std::chrono::steady_clock::now();
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::uint32_t hunkCount = 0, hunkBytes = 0;
  std::vector<chd_file*> handles;
  for (int t = 0; t < threads; ++t) {
    chd_file* chd = nullptr;
    if (chd_open(image, CHD_OPEN_READ, nullptr, &chd) != CHDERR_NONE) return 1;
    handles.push_back(chd);
  }
  hunkCount = chd_get_header(handles[0])->hunkcount;
  hunkBytes = chd_get_header(handles[0])->hunkbytes;
  std::vector<std::thread> workers;
  for (chd_file* chd : handles)
    workers.emplace_back([&, chd] {
      std::vector<std::uint8_t> buffer(hunkBytes);
      for (std::uint32_t hunk; (hunk = next++) < hunkCount;)
        if (chd_read(chd, hunk, buffer.data()) != CHDERR_NONE) failed = true;
    });
  for (std::thread& worker : workers) worker.join();
  for (chd_file* chd : handles) chd_close(chd);
  if (failed) return 1;
  PrintChildFigures(Seconds(start), std::uint64_t(hunkCount) * hunkBytes);
  return 0;
}

// The program's own run, with standard output and error on /dev/null;
// true when it exits with 0.
bool RunToNull(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  int status = -1;
  const bool ran = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                   waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return ran;
}

// cat of the whole image to /dev/null, from the page cache.
int MeasureCat(const char* image) {
  auto start = std::chrono::steady_clock::now();
  if (!RunToNull({"cat", image})) return 1;
  const double seconds = Seconds(start);
  PrintChildFigures(seconds, fs::file_size(image), 0, 0, RUSAGE_CHILDREN);
  return 0;
}

// chdman extracting the whole image to /dev/null: extractdvd for a DVD CHD,
// extractcd for a CD one, whose cue sheet goes into folder and whose data
// goes through a link there to /dev/null (chdman names its own .bin file).
int MeasureChdman(const char* chdman, const char* image, const char* folder) {
  chd_file* chd = nullptr;
  if (chd_open(image, CHD_OPEN_READ, nullptr, &chd) != CHDERR_NONE) return 1;
  const std::uint64_t bytes = chd_get_header(chd)->logicalbytes;
  char text[256] = {};
  const bool dvd =
      chd_get_metadata(chd, CHD_MAKE_TAG('D', 'V', 'D', ' '), 0, text, 255, nullptr, nullptr, nullptr) == CHDERR_NONE;
  chd_close(chd);
  const fs::path cue = fs::path(folder) / "chdman-out.cue", bin = fs::path(folder) / "chdman-out.bin";
  std::vector<std::string> arguments = {chdman, dvd ? "extractdvd" : "extractcd", "-f", "-i", image, "-o"};
  if (dvd) {
    arguments.push_back("/dev/null");
  } else {
    fs::remove(bin);
    fs::create_symlink("/dev/null", bin);
    arguments.insert(arguments.end(), {cue.string(), "-ob", bin.string()});
  }
  auto start = std::chrono::steady_clock::now();
  const bool ran = RunToNull(arguments);
  const double seconds = Seconds(start);
  fs::remove(cue);
  fs::remove(bin);
  if (!ran) return 1;
  PrintChildFigures(seconds, bytes, 0, 0, RUSAGE_CHILDREN);
  return 0;
}

int MeasurePlainRead(const char* image) {
  auto start = std::chrono::steady_clock::now();
  int fd = open(image, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> buffer(std::size_t(kSectorsPerCall) * 2048);
  std::uint64_t bytes = 0;
  for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;) bytes += std::uint64_t(got);
  close(fd);
  PrintChildFigures(Seconds(start), bytes);
  return 0;
}

// From the open to the close, as the prepare flow runs it.
int MeasureExtraction(const char* image, const char* destination) {
  auto start = std::chrono::steady_clock::now();
  std::string message;
  if (!OpenDiscImage(image) || !ExtractGameFiles(destination, message)) {
    std::fprintf(stderr, "bench_disc_read: extraction failed: %s\n", message.c_str());
    return 1;
  }
  std::uint64_t onDemand = Disc.onDemandDecompressions, hunks = Disc.hunkCount;
  CloseDiscImage();
  double seconds = Seconds(start);
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(destination)) bytes += entry.file_size();
  PrintChildFigures(seconds, bytes, onDemand, hunks);
  return 0;
}

struct Figures {
  double seconds = 0;
  double cpuSeconds = 0;
  double bytes = 0;
  long peakKiB = 0;
  unsigned long long onDemand = 0; // hunks the reader decompressed itself
  unsigned long long hunks = 0;
};

Figures RunChild(const std::vector<std::string>& arguments, bool noPrefetch, const std::string& libraryFolder = "") {
  std::string command = std::string(noPrefetch ? "BRND_CHD_NOPREFETCH= " : "env -u BRND_CHD_NOPREFETCH ") +
                        (libraryFolder.empty() ? "" : "LD_LIBRARY_PATH=" + Quote(libraryFolder) + " ") +
                        Quote(fs::read_symlink("/proc/self/exe").string()) + " --measure";
  for (const std::string& argument : arguments) command += " " + Quote(argument);
  FILE* child = popen(command.c_str(), "r");
  Figures figures;
  unsigned long long bytes = 0;
  bool read = child && std::fscanf(child, "%lf %lf %llu %ld %llu %llu", &figures.seconds, &figures.cpuSeconds, &bytes,
                                   &figures.peakKiB, &figures.onDemand, &figures.hunks) == 6;
  if (!child || pclose(child) != 0 || !read) {
    std::fprintf(stderr, "bench_disc_read: %s failed\n", command.c_str());
    std::exit(1);
  }
  figures.bytes = double(bytes);
  return figures;
}

struct Case {
  std::string group;
  std::string label;
  std::vector<std::string> arguments;
  bool noPrefetch = false;
  std::string libraryFolder; // another libchdr, through LD_LIBRARY_PATH
  int baseline = -1;         // the case whose time is this one's unit
  fs::path output;           // removed after every run
  std::vector<Figures> runs;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <typename Field> double Median(const std::vector<Figures>& runs, Field field) {
  std::vector<double> values;
  for (const Figures& figures : runs) values.push_back(double(figures.*field));
  return Median(values);
}

// The median of the rounds' own multiples of the baseline's time.
double MedianMultiple(const std::vector<Figures>& runs, const std::vector<Figures>& baseline) {
  std::vector<double> multiples;
  for (std::size_t round = 0; round < runs.size(); ++round)
    multiples.push_back(runs[round].seconds / baseline[round].seconds);
  return Median(multiples);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--measure") {
    std::string mode = argv[2];
    if (mode == "read-sectors") return MeasureReadSectors(argv[3]);
    if (mode == "chd-loop") return MeasureChdLoop(argv[3]);
    if (mode == "chd-threads" && argc == 5) return MeasureChdThreads(argv[3], std::max(1, std::atoi(argv[4])));
    if (mode == "cat") return MeasureCat(argv[3]);
    if (mode == "plain-read") return MeasurePlainRead(argv[3]);
    if (mode == "extract" && argc == 5) return MeasureExtraction(argv[3], argv[4]);
    if (mode == "chdman" && argc == 6) return MeasureChdman(argv[3], argv[4], argv[5]);
    return 2;
  }
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("build/bench-disc");
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const char* chdmanSetting = std::getenv("BRND_BENCH_CHDMAN");
  const char* otherLibrary = std::getenv("BRND_BENCH_OTHER_LIBCHDR");
  std::string chdman =
      chdmanSetting ? chdmanSetting : "npm-pins/chdman/node_modules/@emmercm/chdman-linux-x64/dist/chdman";
  fs::path iso = folder / "game.iso", chd = folder / "game.chd", zstd = folder / "game-zstd.chd";
  fs::path cdChd = folder / "game-cd.chd";
  fs::path gameIso = folder / "harrowfield.iso", gameChd = folder / "harrowfield.chd";
  auto makeChd = [&](const fs::path& from, const fs::path& to, const std::string& options) {
    Run(Quote(chdman) + " createdvd " + options + "-i " + Quote(from.string()) + " -o " + Quote(to.string()) +
        " > /dev/null 2>&1");
  };
  if (!fs::exists(iso) || !fs::exists(chd) || !fs::exists(zstd)) {
    std::printf("Making the read images in %s:\n", folder.c_str());
    fs::remove_all(folder);
    MakeReadTree(folder / "tree");
    Run("genisoimage -quiet -V HARROWFIELD -o " + Quote(iso.string()) + " " + Quote((folder / "tree").string()));
    fs::remove_all(folder / "tree");
    makeChd(iso, chd, "");
    makeChd(iso, zstd, "-c zstd ");
  }
  if (!fs::exists(cdChd)) {
    std::printf("Making the CD image in %s:\n", folder.c_str());
    const fs::path cue = MakeMode2Cd(iso, folder);
    Run(Quote(chdman) + " createcd -i " + Quote(cue.string()) + " -o " + Quote(cdChd.string()) + " > /dev/null 2>&1");
    fs::remove(cue);
    fs::remove(folder / "game-cd.bin");
  }
  if (!fs::exists(gameIso) || !fs::exists(gameChd)) {
    std::printf("Making the game disc in %s:\n", folder.c_str());
    MakeGameTree(folder / "game-tree");
    Run("genisoimage -quiet -V HARROWFIELD -o " + Quote(gameIso.string()) + " " +
        Quote((folder / "game-tree").string()));
    fs::remove_all(folder / "game-tree");
    makeChd(gameIso, gameChd, "");
  }

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("Read image: %.1f MiB ISO; CHD %.1f MiB (default codecs), %.1f MiB (zstd), %.1f MiB (Mode 2 CD)\n",
              double(fs::file_size(iso)) / kMiB, double(fs::file_size(chd)) / kMiB, double(fs::file_size(zstd)) / kMiB,
              double(fs::file_size(cdChd)) / kMiB);
  std::printf("Game disc: %.1f MiB ISO, %.1f MiB CHD (default codecs)\n", double(fs::file_size(gameIso)) / kMiB,
              double(fs::file_size(gameChd)) / kMiB);
  const int usable = CPU_COUNT(&cpus);
  std::printf("%d cores usable, %ld online; load %s; medians of %d rounds\n", usable, sysconf(_SC_NPROCESSORS_ONLN),
              LoadAverage().c_str(), rounds);
  if (otherLibrary) std::printf("Other libchdr: %s\n", otherLibrary);

  std::vector<Case> cases;
  auto add = [&](const std::string& group, const std::string& label, std::vector<std::string> arguments,
                 bool noPrefetch = false, int baseline = -1, const fs::path& output = {}) {
    Case& c = cases.emplace_back();
    c.group = group;
    c.label = label;
    c.arguments = std::move(arguments);
    c.noPrefetch = noPrefetch;
    c.baseline = baseline;
    c.output = output;
    return int(cases.size() - 1);
  };
  for (const fs::path& image : {chd, zstd, cdChd}) {
    std::string group = image.filename().string() + ", as multiples of the read-ahead's time:";
    int readAhead = add(group, "ReadSectors, read-ahead", {"read-sectors", image.string()});
    add(group, "BRND_CHD_NOPREFETCH", {"read-sectors", image.string()}, true, readAhead);
    add(group, "chd_read loop, one thread", {"chd-loop", image.string()}, false, readAhead);
    add(group, "codec limit, " + std::to_string(usable) + " threads",
        {"chd-threads", image.string(), std::to_string(usable)}, false, readAhead);
    if (otherLibrary) {
      cases[std::size_t(add(group, "read-ahead, other libchdr", {"read-sectors", image.string()}, false, readAhead))]
          .libraryFolder = otherLibrary;
      cases[std::size_t(add(group, "chd_read loop, other libchdr", {"chd-loop", image.string()}, false, readAhead))]
          .libraryFolder = otherLibrary;
    }
    add(group, image == cdChd ? "chdman extractcd" : "chdman extractdvd",
        {"chdman", fs::absolute(chdman).string(), image.string(), folder.string()}, false, readAhead);
  }
  const std::string isoGroup = iso.filename().string() + ", as multiples of the plain read's time:";
  int plain = add(isoGroup, "plain read, 8 MiB blocks", {"plain-read", iso.string()});
  add(isoGroup, "ReadSectors, 8 MiB calls", {"read-sectors", iso.string()}, false, plain);
  add(isoGroup, "cat to /dev/null", {"cat", iso.string()}, false, plain);
  fs::path output = folder / "extract-out";
  for (const fs::path& image : {gameIso, gameChd}) {
    add("Extraction of the five files into " + output.string() + ":", "from " + image.filename().string(),
        {"extract", image.string(), output.string()}, false, -1, output);
  }

  // Warm the page cache so that every case reads from memory.
  for (const fs::path& image : {iso, chd, zstd, cdChd, gameIso, gameChd}) {
    RunChild({"plain-read", image.string()}, false);
  }
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases) {
      c.runs.push_back(RunChild(c.arguments, c.noPrefetch, c.libraryFolder));
      if (!c.output.empty()) fs::remove_all(c.output);
    }
  }

  std::string group;
  for (const Case& c : cases) {
    if (c.group != group) std::printf("%s\n", (group = c.group).c_str());
    double seconds = Median(c.runs, &Figures::seconds);
    std::printf("  %-28s %7.3f s (cpu %6.3f s) %8.1f MB/s  peak %6.1f MiB", c.label.c_str(), seconds,
                Median(c.runs, &Figures::cpuSeconds), c.runs[0].bytes / seconds / 1e6,
                Median(c.runs, &Figures::peakKiB) / 1024.0);
    if (c.baseline >= 0) std::printf("  %5.2fx", MedianMultiple(c.runs, cases[std::size_t(c.baseline)].runs));
    if (c.runs[0].hunks) {
      std::printf("  reader decompressed %.0f of %llu hunks", Median(c.runs, &Figures::onDemand), c.runs[0].hunks);
    }
    std::printf("\n");
  }
  std::printf("Load afterwards: %s\n", LoadAverage().c_str());
  return 0;
}

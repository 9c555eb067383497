// The prepared game: the program the game builder puts into each build
// folder, beside data/ with the converted code modules and their index.
//
// Before main, procgate's processor check has already run (it is linked in
// as an object file of its own). The game answers --help and --version at
// once; otherwise it verifies every data file against data/index.txt (size
// and CRC-32; the index carries a CRC-32 of itself) and prints a banner with
// what the launcher handed over. A failure is told on standard error and, when
// a display is there, in an error box: a player who started from the menu has
// no console to read.
#include "procgate/failure_box.h"

#include <zlib.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Differs from the processor check's status 3, so whoever starts the game can tell the two
// refusals apart.
constexpr int kExitDamagedData = 4;

// One "file" line of the index: a bare name inside data/, with the size and CRC-32 that VerifyFile
// must find there.
struct DataFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::uint32_t crc = 0;
};

// The index once parsed. Lines other than "file" lines land in fields under their first word, a
// repeated word keeping its last value; files is never empty when ReadIndex succeeds.
struct GameData {
  std::map<std::string, std::string> fields;
  std::vector<DataFile> files;
};

// Goes by the running executable, not the current folder, so data/ is found wherever the game is
// started from. readlink adds no terminator, hence the explicit length; when it fails, the current
// folder stands in.
fs::path OwnFolder() {
  char target[4096];
  const ssize_t length = readlink("/proc/self/exe", target, sizeof target - 1);
  if (length <= 0) return ".";
  return fs::path(std::string(target, std::size_t(length))).parent_path();
}

std::optional<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Wants exactly eight characters, read as base 16 to the last one: "00001a2b" gives 6699, "1a2b"
// nothing.
std::optional<std::uint32_t> ParseHex32(const std::string& text) {
  if (text.size() != 8) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return std::nullopt;
  return std::uint32_t(value);
}

// Continues from crc, so a file can be fed in parts. zlib takes a 32-bit length, so larger input
// goes in pieces of at most 1 GiB: 2.5 GiB makes three calls. Size 0 returns crc unchanged.
std::uint32_t Crc32(const char* bytes, std::size_t size, std::uint32_t crc = 0) {
  while (size > 0) {
    const uInt piece = size > (1u << 30) ? (1u << 30) : uInt(size);
    crc = std::uint32_t(crc32(crc, reinterpret_cast<const Bytef*>(bytes), piece));
    bytes += piece;
    size -= piece;
  }
  return crc;
}

// Reads the index; on failure answers nothing and sets problem.
std::optional<GameData> ReadIndex(const fs::path& dataDir, std::string& problem) {
  const auto text = ReadWhole(dataDir / "index.txt");
  if (!text) {
    problem = "data/index.txt is missing";
    return std::nullopt;
  }
  const std::size_t checkAt = text->rfind("check ");
  // The check line must end the file: 6 characters of "check ", 8 hex digits and a newline make
  // the 15.
  const bool shaped = checkAt != std::string::npos && text->size() == checkAt + 15 && text->back() == '\n';
  const auto stored = shaped ? ParseHex32(text->substr(checkAt + 6, 8)) : std::nullopt;
  // The CRC covers only the bytes before the check line, and is compared before anything in them
  // is parsed.
  if (!stored || Crc32(text->data(), checkAt) != *stored) {
    problem = "data/index.txt does not match its check line";
    return std::nullopt;
  }
  GameData data;
  std::istringstream lines(text->substr(0, checkAt));
  std::string line;
  std::getline(lines, line);
  if (line != "brindlecast-game-data 1") {
    problem = "data/index.txt has an unknown format";
    return std::nullopt;
  }
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name == "file") {
      DataFile file;
      std::string crc;
      words >> file.name >> file.bytes >> crc;
      const auto value = ParseHex32(crc);
      // A missing word or a size that is no number leaves words failed. A slash is refused because
      // the name is joined to the data folder, which an absolute path would replace.
      if (!words || !value || file.name.find('/') != std::string::npos) {
        problem = "data/index.txt has a damaged file line";
        return std::nullopt;
      }
      file.crc = *value;
      data.files.push_back(file);
    } else {
      std::string value;
      // Takes the rest of the line, inner spaces included. A word with nothing after it stores an
      // empty value, which Field reports as "unknown".
      std::getline(words >> std::ws, value);
      data.fields[name] = value;
    }
  }
  // Without this, an index listing nothing would pass, since main's loop would have no file to
  // verify.
  if (data.files.empty()) {
    problem = "data/index.txt lists no data files";
    return std::nullopt;
  }
  return data;
}

bool VerifyFile(const fs::path& dataDir, const DataFile& file, std::string& problem) {
  std::ifstream in(dataDir / file.name, std::ios::binary);
  if (!in) {
    problem = "data/" + file.name + " is missing";
    return false;
  }
  // Reading in 1 MiB blocks keeps memory use the same for any file size.
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  std::uint32_t crc = 0;
  while (in) {
    in.read(buffer.data(), std::streamsize(buffer.size()));
    // The last read usually comes up short and fails the stream, yet its bytes still count: 2.5
    // MiB arrives as 1, 1 and 0.5. A read error also ends the loop and then shows as a wrong
    // total.
    const auto got = std::size_t(in.gcount());
    crc = Crc32(buffer.data(), got, crc);
    total += got;
  }
  if (total != file.bytes || crc != file.crc) {
    problem = "data/" + file.name + " does not match its record";
    return false;
  }
  return true;
}

// Accepts null so that --version can still answer when the index is unreadable.
std::string Field(const GameData* data, const std::string& name) {
  if (!data) return "unknown";
  const auto found = data->fields.find(name);
  return found == data->fields.end() || found->second.empty() ? "unknown" : found->second;
}

std::string EnvOrNotSet(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "(not set)";
}

// Tells the player why the game stops, on the console and in a box.
void ReportFailure(const std::string& message) {
  // Printed and flushed first, because the box holds the program until the player closes it.
  std::fprintf(stderr, "Harrowfield: %s\n", message.c_str());
  std::fflush(stderr);
  ShowFailureBox("Harrowfield", message.c_str());
}

void PrintHelp() {
  std::printf("Harrowfield, prepared for this computer by Brindlecast\n"
              "\n"
              "Game options:\n"
              "  --data-dir <folder>  Settings, saves and screenshots in this folder (the launcher gives it)\n"
              "  --version            Show the version and build of the game\n"
              "  --help               Show these options\n"
              "Other arguments are shown at start.\n");
}

} // namespace

int main(int argc, char** argv) {
  std::string dataFolder;
  std::vector<std::string> others;
  bool help = false, version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like, and the last use wins. As the final
    // argument, with no folder after it, it falls through to others.
    if (arg == "--data-dir" && i + 1 < argc) dataFolder = argv[++i];
    else if (arg == "--help" || arg == "-h" || arg == "/?") help = true;
    else if (arg == "--version") version = true;
    else others.push_back(arg);
  }
  if (help) {
    PrintHelp();
    return 0;
  }

  const fs::path dataDir = OwnFolder() / "data";
  std::string problem;
  const auto data = ReadIndex(dataDir, problem);
  // Comes after ReadIndex, which supplies the build id, but before problem is looked at: with a
  // damaged index it prints "unknown" and still exits 0.
  if (version) {
    std::printf("Harrowfield %s for Brindlecast, build %s\n", BRND_VERSION,
                Field(data ? &*data : nullptr, "buildId").c_str());
    return 0;
  }
  if (data) {
    // Stops at the first bad file, so problem names that one.
    for (const DataFile& file : data->files)
      if (!VerifyFile(dataDir, file, problem)) break;
  }
  // ReadIndex and VerifyFile set problem whenever they fail, so this one test covers both, and
  // data holds a value from here on.
  if (!problem.empty()) {
    ReportFailure("The game's data is damaged (" + problem +
                  "). Start Brindlecast once with --rebuild to prepare the game again.");
    return kExitDamagedData;
  }

  std::string arguments;
  // Quotes show where each argument ends: a b and c print as "a b" "c".
  for (const std::string& arg : others) arguments += (arguments.empty() ? "" : " ") + ("\"" + arg + "\"");
  std::printf("Harrowfield (disc %s), prepared by Brindlecast %s, build %s\n", Field(&*data, "serial").c_str(),
              Field(&*data, "version").c_str(), Field(&*data, "buildId").c_str());
  std::printf("  game data:         %zu files verified in %s\n", data->files.size(), dataDir.c_str());
  std::printf("  data folder:       %s\n", dataFolder.empty() ? "(not given)" : dataFolder.c_str());
  std::printf("  BRND_INSTALL_DIR:  %s\n", EnvOrNotSet("BRND_INSTALL_DIR").c_str());
  std::printf("  BRND_LAUNCHER_EXE: %s\n", EnvOrNotSet("BRND_LAUNCHER_EXE").c_str());
  std::printf("  other arguments:   %s\n", arguments.empty() ? "(none)" : arguments.c_str());
  return 0;
}

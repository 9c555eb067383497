// CHD fixtures made with chdman from ISO images.
//
// CD images go through a cue sheet: a 2352-byte track gets, per 2048-byte
// sector, the 12 sync bytes and a 4-byte header, then for Mode 1 the user
// data and 288 bytes of (unchecked) error correction, for Mode 2 an 8-byte
// subheader, the user data and 280 further bytes. A 2336-byte Mode 2 track
// is the same without sync and header.
#include "support/chd_fixtures.h"

#include "disc/disc.h"
#include "disc/disc_image.h"
#include "support/support.h"

#include <chd.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Makes CHD files from ISO images by running chdman, and derives broken ones by overwriting or
// cutting the bytes of good ones. The functions that create CHDs go through RunChdman, whose -f
// lets chdman replace an existing output. A failed run is recorded as a test failure but does not
// stop the caller, so later steps still run; SharedFixtures therefore looks for failures before it
// marks a folder as finished. The last functions serve the comparison with the disc reader:
// sectors read through it, the same sectors cut from the ISO, and its state once no CHD is open.
void RunChdman(std::vector<std::string> args, const std::string& chdman = ChdmanPath()) {
  args.insert(args.begin(), chdman);
  args.push_back("-f");
  ProcessResult result = RunProcess(args);
  if (result.exitCode != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    ADD_FAILURE() << "chdman failed (" << result.exitCode << "): " << line << "\n" << result.err;
  }
}

// Hunks of the CHD at path that chd_read refuses.
std::vector<std::uint32_t> FailingHunks(const fs::path& path) {
  std::vector<std::uint32_t> failing;
  chd_file* chd = nullptr;
  // A file that does not open at all gives an empty list, the same as an undamaged one, so
  // MakeDamagedChd moves on to its next place.
  if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &chd) != CHDERR_NONE) return failing;
  const chd_header* header = chd_get_header(chd);
  std::vector<std::uint8_t> buffer(header->hunkbytes);
  for (std::uint32_t hunk = 0; hunk < header->hunkcount; ++hunk) {
    if (chd_read(chd, hunk, buffer.data()) != CHDERR_NONE) failing.push_back(hunk);
  }
  chd_close(chd);
  return failing;
}

} // namespace

fs::path SharedFixtures(const std::string& name, const std::function<void(const fs::path&)>& make) {
  fs::path base = fs::path(BRND_TEST_BINARY_DIR) / "test-fixtures";
  fs::create_directories(base);
  // The lock file lies beside the folder, not in it, so that remove_all below cannot delete it
  // while other processes wait on it.
  int lock = open((base / (name + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock the fixtures " << name;
  fs::path folder = base / name;
  // The mark is written last. A folder without it comes from a run that failed or was interrupted,
  // and is built again from nothing.
  if (!fs::exists(folder / ".complete")) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    make(folder);
    // HasFailure also counts failures from earlier in the same test. The folder is then still
    // returned, but the next caller builds it again.
    if (!::testing::Test::HasFailure()) WriteFile(folder / ".complete", "");
  }
  // Closing the descriptor releases the lock and lets the next waiting process look for the mark.
  if (lock >= 0) close(lock);
  return folder;
}

std::string ChdmanPath() { return BRND_TEST_CHDMAN_DVD; }

std::string DebianChdmanPath() { return "/usr/bin/chdman"; }

void MakeMixedTree(const fs::path& folder, std::uint64_t totalBytes, unsigned seed) {
  static const char* const words[] = {"harrow", "field", "level", "texture", "sound", "model", "script",
                                      "enemy",  "door",  "light", "path",    "save",  "menu",  "river"};
  // The numbers are taken with % instead of a standard distribution, whose results may differ
  // between libraries, so a seed gives the same choices everywhere.
  std::mt19937_64 random(seed);
  std::uint64_t quarter = totalBytes / 4;
  std::string text, table, zeros(quarter, '\0'), noise;
  while (text.size() < quarter) {
    text += words[random() % std::size(words)];
    text += random() % 9 == 0 ? "\r\n" : " ";
  }
  text.resize(quarter);
  for (std::uint32_t record = 0; table.size() < quarter; ++record) {
    // A 16-byte record of a counter, a value below 16, a constant and three times the counter:
    // regular enough to compress, yet no two records in a row are equal.
    std::uint32_t fields[4] = {record, std::uint32_t(random() % 16), 0x3f800000u, record * 3};
    table.append(reinterpret_cast<const char*>(fields), sizeof fields);
  }
  table.resize(quarter);
  // The noise takes what the three quarters leave: for 10 bytes, quarter is 2 and the noise gets
  // 4. The loop adds 8 bytes at a time, so the resize below trims the excess.
  while (noise.size() < totalBytes - 3 * quarter) {
    std::uint64_t value = random();
    noise.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  noise.resize(totalBytes - 3 * quarter);
  WriteFile(folder / "SCRIPTS.TXT", text);
  WriteFile(folder / "DATA" / "TABLES.BIN", table);
  WriteFile(folder / "DATA" / "PAD.BIN", zeros);
  WriteFile(folder / "MOVIES" / "INTRO.PSS", noise);
}

void MakeDvdChd(const fs::path& iso, const fs::path& chd, const std::string& codec, std::uint32_t hunkBytes,
                const fs::path& parent) {
  std::vector<std::string> args = {"createdvd", "-i", iso.string(), "-o", chd.string()};
  if (!codec.empty()) args.insert(args.end(), {"-c", codec});
  if (hunkBytes) args.insert(args.end(), {"-hs", std::to_string(hunkBytes)});
  if (!parent.empty()) args.insert(args.end(), {"-op", parent.string()});
  RunChdman(args);
}

const char* CueTrackType(CdTrack track) {
  switch (track) {
  case CdTrack::Mode1_2048: return "MODE1/2048";
  case CdTrack::Mode1_2352: return "MODE1/2352";
  case CdTrack::Mode2_2352: return "MODE2/2352";
  case CdTrack::Mode2_2048: return "MODE2/2048";
  case CdTrack::Mode2_2336: return "MODE2/2336";
  }
  // Reached only by a value outside the enum.
  return "";
}

fs::path MakeCueBin(const fs::path& iso, const fs::path& folder, CdTrack track) {
  fs::create_directories(folder);
  fs::path bin = folder / "disc.bin";
  if (track == CdTrack::Mode1_2048 || track == CdTrack::Mode2_2048) {
    // These tracks hold bare 2048-byte sectors, so the ISO already is the track.
    fs::copy_file(iso, bin, fs::copy_options::overwrite_existing);
  } else {
    bool mode1 = track == CdTrack::Mode1_2352;
    bool cooked = track == CdTrack::Mode2_2336;
    std::string data = ReadFile(iso);
    std::string raw;
    raw.reserve(data.size() / 2048 * 2352);
    const std::string sync = std::string(1, '\0') + std::string(10, '\xff') + std::string(1, '\0');
    // Only whole sectors are converted: of 5000 bytes, two sectors are used and the last 904 bytes
    // dropped. Mode 1 adds up to 12 + 4 + 2048 + 288 = 2352 bytes, raw Mode 2 to 12 + 4 + 8 + 2048
    // + 280 = 2352, and without sync and header to 2336.
    for (std::size_t at = 0; at + 2048 <= data.size(); at += 2048) {
      if (!cooked) {
        raw += sync;
        // The length 3 is needed because the literal starts with a zero byte, at which a plain C
        // string would end.
        raw += std::string("\x00\x02\x00", 3) + (mode1 ? '\x01' : '\x02');
      }
      if (!mode1) raw += std::string(8, '\0');
      raw.append(data, at, 2048);
      raw += std::string(mode1 ? 288 : 280, '\0');
    }
    WriteFile(bin, raw);
  }
  fs::path cue = folder / "disc.cue";
  // The cue names the track file without a folder, so the two must stay side by side.
  WriteFile(cue,
            std::string("FILE \"disc.bin\" BINARY\n  TRACK 01 ") + CueTrackType(track) + "\n    INDEX 01 00:00:00\n");
  return cue;
}

void MakeCdChd(const fs::path& iso, const fs::path& chd, CdTrack track, const std::string& codec,
               const std::string& chdman) {
  // Named after the CHD, so that images made in the same folder do not share a disc.bin: a.chd
  // uses a.chd.cue-bin.
  fs::path folder = chd.parent_path() / (chd.filename().string() + ".cue-bin");
  fs::path cue = MakeCueBin(iso, folder, track);
  std::vector<std::string> args = {"createcd", "-i", cue.string(), "-o", chd.string()};
  if (!codec.empty()) args.insert(args.end(), {"-c", codec});
  RunChdman(args, chdman);
  fs::remove_all(folder);
}

void MakeRawChd(const fs::path& iso, const fs::path& chd, std::uint32_t hunkBytes, std::uint32_t unitBytes,
                const std::string& codec) {
  // A hunk must be a whole number of units; 4096 and 2048, as MakeDamagedChds passes, give two
  // units a hunk.
  RunChdman({"createraw", "-i", iso.string(), "-o", chd.string(), "-hs", std::to_string(hunkBytes), "-us",
             std::to_string(unitBytes), "-c", codec});
}

void SetChdUnitBytes(const fs::path& chd, std::uint32_t unitBytes) {
  // Only the header field changes. The hunks and the map stay as chdman wrote them for the old
  // unit size.
  PatchChdField(chd, kChdUnitBytesAt, unitBytes, 4);
}

void PatchChdField(const fs::path& chd, std::uint64_t offset, std::uint64_t value, unsigned bytes) {
  // Opened for reading and writing, because opening for output alone would empty the file.
  std::fstream file(chd, std::ios::binary | std::ios::in | std::ios::out);
  char big[8];
  // The highest byte comes first: 0x1000 in 4 bytes is written as 00 00 10 00. More than 8 bytes
  // would overrun big.
  for (unsigned i = 0; i < bytes; ++i) big[i] = char(value >> (8 * (bytes - 1 - i)));
  file.seekp(std::streamoff(offset));
  file.write(big, bytes);
  // A stream that failed to open stays failed through the seek and the write, so this one check
  // covers all three.
  if (!file) ADD_FAILURE() << "cannot patch " << chd;
}

namespace {

std::uint64_t ChdField(const std::string& bytes, std::uint64_t offset, unsigned width) {
  std::uint64_t value = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended into the higher bits; at() throws
  // when the field lies past the end.
  for (unsigned i = 0; i < width; ++i) value = value << 8 | std::uint8_t(bytes.at(offset + i));
  return value;
}

} // namespace

std::vector<DamagedChd> MakeDamagedChds(const fs::path& iso, const fs::path& folder) {
  fs::create_directories(folder);
  // Debian's chdman 0.251 makes the CD CHD whose inflated geometry crashed
  // older libchdr inside zlib; an uncompressed CHD is what older libchdr
  // opened with any hunk size, before a reader allocated its hunks.
  const fs::path cd = folder / "cd.chd.source";
  MakeCdChd(iso, cd, CdTrack::Mode2_2048, "", DebianChdmanPath());
  const fs::path raw = folder / "raw.chd.source";
  MakeRawChd(iso, raw, 4096, 2048, "none");
  const std::string cdBytes = ReadFile(cd);
  const std::string rawBytes = ReadFile(raw);

  std::vector<DamagedChd> written;
  // Each copy starts from the untouched bytes and is listed at once; the returned path lets the
  // caller patch it afterwards.
  auto copy = [&](const std::string& file, const std::string& what, bool readable, const std::string& bytes) {
    WriteFile(folder / file, bytes);
    written.push_back({file, what, readable});
    return folder / file;
  };
  // The next-entry offset lies 8 bytes into an entry, after 4 bytes of tag, 1 of flags and 3 of
  // length. With the entry at 1000, the field at 1008 is set to 1000, so the entry names itself as
  // its successor. The disc data is untouched, hence readable.
  const std::uint64_t metadata = ChdField(cdBytes, kChdMetaOffsetAt, 8);
  // The first metadata entry: tag, flags, length, then the next entry's offset.
  PatchChdField(copy("loop.chd", "metadata chain that loops back on itself", true, cdBytes), metadata + 8, metadata, 8);
  const fs::path x16 = copy("x16.chd", "CD CHD with hunk size and logical size times 16", false, cdBytes);
  // Hunk size and logical size grow by the same factor, so the number of hunks that follows from
  // them does not change and gives no hint of the damage.
  PatchChdField(x16, kChdHunkBytesAt, ChdField(cdBytes, kChdHunkBytesAt, 4) * 16, 4);
  PatchChdField(x16, kChdLogicalBytesAt, ChdField(cdBytes, kChdLogicalBytesAt, 8) * 16, 8);
  PatchChdField(copy("hunk-2gib.chd", "hunk size of 2 GiB", false, rawBytes), kChdHunkBytesAt, 0x80000000u, 4);
  // 1048576 + 2048 is 513 units of 2048 bytes, so the size is still a whole number of units.
  PatchChdField(copy("hunk-over-1mib.chd", "hunk size just above 1 MiB", false, rawBytes), kChdHunkBytesAt,
                1048576 + 2048, 4);
  copy("empty.chd", "empty file", false, "");
  copy("tag-only.chd", "only the first 16 bytes", false, cdBytes.substr(0, 16));
  // The offsets in the header remain and now point past the end of the file.
  copy("header-only.chd", "the header and nothing after it", false, cdBytes.substr(0, 124));
  copy("half.chd", "the first half of the file", false, cdBytes.substr(0, cdBytes.size() / 2));
  fs::remove(cd);
  fs::remove(raw);
  return written;
}

std::vector<std::uint32_t> MakeDamagedChd(const fs::path& good, const fs::path& damaged) {
  std::string bytes = ReadFile(good);
  // The compressed hunks lie between the 124-byte header and the map at the
  // end; try a few places until the damage makes a hunk undecodable.
  for (double at : {0.3, 0.45, 0.2, 0.6, 0.1, 0.7}) {
    // Each try starts from the good bytes, so the damage of earlier tries does not add up.
    std::string copy = bytes;
    std::size_t offset = std::size_t(double(copy.size()) * at);
    // Overwrites up to 16 bytes with a5, a4, a7, a6 and so on, stopping at the end of a short
    // file.
    for (std::size_t i = 0; i < 16 && offset + i < copy.size(); ++i) copy[offset + i] = char(0xa5 ^ i);
    WriteFile(damaged, copy);
    std::vector<std::uint32_t> failing = FailingHunks(damaged);
    if (!failing.empty()) return failing;
  }
  ADD_FAILURE() << "no damage made a hunk of " << good << " undecodable";
  return {};
}

std::string ReadImageSectors(std::uint32_t sector, std::uint32_t count) {
  std::string bytes(std::size_t(count) * 2048, '\0');
  // The image must already be open in the disc reader.
  if (!ReadSectors(sector, count, bytes.data())) return "";
  return bytes;
}

std::string IsoSectorsOf(const std::string& iso, std::uint32_t sector, std::uint32_t count) {
  // A range that runs past the end comes back shorter, while a start beyond the end makes substr
  // throw. Sector 16 starts at byte 32768.
  return iso.substr(std::size_t(sector) * 2048, std::size_t(count) * 2048);
}

void ExpectNoChdState() {
  EXPECT_EQ(Disc.chd.chd, nullptr);
  EXPECT_EQ(Disc.workerChd[0].chd, nullptr);
  EXPECT_EQ(Disc.workerChd[1].chd, nullptr);
  // joinable is false both for a worker never started and for one already joined, so this holds
  // after a close and with an ISO open.
  EXPECT_FALSE(Disc.workers[0].joinable());
  EXPECT_FALSE(Disc.workers[1].joinable());
  // The cache and the queue are shared with the workers, so they are read under the lock in case
  // one is still running after a failed check above.
  std::lock_guard lock(Disc.cacheLock);
  EXPECT_TRUE(Disc.hunkCache.empty());
  EXPECT_TRUE(Disc.readAheadQueue.empty());
  EXPECT_EQ(Disc.queuedUpTo, 0u);
  EXPECT_FALSE(Disc.stopWorkers);
}

} // namespace testing_support

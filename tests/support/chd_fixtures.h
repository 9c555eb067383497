// CHD images for the disc reader's tests and benchmark, made from ISO images
// with the real chdman: DVD and CD layouts, raw CHDs, CHDs that need a
// parent, and copies with one damaged hunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A folder of fixtures made once per build tree by make(folder) and shared
// by every test process after it (ctest runs each test in its own process).
// Processes that ask at the same time wait for the first one to finish.
// Change the name when the recipe changes.
std::filesystem::path SharedFixtures(const std::string& name,
                                     const std::function<void(const std::filesystem::path&)>& make);

// chdman 0.289, which has createdvd.
std::string ChdmanPath();

// Fills a folder with about totalBytes of files of the kinds a game disc
// holds: text, structured tables, zero padding and incompressible streams.
void MakeMixedTree(const std::filesystem::path& folder, std::uint64_t totalBytes, unsigned seed = 1);

// An empty codec means chdman's default codecs, hunkBytes 0 its default hunk
// size; a parent makes a CHD that only holds what differs from it.
void MakeDvdChd(const std::filesystem::path& iso, const std::filesystem::path& chd, const std::string& codec = "",
                std::uint32_t hunkBytes = 0, const std::filesystem::path& parent = {});

// Debian's chdman 0.251 (mame-tools), whose CD CHDs some faults need.
std::string DebianChdmanPath();

// The first (only) track of a cue sheet.
enum class CdTrack { Mode1_2048, Mode1_2352, Mode2_2352, Mode2_2048, Mode2_2336 };
const char* CueTrackType(CdTrack track);

// Writes folder/disc.bin (2048, 2336 or 2352 bytes per sector) and
// folder/disc.cue for the ISO; answers the cue path.
std::filesystem::path MakeCueBin(const std::filesystem::path& iso, const std::filesystem::path& folder, CdTrack track);
// An empty codec means chdman's default codecs.
void MakeCdChd(const std::filesystem::path& iso, const std::filesystem::path& chd, CdTrack track,
               const std::string& codec = "", const std::string& chdman = ChdmanPath());

// A CHD with neither DVD nor CD metadata.
void MakeRawChd(const std::filesystem::path& iso, const std::filesystem::path& chd, std::uint32_t hunkBytes,
                std::uint32_t unitBytes, const std::string& codec = "zlib");

// Rewrites the unit size in a CHD v5 header.
void SetChdUnitBytes(const std::filesystem::path& chd, std::uint32_t unitBytes);

// Overwrites bytes (1 to 8) big-endian bytes of a CHD file at offset.
void PatchChdField(const std::filesystem::path& chd, std::uint64_t offset, std::uint64_t value, unsigned bytes);

// CHD v5 header fields, at these byte offsets, big-endian.
inline constexpr std::uint64_t kChdLogicalBytesAt = 32; // 8 bytes
inline constexpr std::uint64_t kChdMetaOffsetAt = 48;   // 8 bytes
inline constexpr std::uint64_t kChdHunkBytesAt = 56;    // 4 bytes
inline constexpr std::uint64_t kChdUnitBytesAt = 60;    // 4 bytes

// A damaged copy of a CHD, of the kinds met in downloads folders and found
// by fuzzing: the file's name in the folder, and what is wrong with it.
struct DamagedChd {
  std::string file;
  std::string what;
  bool readable; // libchdr 0.3.0 still reads it correctly
};
// Writes the damaged copies of a disc into folder, made from the ISO with
// both chdmans; answers what was written.
std::vector<DamagedChd> MakeDamagedChds(const std::filesystem::path& iso, const std::filesystem::path& folder);

// Copies good to damaged with a few bytes of compressed data overwritten
// and answers the hunks that libchdr can no longer decompress (one or more;
// none when no damage was found to stick).
std::vector<std::uint32_t> MakeDamagedChd(const std::filesystem::path& good, const std::filesystem::path& damaged);

// count sectors of the open disc image from sector on, or "" when the read
// fails.
std::string ReadImageSectors(std::uint32_t sector, std::uint32_t count = 1);
// The same sectors cut from the bytes of an ISO image.
std::string IsoSectorsOf(const std::string& iso, std::uint32_t sector, std::uint32_t count = 1);

// Expects the reader to hold no CHD: no libchdr handle, no worker, an empty
// hunk cache and read-ahead queue (after a close, or with an ISO open).
void ExpectNoChdState();

} // namespace testing_support

// ISO 9660 file lookup on the open disc image: walks directory records from
// the root directory, reads no path tables and no Joliet or Rock Ridge data.
// The root directory is the one the open found in the volume descriptor; a
// closed image, or one that failed its volume check, has none and finds
// nothing.
//
// Paths may be written the way PlayStation 2 configuration files write them
// ("cdrom0:\DIR\NAME.EXT;1") or with forward slashes; names compare without
// regard to ASCII letter case. Directory records come from the disc, so every
// field is checked against the bytes actually read before it is used.
// Directories are scanned a few sectors at a time and the scan stops at the
// match, and files are read in bounded pieces, so that a damaged length costs
// neither gigabytes of memory nor a read of the whole image per lookup.
#include "disc/disc_image.h"

#include <algorithm>

namespace {

// A file or directory is read in pieces of at most this many sectors (8 MiB):
// the buffer then grows only as fast as the image really delivers data.
constexpr std::uint32_t kSectorsPerRead = 4096;
// Directories are scanned in pieces of this many sectors (32 KiB), which
// hold the whole directory of every real disc.
constexpr std::uint32_t kDirectorySectorsPerRead = 16;
constexpr std::size_t kRecordFixedBytes = 33;

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

// Reads the whole sectors that hold length bytes from firstSector on into
// bytes (which ends up a whole number of sectors long). A range that would
// run past the last addressable sector fails instead of wrapping around.
bool ReadExtentSectors(std::uint32_t firstSector, std::uint32_t length, std::vector<std::uint8_t>& bytes) {
  const std::uint64_t sectors = SectorsOf(length);
  if (!ExtentIsReadable(firstSector, sectors, kSectorsPerRead)) return false;
  bytes.clear();
  for (std::uint64_t done = 0; done < sectors;) {
    const auto count = std::uint32_t(std::min<std::uint64_t>(sectors - done, kSectorsPerRead));
    const std::size_t offset = bytes.size();
    bytes.resize(offset + std::size_t(count) * kSectorBytes);
    if (!ReadSectors(std::uint32_t(firstSector + done), count, bytes.data() + offset)) return false;
    done += count;
  }
  return true;
}

// Finds the record named component in the directory of length bytes at
// firstSector, which becomes the match's extent. The directory is read into
// a window of kDirectorySectorsPerRead sectors, moved on whenever the current
// record (at most 33 + 255 bytes) would run past its end.
bool FindRecord(std::uint32_t& firstSector, std::uint32_t& length, std::string_view component) {
  const std::uint64_t sectors = SectorsOf(length);
  const std::uint64_t dataBytes = sectors * kSectorBytes;
  if (!ExtentIsReadable(firstSector, sectors, kDirectorySectorsPerRead)) return false;

  std::vector<std::uint8_t> window;
  std::uint64_t windowStart = 0;
  std::uint64_t position = 0;
  while (position < length) {
    const std::uint64_t reach = std::min<std::uint64_t>(position + kRecordFixedBytes + 255, dataBytes);
    if (window.empty() || position < windowStart || reach > windowStart + window.size()) {
      windowStart = position / kSectorBytes * kSectorBytes;
      const std::uint64_t windowSector = windowStart / kSectorBytes;
      const auto count = std::uint32_t(std::min<std::uint64_t>(kDirectorySectorsPerRead, sectors - windowSector));
      window.resize(std::size_t(count) * kSectorBytes);
      if (!ReadSectors(firstSector + std::uint32_t(windowSector), count, window.data())) return false;
    }
    const std::size_t at = std::size_t(position - windowStart);
    const std::uint8_t recordLength = window[at];
    if (recordLength == 0) {
      // Records never cross a sector boundary; the rest of this sector is padding.
      position = position / kSectorBytes * kSectorBytes + kSectorBytes;
      continue;
    }
    if (position + kRecordFixedBytes > dataBytes) return false;
    const std::uint8_t* record = window.data() + at;
    const std::size_t identifierLength =
        std::size_t(std::min<std::uint64_t>(record[32], dataBytes - position - kRecordFixedBytes));
    std::string_view identifier(reinterpret_cast<const char*>(record + kRecordFixedBytes), identifierLength);
    identifier = identifier.substr(0, identifier.find(';'));
    // "." and ".." are recorded as the single bytes 0 and 1.
    const bool selfOrParent = identifier.size() == 1 && std::uint8_t(identifier[0]) <= 1;
    if (!selfOrParent && SameNameIgnoringCase(identifier, component)) {
      firstSector = LittleEndian32(record + 2);
      length = LittleEndian32(record + 10);
      return true;
    }
    position += recordLength;
  }
  return false;
}

} // namespace

bool ExtentIsReadable(std::uint32_t firstSector, std::uint64_t sectors, std::uint32_t sectorsPerPiece) {
  if (std::uint64_t(firstSector) + sectors > std::uint64_t(UINT32_MAX) + 1) return false;
  if (sectors <= sectorsPerPiece) return true;
  std::uint8_t last[kSectorBytes];
  return ReadSectors(std::uint32_t(firstSector + sectors - 1), 1, last);
}

bool FindIsoFile(std::string_view path, std::uint32_t& firstSector, std::uint32_t& length) {
  std::string name(path);
  if (auto colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
  if (auto semicolon = name.find(';'); semicolon != std::string::npos) name.erase(semicolon);
  std::replace(name.begin(), name.end(), '/', '\\');

  std::uint32_t sector = 0;
  std::uint32_t bytes = 0;
  {
    std::lock_guard lock(DiscLock);
    sector = Disc.rootDirSector;
    bytes = Disc.rootDirBytes;
  }

  std::size_t position = 0;
  do {
    position = name.find_first_not_of('\\', position);
    if (position == std::string::npos) return false;
    const std::size_t componentEnd = std::min(name.find('\\', position), name.size());
    const std::string_view component = std::string_view(name).substr(position, componentEnd - position);
    position = componentEnd;

    if (bytes == 0 || !FindRecord(sector, bytes, component)) return false;
  } while (position < name.size());
  firstSector = sector;
  length = bytes;
  return true;
}

bool ReadIsoFile(std::string_view path, std::vector<std::uint8_t>& bytes) {
  std::uint32_t firstSector = 0;
  std::uint32_t length = 0;
  if (!FindIsoFile(path, firstSector, length) || length == 0) return false;
  if (!ReadExtentSectors(firstSector, length, bytes)) return false;
  bytes.resize(length);
  return true;
}

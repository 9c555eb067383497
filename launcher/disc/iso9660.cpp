// ISO 9660 file lookup on the open disc image: walks directory records from
// the root directory, reads no path tables and no Joliet or Rock Ridge data.
// The root directory is the one the open found in the volume descriptor; a
// closed image, or one that failed its volume check, has none and finds
// nothing.
//
// Paths may be written the way PlayStation 2 configuration files write them
// ("cdrom0:\DIR\NAME.EXT;1") or with forward slashes; names compare without
// regard to ASCII letter case. Directory records come from the disc, so every
// field is checked against the bytes actually read before it is used, and
// extents are read in bounded pieces so that a damaged length cannot make us
// allocate gigabytes for an image of a few sectors.
#include "disc/disc_image.h"

#include <algorithm>

namespace {

// A file or directory is read in pieces of at most this many sectors (8 MiB):
// the buffer then grows only as fast as the image really delivers data.
constexpr std::uint32_t SectorsPerRead = 4096;
constexpr std::size_t RecordFixedBytes = 33;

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
  const std::uint64_t sectors = (std::uint64_t(length) + SectorBytes - 1) / SectorBytes;
  if (std::uint64_t(firstSector) + sectors > std::uint64_t(UINT32_MAX) + 1) return false;
  // An extent of more than one piece must end inside the image before a
  // buffer is grown for it: damaged lengths are mostly huge.
  if (sectors > SectorsPerRead) {
    std::uint8_t last[SectorBytes];
    if (!ReadSectors(std::uint32_t(firstSector + sectors - 1), 1, last)) return false;
  }
  bytes.clear();
  for (std::uint64_t done = 0; done < sectors;) {
    const auto count = std::uint32_t(std::min<std::uint64_t>(sectors - done, SectorsPerRead));
    const std::size_t offset = bytes.size();
    bytes.resize(offset + std::size_t(count) * SectorBytes);
    if (!ReadSectors(std::uint32_t(firstSector + done), count, bytes.data() + offset)) return false;
    done += count;
  }
  return true;
}

// Finds the record named component in one directory's data; length is the
// directory's recorded byte length, which may be shorter than the data.
bool FindRecord(const std::vector<std::uint8_t>& data, std::uint32_t length, std::string_view component,
                std::uint32_t& firstSector, std::uint32_t& extentLength) {
  const std::size_t end = std::min<std::size_t>(length, data.size());
  std::size_t position = 0;
  while (position < end) {
    const std::uint8_t recordLength = data[position];
    if (recordLength == 0) {
      // Records never cross a sector boundary; the rest of this sector is padding.
      position = position / SectorBytes * SectorBytes + SectorBytes;
      continue;
    }
    if (position + RecordFixedBytes > data.size()) return false;
    const std::uint8_t* record = data.data() + position;
    const std::size_t identifierStart = position + RecordFixedBytes;
    const std::size_t identifierLength = std::min<std::size_t>(record[32], data.size() - identifierStart);
    std::string_view identifier(reinterpret_cast<const char*>(data.data() + identifierStart), identifierLength);
    identifier = identifier.substr(0, identifier.find(';'));
    // "." and ".." are recorded as the single bytes 0 and 1.
    const bool selfOrParent = identifier.size() == 1 && std::uint8_t(identifier[0]) <= 1;
    if (!selfOrParent && SameNameIgnoringCase(identifier, component)) {
      firstSector = LittleEndian32(record + 2);
      extentLength = LittleEndian32(record + 10);
      return true;
    }
    position += recordLength;
  }
  return false;
}

} // namespace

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

  std::vector<std::uint8_t> directory;
  std::size_t position = 0;
  do {
    position = name.find_first_not_of('\\', position);
    if (position == std::string::npos) return false;
    const std::size_t componentEnd = std::min(name.find('\\', position), name.size());
    const std::string_view component = std::string_view(name).substr(position, componentEnd - position);
    position = componentEnd;

    if (bytes == 0 || !ReadExtentSectors(sector, bytes, directory)) return false;
    if (!FindRecord(directory, bytes, component, sector, bytes)) return false;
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

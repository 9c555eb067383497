// The listing of a downloaded package archive, read from its tar headers
// before anything is unpacked, and the checks that make it safe to hand to
// the system's tar: every name stays under one top folder, no link points
// out of it, and nothing but files, folders and links is in it.
//
// A tar stream is a run of 512-byte blocks: a header, then the member's data
// padded to a whole block. GNU tar names long paths and link targets in a
// member of their own ('L', 'K') just before the member they belong to;
// ustar headers split a long path into a prefix and a name. Extended (pax)
// headers, which could rename a member behind these checks, are refused with
// every other kind.
#include "install/install.h"

#include "files/files.h"
#include "update/swap_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;
// A long name or link target longer than this is no package's.
constexpr std::uint64_t kLongNameCap = 65536;

using Block = std::array<unsigned char, kBlock>;

enum class ReadResult { Full, End, Short, Failed };

// Reads the stream in large pieces and hands it out block by block.
struct BlockReader {
  int fd;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(std::size_t{1} << 16);
  std::size_t start = 0, end = 0;

  // Exactly one block; End when the stream ends before its first byte.
  ReadResult Next(Block& block) {
    std::size_t filled = 0;
    while (filled < kBlock) {
      if (start == end) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ReadResult::Failed;
        if (got == 0) return filled == 0 ? ReadResult::End : ReadResult::Short;
        start = 0;
        end = static_cast<std::size_t>(got);
      }
      const std::size_t take = std::min(kBlock - filled, end - start);
      std::memcpy(block.data() + filled, buffer.data() + start, take);
      start += take;
      filled += take;
    }
    return ReadResult::Full;
  }
};

std::string Field(const Block& block, std::size_t offset, std::size_t length) {
  const char* start = reinterpret_cast<const char*>(block.data()) + offset;
  return std::string(start, strnlen(start, length));
}

// An octal number field, or GNU's base-256 form (first byte's top bit set).
bool NumberField(const Block& block, std::size_t offset, std::size_t length, std::uint64_t& value) {
  value = 0;
  if (block[offset] & 0x80) {
    if (block[offset] != 0x80) return false; // negative, or too large for a package
    for (std::size_t i = 1; i < length; ++i) {
      if (value >> 56) return false;
      value = (value << 8) | block[offset + i];
    }
    return true;
  }
  std::size_t i = 0;
  while (i < length && block[offset + i] == ' ') ++i;
  bool digits = false;
  for (; i < length && block[offset + i] >= '0' && block[offset + i] <= '7'; ++i) {
    if (value >> 60) return false;
    value = value * 8 + (block[offset + i] - '0');
    digits = true;
  }
  for (; i < length; ++i)
    if (block[offset + i] != ' ' && block[offset + i] != '\0') return false;
  return digits;
}

bool ChecksumMatches(const Block& block) {
  std::uint64_t stored = 0;
  if (!NumberField(block, 148, 8, stored)) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  return stored == sum;
}

bool IsZeroBlock(const Block& block) {
  for (unsigned char byte : block)
    if (byte != 0) return false;
  return true;
}

// Reads the data of a member whole (a long name) or skips it.
ReadResult ReadData(BlockReader& reader, std::uint64_t size, std::string* into) {
  Block block;
  for (std::uint64_t left = (size + kBlock - 1) / kBlock * kBlock; left > 0; left -= kBlock) {
    const ReadResult result = reader.Next(block);
    if (result != ReadResult::Full) return result == ReadResult::End ? ReadResult::Short : result;
    if (into) {
      const std::uint64_t used = size - (into->size() < size ? into->size() : size);
      into->append(reinterpret_cast<const char*>(block.data()), used < kBlock ? used : kBlock);
    }
  }
  if (into) into->resize(strnlen(into->c_str(), into->size()));
  return ReadResult::Full;
}

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) parts.push_back({}); // a trailing slash leaves an empty name
  }
  return parts;
}

} // namespace

ListingResult ReadTarListing(int fd, std::vector<ArchiveMember>& members) {
  members.clear();
  std::string longName, longLink;
  bool haveLongName = false, haveLongLink = false;
  BlockReader reader{fd};
  Block block;
  for (;;) {
    const ReadResult read = reader.Next(block);
    if (read == ReadResult::Failed) return ListingResult::Damaged;
    if (read != ReadResult::Full) return ListingResult::CutShort;
    if (IsZeroBlock(block)) break;
    if (!ChecksumMatches(block)) return ListingResult::Damaged;
    ArchiveMember member;
    std::uint64_t mode = 0;
    if (!NumberField(block, 124, 12, member.size) || !NumberField(block, 100, 8, mode) || mode > 07777)
      return ListingResult::Damaged;
    member.mode = static_cast<std::uint32_t>(mode);
    member.type = static_cast<char>(block[156]);
    if (member.type == 'L' || member.type == 'K') {
      if (member.size > kLongNameCap) return ListingResult::Damaged;
      std::string& into = member.type == 'L' ? longName : longLink;
      into.clear();
      const ReadResult data = ReadData(reader, member.size, &into);
      if (data != ReadResult::Full) return data == ReadResult::Short ? ListingResult::CutShort : ListingResult::Damaged;
      (member.type == 'L' ? haveLongName : haveLongLink) = true;
      continue;
    }
    if (haveLongName) {
      member.name = longName;
    } else {
      member.name = Field(block, 0, 100);
      // A ustar header (magic "ustar" and a NUL) may carry a prefix; GNU
      // headers use those bytes for other things.
      if (std::memcmp(block.data() + 257, "ustar\0", 6) == 0) {
        const std::string prefix = Field(block, 345, 155);
        if (!prefix.empty()) member.name = prefix + "/" + member.name;
      }
    }
    member.linkTarget = haveLongLink ? longLink : Field(block, 157, 100);
    haveLongName = haveLongLink = false;
    if (member.type == '\0') member.type = '0';
    if (member.type == '5' && member.name.size() > 1 && member.name.back() == '/') member.name.pop_back();
    // Folders and links carry no data (GNU tar skips none for them either);
    // every other kind's is skipped to keep reading in step, and whatever it
    // is fails the package check.
    if (member.type != '5' && member.type != '2' && member.type != '1') {
      const ReadResult data = ReadData(reader, member.size, nullptr);
      if (data != ReadResult::Full) return data == ReadResult::Short ? ListingResult::CutShort : ListingResult::Damaged;
    }
    members.push_back(std::move(member));
  }
  if (haveLongName || haveLongLink) return ListingResult::Damaged;
  // What follows the end marker (the second zero block and the record's
  // padding) is read too, so that the decompressor sees its whole input.
  for (;;) {
    const ReadResult read = reader.Next(block);
    if (read == ReadResult::End) return ListingResult::Complete;
    if (read == ReadResult::Failed) return ListingResult::Damaged;
    if (read == ReadResult::Short) return ListingResult::CutShort;
  }
}

std::string CheckPackageListing(const std::vector<ArchiveMember>& members, std::string& topFolder) {
  topFolder.clear();
  bool topListed = false, launcher = false, contract = false;
  for (const ArchiveMember& member : members) {
    const std::string quoted = "\"" + member.name + "\"";
    if (member.type != '0' && member.type != '5' && member.type != '2')
      return "the entry " + quoted + " is neither a file, nor a folder, nor a link";
    if (member.name.empty() || member.name.front() == '/') return "it names the absolute path " + quoted;
    const std::vector<std::string_view> parts = Components(member.name);
    for (std::string_view part : parts)
      if (part.empty() || part == "." || part == "..") return "the name " + quoted + " climbs out or is not plain";
    if (topFolder.empty()) topFolder = std::string(parts[0]);
    if (parts[0] != topFolder) return "it holds more than one top folder (" + topFolder + " and " + quoted + ")";
    if (member.mode & 07000) return "the entry " + quoted + " would be set-user, set-group or sticky";
    if (parts.size() == 1) {
      if (member.type != '5') return "its top folder " + quoted + " is not a folder";
      topListed = true;
      continue;
    }
    if (parts.size() == 2 && !IsValidJournalName(parts[1]))
      return "the entry " + quoted + " takes a name reserved for the player's data or the update";
    if (member.type == '2') {
      // Resolved against the link's own folder, it must stay inside the top
      // folder at every step.
      if (member.linkTarget.empty() || member.linkTarget.front() == '/')
        return "the link " + quoted + " points out of the package";
      std::size_t depth = parts.size() - 2; // folders between the top folder and the link
      for (std::string_view part : Components(member.linkTarget)) {
        if (part.empty() || part == ".") continue;
        if (part != "..") {
          ++depth;
        } else if (depth-- == 0) {
          return "the link " + quoted + " points out of the package";
        }
      }
    }
    if (parts.size() == 2 && parts[1] == "launcher") launcher = member.type == '0';
    if (parts.size() == 3 && parts[1] == "builder" && parts[2] == "contract.json") contract = member.type == '0';
  }
  if (topFolder.empty()) return "it is empty";
  if (!topListed) return "its top folder " + topFolder + " is not listed as a folder";
  if (!launcher || !contract) return "it has no launcher or no builder/contract.json";
  return {};
}

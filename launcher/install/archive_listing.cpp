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
//
// The listing can be read from the very stream that is unpacked: each member
// is checked before a byte of it is handed on to tar, so tar never sees a
// member that the checks refuse. Links are checked against each other as
// well as alone, since tar resolves a later name through an earlier link.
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

bool WriteBytes(int fd, const unsigned char* bytes, std::size_t count) {
  return WriteAll(fd, std::string_view(reinterpret_cast<const char*>(bytes), count));
}

// Reads the stream in large pieces and hands it out block by block; a
// member's data is skipped, or passed on to the forward descriptor, without
// being looked at.
struct BlockReader {
  int fd;
  int forwardFd = -1;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(std::size_t{1} << 16);
  std::size_t start = 0, end = 0;
  bool forwardFailed = false;

  ReadResult Fill() {
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return ReadResult::Failed;
      if (got == 0) return ReadResult::End;
      start = 0;
      end = static_cast<std::size_t>(got);
      return ReadResult::Full;
    }
  }

  // Exactly one block; End when the stream ends before its first byte.
  ReadResult Next(Block& block) {
    std::size_t filled = 0;
    while (filled < kBlock) {
      if (start == end) {
        const ReadResult result = Fill();
        if (result == ReadResult::End) return filled == 0 ? ReadResult::End : ReadResult::Short;
        if (result != ReadResult::Full) return result;
      }
      const std::size_t take = std::min(kBlock - filled, end - start);
      std::memcpy(block.data() + filled, buffer.data() + start, take);
      start += take;
      filled += take;
    }
    return ReadResult::Full;
  }

  // Passes count bytes on to the forward descriptor (or drops them when
  // there is none). Between two pipes the bytes are moved by the kernel.
  ReadResult Pass(std::uint64_t count) {
    while (count > 0) {
      if (start == end && forwardFd >= 0) {
        const ssize_t moved = ::splice(fd, nullptr, forwardFd, nullptr, count, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (moved > 0) {
          count -= static_cast<std::uint64_t>(moved);
          continue;
        }
        if (moved == 0) return ReadResult::Short;
        if (errno == EINTR) continue;
        // Not two pipes: the bytes go through the buffer.
        if (errno != EINVAL) return ForwardOrReadFailed();
      }
      if (start == end) {
        const ReadResult result = Fill();
        if (result == ReadResult::End) return ReadResult::Short;
        if (result != ReadResult::Full) return result;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, end - start));
      if (forwardFd >= 0 && !WriteBytes(forwardFd, buffer.data() + start, take)) return Stopped();
      start += take;
      count -= take;
    }
    return ReadResult::Full;
  }

  bool Forward(const unsigned char* bytes, std::size_t count) {
    if (forwardFd < 0 || WriteBytes(forwardFd, bytes, count)) return true;
    Stopped();
    return false;
  }

  ReadResult Stopped() {
    forwardFailed = true;
    return ReadResult::Failed;
  }
  // A failed splice does not say which side failed: the reading side is
  // asked whether it still works.
  ReadResult ForwardOrReadFailed() {
    const int error = errno;
    if (error == EPIPE) return Stopped();
    errno = error;
    return ReadResult::Failed;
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

std::uint64_t PaddedSize(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// Reads the data of a long name whole, its blocks kept in raw as they came.
ReadResult ReadLongName(BlockReader& reader, std::uint64_t size, std::string& into, std::string& raw) {
  Block block;
  for (std::uint64_t left = PaddedSize(size); left > 0; left -= kBlock) {
    const ReadResult result = reader.Next(block);
    if (result != ReadResult::Full) return result == ReadResult::End ? ReadResult::Short : result;
    raw.append(reinterpret_cast<const char*>(block.data()), kBlock);
    const std::uint64_t used = size - (into.size() < size ? into.size() : size);
    into.append(reinterpret_cast<const char*>(block.data()), used < kBlock ? used : kBlock);
  }
  into.resize(strnlen(into.c_str(), into.size()));
  return ReadResult::Full;
}

ListingResult Failure(const BlockReader& reader, ReadResult result) {
  if (reader.forwardFailed) return ListingResult::NotPassedOn;
  return result == ReadResult::Short || result == ReadResult::End ? ListingResult::CutShort : ListingResult::Damaged;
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

ListingResult ReadTarListing(int fd, std::vector<ArchiveMember>& members, int forwardFd,
                             const std::function<bool(const ArchiveMember&)>& accept) {
  members.clear();
  std::string longName, longLink;
  std::string heldBlocks; // the long-name members, passed on with the member they name
  bool haveLongName = false, haveLongLink = false;
  BlockReader reader{fd, forwardFd};
  Block block;
  for (;;) {
    const ReadResult read = reader.Next(block);
    if (read != ReadResult::Full) return Failure(reader, read);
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
      heldBlocks.append(reinterpret_cast<const char*>(block.data()), kBlock);
      const ReadResult data = ReadLongName(reader, member.size, into, heldBlocks);
      if (data != ReadResult::Full) return Failure(reader, data);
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
    if (accept && !accept(member)) return ListingResult::Refused;
    if (!reader.Forward(reinterpret_cast<const unsigned char*>(heldBlocks.data()), heldBlocks.size()) ||
        !reader.Forward(block.data(), kBlock))
      return ListingResult::NotPassedOn;
    heldBlocks.clear();
    // Folders and links carry no data (GNU tar skips none for them either);
    // every other kind's is skipped to keep reading in step, and whatever it
    // is fails the package check.
    if (member.type != '5' && member.type != '2' && member.type != '1') {
      const ReadResult data = reader.Pass(PaddedSize(member.size));
      if (data != ReadResult::Full) return Failure(reader, data);
    }
    members.push_back(std::move(member));
  }
  if (haveLongName || haveLongLink) return ListingResult::Damaged;
  // The end marker and what follows it (the second zero block and the
  // record's padding) are read too, so that the decompressor sees its whole
  // input. tar may stop reading once it has the marker's two blocks.
  if (!reader.Forward(block.data(), kBlock)) return ListingResult::NotPassedOn;
  for (bool passing = forwardFd >= 0;;) {
    const ReadResult read = reader.Next(block);
    if (read == ReadResult::End) return ListingResult::Complete;
    if (read == ReadResult::Short) return ListingResult::CutShort;
    if (read == ReadResult::Failed) return ListingResult::Damaged;
    if (passing && !WriteBytes(forwardFd, block.data(), kBlock)) passing = false;
  }
}

// A link's target, resolved from the link's folder, must stay inside the
// top folder at every step and never pass through another link: tar would
// follow that one, and the lexical walk here would be wrong. The folders it
// passes through are noted, so that no later link may take their place.
std::string CheckLinkTarget(PackageCheck& check, const std::vector<std::string_view>& parts,
                            const ArchiveMember& member, const std::string& quoted) {
  const std::string pointsOut = "the link " + quoted + " points out of the package";
  if (member.linkTarget.empty() || member.linkTarget.front() == '/') return pointsOut;
  std::vector<std::string_view> at(parts.begin() + 1, parts.end() - 1); // its folder below the top folder
  const std::vector<std::string_view> steps = Components(member.linkTarget);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string_view step = steps[i];
    if (step.empty() || step == ".") continue;
    if (step != "..") {
      at.push_back(step);
    } else if (at.empty()) {
      return pointsOut;
    } else {
      at.pop_back();
    }
    std::string path = check.topFolder;
    for (std::string_view part : at) path.append("/").append(part);
    const bool last = i + 1 == steps.size();
    if (!last && check.links.count(path))
      return "the link " + quoted + " points through the link \"" + path + "\", which a package never does";
    if (!last || step == "..") check.traversed.insert(path);
  }
  return {};
}

std::string CheckPackageMember(PackageCheck& check, const ArchiveMember& member) {
  const std::string quoted = "\"" + member.name + "\"";
  if (member.type == 'x' || member.type == 'g')
    return "it carries extended (pax) headers, such as " + quoted +
           ", which Brindlecast's own archives never have: download the archive from the Brindlecast release again";
  if (member.type != '0' && member.type != '5' && member.type != '2')
    return "the entry " + quoted + " is neither a file, nor a folder, nor a link";
  if (member.name.empty() || member.name.front() == '/') return "it names the absolute path " + quoted;
  const std::vector<std::string_view> parts = Components(member.name);
  for (std::string_view part : parts)
    if (part.empty() || part == "." || part == "..") return "the name " + quoted + " climbs out or is not plain";
  if (check.topFolder.empty()) check.topFolder = std::string(parts[0]);
  if (parts[0] != check.topFolder)
    return "it holds more than one top folder (" + check.topFolder + " and " + quoted + ")";
  if (member.mode & 07000) return "the entry " + quoted + " would be set-user, set-group or sticky";
  if (parts.size() == 1) {
    if (member.type != '5') return "its top folder " + quoted + " is not a folder";
    check.topListed = true;
    return {};
  }
  if (!IsValidJournalName(parts[1])) {
    const std::string name(parts[1]);
    if (parts.size() == 2) return "the entry " + quoted + " takes a name reserved for the player's data or the update";
    return "the entry " + quoted + " lies in \"" + name +
           "\", a folder reserved for the player's data or the update, which a package never fills";
  }
  // Names that lead through a link, or a link in the place of a folder that
  // something else already passed through, would make tar write elsewhere.
  std::string path = check.topFolder;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    path.append("/").append(parts[i]);
    if (check.links.count(path))
      return "the entry " + quoted + " lies under the link \"" + path + "\", which a package never does";
    check.traversed.insert(path);
  }
  if (member.type == '2') {
    if (check.traversed.count(member.name) || check.links.count(member.name))
      return "the link " + quoted + " takes the place of a folder that other entries use";
    const std::string problem = CheckLinkTarget(check, parts, member, quoted);
    if (!problem.empty()) return problem;
    check.links.insert(member.name);
  }
  if (parts.size() == 2 && parts[1] == "launcher") check.launcher = member.type == '0';
  if (parts.size() == 3 && parts[1] == "builder" && parts[2] == "contract.json") check.contract = member.type == '0';
  return {};
}

std::string CheckPackageEnd(const PackageCheck& check) {
  if (check.topFolder.empty()) return "it is empty";
  if (!check.topListed) return "its top folder " + check.topFolder + " is not listed as a folder";
  if (!check.launcher || !check.contract) return "it has no launcher or no builder/contract.json";
  return {};
}

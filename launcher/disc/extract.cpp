// Extraction of the five files the game builder needs from the open disc
// image: SYSTEM.CNF, the boot executable it names and the three code modules.
//
// Each file is streamed through one reused buffer of a few MiB into a fresh
// "<name>.tmp" beside its final name, synced, and renamed over it, so that
// memory stays small whatever the files' sizes and a reader sees the old
// file or the whole new one. A failure removes the temporary file. The
// folder itself is not synced: a power cut may take the renames back, and
// the next preparation extracts the files again, since the builder checks
// them before it uses them.
//
// The boot file name comes from the disc, so it is used on disk only when it
// is a plain file name; anything that could leave the folder counts as a
// damaged image.
#include "disc/disc_image.h"

#include "files/files.h"

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSectorsPerPiece = 2048; // 4 MiB

enum class CopyResult { Copied, ReadFailed, WriteFailed };

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string ReadFailure(std::string_view name) {
  return "The disc image looks incomplete or damaged. Could not read " + std::string(name) +
         ". Make the image again from your original disc and try again.";
}

// Copies length bytes from firstSector on into path. The first piece is read
// before anything is created, so a file that cannot be read at all leaves
// the folder as it was.
CopyResult CopyDiscFile(std::uint32_t firstSector, std::uint32_t length, const fs::path& path, std::uint8_t* buffer) {
  const std::uint64_t sectors = SectorsOf(length);
  if (!ExtentIsReadable(firstSector, sectors, kSectorsPerPiece)) return CopyResult::ReadFailed;
  TemporaryFile temporary(path, TemporaryName::Fixed, SyncPolicy::Data);
  std::uint64_t left = length;
  for (std::uint64_t done = 0; done < sectors;) {
    const auto count = std::uint32_t(std::min<std::uint64_t>(sectors - done, kSectorsPerPiece));
    if (!ReadSectors(std::uint32_t(firstSector + done), count, buffer)) return CopyResult::ReadFailed;
    if (done == 0 && !temporary.Create()) return CopyResult::WriteFailed;
    const std::size_t bytes = std::size_t(std::min<std::uint64_t>(left, std::uint64_t(count) * kSectorBytes));
    if (!WriteAll(temporary.file.fd, std::string_view(reinterpret_cast<const char*>(buffer), bytes)))
      return CopyResult::WriteFailed;
    left -= bytes;
    done += count;
  }
  return temporary.MoveIntoPlace() ? CopyResult::Copied : CopyResult::WriteFailed;
}

} // namespace

bool ExtractGameFiles(const fs::path& destFolder, std::string& message) {
  std::error_code ignored; // a folder that cannot be made shows up as a failed write
  fs::create_directories(destFolder, ignored);

  const std::array<std::string, 5> names = {"SYSTEM.CNF", ReadBootFileName(), "KERNEL.RMX", "MANAGER.RMX",
                                            "GAMECORE.RMX"};
  // Left uninitialised, so that pages of the buffer are touched only as far
  // as the files need them (GCC 10, which builds the release, has no
  // make_unique_for_overwrite).
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::size_t(kSectorsPerPiece) * kSectorBytes]);
  for (const std::string& name : names) {
    if (!IsPlainFileName(name)) {
      message = ReadFailure("the boot file");
      return false;
    }
    std::uint32_t firstSector = 0;
    std::uint32_t length = 0;
    CopyResult result = CopyResult::ReadFailed;
    if (FindIsoFile(name, firstSector, length) && length > 0) {
      result = CopyDiscFile(firstSector, length, destFolder / name, buffer.get());
    }
    if (result == CopyResult::ReadFailed) {
      message = ReadFailure(name);
      return false;
    }
    if (result == CopyResult::WriteFailed) {
      message = "Could not write to " + destFolder.string() + ". Check that the drive is not full or read-only.";
      return false;
    }
  }
  return true;
}

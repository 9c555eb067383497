// The checks of a downloaded release archive that read it without
// unpacking anything: its SHA-256 against the checksum file beside it, and
// the size it unpacks to, from xz's own index. Both read the archive through
// the descriptor the installer opened, so that what is checked is the file
// that is then unpacked, whatever its name comes to stand for meanwhile.
#include "install/install.h"

#include "core/owned_fd.h"
#include "files/files.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace {

// Whether something may stand under the name: a link is not followed, and
// a name that cannot be looked at counts as there, to be read and found
// wanting.
bool MayBeThere(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// The checksum of the archive as sha256sum computes it; empty on failure,
// with the reason in errors.
std::string ComputeChecksum(int archiveFd, std::string& errors) {
  OwnedFd output(memfd_create("install-update-sha256", MFD_CLOEXEC));
  ToolRun child;
  if (output.fd < 0 || !StartTool({"sha256sum"}, archiveFd, output.fd, child)) {
    errors = std::strerror(errno);
    return {};
  }
  if (!FinishTool(child, errors)) {
    errors = "sha256sum: " + errors;
    return {};
  }
  return ReadBack(output.fd, 256).substr(0, 64);
}

} // namespace

ChecksumCheck CheckArchiveChecksum(const fs::path& archive, int archiveFd) {
  const std::string name = archive.filename().string();
  const fs::path own = archive.string() + ".sha256", sums = archive.parent_path() / "SHA256SUMS";
  ChecksumCheck check;
  std::string expected;
  if (MayBeThere(own)) {
    expected = ListedChecksum(ReadWholeFile(own), name);
    if (expected.empty()) check.ownFileSaysNothing = true;
    else check.source = own.filename().string();
  }
  if (check.source.empty() && MayBeThere(sums)) {
    expected = ListedChecksum(ReadWholeFile(sums), name);
    if (expected.empty()) {
      check.verdict = ChecksumVerdict::NotListed;
      return check;
    }
    check.source = "SHA256SUMS";
  }
  if (check.source.empty()) {
    check.verdict = ChecksumVerdict::NoFile;
    return check;
  }
  const std::string actual = ComputeChecksum(archiveFd, check.errors);
  if (actual.empty()) check.verdict = ChecksumVerdict::NotComputed;
  else check.verdict = actual == expected ? ChecksumVerdict::Matches : ChecksumVerdict::Differs;
  return check;
}

std::uint64_t UnpackedSize(int archiveFd) {
  OwnedFd output(memfd_create("install-update-xz-list", MFD_CLOEXEC));
  ToolRun child;
  std::string errors;
  // /dev/stdin: xz lists only named files, and the archive must be the one
  // that is open here.
  if (output.fd < 0 || !StartTool({"xz", "--robot", "--list", "/dev/stdin"}, archiveFd, output.fd, child) ||
      !FinishTool(child, errors))
    return 0;
  // "totals", streams, blocks, compressed size, uncompressed size, ...
  const std::string text = ReadBack(output.fd, 65536);
  const std::size_t line = text.rfind("totals\t");
  if (line == std::string::npos) return 0;
  std::size_t field = line;
  for (int i = 0; i < 4 && field != std::string::npos; ++i) field = text.find('\t', field + 1);
  if (field == std::string::npos) return 0;
  return std::strtoull(text.c_str() + field + 1, nullptr, 10);
}

// libFuzzer target for the ISO 9660 lookup and the boot file name over
// arbitrary image bytes. The input is the image from sector 16 on, so that
// the fuzzer shapes the volume descriptor and everything it points to; the
// first 16 sectors are zero and the last sector is padded with zeros. The
// image goes through a real file and OpenDiscImage, as a player's would.
#include "disc/disc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr std::size_t kSectorBytes = 2048;
constexpr std::size_t kMaxInputBytes = 1 << 20;

const std::string& ImagePath() {
  static const std::string path = [] {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/fuzz-iso-files-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    std::atexit([] { unlink(ImagePath().c_str()); });
    return pattern;
  }();
  return path;
}

bool WriteImage(const std::uint8_t* data, std::size_t size) {
  std::string image(16 * kSectorBytes, '\0');
  image.append(reinterpret_cast<const char*>(data), size);
  image.resize((image.size() + kSectorBytes - 1) / kSectorBytes * kSectorBytes, '\0');
  const int fd = open(ImagePath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, image.data(), image.size()) == ssize_t(image.size());
  close(fd);
  return written;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInputBytes || !WriteImage(data, size)) return 0;
  OpenDiscImage(ImagePath());
  std::uint32_t sector = 0, length = 0;
  for (const char* path : {"SYSTEM.CNF", "cdrom0:\\DIR\\SUB\\FILE.TXT;1", "/KERNEL.RMX", "\\\\A\\B\\C\\D"})
    FindIsoFile(path, sector, length);
  std::vector<std::uint8_t> bytes;
  ReadIsoFile("KERNEL.RMX", bytes);
  const std::string bootName = ReadBootFileName();
  if (!bootName.empty()) ReadIsoFile(bootName, bytes);
  WrongDiscMessage();
  CloseDiscImage();
  return 0;
}

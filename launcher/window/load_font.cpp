// Finding the one TrueType font the launcher draws with. No font is
// compiled in: the package's own fonts folder (which ships DejaVu Sans)
// comes first, then ./fonts, then the folders where the common
// distributions put Noto Sans and DejaVu Sans. A file that is not a regular
// file, is too large, or fails CheckFont counts as not there, and the next
// one is tried. Once loaded, the font's bytes stay in memory for the life of
// the process, because stb_truetype points into them.
#include "core/state.h"
#include "files/files.h"
#include "window/window_internal.h"

FontState LauncherFont;

namespace {

// Larger than any font the launcher looks for (DejaVu Sans is 0.75 MB, Noto
// Sans 0.6 MB), and small enough that a planted huge file is not read.
constexpr std::size_t kMaxFontBytes = std::size_t{32} << 20;

} // namespace

bool TakeFont(std::vector<unsigned char> bytes) {
  LauncherFont.fontLoaded = false;
  int fontStart = 0;
  if (!CheckFont(bytes, fontStart)) return false;
  LauncherFont.bytes = std::move(bytes);
  LauncherFont.fontLoaded = stbtt_InitFont(&LauncherFont.info, LauncherFont.bytes.data(), fontStart) != 0;
  return LauncherFont.fontLoaded;
}

void LoadFont() {
  const std::filesystem::path folders[] = {
      Startup.PackageDir / "fonts",
      "fonts",
      "/usr/share/fonts/noto",              // Arch
      "/usr/share/fonts/TTF",               // Arch, Void
      "/usr/share/fonts/truetype/dejavu",   // Debian, Ubuntu
      "/usr/share/fonts/truetype/noto",     // Debian, Ubuntu
      "/usr/share/fonts/google-noto",       // Fedora
      "/usr/share/fonts/dejavu-sans-fonts", // Fedora
      "/usr/share/fonts/dejavu",            // Gentoo, Alpine, older Fedora
      "/usr/share/fonts/truetype",          // openSUSE
  };
  for (const std::filesystem::path& folder : folders) {
    for (const char* name : {"NotoSans-Regular.ttf", "DejaVuSans.ttf"}) {
      const std::filesystem::path path = folder.string() + "/" + name;
      // Regular files only, opened without waiting: a FIFO or a device
      // under a font's name is passed over.
      const std::string text = ReadWholeFile(path, kMaxFontBytes);
      if (text.empty()) continue;
      if (TakeFont(std::vector<unsigned char>(text.begin(), text.end()))) {
        LauncherFont.path = path;
        return;
      }
    }
  }
}

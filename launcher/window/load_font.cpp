// Finding the one TrueType font the launcher draws with. No font is
// compiled in: the package's own fonts folder (which ships DejaVu Sans)
// comes first, then ./fonts, then the folders where the common
// distributions put Noto Sans and DejaVu Sans. Once loaded, the font's bytes
// stay in memory for the life of the process, because stb_truetype points
// into them.
#include "core/core.h"
#include "window/window_internal.h"

#include <cstdio>

FontState LauncherFont;

// The whole file, or an empty vector when it cannot be read.
static std::vector<unsigned char> ReadFontFile(const std::filesystem::path& path) {
  std::vector<unsigned char> bytes;
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return bytes;
  unsigned char chunk[64 * 1024];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  if (std::ferror(file)) bytes.clear();
  std::fclose(file);
  return bytes;
}

void LoadFont() {
  const std::filesystem::path folders[] = {
      Startup.PackageDir / "fonts", "fonts",
      "/usr/share/fonts/noto",                         // Arch
      "/usr/share/fonts/TTF",                          // Arch, Void
      "/usr/share/fonts/truetype/dejavu",              // Debian, Ubuntu
      "/usr/share/fonts/truetype/noto",                // Debian, Ubuntu
      "/usr/share/fonts/google-noto",                  // Fedora
      "/usr/share/fonts/dejavu-sans-fonts",            // Fedora
      "/usr/share/fonts/dejavu",                       // Gentoo, Alpine, older Fedora
      "/usr/share/fonts/truetype",                     // openSUSE
  };
  for (const std::filesystem::path& folder : folders) {
    for (const char* name : {"NotoSans-Regular.ttf", "DejaVuSans.ttf"}) {
      const std::filesystem::path path = folder.string() + "/" + name;
      std::vector<unsigned char> bytes = ReadFontFile(path);
      // Shorter than a font header: not a font, and too short for the
      // header checks to read safely.
      if (bytes.size() < 12) continue;
      LauncherFont.bytes = std::move(bytes);
      const int offset = stbtt_GetFontOffsetForIndex(LauncherFont.bytes.data(), 0);
      if (offset < 0) continue;
      if (stbtt_InitFont(&LauncherFont.info, LauncherFont.bytes.data(), offset)) {
        LauncherFont.FontLoaded = true;
        LauncherFont.path = path;
        return;
      }
    }
  }
}

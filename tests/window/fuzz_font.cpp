// Damaged fonts through the font check and one line of text: whatever the
// bytes, taking the font and measuring and drawing a line never reads or
// writes outside what it owns, trips an assertion or sizes an allocation
// from garbage.
//
// Input: a knobs byte, the length of the text (at most 64), the text, then
// the font. Knobs bit 0 clear: the rest is the font file itself. Set: the
// system's DejaVu Sans, cut after the length in the next three bytes (0: not
// cut), then with each following five bytes (a three-byte offset and a
// 16-bit value) written into it, so that deep damage to a real font is
// reached too. Bits 1 and 2 pick the pixel height.
//
// stb_truetype is compiled here from Debian's header with the sanitizers,
// so that its reads outside the font are seen, not only the crashes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "window/window_internal.h"

// After window_internal.h, which includes the declarations alone.
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

namespace {

const std::vector<unsigned char>& SystemDejaVu() {
  static const std::vector<unsigned char> bytes = [] {
    std::ifstream file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    std::vector<unsigned char> read((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (read.empty()) {
      std::fprintf(stderr, "fuzz_font needs /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf (fonts-dejavu-core)\n");
      std::abort();
    }
    return read;
  }();
  return bytes;
}

uint32_t Read24(const uint8_t* at) { return uint32_t(at[0]) << 16 | uint32_t(at[1]) << 8 | at[2]; }

std::vector<unsigned char> DamagedDejaVu(const uint8_t* data, size_t size) {
  std::vector<unsigned char> font = SystemDejaVu();
  if (size < 3) return font;
  if (const uint32_t cut = Read24(data); cut != 0) font.resize(std::min<size_t>(cut, font.size()));
  for (size_t at = 3; at + 5 <= size && !font.empty(); at += 5) {
    const size_t offset = Read24(data + at) % font.size();
    font[offset] = data[at + 3];
    if (offset + 1 < font.size()) font[offset + 1] = data[at + 4];
  }
  return font;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SDL_Surface* canvas = SDL_CreateRGBSurfaceWithFormat(0, 1280, 200, 32, SDL_PIXELFORMAT_ARGB8888);
  static SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(canvas);
  if (size < 2 || !renderer) return 0;
  const uint8_t knobs = data[0];
  const size_t textLength = std::min<size_t>({size_t(data[1]), 64, size - 2});
  const std::string text(reinterpret_cast<const char*>(data + 2), textLength);
  const uint8_t* rest = data + 2 + textLength;
  const size_t restSize = size - 2 - textLength;
  std::vector<unsigned char> font =
      (knobs & 1) ? DamagedDejaVu(rest, restSize) : std::vector<unsigned char>(rest, rest + restSize);
  const float pixelHeights[] = {1.0f, 12.0f, 28.0f, 120.0f};

  if (TakeFont(std::move(font))) {
    const float px = pixelHeights[(knobs >> 1) & 3];
    if (MeasureText(text, px) < 0) std::abort();
    LauncherWindow.renderer = renderer;
    DrawTextLine(text, 3, 5, PackColour(236, 238, 242), px);
    LauncherWindow.renderer = nullptr;
    // The next input brings another font: nothing drawn with this one stays.
    for (TextTexture& line : LauncherWindow.textTextures) SDL_DestroyTexture(line.texture);
    LauncherWindow.textTextures.clear();
  }
  LauncherFont.fontLoaded = false;
  return 0;
}

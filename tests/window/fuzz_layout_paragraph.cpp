// Wrapping and drawing arbitrary bytes: every line fits the width unless
// it is a single code point, and drawing a line never writes outside its
// bitmap. The first byte picks the size, the output width and the font.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "window/window_internal.h"

namespace {

// Bytes in the first character that drawing decodes.
size_t CodePointEnd(const std::string& text) {
  size_t end = 0;
  NextCodePoint(text, end);
  return end;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool fontFound = [] {
    LoadFont();
    return LauncherFont.fontLoaded;
  }();
  static SDL_Surface* canvas = SDL_CreateRGBSurfaceWithFormat(0, 640, 200, 32, SDL_PIXELFORMAT_ARGB8888);
  static SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(canvas);
  if (size == 0 || size > 2048) return 0; // screen texts are short
  const uint8_t knobs = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  LauncherFont.fontLoaded = fontFound && (knobs & 1);
  const int sizes[] = {12, 26, 44, 90};
  const int outputWidths[] = {8, 200, 960, 1280};
  const FrameMetrics metrics = ComputeFrameMetrics(outputWidths[(knobs >> 1) & 3], 800);
  const int px = ScaledSize(metrics, sizes[(knobs >> 3) & 3]);

  std::vector<TextLine> lines;
  int y = 0;
  LayoutParagraph(metrics, lines, y, text, sizes[(knobs >> 3) & 3], 0);
  if (lines.empty()) std::abort();
  for (const TextLine& line : lines) {
    if (!line.text.empty() && MeasureText(line.text, float(px)) > metrics.contentWidth &&
        CodePointEnd(line.text) != line.text.size())
      std::abort();
  }

  LauncherWindow.renderer = renderer;
  if (!lines.empty()) DrawTextLine(lines.front().text, 0, 0, PackColour(236, 238, 242), float(px));
  DrawTextLine(text.substr(0, 64), 3, 5, 0, float(px));
  LauncherWindow.renderer = nullptr;
  LauncherFont.fontLoaded = fontFound;
  return 0;
}

// Measuring and drawing one line of UTF-8 text with the loaded font.
//
// Each line is rasterised into a fresh coverage buffer and uploaded as a
// white texture, tinted to its colour as it is drawn; the renderer keeps the
// textures of the last few dozen lines, so that a screen redrawn while the
// builder reports progress, or a list whose selection moves, only rasterises
// the lines that changed. The bitmap is a
// quarter of the pixel height (plus 4 pixels) wider than the advances, so
// that glyphs reaching past their advance are not cut. Text that is not
// valid UTF-8 (a Latin-1 file name in a path) shows one replacement
// character per bad byte and loses nothing around it. The font passed
// CheckFont; what that cannot see (a glyph number past the font's glyphs, an
// outline that leaves its box, a line too wide for any texture) is left out
// here rather than handed to stb_truetype.
#include "window/window_internal.h"

#include <algorithm>
#include <cmath>

uint32_t NextCodePoint(const std::string& text, size_t& pos) {
  constexpr uint32_t kReplacement = 0xFFFD;
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const size_t start = pos++;
  const unsigned char lead = byte(start);
  if (lead < 0x80) return lead;
  int continuation;
  uint32_t value, smallest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1, value = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2, value = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3, value = lead & 0x07, smallest = 0x10000;
  } else {
    return kReplacement; // a stray continuation byte, or a lead no sequence has
  }
  size_t at = start + 1;
  for (; continuation > 0; --continuation, ++at) {
    if (at >= text.size() || (byte(at) & 0xC0) != 0x80) return kReplacement;
    value = value << 6 | (byte(at) & 0x3F);
  }
  // Over-long forms, surrogates and values past U+10FFFF are not characters.
  if (value < smallest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return kReplacement;
  pos = at;
  return value;
}

namespace {

// A line bitmap larger than this is not drawn (no window is wider, and a
// texture that large fails on most renderers anyway).
constexpr int64_t kMaxLineWidth = 16384;
constexpr float kMaxPixelHeight = 2048.0f;

// The glyph for a code point. A character map may name glyphs past the
// font's glyph count, which stb_truetype would look up in its metrics
// regardless: those show the missing-glyph box.
int FontGlyph(uint32_t codePoint) {
  const int glyph = stbtt_FindGlyphIndex(&LauncherFont.info, int(codePoint));
  return glyph < LauncherFont.info.numGlyphs ? glyph : 0;
}

// Whether every point of the outline lies inside the glyph's box, so that
// the rasteriser only ever sees edges inside the bitmap it fills.
bool OutlineInsideBox(const stbtt_fontinfo& info, int glyph, const stbtt_vertex* vertices, int count) {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (!stbtt_GetGlyphBox(&info, glyph, &x0, &y0, &x1, &y1)) return count == 0;
  const auto inside = [&](int x, int y) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; };
  for (int i = 0; i < count; ++i) {
    const stbtt_vertex& v = vertices[i];
    if (!inside(v.x, v.y)) return false;
    if ((v.type == STBTT_vcurve || v.type == STBTT_vcubic) && !inside(v.cx, v.cy)) return false;
    if (v.type == STBTT_vcubic && !inside(v.cx1, v.cy1)) return false;
  }
  return true;
}

} // namespace

int MeasureText(const std::string& text, float pixelHeight) {
  if (!LauncherFont.fontLoaded) return int(double(pixelHeight) * double(text.size()) * 0.5);
  const float scale = stbtt_ScaleForPixelHeight(&LauncherFont.info, pixelHeight);
  float advances = 0.0f;
  for (size_t pos = 0; pos < text.size();) {
    int advance = 0;
    stbtt_GetGlyphHMetrics(&LauncherFont.info, FontGlyph(NextCodePoint(text, pos)), &advance, nullptr);
    advances += float(advance) * scale;
  }
  // Far beyond any line that is drawn, and still an int.
  return int(std::min(std::ceil(double(advances)), double(1 << 30))) + int(pixelHeight * 0.25f);
}

namespace {

constexpr size_t kMaxTextTextures = 64;

TextTexture RenderTextLine(SDL_Renderer* renderer, const std::string& text, float pixelHeight) {
  TextTexture line{text, pixelHeight};
  if (!(pixelHeight > 0.0f && pixelHeight <= kMaxPixelHeight)) return line;
  const stbtt_fontinfo& info = LauncherFont.info;
  int ascent = 0, descent = 0;
  stbtt_GetFontVMetrics(&info, &ascent, &descent, nullptr);
  const float scale = stbtt_ScaleForPixelHeight(&info, pixelHeight);

  // A first glyph that reaches left of the pen is shifted right, not cut.
  size_t pos = 0;
  int x0, y0, x1, y1;
  stbtt_GetGlyphBitmapBox(&info, FontGlyph(NextCodePoint(text, pos)), scale, scale, &x0, &y0, &x1, &y1);
  const int shift = x0 < 0 ? -x0 : 0;

  // The font check bounds boxes and advances by the line height, so these
  // are bounded by the pixel height and the text's length.
  const int64_t wide = int64_t(MeasureText(text, pixelHeight)) + shift + 4;
  if (wide > kMaxLineWidth) return line;
  const int width = int(wide);
  const int height = int(std::ceil(float(ascent - descent) * scale)) + 4;
  std::vector<unsigned char> coverage(size_t(width) * size_t(height), 0);
  const int baseline = int(std::ceil(float(ascent) * scale)) + 1;

  float penX = float(shift);
  for (pos = 0; pos < text.size();) {
    const int glyph = FontGlyph(NextCodePoint(text, pos));
    int advance = 0;
    stbtt_GetGlyphHMetrics(&info, glyph, &advance, nullptr);
    stbtt_GetGlyphBitmapBox(&info, glyph, scale, scale, &x0, &y0, &x1, &y1);
    const int column = int(penX) + x0, row = baseline + y0;
    if (x0 < x1 && y0 < y1 && column >= 0 && row >= 0 && int(penX) + x1 <= width && baseline + y1 <= height) {
      // What stbtt_MakeGlyphBitmap does, with the outline checked first.
      stbtt_vertex* vertices = nullptr;
      const int count = stbtt_GetGlyphShape(&info, glyph, &vertices);
      if (OutlineInsideBox(info, glyph, vertices, count)) {
        stbtt__bitmap target{x1 - x0, y1 - y0, width, &coverage[size_t(row) * size_t(width) + size_t(column)]};
        stbtt_Rasterize(&target, 0.35f, vertices, count, scale, scale, 0.0f, 0.0f, x0, y0, 1, nullptr);
      }
      stbtt_FreeShape(&info, vertices);
    }
    penX += float(advance) * scale;
  }

  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!surface) return line;
  const Uint32 rgb = 0xFFFFFF;
  for (int row = 0; row < height; ++row) {
    Uint32* pixels = reinterpret_cast<Uint32*>(static_cast<unsigned char*>(surface->pixels) + row * surface->pitch);
    for (int column = 0; column < width; ++column)
      pixels[column] = Uint32(coverage[size_t(row) * size_t(width) + size_t(column)]) << 24 | rgb;
  }
  line.texture = SDL_CreateTextureFromSurface(renderer, surface);
  SDL_FreeSurface(surface);
  if (line.texture) SDL_SetTextureBlendMode(line.texture, SDL_BLENDMODE_BLEND);
  line.width = width;
  line.height = height;
  return line;
}

// The line's texture, made now or kept from an earlier frame; null when it
// cannot be made.
const TextTexture* FindTextTexture(SDL_Renderer* renderer, const std::string& text, float pixelHeight) {
  std::vector<TextTexture>& kept = LauncherWindow.textTextures;
  const uint64_t use = ++LauncherWindow.textUses;
  for (TextTexture& line : kept) {
    if (line.pixelHeight == pixelHeight && line.text == text) {
      line.lastUse = use;
      return &line;
    }
  }
  TextTexture made = RenderTextLine(renderer, text, pixelHeight);
  if (!made.texture) return nullptr;
  made.lastUse = use;
  if (kept.size() < kMaxTextTextures) {
    kept.push_back(std::move(made));
    return &kept.back();
  }
  TextTexture& oldest = *std::min_element(
      kept.begin(), kept.end(), [](const TextTexture& a, const TextTexture& b) { return a.lastUse < b.lastUse; });
  SDL_DestroyTexture(oldest.texture);
  oldest = std::move(made);
  return &oldest;
}

} // namespace

bool TextLineKept(const std::string& text, float pixelHeight) {
  if (!LauncherFont.fontLoaded || text.empty()) return true;
  for (const TextTexture& line : LauncherWindow.textTextures)
    if (line.pixelHeight == pixelHeight && line.text == text) return true;
  return false;
}

size_t KeptTextLines() { return kMaxTextTextures; }

void DrawTextLine(const std::string& text, int x, int y, uint32_t colour, float pixelHeight) {
  SDL_Renderer* renderer = LauncherWindow.renderer;
  if (!LauncherFont.fontLoaded || text.empty() || !renderer) return;
  const TextTexture* line = FindTextTexture(renderer, text, pixelHeight);
  if (!line) return;
  SDL_SetTextureColorMod(line->texture, Uint8(colour & 0xFF), Uint8(colour >> 8 & 0xFF), Uint8(colour >> 16 & 0xFF));
  const SDL_Rect target{x, y, line->width, line->height};
  SDL_RenderCopy(renderer, line->texture, nullptr, &target);
}

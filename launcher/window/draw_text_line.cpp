// Measuring and drawing one line of UTF-8 text with the loaded font.
//
// Each line is rasterised into a fresh coverage buffer and uploaded as a
// texture; the renderer keeps the textures of the last few dozen lines, so
// that a screen redrawn while the builder reports progress only rasterises
// the lines that changed. The bitmap is a
// quarter of the pixel height (plus 4 pixels) wider than the advances, so
// that glyphs reaching past their advance are not cut. Text that is not
// valid UTF-8 (a Latin-1 file name in a path) shows one replacement
// character per bad byte and loses nothing around it.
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

int MeasureText(const std::string& text, float pixelHeight) {
  if (!LauncherFont.FontLoaded) return int(double(pixelHeight) * double(text.size()) * 0.5);
  const float scale = stbtt_ScaleForPixelHeight(&LauncherFont.info, pixelHeight);
  float advances = 0.0f;
  for (size_t pos = 0; pos < text.size();) {
    int advance = 0;
    stbtt_GetGlyphHMetrics(&LauncherFont.info, stbtt_FindGlyphIndex(&LauncherFont.info, int(NextCodePoint(text, pos))),
                           &advance, nullptr);
    advances += float(advance) * scale;
  }
  return int(std::ceil(advances)) + int(pixelHeight * 0.25f);
}

namespace {

constexpr size_t MaxTextTextures = 64;

TextTexture RenderTextLine(SDL_Renderer* renderer, const std::string& text, uint32_t colour, float pixelHeight) {
  TextTexture line{text, colour, pixelHeight};
  const stbtt_fontinfo& info = LauncherFont.info;
  int ascent = 0, descent = 0;
  stbtt_GetFontVMetrics(&info, &ascent, &descent, nullptr);
  const float scale = stbtt_ScaleForPixelHeight(&info, pixelHeight);

  // A first glyph that reaches left of the pen is shifted right, not cut.
  size_t pos = 0;
  int x0, y0, x1, y1;
  stbtt_GetGlyphBitmapBox(&info, stbtt_FindGlyphIndex(&info, int(NextCodePoint(text, pos))), scale, scale, &x0, &y0,
                          &x1, &y1);
  const int shift = x0 < 0 ? -x0 : 0;

  const int width = MeasureText(text, pixelHeight) + shift + 4;
  const int height = int(std::ceil(float(ascent - descent) * scale)) + 4;
  std::vector<unsigned char> coverage(size_t(width) * size_t(height), 0);
  const int baseline = int(std::ceil(float(ascent) * scale)) + 1;

  float penX = float(shift);
  for (pos = 0; pos < text.size();) {
    const int glyph = stbtt_FindGlyphIndex(&info, int(NextCodePoint(text, pos)));
    int advance = 0;
    stbtt_GetGlyphHMetrics(&info, glyph, &advance, nullptr);
    stbtt_GetGlyphBitmapBox(&info, glyph, scale, scale, &x0, &y0, &x1, &y1);
    const int column = int(penX) + x0, row = baseline + y0;
    if (x0 < x1 && y0 < y1 && column >= 0 && row >= 0 && int(penX) + x1 <= width && baseline + y1 <= height)
      stbtt_MakeGlyphBitmap(&info, &coverage[size_t(row) * size_t(width) + size_t(column)], x1 - x0, y1 - y0, width,
                            scale, scale, glyph);
    penX += float(advance) * scale;
  }

  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!surface) return line;
  const Uint32 rgb = (colour & 0xFF) << 16 | (colour >> 8 & 0xFF) << 8 | (colour >> 16 & 0xFF);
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
const TextTexture* FindTextTexture(SDL_Renderer* renderer, const std::string& text, uint32_t colour,
                                   float pixelHeight) {
  std::vector<TextTexture>& kept = LauncherWindow.textTextures;
  const uint64_t use = ++LauncherWindow.textUses;
  for (TextTexture& line : kept) {
    if (line.colour == colour && line.pixelHeight == pixelHeight && line.text == text) {
      line.lastUse = use;
      return &line;
    }
  }
  TextTexture made = RenderTextLine(renderer, text, colour, pixelHeight);
  if (!made.texture) return nullptr;
  made.lastUse = use;
  if (kept.size() < MaxTextTextures) {
    kept.push_back(std::move(made));
    return &kept.back();
  }
  TextTexture& oldest =
      *std::min_element(kept.begin(), kept.end(), [](const TextTexture& a, const TextTexture& b) {
        return a.lastUse < b.lastUse;
      });
  SDL_DestroyTexture(oldest.texture);
  oldest = std::move(made);
  return &oldest;
}

} // namespace

void DrawTextLine(const std::string& text, int x, int y, uint32_t colour, float pixelHeight) {
  SDL_Renderer* renderer = LauncherWindow.renderer;
  if (!LauncherFont.FontLoaded || text.empty() || !renderer) return;
  const TextTexture* line = FindTextTexture(renderer, text, colour, pixelHeight);
  if (!line) return;
  const SDL_Rect target{x, y, line->width, line->height};
  SDL_RenderCopy(renderer, line->texture, nullptr, &target);
}

// Checking a font file before stb_truetype is given it.
//
// stb_truetype trusts every offset and count in a font: a file cut short (a
// damaged or half-extracted download) makes it read far past the bytes, or
// size a bitmap from garbage metrics. CheckFont walks everything the
// launcher's text drawing makes stb read (the table directory, head, hhea,
// maxp, hmtx, the Unicode cmap subtable that stb picks, loca, and every
// glyph's outline in glyf) and answers true only when all of it lies inside
// its table and every table inside the file, the glyph nesting is finite,
// and glyph boxes and advances stay within a few line heights, so that
// every size derived from them at a pixel height is bounded.
//
// Only TrueType outlines are taken. stb reads a CFF table as if it ran on
// for 512 MiB whatever its real length; both fonts the launcher looks for
// ship with TrueType outlines.
#include "window/window_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Glyph boxes and advances within this many line heights (ascent minus
// descent): every font of Debian's fonts-dejavu-core and fonts-noto-core
// stays within 4, the Sans ones within 3.
constexpr int64_t kMaxGlyphExtent = 16;
// Outline points one glyph may expand to, nested components included.
constexpr uint64_t kMaxGlyphVertices = uint64_t{1} << 16;
// Components within components; real fonts use two or three levels.
constexpr int kMaxGlyphNesting = 8;

uint16_t U16(const unsigned char* at) { return uint16_t(at[0] << 8 | at[1]); }
int16_t S16(const unsigned char* at) { return int16_t(U16(at)); }
uint32_t U32(const unsigned char* at) {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

// One table as the directory gives it; data is null when it is missing.
struct Table {
  const unsigned char* data = nullptr;
  uint64_t length = 0;
  // Whether count bytes from at lie inside the table.
  bool Holds(uint64_t at, uint64_t count) const { return data && at <= length && count <= length - at; }
};

struct Font {
  const unsigned char* data = nullptr;
  uint64_t size = 0;
  uint64_t start = 0;
  uint16_t tables = 0;
};

// The first directory entry with the tag, as stb_truetype finds it; an
// offset of 0 counts as missing there too. False when the table runs past
// the end of the file.
bool FindTable(const Font& font, const char* tag, Table& table) {
  table = Table{};
  for (uint16_t i = 0; i < font.tables; ++i) {
    const unsigned char* entry = font.data + font.start + 12 + 16 * uint64_t(i);
    if (entry[0] != uint8_t(tag[0]) || entry[1] != uint8_t(tag[1]) || entry[2] != uint8_t(tag[2]) ||
        entry[3] != uint8_t(tag[3]))
      continue;
    const uint64_t offset = U32(entry + 8), length = U32(entry + 12);
    if (offset == 0) return true;
    if (offset > font.size || length > font.size - offset) return false;
    table.data = font.data + offset;
    table.length = length;
    return true;
  }
  return true;
}

// Offset of the first font: 0 for a plain font file, the first entry of a
// collection, or -1.
int64_t FirstFontStart(const unsigned char* data, uint64_t size) {
  if (size < 12) return -1;
  const uint32_t tag = U32(data);
  if (tag == 0x00010000 || tag == 0x31000000 || tag == 0x74797031 /* typ1 */ || tag == 0x4F54544F /* OTTO */ ||
      tag == 0x74727565 /* true */)
    return 0;
  if (tag != 0x74746366 /* ttcf */ || size < 16) return -1;
  const uint32_t version = U32(data + 4);
  if (version != 0x00010000 && version != 0x00020000) return -1;
  if (int32_t(U32(data + 8)) < 1) return -1;
  const uint32_t start = U32(data + 12);
  return start > uint32_t(INT32_MAX) ? -1 : int64_t(start);
}

// The Unicode subtable that stb_truetype settles on: the last Microsoft
// Unicode (BMP or full) or Unicode-platform record. Every read its glyph
// lookup can make, for any code point, must lie inside the cmap table.
bool CheckCharacterMap(const Table& cmap) {
  if (!cmap.Holds(0, 4)) return false;
  const uint16_t records = U16(cmap.data + 2);
  if (!cmap.Holds(4, 8 * uint64_t(records))) return false;
  uint64_t at = 0;
  bool found = false;
  for (uint16_t i = 0; i < records; ++i) {
    const unsigned char* record = cmap.data + 4 + 8 * uint64_t(i);
    const uint16_t platform = U16(record), encoding = U16(record + 2);
    if ((platform == 3 && (encoding == 1 || encoding == 10)) || platform == 0) {
      at = U32(record + 4);
      found = true;
    }
  }
  if (!found || !cmap.Holds(at, 2)) return false;
  const unsigned char* sub = cmap.data + at;
  switch (U16(sub)) {
  case 0: // one byte per code point below its length
    return cmap.Holds(at, 4) && cmap.Holds(at, U16(sub + 2));
  case 6: // a dense range
    return cmap.Holds(at, 10) && cmap.Holds(at + 10, 2 * uint64_t(U16(sub + 8)));
  case 4: { // segments found by a binary search steered by the header's hints
    if (!cmap.Holds(at, 14)) return false;
    const uint64_t segments = U16(sub + 6) >> 1;
    if (segments == 0 || !cmap.Holds(at, 16 + 8 * segments)) return false;
    const uint64_t range = U16(sub + 8) >> 1, selector = U16(sub + 10), shift = U16(sub + 12) >> 1;
    // The search starts at segment `shift` and moves right by range/2,
    // range/4, ... once per selector step: the furthest it can land.
    uint64_t furthest = shift;
    for (uint64_t step = 1; step <= selector && step < 17; ++step) furthest += range >> step;
    if (shift >= segments || furthest >= segments) return false;
    for (uint64_t i = 0; i < segments; ++i) {
      const uint16_t last = U16(sub + 14 + 2 * i), first = U16(sub + 16 + 2 * segments + 2 * i);
      const uint64_t rangeOffsetAt = 16 + 6 * segments + 2 * i;
      const uint16_t rangeOffset = U16(sub + rangeOffsetAt);
      if (rangeOffset != 0 && first <= last &&
          !cmap.Holds(at + rangeOffsetAt + rangeOffset, 2 * uint64_t(last - first) + 2))
        return false;
    }
    return true;
  }
  case 12:
  case 13: // groups of code points
    return cmap.Holds(at, 16) && cmap.Holds(at + 16, 12 * uint64_t(U32(sub + 12)));
  default: // stb_truetype asserts on every other format
    return false;
  }
}

struct Glyph {
  uint64_t vertices = 0;            // what stb allocates for the outline itself
  std::vector<uint16_t> components; // glyphs a compound glyph is made of
};

// One glyph's bytes [begin, end) of glyf: its header, and a simple outline
// (contour ends, instructions, flags, coordinates) or a list of components,
// all inside the glyph.
bool CheckGlyph(const unsigned char* bytes, uint64_t length, int64_t limit, Glyph& glyph) {
  if (length < 10) return false;
  for (int corner = 2; corner <= 8; corner += 2)
    if (std::abs(int64_t(S16(bytes + corner))) > limit) return false;
  const int16_t contours = S16(bytes);
  uint64_t at = 10;
  if (contours > 0) {
    if (2 * uint64_t(contours) + 2 > length - at) return false;
    int64_t previousEnd = -1;
    for (int16_t i = 0; i < contours; ++i) {
      const int64_t end = U16(bytes + at + 2 * uint64_t(i));
      if (end <= previousEnd) return false; // every contour holds a point
      previousEnd = end;
    }
    const uint64_t points = uint64_t(previousEnd) + 1;
    const uint64_t lastContourStart = contours > 1 ? uint64_t(U16(bytes + at + 2 * uint64_t(contours) - 4)) + 1 : 0;
    at += 2 * uint64_t(contours);
    const uint64_t instructions = U16(bytes + at);
    at += 2;
    if (instructions > length - at) return false;
    at += instructions;
    uint64_t coordinateBytes = 0;
    uint8_t flags = 0, repeats = 0;
    for (uint64_t point = 0; point < points; ++point) {
      if (repeats > 0) {
        --repeats;
      } else {
        if (at >= length) return false;
        flags = bytes[at++];
        if (flags & 8) {
          if (at >= length) return false;
          repeats = bytes[at++];
        }
      }
      coordinateBytes += (flags & 2) ? 1 : (flags & 16) ? 0 : 2;
      coordinateBytes += (flags & 4) ? 1 : (flags & 32) ? 0 : 2;
      // A last contour that starts off the curve makes stb look at the
      // point after it: there must be one.
      if (point == lastContourStart && !(flags & 1) && lastContourStart + 1 == points) return false;
    }
    if (coordinateBytes > length - at) return false;
    glyph.vertices = points + 2 * uint64_t(contours);
  } else if (contours < 0) {
    for (bool more = true; more;) {
      if (4 > length - at) return false;
      const uint16_t flags = U16(bytes + at);
      glyph.components.push_back(U16(bytes + at + 2));
      at += 4;
      // Components placed by matching points: stb_truetype asserts on them.
      if (!(flags & 2)) return false;
      uint64_t arguments = (flags & 1) ? 4 : 2;
      if (flags & 8) arguments += 2;
      else if (flags & 0x40) arguments += 4;
      else if (flags & 0x80) arguments += 8;
      if (arguments > length - at) return false;
      at += arguments;
      more = flags & 0x20;
    }
  }
  return true;
}

// What stb expands a glyph into: its outline points with every component's,
// and how deep its components nest (1 for a simple glyph).
struct Expansion {
  uint64_t vertices = 0;
  int depth = 0;
};

// The expansion of one glyph, met at the given nesting level, remembered in
// expansions; false when its components nest in a circle, too deep, or into
// too many points.
bool ExpandGlyph(const std::vector<Glyph>& glyphs, std::vector<Expansion>& expansions, std::vector<bool>& open,
                 uint16_t index, int level) {
  Expansion& expansion = expansions[index];
  if (expansion.depth > 0) return true;
  if (open[index] || level > kMaxGlyphNesting) return false;
  open[index] = true;
  Expansion made{glyphs[index].vertices, 1};
  for (uint16_t component : glyphs[index].components) {
    if (component >= glyphs.size()) continue; // stb draws nothing for it
    if (!ExpandGlyph(glyphs, expansions, open, component, level + 1)) return false;
    made.vertices += expansions[component].vertices;
    made.depth = std::max(made.depth, expansions[component].depth + 1);
    if (made.vertices > kMaxGlyphVertices || made.depth > kMaxGlyphNesting) return false;
  }
  open[index] = false;
  expansion = made;
  return true;
}

} // namespace

bool CheckFont(const std::vector<unsigned char>& bytes, int& fontStart) {
  Font font{bytes.data(), bytes.size()};
  const int64_t start = FirstFontStart(font.data, font.size);
  if (start < 0 || uint64_t(start) > font.size || font.size - uint64_t(start) < 12) return false;
  font.start = uint64_t(start);
  font.tables = U16(font.data + font.start + 4);
  if (16 * uint64_t(font.tables) > font.size - font.start - 12) return false;

  Table cmap, head, hhea, hmtx, maxp, loca, glyf;
  if (!FindTable(font, "cmap", cmap) || !FindTable(font, "head", head) || !FindTable(font, "hhea", hhea) ||
      !FindTable(font, "hmtx", hmtx) || !FindTable(font, "maxp", maxp) || !FindTable(font, "loca", loca) ||
      !FindTable(font, "glyf", glyf))
    return false;
  if (!head.Holds(0, 54) || !hhea.Holds(0, 36) || !hmtx.data || !loca.data || !glyf.data) return false;
  if (maxp.data && !maxp.Holds(0, 6)) return false;

  const uint64_t glyphCount = maxp.data ? U16(maxp.data + 4) : 0xFFFF;
  const uint16_t locaFormat = U16(head.data + 50);
  const int64_t lineHeight = int64_t(S16(hhea.data + 4)) - S16(hhea.data + 6);
  const uint64_t longMetrics = U16(hhea.data + 34);
  if (glyphCount == 0 || locaFormat > 1 || lineHeight <= 0 || longMetrics == 0) return false;
  const int64_t limit = kMaxGlyphExtent * lineHeight;

  // Advances: the long metrics, then side bearings alone for the rest.
  const uint64_t metricBytes =
      glyphCount <= longMetrics ? 4 * glyphCount : 4 * longMetrics + 2 * (glyphCount - longMetrics);
  if (!hmtx.Holds(0, metricBytes)) return false;
  for (uint64_t i = 0; i < std::min(glyphCount, longMetrics); ++i) {
    const int16_t advance = S16(hmtx.data + 4 * i);
    if (advance < 0 || advance > limit) return false;
  }

  if (!CheckCharacterMap(cmap)) return false;

  const uint64_t entrySize = locaFormat == 0 ? 2 : 4;
  if (!loca.Holds(0, entrySize * (glyphCount + 1))) return false;
  const auto glyphOffset = [&](uint64_t i) {
    return locaFormat == 0 ? 2 * uint64_t(U16(loca.data + 2 * i)) : uint64_t(U32(loca.data + 4 * i));
  };
  std::vector<Glyph> glyphs(glyphCount);
  for (uint64_t i = 0; i < glyphCount; ++i) {
    const uint64_t begin = glyphOffset(i), end = glyphOffset(i + 1);
    if (begin > end || end > glyf.length) return false;
    if (begin != end && !CheckGlyph(glyf.data + begin, end - begin, limit, glyphs[i])) return false;
  }
  std::vector<Expansion> expansions(glyphCount);
  std::vector<bool> open(glyphCount, false);
  for (uint64_t i = 0; i < glyphCount; ++i)
    if (!ExpandGlyph(glyphs, expansions, open, uint16_t(i), 1)) return false;

  fontStart = int(start);
  return true;
}

// Damaged and planted font files: a DejaVu Sans cut short or with one field
// spoiled is refused before stb_truetype sees it, and FIFOs, devices and
// huge files under a font's name are passed over without blocking; in each
// case the next candidate is taken and the window shows its text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "support/support.h"
#include "support/window_harness.h"
#include "window/font_folders.h"
#include "window/window_internal.h"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace testing_window;

namespace {

const fs::path& kDejaVu = kSystemDejaVu;

using Bytes = std::vector<unsigned char>;

Bytes DejaVuBytes() {
  const std::string text = ReadFile(kDejaVu);
  return Bytes(text.begin(), text.end());
}

uint32_t Read32(const Bytes& font, size_t at) {
  return uint32_t(font[at]) << 24 | uint32_t(font[at + 1]) << 16 | uint32_t(font[at + 2]) << 8 | font[at + 3];
}
uint16_t Read16(const Bytes& font, size_t at) { return uint16_t(font[at] << 8 | font[at + 1]); }
void Write16(Bytes& font, size_t at, uint16_t value) {
  font[at] = uint8_t(value >> 8);
  font[at + 1] = uint8_t(value);
}

void Write32(Bytes& font, size_t at, uint32_t value) {
  Write16(font, at, uint16_t(value >> 16));
  Write16(font, at + 2, uint16_t(value));
}

// Where a table's entry in the directory of a plain TrueType file lies.
size_t EntryAt(const Bytes& font, const char* tag) {
  for (size_t i = 0, count = Read16(font, 4); i < count; ++i)
    if (std::equal(tag, tag + 4, font.begin() + long(12 + 16 * i))) return 12 + 16 * i;
  ADD_FAILURE() << "no " << tag << " table";
  return 0;
}
size_t TableAt(const Bytes& font, const char* tag) { return Read32(font, EntryAt(font, tag) + 8); }

// Where glyph number index starts in glyf (DejaVu Sans has long loca entries).
size_t GlyphAt(const Bytes& font, size_t index) {
  EXPECT_EQ(Read16(font, TableAt(font, "head") + 50), 1);
  return TableAt(font, "glyf") + Read32(font, TableAt(font, "loca") + 4 * index);
}

bool Checks(const Bytes& font) {
  int start = -1;
  return CheckFont(font, start);
}

TEST(FontCheck, TakesTheFontsOfThisSystem) {
  ASSERT_TRUE(Checks(DejaVuBytes()));
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator("/usr/share/fonts/truetype")) {
    if (entry.path().extension() != ".ttf") continue;
    const std::string text = ReadFile(entry.path());
    EXPECT_TRUE(Checks(Bytes(text.begin(), text.end()))) << entry.path();
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// A cut into any table the text drawing reads is refused; a cut that takes
// only tables it never reads (names, PostScript data) leaves a usable font.
TEST(FontCheck, RefusesEveryCutIntoTheTablesItReads) {
  const Bytes whole = DejaVuBytes();
  size_t readEnd = 0;
  for (const char* tag : {"cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp"})
    readEnd = std::max<size_t>(readEnd, TableAt(whole, tag) + Read32(whole, EntryAt(whole, tag) + 12));
  ASSERT_LT(readEnd, whole.size());
  // The cuts that crashed stb_truetype or sized a bitmap from garbage, and
  // one every 4093 bytes besides.
  std::vector<size_t> cuts = {0, 11, 12, 100, 1000, 10000, 100000, 400000, readEnd - 1, readEnd, whole.size() - 1};
  for (size_t cut = 4093; cut < whole.size(); cut += 4093) cuts.push_back(cut);
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Checks(Bytes(whole.begin(), whole.begin() + long(cut))), cut >= readEnd);
  }
}

TEST(FontCheck, RefusesOneSpoiledField) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  const Case cases[] = {
      {"no line height", [](Bytes& f) { Write16(f, TableAt(f, "hhea") + 6, Read16(f, TableAt(f, "hhea") + 4)); }},
      {"no long metrics", [](Bytes& f) { Write16(f, TableAt(f, "hhea") + 34, 0); }},
      {"unknown loca format", [](Bytes& f) { Write16(f, TableAt(f, "head") + 50, 2); }},
      {"a line height of one unit",
       [](Bytes& f) {
         Write16(f, TableAt(f, "hhea") + 4, 1);
         Write16(f, TableAt(f, "hhea") + 6, 0);
       }},
      {"a table past the end", [](Bytes& f) { Write32(f, EntryAt(f, "glyf") + 12, 0x7FFFFFFF); }},
      {"more tables than the directory holds", [](Bytes& f) { Write16(f, 4, 0xFFFF); }},
      {"cmap subtables outside cmap",
       [](Bytes& f) {
         const size_t cmap = TableAt(f, "cmap");
         for (size_t i = 0; i < Read16(f, cmap + 2); ++i) Write32(f, cmap + 4 + 8 * i + 4, 0x7FFFFFFF);
       }},
      {"a negative advance", [](Bytes& f) { Write16(f, TableAt(f, "hmtx") + 4 * 36, 0x8000); }},
      {"glyphs running backwards",
       [](Bytes& f) {
         const size_t loca = TableAt(f, "loca");
         Write32(f, loca + 4 * 40, Read32(f, loca + 4 * 41) + 1);
       }},
      {"a compound glyph made of itself",
       [](Bytes& f) {
         for (size_t glyph = 1;; ++glyph) {
           const size_t at = GlyphAt(f, glyph);
           if (int16_t(Read16(f, at)) >= 0) continue;
           Write16(f, at + 12, uint16_t(glyph));
           return;
         }
       }},
      {"contour ends out of order",
       [](Bytes& f) {
         for (size_t glyph = 1;; ++glyph) {
           const size_t at = GlyphAt(f, glyph);
           if (int16_t(Read16(f, at)) < 2) continue;
           Write16(f, at + 12, Read16(f, at + 10));
           return;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes font = DejaVuBytes();
    c.spoil(font);
    EXPECT_FALSE(Checks(font));
  }
}

// A package and a working folder of the test's own, as the launcher sees
// them, with no font loaded.
class FontCandidates : public FontFolders {
protected:
  void SetUp() override {
    FontFolders::SetUp();
    fs::create_directories(work.path / "fonts");
  }
};

// Both of the package's names taken by something the launcher must pass
// over, and a good DejaVu Sans in ./fonts.
TEST_F(FontCandidates, UnusableFilesGiveWayToTheNextCandidate) {
  const std::string whole = ReadFile(kDejaVu);
  const fs::path noto = package.path / "fonts/NotoSans-Regular.ttf", dejavu = package.path / "fonts/DejaVuSans.ttf";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"cut at 50,000 and 400,000 bytes",
       [&] {
         WriteFile(noto, whole.substr(0, 50000));
         WriteFile(dejavu, whole.substr(0, 400000));
       }},
      {"a FIFO and a link to /dev/zero",
       [&] {
         ASSERT_EQ(::mkfifo(noto.c_str(), 0644), 0);
         fs::create_symlink("/dev/zero", dejavu);
       }},
      {"a folder and a file of 64 MiB",
       [&] {
         fs::create_directory(noto);
         WriteFile(dejavu, whole);
         fs::resize_file(dejavu, 64 << 20);
       }},
  };
  fs::copy_file(kDejaVu, work.path / "fonts/DejaVuSans.ttf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(noto);
    fs::remove_all(dejavu);
    c.plant();
    LauncherFont.fontLoaded = false;
    LoadFont();
    ASSERT_TRUE(LauncherFont.fontLoaded);
    EXPECT_EQ(LauncherFont.path, "fonts/DejaVuSans.ttf");
    EXPECT_GT(MeasureText("Brindlecast", 28), 100);
  }
}

// The launcher's window with ./fonts holding only damaged copies: the
// window opens and its title is drawn with the system's font.
TEST(DamagedFontWindow, ShowsItsTextWithTheSystemsFont) {
  Xvfb xvfb(1280, 800);
  ASSERT_FALSE(xvfb.display.empty());
  const std::string whole = ReadFile(kDejaVu);
  TempDir dir;
  WriteFile(dir.path / "fonts/NotoSans-Regular.ttf", whole.substr(0, 400000));
  WriteFile(dir.path / "fonts/DejaVuSans.ttf", whole.substr(0, 1000));
  Driver driver(&xvfb, {"frames", "--title", "Preparing", "--", "draw 39"},
                {{"BRND_LAUNCHER_SHOT", (dir.path / "shot.bmp").string()}}, dir.path);
  driver.Rest();
  ASSERT_EQ(driver.Wait(), 0) << driver.Stderr();
  const Shot shot = LoadShot(dir.path / "shot_0.bmp");
  ASSERT_GT(shot.width, 0);
  int textPixels = 0;
  for (int y = shot.S(110); y < shot.S(170); ++y)
    for (int x = shot.S(96); x < shot.S(400); ++x) textPixels += shot.At(x, y) == kPrimary;
  EXPECT_GT(textPixels, 50);
}

} // namespace

// The window's own records and operations, typed with SDL and stb_truetype:
// for window/ and its tests only. Main thread only.
//
// The arithmetic (window size, frame metrics, button rows, paragraph
// wrapping) lives in plain functions that need no display.
#pragma once

#include <SDL.h>
#include <stb_truetype.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "window/window.h"

// ---- Window and display (open_window.cpp, compute_window_layout.cpp) ----

// One line of text as the renderer holds it, in white, drawn again in any
// colour without being rasterised again.
struct TextTexture {
  std::string text;
  float pixelHeight = 0;
  SDL_Texture* texture = nullptr; // owned by the renderer
  int width = 0, height = 0;
  uint64_t lastUse = 0;
};

struct WindowState {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr; // may stay null while the window exists
  SDL_GameController* controller = nullptr;
  int lastFittedDisplay = -1;
  int lastFittedWidth = 0;
  int lastFittedHeight = 0;
  bool placed = false;                   // the first "shown" event has centred it
  std::vector<TextTexture> textTextures; // gone with the renderer
  uint64_t textUses = 0;
};

extern WindowState LauncherWindow;

// The accelerated renderer, else the software one; never ended by an X
// error while it is made (create_renderer.cpp).
SDL_Renderer* CreateRenderer(SDL_Window* window);

struct WindowLayout {
  int x = 0, y = 0;                    // outer top-left, centred in the usable area
  int outerWidth = 0, outerHeight = 0; // content plus borders
  int width = 0, height = 0;           // content size
  double scale = 1.0;                  // factor on the 960 x 600 design size
};

// A display's usable area in desktop coordinates.
struct DisplayArea {
  int x = 0, y = 0, width = 1024, height = 768;
};

// Re-sizes the window for its display; recenter also centres it, otherwise
// it is only kept inside the usable area. Never touches it under gamescope.
void FitWindow(bool recenter);

// Window layout for a display, read from SDL with fallbacks (usable bounds,
// bounds, 1024 x 768; DPI 96).
WindowLayout ComputeWindowLayout(int displayIndex, int horizontalBorders, int verticalBorders, double pixelRatio);
// The same arithmetic on given values.
WindowLayout ComputeWindowLayout(const DisplayArea& area, double dpi, int horizontalBorders, int verticalBorders,
                                 double pixelRatio);
// The display's usable area with the fallbacks above.
DisplayArea UsableArea(int displayIndex);

// ---- Window identity (window_identity.cpp) ----

// The application id: the desktop entry's name, the icon's name, and the
// window's WM_CLASS and Wayland app_id.
inline constexpr char kApplicationId[] = "io.github.brindlecast.Brindlecast";

// While it lives, SDL_VIDEO_X11_WMCLASS and SDL_VIDEO_WAYLAND_WMCLASS name
// the application id, unless the player set them; it removes what it added.
struct ApplicationIdForSdl {
  ApplicationIdForSdl();
  ~ApplicationIdForSdl();
  ApplicationIdForSdl(const ApplicationIdForSdl&) = delete;
  ApplicationIdForSdl& operator=(const ApplicationIdForSdl&) = delete;
  bool addedX11 = false, addedWayland = false;
};

// An image as four bytes a pixel (red, green, blue, alpha), rows from the
// top; width 0 when there is none.
struct IconImage {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// Decodes an image file (the package's icon is a PNG) of at most 512 pixels
// a side; width 0 when the bytes are not one.
IconImage DecodeIcon(const std::string& bytes);
// The package's 128 x 128 icon.
std::filesystem::path PackageIconPath();
// Gives the window the package's icon; leaves it without one when the file
// is missing or damaged.
void SetPackageIcon(SDL_Window* window);

// ---- Fonts and text (load_font.cpp, draw_text_line.cpp, layout_paragraph.cpp) ----

struct FontState {
  bool fontLoaded = false;
  std::vector<unsigned char> bytes; // kept for the life of the process: info points into it
  stbtt_fontinfo info{};
  std::filesystem::path path; // the file the font came from
};

extern FontState LauncherFont;

// Text colour: red in the lowest byte, then green, then blue.
constexpr uint32_t PackColour(uint8_t red, uint8_t green, uint8_t blue) {
  return uint32_t(red) | uint32_t(green) << 8 | uint32_t(blue) << 16;
}

struct TextLine {
  std::string text;
  int y = 0; // top in frame pixels, before scrolling
  int pixelHeight = 0;
  uint32_t colour = 0;
};

struct FrameMetrics {
  double scale = 1.0; // 1.0 on a 1280 x 800 output
  int margin = 0;
  int contentWidth = 0;
  int top = 0;
  int footerY = 0;
};

// Searches the package's fonts folder, ./fonts and the system folders of
// the common distributions for NotoSans-Regular.ttf or DejaVuSans.ttf; sets
// LauncherFont.fontLoaded on success.
void LoadFont();
// Whether stb_truetype can be given these bytes: every table and glyph it
// reads for the launcher's text lies inside the file, and glyph boxes and
// advances are bounded by the line height. fontStart receives the offset of
// the first font (of a collection).
bool CheckFont(const std::vector<unsigned char>& bytes, int& fontStart);
// Makes the bytes the loaded font when they pass CheckFont and stb_truetype
// accepts them; LauncherFont.fontLoaded tells which.
bool TakeFont(std::vector<unsigned char> bytes);
// Decodes the UTF-8 code point at pos and moves pos past it. A byte that
// does not start a complete, well-formed sequence gives one U+FFFD and pos
// moves by that byte alone, so the next character is read afresh.
uint32_t NextCodePoint(const std::string& text, size_t& pos);
// Width in pixels that DrawTextLine needs; half the pixel height per byte
// without a font.
int MeasureText(const std::string& text, float pixelHeight);
// Whether DrawTextLine would draw the line from a kept texture, without
// rasterising it (also when it draws nothing at all).
bool TextLineKept(const std::string& text, float pixelHeight);
// How many lines the renderer keeps.
size_t KeptTextLines();
// Draws one line with its top-left at (x, y) in output pixels.
void DrawTextLine(const std::string& text, int x, int y, uint32_t colour, float pixelHeight);
// Wraps text to the content width and appends its lines, advancing y.
void LayoutParagraph(const FrameMetrics& metrics, std::vector<TextLine>& lines, int& y, const std::string& text,
                     int size, uint32_t colour);

// ---- Screens, dialogs and input (layout_frame.cpp, draw_frame.cpp, take_screenshot.cpp, pump_events.cpp,
// show_dialog.cpp) ----

// The screen's colours.
struct Rgb {
  Uint8 red, green, blue;
};
constexpr Rgb kBackground{18, 20, 24};
constexpr Rgb kPrimaryText{236, 238, 242};
constexpr Rgb kSecondaryText{160, 166, 176};
constexpr Rgb kTrack{52, 56, 64};        // progress track and plain buttons
constexpr Rgb kHighlight{214, 178, 112}; // progress fill and the highlighted button
constexpr Rgb kDarkLabel{18, 20, 24};    // label on the highlighted button

constexpr uint32_t Packed(Rgb c) { return PackColour(c.red, c.green, c.blue); }

struct ButtonRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where the list screen's parts go, before the rows are filled in.
struct ListLayout {
  FrameMetrics metrics;
  int titleY = 0, titleSize = 0;
  int pathY = 0, pathSize = 0;
  std::vector<ButtonRect> places;
  int placeLabelSize = 0;
  int noticeY = 0, noticeSize = 0;
  int rowsTop = 0, rowHeight = 1, visibleRows = 1;
  int rowLeft = 0, rowWidth = 0; // the highlight of a row
  int nameSize = 0, detailSize = 0;
  int detailRight = 0; // details end here, right-aligned
};

struct InteractionState {
  int selectedChoice = 0;
  int chosenIndex = -1;
  int scrollOffset = 0;
  int maxScroll = 0;
  int scrollStep = 1;
  int pageStep = 1;                // the viewport height less one step, from the last frame
  std::vector<ButtonRect> buttons; // of the last frame, for mouse hits
  ListLayout list;                 // of the last frame of the list screen, for mouse hits
  // Held input, so that only a press made on this screen repeats.
  SDL_Keycode pressedKey = SDLK_UNKNOWN; // last key pressed, whose repeats count
  int heldButton = -1;                   // controller button that repeats while held
  int heldStick = 0;                     // left stick held up (-1) or down (1), which repeats too
  int heldStickX = 0;                    // and left (-1) or right (1)
  Uint32 nextRepeatTicks = 0;
  Uint32 nextStickRepeatTicks = 0;
  bool lastInputFromController = false;
  bool listUnfinished = false; // rows of the last frame still wait for their text
  int unfinishedFrames = 0;    // frames in a row that left text for later
  std::string typed;           // letters typed on the list screen, for finding a row
  Uint32 lastTypedTicks = 0;
  Uint32 lastFrameTicks = 0; // when PumpEvents last drew, for its frame clock
};

extern InteractionState Interaction;

struct ButtonLayout {
  std::vector<ButtonRect> buttons;
  int viewBottom = 0; // bottom of the scrolling text viewport
  int maxScroll = 0;
};

// Everything DrawFrame places, before scrolling.
struct FrameLayout {
  FrameMetrics metrics;
  std::vector<TextLine> lines;
  SDL_Rect bar{};  // drawn only on the progress screen
  int textEnd = 0; // running y after the last text
  ButtonLayout buttons;
};

FrameMetrics ComputeFrameMetrics(int outputWidth, int outputHeight);
// lround(n x scale), at least 1.
int ScaledSize(const FrameMetrics& metrics, double n);
ButtonLayout LayoutButtons(const FrameMetrics& metrics, int textEnd, const std::vector<int>& labelWidths);
// Lays out Screen for an output of the given size.
FrameLayout LayoutFrame(int outputWidth, int outputHeight);
// Lays out the list screen (List) for an output of the given size.
ListLayout LayoutList(int outputWidth, int outputHeight);
// The text as it fits into maxWidth pixels at that pixel height: whole, or
// with its middle left out for an ellipsis, cut between code points.
std::string ShortenMiddle(const std::string& text, int maxWidth, float pixelHeight);
// Brings the selected row into view and the first row into range.
void KeepSelectedRowInView();
// Draws the list screen; DrawFrame presents it.
void DrawListScreen(SDL_Renderer* renderer, int width, int height);

// Whether BRND_LAUNCHER_SHOT asks for screenshots (set and not empty).
bool ScreenshotsWanted();
// Counts the frames of the screen on show and, on its 40th, saves the
// renderer's output as the next screenshot when they are wanted.
void TakeScreenshotIfDue(SDL_Renderer* renderer, int width, int height);

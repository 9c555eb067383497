// The launcher's one screen layout and its drawing.
//
// Sizes follow the renderer output: a 1280 x 800 output is scale 1.0 and
// every distance is S(n) = lround(n x scale), at least 1. The title,
// subtitle, status, bar and detail scroll together inside a viewport; the
// buttons and the key hint stay put. With BRND_LAUNCHER_SHOT set (and not
// empty), each distinct screen is saved once, on its 40th frame.
#include "window/window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

ScreenState Screen;
InteractionState Interaction;

namespace {

struct Rgb {
  Uint8 red, green, blue;
};
constexpr Rgb kBackground{18, 20, 24};
constexpr Rgb kPrimaryText{236, 238, 242};
constexpr Rgb kSecondaryText{160, 166, 176};
constexpr Rgb kTrack{52, 56, 64};      // progress track and plain buttons
constexpr Rgb kHighlight{214, 178, 112}; // progress fill and the highlighted button
constexpr Rgb kDarkLabel{18, 20, 24};  // label on the highlighted button

constexpr uint32_t Packed(Rgb c) { return PackColour(c.red, c.green, c.blue); }

void Fill(SDL_Renderer* renderer, Rgb c, const SDL_Rect& rect) {
  SDL_SetRenderDrawColor(renderer, c.red, c.green, c.blue, 255);
  SDL_RenderFillRect(renderer, &rect);
}

struct ShotState {
  std::string key;
  int frames = 0;
  int taken = 0;
};
ShotState Shots;

// Name of the n-th shot: "shots/screen.bmp" gives shots/screen_n.bmp,
// "shot" gives shot_n.bmp. Only a dot in the file name starts the
// extension, so that "/home/me/.cache/shot" stays in its folder.
std::string ShotFileName(const std::string& value, int number) {
  const size_t slash = value.rfind('/');
  size_t dot = value.rfind('.');
  if (slash != std::string::npos && dot != std::string::npos && dot < slash) dot = std::string::npos;
  const std::string stem = dot == std::string::npos ? value : value.substr(0, dot);
  const std::string extension = dot == std::string::npos ? ".bmp" : value.substr(dot);
  return stem + "_" + std::to_string(number) + extension;
}

void TakeShotIfDue(SDL_Renderer* renderer, int width, int height) {
  if (!ScreenshotsWanted()) return;
  const char* value = std::getenv("BRND_LAUNCHER_SHOT");
  const std::string key = Screen.title + "|" + std::to_string(Screen.choices.size());
  if (key != Shots.key) {
    Shots.key = key;
    Shots.frames = 0;
  }
  if (++Shots.frames != 40) return;
  const std::string name = ShotFileName(value, Shots.taken++);
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!surface) return;
  if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, surface->pixels, surface->pitch) == 0) {
    if (SDL_RWops* file = SDL_RWFromFile(name.c_str(), "wb")) SDL_SaveBMP_RW(surface, file, 1);
  }
  SDL_FreeSurface(surface);
}

} // namespace

// An empty value names no file; it must not write "_0.bmp" into the
// working folder.
bool ScreenshotsWanted() {
  const char* value = std::getenv("BRND_LAUNCHER_SHOT");
  return value && *value;
}

FrameMetrics ComputeFrameMetrics(int outputWidth, int outputHeight) {
  FrameMetrics metrics;
  metrics.scale = std::min(outputHeight / 800.0, outputWidth / 1280.0);
  metrics.margin = ScaledSize(metrics, 96);
  metrics.contentWidth = outputWidth - 2 * metrics.margin;
  metrics.top = ScaledSize(metrics, 110);
  metrics.footerY = outputHeight - ScaledSize(metrics, 70);
  return metrics;
}

int ScaledSize(const FrameMetrics& metrics, double n) { return std::max(1, int(std::lround(n * metrics.scale))); }

ButtonLayout LayoutButtons(const FrameMetrics& metrics, int textEnd, const std::vector<int>& labelWidths) {
  const auto S = [&](double n) { return ScaledSize(metrics, n); };
  ButtonLayout layout;
  int rowX = 0, rowY = 0;
  for (const int labelWidth : labelWidths) {
    const int width = labelWidth + S(56);
    if (rowX != 0 && rowX + width > metrics.contentWidth) {
      rowX = 0;
      rowY += S(68);
    }
    layout.buttons.push_back(ButtonRect{metrics.margin + rowX, rowY, width, S(56)});
    rowX += width + S(24);
  }
  layout.viewBottom = metrics.footerY - S(20);
  if (!layout.buttons.empty()) {
    // Short text: the buttons sit below it. Long text: they are pinned above
    // the hint and the text scrolls.
    const int blockTop = std::min(layout.viewBottom - (rowY + S(56)), textEnd + S(30));
    for (ButtonRect& button : layout.buttons) button.y += blockTop;
    layout.viewBottom = blockTop - S(12);
  }
  layout.maxScroll = std::max(0, textEnd - layout.viewBottom);
  return layout;
}

FrameLayout LayoutFrame(int outputWidth, int outputHeight) {
  FrameLayout frame;
  const FrameMetrics& metrics = frame.metrics = ComputeFrameMetrics(outputWidth, outputHeight);
  const auto S = [&](double n) { return ScaledSize(metrics, n); };
  const bool dialog = !Screen.choices.empty();
  int y = metrics.top;
  LayoutParagraph(metrics, frame.lines, y, Screen.title, 44, Packed(kPrimaryText));
  y += S(16);
  if (!Screen.subtitle.empty()) {
    LayoutParagraph(metrics, frame.lines, y, Screen.subtitle, 26, Packed(kSecondaryText));
    y += S(30);
  }
  LayoutParagraph(metrics, frame.lines, y, Screen.StatusText, dialog ? 26 : 28, Packed(kPrimaryText));
  frame.bar = SDL_Rect{metrics.margin, y + S(14), metrics.contentWidth, S(14)};
  if (!dialog) {
    y = frame.bar.y + S(34);
    LayoutParagraph(metrics, frame.lines, y, Screen.detail, 24, Packed(kSecondaryText));
  }
  frame.textEnd = y;

  std::vector<int> labelWidths;
  for (const std::string& choice : Screen.choices) labelWidths.push_back(MeasureText(choice, float(S(26))));
  frame.buttons = LayoutButtons(metrics, y, labelWidths);
  return frame;
}

void DrawFrame() {
  SDL_Renderer* renderer = LauncherWindow.renderer;
  int width = 0, height = 0;
  if (!renderer || SDL_GetRendererOutputSize(renderer, &width, &height) != 0 || width < 8 || height < 8) return;
  const FrameLayout frame = LayoutFrame(width, height);
  const FrameMetrics& metrics = frame.metrics;
  const auto S = [&](double n) { return ScaledSize(metrics, n); };
  const bool dialog = !Screen.choices.empty();

  SDL_SetRenderDrawColor(renderer, kBackground.red, kBackground.green, kBackground.blue, 255);
  SDL_RenderClear(renderer);

  Interaction.buttons = frame.buttons.buttons;
  Interaction.maxScroll = frame.buttons.maxScroll;
  Interaction.scrollOffset = std::clamp(Interaction.scrollOffset, 0, Interaction.maxScroll);
  Interaction.scrollStep = S(36);
  const int scroll = Interaction.scrollOffset;
  const int viewBottom = frame.buttons.viewBottom;
  // A page keeps one step of the previous view in sight.
  Interaction.pageStep = std::max(Interaction.scrollStep, viewBottom - metrics.top - Interaction.scrollStep);

  // A tiny window can leave the viewport with no height at all.
  const SDL_Rect viewport{0, metrics.top, width, std::max(0, viewBottom - metrics.top)};
  SDL_RenderSetClipRect(renderer, &viewport);
  for (const TextLine& line : frame.lines) {
    const int shiftedTop = line.y - scroll;
    if (shiftedTop + line.pixelHeight + 4 >= metrics.top && shiftedTop < viewBottom)
      DrawTextLine(line.text, metrics.margin, shiftedTop, line.colour, float(line.pixelHeight));
  }
  if (!dialog) {
    SDL_Rect bar = frame.bar;
    bar.y -= scroll;
    Fill(renderer, kTrack, bar);
    SDL_Rect fill = bar;
    if (Screen.progress >= 0) {
      fill.w = int(std::min(Screen.progress, 1.0) * bar.w);
    } else {
      // A block a quarter of the bar wide slides in from the left, across
      // and out at the right.
      const int segment = std::max(1, bar.w / 4);
      const Uint32 t = SDL_GetTicks() / 4;
      const int p = int(t % Uint32(bar.w + segment));
      const int offset = std::max(0, p - segment);
      fill.x = bar.x + offset;
      fill.w = std::min(p, bar.w) - offset;
    }
    if (fill.w > 0) Fill(renderer, kHighlight, fill);
  }
  SDL_RenderSetClipRect(renderer, nullptr);

  if (Interaction.maxScroll > 0) {
    const int view = viewBottom - metrics.top;
    int thumbHeight = int(double(view) * view / (view + Interaction.maxScroll));
    if (thumbHeight < int(std::lround(12 * metrics.scale))) thumbHeight = int(std::lround(12 * metrics.scale));
    if (thumbHeight < 2) thumbHeight = 1;
    const SDL_Rect thumb{width - metrics.margin / 2,
                         metrics.top + int(double(scroll) * (view - thumbHeight) / Interaction.maxScroll), S(4),
                         thumbHeight};
    Fill(renderer, kSecondaryText, thumb);
  }

  for (size_t i = 0; i < frame.buttons.buttons.size(); ++i) {
    const ButtonRect& button = frame.buttons.buttons[i];
    const bool highlighted = int(i) == Interaction.selectedChoice;
    Fill(renderer, highlighted ? kHighlight : kTrack, SDL_Rect{button.x, button.y, button.width, button.height});
    DrawTextLine(Screen.choices[i], button.x + S(28), button.y + S(12), Packed(highlighted ? kDarkLabel : kPrimaryText),
                 float(S(26)));
  }

  DrawTextLine(dialog ? "A / Enter: choose     B / Esc: back" : "B / Esc: Cancel", metrics.margin, metrics.footerY,
               Packed(kSecondaryText), float(S(22)));

  TakeShotIfDue(renderer, width, height);
  SDL_RenderPresent(renderer);
}

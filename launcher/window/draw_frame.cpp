// Drawing the launcher's one screen: what LayoutFrame placed, scrolled,
// with the busy bar's animation, the scroll thumb and the key hint.
#include "window/window_internal.h"

#include <algorithm>
#include <cmath>

ScreenState Screen;
InteractionState Interaction;

namespace {

void Fill(SDL_Renderer* renderer, Rgb c, const SDL_Rect& rect) {
  SDL_SetRenderDrawColor(renderer, c.red, c.green, c.blue, 255);
  SDL_RenderFillRect(renderer, &rect);
}

// The bar, moved up by the scroll: filled as far as Screen.progress, or with
// the busy block when the progress is not known.
void DrawProgressBar(SDL_Renderer* renderer, SDL_Rect bar, int scroll) {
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

// The thumb beside the viewport, sized by how much of the text it shows.
void DrawScrollThumb(SDL_Renderer* renderer, const FrameMetrics& metrics, int width, int viewBottom, int scroll) {
  const int view = viewBottom - metrics.top;
  int thumbHeight = int(double(view) * view / (view + Interaction.maxScroll));
  if (thumbHeight < int(std::lround(12 * metrics.scale))) thumbHeight = int(std::lround(12 * metrics.scale));
  if (thumbHeight < 2) thumbHeight = 1;
  const SDL_Rect thumb{width - metrics.margin / 2,
                       metrics.top + int(double(scroll) * (view - thumbHeight) / Interaction.maxScroll),
                       ScaledSize(metrics, 4), thumbHeight};
  Fill(renderer, kSecondaryText, thumb);
}

} // namespace

void DrawFrame() {
  SDL_Renderer* renderer = LauncherWindow.renderer;
  int width = 0, height = 0;
  if (!renderer || SDL_GetRendererOutputSize(renderer, &width, &height) != 0 || width < 8 || height < 8) return;
  if (Screen.listShown) {
    SDL_SetRenderDrawColor(renderer, kBackground.red, kBackground.green, kBackground.blue, 255);
    SDL_RenderClear(renderer);
    DrawListScreen(renderer, width, height);
    TakeScreenshotIfDue(renderer, width, height);
    SDL_RenderPresent(renderer);
    return;
  }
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
  if (!dialog) DrawProgressBar(renderer, frame.bar, scroll);
  SDL_RenderSetClipRect(renderer, nullptr);

  if (Interaction.maxScroll > 0) DrawScrollThumb(renderer, metrics, width, viewBottom, scroll);

  for (size_t i = 0; i < frame.buttons.buttons.size(); ++i) {
    const ButtonRect& button = frame.buttons.buttons[i];
    const bool highlighted = int(i) == Interaction.selectedChoice;
    Fill(renderer, highlighted ? kHighlight : kTrack, SDL_Rect{button.x, button.y, button.width, button.height});
    DrawTextLine(Screen.choices[i], button.x + S(28), button.y + S(12), Packed(highlighted ? kDarkLabel : kPrimaryText),
                 float(S(26)));
  }

  DrawTextLine(dialog ? "A / Enter: choose     B / Esc: back" : "B / Esc: Cancel", metrics.margin, metrics.footerY,
               Packed(kSecondaryText), float(S(22)));

  TakeScreenshotIfDue(renderer, width, height);
  SDL_RenderPresent(renderer);
}

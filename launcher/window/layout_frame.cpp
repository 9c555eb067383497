// Where everything on the one screen goes: plain arithmetic on the output
// size and Screen, which needs no display.
//
// Sizes follow the renderer output: a 1280 x 800 output is scale 1.0 and
// every distance is S(n) = lround(n x scale), at least 1. The title,
// subtitle, status, bar and detail scroll together inside a viewport; the
// buttons and the key hint stay put.
#include "window/window_internal.h"

#include <algorithm>
#include <cmath>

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

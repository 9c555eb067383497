// Window size and position for a display.
//
// The content is designed at 960 x 600 units for a 1600 x 900 display at
// 96 DPI. It follows the display size gently (square root of the size
// ratio), grows with the pixel density, and never takes more than 96 % of
// the usable area in either direction.
#include "window/window_internal.h"

#include <algorithm>
#include <cmath>

DisplayArea UsableArea(int displayIndex) {
  SDL_Rect bounds;
  if (SDL_GetDisplayUsableBounds(displayIndex, &bounds) != 0 && SDL_GetDisplayBounds(displayIndex, &bounds) != 0)
    return DisplayArea{};
  return DisplayArea{bounds.x, bounds.y, bounds.w, bounds.h};
}

WindowLayout ComputeWindowLayout(const DisplayArea& area, double dpi, int horizontalBorders, int verticalBorders,
                                 double pixelRatio) {
  const double w = area.width, h = area.height;
  const double fit = std::min(h / 900.0, w / 1600.0);
  double dpiFactor = dpi / (pixelRatio * 96.0);
  if (!(dpiFactor > 1.0)) dpiFactor = 1.0;
  const double preferred = std::max(std::sqrt(fit * dpiFactor), dpiFactor);
  const double room =
      std::max(std::min((h * 0.96 - verticalBorders) / 600.0, (w * 0.96 - horizontalBorders) / 960.0), 0.01);

  WindowLayout layout;
  layout.scale = std::min(room, preferred);
  layout.width = int(std::lround(960.0 * layout.scale));
  layout.height = int(std::lround(600.0 * layout.scale));
  layout.outerWidth = layout.width + horizontalBorders;
  layout.outerHeight = layout.height + verticalBorders;
  layout.x = area.x + (area.width - layout.outerWidth) / 2;
  layout.y = area.y + (area.height - layout.outerHeight) / 2;
  return layout;
}

WindowLayout ComputeWindowLayout(int displayIndex, int horizontalBorders, int verticalBorders, double pixelRatio) {
  float dpi = 96.0f;
  if (SDL_GetDisplayDPI(displayIndex, nullptr, &dpi, nullptr) != 0 || !std::isfinite(dpi)) dpi = 96.0f;
  return ComputeWindowLayout(UsableArea(displayIndex), dpi, horizontalBorders, verticalBorders, pixelRatio);
}

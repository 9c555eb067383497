// Where the list screen's parts go: plain arithmetic on the output size and
// List, which needs no display. Distances follow the same scale as the
// other screens (S(n) at 1280 x 800 is n pixels).
//
// From the top: the title, the path, the row of places (wrapped when it is
// wider than the content), a notice line, then as many rows as fit above the
// key hint. Only the rows in view are ever measured or drawn, so a folder of
// any size costs the same per frame.
#include "window/window_internal.h"

#include <algorithm>

ListScreen List;

ListLayout LayoutList(int outputWidth, int outputHeight) {
  ListLayout layout;
  const FrameMetrics& metrics = layout.metrics = ComputeFrameMetrics(outputWidth, outputHeight);
  const auto S = [&](double n) { return ScaledSize(metrics, n); };
  layout.titleY = S(34);
  layout.titleSize = S(36);
  layout.pathY = S(84);
  layout.pathSize = S(22);

  layout.placeLabelSize = S(22);
  const int placeTop = S(122), placeHeight = S(44);
  int x = 0, y = placeTop;
  for (const std::string& place : List.places) {
    const int width = MeasureText(place, float(layout.placeLabelSize)) + S(40);
    if (x != 0 && x + width > metrics.contentWidth) {
      x = 0;
      y += S(54);
    }
    layout.places.push_back(ButtonRect{metrics.margin + x, y, width, placeHeight});
    x += width + S(14);
  }

  layout.noticeY = y + placeHeight + S(14);
  layout.noticeSize = S(22);
  layout.rowsTop = layout.noticeY + S(40);
  layout.rowHeight = S(46);
  const int rowsBottom = metrics.footerY - S(14);
  layout.visibleRows = std::max(1, (rowsBottom - layout.rowsTop) / layout.rowHeight);
  layout.rowLeft = metrics.margin - S(16);
  layout.rowWidth = metrics.contentWidth + S(32);
  layout.nameSize = S(26);
  layout.detailSize = S(22);
  layout.detailRight = metrics.margin + metrics.contentWidth;
  return layout;
}

std::string ShortenMiddle(const std::string& text, int maxWidth, float pixelHeight) {
  if (MeasureText(text, pixelHeight) <= maxWidth) return text;
  // Where each code point starts (a byte that starts no character counts as
  // one, as it is drawn).
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    NextCodePoint(text, pos);
  }
  const size_t count = starts.size();
  const auto shortened = [&](size_t kept) {
    const size_t head = (kept + 1) / 2, tail = kept / 2;
    const size_t headEnd = head < count ? starts[head] : text.size();
    const size_t tailStart = tail > 0 ? starts[count - tail] : text.size();
    return text.substr(0, headEnd) + "\xE2\x80\xA6" + text.substr(tailStart);
  };
  // The most code points that still fit, found by halving.
  size_t low = 0, high = count - 1;
  while (low < high) {
    const size_t middle = (low + high + 1) / 2;
    if (MeasureText(shortened(middle), pixelHeight) <= maxWidth) low = middle;
    else high = middle - 1;
  }
  return shortened(low);
}

void KeepSelectedRowInView() {
  const int count = List.rowCount;
  const int visible = std::max(1, List.visibleRows);
  List.selectedRow = std::clamp(List.selectedRow, 0, std::max(0, count - 1));
  List.selectedPlace = std::clamp(List.selectedPlace, 0, std::max(0, int(List.places.size()) - 1));
  if (List.places.empty()) List.placesFocused = false;
  if (List.selectedRow < List.firstRow) List.firstRow = List.selectedRow;
  if (List.selectedRow >= List.firstRow + visible) List.firstRow = List.selectedRow - visible + 1;
  List.firstRow = std::clamp(List.firstRow, 0, std::max(0, count - visible));
}

// Drawing the list screen: the title, the path, the places row, the notice
// and the rows in view with the selected one highlighted, a scroll thumb
// when the rows do not all fit, and the key hint.
#include "window/window_internal.h"

#include <algorithm>

namespace {

// Lines of row text made in one frame at most, when more are due, and the
// frames in a row that may leave some for later.
constexpr int kNewLinesPerFrame = 3;
constexpr int kMostSpreadFrames = 30;

void Fill(SDL_Renderer* renderer, Rgb c, const SDL_Rect& rect) {
  SDL_SetRenderDrawColor(renderer, c.red, c.green, c.blue, 255);
  SDL_RenderFillRect(renderer, &rect);
}

// The top at which a line of that pixel height sits centred in a band.
int CentredTop(int bandTop, int bandHeight, int pixelHeight) { return bandTop + (bandHeight - pixelHeight) / 2 - 1; }

} // namespace

void DrawListScreen(SDL_Renderer* renderer, int width, int height) {
  const ListLayout layout = LayoutList(width, height);
  const FrameMetrics& metrics = layout.metrics;
  const auto S = [&](double n) { return ScaledSize(metrics, n); };
  Interaction.list = layout;
  List.visibleRows = layout.visibleRows;
  KeepSelectedRowInView();

  DrawTextLine(ShortenMiddle(Screen.title, metrics.contentWidth, float(layout.titleSize)), metrics.margin,
               layout.titleY, Packed(kPrimaryText), float(layout.titleSize));
  DrawTextLine(ShortenMiddle(List.path, metrics.contentWidth, float(layout.pathSize)), metrics.margin, layout.pathY,
               Packed(kSecondaryText), float(layout.pathSize));

  for (size_t i = 0; i < layout.places.size(); ++i) {
    const ButtonRect& place = layout.places[i];
    const bool highlighted = List.placesFocused && int(i) == List.selectedPlace;
    Fill(renderer, highlighted ? kHighlight : kTrack, SDL_Rect{place.x, place.y, place.width, place.height});
    DrawTextLine(List.places[i], place.x + S(20), CentredTop(place.y, place.height, layout.placeLabelSize),
                 Packed(highlighted ? kDarkLabel : kPrimaryText), float(layout.placeLabelSize));
  }

  if (!List.notice.empty())
    DrawTextLine(ShortenMiddle(List.notice, metrics.contentWidth, float(layout.noticeSize)), metrics.margin,
                 layout.noticeY, Packed(kPrimaryText), float(layout.noticeSize));

  // A page of rows that all need their text made at once (a page down, a
  // jump to the end) is spread over a few frames, so that no frame takes
  // much longer than the others. Where the screen holds more lines than the
  // renderer keeps, or lines cannot be made at all, that would never
  // finish: then everything is drawn at once.
  const int count = List.rowCount;
  const int end = std::min(count, List.firstRow + layout.visibleRows);
  const bool spread =
      size_t(2 * layout.visibleRows + 16) <= KeptTextLines() && Interaction.unfinishedFrames < kMostSpreadFrames;
  int made = 0;
  Interaction.listUnfinished = false;
  const auto due = [&](const std::string& text, float pixelHeight) {
    if (!spread || TextLineKept(text, pixelHeight)) return true;
    if (made == kNewLinesPerFrame) {
      Interaction.listUnfinished = true;
      return false;
    }
    ++made;
    return true;
  };
  for (int i = List.firstRow; i < end; ++i) {
    const std::string& rowName = List.rowName(i);
    const std::string detail = List.rowDetail(i);
    const int top = layout.rowsTop + (i - List.firstRow) * layout.rowHeight;
    const bool selected = i == List.selectedRow;
    const bool highlighted = selected && !List.placesFocused;
    if (selected)
      Fill(renderer, highlighted ? kHighlight : kTrack,
           SDL_Rect{layout.rowLeft, top, layout.rowWidth, layout.rowHeight});
    int detailWidth = 0;
    if (!detail.empty()) {
      detailWidth = MeasureText(detail, float(layout.detailSize));
      if (due(detail, float(layout.detailSize)))
        DrawTextLine(detail, layout.detailRight - detailWidth, CentredTop(top, layout.rowHeight, layout.detailSize),
                     Packed(highlighted ? kDarkLabel : kSecondaryText), float(layout.detailSize));
    }
    const int nameWidth = layout.detailRight - metrics.margin - (detailWidth > 0 ? detailWidth + S(24) : 0);
    const std::string name = ShortenMiddle(rowName, nameWidth, float(layout.nameSize));
    if (due(name, float(layout.nameSize)))
      DrawTextLine(name, metrics.margin, CentredTop(top, layout.rowHeight, layout.nameSize),
                   Packed(highlighted ? kDarkLabel : kPrimaryText), float(layout.nameSize));
  }

  Interaction.unfinishedFrames = Interaction.listUnfinished ? Interaction.unfinishedFrames + 1 : 0;

  if (count > layout.visibleRows) {
    // The thumb beside the rows, sized by how many of them are in view.
    const int view = layout.visibleRows * layout.rowHeight;
    const int thumbHeight = std::max(S(12), int(double(view) * layout.visibleRows / count));
    const int thumbTop =
        layout.rowsTop + int(double(view - thumbHeight) * List.firstRow / (count - layout.visibleRows));
    Fill(renderer, kSecondaryText, SDL_Rect{width - metrics.margin / 2, thumbTop, S(4), thumbHeight});
  }

  DrawTextLine("A / Enter: open     B / Backspace: back     Esc: close", metrics.margin, metrics.footerY,
               Packed(kSecondaryText), float(S(22)));
}

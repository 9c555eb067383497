// Wrapping a paragraph to the content width.
//
// Lines break at spaces; the spaces before a word that moves to the next
// line are dropped, runs of spaces inside a line stay. A word wider than
// the whole width is broken between the characters that drawing decodes,
// never inside a UTF-8 sequence.
#include "window/window_internal.h"

#include <algorithm>
#include <cmath>

static std::vector<std::string> WrapLines(const std::string& text, float px, int maxWidth) {
  std::vector<std::string> wrapped;
  std::string cur;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\n') {
      wrapped.push_back(cur);
      cur.clear();
      ++pos;
      continue;
    }
    const size_t wordStart = text.find_first_not_of(' ', pos);
    if (wordStart == std::string::npos) break; // trailing spaces are dropped
    if (text[wordStart] == '\n') {
      pos = wordStart;
      continue;
    }
    size_t wordEnd = text.find_first_of(" \n", wordStart);
    if (wordEnd == std::string::npos) wordEnd = text.size();
    const std::string word = text.substr(wordStart, wordEnd - wordStart);
    std::string candidate = cur + text.substr(pos, wordEnd - pos);
    if (MeasureText(candidate, px) <= maxWidth) {
      cur = std::move(candidate);
    } else {
      if (!cur.empty()) wrapped.push_back(cur);
      cur.clear();
      if (MeasureText(word, px) <= maxWidth) {
        cur = word;
      } else {
        for (size_t at = 0; at < word.size();) {
          size_t next = at;
          NextCodePoint(word, next);
          const std::string codePoint = word.substr(at, next - at);
          if (!cur.empty() && MeasureText(cur + codePoint, px) > maxWidth) {
            wrapped.push_back(cur);
            cur.clear();
          }
          cur += codePoint;
          at = next;
        }
      }
    }
    pos = wordEnd;
  }
  wrapped.push_back(cur); // also after a final line break: it ends with an empty line
  return wrapped;
}

void LayoutParagraph(const FrameMetrics& metrics, std::vector<TextLine>& lines, int& y, const std::string& text,
                     int size, uint32_t colour) {
  const int px = std::max(1, int(std::lround(size * metrics.scale)));
  const std::vector<std::string> wrapped =
      text.empty() ? std::vector<std::string>{""} : WrapLines(text, float(px), metrics.contentWidth);
  const int lineHeight = int(std::ceil(px * 1.35));
  for (const std::string& line : wrapped) {
    lines.push_back(TextLine{line, y, px, colour});
    y += lineHeight;
  }
}

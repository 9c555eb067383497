// GetJsonField and GetJsonMember: the loose lookup of one member of a JSON
// text, used for builder/contract.json and the builder's event lines.
//
// It is a text search, not a parser: the first occurrence of the quoted name
// anywhere wins (or, for event lines, the first one that stands as a member
// name), and only backslash-n is translated in a string value.
#include "builds/json_field.h"

#include <algorithm>

namespace {

std::string FindJsonValue(std::string_view text, std::string_view name, bool asMemberName) {
  std::string quoted = "\"";
  quoted.append(name);
  quoted.push_back('"');
  std::size_t at = text.find(quoted);
  // As a member name, the quoted name is followed by its colon; the same
  // text as a value ("ev":"step") is passed over.
  while (asMemberName && at != std::string_view::npos) {
    const std::size_t next = text.find_first_not_of(" \t\r\n", at + quoted.size());
    if (next != std::string_view::npos && text[next] == ':') break;
    at = text.find(quoted, at + 1);
  }
  if (at == std::string_view::npos) return {};
  at = text.find(':', at + quoted.size());
  if (at == std::string_view::npos) return {};
  at = text.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos) return {};

  if (text[at] != '"') {
    std::size_t end = text.find_first_of(",}\r\n", at);
    return std::string(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  }
  std::string value;
  // The value is at most as long as the text up to the next quote.
  value.reserve(std::min(text.find('"', at + 1), text.size()) - at);
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] != '\\' || at + 1 == text.size()) {
      value.push_back(text[at]);
      continue;
    }
    char escaped = text[++at];
    value.push_back(escaped == 'n' ? '\n' : escaped);
  }
  return value;
}

} // namespace

std::string GetJsonField(std::string_view text, std::string_view name) { return FindJsonValue(text, name, false); }

std::string GetJsonMember(std::string_view text, std::string_view name) { return FindJsonValue(text, name, true); }

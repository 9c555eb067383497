// Command lines written so that a shell takes back the very same words.
#include "core/shell_words.h"

#include <algorithm>

// Copies a word of plain characters as it is and single-quotes any other, also an empty one, which
// would otherwise vanish from the line.
void AppendShellWord(std::string& line, std::string_view word) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-+=/.,:@%").find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) {
    line.append(word);
    return;
  }
  line += '\'';
  for (char c : word) {
    // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
    if (c == '\'') line += "'\\''";
    else line += c;
  }
  line += '\'';
}

std::string ShellWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    // Compares addresses, not text, so a later word equal to the first still gets its space.
    if (&word != &words.front()) line += ' ';
    AppendShellWord(line, word);
  }
  return line;
}

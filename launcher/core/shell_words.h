// Command lines written out for the player and the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The words as a shell would take them back, each quoted when it needs it.
std::string ShellWords(const std::vector<std::string>& words);
// One such word, added to the end of line.
void AppendShellWord(std::string& line, std::string_view word);

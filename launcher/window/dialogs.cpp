// Errors and questions for the player. Without a window these are the
// console forms: errors go to standard error, questions take their cancel
// answer.
#include "window/window.h"

#include <cstdio>

void ShowError(const std::string& message) {
  std::fprintf(stderr, "Brindlecast: %s\n", message.c_str());
  std::fflush(stderr);
}

int ShowDialog(const std::string&, const std::string&, const std::vector<std::string>&, int cancelValue) {
  return cancelValue;
}

// Prints the disc search's roots, one per line, in the order they are walked.
#include "search/search.h"

#include <cstdio>

int main() {
  for (const std::string& root : ListSearchRoots()) std::printf("%s\n", root.c_str());
  return 0;
}

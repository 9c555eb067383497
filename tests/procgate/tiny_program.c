/* The smallest program that carries the processor check: procgate.o linked
 * in as an object of its own. It says when its own constructor and main run,
 * so a test can see that the check came first. */
#include <stdio.h>

__attribute__((constructor)) static void ordinary_constructor(void) { puts("constructor ran"); }

int main(void) {
  puts("main ran");
  return 0;
}

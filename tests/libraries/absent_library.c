/* A library that the test programs are linked against and then run without:
 * nothing on the loader's path holds it. */
int brnd_absent_library(void) { return 0; }

// For the programs other than the launcher (disc-probe and the tests), which
// link libchdr itself: CHD images can always be read there.
#include "disc/disc.h"

std::string ChdReaderProblem() { return {}; }

// Test driver linked as the launcher is: libchdr and libm loaded on first
// use instead of linked.
//   lazy_libraries_driver IMAGE  opens the image and prints the boot file
//     its SYSTEM.CNF names; exit 0 when it was read, 2 when the image was
//     refused, 3 when its boot file could not be read.
//   lazy_libraries_driver --math X Y  prints the forwarded libm functions
//     of X (and Y), one per line.
#include "core/state.h"
#include "disc/disc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int PrintMath(double x, double y) {
  // Through volatile, so the compiler calls the functions instead of folding.
  volatile double vx = x, vy = y;
  volatile float fx = float(x);
  std::printf("acos %.17g\nceil %.17g\ncos %.17g\nfmin %.17g\nfmod %.17g\nldexp %.17g\nlround %ld\npow %.17g\n"
              "sqrt %.17g\nsqrtf %.9g\n",
              std::acos(vx), std::ceil(vx), std::cos(vx), std::fmin(vx, vy), std::fmod(vx, vy), std::ldexp(vx, int(vy)),
              std::lround(vx), std::pow(vx, vy), std::sqrt(vx), double(std::sqrt(fx)));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--math") == 0) return PrintMath(std::atof(argv[2]), std::atof(argv[3]));
  if (argc != 2) return 64;
  Startup.DebugLog = std::getenv("BRND_LAUNCHER_LOG") != nullptr;
  if (!OpenDiscImage(argv[1])) return 2;
  const std::string bootName = ReadBootFileName();
  CloseDiscImage();
  if (bootName.empty()) return 3;
  std::printf("%s\n", bootName.c_str());
  return 0;
}

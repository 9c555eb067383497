// libm for the launcher program, loaded when its first function is called.
//
// Only the window, the font code (stb_truetype), the icon decoder
// (stb_image) and the prepare flow do any floating-point mathematics, never
// a ready start; linked normally, libm
// would still be found, mapped and relocated on every start, about a tenth
// of what the launcher adds to the game's start. So the launcher defines
// the libm functions that its code calls, each forwarding to libm's own,
// found with dlopen and dlsym on first use (SDL2 has usually brought libm in
// by then). libm is part of the C library; without it the launcher stops as
// the dynamic loader would have stopped it.
//
// Only the launcher is linked with this file. A libm function missing from
// the list below still links, by bringing libm back to every start; the
// test LauncherNeedsOnlyTheCLibrary fails then. The compiler may emit calls
// of its own too (sincos for a sine and a cosine of one angle, say).
#include "core/exit_codes.h"
#include "core/launcher_log.h"
#include "core/lazy_library.h"

#include <cmath>
#include <cstdio>

#include <unistd.h>

namespace {

const LazyLibrary& Libm() {
  static const LazyLibrary library = OpenLazyLibrary("libm.so.6");
  return library;
}

// What a missing libm or libm function answers: the end of the program.
template <typename Answer> [[noreturn]] Answer StopWithoutLibm(const char* name) {
  if (!Libm().handle) WriteToStandardError("Brindlecast: " + Libm().loadError + "\n");
  else WriteToStandardError("Brindlecast: libm.so.6 has no " + std::string(name) + "\n");
  _exit(ExitCannotRun);
}

} // namespace

#define BRND_FORWARD(Result, Name, Parameters, Arguments) \
  BRND_FORWARD_LAZILY(Libm, StopWithoutLibm<Answer>(#Name), Result, Name, Parameters, Arguments, noexcept)

BRND_FORWARD(double, acos, (double x), (x))
BRND_FORWARD(double, ceil, (double x), (x))
BRND_FORWARD(double, cos, (double x), (x))
BRND_FORWARD(double, fmin, (double x, double y), (x, y))
BRND_FORWARD(double, fmod, (double x, double y), (x, y))
BRND_FORWARD(double, ldexp, (double x, int exponent), (x, exponent))
BRND_FORWARD(long, lround, (double x), (x))
BRND_FORWARD(double, pow, (double x, double y), (x, y))
BRND_FORWARD(double, sqrt, (double x), (x))
BRND_FORWARD(float, sqrtf, (float x), (x))

#undef BRND_FORWARD

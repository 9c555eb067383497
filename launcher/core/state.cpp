// The process-wide start-up state, the debug lines and the monotonic clock.
#include "core/state.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>

// Holds one shared object whose DebugLog switch LogDebug checks on every call, so messages sent
// before it is set are dropped.
StartupState Startup;

// Straight to standard error: these lines are for the developer watching
// the run, not for the player's log.
void LogDebug(const char* format, ...) {
  if (!Startup.DebugLog) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

// Only differences between two results mean anything; 2 s and 5 ns give 2000000005.
std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

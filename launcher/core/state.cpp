// The process-wide start-up state, the debug log and the monotonic clock.
#include "core/core.h"
#include "core/launcher_log.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <string>

// Holds one shared object whose DebugLog switch LogDebug checks on every call, so messages sent
// before it is set are dropped.
StartupState Startup;

// Formats twice, first only to measure; that pass uses up args, so the second needs the copy.
void LogDebug(const char* format, ...) {
  if (!Startup.DebugLog) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(std::size_t(length > 0 ? length : 0), '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  WriteToStandardError(text);
}

// Only differences between two results mean anything; 2 s and 5 ns give 2000000005.
std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The process-wide start-up state and the debug log.
#include "core/core.h"

#include <cstdarg>
#include <cstdio>

StartupState Startup;

void LogDebug(const char* format, ...) {
  if (!Startup.DebugLog) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// Fuzzes the current.json reader: arbitrary text must never crash it, and a
// record it accepts must point at its own digits of "exeBytes".
#include "builds/build_record.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  BuildRecord record;
  if (!ParseBuildRecord(text, record)) return 0;
  if (record.rawText != text || record.buildKey.empty() || record.exeBytes.empty()) __builtin_trap();
  if (record.rawText.compare(record.exeBytesOffset, record.exeBytes.size(), record.exeBytes) != 0) __builtin_trap();
  for (char c : record.exeBytes)
    if (c < '0' || c > '9') __builtin_trap();
  ResolveBuildPath("game-cache", record.exe);
  ResolveBuildPath("game-cache", record.previous);
  return 0;
}

// Fuzzes the swap journal parser: arbitrary text must never crash it, and an
// accepted journal must write back to the same text with valid names only.
#include "update/swap_journal.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<JournalEntry> entries;
  if (!ParseSwapJournal(text, entries)) return 0;
  std::string written;
  for (const JournalEntry& entry : entries) {
    if (!IsValidJournalName(entry.name)) __builtin_trap();
    written += entry.replaced ? "1 " : "0 ";
    written += entry.name + "\n";
  }
  if (entries.empty() || written != text) __builtin_trap();
  return 0;
}

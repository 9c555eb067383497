// Fuzzes the loose JSON field lookup. The first byte gives the length of the
// member name (up to 15) and, in its top bit, the way of matching; the next
// bytes the name, the rest the text.
#include "builds/json_field.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t nameLength = data[0] % 16;
  if (nameLength > size - 1) nameLength = size - 1;
  std::string_view name(reinterpret_cast<const char*>(data + 1), nameLength);
  std::string_view text(reinterpret_cast<const char*>(data + 1 + nameLength), size - 1 - nameLength);
  const std::string value = data[0] & 0x80 ? GetJsonMember(text, name) : GetJsonField(text, name);
  if (value.size() > text.size()) __builtin_trap();
  return 0;
}

// The loose lookup of one member of a JSON text, for builder/contract.json
// and the builder's event lines.
#pragma once

#include <string>
#include <string_view>

// Loose lookup of one member of a JSON text, or an empty string: the first
// occurrence of the quoted name wins, even inside a value.
std::string GetJsonField(std::string_view text, std::string_view name);
// The same lookup, where only an occurrence followed by its colon counts, so
// that the name standing as a value ("ev":"step") is passed over.
std::string GetJsonMember(std::string_view text, std::string_view name);

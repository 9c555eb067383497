// What a helper asks first about the player's system, for the launcher's
// log: the distribution, the C library, and whether the launcher runs under
// gamescope or on a Steam Deck. Gathered only in a run that has something
// to report, so that a ready start reads nothing for it.
#pragma once

#include <string>
#include <string_view>

// The PRETTY_NAME of an os-release text, its quotes and escapes taken away
// and control characters shown as "?"; empty when it has none.
std::string PrettyNameOf(std::string_view osRelease);
// The system's line for the log: "System: " and those facts.
std::string SystemFactsLine();

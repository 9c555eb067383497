// The command line read into the start-up state.
#pragma once

#include <string>
#include <vector>

extern const char kUsageText[];
// Reads the arguments after the program name into Startup (flags, IsoOption,
// DataDirOption, PassOnArgs, AllArgs); answers whether help was asked for.
bool ParseCommandLine(const std::vector<std::string>& arguments);
// The platform's absolute form: a relative value is joined to the working
// folder, nothing is resolved or normalised, and an empty value stays empty.
std::string MakeAbsolute(const std::string& value);

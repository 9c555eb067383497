// The launcher's command line: its few options, the usage text, and the
// arguments that go on to the game.
//
// An option is always a whole argument; its value is the next argument, so
// "--iso=x" is not an option and reaches the game unchanged. Values are made
// absolute once here, because the launcher changes its working folder later.
#include "core/command_line.h"

#include "core/state.h"

#include <system_error>

const char kUsageText[] =
    "Brindlecast launcher\n"
    "\n"
    "The first time, it prepares the game from your own disc image (a few minutes), then starts it. Every option of the\n"
    "game is passed on to it (see --help of the game, below). Launcher options:\n"
    "  --prepare      Prepare the game without starting it (progress on the console, no windows)\n"
    "  --rebuild      Prepare the game again even if it is ready\n"
    "  --iso <file>   Disc image to use (.iso or .chd)\n"
    "  --data-dir <folder>  Settings, saves, logs and the prepared game in this folder\n"
    "\n";

std::string MakeAbsolute(const std::string& value) {
  if (value.empty()) return value;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(value, error);
  // Without a working folder a relative value cannot be placed; keep it.
  return error ? value : absolute.string();
}

bool ParseCommandLine(const std::vector<std::string>& arguments) {
  Startup.PrepareOnly = false;
  Startup.ForceRebuild = false;
  Startup.IsoOption.clear();
  Startup.DataDirOption.clear();
  Startup.PassOnArgs.clear();
  Startup.AllArgs.clear();
  bool helpRequested = false;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--prepare") {
      Startup.PrepareOnly = true;
      Startup.ConsoleMode = true;
      Startup.AllArgs.push_back(argument);
    } else if (argument == "--rebuild") {
      Startup.ForceRebuild = true;
      Startup.AllArgs.push_back(argument);
    } else if (argument == "--iso" && hasValue) {
      Startup.IsoOption = MakeAbsolute(arguments[++i]);
      Startup.PassOnArgs.insert(Startup.PassOnArgs.end(), {argument, Startup.IsoOption});
      Startup.AllArgs.insert(Startup.AllArgs.end(), {argument, Startup.IsoOption});
    } else if (argument == "--data-dir" && hasValue) {
      Startup.DataDirOption = MakeAbsolute(arguments[++i]);
      Startup.AllArgs.insert(Startup.AllArgs.end(), {argument, Startup.DataDirOption});
    } else {
      if (argument == "--help" || argument == "-h" || argument == "/?") helpRequested = true;
      Startup.PassOnArgs.push_back(argument);
      Startup.AllArgs.push_back(argument);
    }
  }
  return helpRequested;
}

// The game builder's output cut into lines, and each line in turn: what it
// changes in the run and on the screen, the console line it earns, and the
// message for the player when the run fails. No process, pipe or clock lives
// here; the runner (run_builder.cpp) reads the output and passes the time in,
// so every event can be followed without starting a builder.
//
// A line that begins with "{" is one JSON event named by its "ev" member;
// any other line is free text for the log. Numbers may stand bare or quoted.
#include "prepare/prepare.h"

#include "builds/json_field.h"
#include "core/exit_codes.h"
#include "core/state.h"
#include "libraries/system_libraries.h"
#include "update/update_advice.h"
#include "window/window.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The number at the start of an event's text; false for text that holds no
// number, or no finite one.
bool ReadFiniteNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && std::isfinite(value);
}

double ReadFraction(const std::string& text) {
  double value = 0;
  return ReadFiniteNumber(text, value) ? value : 0;
}

// An event's field. Member names only: in {"ev":"step",...,"step":"s"} the
// step's name is the member, not the event's value.
std::string EventField(const std::string& line, std::string_view name) { return GetJsonMember(line, name); }

std::string FormatPercent(int percent) { return percent >= 0 ? " " + std::to_string(percent) + "%" : ""; }

// The console's line for an event, or empty: a step always prints, progress
// only when it reaches another five percent.
std::string ConsoleLine(BuilderRun& run, bool isStep, std::int64_t nowNs) {
  if (!Startup.ConsoleMode && !Startup.PrepareOnly) return {};
  // A builder's fraction beyond 1 is printed as it is, but kept in int range.
  const int percent = Screen.progress < 0 ? -1 : int(std::fmin(Screen.progress, 1e6) * 100);
  if (!isStep && percent / 5 == run.lastPrintedPercent / 5) return {};
  run.lastPrintedPercent = percent;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "[%5.0fs] ", double(nowNs - run.startNs) / 1e9);
  return seconds + Screen.StatusText + FormatPercent(percent) + (Screen.detail.empty() ? "" : " - " + Screen.detail) +
         "\n";
}

// The time-left text for a progress event's "eta" field.
std::string FormatEta(const std::string& eta) {
  double seconds = 0;
  if (!ReadFiniteNumber(eta, seconds) || seconds < 0) return {};
  if (seconds < 50) return "Less than a minute left";
  const long long minutes = static_cast<long long>(std::fmin(seconds, 1e15) / 60 + 0.7);
  return "About " + std::to_string(minutes) + (minutes == 1 ? " minute left" : " minutes left");
}

} // namespace

void CutLines(std::string& unfinished, std::vector<std::string>& lines) {
  std::size_t begin = 0;
  for (std::size_t end; (end = unfinished.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::size_t length = end - begin;
    if (length > 0 && unfinished[end - 1] == '\r') --length;
    lines.emplace_back(unfinished, begin, length);
  }
  unfinished.erase(0, begin);
}

BuilderLineOutcome HandleBuilderLine(const std::string& line, BuilderRun& run, std::int64_t nowNs) {
  BuilderLineOutcome outcome;
  if (line.empty() || line[0] != '{') {
    outcome.freeText = true;
    if (!line.empty()) run.lastFreeText = line;
    if (run.loaderRefusal.empty() && !RefusedLibraryInLoaderLine(line).empty()) run.loaderRefusal = line;
    return outcome;
  }
  run.sawEvent = true;
  run.lastEvent = line;
  const std::string event = EventField(line, "ev");
  if (event == "checked") {
    run.keyMatched = EventField(line, "buildKey") == Startup.ExpectedBuildKey;
    return outcome;
  }
  if (event == "step") {
    Screen.StatusText = EventField(line, "label");
    run.stepName = EventField(line, "step");
  } else if (event == "progress") {
    Screen.progress = ReadFraction(EventField(line, "frac"));
    Screen.detail = FormatEta(EventField(line, "eta"));
    const std::string label = EventField(line, "label");
    if (!label.empty()) Screen.StatusText = label;
  } else if (event == "error") {
    run.errorMessage = EventField(line, "msg");
    run.errorDetail = EventField(line, "log");
  } else if (event == "done") {
    Screen.progress = 1.0;
    Screen.StatusText = "Ready";
    Screen.detail.clear(); // no time is left once the work is done
  }
  outcome.screenChanged = true;
  outcome.consoleLine = ConsoleLine(run, event == "step", nowNs);
  return outcome;
}

std::string BuilderFailureMessage(const BuilderRun& run, bool checkPackage) {
  // node itself could not start: the package is fine, a system library is
  // missing or refused (a version it lacks ends node with 1).
  if ((run.exitStatus == ExitCannotRun || run.exitStatus == 1) && !run.sawEvent && !run.loaderRefusal.empty())
    return LibraryRefusalMessage("The game builder", run.loaderRefusal);
  std::string message = run.errorMessage;
  if (message.empty() && checkPackage && !run.keyMatched)
    message = std::string("The game package could not be verified. Please ") + kReinstallSteps;
  if (message.empty())
    message = "Preparing the game failed (" + (run.stepName.empty() ? std::string("builder") : run.stepName) +
              ", exit code " + std::to_string(run.exitStatus) + ").";
  // A builder that ended without a single event never ran as a builder:
  // node's own last line (its loader's, say) is all there is to tell why.
  const std::string& detail = run.errorDetail.empty() && !run.sawEvent ? run.lastFreeText : run.errorDetail;
  if (!detail.empty()) message += "\n\nDetails: " + detail;
  return message;
}

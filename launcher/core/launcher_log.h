// The launcher's log: what a player can send when something went wrong in a
// window, where the console lines are lost.
//
// SettingsDir/logs/launcher.log holds the last runs, each after a line that
// names it; once it has grown past a quarter of a megabyte it becomes
// launcher.log.1 at the next start. It takes every line the launcher writes
// to standard error (but the developer's debug lines), the builder's free
// text and its end, and the hand-over to the game. The data folder is known only once the folders are settled:
// what comes before is kept in memory and written when the log opens. Lines
// are appended as they come, never synced, and a run stops adding to the
// log at a fixed size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Starts this run's log, in memory: the version, the time and the command
// line.
void BeginLauncherLog(const std::vector<std::string>& arguments);
// Opens SettingsDir/logs/launcher.log to append to it (moving a large one
// to launcher.log.1 first), and writes what was kept so far. Without a
// usable folder, or when the name holds anything but a regular file of the
// player's, there is no log, and nothing more is kept for it.
void OpenLauncherLog();
// The log of this run, or empty when there is none.
std::filesystem::path LauncherLogFile();

// Text for the log alone (several lines, a line feed ends the last one).
void AddToLog(std::string_view text);
// The builder's free text: the first part of it, as long as the log is not
// half full.
void AddBuilderTextToLog(std::string_view line);
// Adds the system's line (core/system_facts.h) to the log, once per run.
void AddSystemFactsToLog();
// Writes the text to standard error, flushes it, and adds it to the log.
void WriteToStandardError(std::string_view text);

// "YYYY-MM-DD hh:mm:ss" of a time in seconds since 1970, in UTC.
std::string UtcDateTime(std::int64_t secondsSince1970);

// The message of a failure dialog, with the place of the log in its details.
std::string WithLogPlace(const std::string& message);

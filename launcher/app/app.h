// The launcher program's own operations, used by its entry point alone.
#pragma once

#include <string>

// Replaces the process with the game, in the data folder. Returns only when that failed: with
// execFormatError given, an ENOEXEC refusal sets it silently; every other
// failure has been shown with ShowError.
void StartGame(const std::string& exe, bool* execFormatError = nullptr);

// Settles the player's folders, once for the whole run: DataDir chosen and
// made, the folders of older versions moved into this layout, SettingsDir
// and GameCacheDir set, and DataDir made the working folder.
void SettleFolders();

// The player's folders: where the data lives, and the folders inside it.
#pragma once

#include <filesystem>
#include <string>

// Whether a folder stands at the path, links followed. Callers on every
// start join the path as texts, which costs less than the path library.
bool IsFolder(const std::string& path);

// The data folder by the rule of data_folders.cpp; nothing is written to
// choose it.
std::filesystem::path ChooseDataDir();
// SettingsDir and GameCacheDir from DataDir.
void SettleDataFolders();

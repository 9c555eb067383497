// The player's folders: where the data lives, and the folders inside it.
#pragma once

#include <filesystem>

// The data folder by the rule of data_folders.cpp; nothing is written to
// choose it.
std::filesystem::path ChooseDataDir();
// SettingsDir and GameCacheDir from DataDir.
void SettleDataFolders();

// The player's folders: where the data lives, and the folders inside it.
#pragma once

#include <filesystem>

std::filesystem::path ChooseDataDir();
bool IsWritableFolder(const std::filesystem::path& folder);
void SettleDataFolders();

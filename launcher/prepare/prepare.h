// Game preparation: from the player's disc image to a ready game.
#pragma once

#include <filesystem>

// 0 when a game is ready; 1 when the player stopped; 2 to 7 the failures,
// already shown to the player.
int PrepareGame(bool afterUpdate, const std::filesystem::path& invalidExe);

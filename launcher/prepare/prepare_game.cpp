// Placeholder until the prepare flow lands: this version can only start a
// game that is already prepared.
#include "prepare/prepare.h"

#include "window/window.h"

int PrepareGame(bool, const std::filesystem::path&) {
  ShowError("This version of Brindlecast cannot prepare the game yet.");
  return 7;
}

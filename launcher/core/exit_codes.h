// The launcher's exit codes, named once. Scripts, the README and the player's
// guide rely on the numbers, so they never change. Some causes share a
// number: 6 and 7 are both prepare-flow and start-up failures, and 3 is both
// "no disc chosen" and the processor check, which runs before main (it is
// also linked into the prepared game, which includes this header too).
#pragma once

enum ExitCode : int {
  ExitSuccess = 0,         // answered, or the game is ready
  ExitStoppedByPlayer = 1, // the player stopped the preparation
  // The prepare flow's failures, each already shown to the player.
  ExitGameCacheFailed = 2,   // GameCacheDir could not be made or locked, or its damaged entry not invalidated
  ExitNoDiscChosen = 3,      // no disc image was chosen (the disc screens said why)
  ExitDiscUnreadable = 4,    // the disc image could not be opened, or its files not extracted
  ExitNoFreeSpace = 5,       // not enough free space to prepare the game
  ExitBuilderNotStarted = 6, // node or the builder missing from the package, or no pipe or fork
  ExitBuilderFailed = 7,     // the builder failed, or the package failed its check
  // The start-up sequence's own failures.
  ExitPackageDamaged = 6,      // builder/contract.json missing, or its key not 64 characters
  ExitGameNotFound = 7,        // prepared, yet no verified game executable afterwards
  ExitStartFailed = 8,         // a start, restart or update failure, or an answer not written
  ExitUnsuitableProcessor = 3, // the processor lacks AVX2 or a companion extension
  // A program that could not be run at all, as the shell and the dynamic
  // loader report it: the builder's child when node cannot be started, the
  // launcher when libm cannot be loaded.
  ExitCannotRun = 127,
  ExitSignalBase = 128,
};

// The status of a launcher told to stop by a termination signal, as a shell
// reports a process killed by it.
constexpr int ExitAfterSignal(int signalNumber) { return ExitSignalBase + signalNumber; }

// The default SIGCHLD disposition while the launcher waits for a child of
// its own.
#pragma once

#include <csignal>

// A launcher started with SIGCHLD ignored would have its children reaped by
// the system, and their exit status lost. While an owner of this lives, the
// default disposition is in place; the one the launcher was given comes
// back afterwards, so that the game inherits it.
struct ChildSignalDefault {
  struct sigaction saved {};
  ChildSignalDefault();
  ~ChildSignalDefault();
  ChildSignalDefault(const ChildSignalDefault&) = delete;
  ChildSignalDefault& operator=(const ChildSignalDefault&) = delete;
};

// Whether an entry is the player's own: what the launcher takes from a
// folder (the data folder it was started in, the game it hands over to)
// must be something no other user could have put there or changed.
//
// The test is the one ssh and git make of files that are not theirs: the
// owner is the player or root, and no one else may write. A group write bit
// is harmless when the group is the owner's private one (named after the
// owner, with no other member), as Debian's and Ubuntu's user groups are.
#pragma once

#include <sys/stat.h>

// On the status of the entry (links already followed).
bool OnlyPlayerCanChange(const struct stat& info);
// On the entry at path, links followed; false when its status cannot be read.
bool OnlyPlayerCanChange(const char* path);

// Whether an entry is the player's own (see player_owned.h).
//
// The player is the effective user. The user and group databases are asked
// only about a group-writable entry (a umask of 002 makes them), so that
// the usual ready start reads neither.
#include "core/player_owned.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Whether gid is owner's private group: the owner's primary group, under
// the owner's name, listing no one but the owner.
bool IsPrivateGroup(gid_t gid, uid_t owner) {
  std::vector<char> buffer(16384);
  passwd user{};
  passwd* foundUser = nullptr;
  if (getpwuid_r(owner, &user, buffer.data(), buffer.size() / 2, &foundUser) != 0 || !foundUser) return false;
  if (user.pw_gid != gid) return false;
  group entry{};
  group* foundGroup = nullptr;
  char* groupBuffer = buffer.data() + buffer.size() / 2;
  if (getgrgid_r(gid, &entry, groupBuffer, buffer.size() / 2, &foundGroup) != 0 || !foundGroup) return false;
  if (std::strcmp(entry.gr_name, user.pw_name) != 0) return false;
  for (char** member = entry.gr_mem; member && *member; ++member)
    if (std::strcmp(*member, user.pw_name) != 0) return false;
  return true;
}

} // namespace

bool OnlyPlayerCanChange(const struct stat& info) {
  if (info.st_uid != geteuid() && info.st_uid != 0) return false;
  if (info.st_mode & S_IWOTH) return false;
  return !(info.st_mode & S_IWGRP) || IsPrivateGroup(info.st_gid, info.st_uid);
}

bool OnlyPlayerCanChange(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0 && OnlyPlayerCanChange(info);
}

// Paths joined as texts, as a path join puts them together: the lookups on
// every start build each path once, without the path library's copies.
#pragma once

#include <string>
#include <string_view>

// The folder, a slash unless it ends with one or is empty, and the name.
inline std::string JoinedPath(std::string_view folder, std::string_view name) {
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder);
  if (!folder.empty() && !folder.ends_with('/')) joined += '/';
  joined.append(name);
  return joined;
}

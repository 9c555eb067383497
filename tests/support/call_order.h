// A program's own system calls in the order it made them, as strace logs
// them, for the guarantees a power cut on ext4 cannot show: a file's data
// flushed before the rename that names it, and a folder flushed after a
// change in it, before the program changes anything else.
#pragma once

#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

struct CallTrace {
  ProcessResult result;
  std::vector<std::string> lines; // one call a line, descriptors with their paths
  std::string text;               // the whole log, for a failure's message
};

// The calls that make, move and remove entries, and those that flush them.
inline const std::string kDurableCalls =
    "mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,fsync,fdatasync";

// Runs argv under strace, which logs the named calls of the program itself,
// not of its children, also after it has become another program by exec.
inline CallTrace TraceCalls(const std::vector<std::string>& argv, ProcessOptions options,
                            const std::string& calls = kDurableCalls) {
  CallTrace trace;
  const TempDir scratch;
  const std::filesystem::path log = scratch.path / "calls";
  // Found in the suite's PATH; without it the run fails and names it.
  std::vector<std::string> traced = {"strace", "-qq", "-y", "-s", "4096", "-o", log.string(), "-e", "trace=" + calls};
  traced.insert(traced.end(), argv.begin(), argv.end());
  // The leak checker of a sanitizer build cannot run under a tracer.
  std::optional<std::string>& asan = options.envEdit["ASAN_OPTIONS"];
  if (!asan) asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan = asan->empty() ? "detect_leaks=0" : *asan + ":detect_leaks=0";
  trace.result = RunProcess(traced, options);
  trace.text = ReadFile(log);
  std::istringstream in(trace.text);
  for (std::string line; std::getline(in, line);) trace.lines.push_back(line);
  return trace;
}

// The position of the first line at or after from that holds every one of
// the words, or npos.
inline std::size_t FindLine(const std::vector<std::string>& lines, std::size_t from,
                            const std::vector<std::string>& words) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const std::string& word : words) all = all && lines[i].find(word) != std::string::npos;
    if (all) return i;
  }
  return std::string::npos;
}

// The rename of from to to that succeeded, or npos.
inline std::size_t FindRename(const std::vector<std::string>& lines, const std::filesystem::path& from,
                              const std::filesystem::path& to) {
  for (std::size_t i = FindLine(lines, 0, {"rename"}); i != std::string::npos; i = FindLine(lines, i + 1, {"rename"})) {
    const std::size_t source = lines[i].find("\"" + from.string() + "\"");
    const std::size_t target = lines[i].find("\"" + to.string() + "\"");
    if (source != std::string::npos && target != std::string::npos && source < target && lines[i].ends_with(" = 0"))
      return i;
  }
  return std::string::npos;
}

// The making of the folder that succeeded, or npos.
inline std::size_t FindMkdir(const std::vector<std::string>& lines, const std::filesystem::path& folder) {
  for (std::size_t i = FindLine(lines, 0, {"mkdir", "\"" + folder.string() + "\""}); i != std::string::npos;
       i = FindLine(lines, i + 1, {"mkdir", "\"" + folder.string() + "\""}))
    if (lines[i].ends_with(" = 0")) return i;
  return std::string::npos;
}

// Whether a successful fsync of the file or folder at path comes after the
// line at `after` and before the next entry is made, moved or removed (a
// call that failed changed nothing).
inline bool SyncedBeforeNextChange(const std::vector<std::string>& lines, std::size_t after,
                                   const std::filesystem::path& path) {
  if (after == std::string::npos) return false;
  const std::string synced = "<" + path.string() + ">) = 0";
  for (std::size_t i = after + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if ((line.starts_with("fsync(") || line.starts_with("fdatasync(")) && line.find(synced) != std::string::npos)
      return true;
    for (const char* change : {"mkdir", "rename", "unlink", "rmdir"})
      if (line.starts_with(change) && line.ends_with(" = 0")) return false;
  }
  return false;
}

// Whether a successful fsync of the file or folder at path comes after the
// line at `after` and before the line at `before`.
inline bool SyncedBetween(const std::vector<std::string>& lines, std::size_t after, std::size_t before,
                          const std::filesystem::path& path) {
  if (after == std::string::npos || before == std::string::npos) return false;
  const std::size_t synced = FindLine(lines, after + 1, {"sync(", "<" + path.string() + ">) = 0"});
  return synced < before;
}

// Whether a successful fsync of the file at path comes before the line at
// `before`.
inline bool SyncedBefore(const std::vector<std::string>& lines, std::size_t before, const std::filesystem::path& path) {
  const std::size_t synced = FindLine(lines, 0, {"sync(", "<" + path.string() + ">) = 0"});
  return before != std::string::npos && synced < before;
}

} // namespace testing_support

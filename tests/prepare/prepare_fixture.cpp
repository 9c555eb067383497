// The prepare tests' fixture (prepare_fixture.h), compiled once.
#include "prepare/prepare_fixture.h"

#include <cstdio>

namespace testing_prepare {

// The sizes and pattern numbers are fixed, so that ExpectExtractedFiles can call this again and
// compare the extracted files byte for byte. Each name in kExtractedNames must be a key here, or
// its files.at(name) throws.
testing_iso::Files GameFiles() {
  return {{"SYSTEM.CNF", testing_iso::SystemCnf("SCUS_913.70")},
          {"SCUS_913.70", testing_iso::PatternBytes(200 << 10, 1)},
          {"KERNEL.RMX", testing_iso::PatternBytes(50 << 10, 2)},
          {"MANAGER.RMX", testing_iso::PatternBytes(30 << 10, 3)},
          {"GAMECORE.RMX", testing_iso::PatternBytes(100 << 10, 4)},
          {"README.TXT", "not needed by the builder\n"}};
}

fs::path PlaceImage(const fs::path& image, const fs::path& destination, std::uintmax_t bytes) {
  fs::create_directories(destination.parent_path());
  fs::copy_file(image, destination, fs::copy_options::overwrite_existing);
  // Runs after the copy, so only the destination changes size. A size below the image's own would
  // cut it short.
  if (bytes) fs::resize_file(destination, bytes);
  return destination;
}

std::string Json(const std::string& text) {
  std::string quoted = "\"";
  // Unsigned, because a UTF-8 byte such as 0xC3 could be negative as a plain char and be taken for
  // a control character below 0x20. Such bytes pass through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') quoted += '\\', quoted += char(c);
    else if (c == '\n') quoted += "\\n";
    else if (c == '\r') quoted += "\\r";
    else if (c == '\t') quoted += "\\t";
    else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else quoted += char(c);
  }
  return quoted + "\"";
}

// An empty eta or label leaves its member out: ProgressEvent("0.5") gives
// {"ev":"progress","frac":0.5}.
std::string ProgressEvent(const std::string& frac, const std::string& eta, const std::string& label) {
  std::string line = "{\"ev\":\"progress\",\"frac\":" + frac;
  if (!eta.empty()) line += ",\"eta\":" + eta;
  if (!label.empty()) line += ",\"label\":" + Json(label);
  return line + "}";
}

// The actions are JSON objects already, so they are joined without quoting; no actions give [].
std::string JoinActions(const Actions& actions) {
  std::string list = "[";
  for (size_t i = 0; i < actions.size(); ++i) list += (i ? "," : "") + actions[i];
  return list + "]";
}

// Undoes the record's escapes in one pass, so an escaped backslash followed by n stays those two
// characters. A lone backslash at the end is kept.
std::string Unescape(const std::string& value) {
  std::string plain;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      plain += value[i + 1] == 'n' ? '\n' : value[i + 1];
      ++i;
    } else plain += value[i];
  }
  return plain;
}

// A file that does not exist yet gives an empty record, so tests can poll this while the builder
// starts. Each "run" line opens a new run, and the lines after it fill that run.
BuilderRecord ReadBuilderRecord(const fs::path& file) {
  BuilderRecord record;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=' only, since an env value holds another one.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = Unescape(line.substr(eq + 1));
    if (key == "run") {
      record.runs.emplace_back();
      record.runs.back().mode = value;
      continue;
    }
    if (key == "grandchild") {
      record.grandchildren.push_back(std::stoi(value));
      continue;
    }
    // Without a run, back() below would be undefined; grandchild lines are taken earlier because
    // they belong to the whole record.
    if (record.runs.empty()) continue;
    RecordedBuilderRun& run = record.runs.back();
    if (key == "arg") run.args.push_back(value);
    else if (key == "cwd") run.cwd = value;
    else if (key == "env") {
      const size_t split = value.find('=');
      run.env[value.substr(0, split)] = split == std::string::npos ? "" : value.substr(split + 1);
    } else if (key == "pid") run.pid = std::stoi(value);
    else if (key == "ppid") run.ppid = std::stoi(value);
    else if (key == "pgid") run.pgid = std::stoi(value);
    else if (key == "stdin") run.in = value;
    else if (key == "stdout") run.out = value;
    else if (key == "stderr") run.err = value;
    else if (key == "fd") run.fds.push_back(value);
  }
  return record;
}

bool WaitUntil(const std::function<bool()>& ready, int timeoutMs) {
  return testing_support::WaitUntil(ready, timeoutMs, 20);
}

std::vector<pid_t> LiveGroupMembers(pid_t group) {
  return testing_support::LiveProcesses([&](const testing_support::ProcessStat& stat) { return stat.group == group; });
}

std::string MaskTimes(const std::string& text) {
  std::string masked;
  size_t at = 0;
  while (at < text.size()) {
    // A stamp is eight characters: '[', five digits or spaces, then "s]", as in "[   12s]".
    if (text[at] == '[' && at + 8 <= text.size() && text.compare(at + 6, 2, "s]") == 0 &&
        text.substr(at + 1, 5).find_first_not_of(" 0123456789") == std::string::npos) {
      masked += "[Ts]";
      at += 8;
      continue;
    }
    if (text.compare(at, 9, "ready in ") == 0) {
      // The " s\n" found may belong to a later line; the digits-and-dot check then rejects it. For
      // "ready in 12.3 s\n", end is at + 13 and reading resumes at + 16.
      const size_t end = text.find(" s\n", at + 9);
      if (end != std::string::npos &&
          text.substr(at + 9, end - at - 9).find_first_not_of("0123456789.") == std::string::npos) {
        masked += "ready in T s\n";
        at = end + 3;
        continue;
      }
    }
    masked += text[at++];
  }
  return masked;
}

// Builds the environment and the argument arrays before the fork, so that the child has only
// descriptors, folder and exec left to handle. An envEdit entry without a value removes that
// variable.
Started::Started(const Args& argv, const ProcessOptions& options, const fs::path& outputStem) {
  outPath = outputStem.string() + ".out";
  errPath = outputStem.string() + ".err";
  std::vector<std::string> env;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.envEdit) {
    if (value) merged[name] = *value;
    else merged.erase(name);
  }
  for (const auto& [name, value] : merged) env.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // These pointers reach into env's strings, so env must not change from here until exec.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid = fork();
  if (pid == 0) {
    // The copies made by dup2 lose close-on-exec, while the originals close at exec.
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    // _exit skips the test process's exit handlers and buffered output, which the child inherited.
    // Status 126 means the folder could not be entered, 127 that exec failed.
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
    // A bare name is looked up on the test's own PATH, not on the one in envp.
    if (copy[0].find('/') == std::string::npos) execvpe(args[0], args.data(), envp.data());
    else execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(err);
  close(null);
  if (pid < 0) ADD_FAILURE() << "fork failed";
}

// A positive pid means the child has not been reaped, so its number cannot have passed to another
// process.
Started::~Started() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// On a timeout the process keeps running until the destructor kills it.
int Started::Wait(int timeoutMs) {
  if (!WaitUntil([&] { return Ended(); }, timeoutMs)) {
    ADD_FAILURE() << "the launcher did not end within " << timeoutMs << " ms; its errors: " << Err();
    return -1;
  }
  return exitCode;
}

bool Started::Ended() {
  if (pid <= 0) return true;
  int status = 0;
  // WNOHANG answers 0 while the child runs.
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  // An end by SIGKILL (9) reads as 137.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Makes later calls answer true at once and keeps the destructor from signalling a reused pid.
  pid = -1;
  return true;
}

} // namespace testing_prepare

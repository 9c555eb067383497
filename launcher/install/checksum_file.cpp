// The checksum files published beside a release archive: SHA256SUMS for
// every archive of a release, and <archive>.sha256 for one, both in the form
// that sha256sum -c reads.
#include "install/install.h"

#include <algorithm>
#include <cctype>

std::string ListedChecksum(const std::string& sums, const std::string& name) {
  std::size_t at = 0;
  while (at < sums.size()) {
    std::size_t end = sums.find('\n', at);
    if (end == std::string::npos) end = sums.size();
    std::string line = sums.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 67 || (line[64] != ' ') || (line[65] != ' ' && line[65] != '*')) continue;
    if (line.substr(66) != name) continue;
    std::string hash = line.substr(0, 64);
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return std::tolower(c); });
    if (hash.find_first_not_of("0123456789abcdef") == std::string::npos) return hash;
  }
  return {};
}

// The distribution's name as os-release gives it, for the launcher's log.
#include "core/system_facts.h"

#include <gtest/gtest.h>

namespace {

// Feeds whole os-release texts to PrettyNameOf: quotes and backslash escapes are resolved, the
// last assignment wins, a tab becomes a question mark, and XPRETTY_NAME does not count as the key,
// so the name is empty.
TEST(PrettyNameOf, TakesTheValueAsTheShellWould) {
  const struct {
    const char* osRelease;
    const char* name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='SteamOS \"Holo\"'\n", "SteamOS \"Holo\""},
      {"PRETTY_NAME=Arch\n", "Arch"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"", "A \"quoted\" $name"},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
      {"PRETTY_NAME=\"tab\there\"\n", "tab?here"},
      {"NAME=\"No pretty name\"\nXPRETTY_NAME=\"not it\"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which text failed.
    SCOPED_TRACE(c.osRelease);
    EXPECT_EQ(PrettyNameOf(c.osRelease), c.name);
  }
}

} // namespace

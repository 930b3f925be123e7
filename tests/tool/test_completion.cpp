// SPDX-License-Identifier: MIT
// The bash completion installed with serlink, run by bash over a scratch prefix: subcommands,
// options as serlink's own --help lists them, option values, COM numbers.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "pty_fixture.h"

namespace {

// What completing the last of words offers, as one line.
std::string complete(const std::string& words) {
  // The built tool's directory goes first on PATH, so any serlink the completion runs is the one
  // under test.
  const std::string tool_dir = std::filesystem::path(SERLINK_TOOL).parent_path().string();
  // The script fills COMP_WORDS as bash would split words and points COMP_CWORD at the last of
  // them, e.g. "serlink a" gives index 1; it then calls _serlink and prints COMPREPLY joined by
  // spaces.
  const std::string script =
      "PATH='" + tool_dir + "':$PATH; source '" SERLINK_COMPLETION "'; "
      "COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _serlink; "
      "echo \"${COMPREPLY[*]}\"";
  // mkstemp fills in the XXXXXX of name in place and creates the file; a failed create or a short
  // write returns a marker text that the caller's comparison will show.
  char name[] = "/tmp/serlink-completion-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0 || write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    return "(no script)";
  }
  close(fd);
  // stderr is merged into the read text, so bash errors appear in the compared result.
  FILE* out = popen(("bash " + std::string(name) + " 2>&1").c_str(), "r");
  if (out == nullptr) return "(no bash)";
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  pclose(out);
  unlink(name);
  // Only the newline that echo adds is dropped.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(ToolCompletion, OffersSubcommandsOptionsValuesAndComNumbers) {
  serlink_test::Prefix prefix;
  // COM4 maps to a device that exists and COM150 to a path that does not; both must still be
  // offered as port numbers, and 150 is the only completion of "15" for unmap.
  prefix.map(4, "/dev/null");
  prefix.map(150, (prefix.dir() / "gone").string());
  struct Case {
    const char* words;
    const char* offered;
  };
  // '' is an empty last word, so every fitting value is offered: the enter and parity choices, and
  // nothing at all for the DATA of send.
  for (const Case& c : {Case{"serlink a", "ask"}, Case{"serlink t", "term"},
                        Case{"serlink listen --r", "--raw --reconnect"},
                        Case{"serlink ask 3 --u", "--until"},
                        Case{"serlink term 3 --e", "--echo --enter --escape"},
                        Case{"serlink send --baud 57", "57600"},
                        Case{"serlink term 2 --enter ''", "cr lf crlf"},
                        Case{"serlink listen --parity ''", "N E O M"},
                        Case{"serlink crc crc16", "crc16 crc16-cad"},
                        Case{"serlink unmap 15", "150"},
                        Case{"serlink send --baud 9600 4", "4"},
                        Case{"serlink send 4 ''", ""}}) {
    EXPECT_EQ(complete(c.words), c.offered) << c.words;
  }
  // The mapped numbers are among those offered for a port.
  std::istringstream offered(complete("serlink listen ''"));
  std::vector<std::string> numbers;
  for (std::string n; offered >> n;) numbers.push_back(n);
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), "4"), numbers.end());
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), "150"), numbers.end());
}

}  // namespace

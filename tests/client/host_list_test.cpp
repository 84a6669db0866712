// Host entries and host list files as the fleet query reads them.
#include "client/host_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// ParseHostEntry adds port 1055 when none is given. A port must be all digits, 1 to 65535, with no
// leading zeros (so "0001055" is refused), and the host can be neither empty nor contain spaces.
// Label keeps the raw text even for invalid entries.
TEST(HostEntry, HostAndOptionalPort) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    int port;
  };
  const std::vector<Case> cases = {
      {"web1", true, "web1", 1055},
      {"10.0.0.7:2000", true, "10.0.0.7", 2000},
      {"db.example.org:65535", true, "db.example.org", 65535},
      {"web1:", false, "", 0},
      {"web1:0", false, "", 0},
      {"web1:65536", false, "", 0},
      {"web1:12a", false, "", 0},
      {":1055", false, "", 0},
      {"", false, "", 0},
      {"two words", false, "", 0},
      {"web1:0001055", false, "", 0},
  };
  for (const Case& c : cases) {
    TFleetEntry entry;
    EXPECT_EQ(ParseHostEntry(c.text, 1055, entry), c.valid) << c.text;
    EXPECT_EQ(entry.Valid, c.valid) << c.text;
    EXPECT_EQ(entry.Label, c.text);
    if (!c.valid) continue;
    EXPECT_EQ(jextest::Str(entry.Host), c.host);
    EXPECT_EQ(entry.Port, c.port);
  }
}

// Whole-line and trailing '#' comments, blank or whitespace-only lines and CR line ends are
// dropped, and the text is trimmed. A last line with no newline is still read. An invalid line
// still comes back, with Valid false, and reading goes on after it.
TEST(HostList, CommentsBlanksAndBadLinesOneEntryAtATime) {
  const std::string text =
      "# fleet\n\n  web1  \nweb2:2000 # the second\n\t\n#web3\nbad entry\r\nweb4\r\nlast";
  // fmemopen reads the string as a file, so the reader sees a real FILE stream.
  std::FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ASSERT_NE(file, nullptr);
  THostListReader reader(file, 1055);
  std::vector<std::string> labels;
  std::vector<bool> valid;
  TFleetEntry entry;
  while (reader.Next(entry)) {
    labels.push_back(entry.Label);
    valid.push_back(entry.Valid);
  }
  EXPECT_FALSE(reader.ReadFailed());
  std::fclose(file);
  EXPECT_EQ(labels, (std::vector<std::string>{"web1", "web2:2000", "bad entry", "web4", "last"}));
  EXPECT_EQ(valid, (std::vector<bool>{true, true, false, true, true}));
}

}  // namespace

// "GetFilesList" replies line by line and the fixed answers of the commands
// this platform does not support.
#include "handlers/listing.h"

#include <unistd.h>

#include <algorithm>

#include "tests/handlers/files_test_support.h"

namespace jextest {
namespace {

// Fixed modification time given to the made entries, so that expected time lines can be built with
// TimeText from the same value.
constexpr time_t kTime = 1236262029;  // 5 March 2009

class ListingTest : public FilesTest {
 protected:
  // Each kind of entry the filters can drop is made here: a plain match, a non-matching name, a
  // dot-named file, a folder, a symlink and a FIFO. The ASSERTs stop the test at once if the link
  // or the pipe cannot be made.
  void SetUp() override {
    FilesTest::SetUp();
    Make("a.log", "12345", kTime);
    Make("b.txt", "xy", kTime + 60);
    Make(".hidden.log", "h", kTime);
    MakeDir("sub");
    SetModTime(Path("sub"), kTime);
    ASSERT_EQ(symlink("a.log", Path("link.log").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("pipe.log").c_str(), 0644), 0);
  }

  // The entries of a reply: groups of linesPerEntry lines after the header.
  static std::vector<std::vector<std::string>> Entries(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> entries;
    // The fourth reply line holds the lines per entry; at() throws on a reply shorter than four
    // lines instead of reading past its end.
    const size_t per = std::stoul(lines.at(3));
    // Entries start after the four header lines, and a trailing group shorter than per lines is
    // dropped.
    for (size_t at = 4; at + per <= lines.size(); at += per) {
      entries.emplace_back(lines.begin() + at, lines.begin() + at + per);
    }
    // Sorting removes the dependence on directory read order. Vectors compare by their first line,
    // the name, so ".." sorts before "a.log" because '.' precedes letters, and "a.log" before
    // "sub".
    std::sort(entries.begin(), entries.end());
    return entries;
  }
};

TEST_F(ListingTest, FoldersThenMatchingFilesWithEveryLine) {
  // Only the text "1" counts as on here, and with the first flag on, "sub" and ".." are listed as
  // well as the matching file.
  const auto lines =
      Ask(ProcessInfo_GetFileList, {Path(""), "*.log", "1", "1", "0", "0", "1", "0", "1"});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1], dir_.Path() + "/");
  EXPECT_EQ(lines[2], "3") << "sub, .. and a.log; no '.', hidden, pipe or link";
  EXPECT_EQ(lines[3], "4");
  const auto entries = Entries(lines);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0][0], "..");
  // The size line is right-aligned to six characters, so 5 bytes gives five spaces and "5"; a
  // plain file's attribute line is "0".
  EXPECT_EQ(entries[1], (std::vector<std::string>{"a.log", "0", "     5", TimeText(kTime)}));
  EXPECT_EQ(entries[2][0], "sub");
  // A folder's attribute line is "16".
  EXPECT_EQ(entries[2][1], "16");
  EXPECT_EQ(entries[2][3], TimeText(kTime));
  // Folders come first.
  EXPECT_TRUE(lines[4] == "sub" || lines[4] == "..");
}

TEST_F(ListingTest, HiddenAndSystemEntriesOnRequest) {
  const auto lines =
      Ask(ProcessInfo_GetFileList, {dir_.Path(), "*.log", "0", "1", "1", "1", "0", "0", "0"});
  EXPECT_EQ(lines[2], "3");
  EXPECT_EQ(lines[3], "2");
  const auto entries = Entries(lines);
  // The dot-named file gets attribute "2" and the FIFO "4". The link is still left out, and with
  // the first flag "0" neither "sub" nor ".." appears.
  EXPECT_EQ(entries, (std::vector<std::vector<std::string>>{
                         {".hidden.log", "2"}, {"a.log", "0"}, {"pipe.log", "4"}}));
}

TEST_F(ListingTest, ChangeTimeLineComesFromTheFile) {
  struct stat st;
  // The change time cannot be set by the test, so it is read with lstat to build the expected
  // line.
  ASSERT_EQ(lstat(Path("b.txt").c_str(), &st), 0);
  const auto lines =
      Ask(ProcessInfo_GetFileList, {Path("b.txt"), "b*", "0", "1", "0", "0", "0", "1", "0"});
  EXPECT_EQ(lines, (std::vector<std::string>{"200", dir_.Path() + "/", "1", "3", "b.txt", "0",
                                             TimeText(st.st_ctime)}))
      << "a file's path lists its folder";
}

TEST_F(ListingTest, FolderForms) {
  struct Case {
    std::string folder;
    std::string listed;
  };
  // Each case pairs a given folder with the folder line the reply should carry. An empty folder
  // lists "/", a trailing slash is added only once, a file's path lists its parent, and a missing
  // folder is echoed as given.
  for (const Case& c :
       {Case{"", "/"}, Case{dir_.Path(), dir_.Path() + "/"},
        Case{dir_.Path() + "/", dir_.Path() + "/"}, Case{Path("a.log"), dir_.Path() + "/"},
        Case{Path("missing/"), Path("missing/")}}) {
    SCOPED_TRACE(c.folder);
    const auto lines =
        Ask(ProcessInfo_GetFileList, {c.folder, "", "0", "0", "1", "1", "1", "1", "1"});
    // With an empty mask nothing matches, yet the header still gives five lines per entry.
    EXPECT_EQ(lines, (std::vector<std::string>{"200", c.listed, "0", "5"}));
  }
  const auto missing =
      Ask(ProcessInfo_GetFileList, {Path("missing/"), "", "1", "1", "1", "1", "1", "1", "1"});
  EXPECT_EQ(missing[2], "0") << "a folder that cannot be opened lists nothing";
}

TEST_F(ListingTest, FlagsAreOnlyTheTextOne) {
  const auto lines =
      Ask(ProcessInfo_GetFileList, {dir_.Path(), "a.log", "yes", "1", "0", "0", "true", "2", "01"});
  EXPECT_EQ(lines, (std::vector<std::string>{"200", dir_.Path() + "/", "1", "2", "a.log", "0"}));
}

// A listing is switched on by any test that works on file names, and by no
// other setting.
TEST(ListingRow, SwitchedOnByAnyFileTest) {
  const HandlerRow* listing = nullptr;
  // The row is found by name, and listing stays null if no row has it, which the ASSERT below
  // catches.
  for (const HandlerRow& row : ListingCommandRows()) {
    if (std::string(row.name) == "GetFilesList") listing = &row;
  }
  ASSERT_NE(listing, nullptr);
  ASSERT_EQ(listing->guard, CommandGuard::kTest);
  using S = TJEXSettings;
  // Each member pointer is paired with whether setting that one member alone should switch the
  // listing on.
  const std::pair<int S::*, bool> flags[] = {
      {&S::EnableFolderSize, true}, {&S::EnableCountFiles, true},   {&S::EnableFileExists, true},
      {&S::EnableFileCRC, true},    {&S::EnableCompareFiles, true}, {&S::EnableTextLog, true},
      {&S::EnableUNC, false},       {&S::EnableFreeSpace, false},   {&S::EnableExternal, false},
  };
  EXPECT_FALSE(listing->enabled(TJEXSettings()));
  for (const auto& [flag, switches] : flags) {
    TJEXSettings settings;
    // Only the one flag is set on an otherwise default settings value.
    settings.*flag = 1;
    EXPECT_EQ(listing->enabled(settings), switches);
  }
}

TEST(FixedAnswers, EveryCommandAnswersWithItsText) {
  // The handlers read the published global settings, so defaults are published for this test and
  // the saved copy is put back afterwards.
  const TJEXSettings saved = *JEXSettings.Get();
  JEXSettings.Publish(TJEXSettings());
  std::map<std::string, std::string> answers;
  for (const HandlerRow& row : ListingCommandRows()) {
    // "GetFilesList" needs a folder and parameters, so it is left out of the fixed answers.
    if (std::string(row.name) == "GetFilesList") continue;
    JEXReply reply;
    row.handler(OXRequest(), reply);
    // Keying by name lets one map comparison report every wrong, missing or extra command
    // together.
    answers[row.name] = Str(reply);
  }
  JEXSettings.Publish(saved);
  const std::string na = "500\nNot applicable for UNIX/Linux";
  const std::string ni = "500\nnot implemented yet";
  const std::map<std::string, std::string> expected = {
      {"GetEventLogSources", na}, {"GetEventLogFiles", na}, {"GetServicesList", na},
      {"TEST-PerfCounter", na},   {"TEST-NTLog", na},       {"TEST-Service", na},
      {"TEST-DiskSpace", na},     {"GetDriveList", ni},     {"TEST-SNMP", ni},
      {"TEST-Script", ni},        {"TEST-Ping", ni},
  };
  EXPECT_EQ(answers, expected);
}

TEST_F(ListingTest, FileInfoDescribesTheLinkItself) {
  // -5 marks the size as untouched, so a failed call can be seen not to write it.
  int64_t size = -5;
  time_t changeTime = 0;
  time_t modTime = 0;
  EXPECT_EQ(GetFileInfo(Path("a.log").c_str(), size, changeTime, modTime), 1);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(modTime, kTime);
  EXPECT_EQ(GetFileInfo(Path("link.log").c_str(), size, changeTime, modTime), 1);
  // The link is made without an explicit time, so its own modification time differs from the kTime
  // set on its target.
  EXPECT_NE(modTime, kTime) << "the link's own time, not its target's";
  // The sentinel is reset, because the successful calls above overwrote it.
  size = -5;
  EXPECT_EQ(GetFileInfo("", size, changeTime, modTime), 0);
  EXPECT_EQ(GetFileInfo(nullptr, size, changeTime, modTime), 0);
  EXPECT_EQ(GetFileInfo(Path("none").c_str(), size, changeTime, modTime), 0);
  EXPECT_EQ(size, -5);
}

}  // namespace
}  // namespace jextest

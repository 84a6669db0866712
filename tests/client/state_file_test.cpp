// State files: where they go by default, what counts as corrupt, and that a
// save replaces the whole file or leaves the old one as it was.
#include "client/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/test_support.h"

namespace {

using jextest::EnvRestorer;
using jextest::ReadFile;
using jextest::TempDir;
using jextest::WriteFile;

// Precedence is NP_STATE_DIRECTORY, then an absolute XDG_STATE_HOME, then HOME plus
// "/.local/state". Each choice gets "/check_jex" appended.
TEST(StateDirectory, MonitoringVariableThenXdgThenHomeThenAPrivateFallback) {
  // Each restorer puts its variable back when the test ends, so later tests see the original
  // environment.
  EnvRestorer np("NP_STATE_DIRECTORY"), xdg("XDG_STATE_HOME"), home("HOME");
  TempDir dir;
  setenv("NP_STATE_DIRECTORY", "/var/lib/monitoring", 1);
  setenv("XDG_STATE_HOME", "/xdg", 1);
  setenv("HOME", dir.Path().c_str(), 1);
  EXPECT_EQ(DefaultStateDirectory(), "/var/lib/monitoring/check_jex");
  unsetenv("NP_STATE_DIRECTORY");
  EXPECT_EQ(DefaultStateDirectory(), "/xdg/check_jex");
  // A relative XDG_STATE_HOME is skipped, so the HOME-based path is chosen next.
  setenv("XDG_STATE_HOME", "relative", 1);  // ignored, as the XDG rules say
  EXPECT_EQ(DefaultStateDirectory(), dir.Path() + "/.local/state/check_jex");
  unsetenv("XDG_STATE_HOME");
  // A HOME that is missing, or not this user's, is passed over for the user
  // database's home, or the private fallback.
  const std::string fromDatabase = [] {
    unsetenv("HOME");
    return DefaultStateDirectory();
  }();
  EXPECT_FALSE(fromDatabase.empty());
  setenv("HOME", (dir.Path() + "/missing").c_str(), 1);
  EXPECT_EQ(DefaultStateDirectory(), fromDatabase);
  // Only root can give the directory to another owner, so the foreign-HOME case runs only then.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.Path().c_str(), 65534, 65534), 0);
    setenv("HOME", dir.Path().c_str(), 1);
    EXPECT_EQ(DefaultStateDirectory(), fromDatabase);
  }
}

TEST(StateDirectory, MadeWithItsParentsPrivately) {
  TempDir dir;
  const std::string path = dir.File("a/b/c");
  std::string error;
  // All missing parents are created, and the last directory gets mode 0700.
  ASSERT_TRUE(MakeStateDirectory(path, error)) << error;
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeStateDirectory(path, error)) << "an existing one is fine";
  WriteFile(dir.File("file"), "x");
  // An existing regular file fails, and so does a path below one; the error then names that path.
  EXPECT_FALSE(MakeStateDirectory(dir.File("file"), error));
  EXPECT_FALSE(MakeStateDirectory(dir.File("file/below"), error));
  EXPECT_NE(error.find("file/below"), std::string::npos) << error;
}

TEST(StateFile, ReadsKeyValueLinesAndRefusesAnythingElse) {
  TempDir dir;
  std::map<std::string, std::string> values;
  std::string error;
  // A missing file is its own result, distinct from kFailed, so callers can start fresh.
  EXPECT_EQ(ReadStateFile(dir.File("none"), values, error), TStateRead::kMissing);

  // Comment and blank lines are skipped. A line splits at its first '=', so "file=/var/log/a=b"
  // keeps "/var/log/a=b" as the value.
  WriteFile(dir.File("good"), "# comment\n\nposition=12\nfile=/var/log/a=b\n");
  ASSERT_EQ(ReadStateFile(dir.File("good"), values, error), TStateRead::kRead) << error;
  EXPECT_EQ(values["position"], "12");
  EXPECT_EQ(values["file"], "/var/log/a=b");

  // The three corrupt forms are: no '=', an empty key, and an embedded NUL. The length-13
  // constructor keeps the NUL that a plain literal would end at.
  for (const std::string& corrupt :
       {std::string("position 12\n"), std::string("=12\n"), std::string("position=1\0x\n", 13)}) {
    WriteFile(dir.File("bad"), corrupt);
    // Prefilled so the check can show that a failed read leaves the caller's map as it was.
    values = {{"kept", "1"}};
    EXPECT_EQ(ReadStateFile(dir.File("bad"), values, error), TStateRead::kFailed);
    EXPECT_NE(error.find("corrupt"), std::string::npos) << error;
    EXPECT_EQ(values.count("kept"), 1u) << "values untouched";
  }
  // A directory in the file's place is a failure, not kMissing.
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_EQ(ReadStateFile(dir.File("folder"), values, error), TStateRead::kFailed);
}

TEST(StateFile, SaveReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.File("state");
  std::string error;
  // The second save must replace the whole content of the first. Afterwards the file has mode
  // 0600, and the directory holds only the state file.
  ASSERT_TRUE(WriteStateFile(path, "position=1\n", error)) << error;
  ASSERT_TRUE(WriteStateFile(path, "position=2\n", error)) << error;
  EXPECT_EQ(ReadFile(path), "position=2\n");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(StateFile, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.File("state");
  WriteFile(path, "position=1\n");
  // A directory in the file's place cannot be renamed over.
  const std::string blocked = dir.File("blocked");
  // The directory is given a file inside, so it is not empty and a rename cannot replace it.
  std::filesystem::create_directory(blocked);
  WriteFile(blocked + "/inside", "x");
  std::string error;
  EXPECT_FALSE(WriteStateFile(blocked, "position=2\n", error));
  EXPECT_NE(error.find("cannot save state file"), std::string::npos) << error;
  // A missing parent folder also fails the save.
  EXPECT_FALSE(WriteStateFile(dir.File("no/such/folder/state"), "x", error));
  EXPECT_EQ(ReadFile(path), "position=1\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
  }
  // The two entries are the untouched state file and the blocked directory.
  EXPECT_EQ(entries, 2u) << "no temporary file left";
}

TEST(StateFile, WritableOnlyAsARegularFileInAWritableFolder) {
  TempDir dir;
  std::string error;
  // A name that does not exist yet passes if its folder is writable. A directory, a missing folder
  // and a symlink are refused.
  EXPECT_TRUE(StateFileWritable(dir.File("new"), error)) << error;
  WriteFile(dir.File("old"), "x");
  EXPECT_TRUE(StateFileWritable(dir.File("old"), error)) << error;
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_FALSE(StateFileWritable(dir.File("folder"), error));
  EXPECT_FALSE(StateFileWritable(dir.File("none/new"), error));
  ASSERT_EQ(symlink("old", dir.File("link").c_str()), 0);
  EXPECT_FALSE(StateFileWritable(dir.File("link"), error));
  // Root can write to a 0400 file anyway, so the read-only case runs only for other users.
  if (geteuid() != 0) {  // root may write anyway
    chmod(dir.File("old").c_str(), 0400);
    EXPECT_FALSE(StateFileWritable(dir.File("old"), error));
  }
}

}  // namespace

// Helpers for the tests that load and save settings files, on top of the shared
// test support.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config/settings.h"
#include "foundation/tqstring.h"
#include "tests/support/test_support.h"

namespace jextest {

// Replaces every "@DIR@" by dir.
inline std::string WithDir(std::string text, const std::string& dir) {
  for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at)) {
    text.replace(at, 5, dir);
    at += dir.size();
  }
  return text;
}

inline void SetCfgFile(TJEXSettings& s, const std::string& path) {
  std::memset(s.CfgFile, 0, sizeof(s.CfgFile));
  std::strncpy(s.CfgFile, path.c_str(), sizeof(s.CfgFile) - 1);
}

// The settings loaded from cfg, as the agent has them after start-up.
inline TJEXSettings LoadedSettings(const std::string& cfg) {
  TJEXSettings s;
  SetCfgFile(s, cfg);
  String msg;
  EXPECT_EQ(s.LoadOptions_(msg), 1) << Str(msg);
  return s;
}

// Restores the temporary-directory variables that PutRight exports.
struct EnvGuard {
  EnvRestorer tmpdir{"TMPDIR"};
  EnvRestorer tmp{"TMP"};
};

}  // namespace jextest

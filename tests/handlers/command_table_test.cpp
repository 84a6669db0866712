// The handler part of the command table: names unique, and an enable switch
// exactly on the rows whose guard consults one.
#include "handlers/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace jextest {
namespace {

TEST(CommandTable, EveryRowIsWholeAndNamedOnce) {
  std::set<std::string> names;
  for (const HandlerRow& row : HandlerCommandRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "named twice";
    EXPECT_NE(row.handler, nullptr);
    const bool switched = row.guard == CommandGuard::kTest || row.guard == CommandGuard::kAction;
    EXPECT_EQ(row.enabled != nullptr, switched);
    if (switched) {
      EXPECT_FALSE(row.enabled(TJEXSettings())) << "on with every setting off";
    }
  }
}

}  // namespace
}  // namespace jextest

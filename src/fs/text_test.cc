#include "fs/text.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(ToBackslashesTest, ReplacesEverySlash) {
  std::string name = "rules/sub/a.json";
  ToBackslashes(name);
  EXPECT_EQ(name, "rules\\sub\\a.json");
}

}  // namespace
}  // namespace ombrel

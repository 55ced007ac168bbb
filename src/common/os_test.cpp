#include "common/os.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tavo::os {
namespace {

TEST(Os, ExecutableIsThisProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().Text();
  const std::filesystem::path p(*exe);
  EXPECT_TRUE(p.is_absolute()) << *exe;
  EXPECT_EQ(p.stem(), "tavo_common_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(p)) << *exe;
}

}  // namespace
}  // namespace tavo::os

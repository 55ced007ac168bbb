#include "devices/build/build.h"

#include <gtest/gtest.h>

#include "devices/build/build_internal.h"

namespace tavo::devices::build {
namespace {

TEST(Build, Text) {
  struct Case {
    std::string name, version, commit, want;
  };
  const Case cases[] = {
      {"release", "1.3.4", "95a2c19", "1.3.4 (95a2c19)"},
      {"no commit", "1.3.4", "", "1.3.4"},
      {"development", "", "", "sviluppo"},
      {"commit without version", "", "95a2c19", "sviluppo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::textFor(c.version, c.commit), c.want);
  }
}

TEST(Build, Code) {
  struct Case {
    std::string version;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"1.3.4", 10304},
      {"2.10.0-rc1", 21000},
      {"0.0.0", 0},
      {"99.99.99", 999999},
      {" 1.3.4 ", 10304},  // white space around the version is trimmed
      {"1.3.4-rc1-x", 10304},
      {"1.2", 0},
      {"1.100.0", 0},
      {"1.2.3.4", 0},
      {"1..3", 0},
      {"1.-2.3", 0},
      {"1.+2.3", 0},
      {"1.2.3a", 0},
      {"1. 2.3", 0},
      {"", 0},
      {"-1.2.3", 0},
      {"4294967297.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(internal::codeFor(c.version), c.want);
  }
}

// What this build says of itself follows the same rules.
TEST(Build, ThisBuild) {
  EXPECT_EQ(String(), internal::textFor(Version(), Commit()));
  EXPECT_EQ(Code(), internal::codeFor(Version()));
}

}  // namespace
}  // namespace tavo::devices::build

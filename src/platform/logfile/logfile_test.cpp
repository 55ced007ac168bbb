/*
 * Checks the tee behind the standard log with writers that record each line and return a set
 * error: whatever the console does, the caller gets the file's error, and both writers receive the
 * full line.
 */
#include "platform/logfile/logfile.h"
#include "platform/logfile/logfile_internal.h"

#include <gtest/gtest.h>

namespace tavo::logfile {
namespace {

using namespace internal;

// Keeps every line written and answers each with `fail`.
struct Recorder final : LogWriter {
  explicit Recorder(Error fail = {}) : fail(std::move(fail)) {}
  Error Write(std::string_view line) override {
    got += line;
    return fail;
  }
  std::string got;
  Error fail;
};

TEST(Tee, TheFileDecidesTheConsoleOnlyHears) {
  const Error broken = Error::New("broken");
  struct {
    std::string name;
    Error fileErr, consoleErr;
    bool console;
  } cases[] = {
      {"both work", {}, {}, true},
      {"console fails", {}, broken, true},
      {"file fails", broken, {}, true},
      {"no console", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::make_shared<Recorder>(c.fileErr);
    auto console = c.console ? std::make_shared<Recorder>(c.consoleErr) : nullptr;
    auto t = Tee(file, console);
    const Error err = t->Write("2025/01/31 14:25:01 line\n");
    // The console's failure never surfaces; only the file's does.
    EXPECT_EQ(err, c.fileErr);
    EXPECT_EQ(file->got, "2025/01/31 14:25:01 line\n");
    if (console) {
      EXPECT_EQ(console->got, "2025/01/31 14:25:01 line\n");
    }
  }
}

}  // namespace
}  // namespace tavo::logfile

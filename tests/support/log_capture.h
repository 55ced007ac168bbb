// The process log kept for a test, and a wait for conditions that the code
// under test makes true on its own time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/log.h"

namespace tavo::testsupport {

// Polls `cond` until it holds (true) or `limit` passes (false).
bool Eventually(const std::function<bool()>& cond,
                SteadyClock::duration limit = std::chrono::seconds(20));

// Keeps every line of the process log, without its stamp and line feed, for
// as long as it lives; then the previous output is back.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  void Clear();
  // How many lines contain `text`.
  int Count(std::string_view text) const;
  // How many lines are exactly `line`.
  int CountExact(std::string_view line) const;
  // Every line, each ended by a line feed.
  std::string Joined() const;

 private:
  class Writer;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<LogWriter> previous_;
};

}  // namespace tavo::testsupport

// Helpers shared by the service's tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/sync.h"

namespace tavo::service::testing {

// Waits for a condition that the code under test makes true on its own time.
inline bool eventually(const std::function<bool()>& cond) {
  const auto until = SteadyClock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The process log, kept for the test without the stamps, while it lives.
class capturedLog final : public LogWriter {
 public:
  Error Write(std::string_view line) override {
    // Drop "YYYY/MM/DD hh:mm:ss " and the line feed.
    lines_.Lock()->emplace_back(line.substr(20, line.size() - 21));
    return {};
  }
  std::vector<std::string> Lines() { return lines_.Get(); }
  int Count(std::string_view text) {
    const auto l = lines_.Get();
    return static_cast<int>(std::count(l.begin(), l.end(), text));
  }

 private:
  Synchronized<std::vector<std::string>> lines_;
};

// Installs a capturedLog as the process log for the life of the object.
class logCapture {
 public:
  logCapture() : log(std::make_shared<capturedLog>()), previous_(SetLogOutput(log)) {}
  ~logCapture() { SetLogOutput(previous_); }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  std::shared_ptr<capturedLog> log;

 private:
  std::shared_ptr<LogWriter> previous_;
};

}  // namespace tavo::service::testing

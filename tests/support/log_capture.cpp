/*
 * Captures the process log by installing a Writer that drops each line's 20-character stamp and
 * trailing line feed and appends the rest to a synchronized list. The constructor passes the
 * Writer to SetLogOutput and keeps what that call returns; the destructor hands it back. Count,
 * CountExact and Joined each work on the vector Lines returns. Eventually polls a condition every
 * millisecond until it holds or the limit passes.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <thread>

#include "common/sync.h"

namespace tavo::testsupport {

bool Eventually(const std::function<bool()>& cond, SteadyClock::duration limit) {
  const auto until = SteadyClock::now() + limit;
  // The condition is checked before the clock, so one that already holds returns true without
  // sleeping, even with a zero limit.
  while (!cond()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class LogCapture::Writer final : public LogWriter {
 public:
  Error Write(std::string_view line) override {
    // Drop "YYYY/MM/DD hh:mm:ss " and the line feed.
    std::string_view msg = line.size() > 20 ? line.substr(20) : line;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    lines.Lock()->emplace_back(msg);
    return {};
  }

  Synchronized<std::vector<std::string>> lines;
};

LogCapture::LogCapture()
    : writer_(std::make_shared<Writer>()), previous_(SetLogOutput(writer_)) {}

LogCapture::~LogCapture() { SetLogOutput(previous_); }

std::vector<std::string> LogCapture::Lines() const { return writer_->lines.Get(); }

void LogCapture::Clear() { writer_->lines.Lock()->clear(); }

int LogCapture::Count(std::string_view text) const {
  const auto lines = Lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

int LogCapture::CountExact(std::string_view line) const {
  const auto lines = Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::string LogCapture::Joined() const {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

}  // namespace tavo::testsupport

#include "common/log.h"

#include <cstdio>
#include <mutex>

#include "common/strings.h"

namespace tavo {

namespace {

class StderrWriter final : public LogWriter {
 public:
  Error Write(std::string_view line) override {
    const std::size_t n = std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (n != line.size()) return Error::New("writing to the standard error stream failed");
    return {};
  }
};

struct LogState {
  std::mutex mu;
  std::shared_ptr<LogWriter> out;
  LogClock clock;
};

LogState& state() {
  // Never destroyed, so threads still logging during exit find it intact.
  static LogState* s = new LogState{{}, StderrLogWriter(), {}};
  return *s;
}

}  // namespace

std::shared_ptr<LogWriter> StderrLogWriter() {
  static const std::shared_ptr<LogWriter> writer = std::make_shared<StderrWriter>();
  return writer;
}

std::shared_ptr<LogWriter> SetLogOutput(std::shared_ptr<LogWriter> out) {
  if (!out) out = StderrLogWriter();
  LogState& s = state();
  std::lock_guard lock(s.mu);
  std::swap(s.out, out);
  return out;
}

LogClock SetLogClock(LogClock clock) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  std::swap(s.clock, clock);
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return clock;
}

std::string FormatLogStamp(std::chrono::system_clock::time_point t) {
  const CivilTime c = ToCivilUTC(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

void Log(std::string_view msg) {
  // Messages carry texts of servers, restic and file names: one event stays
  // one line, and nothing in it reaches a terminal as a control sequence.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  const std::string text = EscapeUnprintable(msg);
  LogState& s = state();
  std::lock_guard lock(s.mu);
  const auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
  std::string line = FormatLogStamp(now);
  line.reserve(line.size() + text.size() + 2);
  line += ' ';
  line += text;
  line += '\n';
  // Like Go's log.Printf, a failed write is not reported to the caller.
  (void)s.out->Write(line);
}

}  // namespace tavo

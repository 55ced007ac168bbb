/*
 * Keeps one process-wide log: a lazily built state holds the current writer and clock behind a
 * mutex, and a stderr writer can rewrite lines for the journal. Log escapes the message, stamps it
 * and hands one whole line to the writer while holding the lock, so lines from different threads
 * never mix. The stderr style is a separate atomic, so it can change without taking the log's
 * lock.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/strings.h"
#include "common/sync.h"

namespace tavo {

namespace {

// Atomic so SetStderrStyle may run while another thread writes; the style is read once per line.
std::atomic<StderrStyle> stderrStyle{StderrStyle::kStamped};

class StderrWriter final : public LogWriter {
 public:
  Error Write(std::string_view line) override {
    std::string journal;
    if (stderrStyle.load() == StderrStyle::kJournal) {
      // journal owns the rewritten text, so line, a view, stays valid until the write.
      journal = JournalLine(line);
      line = journal;
    }
    const std::size_t n = std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (n != line.size()) return Error::New("writing to the standard error stream failed");
    return {};
  }
};

struct LogState {
  Mutex mu;
  std::shared_ptr<LogWriter> out TAVO_GUARDED_BY(mu);
  LogClock clock TAVO_GUARDED_BY(mu);
};

LogState& state() {
  // Never destroyed, so threads still logging during exit find it intact.
  static LogState* s = [] {
    // out is guarded by mu, so it is set under the lock even during construction.
    auto* made = new LogState;
    MutexLock l(made->mu);
    made->out = StderrLogWriter();
    return made;
  }();
  return *s;
}

}  // namespace

std::shared_ptr<LogWriter> StderrLogWriter() {
  // One shared writer for the whole process; SetLogOutput(nullptr) returns to this same object.
  static const std::shared_ptr<LogWriter> writer = std::make_shared<StderrWriter>();
  return writer;
}

void SetStderrStyle(StderrStyle style) { stderrStyle.store(style); }

StderrStyle CurrentStderrStyle() { return stderrStyle.load(); }

std::string JournalText(int priority, std::string_view text) {
  const std::string prefix = fmt::format("<{}>", priority);
  // A final line feed is dropped so it does not yield an empty prefixed line; "a\nb\n" at priority
  // 6 gives "<6>a\n<6>b\n", and empty text gives "<6>\n".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + prefix.size() + 1);
  for (;;) {
    const auto nl = text.find('\n');
    out += prefix;
    out += text.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string JournalLine(std::string_view line) {
  // "YYYY/MM/DD hh:mm:ss " as Log writes it.
  constexpr std::size_t kStamp = 20;
  // Checks the separators of the stamp at indexes 4, 7, 10, 13, 16 and 19; a line without them
  // keeps its text whole.
  const bool stamped = line.size() >= kStamp && line[4] == '/' && line[7] == '/' &&
                       line[10] == ' ' && line[13] == ':' && line[16] == ':' && line[19] == ' ';
  if (stamped) line.remove_prefix(kStamp);
  int priority = kPriorityInfo;
  if (HasPrefix(line, "error:")) priority = kPriorityError;
  if (HasPrefix(line, "warning:")) priority = kPriorityWarning;
  return JournalText(priority, line);
}

std::shared_ptr<LogWriter> SetLogOutput(std::shared_ptr<LogWriter> out) {
  if (!out) out = StderrLogWriter();
  LogState& s = state();
  MutexLock lock(s.mu);
  // After the swap, out holds the previous writer, which is returned.
  std::swap(s.out, out);
  return out;
}

LogClock SetLogClock(LogClock clock) {
  LogState& s = state();
  MutexLock lock(s.mu);
  std::swap(s.clock, clock);
  // An empty previous clock meant the system clock, so a function calling it is returned, letting
  // the caller restore the previous behaviour.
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
  MutexLock lock(s.mu);
  // An empty clock, the initial state, falls back to the system clock.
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

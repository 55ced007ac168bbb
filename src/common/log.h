// The process-wide log, in the manner of Go's standard log with date, time
// and UTC flags: "2025/01/31 14:25:01 message\n", one whole line per write.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tavo {

// Where log lines go. Write receives one complete line (ending in a line
// feed) per call and is called under the log's lock, so lines never
// interleave; it must not log itself.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Error Write(std::string_view line) = 0;
};

// The standard error stream (fwrite and fflush of one line), in the style
// SetStderrStyle chose.
std::shared_ptr<LogWriter> StderrLogWriter();

// How log lines look on the standard error stream. kJournal is for a stream
// that systemd's journal reads: the journal stamps each line itself, and
// takes a "<N>" prefix as the line's priority.
enum class StderrStyle { kStamped, kJournal };
void SetStderrStyle(StderrStyle style);
StderrStyle CurrentStderrStyle();

// Syslog priorities of the journal's line prefixes.
inline constexpr int kPriorityError = 3;
inline constexpr int kPriorityWarning = 4;
inline constexpr int kPriorityInfo = 6;

// `text` for the journal: each of its lines prefixed with "<priority>" and
// ended with a line feed, so that no line of it goes in without a priority.
std::string JournalText(int priority, std::string_view text);
// A stamped log line ("2025/01/31 14:25:01 message\n") for the journal: the
// stamp dropped, and the priority read from the message: "error:" lines are
// errors, "warning:" lines warnings, the rest information.
std::string JournalLine(std::string_view line);

// Replaces the log's output and returns the previous one; nullptr restores
// the standard error stream.
std::shared_ptr<LogWriter> SetLogOutput(std::shared_ptr<LogWriter> out);

using LogClock = std::function<std::chrono::system_clock::time_point()>;
// Replaces the clock that stamps lines (tests) and returns the previous one;
// an empty function restores the system clock.
LogClock SetLogClock(LogClock clock);

// "2025/01/31 14:25:01": the stamp of a log line, in UTC.
std::string FormatLogStamp(std::chrono::system_clock::time_point t);

// Writes "<stamp> <msg>" and a line feed as one line. A line feed ending msg
// is that line's end; anything else unprintable in it (line feeds, carriage
// returns, escape sequences) is escaped as EscapeUnprintable does, so no text
// of a server can start a line of its own or rewrite the terminal.
void Log(std::string_view msg);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tavo

// Child processes: arguments passed verbatim (no shell), an inherited or given
// environment, standard output read line by line or captured, standard error
// captured or merged into standard output, and a kill that the caller's
// Context triggers. Output is moved by whichever thread calls ReadLine or Wait,
// so a chatty standard error never blocks a child whose standard output is
// being read. Each platform file starts, kills and reaps children its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tavo {

// A program name found in no folder of PATH. IsNotExist holds for it as well.
inline const Error ErrNotFound =
    Error::FromCode("executable file not found in $PATH",
                    std::make_error_code(std::errc::no_such_file_or_directory));
// ReadLine met more bytes than its limit before a line feed.
inline const Error ErrLineTooLong = Error::New("line too long");

// Where a standard stream of the child goes. Standard input is always the
// null device.
enum class Output {
  kDiscard,  // the null device
  kPipe,     // standard output only: read with Process::ReadLine
  kCapture,  // kept in memory, only the last ProcessSpec::captureLimit bytes
  kStdout,   // standard error only: wherever standard output goes, in one stream
};

// Every field has a default, so designated initializers may leave any out.
struct ProcessSpec {
  // A path, or a bare name looked up with LookPath.
  std::string program{};
  // The arguments after the program name, each passed as it is.
  std::vector<std::string> args{};
  // "KEY=value" entries; nullopt means the child inherits this process's.
  std::optional<std::vector<std::string>> env{};
  // The child's working folder; empty means this process's.
  std::string dir{};
  Output stdoutTo = Output::kDiscard;
  Output stderrTo = Output::kDiscard;
  // How many bytes a captured stream keeps: its last ones.
  std::size_t captureLimit = 1 << 20;
};

// How a child ended.
struct ExitStatus {
  // The exit code; -1 when a signal ended the child.
  int code = 0;
  // The signal that ended the child (POSIX), else 0.
  int signal = 0;
  bool coreDumped = false;

  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed", "signal: aborted (core dumped)".
  std::string String() const;
  // Nothing on success, else an error whose text is String().
  Error Err() const;
};

// A started child. Destroying one that was not waited for kills and reaps it,
// so no child outlives its Process unnoticed and none is left a zombie.
//
// ReadLine, Wait and the Captured accessors belong to one thread at a time;
// Kill may be called from any thread, at any time, any number of times.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  std::int64_t Pid() const;

  // The next line of standard output (Output::kPipe), without its line feed
  // and a carriage return before it; a last line without a line feed counts.
  // nullopt at the end of the output. ErrLineTooLong when more than `maxLine`
  // bytes come before a line feed; it is repeated by every later call.
  Result<std::optional<std::string>> ReadLine(std::size_t maxLine);

  // Waits for the child to end and reaps it; later calls return the same
  // result. Standard output that ReadLine has not taken is read and
  // discarded, so the child never stalls on a full pipe. Output left in the
  // pipes by descendants that outlive the child is not waited for.
  Result<ExitStatus> Wait();

  // Ends the child and its process group at once. Does nothing once the
  // child has been reaped.
  void Kill();

  // What the captured streams kept (Output::kCapture); complete after Wait.
  // A merged standard error is part of standard output's capture.
  std::string CapturedStdout() const;
  std::string CapturedStderr() const;

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend Result<Process> Start(const Context& ctx, ProcessSpec spec);
};

// Starts the child. When `ctx` ends, the child is killed at once (Wait then
// reports "signal: killed"); an already ended context starts nothing and
// returns its Err(). A program that cannot be found or run is an error that
// wraps the OS error, so IsNotExist tells a missing program.
Result<Process> Start(const Context& ctx, ProcessSpec spec);

// The path of an executable `name`: a name with a path separator is checked
// as it is; a bare name is searched in the absolute folders of PATH (relative
// ones are skipped, so nothing runs from the current folder by accident).
// Errors: `exec: "name": executable file not found in $PATH` (ErrNotFound) or
// `exec: "name": <why>`.
Result<std::string> LookPath(std::string_view name);

// This process's environment as "KEY=value" entries.
std::vector<std::string> Environ();
// Sets `key` in the entries: the first entry for it is replaced in place and
// any duplicate is dropped, else the entry is appended.
void SetEnvEntry(std::vector<std::string>& env, std::string_view key, std::string_view value);
// Removes every entry for `key`.
void RemoveEnvEntry(std::vector<std::string>& env, std::string_view key);

namespace detail {

// Checks what every platform refuses alike: no program, impossible stream
// choices, NUL bytes that would cut an argument short.
Error CheckSpec(const ProcessSpec& spec);

// The unread part of a byte stream, handed out as lines; ReadLine's logic on
// every platform.
class LineBuffer {
 public:
  void Append(std::string_view data);
  // The next whole line (as ReadLine returns it). At `eof` the remaining
  // bytes count as a last line. nullopt when more data is needed or, at eof,
  // nothing is left.
  Result<std::optional<std::string>> Next(std::size_t maxLine, bool eof);

 private:
  std::string buf_;
  std::size_t start_ = 0;    // first unread byte
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  Error err_;
};

// The command line a Windows child receives: each argument quoted, when it
// must be, so that the C runtime's parser (and CommandLineToArgvW) gives back
// exactly the arguments, whatever quotes, spaces and backslashes they hold.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Keeps the last `limit` bytes written to it.
class Capture {
 public:
  explicit Capture(std::size_t limit = 0) : limit_(limit) {}
  void Write(std::string_view data);
  std::string_view Data() const;

 private:
  std::size_t limit_;
  std::string data_;
};

}  // namespace detail

}  // namespace tavo

// The entry of tavo-agent: the verb table, the exit status, and the helpers
// every verb uses to read flags, ask the operator and print JSON.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::cli {

// The version text compiled into this build.
extern const std::string_view version;

// Buffered line input from standard input (or, in tests, any byte source).
// One reader serves a whole command, so no typed-ahead answer is lost
// between a question and the next.
class LineReader {
 public:
  // Reads up to `n` bytes into `buf`; 0 at end of input.
  using Source = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

  explicit LineReader(Source source, std::size_t bufferSize = 4096);

  // Reads up to and including the next line feed. `ok` is false when the
  // input ended (or failed) before a line feed; `line` has whatever was read
  // and `err` the read error when reading failed rather than ended.
  struct Line {
    std::string line;
    bool ok;
    Error err;
  };
  Line ReadLine();

 private:
  Source source_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// A reader over this process's standard input.
LineReader StdinReader();

// What a verb handler talks to.
struct IO {
  LineReader& in;
  std::ostream& out;
  std::ostream& err;
};

using Flags = std::map<std::string, std::string>;

// Flags from the arguments after the verb: --name=value, --name value, or a
// bare --name meaning "true". Positional words and single-dash options are
// skipped; a later occurrence of a name replaces an earlier one.
Flags parseFlags(const std::vector<std::string>& args);

// The flag's value; the empty text when absent.
std::string flag(const Flags& flags, const std::string& name);

// True for "1", "y", "on", "yes" and "true", ignoring case and surrounding blanks.
bool truthy(std::string_view text);

// The first entry that is not blank, trimmed; empty when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// Comma-separated paths, trimmed, empty pieces dropped, order kept.
std::vector<std::string> splitPaths(std::string_view text);

// Asks a question on standard output and returns the trimmed answer; the end
// of input gives whatever was read, possibly nothing.
std::string prompt(IO& io, std::string_view question);

// Asks for a secret: on a terminal the answer is not echoed. A line end is
// written after the answer either way. Fails with the read error, or with
// "EOF" when the input ended before anything was read.
Result<std::string> readSecret(IO& io, std::string_view question);

// Writes the value as JSON indented by two blanks, and a line end.
Error printJSON(IO& io, const nlohmann::ordered_json& value);

// A verb handler; `rest` holds the arguments after the verb when the verb
// takes them, and is empty otherwise.
using Handler = std::function<Error(IO& io, const std::vector<std::string>& rest)>;

struct Verb {
  std::string name;
  bool takesRest;
  Handler handler;
};

// The verbs this build offers.
const std::vector<Verb>& verbs();

// Runs the program on its arguments (the program name first) and returns the
// process exit status.
int Main(const std::vector<std::string>& args, IO& io);

// The flags whose values are secrets: hidden from the process list.
inline constexpr std::string_view kSecretFlags[] = {"password"};

// Where, in the program's arguments (the program name first), the value of a
// secret flag lies: argument `arg` from byte `offset` on. Flags are found
// exactly as parseFlags finds them after the verb.
struct ArgSpan {
  std::size_t arg;
  std::size_t offset;
  bool operator==(const ArgSpan&) const = default;
};
std::vector<ArgSpan> secretSpans(const std::vector<std::string>& args);

// Overwrites the values of secret flags in the program's own argument memory
// with "x", so that other accounts no longer read them from the process list.
// Call it once the arguments have been copied. (On Windows the process list
// shows the command line the system keeps, which this does not reach.)
void HideSecretArguments(int argc, char** argv);

// Turns echo of standard input off while it lives, when it is a terminal.
// A signal that ends the process meanwhile (Ctrl-C, a hang-up, SIGTERM)
// turns it back on first.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace tavo::cli

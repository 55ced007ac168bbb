// The entry of tavo-agent: the program's arguments in, its exit status out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::cli {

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

// Runs the program on its arguments (the program name first) and returns the
// process exit status.
int Main(const std::vector<std::string>& args, IO& io);

// Overwrites the values of secret flags in the program's own argument memory
// with "x", so that other accounts no longer read them from the process list.
// Call it once the arguments have been copied. (On Windows the process list
// shows the command line the system keeps, which this does not reach.)
void HideSecretArguments(int argc, char** argv);

// The program's arguments in UTF-8, the program name first: `argv` as it is
// on POSIX systems; on Windows the command line the system keeps, split as
// the C runtime splits it (argv there is in the local code page).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Standard output and error take the program's bytes as they are: on
// Windows the C runtime would otherwise write every line feed as CR LF.
void RawStandardStreams();

}  // namespace tavo::cli

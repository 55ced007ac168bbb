// A stand-in for the device agent in the supervisor's tests. It does what
// its arguments say, in order, and ignores every other argument (such as
// the device agent's own -addr ... -log):
//   print:TEXT   TEXT and a line feed on standard output
//   stderr:TEXT  the same on standard error
//   bytes:N      N bytes of the pattern in stand_in.h on standard output
//   args:PATH    writes its arguments to PATH, one per line
//   ignore-term  ignores the termination request signal
//   sleep:MS     sleeps
//   exit:N       exits with status N
// When "<program>.script" exists, its words run before the arguments, so a
// copy placed as the device agent can be told what to do.
#include "backup/fleet/testdata/stand_in.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

void out(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes as they are: the tests count them, and a line feed stays one byte.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> todo;
  if (std::ifstream script(std::string(argv[0]) + ".script"); script) {
    for (std::string word; script >> word;) todo.push_back(word);
  }
  todo.insert(todo.end(), args.begin(), args.end());

  for (const std::string& a : todo) {
    const auto colon = a.find(':');
    const std::string verb = a.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : a.substr(colon + 1);
    if (verb == "print") {
      out(stdout, value + "\n");
    } else if (verb == "stderr") {
      out(stderr, value + "\n");
    } else if (verb == "bytes") {
      out(stdout, tavo::fleet::testing::StandInBytes(std::stoul(value)));
    } else if (verb == "args") {
      // Whole or not at all, for a test that polls for the file.
      {
        std::ofstream f(value + ".part", std::ios::binary);
        for (const std::string& x : args) f << x << "\n";
      }
      std::remove(value.c_str());  // Windows' rename does not replace
      std::rename((value + ".part").c_str(), value.c_str());
    } else if (verb == "ignore-term") {
      std::signal(SIGTERM, SIG_IGN);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
    } else if (verb == "exit") {
      return std::atoi(value.c_str());
    }
  }
  return 0;
}

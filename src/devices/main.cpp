// tavo-devices, the remote-assistance device agent. Only -version is built so
// far; every other option says so and ends with the bad-command-line code.
#include <cstdio>
#include <string_view>

#include "devices/build/build.h"

int main(int argc, char** argv) {
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg == "-version" || arg == "--version") {
    const std::string text = tavo::devices::build::String() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::fputs(
      "tavo-devices: only -version is built so far; the connection (-addr, -serverid, ...) and "
      "-inventory are not built yet\n",
      stderr);
  return 2;
}

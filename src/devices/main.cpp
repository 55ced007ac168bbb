// tavo-devices, the remote-assistance device agent: one run, one connection
// to the management server (see devices/cli).
#include <string>
#include <vector>

#include "devices/cli/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavo::devices::cli::Main(args);
}

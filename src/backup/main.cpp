#include <iostream>
#include <string>
#include <vector>

#include "backup/cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto in = tavo::cli::StdinReader();
  tavo::cli::IO io{in, std::cout, std::cerr};
  return tavo::cli::Main(args, io);
}

#include <iostream>
#include <string>
#include <vector>

#include "backup/cli/cli.h"
#include "backup/update/update.h"
#include "common/crashpoint.h"
#include "common/os.h"

int main(int argc, char** argv) {
  // Tests' fault points, read while the process has one thread.
  tavo::crashpoint::Arm();
  // The service runs for months and reads answers of up to 16 MiB.
  tavo::os::GiveBackLargeBlocks();
  const std::vector<std::string> args = tavo::cli::ProgramArguments(argc, argv);
  tavo::cli::RawStandardStreams();
  // Other accounts read the command line; a password in it goes at once.
  tavo::cli::HideSecretArguments(argc, argv);
  // A build whose release key does not decode could never update: it stops here.
  if (tavo::Error err = tavo::update::LoadReleaseKey()) {
    std::cerr << "tavo-agent: " << err.Text() << "\n";
    return 1;
  }
  auto in = tavo::cli::StdinReader();
  tavo::cli::IO io{in, std::cout, std::cerr};
  return tavo::cli::Main(args, io);
}

// The command line of tavo-devices: one run makes one connection. It reads
// the options, opens the log, collects the inventory, gets the node
// identity, runs the control channel until it ends, prints the verdict and
// says with its exit code whether the run got through the handshake.
#pragma once

#include <span>
#include <string>

namespace tavo::devices::cli {

// Exit codes.
inline constexpr int kExitOK = 0;         // -version, -inventory, any run that reached CoreOk
inline constexpr int kExitFailed = 1;     // the connection ended with an error before CoreOk
inline constexpr int kExitStartup = 2;    // bad command line, log, or node identity

// The program: its arguments (without the program's name) in, its exit
// code out.
int Main(std::span<const std::string> args);

}  // namespace tavo::devices::cli

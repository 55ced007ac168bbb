// The install verb: finds the appliance, has the operator trust its
// certificate, enrols this machine with an administrator's credentials,
// stores the client identity in the sealed state folder, configures remote
// assistance when offered, and installs the agent as a service. Nothing is
// written before the enrolment succeeds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/cli/cli.h"
#include "backup/config/config.h"
#include "backup/enroll/enroll.h"
#include "common/error.h"

namespace tavo::cli {

// The source folders seeded at enrolment when --paths is not given.
#ifdef _WIN32
inline constexpr std::string_view kDefaultPaths = "C:\\Users";
#else
inline constexpr std::string_view kDefaultPaths = "/home";
#endif

// The only product the install verb enrols with.
inline constexpr std::string_view kProduct = "tavo-kalix";

// The environment variable that may carry the administrator's password. It
// is removed from this process's environment whatever the source of the
// password, so no child ever sees it.
inline constexpr std::string_view kPasswordVariable = "TAVO_ADMIN_PASSWORD";

// `tavo-agent install` and `tavo-agent init`.
Error cmdInstall(IO& io, const std::vector<std::string>& rest);

// Writes the key and certificates of an enrolment into the sealed state
// folder, once checkBundle accepts the answer, and returns the configuration
// they make; it is not saved here.
Result<config::Config> writeIdentity(std::string_view base, std::string_view fingerprint,
                                     std::string_view hostname, std::string_view keyPEM,
                                     const enroll::Bundle& bundle,
                                     const std::vector<std::string>& paths);

// The local address through which this machine reaches the appliance at
// `base`; empty when there is no route.
std::string sourceIP(std::string_view base);

// ---- Internals, exposed for tests ------------------------------------------

// The server text from --server, else from --ip (asked for when empty),
// --proto and --port.
std::string serverText(IO& io, const Flags& flags);

// Refuses an enrolment answer the agent could not work with, before anything
// is written: certPem must hold the certificate for `keyPEM` (and load with
// it as client.pem), caPem a certificate, repoUrl "rest:https://" and a host.
Error checkBundle(std::string_view keyPEM, const enroll::Bundle& bundle);

// One identity file of the state folder.
struct IdentityFile {
  std::string name;
  std::string content;
  unsigned perm;
};
// The identity files in the order they are written.
std::vector<IdentityFile> identityFiles(std::string_view keyPEM, const enroll::Bundle& bundle);

// Where sourceIP dials: the base address's host (without brackets) and port
// (443 when it names none); nullopt when the base does not parse or names
// no host.
struct DialTarget {
  std::string host;
  std::string port;
  bool operator==(const DialTarget&) const = default;
};
std::optional<DialTarget> sourceTarget(std::string_view base);

// Used when the base address names no host: only the route to it matters.
inline constexpr std::string_view kPublicAddress = "8.8.8.8";
inline constexpr std::string_view kPublicPort = "80";

// ---- Platform calls (install_posix.cpp) -------------------------------------

// The local address of a UDP socket "connected" to host:port (nothing is
// sent); empty when the host cannot be resolved or reached.
std::string udpLocalAddress(const std::string& host, const std::string& port);

// The machine's host name as the system reports it; empty on failure.
std::string machineHostname();

}  // namespace tavo::cli

// What the verbs of tavo-agent share, and what only their tests reach: flag
// parsing, questions to the operator, JSON output, the verb table, and the
// steps of the install and run verbs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/agent/agent.h"
#include "backup/cli/cli.h"
#include "backup/config/config.h"
#include "backup/enroll/enroll.h"
#include "backup/schedule/schedule.h"
#include "common/context.h"
#include "common/error.h"

namespace tavo::cli::internal {

// ---- Helpers of every verb --------------------------------------------------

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

// Print text of our own that may carry texts of a server or of the agent's
// files: those cannot break the line or drive the terminal. A final line
// feed in `text` ends the line. warn writes "warning: <text>" to standard error.
void say(IO& io, std::string_view text);
void warn(IO& io, std::string_view text);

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

// ---- install ----------------------------------------------------------------
// The install verb: finds the appliance, has the operator trust its
// certificate, enrols this machine with an administrator's credentials,
// stores the client identity in the sealed state folder, configures remote
// assistance when offered, and installs the agent as a service. Nothing is
// written before the enrolment succeeds.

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

// Seals the state folder, once checkBundle accepts the answer, and returns
// the configuration of the enrolment; nothing of it is written here (the
// identity files go with agent.json, as one change).
Result<config::Config> identityConfig(std::string_view base, std::string_view fingerprint,
                                     std::string_view hostname, std::string_view keyPEM,
                                     const enroll::Bundle& bundle,
                                     const std::vector<std::string>& paths);

// The local address through which this machine reaches the appliance at
// `base`; empty when there is no route.
std::string sourceIP(std::string_view base);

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

// Platform calls (install_posix.cpp).

// The local address of a UDP socket "connected" to host:port (nothing is
// sent); empty when the host cannot be resolved or reached.
std::string udpLocalAddress(const std::string& host, const std::string& port);

// The machine's host name as the system reports it; empty on failure.
std::string machineHostname();

// ---- status -------------------------------------------------------------------
// What the agent knows about itself: its enrolment, certificate, last jobs,
// the job running now, and (with --probe) whether the write-server answers.

using Time = std::chrono::system_clock::time_point;

struct CertificateState {
  Time NotBefore{};    // "notBefore"
  Time NotAfter{};     // "notAfter"
  std::string Serial;  // "serial": lower-case hexadecimal
};

struct ProbeReport {
  bool OK = false;                            // "ok"
  std::string Error{};                          // "error", omitted when empty
  std::optional<schedule::Settings> Schedule{};  // "schedule", omitted when absent
  std::string Timezone{};                       // "timezone", omitted when empty
  std::vector<std::string> Paths{};             // "paths", always present
  std::vector<std::string> Excludes{};          // "excludes", omitted when empty
};

struct StatusReport {
  std::string Version;
  bool Enrolled = false;
  std::string ClientID, Hostname, Server, ServerFingerprint, RepoURL, WriteBaseURL;
  std::vector<std::string> SeededPaths;
  bool AutoUpdate = false;
  std::string RestoreRoot;
  std::optional<CertificateState> Certificate;
  std::string CertificateError;
  agent::JobRecords Jobs;
  // The job running now ("running", omitted when none runs).
  std::optional<agent::Progress> Running;
  std::optional<ProbeReport> Probe;
};

nlohmann::ordered_json ToJSON(const ProbeReport& p);
// Keys in the report's order; the empty ones the format omits are left out.
nlohmann::ordered_json ToJSON(const StatusReport& r);

// `tavo-agent status [--probe] [--json]`.
Error cmdStatus(IO& io, const std::vector<std::string>& rest);
// The report from the configuration (none: not enrolled), the job records
// and the progress file.
StatusReport buildStatus(const std::optional<config::Config>& cfg, const std::string& jobsPath,
                         const std::string& progressPath);
// Fetches the schedule (15 seconds at most).
ProbeReport probe(const config::Config& cfg);
// The validity and serial of the first PEM block of the file.
Result<CertificateState> readCertificate(const std::string& path);
// The text form of an enrolled machine's report; `now` for the time left
// of a running job.
std::string statusText(const StatusReport& r, const config::Config& cfg, Time now);
// "running: backup day, 42% (1.2 GiB of 2.9 GiB), 35 MiB/s, about 3m left".
std::string runningLine(const agent::Progress& p, Time now);
// 512 B, 1.2 GiB, 35 MiB: binary units, one decimal below ten.
std::string humanBytes(double bytes);
// 45s, 3m, 2h5m: the time left, to the minute from a minute on.
std::string humanLeft(std::chrono::seconds left);

// ---- identity -----------------------------------------------------------------

// `tavo-agent identity --server HOST [--json]`: what a server says it is,
// its certificate's fingerprint and this machine's address towards it.
Error cmdIdentity(IO& io, const std::vector<std::string>& rest);

// ---- leave, uninstall ------------------------------------------------------------

// `tavo-agent leave [--force]`: asks, then deregisters and wipes.
Error cmdLeave(IO& io, const std::vector<std::string>& rest);
// `tavo-agent uninstall`: deregisters and wipes without asking; never fails.
Error cmdUninstall(IO& io, const std::vector<std::string>& rest);
// Tells the write-server this machine leaves (20 seconds at most); only warns.
void deregister(IO& io);
// Removes the service and the base folder; only warns.
void wipe(IO& io);
// Removes `path` and everything below it through the object layer: no link
// below it is followed (a link is removed itself) and nothing mounted below
// it is entered. The folders above it must be ones that only the
// administrators can change. A missing `path` is no error; the first
// failure is returned after everything else that could go has gone.
Error removeTree(const std::string& path);

// ---- remote assistance -----------------------------------------------------------

// `tavo-agent devices-configure --server H:P --serverid X --meshid Y`.
Error cmdDevicesConfigure(IO& io, const std::vector<std::string>& rest);
// `tavo-agent devices-status`.
Error cmdDevicesStatus(IO& io, const std::vector<std::string>& rest);

// ---- run --------------------------------------------------------------------
// The run verb in the foreground: the agent's run loop at a console, until
// an interrupt (Ctrl+C, or SIGINT/SIGTERM on POSIX systems) stops it.

// `tavo-agent run` at a console.
Error cmdRun(IO& io, const std::vector<std::string>& rest);

using LoadFunc = std::function<Result<config::Config>()>;
using RunFunc = std::function<Error(const Context& ctx, const config::Config& cfg)>;
// Loads the configuration ("not enrolled" when it cannot be read) and runs
// `run` with a context that the console's interrupt cancels.
Error runForeground(const LoadFunc& load, const RunFunc& run);

// The environment variable that may set the update loop's timing, as whole
// seconds "first,period,spread" (end-to-end tests bring the first check
// forward with it).
inline constexpr std::string_view kUpdateTimingVariable = "TAVO_UPDATE_TIMING";
// Reads such a text into `timing`; an error, leaving `timing` as it was,
// when the text is not one.
Error applyUpdateTiming(std::string_view text, agent::Timing& timing);

// A child of `parent` that an interrupt cancels, and the function that stops
// listening for interrupts (the previous handling comes back). One listener
// at a time per process. (Platform file.)
std::pair<Context, CancelFunc> notifyInterrupt(const Context& parent);

// ---- update -------------------------------------------------------------------
// One self-update check by hand (update.cpp).

Error cmdUpdate(IO& io, const std::vector<std::string>& rest);

// The check of one configuration: the version handed to the installer, or
// an error (update::ErrNoNewerVersion when there is nothing to do).
using UpdateCheck = std::function<Result<std::string>(const config::Config& cfg)>;
// The verb's steps: the configuration, the sealed state folder, one check,
// and what the operator reads.
Error updateOnce(IO& io, const LoadFunc& load, const std::function<Error()>& ensureStateDir,
                 const UpdateCheck& check);

}  // namespace tavo::cli::internal

/*
 * Holds the command line's core: a buffered line reader, flag scanning, the helpers verbs use to
 * ask and print, the verb table and Main. Main publishes the compiled version and finds the verb
 * by exact name in args[1]. It hands the verb the later arguments only when the verb's entry takes
 * them, and turns a handler's error into one escaped "error:" line with status 1; a missing or
 * unknown verb prints usage and gives 2. walkFlags alone scans flags for both parseFlags and
 * secretSpans, so the values that get hidden lie exactly where flags are read.
 */
#include "backup/cli/cli.h"
#include "backup/cli/cli_internal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "backup/service/service.h"
#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/version.h"

namespace tavo::cli {

using namespace internal;

#ifndef TAVO_VERSION
#define TAVO_VERSION "dev"
#endif

namespace {

// The version text compiled into this build.
constexpr std::string_view version = TAVO_VERSION;

}  // namespace

LineReader::LineReader(Source source, std::size_t bufferSize)
    : source_(std::move(source)), buf_(bufferSize) {}

// Scans the buffered bytes for a line feed and refills from the source when they run out, so one
// line may span several reads.
LineReader::Line LineReader::ReadLine() {
  Line out{{}, false, {}};
  for (;;) {
    if (pos_ == end_) {
      Result<std::size_t> n = source_(buf_.data(), buf_.size());
      if (!n) {
        out.err = n.error();
        return out;
      }
      // A zero-byte read is the end of input: what was gathered comes back with ok false and no
      // error.
      if (*n == 0) return out;
      pos_ = 0;
      end_ = std::min(*n, buf_.size());
    }
    auto first = buf_.begin() + static_cast<long>(pos_);
    auto last = buf_.begin() + static_cast<long>(end_);
    auto nl = std::find(first, last, '\n');
    if (nl != last) {
      // The line feed stays in the line and the bytes after it stay buffered: for "ab\ncd" in one
      // read, pos_ moves to 3 and the next call starts at "cd".
      out.line.append(first, nl + 1);
      pos_ += static_cast<std::size_t>(nl + 1 - first);
      out.ok = true;
      return out;
    }
    out.line.append(first, last);
    pos_ = end_;
  }
}

namespace {

// Walks the flags of args[first...] as parseFlags reads them. `fn` gets each
// flag's name, its value and where that value lies in `args`; a bare flag's
// "true" lies nowhere.
template <class Fn>
void walkFlags(const std::vector<std::string>& args, std::size_t first, Fn fn) {
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || !HasPrefix(a, "--")) continue;
    std::string text = a.substr(2);
    if (auto eq = text.find('='); eq != std::string::npos) {
      // The value starts after "--", the name and "=": for "--password=p=w", eq is 8 and the
      // offset 11. Only the first "=" splits, so the value keeps "p=w".
      fn(text.substr(0, eq), text.substr(eq + 1), std::optional<ArgSpan>(ArgSpan{i, eq + 3}));
      continue;
    }
    // The next word becomes the value unless it starts with "--", so "--force now" sets force to
    // "now".
    if (i + 1 < args.size() && !HasPrefix(args[i + 1], "--")) {
      ++i;
      fn(text, args[i], std::optional<ArgSpan>(ArgSpan{i, 0}));
    } else {
      fn(text, std::string("true"), std::optional<ArgSpan>());
    }
  }
}

}  // namespace

namespace internal {

Flags parseFlags(const std::vector<std::string>& args) {
  Flags flags;
  walkFlags(args, 0,
            [&](const std::string& name, const std::string& value, auto) { flags[name] = value; });
  return flags;
}

// Scanning starts at index 2, past the program name and the verb, so the spans index the full
// argv.
std::vector<ArgSpan> secretSpans(const std::vector<std::string>& args) {
  std::vector<ArgSpan> spans;
  // Every verb's flags: a secret typed after the wrong verb is still a secret.
  walkFlags(
      args, 2, [&](const std::string& name, const std::string& value, std::optional<ArgSpan> at) {
        const bool secret = std::find(std::begin(kSecretFlags), std::end(kSecretFlags), name) !=
                            std::end(kSecretFlags);
        // A bare flag has no span and an empty value has nothing to hide; every other occurrence
        // of a secret flag is kept.
        if (secret && at && !value.empty()) spans.push_back(*at);
      });
  return spans;
}

std::string flag(const Flags& flags, const std::string& name) {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

bool truthy(std::string_view text) {
  std::string v = ToLower(std::string(TrimSpace(text)));
  return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string trimmed(TrimSpace(t));
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

std::vector<std::string> splitPaths(std::string_view text) {
  std::vector<std::string> paths;
  for (const auto& piece : Split(text, ",")) {
    std::string p(TrimSpace(piece));
    if (!p.empty()) paths.push_back(std::move(p));
  }
  return paths;
}

std::string prompt(IO& io, std::string_view question) {
  io.out << question << std::flush;
  // Trimming also drops the "\r" of a CR LF line; the end of input gives the empty text.
  return std::string(TrimSpace(io.in.ReadLine().line));
}

Result<std::string> readSecret(IO& io, std::string_view question) {
  LineReader::Line answer;
  {
    // Echo goes off before the question shows, so that nothing typed at it
    // is ever echoed, and Ctrl-C at it always finds echo to turn back on.
    EchoOff quiet;
    io.out << question << std::flush;
    answer = io.in.ReadLine();
  }
  // The typed line feed was not echoed, so one is written here, also after a failed read.
  io.out << "\n" << std::flush;
  if (answer.err) return answer.err;
  // Only the end of input with nothing read fails; a last line without a line feed is accepted.
  if (!answer.ok && answer.line.empty()) return Error::New("EOF");
  return std::string(TrimSpace(answer.line));
}

Error printJSON(IO& io, const nlohmann::ordered_json& value) {
  std::string text = EncodeIndented(value);
  io.out << text << "\n" << std::flush;
  if (!io.out) return Error::New("write /dev/stdout: write error");
  return {};
}

void say(IO& io, std::string_view text) {
  const bool line = !text.empty() && text.back() == '\n';
  // A final line feed is taken off so that EscapeUnprintable leaves it alone, then written back
  // raw.
  if (line) text.remove_suffix(1);
  io.out << EscapeUnprintable(text) << (line ? "\n" : "") << std::flush;
}

void warn(IO& io, std::string_view text) {
  io.err << "warning: " << EscapeUnprintable(text) << "\n" << std::flush;
}

namespace {

void usage(std::ostream& err) {
  err << "usage: tavo-agent {install|run|status|identity|leave|uninstall|update|version}\n"
         "       tavo-agent devices-{configure|status|forget}\n";
}

Error printVersion(IO& io, const std::vector<std::string>&) {
  io.out << "tavo-agent " << version << "\n" << std::flush;
  return {};
}

}  // namespace

}  // namespace internal

const std::vector<Verb>& internal::verbs() {
  // The table is built once on first use. The bool is takesRest, and aliases such as "-v" and
  // "init" share a handler.
  static const std::vector<Verb> table = {
      {"-v", false, printVersion},
      {"--version", false, printVersion},
      {"version", false, printVersion},
      {"install", true, cmdInstall},
      {"init", true, cmdInstall},
      {"run", false, cmdRun},
      {"status", true, cmdStatus},
      {"identity", true, cmdIdentity},
      {"leave", true, cmdLeave},
      {"uninstall", false, cmdUninstall},
      {"update", false, cmdUpdate},
      {"svc-install", false,
       [](IO&, const std::vector<std::string>&) { return service::Install(); }},
      {"devices-configure", true, cmdDevicesConfigure},
      {"devices-status", false, cmdDevicesStatus},
      {"devices-forget", false,
       [](IO&, const std::vector<std::string>&) { return service::RemoveLegacyFleetService(); }},
  };
  return table;
}

void HideSecretArguments(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return;
  const std::vector<std::string> args(argv, argv + argc);
  for (const ArgSpan& at : secretSpans(args)) {
    // Each value is overwritten from its offset up to its NUL, keeping its length:
    // "--password=other" becomes "--password=xxxxx".
    char* value = argv[at.arg] + at.offset;
    std::memset(value, 'x', std::strlen(value));
  }
}

int Main(const std::vector<std::string>& args, IO& io) {
  PublishVersion(std::string(version));
  if (args.size() < 2) {
    usage(io.err);
    return 2;
  }
  const auto& table = verbs();
  // The match is exact and case-sensitive: "Version" gets usage and status 2.
  auto it = std::find_if(table.begin(), table.end(), [&](const Verb& v) { return v.name == args[1]; });
  if (it == table.end()) {
    usage(io.err);
    return 2;
  }
  std::vector<std::string> rest;
  // Verbs that take no rest get an empty list, so "-v extra --flag" just prints the version.
  if (it->takesRest) rest.assign(args.begin() + 2, args.end());
  if (Error err = it->handler(io, rest)) {
    // Errors carry servers' texts: one line, nothing the terminal would obey.
    const std::string line = "error: " + EscapeUnprintable(err.Text());
    // On the journal (the service's) it is an error.
    if (CurrentStderrStyle() == StderrStyle::kJournal) {
      // On the journal the line goes out through JournalText at error priority.
      io.err << JournalText(kPriorityError, line) << std::flush;
    } else {
      io.err << line << "\n" << std::flush;
    }
    return 1;
  }
  return 0;
}

}  // namespace tavo::cli

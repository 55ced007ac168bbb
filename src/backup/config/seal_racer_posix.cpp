// Linux: the racer of the sealing race tests. It drops to an unprivileged
// account and keeps changing the folders it was able to open while the
// base folder was still open to it: files, folders, symbolic links to
// places outside, hard links to files outside, named pipes and sockets, and
// renames and swaps within and across those folders. A separate program so
// that what it does is done by another process of another account, as an
// attacker would.
//
//   tavo_seal_racer UID GID SEED OUTSIDE
//
// Commands on standard input, one per line, each answered on standard
// output: "grab PATH" opens a folder to race in ("ok" or "no <errno>"),
// "stop" ends the racing and prints what was done ("done <ops> <changes>").
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "racer: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// Drops every privilege for good and checks that none can be taken back.
void dropTo(uid_t uid, gid_t gid) {
  if (::setgroups(0, nullptr) != 0) die("setgroups");
  if (::setresgid(gid, gid, gid) != 0) die("setresgid");
  if (::setresuid(uid, uid, uid) != 0) die("setresuid");
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) die("still privileged");
  if (::getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid) die("group kept");
  if (::getgroups(0, nullptr) != 0) die("supplementary groups kept");
  if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
    errno = EPERM;
    die("root could be taken back");
  }
}

// The names raced: the agent's own among them, so that what the racer makes
// stands where the agent's files and folders belong.
const char* const kNames[] = {"a",          "b",        "c",     "sub",        "agent.json",
                              "agent.log",  "client.key", "state", "devices",  "quarantine",
                              "jobs.json.tmp-1-1"};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];

class Racer {
 public:
  Racer(std::uint64_t seed, std::string outside) : rng_(seed), outside_(std::move(outside)) {
    links_ = {outside_ + "/root-file", outside_ + "/racer-file", outside_ + "/root-dir",
              outside_ + "/racer-dir", outside_, "/", "..", "../..", "../../..", "."};
    hardLinks_ = {outside_ + "/root-file", outside_ + "/root-open", outside_ + "/racer-file",
                  outside_ + "/racer-open"};
  }

  bool grab(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    keep(grabbed_, fd, 32, 4);
    return true;
  }

  // One random change; true when the system made it.
  bool step() {
    ++ops_;
    if (grabbed_.empty() && own_.empty()) {
      ::usleep(1000);
      return false;
    }
    const int d = pick();
    const char* n = name();
    bool done = false;
    switch (rng_() % 12) {
      case 0: {
        const int fd = ::openat(d, n, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
          done = ::write(fd, "racer", 5) == 5;
          ::close(fd);
        }
        break;
      }
      case 1:
        done = ::mkdirat(d, n, 0777) == 0;
        break;
      case 2:
      case 3:
        done = ::symlinkat(links_[rng_() % links_.size()].c_str(), d, n) == 0;
        break;
      case 4:
        done = ::linkat(AT_FDCWD, hardLinks_[rng_() % hardLinks_.size()].c_str(), d, n, 0) == 0;
        break;
      case 5:
        done = ::mknodat(d, n, S_IFIFO | 0666, 0) == 0;
        break;
      case 6:
        done = socketAt(d, n);
        break;
      case 7:
        done = ::renameat2(d, n, d, name(), RENAME_EXCHANGE) == 0;
        break;
      case 8:
        done = ::renameat(d, n, pick(), name()) == 0;
        break;
      case 9:
        done = ::renameat2(d, n, pick(), name(), RENAME_EXCHANGE) == 0;
        break;
      case 10:
        done = ::unlinkat(d, n, 0) == 0 || ::unlinkat(d, n, AT_REMOVEDIR) == 0;
        break;
      case 11: {
        // Into a folder of its own, to race there too.
        const int fd = ::openat(d, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          keep(own_, fd, 16, 0);
          done = true;
        }
        break;
      }
    }
    if (done) ++changes_;
    return done;
  }

  unsigned long long ops() const { return ops_; }
  unsigned long long changes() const { return changes_; }

 private:
  const char* name() { return kNames[rng_() % kNameCount]; }
  // Mostly the folders grabbed last: those the next passes are about to
  // judge; now and then an older one, or one of its own folders.
  int pick() {
    const unsigned roll = rng_() % 10;
    if (!own_.empty() && (grabbed_.empty() || roll < 2)) return own_[rng_() % own_.size()];
    const std::size_t n = grabbed_.size();
    if (n > 2 && roll < 8) return grabbed_[n - 1 - rng_() % 2];
    return grabbed_[rng_() % n];
  }

  // Bounded sets of folders, the oldest given up first; the first few
  // grabbed (while the base folder was first open) are kept for good.
  static void keep(std::vector<int>& dirs, int fd, std::size_t most, std::size_t fixed) {
    dirs.push_back(fd);
    if (dirs.size() > most) {
      ::close(dirs[fixed]);
      dirs.erase(dirs.begin() + static_cast<std::ptrdiff_t>(fixed));
    }
  }

  static bool socketAt(int d, const char* n) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", d, n);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
  }

  std::mt19937_64 rng_;
  std::string outside_;
  std::vector<std::string> links_, hardLinks_;
  std::vector<int> grabbed_, own_;
  unsigned long long ops_ = 0, changes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tavo_seal_racer UID GID SEED OUTSIDE\n");
    return 2;
  }
  // Dies with the test that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  const std::uint64_t seed = std::strtoull(argv[3], nullptr, 10);
  dropTo(uid, gid);
  Racer racer(seed, argv[4]);
  ::umask(0);

  std::string pending;
  for (unsigned i = 0;; ++i) {
    if (i % 16 == 0) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char buf[4096];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) return 0;  // the test is gone
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (line.rfind("grab ", 0) == 0) {
            const bool ok = racer.grab(line.substr(5));
            if (ok) {
              std::printf("ok\n");
            } else {
              std::printf("no %d\n", errno);
            }
          } else if (line == "stop") {
            std::printf("done %llu %llu\n", racer.ops(), racer.changes());
            std::fflush(stdout);
            return 0;
          }
          std::fflush(stdout);
        }
      }
    }
    racer.step();
    // A pause now and then: enough changes land within every pass, and
    // the folders it fills stay small enough for the passes to keep up.
    if (i % 8 == 7) ::usleep(100);
  }
}

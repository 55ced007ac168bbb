/*
 * Builds the object layer on top of the platform:: calls: owning handles, opening objects with
 * whatever rights sharing allows, reopening folders, renames, and setting and judging security
 * descriptors. Open records in Listable and Deletable which rights it had to give up, and
 * AsContainer and Recreate act only while those rights are held. Recreate copies the file through
 * CopyOnto into a new file named by Unique, then renames that copy over the original. Unique and
 * IsUniqueOf agree on a 30-character prefix of time and random hex. WithPrivileges runs work one
 * at a time on a fresh thread with backup, restore and take-ownership privileges.
 */
#include "platform/winfs/winfs.h"
#include "platform/winfs/winfs_internal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/winfs/platform.h"
#include "common/strings.h"
#include "common/sync.h"

namespace tavo::winfs {

namespace {

// What Recreate gives the new copy of a file.
constexpr std::string_view kFileSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Each privilege is looked up and enabled on its own; a failure is logged and the run goes on
// without that privilege.
constexpr std::array<std::string_view, 3> kPrivileges = {"SeBackupPrivilege", "SeRestorePrivilege",
                                                         "SeTakeOwnershipPrivilege"};

// One privileged run at a time in the process.
Mutex& privilegedRuns() {
  // Constructed on first use and held by WithPrivileges for the whole of a run, including the
  // thread's join.
  static Mutex mu;
  return mu;
}

}  // namespace

Handle::Handle(Handle&& o) noexcept
    : place(std::move(o.place)), h_(std::exchange(o.h_, kNoHandle)) {}

// Assigning a handle to itself does nothing; otherwise the current handle is closed, with its
// close error dropped, before the other's is taken.
Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = std::exchange(o.h_, kNoHandle);
    place = std::move(o.place);
  }
  return *this;
}

void Handle::Close() { (void)CloseWithError(); }

// place is cleared even when no handle is held, and h_ becomes kNoHandle before the close, so a
// second call returns no error.
Error Handle::CloseWithError() {
  place.reset();
  if (h_ == kNoHandle) return {};
  return platform::closeHandle(std::exchange(h_, kNoHandle));
}

// Keeps the system error's text as the message, while the result matches ErrNotFound as well as
// the original error.
Error platform::notFound(Error sysErr) {
  std::string text = sysErr.Text();
  return Error::Wrap(std::move(text), {ErrNotFound, std::move(sysErr)});
}

Result<Object> Open(const Handle& root, std::string_view name) {
  Object obj;
  std::uint32_t access = platform::kOpenAccess;
  // Another process's sharing may forbid listing, then deleting: take what
  // is left and say so in the flags.
  for (;;) {
    auto h = platform::openEntry(root, name, access, false);
    if (h) {
      obj.H = std::move(*h);
      break;
    }
    // When both flags start set, there are at most three tries: full access, then without listing,
    // then without listing and delete. A third sharing violation, or any other error, is returned.
    if (!Is(h.error(), platform::ErrSharingViolation) || !obj.Deletable) return h.error();
    if (obj.Listable) {
      obj.Listable = false;
      access &= ~platform::kListDirectory;
    } else {
      obj.Deletable = false;
      access &= ~platform::kDelete;
    }
  }
  // Attrs, Tag and Links are read through the open handle rather than looked up by name.
  auto info = Inspect(obj.H);
  if (!info) return info.error();
  obj.Attrs = info->Attrs;
  obj.Tag = info->Tag;
  obj.Links = info->Links;
  return obj;
}

Result<Handle> CreateDir(const Handle& root, std::string_view name, std::string_view sddl) {
  // An empty text passes no attributes, which leaves the platform's default descriptor on the new
  // folder.
  if (sddl.empty()) return platform::createDir(root, name, nullptr);
  auto sa = SecurityAttributes(sddl);
  if (!sa) return sa.error();
  return platform::createDir(root, name, &*sa);
}

Error AsContainer(const Handle& root, std::string_view name, Object& obj) {
  // An object opened without delete access is left as it is, and no error is returned.
  if (!obj.Deletable) return {};
  std::uint32_t access = platform::kContainerAccess;
  if (obj.Listable) access |= platform::kListDirectory;
  auto h = platform::openEntry(root, name, access, true);
  if (!h) return h.error();
  // The reopen goes by name, so the entry may now be a different object; it is compared with the
  // handle already held before that handle is replaced.
  auto same = sameObject(obj.H, *h);
  if (!same) return same.error();
  if (!*same) return Error::New("it was replaced while it was being reopened");
  obj.H = std::move(*h);
  // Marks the object as reopened, so a second AsContainer call does nothing.
  obj.Deletable = false;
  return {};
}

Error Move(Handle& h, const Handle& root, std::string_view name) {
  return platform::rename(h, root, name, false);
}

Error Replace(Handle& h, const Handle& root, std::string_view name) {
  return platform::rename(h, root, name, true);
}

Error SetSecurity(const Handle& h, std::string_view owner, std::string_view sddl) {
  if (owner.empty()) return platform::applySecurity(h, sddl);
  // The owner goes in front as "O:<sid>", so for example "SY" and "D:P(...)" become
  // "O:SYD:P(...)".
  return platform::applySecurity(h, fmt::format("O:{}{}", owner, sddl));
}

Error Recreate(const Handle& root, const Object& obj, std::string_view name) {
  return internal::recreate(root, obj, name, kRecreateLimit);
}

Error internal::recreate(const Handle& root, const Object& obj, std::string_view name,
                         std::uint64_t limit) {
  // If Open had to give up a right, another process holds the file, so no copy is tried.
  if (!obj.Listable || !obj.Deletable) return Error::New("it is held open by another process");
  return CopyOnto(root, obj.H, name, limit);
}

Error CopyOnto(const Handle& root, const Handle& from, std::string_view name, std::uint64_t limit) {
  auto r = platform::reader(from);
  if (!r) return r.error();
  // Nothing is written for a file already too large; one that grows past
  // the limit while it is read is caught below.
  auto size = platform::fileSize(*r);
  if (!size) return size.error();
  // With a limit of 100, a 90-byte file that grows to 150 while it is read passes this check, then
  // fails in the loop once total passes 100.
  if (*size > limit) return Error::New("too large to copy");
  auto sa = SecurityAttributes(kFileSDDL);
  if (!sa) return sa.error();
  // The copy sits in the same folder under Unique(name + ".new"), so Replace is a rename within
  // root.
  auto h = platform::createCopy(root, Unique(std::string(name) + ".new"), *sa, from);
  if (!h) return h.error();

  // Block by block: the size of the file never decides how much memory a
  // copy takes.
  auto copy = [&]() -> Error {
    std::array<char, 64 * 1024> buf;
    std::uint64_t total = 0;
    for (;;) {
      auto n = platform::read(*r, buf);
      if (!n) return n.error();
      if (*n == 0) return {};
      total += *n;
      if (total > limit) return Error::New("too large to copy");
      if (Error err = Write(*h, std::string_view(buf.data(), *n))) return err;
    }
  };
  Error err = copy();
  // The reader is closed on every path, before the flush and the rename.
  r->Close();
  if (!err) err = Flush(*h);
  if (!err) err = Replace(*h, root, name);
  if (err) {
    // The old file stays; the half-made copy goes.
    (void)Remove(*h);
    return err;
  }
  return {};
}

Result<std::pair<bool, bool>> Exposure(const Handle& h) {
  auto sddl = DACL(h);
  if (!sddl) return sddl.error();
  // Judged on the DACL text alone, by the pure function from sddl.h.
  return exposure(*sddl);
}

Error Sealed(const Handle& h, bool container) {
  auto owner = Owner(h);
  if (!owner) return owner.error();
  auto sddl = DACL(h);
  if (!sddl) return sddl.error();
  // The owner and the DACL are read separately, both through h.
  return sealed(*owner, *sddl, container);
}

Result<bool> Pending(const Handle& h) {
  auto sddl = DACL(h);
  if (!sddl) return sddl.error();
  return pending(*sddl);
}

namespace {

// "<UTC time>-<12 hex digits>-": the part of a unique name before the name.
constexpr std::size_t kUniquePrefix = 30;

// How many bytes of `name` a unique name keeps: at most 120 characters, and
// never more bytes than one folder entry can hold, so that a name that
// cannot be created could never be set aside.
std::size_t uniqueCut(std::string_view name) {
  // With a maxNameBytes of 255, the budget is 225 bytes; if maxNameBytes is 30 or less, the budget
  // is 0 and the tail is empty.
  const std::size_t budget =
      platform::maxNameBytes > kUniquePrefix ? platform::maxNameBytes - kUniquePrefix : 0;
  std::size_t cut = 0;
  for (int n = 0; n < 120 && cut < name.size(); ++n) {
    // A byte that does not decode still advances the cut by one, so the loop always ends. Two
    // hundred three-byte characters stop at 75 (225 bytes), and plain ASCII stops at 120.
    const std::size_t next = std::max<std::size_t>(1, DecodeRune(name.substr(cut)).size);
    if (cut + next > budget) break;
    cut += next;
  }
  return cut;
}

}  // namespace

std::string Unique(std::string_view name) {
  std::array<unsigned char, 6> rnd{};
  platform::randomBytes(rnd);
  const CivilTime t = ToCivilUTC(std::chrono::system_clock::now());
  // The prefix is 8 date digits, "T", 6 time digits, "Z", "-", 12 hex digits from 6 random bytes,
  // then "-": 30 characters, matching kUniquePrefix.
  std::string prefix = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}-", t.year, t.month, t.day,
                                   t.hour, t.minute, t.second,
                                   Hex(std::span<const unsigned char>(rnd)));
  return prefix + std::string(UniqueTail(name));
}

bool IsUniqueOf(std::string_view candidate, std::string_view name) {
  // Positions 0–7 and 9–14 must be digits, 8 must be 'T', 15 'Z', 16 and 29 '-', and 17–28
  // lowercase hex.
  if (candidate.size() < kUniquePrefix) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  for (std::size_t i = 0; i < kUniquePrefix; ++i) {
    const char c = candidate[i];
    const bool ok = i == 8               ? c == 'T'
                    : i == 15            ? c == 'Z'
                    : i == 16 || i == 29 ? c == '-'
                    : i < 16             ? digit(c)
                                         : hex(c);
    if (!ok) return false;
  }
  // The tail is compared with the cut form of name, so a long name still matches its own unique
  // name.
  return candidate.substr(kUniquePrefix) == UniqueTail(name);
}

std::string_view UniqueTail(std::string_view name) { return name.substr(0, uniqueCut(name)); }

Error WithPrivileges(const LogFunc& log, const std::function<Error()>& work) {
  // The lock is held until the thread is joined, so privileged runs never overlap.
  MutexLock lock(privilegedRuns());
  Error result;
  // The rights belong to the thread, so the work gets a thread of its own
  // that no other work ever shares.
  auto run = [&] {
    // If the thread cannot be made privileged, the work never runs and that error is returned.
    if (Error err = platform::beginPrivileged()) {
      result = err;
      return;
    }
    try {
      for (std::string_view p : kPrivileges) {
        if (Error err = platform::lookupPrivilege(p)) {
          if (log) log(fmt::format("{}: {}", p, err.Text()));
          continue;
        }
        if (Error err = platform::enablePrivilege(p)) {
          if (log) log(fmt::format("{} could not be enabled: {}", p, err.Text()));
        }
      }
      // Exceptions from work become errors, so none escapes the thread; an uncaught one there
      // would end the process.
      result = work();
    } catch (const std::exception& e) {
      result = Error::New(fmt::format("panic: {}", e.what()));
    } catch (...) {
      result = Error::New("panic: unknown exception");
    }
    (void)platform::endPrivileged();
  };
  try {
    std::thread t(run);
    // The thread is joined before returning, so result and the captured references outlive the
    // thread.
    t.join();
  } catch (const std::system_error& e) {
    return Error::FromCode(fmt::format("starting a privileged run: {}", e.what()), e.code());
  }
  return result;
}

std::pair<std::string, std::string> SplitPath(std::string_view path) {
#ifdef _WIN32
  constexpr std::string_view kSeparators = "\\/";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  const auto i = path.find_last_of(kSeparators);
  // "file" gives {".", "file"}.
  if (i == std::string_view::npos) return {".", std::string(path)};
  std::string dir(path.substr(0, i));
  // Keep the root ("/", "C:\") a root.
  if (dir.empty() || dir.back() == ':') dir += path[i];
  return {std::move(dir), std::string(path.substr(i + 1))};
}

}  // namespace tavo::winfs

// Linux: the file driver's calls — the mount table and statvfs for the
// drives, folder reads, and opens that never block on a pipe, never open a
// device, and never follow a link where a regular file is needed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "devices/files/files_internal.h"

namespace tavo::devices::files::internal {

// ---- The mount table (pure) --------------------------------------------------------

namespace {

// Mount points and sources escape space, tab, line feed and backslash as
// \ooo.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && isOct(s[i + 1]) && isOct(s[i + 2]) && isOct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t j = line.find(' ', i);
    const std::size_t end = j == std::string_view::npos ? line.size() : j;
    if (end > i) f.push_back(line.substr(i, end - i));
    i = end;
  }
  return f;
}

bool under(std::string_view path, std::string_view top) {
  return path == top ||
         (path.size() > top.size() && path.substr(0, top.size()) == top && path[top.size()] == '/');
}

}  // namespace

std::vector<Mount> parseMountinfo(std::string_view text) {
  std::vector<Mount> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const auto f = fieldsOf(text.substr(pos, nl - pos));
    pos = nl + 1;
    // id parent major:minor root mountpoint options [optional...] - type source superoptions
    if (f.size() < 9) continue;
    std::size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 2 >= f.size()) continue;
    out.push_back({unescapeOctal(f[4]), unescapeOctal(f[sep + 1]), unescapeOctal(f[sep + 2])});
  }
  return out;
}

std::string driveTypeOf(const Mount& m, bool removable) {
  // clang-format off
  static const std::set<std::string, std::less<>> kPseudo = {
      "proc", "sysfs", "cgroup", "cgroup2", "devtmpfs", "devpts", "securityfs", "debugfs",
      "tracefs", "configfs", "fusectl", "mqueue", "hugetlbfs", "pstore", "bpf", "binfmt_misc",
      "autofs", "efivarfs", "selinuxfs", "rpc_pipefs", "nsfs", "overlay", "aufs", "squashfs",
      "nfsd", "devfs", "sockfs", "pipefs", "fuse.lxcfs", "fuse.portal", "fuse.gvfsd-fuse",
      "fuse.snapfuse", "none"};
  static const std::set<std::string, std::less<>> kNetwork = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "ceph", "glusterfs", "afs", "davfs",
      "lustre", "virtiofs", "vboxsf", "fuse.sshfs", "fuse.glusterfs", "fuse.rclone", "fuse.s3fs",
      "fuse.cephfs", "fuse.davfs2"};
  // clang-format on
  static const std::set<std::string, std::less<>> kRAM = {"tmpfs", "ramfs"};
  static const std::set<std::string, std::less<>> kCD = {"iso9660", "udf"};

  const bool root = m.MountPoint == "/";
  // What lives below the kernel's own trees is the kernel's, not a drive.
  if (!root && (under(m.MountPoint, "/proc") || under(m.MountPoint, "/sys") ||
                under(m.MountPoint, "/dev"))) {
    return "";
  }
  if (kPseudo.contains(m.FSType)) return root ? "fixed" : "";
  if (kRAM.contains(m.FSType)) {
    // The system's and the sessions' run-time folders.
    if (!root && under(m.MountPoint, "/run")) return "";
    return "ramdisk";
  }
  if (kNetwork.contains(m.FSType)) return "network";
  if (kCD.contains(m.FSType)) return "cdrom";
  return removable ? "removable" : "fixed";
}

std::vector<Mount> driveMounts(const std::vector<Mount>& mounts) {
  // The last mount on a point hides those before it.
  std::map<std::string, Mount> byPoint;
  for (const auto& m : mounts) {
    if (m.MountPoint.empty() || m.MountPoint[0] != '/') continue;
    byPoint[m.MountPoint] = m;
  }
  if (!byPoint.contains("/")) byPoint["/"] = Mount{"/", "", ""};
  std::vector<Mount> out;
  for (auto& [point, m] : byPoint) {
    if (driveTypeOf(m, false).empty()) continue;
    out.push_back(m);
  }
  return out;
}

// ---- The machine's file system --------------------------------------------------------

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string readSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether the block device behind a mount says it is removable.
bool removableDevice(std::string_view source) {
  if (source.substr(0, 5) != "/dev/") return false;
  const std::string name(source.substr(5));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return false;
  }
  const std::string dev = "/sys/class/block/" + name;
  // A partition's flag is its disk's, one level up.
  for (const std::string& p : {dev + "/removable", dev + "/../removable"}) {
    const std::string v = readSmallFile(p.c_str());
    if (!v.empty()) return v[0] == '1';
  }
  return false;
}

std::int64_t clampBytes(unsigned long long blocks, unsigned long long size) {
  const unsigned long long max = static_cast<unsigned long long>(INT64_MAX);
  if (size != 0 && blocks > max / size) return INT64_MAX;
  return static_cast<std::int64_t>(blocks * size);
}

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Error errnoError(std::string_view op, std::string_view path, int e) {
  return Error::Path(op, path, std::error_code(e, std::generic_category()));
}

// Opens a regular file for reading without ever opening anything else: the
// path is first opened as a mere reference (O_PATH, which opens no device
// and waits for no pipe), checked, and only then reopened for reading.
// follow: whether a link at the last step is followed (to a regular file).
Result<Fd> openRegular(int dirfd, const std::string& name, bool follow, std::string_view shown,
                       struct stat* stOut) {
  Fd ref(::openat(dirfd, name.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!ref) return Error::Errno("open", shown);
  struct stat st {};
  if (::fstat(ref.get(), &st) != 0) return Error::Errno("stat", shown);
  if (S_ISLNK(st.st_mode)) return Errorf("open {}: {}", shown, ErrSymlink);
  if (!S_ISREG(st.st_mode)) return Errorf("open {}: {}", shown, ErrNotRegular);
  const std::string self = "/proc/self/fd/" + std::to_string(ref.get());
  Fd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Error::Errno("open", shown);
  struct stat again {};
  if (::fstat(fd.get(), &again) != 0) return Error::Errno("stat", shown);
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino || !S_ISREG(again.st_mode)) {
    return Errorf("open {}: {}", shown, ErrNotRegular);
  }
  if (stOut != nullptr) *stOut = again;
  return fd;
}

Error writeAll(int fd, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("write", shown);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies what src holds into dst: in the kernel where it can.
Error copyAll(int src, int dst, std::string_view shown) {
  for (;;) {
    const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return Error::Errno("copy", shown);
  }
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(src, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("read", shown);
    }
    if (Error err =
            writeAll(dst, std::string_view(buf.data(), static_cast<std::size_t>(n)), shown)) {
      return err;
    }
  }
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::string clean = cleanSlash(path);
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return {".", clean};
  return {slash == 0 ? "/" : clean.substr(0, slash), clean.substr(slash + 1)};
}

class PosixDownload final : public Download {
 public:
  PosixDownload(Fd fd, std::int64_t size, std::string path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Error::Errno("read", path_);
    }
  }
  std::int64_t Size() const override { return size_; }

 private:
  Fd fd_;
  std::int64_t size_;
  std::string path_;
};

// An upload goes to ".<name>.tavo-upload-<random>" beside its target, owner
// only, and is renamed over the target once complete, with the target's
// owner and mode when there was one. The folder is held open, so that the
// rename lands where the upload began.
class PosixUpload final : public Upload {
 public:
  PosixUpload(Fd dir, Fd file, std::string tmp, std::string name, std::string path,
              std::optional<struct stat> old)
      : dir_(std::move(dir)),
        file_(std::move(file)),
        tmp_(std::move(tmp)),
        name_(std::move(name)),
        path_(std::move(path)),
        old_(old) {}
  ~PosixUpload() override { (void)Abandon(); }

  Error Write(std::string_view data) override {
    if (!file_) return Errorf("write {}: upload chiuso", path_);
    return writeAll(file_.get(), data, path_);
  }

  Error Finish() override {
    if (!file_) return Errorf("write {}: upload chiuso", path_);
    Error err;
    if (::fdatasync(file_.get()) != 0) err = Error::Errno("sync", path_);
    if (!err && old_) {
      if (::fchown(file_.get(), old_->st_uid, old_->st_gid) != 0)
        err = Error::Errno("chown", path_);
    }
    if (!err && ::fchmod(file_.get(), old_ ? (old_->st_mode & 07777) : 0644) != 0) {
      err = Error::Errno("chmod", path_);
    }
    file_.reset();
    if (!err && ::renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0) {
      err = Error::Errno("rename", path_);
    }
    if (err) (void)::unlinkat(dir_.get(), tmp_.c_str(), 0);
    tmp_.clear();
    return err;
  }

  // Appending goes on from what the target holds.
  Error copyFrom(int src) { return copyAll(src, file_.get(), path_); }
  int dirFd() const { return dir_.get(); }

  Error Abandon() override {
    file_.reset();
    if (tmp_.empty()) return {};
    Error err;
    if (::unlinkat(dir_.get(), tmp_.c_str(), 0) != 0 && errno != ENOENT) {
      err = Error::Errno("remove", path_);
    }
    tmp_.clear();
    return err;
  }

 private:
  Fd dir_;
  Fd file_;
  std::string tmp_;
  std::string name_;
  std::string path_;
  std::optional<struct stat> old_;
};

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

class PosixFileSystem final : public FileSystem {
 public:
  bool IsAbs(std::string_view path) const override { return !path.empty() && path[0] == '/'; }

  std::string Join(std::string_view a, std::string_view b) const override {
    return joinSlash(a, b);
  }

  std::vector<Entry> Drives() override {
    std::vector<Entry> out;
    const auto mounts = driveMounts(parseMountinfo(readSmallFile("/proc/self/mountinfo")));
    for (const auto& m : mounts) {
      struct stat st {};
      // A file mounted over a file (as containers do for /etc/hosts) is no drive.
      if (::stat(m.MountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      Entry e;
      e.Name = m.MountPoint;
      e.Type = kTypeDrive;
      e.DriveType = driveTypeOf(m, removableDevice(m.Source));
      struct statvfs vs {};
      if (::statvfs(m.MountPoint.c_str(), &vs) == 0) {
        e.Size = clampBytes(vs.f_blocks, vs.f_frsize);
        e.Free = clampBytes(vs.f_bavail, vs.f_frsize);
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  Result<std::vector<Entry>> ReadDir(const std::string& path) override {
    // O_DIRECTORY refuses anything but a folder before opening it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error::Errno("open", path);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const Error err = Error::Errno("open", path);
      ::close(fd);
      return err;
    }
    std::vector<Entry> out;
    Error err;
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(d);
      if (de == nullptr) {
        if (errno != 0) err = Error::Errno("readdirent", path);
        break;
      }
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      Entry e;
      e.Name = std::string(name);
      struct stat st {};
      // The details of what a link leads to, so that a link to a folder can
      // be entered; a broken link is a file without details.
      if (::fstatat(fd, de->d_name, &st, 0) == 0) {
        e.Type = S_ISDIR(st.st_mode) ? kTypeFolder : kTypeFile;
        e.Modified = FormatModified(mtimeOf(st));
        if (e.Type == kTypeFile) e.Size = static_cast<std::int64_t>(st.st_size);
      } else {
        e.Type = de->d_type == DT_DIR ? kTypeFolder : kTypeFile;
      }
      out.push_back(std::move(e));
    }
    ::closedir(d);
    if (err) return err;
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
    return out;
  }

  Error MkdirAll(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return errnoError("mkdir", path, ENOTDIR);
    }
    const auto [parent, name] = splitPath(path);
    if (parent != path && !name.empty() && name != "..") {
      if (Error err = MkdirAll(parent)) return err;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
      const int e = errno;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return errnoError("mkdir", path, e);
    }
    return {};
  }

  Error MakeFile(const std::string& path) override {
    // O_EXCL creates only where nothing is, not even a link.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    if (errno != EEXIST) return Error::Errno("open", path);
    // Something is there: a regular file (also through a link) stays as it
    // is; anything else is refused without being opened.
    auto existing = openRegular(AT_FDCWD, path, true, path, nullptr);
    return existing ? Error() : existing.error();
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::Errno("rename", from + " " + to);
    return {};
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    int e = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) e = errno;
    return errnoError("remove", path, e);
  }

  Error RemoveAll(const std::string& path) override {
    const auto [parent, name] = splitPath(path);
    if (name.empty() || name == "." || name == "..") return errnoError("unlinkat", path, EINVAL);
    Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
      if (errno == ENOENT) return {};
      return Error::Errno("open", parent);
    }
    return removeAt(dir.get(), name, path);
  }

  Result<std::unique_ptr<Upload>> OpenUpload(const std::string& path, bool append) override {
    const auto [parent, name] = splitPath(path);
    if (name.empty() || name == "." || name == "..") {
      return Errorf("open {}: {}", path, ErrNotRegular);
    }
    Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error::Errno("open", parent);
    std::optional<struct stat> old;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A link in the target's place could send the data anywhere; a pipe
      // or a device is not a file to write.
      if (S_ISLNK(st.st_mode)) return Errorf("open {}: {}", path, ErrSymlink);
      if (!S_ISREG(st.st_mode)) return Errorf("open {}: {}", path, ErrNotRegular);
      old = st;
    } else if (errno != ENOENT) {
      return Error::Errno("stat", path);
    }

    Fd file;
    std::string tmp;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
      tmp = "." + name.substr(0, 200) + ".tavo-upload-" + randomSuffix();
      file = Fd(::openat(dir.get(), tmp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!file && errno != EEXIST) return Error::Errno("open", parent + "/" + tmp);
    }
    if (!file) return Error::Errno("open", parent + "/" + tmp);
    auto up = std::make_unique<PosixUpload>(std::move(dir), std::move(file), tmp, name, path, old);
    if (append && old) {
      // Appending goes on from what the target holds: the temporary file
      // starts as its copy.
      struct stat now {};
      auto src = openRegular(up->dirFd(), name, false, path, &now);
      if (!src) return src.error();
      if (now.st_dev != old->st_dev || now.st_ino != old->st_ino) {
        return Errorf("open {}: {}", path, ErrNotRegular);
      }
      if (Error err = up->copyFrom(src->get())) return err;
    }
    return std::unique_ptr<Upload>(std::move(up));
  }

  Result<std::unique_ptr<Download>> OpenDownload(const std::string& path) override {
    struct stat st {};
    auto fd = openRegular(AT_FDCWD, path, true, path, &st);
    if (!fd) return fd.error();
    return std::unique_ptr<Download>(std::make_unique<PosixDownload>(
        std::move(*fd), static_cast<std::int64_t>(st.st_size), path));
  }

 private:
  // Removes name inside the folder dirfd and, for a folder, everything in
  // it, never following a link: each level is opened relative to the one
  // above with O_NOFOLLOW, so a folder swapped for a link is not entered.
  Error removeAt(int dirfd, const std::string& name, const std::string& shown) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    const int unlinkErr = errno;
    if (unlinkErr != EISDIR && unlinkErr != EPERM) return errnoError("unlinkat", shown, unlinkErr);
    Fd sub(::openat(dirfd, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!sub) {
      if (errno == ENOENT) return {};
      if (errno == ENOTDIR || errno == ELOOP) return errnoError("unlinkat", shown, unlinkErr);
      return Error::Errno("open", shown);
    }
    std::vector<std::string> names;
    {
      const int listFd = ::dup(sub.get());
      if (listFd < 0) return Error::Errno("open", shown);
      DIR* d = ::fdopendir(listFd);
      if (d == nullptr) {
        ::close(listFd);
        return Error::Errno("open", shown);
      }
      while (const dirent* de = ::readdir(d)) {
        const std::string_view n = de->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(d);
    }
    Error first;
    for (const auto& n : names) {
      Error err = removeAt(sub.get(), n, shown + "/" + n);
      if (err && !first) first = std::move(err);
    }
    sub.reset();
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      if (first) return first;
      return Error::Errno("unlinkat", shown);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<FileSystem> osFileSystem() {
  static const auto fs = std::make_shared<PosixFileSystem>();
  return fs;
}

}  // namespace tavo::devices::files::internal

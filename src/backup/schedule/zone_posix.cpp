// The zone database of a Linux machine: the compiled files the system's
// tzdata keeps, and /etc/localtime for the machine's own zone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/schedule/schedule_internal.h"

namespace tavo::schedule {

namespace {

constexpr const char* kZoneDir = "/usr/share/zoneinfo/";

// A regular file of at most kMaxZoneFile bytes; never waits on a device or a pipe.
Result<std::string> readZoneFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error::Errno("open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > internal::kMaxZoneFile) {
    ::close(fd);
    return Error::New("zone file " + path + ": not a zone file");
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string> internal::ZoneData(std::string_view name) {
  if (!ValidZoneName(name)) return Error::New("invalid zone name");
  return readZoneFile(kZoneDir + std::string(name));
}

const TimeZone* internal::SystemZone() {
  auto data = readZoneFile("/etc/localtime");
  if (!data) return nullptr;
  // Kept by content: a machine whose zone changes gets the new one.
  const std::string key = "\n/etc/localtime\n" + *data;
  if (const TimeZone* kept = FindKeptZone(key)) return kept;
  auto zone = ParseZoneFile("Local", *data);
  if (!zone) return nullptr;
  return KeepZone(key, std::move(*zone));
}

}  // namespace tavo::schedule

// What the object layer reads on Linux and judges: the kernel's POSIX access
// lists (on files other accounts own), the marks kept in a root-only
// attribute, and SDDL texts. The first byte picks: 0, an access list (after
// two bytes of permission bits and a folder flag); 1, stored marks; else an
// SDDL text. The access list of any object must be one the layer itself can
// judge, and an object that everyone may write must be judged changeable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/winfs/sddl.h"
#include "platform/winfs/security_posix.h"

namespace {

namespace winfs = tavo::winfs;
namespace posix = tavo::winfs::posix;

// The layer's own text for `p` must be judged, and others' write bit seen.
void judge(const posix::Perms& p, const std::optional<posix::Marks>& marks) {
  const std::string sddl = posix::toSDDL(p, marks);
  auto seen = winfs::exposure(sddl);
  if (!seen) std::abort();
  if ((p.mode & 02) && !seen->second) std::abort();
  (void)winfs::sealed(winfs::kLocalSystem, sddl, p.dir);
  (void)winfs::pending(sddl);
}

void acl(std::string_view text) {
  if (text.size() < 3) return;
  posix::Perms p;
  p.mode = (static_cast<unsigned char>(text[0]) | static_cast<unsigned char>(text[1]) << 8) & 07777;
  p.dir = text[2] & 1;
  p.uid = (text[2] & 2) ? 1000 : 0;
  p.gid = 1000;
  auto entries = posix::parseACL(text.substr(3));
  if (!entries) return;
  if (text[2] & 4) {
    p.inheritable = std::move(*entries);
  } else {
    p.access = std::move(*entries);
  }
  judge(p, std::nullopt);
}

void marks(std::string_view text) {
  const posix::Perms now{.dir = true, .uid = 0, .gid = 0, .mode = 0700, .access = {}, .inheritable = {}};
  auto m = posix::decodeMarks(text, now);
  if (!m) return;
  judge(now, m);
  auto again = posix::decodeMarks(posix::encodeMarks(*m, now), now);
  if (!again || again->flags != m->flags || again->extra != m->extra) std::abort();
}

void sddl(std::string_view text) {
  for (const std::string& e : winfs::entries(text).entries) {
    if (auto ace = winfs::parseACE(e)) (void)winfs::Trusted(ace->sid);
  }
  (void)winfs::ownerOf(text);
  (void)winfs::exposure(text);
  (void)winfs::sealed(winfs::kLocalSystem, text, true);
  for (bool dir : {false, true}) {
    const posix::Perms now{.dir = dir, .uid = 1000, .gid = 1000, .mode = 0640, .access = {}, .inheritable = {}};
    auto pl = posix::plan(text, now);
    if (!pl) continue;
    // What the plan leaves must read back as a list the layer can judge.
    posix::Perms next = now;
    next.uid = pl->uid.value_or(now.uid);
    next.mode = pl->mode;
    auto m = posix::decodeMarks(posix::encodeMarks(pl->marks, next), next);
    if (!m) std::abort();
    judge(next, m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      acl(text);
      break;
    case 1:
      marks(text);
      break;
    case 2:
      sddl(text);
      break;
  }
  return 0;
}

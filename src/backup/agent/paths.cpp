// Path rules of listings and restores: lexical cleaning in the Windows and
// POSIX forms, the restore-root checks, restic's include paths and the move
// of an in-place restore onto the original paths.
#include <algorithm>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::agent {

using namespace internal;

namespace {

constexpr bool kWindowsPaths = os::kSeparator == '\\';

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSlash(char c) { return c == '/'; }
bool isWinSep(char c) { return c == '\\' || c == '/'; }

// The lexical cleaning both forms share (Go's Clean), on the part after the
// volume name; `sep` is written, `isSep` is recognised.
std::string cleanRest(std::string_view path, char sep, bool (*isSep)(char)) {
  const std::size_t n = path.size();
  const bool rooted = n > 0 && isSep(path[0]);
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool isAbsWindows(std::string_view path) {
  const std::size_t l = volumeNameLen(path);
  if (l == 0) return false;
  if (isWinSep(path[0]) && isWinSep(path[1])) return true;
  return path.size() > l && isWinSep(path[l]);
}

bool within(const std::string& root, const std::string& path, char sep) {
  if (path == root) return true;
  const std::string prefix = !root.empty() && root.back() == sep ? root : root + sep;
  return HasPrefix(path, prefix);
}

std::string cleanNative(std::string_view path) {
  return kWindowsPaths ? cleanWindows(path) : cleanPosix(path);
}

// Go's filepath.Join of a cleaned folder and one name.
std::string joinNative(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == os::kSeparator) return folder + name;
  return folder + os::kSeparator + name;
}


}  // namespace

namespace internal {

std::string cleanPosix(std::string_view path) { return cleanRest(path, '/', isSlash); }

std::size_t volumeNameLen(std::string_view path) {
  const std::size_t l = path.size();
  if (l < 2) return 0;
  if (path[1] == ':' && isLetter(path[0])) return 2;
  // A share: two separators, a host name, one separator, a share name.
  if (l >= 5 && isWinSep(path[0]) && isWinSep(path[1]) && !isWinSep(path[2]) && path[2] != '.') {
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (!isWinSep(path[n])) continue;
      ++n;
      if (isWinSep(path[n]) || path[n] == '.') break;
      for (; n < l; ++n) {
        if (isWinSep(path[n])) break;
      }
      return n;
    }
  }
  return 0;
}

std::string cleanWindows(std::string_view path) {
  const std::size_t volLen = volumeNameLen(path);
  std::string vol(path.substr(0, volLen));
  std::replace(vol.begin(), vol.end(), '/', '\\');
  const std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    // A share alone stays as it is; a drive alone means its current folder.
    if (volLen > 1 && isWinSep(path[0]) && isWinSep(path[1])) return vol;
    return vol + ".";
  }
  std::string cleaned = vol + cleanRest(rest, '\\', isWinSep);
  // A relative path whose first element holds a colon ("a/../x:") would read
  // as one on a drive once cleaned: it keeps ".\" in front, so it stays relative.
  if (volLen == 0) {
    const std::string_view first = std::string_view(cleaned).substr(0, cleaned.find('\\'));
    if (first.find(':') != std::string_view::npos) cleaned.insert(0, ".\\");
  }
  return cleaned;
}

std::string windowsIncludePath(std::string_view path) {
  if (path.size() < 2 || path[1] != ':' || !isLetter(path[0])) return std::string(path);
  std::string rest(path.substr(2));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (HasPrefix(rest, "/")) rest.erase(0, 1);
  return std::string("/") + path[0] + "/" + rest;
}

std::string resticIncludePath(std::string_view path) {
  return kWindowsPaths ? windowsIncludePath(path) : std::string(path);
}

bool withinRootWindows(std::string_view root, std::string_view path) {
  if (!isAbsWindows(root) || !isAbsWindows(path)) return false;
  return within(cleanWindows(root), cleanWindows(path), '\\');
}

bool withinRootPosix(std::string_view root, std::string_view path) {
  if (!HasPrefix(root, "/") || !HasPrefix(path, "/")) return false;
  return within(cleanPosix(root), cleanPosix(path), '/');
}

bool WithinRoot(std::string_view root, std::string_view path) {
  return kWindowsPaths ? withinRootWindows(root, path) : withinRootPosix(root, path);
}

bool ResolvedWithinRoot(std::string_view root, std::string_view target) {
  return resolveWithinRoot(root, target).has_value();
}

std::optional<std::string> resolveWithinRoot(std::string_view root, std::string_view target) {
  if (!WithinRoot(root, target)) return std::nullopt;
  const auto realRoot = os::RealPath(std::string(root));
  if (!realRoot) return std::nullopt;

  const std::string cleaned = cleanNative(target);
  std::string ancestor = cleaned;
  while (!os::Lexists(ancestor)) {
    const std::string parent = os::DirName(ancestor);
    if (parent.empty() || parent == ancestor) return std::nullopt;
    ancestor = parent;
  }
  // A link that leads nowhere resolves to nothing and is refused.
  const auto realAncestor = os::RealPath(ancestor);
  if (!realAncestor) return std::nullopt;
  if (!WithinRoot(*realRoot, *realAncestor)) return std::nullopt;
  // What lies below the ancestor does not exist yet: it is taken as written.
  std::string rest = cleaned.substr(ancestor.size());
  if (!rest.empty() && rest.front() == os::kSeparator) rest.erase(0, 1);
  return rest.empty() ? *realAncestor : joinNative(*realAncestor, rest);
}

Result<std::vector<std::string>> listDirs(const std::string& folder) {
  auto entries = os::ReadDir(folder);
  if (!entries) return entries.error();
  std::vector<std::string> dirs;
  for (const os::DirEntry& e : *entries) {
    // Links to folders are left out: a listing never leads through a link.
    if (HasPrefix(e.Name, ".") || !e.Folder) continue;
    dirs.push_back(joinNative(folder, e.Name));
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

std::optional<std::string> windowsDriveDestination(std::string_view relative, bool folder) {
  const std::size_t slash = relative.find('/');
  const std::string_view letter = relative.substr(0, slash);
  if (letter.size() != 1) return std::nullopt;
  if (slash == std::string_view::npos && !folder) return std::nullopt;
  std::string dest = std::string(letter) + ":\\";
  if (slash != std::string_view::npos) {
    std::string rest(relative.substr(slash + 1));
    std::replace(rest.begin(), rest.end(), '/', '\\');
    dest += rest;
  }
  return dest;
}

Error relocateWindowsDriveTree(const std::string& folder) {
  auto listed = os::ReadDir(folder);
  if (!listed) return listed.error();
  std::vector<std::pair<std::string, bool>> entries;
  for (const os::DirEntry& e : *listed) entries.emplace_back(e.Name, e.Folder);
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isFolder] : entries) {
    const auto drive = windowsDriveDestination(name, isFolder);
    if (!drive) continue;
    if (Error err = relocateTree(joinNative(folder, name), *drive)) return err;
  }
  return {};
}

Error relocateInPlace(const std::string& folder) {
  return kWindowsPaths ? relocateWindowsDriveTree(folder) : relocateTree(folder, "/");
}

std::string topDestination(const std::vector<std::string>& includes) {
  std::optional<std::vector<std::string>> common;
  for (const std::string& include : includes) {
    // restic matches a pattern without a leading "/" at any depth.
    if (!HasPrefix(include, "/")) return "/";
    std::vector<std::string> literal;
    for (const std::string& part : Split(cleanPosix(include), "/")) {
      if (part.empty()) continue;
      if (part.find_first_of("*?[\\") != std::string::npos) break;
      literal.push_back(part);
    }
    if (!common) {
      common = std::move(literal);
      continue;
    }
    std::size_t n = 0;
    while (n < common->size() && n < literal.size() && (*common)[n] == literal[n]) ++n;
    common->resize(n);
  }
  if (!common || common->empty()) return "/";
  return "/" + Join(*common, "/");
}

}  // namespace internal

}  // namespace tavo::agent

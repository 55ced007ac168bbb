// The few facts about the running process and machine that portable code
// needs, and whole-file reads. Each platform file implements them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::os {

// The value of an environment variable; empty when unset.
std::string Getenv(const std::string& name);
void Setenv(const std::string& name, const std::string& value);
// Removes a variable from this process's environment (and so from every
// child started afterwards).
void Unsetenv(const std::string& name);

std::int64_t ProcessID();

// The path of the running program's file, links resolved.
Result<std::string> Executable();

// The whole content of a file, or "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// True when something exists at `path` (links followed).
bool Exists(const std::string& path);

// True when something exists at `path`, a link counting as itself.
bool Lexists(const std::string& path);

// The absolute path of `path` with every link resolved; "realpath <path>: <reason>".
Result<std::string> RealPath(const std::string& path);

// One entry of a folder, as it is (links are not followed).
struct DirEntry {
  std::string Name;
  bool Folder = false;  // a folder, not a link to one
  bool Link = false;
};
// The entries of the folder `path` but "." and "..", in the order the
// system gives them; "open <path>: <reason>" or "readdirent <path>: <reason>".
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Removes `path` and, for a folder, everything below it, never following a
// link (a link is removed, not what it points to). A missing path is no
// error; the first failure is returned as "remove <path>: <reason>" after
// removing what can be removed.
Error RemoveAll(const std::string& path);

// Creates the folder `path` and every missing parent, like "mkdir -p";
// "mkdir <path>: <reason>" when one cannot be made.
Error MkdirAll(const std::string& path);

// True when the descriptor of standard input is a terminal.
bool StdinIsTerminal();

// From now on, a large block (256 KiB and more) goes back to the system as
// soon as it is freed. Without it the C library, once a large block was
// freed, keeps later ones of that size in its heaps: a long-running program
// that now and then reads a large answer grows by each thread's share.
void GiveBackLargeBlocks();

// The path separator of the running platform.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// Joins path elements with the platform separator, without doubling one.
std::string JoinPath(std::string_view a, std::string_view b);

// The folder part of `path`: what comes before its last separator ("/" for
// a name right below the root, empty for a bare name).
std::string DirName(std::string_view path);

}  // namespace tavo::os

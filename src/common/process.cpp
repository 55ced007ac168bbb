#include "common/process.h"

#include <algorithm>
#include <cstring>

#include "common/strings.h"

namespace tavo {

Error ExitStatus::Err() const {
  if (Success()) return {};
  return Error::New(String());
}

namespace {

// The key of a "KEY=value" entry. The search starts after the first byte
// because Windows keeps per-drive folders in entries such as "=C:=C:\x".
std::string_view keyOf(std::string_view entry) {
  auto eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool sameKey(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return EqualFold(a, b);  // Windows environment names ignore case
#else
  return a == b;
#endif
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

void SetEnvEntry(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  std::string entry = fmt::format("{}={}", key, value);
  auto it = std::find_if(env.begin(), env.end(),
                         [&](const std::string& e) { return sameKey(keyOf(e), key); });
  if (it == env.end()) {
    env.push_back(std::move(entry));
    return;
  }
  *it = std::move(entry);
  // A later duplicate would win in some children's eyes; keep only this one.
  auto rest = std::next(it);
  env.erase(
      std::remove_if(rest, env.end(), [&](const std::string& e) { return sameKey(keyOf(e), key); }),
      env.end());
}

void RemoveEnvEntry(std::vector<std::string>& env, std::string_view key) {
  std::erase_if(env, [&](const std::string& e) { return sameKey(keyOf(e), key); });
}

namespace detail {

Error CheckSpec(const ProcessSpec& spec) {
  if (spec.program.empty()) return Error::New("exec: no command");
  if (spec.stdoutTo == Output::kStdout) {
    return Error::New("exec: standard output cannot be merged into itself");
  }
  if (spec.stderrTo == Output::kPipe) {
    return Error::New("exec: only standard output can be piped");
  }
  bool nul = hasNul(spec.program) || hasNul(spec.dir) ||
             std::any_of(spec.args.begin(), spec.args.end(),
                         [](const std::string& a) { return hasNul(a); });
  if (spec.env) {
    nul = nul || std::any_of(spec.env->begin(), spec.env->end(),
                             [](const std::string& e) { return hasNul(e); });
  }
  if (nul) {
    return Error::FromCode(
        fmt::format("exec: {}: an argument or environment entry holds a NUL byte",
                    Quote(spec.program)),
        std::make_error_code(std::errc::invalid_argument));
  }
  return {};
}

namespace {

// One argument as the Windows argument parser reads it back: inside quotes,
// backslashes are literal unless they precede a quote, so those (and the
// ones before the closing quote) are doubled and each quote escaped.
void appendWindowsArg(std::string& out, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') slashes = slashes * 2 + 1;
    out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out;
  appendWindowsArg(out, program);
  for (const std::string& a : args) {
    out += ' ';
    appendWindowsArg(out, a);
  }
  return out;
}

void LineBuffer::Append(std::string_view data) {
  // Drop what was handed out once it is the larger part, so appending stays
  // cheap without moving bytes for every line.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(data);
}

Result<std::optional<std::string>> LineBuffer::Next(std::size_t maxLine, bool eof) {
  if (err_) return err_;
  std::size_t avail = buf_.size() - start_;
  // A line feed may sit right after maxLine bytes; nothing beyond needs a look.
  std::size_t window = maxLine < avail ? maxLine + 1 : avail;
  scanned_ = std::min(scanned_, window);
  const char* base = buf_.data() + start_;
  if (const void* nl = std::memchr(base + scanned_, '\n', window - scanned_)) {
    std::size_t len = static_cast<const char*>(nl) - base;
    std::string line(base, len);
    start_ += len + 1;
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  scanned_ = window;
  if (avail > maxLine) {
    err_ = ErrLineTooLong;
    return err_;
  }
  if (eof && avail > 0) {
    std::string line(base, avail);
    buf_.clear();
    start_ = scanned_ = 0;
    if (line.back() == '\r') line.pop_back();
    return line;
  }
  return std::nullopt;
}

void Capture::Write(std::string_view data) {
  if (data.size() >= limit_) {
    data_.assign(data.substr(data.size() - limit_));
    return;
  }
  // Trimming only when twice the limit is held keeps each write cheap.
  if (data_.size() + data.size() > 2 * limit_) data_.erase(0, data_.size() - limit_);
  data_.append(data);
}

std::string_view Capture::Data() const {
  std::string_view all(data_);
  return all.size() > limit_ ? all.substr(all.size() - limit_) : all;
}

}  // namespace detail

}  // namespace tavo

// Error values in the style the whole code base uses: an empty Error is
// success; a non-empty one carries its full message text, the errors it wraps
// (so identity tests can walk the chain) and, for OS failures, the
// std::error_code that caused it.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tavo {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new error with this text and nothing wrapped. Each call makes a new
  // identity, so `inline const Error ErrX = Error::New("...")` is a sentinel.
  static Error New(std::string text);

  // An error whose text is `text` and which wraps every non-empty error of
  // `wrapped`, the way a "%w" verb does.
  static Error Wrap(std::string text, std::vector<Error> wrapped);

  // An OS failure: the text and the code that identifies it portably.
  static Error FromCode(std::string text, std::error_code code);

  // "<op> <path>: <reason>", where the reason is the code's message with a
  // lower-case first letter, like the path errors of the OS layer.
  static Error Path(std::string_view op, std::string_view path, std::error_code code);

  // An OS error alone, from an errno value: the code's message with a
  // lower-case first letter ("no such file or directory").
  static Error FromErrno(int errnum);

  // The OS error of the last failed call on this thread (errno / GetLastError).
  static Error Errno(std::string_view op, std::string_view path);

  // True when this is an error (Go's err != nil).
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool ok() const noexcept { return impl_ == nullptr; }

  // The whole message; the empty text for success.
  const std::string& Text() const noexcept;
  // Like Text(), but "<nil>" for success, as a %v of an absent error prints.
  std::string String() const;

  // The errors this one wraps directly.
  const std::vector<Error>& Wrapped() const noexcept;
  // The OS error code carried by this error itself (not its chain).
  std::error_code OwnCode() const noexcept;

  // Identity: two errors are equal when they are the same value (or both empty).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// True when `target` is `err` or any error wrapped below it.
bool Is(const Error& err, const Error& target);

// The first OS error code found in the chain, or an empty code.
std::error_code CodeOf(const Error& err);

// True when the chain holds an OS error meaning "the object does not exist",
// whichever platform produced it.
bool IsNotExist(const Error& err);

// The errors that are not empty, one per line; success when all are empty.
// Every joined error stays reachable through Is.
Error Join(std::vector<Error> errs);

namespace detail {
template <typename T>
void collectWrapped(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (arg) out.push_back(arg);
  }
}
}  // namespace detail

// fmt-formatted error text. Every Error argument is wrapped (like Go's %w):
// its text goes into the message and it stays reachable through Is. To print
// an error's text without wrapping it (%v), pass err.Text() or err.String().
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> wrapped;
  (detail::collectWrapped(wrapped, args), ...);
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(wrapped));
}

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(Error err) : tl::expected<T, Error>(tl::unexpect, std::move(err)) {}
  // The error, or success when there is a value.
  Error err() const { return this->has_value() ? Error() : this->error(); }
};

}  // namespace tavo

template <>
struct fmt::formatter<tavo::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tavo::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};

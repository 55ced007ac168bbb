/*
 * Implements the Error value: each factory builds one immutable Impl behind a shared pointer, so
 * copies share one identity and equality is pointer equality. Message text, wrapped errors and an
 * optional std::error_code live together in that Impl. On success the accessors return shared
 * empty statics. Is, CodeOf and IsNotExist walk the wrapped tree depth first, and Join folds
 * several errors into one that wraps them all.
 */
#include "common/error.h"

#include <cctype>
#include <cerrno>

namespace tavo {

// Never modified after construction and held as shared_ptr<const Impl>, so every copy of an Error
// sees the same text, chain and code.
struct Error::Impl {
  std::string text;
  std::vector<Error> wrapped;
  std::error_code code;
};

namespace {
// Text() and Wrapped() return references even on success, so the empty values need static storage
// rather than temporaries.
const std::string kEmptyText;
const std::vector<Error> kNoErrors;
}  // namespace

Error Error::New(std::string text) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), {}, {}});
  return e;
}

Error Error::Wrap(std::string text, std::vector<Error> wrapped) {
  // Dropping empty entries keeps Wrapped() free of success values, so a chain never holds an empty
  // error.
  std::erase_if(wrapped, [](const Error& w) { return !w; });
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), std::move(wrapped), {}});
  return e;
}

Error Error::FromCode(std::string text, std::error_code code) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), {}, code});
  return e;
}

namespace {

// The code's message with a lower-case first letter, like the OS layer's errors.
std::string reasonOf(std::error_code code) {
  std::string reason = code.message();
  // Only the first byte is lowered, and it goes through unsigned char because tolower on a
  // negative char is undefined; "Permission denied" becomes "permission denied".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace

Error Error::Path(std::string_view op, std::string_view path, std::error_code code) {
  return FromCode(fmt::format("{} {}: {}", op, path, reasonOf(code)), code);
}

Error Error::FromErrno(int errnum) {
  const std::error_code code(errnum, std::generic_category());
  return FromCode(reasonOf(code), code);
}

Error Error::Errno(std::string_view op, std::string_view path) {
  // errno is read when this runs, so it must be called straight after the failing call, before
  // anything else can overwrite it.
  return Path(op, path, std::error_code(errno, std::generic_category()));
}

const std::string& Error::Text() const noexcept { return impl_ ? impl_->text : kEmptyText; }

std::string Error::String() const { return impl_ ? impl_->text : "<nil>"; }

const std::vector<Error>& Error::Wrapped() const noexcept {
  return impl_ ? impl_->wrapped : kNoErrors;
}

std::error_code Error::OwnCode() const noexcept { return impl_ ? impl_->code : std::error_code(); }

bool Is(const Error& err, const Error& target) {
  // Success matches only success: Is(Error(), Error()) is true, and Is(Error(), X) is false for
  // any non-empty X.
  if (!err) return !target;
  if (err == target) return true;
  for (const Error& w : err.Wrapped()) {
    if (Is(w, target)) return true;
  }
  return false;
}

std::error_code CodeOf(const Error& err) {
  if (!err) return {};
  // The error's own code wins over its chain; otherwise wrapped errors are searched in order,
  // depth first, and the first non-empty code is returned.
  if (err.OwnCode()) return err.OwnCode();
  for (const Error& w : err.Wrapped()) {
    if (auto code = CodeOf(w)) return code;
  }
  return {};
}

bool IsNotExist(const Error& err) {
  if (!err) return false;
  // Comparing with the portable condition also matches the system category's
  // own not-found codes (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND on Windows).
  if (err.OwnCode() && err.OwnCode() == std::errc::no_such_file_or_directory) return true;
  for (const Error& w : err.Wrapped()) {
    if (IsNotExist(w)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  // Empty inputs are removed before the text and the wrap list are built, so Join({a, Error(), b})
  // gives "a\nb" and wraps only a and b.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    // An error with empty text still takes its own line, so Join({New(""), a}) yields "\na".
    if (i > 0) text += '\n';
    text += errs[i].Text();
  }
  return Error::Wrap(std::move(text), std::move(errs));
}

}  // namespace tavo

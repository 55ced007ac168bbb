// GoogleTest matchers and printers for Error and Result, so that a failing
// assertion says why the call failed:
//   EXPECT_THAT(Save(cfg, base), IsOk());
//   EXPECT_THAT(Load(path), ErrorIs(ErrNotConfigured));
//   EXPECT_THAT(ReadFile(p), HasValue("content"));
//   EXPECT_THAT(err, ErrorText(HasSubstr("denied")));
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <utility>

#include "common/error.h"

namespace tavo {

// How gtest prints an Error and a Result: the error's text, or the value.
inline void PrintTo(const Error& err, std::ostream* os) {
  *os << (err ? "error \"" + err.Text() + "\"" : std::string("success"));
}

template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r) {
    *os << "value " << ::testing::PrintToString(*r);
  } else {
    PrintTo(r.error(), os);
  }
}

namespace testsupport {

namespace matchers {

inline Error errorOf(const Error& err) { return err; }
template <typename T>
Error errorOf(const Result<T>& r) {
  return r.err();
}

class IsOkMatcher {
 public:
  template <typename T>
  bool MatchAndExplain(const T& v, ::testing::MatchResultListener* listener) const {
    const Error err = errorOf(v);
    if (err) *listener << "which failed: " << err.Text();
    return !err;
  }
  void DescribeTo(std::ostream* os) const { *os << "is success"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

class ErrorIsMatcher {
 public:
  explicit ErrorIsMatcher(Error target) : target_(std::move(target)) {}
  template <typename T>
  bool MatchAndExplain(const T& v, ::testing::MatchResultListener* listener) const {
    const Error err = errorOf(v);
    if (!err) {
      *listener << "which succeeded";
      return false;
    }
    *listener << "whose error is \"" << err.Text() << "\"";
    return Is(err, target_);
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error wrapping \"" << target_.Text() << "\"";
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is not an error wrapping \"" << target_.Text() << "\"";
  }

 private:
  Error target_;
};

template <typename M>
class ErrorTextMatcher {
 public:
  explicit ErrorTextMatcher(M m) : m_(std::move(m)) {}
  template <typename T>
  bool MatchAndExplain(const T& v, ::testing::MatchResultListener* listener) const {
    const Error err = errorOf(v);
    if (!err) {
      *listener << "which succeeded";
      return false;
    }
    return ::testing::ExplainMatchResult(m_, err.Text(), listener);
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error whose text ";
    ::testing::SafeMatcherCast<const std::string&>(m_).DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is not an error whose text ";
    ::testing::SafeMatcherCast<const std::string&>(m_).DescribeTo(os);
  }

 private:
  M m_;
};

template <typename M>
class HasValueMatcher {
 public:
  explicit HasValueMatcher(M m) : m_(std::move(m)) {}
  template <typename T>
  bool MatchAndExplain(const Result<T>& r, ::testing::MatchResultListener* listener) const {
    if (!r) {
      *listener << "which failed: " << r.error().Text();
      return false;
    }
    return ::testing::ExplainMatchResult(m_, *r, listener);
  }
  void DescribeTo(std::ostream* os) const { *os << "has a value that matches the matcher"; }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "has no value that matches the matcher";
  }

 private:
  M m_;
};

}  // namespace matchers

// The call succeeded (an empty Error, or a Result with a value).
inline auto IsOk() { return ::testing::MakePolymorphicMatcher(matchers::IsOkMatcher()); }

// The call failed with an error whose chain holds `target`.
inline auto ErrorIs(Error target) {
  return ::testing::MakePolymorphicMatcher(matchers::ErrorIsMatcher(std::move(target)));
}

// The call failed with an error whose text matches `m` (a text or a matcher).
template <typename M>
auto ErrorText(M m) {
  return ::testing::MakePolymorphicMatcher(matchers::ErrorTextMatcher<M>(std::move(m)));
}

// The Result holds a value that matches `m` (a value or a matcher).
template <typename M>
auto HasValue(M m) {
  return ::testing::MakePolymorphicMatcher(matchers::HasValueMatcher<M>(std::move(m)));
}

}  // namespace testsupport
}  // namespace tavo

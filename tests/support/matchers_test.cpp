/*
 * Tests the Error and Result matchers in both directions: which values each accepts and rejects,
 * and what explanation and printed form a failing assertion shows. explain wraps a matcher in a
 * Matcher of the value's type and runs it with a string listener, so a test can compare the exact
 * words.
 */
#include "support/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavo::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A single error value that ErrorIs must find in a chain by identity, not by its text.
const Error ErrGone = Error::New("gone");

// What a matcher says about a value it is given.
template <typename M, typename T>
std::string explain(const M& m, const T& v) {
  ::testing::StringMatchResultListener listener;
  ::testing::Matcher<const T&>(m).MatchAndExplain(v, &listener);
  return listener.str();
}

TEST(Matchers, ErrorsAndResults) {
  // wrapped has its own text and ErrGone in its chain; failed holds it as a Result's error, so
  // each matcher is checked on a bare Error and on a Result.
  const Error wrapped = Error::Wrap("reading x: gone", {ErrGone});
  const Result<int> value = 7;
  const Result<int> failed = tl::unexpected(wrapped);

  EXPECT_THAT(Error{}, IsOk());
  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(wrapped, Not(IsOk()));
  EXPECT_THAT(failed, Not(IsOk()));

  EXPECT_THAT(wrapped, ErrorIs(ErrGone));
  EXPECT_THAT(failed, ErrorIs(ErrGone));
  EXPECT_THAT(Error::New("gone"), Not(ErrorIs(ErrGone)));  // same text, not the same error
  EXPECT_THAT(Error{}, Not(ErrorIs(ErrGone)));

  EXPECT_THAT(failed, ErrorText("reading x: gone"));
  EXPECT_THAT(wrapped, ErrorText(HasSubstr("x:")));
  EXPECT_THAT(value, Not(ErrorText(HasSubstr("x"))));

  EXPECT_THAT(value, HasValue(7));
  EXPECT_THAT(value, Not(HasValue(8)));
  EXPECT_THAT(failed, Not(HasValue(7)));
}

TEST(Matchers, AFailureSaysWhy) {
  const Error err = Error::New("permission denied");
  EXPECT_EQ(explain(IsOk(), err), "which failed: permission denied");
  EXPECT_EQ(explain(HasValue(1), Result<int>(tl::unexpected(err))),
            "which failed: permission denied");
  EXPECT_EQ(explain(ErrorIs(ErrGone), err), "whose error is \"permission denied\"");
  // On success, ErrorIs explains only that the call succeeded and never reaches the error text.
  EXPECT_EQ(explain(ErrorIs(ErrGone), Error{}), "which succeeded");
  EXPECT_EQ(::testing::PrintToString(err), "error \"permission denied\"");
  EXPECT_EQ(::testing::PrintToString(Result<int>(3)), "value 3");
}

}  // namespace
}  // namespace tavo::testsupport

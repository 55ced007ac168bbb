/*
 * Unit tests for the Error contract. An empty Error is success and prints "<nil>", and identity
 * rather than text decides Is. Errorf wraps each Error argument, Join drops empty errors, and OS
 * errors keep a std::error_code that CodeOf and IsNotExist find through wrapping. Result must
 * carry either a value or the Error returned in its place.
 */
#include "common/error.h"
#include "support/matchers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace tavo {
namespace {

using testsupport::IsOk;

inline const Error ErrSentinel = Error::New("sentinel");
inline const Error ErrOther = Error::New("sentinel");  // same text, other identity

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Text(), "");
  EXPECT_EQ(ok.String(), "<nil>");
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");
}

TEST(Error, SentinelsCompareByIdentity) {
  EXPECT_TRUE(Is(ErrSentinel, ErrSentinel));
  EXPECT_FALSE(Is(ErrSentinel, ErrOther));
  // A freshly made error with identical text is a distinct identity, so it never matches the
  // sentinel.
  EXPECT_FALSE(Is(Error::New("sentinel"), ErrSentinel));
  EXPECT_FALSE(Is(Error(), ErrSentinel));
  // Two default-constructed errors are both success and therefore equal.
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Error, ErrorfWrapsEveryErrorArgument) {
  Error inner = Errorf("opening {}: {}", "\"x\"", ErrSentinel);
  Error outer = Errorf("cannot reach server {}: {}", "a", inner);
  // Nesting splices the inner text into the outer message while the inner error and its sentinel
  // both stay reachable through Is.
  EXPECT_EQ(outer.Text(), "cannot reach server a: opening \"x\": sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrOther));

  // With two Error arguments both are wrapped, so either sentinel is found in the result.
  Error two = Errorf("{} and {}", ErrSentinel, ErrOther);
  EXPECT_TRUE(Is(two, ErrSentinel));
  EXPECT_TRUE(Is(two, ErrOther));

  // Printing only the text does not wrap.
  Error printed = Errorf("seen: {}", ErrSentinel.Text());
  EXPECT_EQ(printed.Text(), "seen: sentinel");
  EXPECT_FALSE(Is(printed, ErrSentinel));
}

TEST(Error, JoinOnePerLineAndSkipsEmpty) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  Error a = Error::New("a"), b = Error::New("b");
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
  // An error with empty text still occupies its line, which gives the leading newline.
  EXPECT_EQ(Join({Error::New(""), a}).Text(), "\na");
}

TEST(Error, OSErrorsCarryTheirCode) {
  // Errno reads errno itself rather than taking it as an argument, so the test sets it immediately
  // before the call.
  errno = ENOENT;
  Error e = Error::Errno("open", "/nonexistent");
  EXPECT_EQ(e.Text(), "open /nonexistent: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  // IsNotExist and CodeOf look through the Errorf wrapping down to the code carried by the inner
  // error.
  EXPECT_TRUE(IsNotExist(Errorf("reading config: {}", e)));
  EXPECT_EQ(CodeOf(Errorf("x: {}", e)), std::errc::no_such_file_or_directory);

  Error alone = Error::FromErrno(EACCES);
  EXPECT_EQ(alone.Text(), "permission denied");
  EXPECT_EQ(CodeOf(alone), std::errc::permission_denied);
  EXPECT_TRUE(IsNotExist(Error::FromErrno(ENOENT)));

  Error denied = Error::Path("open", "/root/x", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(denied.Text(), "open /root/x: permission denied");
  EXPECT_FALSE(IsNotExist(denied));
  EXPECT_FALSE(IsNotExist(ErrSentinel));
  EXPECT_FALSE(CodeOf(ErrSentinel));
}

Result<int> half(int v) {
  // Returning an Error goes through Result's Error constructor into the unexpected state, while
  // the int return becomes the value.
  if (v % 2 != 0) return Errorf("odd number {}", v);
  return v / 2;
}

TEST(Result, ValueOrError) {
  auto r = half(4);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, 2);
  // err() reports success whenever a value is present.
  EXPECT_FALSE(r.err());
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "odd number 3");
  EXPECT_EQ(bad.err().Text(), "odd number 3");
}

}  // namespace
}  // namespace tavo

/*
 * Tests pin down how errors behave as values: an empty error is success, wrapping joins texts with
 * ": " and keeps the named identity, identity comes from the named constant and never from text,
 * OS codes and details survive wrapping, and result<T> holds either a value or an error.
 */
#include "relay/platform/error.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Each named error is made once as a namespace-scope constant, and every `is` check in these tests
// compares against one of these two objects.
const error errSample = namedError("sample condition");
const error errOther = namedError("other condition");

TEST(Error, EmptyIsSuccess) {
  error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(wrap(e, "step"));  // wrapping success stays success
}

TEST(Error, WrapJoinsWithColonAndKeepsIdentity) {
  error w = wrap(wrap(errSample, "inner step"), "acquire control primary lock");
  EXPECT_EQ(w.text(), "acquire control primary lock: inner step: sample condition");
  EXPECT_TRUE(w.is(errSample));
  EXPECT_FALSE(w.is(errOther));
  EXPECT_TRUE(errSample.is(errSample));
  EXPECT_EQ(w.cause().text(), "inner step: sample condition");
}

TEST(Error, SameTextIsNotSameIdentity) {
  // makeError gives the same text but no identity, so `is` fails in both directions.
  error lookalike = makeError("sample condition");
  EXPECT_EQ(lookalike.text(), errSample.text());
  EXPECT_FALSE(lookalike.is(errSample));
  EXPECT_FALSE(errSample.is(lookalike));
}

TEST(Error, OsCodeSurvivesWrapping) {
  error e = wrap(error::fromErrno(ENOENT), "open state");
  EXPECT_EQ(e.osCode(), ENOENT);
  // rfind at position 0 only checks that the text starts with the step prefix, because the
  // strerror part that follows can differ between systems.
  EXPECT_EQ(e.text().rfind("open state: ", 0), 0u);
  EXPECT_EQ(makeError("x").osCode(), 0);
}

TEST(Error, DetailTravelsThroughWrappingAndKeepsIdentityAndText) {
  EXPECT_FALSE(errSample.detail().has_value());
  error d = error::withDetail(errSample, -42);
  EXPECT_EQ(d.text(), "sample condition");
  EXPECT_TRUE(d.is(errSample));
  EXPECT_FALSE(d.is(errOther));
  EXPECT_EQ(d.detail(), -42);
  error w = wrap(d, "forward usage");
  EXPECT_EQ(w.detail(), -42);
  EXPECT_TRUE(w.is(errSample));
  EXPECT_FALSE(errSample.detail().has_value());  // the named original is unchanged
  EXPECT_FALSE(error::withDetail(error{}, 1));   // success stays success
}

TEST(Result, ValueAndError) {
  result<int> ok = 7;
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  result<std::string> bad = errSample;
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(errSample));
  // The const char* fallback becomes a std::string through the static_cast<T> inside value_or.
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
  result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
}

}  // namespace
}  // namespace platform

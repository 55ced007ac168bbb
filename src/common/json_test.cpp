/*
 * Checks the helpers of common/json.h against the text Go's encoding/json writes and reads: the
 * encoders on ordered and sorted values, ParseJSON on good, bad and oversized input, and decoding
 * into records through DecodeJSON overloads built with FieldReader. Job and Record are test
 * records whose DecodeJSON functions sit in the same namespace, so the decoder finds them by
 * argument-dependent lookup. Table tests run each case under SCOPED_TRACE so a failure names its
 * case.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An ordered_json keeps insertion order, so the expected text lists keys as assigned, not sorted;
// the nested object likewise keeps "z" before "a".
TEST(EncodeTest, SampleRecordIndentedAndCompact) {
  ordered_json rec;
  rec["serverUrl"] = "https://kalix.example:8443";
  rec["note"] = "<b>a & b</b>";
  rec["backupPaths"] = {"C:\\Data", "D:\\"};
  rec["excludes"] = json::array();
  rec["tags"] = json::object();
  rec["autoUpdate"] = true;
  rec["retries"] = 3;
  rec["ratio"] = 0.5;
  rec["last"] = nullptr;
  rec["nested"] = {{"z", 1}, {"a", -2}};

  // Indented form: two spaces per level, an empty array or object stays on one line as [] or {},
  // and there is no line feed after the closing brace.
  EXPECT_EQ(EncodeIndented(rec), R"({
  "serverUrl": "https://kalix.example:8443",
  "note": "\u003cb\u003ea \u0026 b\u003c/b\u003e",
  "backupPaths": [
    "C:\\Data",
    "D:\\"
  ],
  "excludes": [],
  "tags": {},
  "autoUpdate": true,
  "retries": 3,
  "ratio": 0.5,
  "last": null,
  "nested": {
    "z": 1,
    "a": -2
  }
})");
  EXPECT_EQ(
      EncodeCompact(rec),
      R"({"serverUrl":"https://kalix.example:8443","note":"\u003cb\u003ea \u0026 b\u003c/b\u003e",)"
      R"("backupPaths":["C:\\Data","D:\\"],"excludes":[],"tags":{},"autoUpdate":true,)"
      R"("retries":3,"ratio":0.5,"last":null,"nested":{"z":1,"a":-2}})");
}

// A plain json sorts keys by bytes: "B" comes before "a" and "b" because upper-case ASCII letters
// sort below lower-case ones, and the non-ASCII key sorts last because its first byte is above
// every ASCII byte.
TEST(EncodeTest, MapsSortKeysByBytes) {
  const json m = {{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}};
  EXPECT_EQ(EncodeCompact(m), "{\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}");
  EXPECT_EQ(EncodeIndented(json::object()), "{}");
  EXPECT_EQ(EncodeIndented(json::array()), "[]");
}

TEST(EncodeTest, StringsAsGoWritesThem) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"html characters", "<>&", R"("\u003c\u003e\u0026")"},
      {"quote and backslash", R"(a"b\)", R"("a\"b\\")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete is kept", "\x7f", "\"\x7f\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"non-ascii kept", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"valid U+FFFD kept as bytes", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"each invalid byte",
       "a\xff\xfe"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeCompact(json(c.in)), c.want);
    // Keys take the same escaping.
    EXPECT_EQ(EncodeCompact(json::object({{c.in, 1}})), "{" + c.want + ":1}");
  }
}

TEST(EncodeTest, NumbersAsGoWritesThem) {
  struct Case {
    const char* name;
    json in;
    std::string want;
  };
  // Go's number rules as traced by these cases: a whole float prints without a fraction (3.0 gives
  // "3"); fixed notation holds up to 1e20 and from 0.000001; 1e21 and 1e-7 switch to exponent form
  // with an explicit sign only on positive exponents. The int64 minimum and uint64 maximum must
  // print every digit, and NaN prints null instead of failing.
  const Case cases[] = {
      {"whole float", 3.0, "3"},
      {"half", 0.5, "0.5"},
      {"tenth", 0.1, "0.1"},
      {"negative zero", -0.0, "-0"},
      {"fixed up to 1e21", 1e20, "100000000000000000000"},
      {"exponent from 1e21", 1e21, "1e+21"},
      {"smallest fixed", 0.000001, "0.000001"},
      {"short negative exponent", 1e-7, "1e-7"},
      {"negative exponent form", -2.5e-10, "-2.5e-10"},
      {"large exponent", 1.5e300, "1.5e+300"},
      {"fraction digits", 123.456, "123.456"},
      {"min int64", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"max uint64", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"not a number", std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table stores json values, so each case keeps its stored kind (float, signed or unsigned
    // integer) and exercises that branch of the encoder.
    EXPECT_EQ(EncodeCompact(c.in), c.want);
  }
}

// Binary prints as padded base64: the first three bytes fill one group of four characters, and the
// single remaining byte gives two characters plus "==".
TEST(EncodeTest, BinaryAsBase64) {
  EXPECT_EQ(EncodeCompact(json::binary({'h', 'i', '!', 0xff})), R"("aGkh/w==")");
}

TEST(ParseJSONTest, AcceptsAndRejects) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  };
  // Trailing white space (including \r, \n and \t) is accepted, but any other text after the
  // document, including a second document, is refused; raw control bytes inside strings, unknown
  // escapes and an invalid byte outside a string are errors.
  const Case cases[] = {
      {"object", R"({"a": [1, 2.5, "x", null, true]})", true},
      {"trailing white space", "{}\r\n\t ", true},
      {"empty", "", false},
      {"trailing garbage", "{} x", false},
      {"two documents", "{}{}", false},
      {"unquoted key", "{a: 1}", false},
      {"trailing comma", "[1,]", false},
      {"raw control in string", "\"a\x01\"", false},
      {"invalid byte outside strings", "[1]\xff", false},
      {"bad escape", R"("\q")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJSON(c.in);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      // Every failure must carry the "json: " prefix the decoder errors share.
      EXPECT_TRUE(got.error().Text().starts_with("json: ")) << got.error().Text();
    }
  }
}

TEST(ParseJSONTest, ReadsBadTextAsGoDoes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Inside strings bad input is not an error: each invalid byte becomes U+FFFD, a lone surrogate
  // escape becomes one U+FFFD, and of two high surrogates the first is replaced while the second
  // pairs with the following low one. The last case checks that an escaped quote does not end the
  // string early.
  const Case cases[] = {
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"lone high surrogate", R"("\ud800x")", "\xef\xbf\xbdx"},
      {"lone low surrogate", R"("\udc00")", "\xef\xbf\xbd"},
      {"two high surrogates then a low", R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"escaped quote before a bad byte", "\"\\\"\xff\"", "\"\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJSON(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // get<std::string> works because every case is a bare string document.
    EXPECT_EQ(got->get<std::string>(), c.want);
  }
}

TEST(ParseJSONTest, ErrorTextStaysShortOnHugeTokens) {
  // A one-megabyte unquoted token must fail with an error text under 300 characters, so the
  // message cannot echo the whole token.
  const std::string hostile = "{\"a\": " + std::string(1 << 20, 'x') + "}";
  auto r = ParseJSON(hostile);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
  // The substr keeps the failure output itself short if the check fails.
  EXPECT_LT(r.error().Text().size(), 300u) << r.error().Text().substr(0, 300);
}

TEST(ParseJSONTest, NestingLimit) {
  // nested(d) builds d opening and then d closing brackets; nested(2) is "[[]]".
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJSON(nested(10000)).has_value());
  auto deep = ParseJSON(nested(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "json: exceeded max depth");
  // Far deeper input must fail cleanly, not exhaust the stack.
  EXPECT_FALSE(ParseJSON(std::string(1'000'000, '[')).has_value());
}

// files starts at 0, so a missing or null "files" key reads as zero.
struct Job {
  std::string kind;
  std::int64_t files = 0;
};

// Being found by argument-dependent lookup lets Record's std::optional<Job> and std::vector<Job>
// fields decode Job through decodeValue.
Error DecodeJSON(const json& obj, Job& out) {
  return FieldReader(obj).Read("kind", out.kind).Read("files", out.files).Err();
}

// Record covers each supported destination: string, bool, int, narrow unsigned integer, double,
// vector, map, optional scalar, optional record, vector of records and raw json.
struct Record {
  std::string clientId;
  bool autoUpdate = false;
  int retries = 0;
  std::uint8_t level = 0;
  double ratio = 0;
  std::vector<std::string> paths;
  std::map<std::string, int> counts;
  std::optional<bool> enabled;
  std::optional<Job> last;
  std::vector<Job> jobs;
  json extra;
};

// The Read order here decides which error wins when several fields are bad, as the "first error in
// reading order wins" case shows.
Error DecodeJSON(const json& obj, Record& out) {
  FieldReader r(obj);
  r.Read("clientId", out.clientId)
      .Read("autoUpdate", out.autoUpdate)
      .Read("retries", out.retries)
      .Read("level", out.level)
      .Read("ratio", out.ratio)
      .Read("paths", out.paths)
      .Read("counts", out.counts)
      .Read("enabled", out.enabled)
      .Read("last", out.last)
      .Read("jobs", out.jobs)
      .Read("extra", out.extra);
  return r.Err();
}

// The document mixes a null inside an array, the integer 2 for a double, unknown keys at both
// levels, and an "extra" object that is copied whole.
TEST(DecodeTest, FullRecord) {
  Record rec;
  ASSERT_FALSE(UnmarshalJSON(R"({
    "clientId": "c-1", "autoUpdate": true, "retries": -3, "level": 255, "ratio": 2,
    "paths": ["C:\\Data", null, "D:\\"], "counts": {"a": 1, "b": 2}, "enabled": false,
    "last": {"kind": "day", "files": 12, "unknown": [1]}, "jobs": [{"kind": "week"}],
    "extra": {"any": ["thing"]}, "unknownKey": {"deep": true}
  })",
                             rec));
  EXPECT_EQ(rec.clientId, "c-1");
  EXPECT_TRUE(rec.autoUpdate);
  EXPECT_EQ(rec.retries, -3);
  EXPECT_EQ(rec.level, 255);
  EXPECT_EQ(rec.ratio, 2.0);
  // The null element becomes "" because decodeValue leaves the freshly made element as
  // default-constructed.
  EXPECT_EQ(rec.paths, (std::vector<std::string>{"C:\\Data", "", "D:\\"}));
  EXPECT_EQ(rec.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(rec.enabled.has_value());
  EXPECT_FALSE(*rec.enabled);
  ASSERT_TRUE(rec.last.has_value());
  EXPECT_EQ(rec.last->kind, "day");
  EXPECT_EQ(rec.last->files, 12);
  ASSERT_EQ(rec.jobs.size(), 1u);
  EXPECT_EQ(rec.jobs[0].kind, "week");
  EXPECT_EQ(rec.extra, json::parse(R"({"any": ["thing"]})"));
}

TEST(DecodeTest, MissingAndNullLeaveDefaults) {
  // Three inputs: an empty object, a top-level null and an object whose keys are all null; each
  // must leave a fresh Record unchanged.
  for (const char* text : {"{}", "null", R"({"clientId": null, "retries": null, "paths": null,
                                             "enabled": null, "last": null, "counts": null})"}) {
    SCOPED_TRACE(text);
    Record rec;
    ASSERT_FALSE(UnmarshalJSON(text, rec));
    EXPECT_EQ(rec.clientId, "");
    EXPECT_FALSE(rec.autoUpdate);
    EXPECT_EQ(rec.retries, 0);
    EXPECT_TRUE(rec.paths.empty());
    EXPECT_TRUE(rec.counts.empty());
    EXPECT_FALSE(rec.enabled.has_value());
    EXPECT_FALSE(rec.last.has_value());
    EXPECT_TRUE(rec.extra.is_null());
  }
}

// When only differently cased keys exist they still match; when both forms exist, the exact key
// wins even though it comes second in the document.
TEST(DecodeTest, KeysMatchIgnoringCaseExactFirst) {
  Record rec;
  ASSERT_FALSE(UnmarshalJSON(R"({"CLIENTID": "folded", "AutoUpdate": true})", rec));
  EXPECT_EQ(rec.clientId, "folded");
  EXPECT_TRUE(rec.autoUpdate);

  Record exact;
  ASSERT_FALSE(UnmarshalJSON(R"({"ClientId": "folded", "clientId": "exact"})", exact));
  EXPECT_EQ(exact.clientId, "exact");
}

TEST(DecodeTest, WrongTypesAreErrors) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // 1e2 is stored as a float, so it is refused as an integer even though its value is whole, and
  // the text shows it as 100. A nested record's bad field is named on its own ("kind", not
  // "jobs[0].kind"), and a top-level array has no name. In the last case autoUpdate is read before
  // retries, so its error wins although it comes later in the document.
  const Case cases[] = {
      {"string for bool", R"({"autoUpdate": "yes"})",
       R"(json: cannot decode "autoUpdate": got string, want bool)"},
      {"number for string", R"({"clientId": 7})",
       R"(json: cannot decode "clientId": got number, want string)"},
      {"fraction for integer", R"({"retries": 1.5})",
       R"(json: cannot decode "retries": got number 1.5, want integer)"},
      {"exponent for integer", R"({"retries": 1e2})",
       R"(json: cannot decode "retries": got number 100, want integer)"},
      {"too large for int", R"({"retries": 2147483648})",
       R"(json: cannot decode "retries": number 2147483648 out of range)"},
      {"negative for unsigned", R"({"level": -1})",
       R"(json: cannot decode "level": number -1 out of range)"},
      {"too large for uint8", R"({"level": 256})",
       R"(json: cannot decode "level": number 256 out of range)"},
      {"string for number", R"({"ratio": "0.5"})",
       R"(json: cannot decode "ratio": got string, want number)"},
      {"object for array", R"({"paths": {}})",
       R"(json: cannot decode "paths": got object, want array)"},
      {"bad element", R"({"paths": ["a", 2]})",
       R"(json: cannot decode "paths[1]": got number, want string)"},
      {"bad map value", R"({"counts": {"a": "x"}})",
       R"(json: cannot decode "counts.a": got string, want integer)"},
      {"array for record", R"({"last": []})",
       R"(json: cannot decode "last": got array, want object)"},
      {"bad field of a nested record", R"({"jobs": [{"kind": true}]})",
       R"(json: cannot decode "kind": got bool, want string)"},
      {"array at the top", "[]", "json: got array, want object"},
      {"first error in reading order wins", R"({"retries": "x", "autoUpdate": 1})",
       R"(json: cannot decode "autoUpdate": got number, want bool)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record rec;
    Error err = UnmarshalJSON(c.in, rec);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

// After an error, reading goes on: later keys are still read, and a vector keeps all its elements
// with the bad one left empty.
TEST(DecodeTest, ReadingGoesOnAfterAnError) {
  Record rec;
  Error err =
      UnmarshalJSON(R"({"retries": "x", "clientId": "still read", "paths": ["a", 1, "c"]})", rec);
  ASSERT_TRUE(err);
  EXPECT_EQ(rec.clientId, "still read");
  EXPECT_EQ(rec.paths, (std::vector<std::string>{"a", "", "c"}));
}

TEST(DecodeTest, ReadFieldOnItsOwn) {
  const json obj = {{"name", "x"}, {"n", 5}};
  std::string name;
  EXPECT_FALSE(ReadField(obj, "name", name));
  EXPECT_EQ(name, "x");
  std::string untouched = "default";
  EXPECT_FALSE(ReadField(obj, "missing", untouched));
  EXPECT_EQ(untouched, "default");
  // A non-object such as an array is an error, unlike null, which would be accepted.
  EXPECT_TRUE(ReadField(json::array(), "name", name));
  int n = 0;
  // n stays 0 because the integer branch returns its type error before assigning anything.
  EXPECT_TRUE(ReadField(obj, "name", n));
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace tavo

/*
 * Tests the strict reader and the two writers by reading a four-member Sample record through
 * RecordReader and comparing whole failure messages, position included. A parameterised suite
 * feeds bad texts to read_sample, which stops at the first failing step, so each expected message
 * names the first fault met in parse, open, member-reading order. The other tests cover the
 * accepted object and array forms, negative zero, the 128-level nesting bound, duplicates inside
 * nested objects, empty input, messages that must not echo the text, and the compact and pretty
 * writers.
 */
#include "common/json.h"

#include <optional>
#include <string>
#include <vector>

#include "common/testing.h"

namespace {

// A record with one member of each kind the readers take, the last one optional.
struct Sample {
  std::string name;
  std::uint64_t level = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
};

// Parsing runs first, then open checks the record's shape (unknown or repeated members, array
// length), then members are read in declared order, so when several members are wrong only the
// earliest one is reported; a min_array of 3 lets only note be left off the array form.
Result<Sample> read_sample(std::string_view text) {
  const JsonDocument doc = TRY(parse_document(text));
  const RecordReader reader =
      TRY(RecordReader::open(doc, doc.root(), "Sample", {"name", "level", "tags", "note"}, 3));
  Sample sample;
  sample.name = TRY(reader.string("name"));
  // 255 is the inclusive upper bound and "u8" is only the name used in messages, as in "expected
  // u8".
  sample.level = TRY(reader.unsigned_integer("level", 255, "u8"));
  sample.tags = TRY(reader.string_array("tags"));
  sample.note = TRY(reader.optional_string("note"));
  return sample;
}

// name becomes the test's suffix through the lambda at the end of the instantiation; message is
// the complete expected text, ending with its " at line L column C" part.
struct Case {
  const char* name;
  const char* text;
  const char* message;
};

class RecordRefused : public testing::TestWithParam<Case> {};

// FailsWith compares the whole message, so any change in wording or position breaks a case.
TEST_P(RecordRefused, NamesTheFaultAndWhereItIs) {
  EXPECT_THAT(read_sample(GetParam().text), FailsWith(GetParam().message));
}

// Columns count bytes from the line's start to the offset just past the offending token: a key
// fault points past the key ("  \"shell\"" gives 9), a value fault past the value ("7 " gives 1),
// and a missing member or bad array length past the whole record. A negative integer is an
// "invalid value", a wrong kind is an "invalid type", and a number beyond the 64-bit unsigned
// range arrives as floating point, so it fails as a type.
INSTANTIATE_TEST_SUITE_P(
    Strict, RecordRefused,
    testing::Values(
        Case{"UnknownField", "{\"name\": \"a\",\n  \"shell\": true}",
             "unknown field `shell`, expected one of `name`, `level`, `tags`, `note` at line 2 "
             "column 9"},
        Case{"UnknownFieldNamedLikeAKnownOne", "{\"Name\": \"a\"}",
             "unknown field `Name`, expected one of `name`, `level`, `tags`, `note` at line 1 "
             "column 7"},
        Case{"DuplicateField", "{\"name\": \"a\",\n \"name\": \"a\"}",
             "duplicate field `name` at line 2 column 7"},
        Case{"DuplicateFieldEvenWhenUnknown", "{\"x\": 1, \"x\": 1}",
             "duplicate field `x` at line 1 column 12"},
        Case{"MissingField", "{\"name\": \"a\", \"tags\": []}",
             "missing field `level` at line 1 column 25"},
        Case{"MissingFieldOnLaterLine", "{\n  \"name\": \"a\",\n  \"level\": 1\n}",
             "missing field `tags` at line 4 column 1"},
        Case{"NegativeNumber", "{\"name\": \"a\", \"level\": -1, \"tags\": []}",
             "invalid value: integer `-1`, expected u8 at line 1 column 25"},
        Case{"FloatForInteger", "{\"name\": \"a\", \"level\": 5.0, \"tags\": []}",
             "invalid type: floating point `5.0`, expected u8 at line 1 column 26"},
        Case{"ExponentForInteger", "{\"name\": \"a\", \"level\": 1e2, \"tags\": []}",
             "invalid type: floating point `1e2`, expected u8 at line 1 column 26"},
        Case{"StringForNumber", "{\"name\": \"a\", \"level\": \"5\", \"tags\": []}",
             "invalid type: string \"5\", expected u8 at line 1 column 26"},
        Case{"BooleanForNumber", "{\"name\": \"a\", \"level\": true, \"tags\": []}",
             "invalid type: boolean `true`, expected u8 at line 1 column 27"},
        Case{"OutOfRange", "{\"name\": \"a\", \"level\": 256, \"tags\": []}",
             "invalid value: integer `256`, expected u8 at line 1 column 26"},
        Case{"FarOutOfRange", "{\"name\": \"a\", \"level\": 18446744073709551617, \"tags\": []}",
             "invalid type: floating point `18446744073709551617`, expected u8 at line 1 column "
             "43"},
        Case{"NullForString", "{\"name\": null, \"level\": 1, \"tags\": []}",
             "invalid type: null, expected a string at line 1 column 13"},
        Case{"NumberInStringArray", "{\"name\":\"a\",\"level\":1,\"tags\":[\"b\",2]}",
             "invalid type: integer `2`, expected a string at line 1 column 35"},
        Case{"MapForArray", "{\"name\":\"a\",\"level\":1,\"tags\":{}}",
             "invalid type: map, expected a sequence at line 1 column 31"},
        Case{"ArrayTooShort", "[\"a\", 5]",
             "invalid length 2, expected struct Sample with 3 to 4 elements at line 1 column 8"},
        Case{"ArrayTooLong", "[\"a\", 5, [], null, 1]",
             "invalid length 5, expected struct Sample with 3 to 4 elements at line 1 column 21"},
        Case{"ArrayElementType", "[\"a\", -3, []]",
             "invalid value: integer `-3`, expected u8 at line 1 column 8"},
        Case{"NotARecord", "\"a\"",
             "invalid type: string \"a\", expected struct Sample at line 1 "
             "column 3"},
        Case{"NumberAtEndOfText", "\n 7",
             "invalid type: integer `7`, expected struct Sample at "
             "line 2 column 2"},
        Case{"NumberBeforeSpace", "7 ",
             "invalid type: integer `7`, expected struct Sample at "
             "line 1 column 1"},
        Case{"TrailingComma", "{\"name\": \"a\",}",
             "syntax error while parsing object key - unexpected '}'; expected string literal at "
             "line 1 column 14"},
        Case{"TwoValues", "{} {}",
             "syntax error while parsing value - unexpected '{'; expected end of input at line 1 "
             "column 4"},
        Case{"InvalidUtf8", "{\"name\": \"\xff\"}",
             "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 "
             "column 11"}),
    [](const auto& p) { return std::string(p.param.name); });

// Object members may come in any order, and 255 is accepted because the bound is inclusive.
TEST(RecordReader, ReadsTheObjectForm) {
  auto sample = read_sample("{\"tags\": [\"x\", \"y\"], \"level\": 255, \"name\": \"n\"}");
  ASSERT_THAT(sample, IsOk());
  EXPECT_EQ(sample->name, "n");
  EXPECT_EQ(sample->level, 255u);
  EXPECT_EQ(sample->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(sample->note, std::nullopt);
}

// Three values leave note absent, and a fourth value of null also reads as nullopt, matching
// optional_string's rule that absent and null are the same.
TEST(RecordReader, ReadsTheArrayFormWithAndWithoutTheOptionalTail) {
  auto short_form = read_sample("[\"n\", 0, []]");
  ASSERT_THAT(short_form, IsOk());
  EXPECT_EQ(short_form->name, "n");
  EXPECT_EQ(short_form->note, std::nullopt);

  auto long_form = read_sample("[\"n\", 3, [\"t\"], \"why\"]");
  ASSERT_THAT(long_form, IsOk());
  EXPECT_EQ(long_form->level, 3u);
  EXPECT_EQ(long_form->note, "why");

  auto null_tail = read_sample("[\"n\", 3, [], null]");
  ASSERT_THAT(null_tail, IsOk());
  EXPECT_EQ(null_tail->note, std::nullopt);
}

// -0 must read as 0 rather than being refused as a negative integer.
TEST(RecordReader, NegativeZeroIsZero) {
  auto sample = read_sample("{\"name\": \"n\", \"level\": -0, \"tags\": []}");
  ASSERT_THAT(sample, IsOk());
  EXPECT_EQ(sample->level, 0u);
}

// 128 levels pass; the 129th opening bracket fails at column 129, just past the bracket that went
// over the bound.
TEST(ParseDocument, RefusesNestingPastTheBound) {
  EXPECT_THAT(parse_json(std::string(128, '[') + std::string(128, ']')), IsOk());
  EXPECT_THAT(parse_json(std::string(129, '[') + std::string(129, ']')),
              FailsWith("nesting too deep at line 1 column 129"));
}

// The repeated "k" is caught even after the nested "j": {} object, so each object keeps its own
// seen keys across nested values; column 27 is just past the second "k".
TEST(ParseDocument, RefusesDuplicatesInNestedMaps) {
  EXPECT_THAT(parse_json("{\"m\": {\"k\": 1, \"j\": {}, \"k\": 2}}"),
              FailsWith("duplicate field `k` at line 1 column 27"));
}

// With no bytes read the column is 0; whitespace-only text gets the same description, but its
// position differs, so only the prefix is checked.
TEST(ParseDocument, RefusesEmptyText) {
  EXPECT_THAT(parse_json(""),
              FailsWith("syntax error while parsing value - unexpected end of input; expected '[', "
                        "'{', or a literal at line 1 column 0"));
  EXPECT_THAT(parse_json(" \n"), FailsWithPrefix("syntax error while parsing value - unexpected "
                                                 "end of input"));
}

// The parser's own description echoes the bytes it read last; none of a secret's text may
// reach a message that way.
TEST(ParseDocument, MessagesDoNotEchoTheText) {
  // Each text fails a different way (a raw newline in a string, an ill-formed UTF-8 byte, an
  // unterminated string, a bare word), and none of the resulting messages may contain the
  // substring "hunter".
  for (const char* text : {"{\"adminToken\": \"hunter2\n\"}", "{\"adminToken\": \"hunter2\xff\"}",
                           "{\"adminToken\": \"hunter2", "[hunter2]"}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().message, testing::Not(testing::HasSubstr("hunter")));
  }
}

// The ordered value keeps insertion order b, a, c, d; empty containers stay "{}" and "[]", and
// nested elements indent two more spaces per level.
TEST(Writing, PrettyUsesTwoSpacesAndNoFinalNewline) {
  OrderedJson value = OrderedJson::object();
  value["b"] = 1;
  value["a"] = OrderedJson::object();
  value["c"] = OrderedJson::array();
  value["d"] = {"x"};
  EXPECT_EQ(pretty(value),
            "{\n  \"b\": 1,\n  \"a\": {},\n  \"c\": [],\n  \"d\": [\n    \"x\"\n  ]\n}");
  EXPECT_EQ(compact(value), "{\"b\":1,\"a\":{},\"c\":[],\"d\":[\"x\"]}");
  // Generic values keep their keys in ascending byte order.
  Json sorted = Json::object();
  // In ascending byte order every uppercase letter sorts before every lowercase one, so "B" comes
  // before "a".
  sorted["b"] = 1;
  sorted["B"] = 2;
  sorted["a"] = 3;
  EXPECT_EQ(compact(sorted), "{\"B\":2,\"a\":3,\"b\":1}");
}

}  // namespace

// The reviewed schema subset: review and validation tables, the canonical bytes, the boundary's
// bounds, and a bounded random run over both checks.
#include "domain/connectors/service/reviewed_schema.h"

#include <gtest/gtest.h>

#include <random>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Exercises review, validation, the canonical encoding and the bounds check, mostly through tables
// of literal JSON that schema_doc parses. A text that does not parse marks the test as failed and
// yields null, so the rest of the table still runs. Limits too large to write out are built in
// code and tried at the last accepted size and one past it. The closing test feeds random schemas
// and values to all four functions and asserts one property that holds for reviewed null nodes.
bj::value schema_doc(std::string_view text) {
  auto v = nuvra::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

TEST(ReviewedSchemaReview, AcceptedAndRefusedNodes) {
  // Each row pairs a schema with the expected verdict. The parser's number kinds matter:
  // "maxLength":2.0 arrives as a double and so is no count. The doubled backslash is JSON
  // escaping, so the pattern under test is (a)\1, which RE2 cannot compile.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"type":"object","properties":{}})", true},
      {R"({"type":"object"})", false},
      {R"({"type":"string","format":"email"})", false},
      {R"({"type":"object","properties":{},"oneOf":[]})", false},
      {R"({"type":"object","properties":{},"required":["a","a"]})", false},
      {R"({"type":"object","properties":{},"required":[""]})", false},
      {R"({"type":"object","properties":{},"required":["missing"]})", true},
      {R"({"type":"string","minLength":3,"maxLength":2})", false},
      {R"({"type":"string","minLength":2,"maxLength":2})", true},
      {R"({"type":"string","maxLength":2.0})", false},
      {R"({"type":"string","maxLength":-1})", false},
      {R"({"type":"number","minimum":5,"exclusiveMaximum":5})", true},
      {R"({"type":"number","minimum":6,"maximum":5})", false},
      {R"({"type":"number","exclusiveMinimum":5,"exclusiveMaximum":5})", false},
      {R"({"type":"number","maximum":9007199254740992})", false},
      {R"({"type":"string","pattern":"("})", false},
      {R"({"type":"string","pattern":"(a)\\1"})", false},
      {R"({"type":"string","pattern":"b"})", true},
      {R"({"type":"array"})", false},
      {R"({"type":"array","items":{"type":"null"},"uniqueItems":1})", false},
      {R"({"type":"boolean","minimum":1})", false},
      {R"({"type":"null","title":"n","deprecated":true,"examples":[null],"default":3})", true},
      {R"({"type":"null","title":3})", false},
      {R"({"type":"null","readOnly":"yes"})", false},
      {R"({"type":"string","enum":[]})", false},
      {R"({"type":["string"]})", false},
      {R"({"enum":["a"]})", false},
      {R"(true)", false},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(review_json_schema_node(schema_doc(text)).has_value(), accepted) << text;
  }
  bj::array many;
  // 257 options are one too many; dropping the last leaves the 256 that are accepted.
  for (int i = 0; i < 257; ++i) many.push_back(i);
  EXPECT_FALSE(review_json_schema_node(bj::object{{"type", "integer"}, {"enum", many}}));
  many.pop_back();
  EXPECT_TRUE(review_json_schema_node(bj::object{{"type", "integer"}, {"enum", many}}));
  // Compares the whole text, which shows that the error does not name the missing "properties".
  EXPECT_EQ(review_json_schema_node(schema_doc(R"({"type":"object"})")).error().text(),
            kProviderOutputSchemaInvalid);
}

TEST(ReviewedSchemaReview, DepthSixteenIsTheLastLevel) {
  // Wraps a null schema in the given number of arrays, so the innermost node sits at a depth equal
  // to levels.
  auto nested = [](int levels) {
    bj::value node = bj::object{{"type", "null"}};
    for (int i = 0; i < levels; ++i) node = bj::object{{"type", "array"}, {"items", node}};
    return node;
  };
  // With 16 wraps the null node is at depth 16, the last one read; one more wrap puts it at 17.
  EXPECT_TRUE(review_json_schema_node(nested(16)));
  EXPECT_FALSE(review_json_schema_node(nested(17)));
}

TEST(ReviewedSchemaValidation, ValuesAgainstReviewedNodes) {
  struct Case {
    const char* schema;
    const char* value;
    bool valid;
  };
  // The value's spelling is part of each case: "5.0" is parsed as a double and "5" as an integer,
  // which decides the rows on type, const and enum. The uniqueItems rows turn this round, with 1
  // and 1.0 counting as the same member.
  const std::vector<Case> cases = {
      {R"({"type":"integer"})", "5", true},
      {R"({"type":"integer"})", "5.0", false},
      {R"({"type":"number"})", "5.0", true},
      {R"({"type":"number"})", "9007199254740992", false},
      {R"({"type":"integer"})", "9007199254740992", false},
      {R"({"type":"number"})", "-9007199254740991", true},
      {R"({"type":"integer","const":1})", "1", true},
      {R"({"type":"number","const":1})", "1.0", false},
      {R"({"type":"number","enum":[1.0,2]})", "1.0", true},
      {R"({"type":"number","enum":[1.0,2]})", "1", false},
      {R"({"type":"number","minimum":5,"exclusiveMaximum":5})", "5", false},
      {R"({"type":"number","exclusiveMinimum":1})", "1", false},
      {R"({"type":"number","maximum":1})", "1", true},
      {R"({"type":"string","pattern":"b"})", R"("abc")", true},
      {R"({"type":"string","pattern":"^b"})", R"("abc")", false},
      {R"({"type":"string","minLength":2})", R"("é")", false},
      {R"({"type":"string","maxLength":1})", R"("é")", true},
      {R"({"type":"array","items":{"type":"number"},"uniqueItems":true})", "[1,1.0]", false},
      {R"({"type":"array","items":{"type":"number"},"uniqueItems":true})", "[0,-0.0]", false},
      {R"({"type":"array","items":{"type":"number"},"uniqueItems":true})", "[1,2.5]", true},
      {R"({"type":"array","items":{"type":"number"},"uniqueItems":false})", "[1,1]", true},
      {R"({"type":"array","items":{"type":"object","properties":{}},"uniqueItems":true})",
       R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
      {R"({"type":"array","items":{"type":"string"}})", R"(["a",1])", false},
      {R"({"type":"array","items":{"type":"string"},"minItems":2})", R"(["a"])", false},
      {R"({"type":"object","properties":{}})", R"({"x":1})", true},
      {R"({"type":"object","properties":{},"additionalProperties":false})", R"({"x":1})", false},
      {R"({"type":"object","properties":{},"required":["missing"]})", R"({"x":1})", false},
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":1})", false},
      {R"({"type":"object","properties":{},"maxProperties":1})", R"({"a":1,"b":2})", false},
      {R"({"type":"null"})", "false", false},
      {R"({"type":"boolean"})", "false", true},
      {R"({"type":"string","title":"t","default":1})", R"("x")", true},
      // Malformed bounds that review would have refused fail the value too.
      {R"({"type":"array","items":{},"maxItems":-1})", "[]", false},
      {R"({"type":"object","properties":{},"required":[1]})", "{}", false},
      {R"({"type":"string","pattern":"("})", R"("(")", false},
      {R"({"type":"thing"})", "1", false},
  };
  for (const Case& c : cases) {
    // The value is passed first and the schema second, the reverse of the order in Case.
    EXPECT_EQ(validate_json_schema_node(schema_doc(c.value), schema_doc(c.schema)).has_value(),
              c.valid)
        << c.schema << " / " << c.value;
  }
}

TEST(ReviewedSchemaValidation, LimitsAtAndPastTheEdge) {
  const bj::value text = bj::object{{"type", "string"}};
  std::string edge;
  // Each é is two bytes in UTF-8, so the text has 16384 characters in 32768 bytes. It passes only
  // if characters are counted; the extra "a" makes 16385.
  for (int i = 0; i < 16384; ++i) edge += "é";
  EXPECT_TRUE(validate_json_schema_node(bj::value(edge), text));
  EXPECT_FALSE(validate_json_schema_node(bj::value(edge + "a"), text));

  const bj::value list = schema_doc(R"({"type":"array","items":{"type":"null"}})");
  // The constructor takes a count and a fill value: 1024 nulls, each of them valid for the item
  // schema, so only the length can fail the next line.
  EXPECT_TRUE(validate_json_schema_node(bj::array(1024, nullptr), list));
  EXPECT_FALSE(validate_json_schema_node(bj::array(1025, nullptr), list));

  // A value at depth 16 is checked; one more level fails.
  auto nested = [](int levels, bj::value leaf) {
    bj::value schema = bj::object{{"type", "null"}};
    bj::value value = std::move(leaf);
    // Schema and value are wrapped in step, so both have the leaf at the same depth.
    for (int i = 0; i < levels; ++i) {
      schema = bj::object{{"type", "array"}, {"items", schema}};
      value = bj::array{value};
    }
    return std::pair(schema, value);
  };
  auto [s16, v16] = nested(16, nullptr);
  EXPECT_TRUE(validate_json_schema_node(v16, s16));
  // The wrong leaf shows that depth 16 is truly compared, not just let through: 1 is no null.
  auto [s16b, v16bad] = nested(16, 1);
  EXPECT_FALSE(validate_json_schema_node(v16bad, s16b));
  // The leaf fits its schema here, so depth alone causes the refusal.
  auto [s17, v17] = nested(17, nullptr);
  EXPECT_FALSE(validate_json_schema_node(v17, s17));
}

TEST(CanonicalValueBytes, KindsLengthsAndNumbers) {
  using namespace std::string_literals;
  EXPECT_EQ(*canonical_value_bytes(nullptr), "n");
  EXPECT_EQ(*canonical_value_bytes(true), "t");
  // The s suffix keeps the zero bytes, where a plain literal would end at the first one. The
  // letter is followed by the eight bytes of the double 1.0, 3ff0000000000000 in hex.
  EXPECT_EQ(*canonical_value_bytes(1), "d\x3f\xf0\0\0\0\0\0\0"s);
  EXPECT_EQ(*canonical_value_bytes(1.0), *canonical_value_bytes(1));
  // The number 1 and the text "1" stay apart.
  EXPECT_NE(*canonical_value_bytes(1), *canonical_value_bytes("1"));
  // Negative zero has its sign bit set, yet must give the same all-zero bytes as plain zero.
  EXPECT_EQ(*canonical_value_bytes(-0.0), "d\0\0\0\0\0\0\0\0"s);
  // The literal is split after \x02 because a and b are hex digits and would be read as part of
  // the escape.
  EXPECT_EQ(*canonical_value_bytes("ab"),
            "s\0\0\0\0\0\0\0\x02"s
            "ab");
  // The members are given as b, a and must come out as a, b. After the letter o and the count 2,
  // each entry is a key length of 1, the key and its value: "aa" is the key a followed by the
  // array letter, then a zero length; "bn" is the key b with null.
  EXPECT_EQ(*canonical_value_bytes(schema_doc(R"({"b":null,"a":[]})")),
            "o\0\0\0\0\0\0\0\x02"s
            "\0\0\0\0\0\0\0\x01"s
            "aa\0\0\0\0\0\0\0\0"s
            "\0\0\0\0\0\0\0\x01"s
            "bn");
  // The number is one past the safe range, and a single bad element fails the whole array.
  EXPECT_FALSE(canonical_value_bytes(bj::array{9007199254740992}));
}

TEST(ForeignHostValueBounds, EachLimitAtAndPastTheEdge) {
  // The numbered keys are all distinct, so the object really has n members; repeated keys would
  // collapse into one.
  auto object_of = [](std::size_t n) {
    bj::object o;
    for (std::size_t i = 0; i < n; ++i) o["k" + std::to_string(i)] = nullptr;
    return bj::value(std::move(o));
  };
  EXPECT_TRUE(check_foreign_host_value_bounds(object_of(256)));
  EXPECT_FALSE(check_foreign_host_value_bounds(object_of(257)));
  EXPECT_TRUE(check_foreign_host_value_bounds(bj::value(std::string(16384, 'a'))));
  EXPECT_FALSE(check_foreign_host_value_bounds(bj::value(std::string(16385, 'a'))));
  // The elements are small integers, valid by themselves, so only the array's length decides.
  EXPECT_TRUE(check_foreign_host_value_bounds(bj::array(1024, 1)));
  EXPECT_FALSE(check_foreign_host_value_bounds(bj::array(1025, 1)));
  EXPECT_TRUE(check_foreign_host_value_bounds(9007199254740991));
  EXPECT_FALSE(check_foreign_host_value_bounds(9007199254740992));
  // The range is symmetric, so the first integer below it is refused as well.
  EXPECT_FALSE(check_foreign_host_value_bounds(-9007199254740992));
  // Keys have the same 16384-character limit as string values; the null value leaves the key as
  // the only cause.
  EXPECT_FALSE(check_foreign_host_value_bounds(bj::object{{std::string(16385, 'k'), nullptr}}));
  EXPECT_TRUE(check_foreign_host_value_bounds(bj::object{{std::string(16384, 'k'), nullptr}}));
}

// Random values and schemas: no check may crash or read past its input.
TEST(ReviewedSchemaFuzz, BoundedRandomSchemasAndValues) {
  // A fixed seed makes a failing round come up again when the same build is rerun.
  std::mt19937 rng(51);
  // "format" is not a supported keyword and "other" below is not a supported type, so both lead to
  // refusals.
  const std::vector<std::string> keys = {"type",     "properties", "items",       "enum",
                                         "required", "minItems",   "maxLength",   "pattern",
                                         "minimum",  "const",      "uniqueItems", "format"};
  const std::vector<std::string> types = {"object",  "string", "number", "integer",
                                          "boolean", "null",   "array",  "other"};
  // A std::function rather than a plain lambda variable, because the body calls itself by name.
  std::function<bj::value(int)> value = [&](int depth) -> bj::value {
    // Beyond depth 3 only the first five cases can be drawn, all of them scalars. Containers thus
    // end at depth 3 and the deepest value is at depth 4.
    switch (rng() % (depth > 3 ? 5 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        // Gives -3 to 3. The cast comes before the subtraction, as unsigned arithmetic would wrap
        // below zero.
        return static_cast<std::int64_t>(rng() % 7) - 3;
      case 3:
        // Eighths are exact in binary and range from 0 to 12.375. The result is a double even when
        // whole, so 1.0 can meet an integer 1 in enum and const.
        return (rng() % 100) / 8.0;
      case 4:
        return bj::value(std::string(rng() % 4, static_cast<char>('a' + rng() % 3)));
      case 5: {
        bj::array a;
        for (unsigned i = rng() % 4; i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        bj::object o;
        // Keys are drawn from a, b and c, so a repeated draw overwrites and the object may end up
        // with fewer members than drawn.
        for (unsigned i = rng() % 4; i > 0; --i)
          o[std::string(1, 'a' + rng() % 3)] = value(depth + 1);
        return o;
      }
    }
  };
  std::function<bj::value(int)> schema = [&](int depth) -> bj::value {
    // The type is set first, so the key is always there for the lookup at the end of the round.
    bj::object s{{"type", types[rng() % types.size()]}};
    for (unsigned i = rng() % 4; i > 0; --i) {
      const std::string& k = keys[rng() % keys.size()];
      if (k == "properties") {
        bj::object p;
        // No depth cut is needed here: about 1.5 keywords per schema, one in twelve of them
        // "properties" with one entry on average, makes roughly 0.125 nested schemas, so the
        // recursion dies out.
        for (unsigned j = rng() % 3; j > 0; --j)
          p[std::string(1, 'a' + rng() % 3)] = schema(depth + 1);
        s[k] = p;
      } else if (k == "items") {
        // "items" is cut off at depth 4 with a plain null schema.
        s[k] = depth < 4 ? schema(depth + 1) : bj::value(bj::object{{"type", "null"}});
      } else if (k == "pattern") {
        // Half of the patterns compile and half do not, which exercises both results of the
        // pattern cache.
        s[k] = rng() % 2 ? "a+" : "(";
      } else {
        // Any other keyword gets an arbitrary value, often of the wrong kind. "type" is among the
        // keys too, so the type chosen above may be replaced by a number or an array.
        s[k] = value(depth + 1);
      }
    }
    return s;
  };
  int reviewed = 0;
  for (int round = 0; round < 4000; ++round) {
    const bj::value s = schema(0);
    const bj::value v = value(0);
    // The other three functions run whether or not the schema passed, and their verdicts are
    // dropped: they only have to return.
    const bool passed = review_json_schema_node(s).has_value();
    reviewed += passed;
    (void)validate_json_schema_node(v, s);
    (void)check_foreign_host_value_bounds(v);
    (void)canonical_value_bytes(v);
    // A reviewed null node without enum or const admits null, whatever else it carries.
    const bj::object& o = s.get_object();
    // With enum and const absent, validation of a null node looks at nothing but the value's kind,
    // so null has to be accepted.
    if (passed && o.at("type") == "null" && !o.contains("enum") && !o.contains("const")) {
      EXPECT_TRUE(validate_json_schema_node(nullptr, s)) << bj::serialize(s);
    }
  }
  // At least one schema must have passed review; otherwise the check above would have had nothing
  // to work on.
  EXPECT_GT(reviewed, 0);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service

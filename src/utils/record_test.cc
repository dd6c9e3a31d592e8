// Tests of the record codec: object and positional forms, read and write rules, integer
// ranges, the five enum forms, flattening, and text round trips.
#include "utils/record.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace nuvra::record_test {

using record::kFitsInternalForm;
using record::VariantShape;

// Two required fields and an optional one with no rule of its own. In an object `label` may be
// missing, but the array form still needs an element for it: `["a",1]` is refused with length 2
// and `["a",1,null]` reads.
struct Brand {
  std::string set_id;
  std::uint32_t revision = 0;
  std::optional<std::string> label;
};
// The quoted name is what error texts call the record, so it differs from the C++ type on purpose
// in the expected strings, as in "expected struct ImageMaterialProductBrand with 3 elements".
NUVRA_RECORD(Brand, "ImageMaterialProductBrand", field("setId", &T::set_id),
             field("revision", &T::revision), field("label", &T::label))

struct Strict {
  std::string set_id;
  std::uint32_t revision = 0;
};
// The alias is a second spelling of the same field, for reading only. `set_id` and `setId` in one
// object therefore count as a duplicate, and writing gives `setId` whichever was read.
NUVRA_RECORD(Strict, "Strict", field("setId", &T::set_id).alias("set_id"),
             field("revision", &T::revision), deny_unknown_fields())

struct NoFields {};
// With no fields and unknown ones denied, `{}` is the object that reads; a key such as `a` is
// refused with a text that has no names to list.
NUVRA_RECORD(NoFields, "NoFields", deny_unknown_fields())

struct TwoKeys {
  std::string a, b;
};
NUVRA_RECORD(TwoKeys, "TwoKeys", field("a", &T::a), field("b", &T::b), deny_unknown_fields())
struct TwoKeysOneOf {
  std::string a, b;
};
// Has the same members as TwoKeys, so the difference between the two error texts comes from
// `unknown_fields_one_of()` alone.
NUVRA_RECORD(TwoKeysOneOf, "TwoKeysOneOf", field("a", &T::a), field("b", &T::b),
             deny_unknown_fields(), unknown_fields_one_of())
struct SingleOneOf {
  std::string a;
};
// One name is the count at which the "one of" wording looks odd but is still kept: "expected one
// of `a`".
NUVRA_RECORD(SingleOneOf, "SingleOneOf", field("a", &T::a), deny_unknown_fields(),
             unknown_fields_one_of())
struct NoFieldsOneOf {};
// With nothing to list, the "one of" request changes nothing and the text stays "there are no
// fields".
NUVRA_RECORD(NoFieldsOneOf, "NoFieldsOneOf", deny_unknown_fields(), unknown_fields_one_of())

struct Nine {
  int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  // The defaults are non-zero and sit in the middle of the record, so the required `i` comes after
  // two positions that a short array may leave to their defaults.
  int g = 7, h = 8;
  int i = 0;
};
// Only `g` and `h` are defaulted. An array that ends after `f` gets past them and fails at `i`,
// which is position 8 counting from zero.
NUVRA_RECORD(Nine, "Nine", field("a", &T::a), field("b", &T::b), field("c", &T::c),
             field("d", &T::d), field("e", &T::e), field("f", &T::f), field("g", &T::g).defaulted(),
             field("h", &T::h).defaulted(), field("i", &T::i))

struct Rules {
  std::string name;
  std::uint8_t level = 0;
  std::optional<std::string> note;
  std::optional<std::string> hint;
  std::vector<std::string> tags;
  std::string mode;
  double ratio = 0;
  std::string cache;
  bool flag = false;
};
// Each field carries a different mix of read and write rules. `omissible` and `omit_if_none`
// differ on reading: `note` takes an explicit null, `hint` refuses it. `skip` takes `cache` out of
// the format altogether, so it is neither read, written nor counted among the 8 positions, and it
// holds "none" after a read.
NUVRA_RECORD(Rules, "Rules", field("name", &T::name).defaulted(std::string("anon")),
             field("level", &T::level).defaulted(3).omit_if_equal(3),
             field("note", &T::note).omit_if_none(), field("hint", &T::hint).omissible(),
             field("tags", &T::tags).defaulted().omit_if_empty(),
             field("mode", &T::mode).defaulted(std::string("auto")),
             field("ratio", &T::ratio).defaulted(), field("cache", &T::cache).skip("none"),
             field("flag", &T::flag).defaulted().omit_if_equal(false))

struct Kinds {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
};
// Every field is defaulted, so a test case can name just the one key whose range it checks. The
// declaration order is also the order written, on which the column in the non-finite float test
// depends.
NUVRA_RECORD(Kinds, "Kinds", field("u8", &T::u8).defaulted(), field("u16", &T::u16).defaulted(),
             field("u32", &T::u32).defaulted(), field("u64", &T::u64).defaulted(),
             field("i8", &T::i8).defaulted(), field("i16", &T::i16).defaulted(),
             field("i32", &T::i32).defaulted(), field("i64", &T::i64).defaulted(),
             field("f32", &T::f32).defaulted(), field("f64", &T::f64).defaulted())

struct Wide {
  Uint128 at = 0;
  std::optional<Uint128> seen;
};
// `seen` checks that the 128-bit rules hold inside an optional too, where null is accepted though
// the plain `at` refuses it.
NUVRA_RECORD(Wide, "Wide", field("at", &T::at), field("seen", &T::seen))

enum class Color { kRed, kDarkGreen, kOther };
// `kOther` is given no name and no `other(...)` entry, so an unlisted string is an error that
// names the two known ones.
NUVRA_STRING_ENUM(Color, "Color", value(Color::kRed, "red"), value(Color::kDarkGreen, "dark-green"))
enum class Level { kLow, kHigh, kUnknown };
// The `other` entry makes reading total over strings: an unlisted name such as "weird" becomes
// `kUnknown` in place of an error. The original string is not kept in the enum value.
NUVRA_STRING_ENUM(Level, "Level", value(Level::kLow, "low"), value(Level::kHigh, "high"),
                  other(Level::kUnknown, "unknown"))

struct AddActor {
  std::string id;
  std::uint32_t count = 0;
};
// Serves as content for several enum forms below, which makes their error texts comparable for the
// same two required fields.
NUVRA_RECORD(AddActor, "AddActor", field("id", &T::id), field("count", &T::count))
struct Reset {};
// Empty types stand for variants without content. Each is a type of its own, so a std::variant can
// tell them apart by alternative.
struct Clear {};
struct Stop {};
struct Idle {};

using Operation = std::variant<AddActor, Reset, std::string>;
// The entries pair each alternative of the std::variant with its key in the text. Error texts show
// a struct variant as enum name plus the key with a capital first letter, so "addActor" gives
// `ModelOperation::AddActor`.
NUVRA_ENUM(Operation, "ModelOperation", externally_tagged(), struct_variant<AddActor>("addActor"),
           unit_variant<Reset>("reset"), newtype_variant<std::string>("named"))
using Shape = std::variant<AddActor, Clear>;
// The tag sits among the content's own keys, so `type` may not also be a field of a variant's
// content, and content must itself consist of keys.
NUVRA_ENUM(Shape, "Shape", internally_tagged("type"), struct_variant<AddActor>("addActor"),
           unit_variant<Clear>("clear"))
using Message = std::variant<AddActor, Stop, std::uint32_t>;
// Tag and content have separate keys, `t` and `c`, so content need not be an object: here a bare
// number is one of the variants.
NUVRA_ENUM(Message, "Message", adjacently_tagged("t", "c"), struct_variant<AddActor>("addActor"),
           unit_variant<Stop>("stop"), newtype_variant<std::uint32_t>("count"))
using Loose = std::variant<AddActor, std::uint32_t, Idle>;
// Nothing in the text says which variant is meant, so the alternatives have to differ by shape: an
// object, a non-negative integer and null. The names given here do not appear in the written form.
NUVRA_ENUM(Loose, "Loose", untagged(), struct_variant<AddActor>("addActor"),
           newtype_variant<std::uint32_t>("number"), unit_variant<Idle>("idle"))

struct Holder {
  Color color = Color::kRed;
  std::optional<Level> level;
  Operation op;
  std::vector<Shape> shapes;
};
// Nests each kind of enum in a record. `level` may be missing because it is optional and `shapes`
// because it is defaulted, so the enum cases below need to give only `color` and `op`.
NUVRA_RECORD(Holder, "Holder", field("color", &T::color), field("level", &T::level),
             field("op", &T::op), field("shapes", &T::shapes).defaulted())

struct Open {
  std::string id;
  std::map<std::string, boost::json::value> extra;
};
// `extra` takes the keys that no other field claims, and they are written beside `id` rather than
// under a key named "extra".
NUVRA_RECORD(Open, "Open", field("id", &T::id), field("extra", &T::extra).flatten())

struct Rich {
  std::string title;
  std::vector<std::optional<double>> points;
  OrderedMap<std::int64_t> order;
  std::map<std::string, Brand> brands;
  boost::json::value free;
  RawJson raw;
  std::array<double, 3> position{};
  Holder holder;
  float scale = 0;
};
// Gathers the value types in one record for the round trip: nulls inside a vector, a map that
// keeps insertion order, a sorted map, a free value, raw text, a fixed array, nested enums and a
// 32-bit float.
NUVRA_RECORD(Rich, "Rich", field("title", &T::title), field("points", &T::points),
             field("order", &T::order), field("brands", &T::brands), field("free", &T::free),
             field("raw", &T::raw), field("position", &T::position), field("holder", &T::holder),
             field("scale", &T::scale))

struct TextCase {
  std::string text;
  std::string error;  // empty: the read succeeds
};

// Returns the error text, or an empty string when the read succeeds, so that a table can hold good
// and bad inputs with one comparison for both.
template <class T>
std::string text_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? std::string() : r.error().text();
}
// The same for the path through a parsed value. The input has to be valid JSON, because the parse
// result is dereferenced right after the check; syntax errors belong in text_error cases.
template <class T>
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto r = from_json_value<T>(*v);
  return r ? std::string() : r.error().text();
}

// Pins the exact wording and the column, which is where the reader stood when it noticed the
// fault. In `{"setId":5}` the number ends at column 10 and is reported there, while in
// `{"setId":["a"]}` the bracket is not yet consumed, giving column 9. A doubled key is reported at
// its closing quote, column 20. Unknown keys are ignored, even doubled, but their values must
// still be well formed. In `{"setId":"a"} x` the missing field is found before the trailing text.
TEST(RecordRead, BrandTextCases) {
  const TextCase cases[] = {
      {"{}", "missing field `setId` at line 1 column 2"},
      {R"({"revision":1})", "missing field `setId` at line 1 column 14"},
      {R"({"setId":"a","setId":"b","revision":1})", "duplicate field `setId` at line 1 column 20"},
      {R"({"setId":"a","revision":1,"x":1,"x":[2]})", ""},
      {R"({"setId":"a","revision":1,"label":null})", ""},
      {"[]",
       "invalid length 0, expected struct ImageMaterialProductBrand with 3 elements at "
       "line 1 column 2"},
      {R"(["a",1])",
       "invalid length 2, expected struct ImageMaterialProductBrand with 3 "
       "elements at line 1 column 7"},
      {R"(["a",1,null])", ""},
      {R"(["a",1,null,5])", "trailing characters at line 1 column 13"},
      {R"(["a",1,null,])", "trailing comma at line 1 column 13"},
      {"5",
       "invalid type: integer `5`, expected struct ImageMaterialProductBrand at line 1 "
       "column 1"},
      {R"("x")",
       "invalid type: string \"x\", expected struct ImageMaterialProductBrand at line "
       "1 column 3"},
      {R"({"setId":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"setId":["a"]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"setId":"a","revision":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 27"},
      {R"({"setId":"a","revision":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {R"({"setId":"a","revision":1,"label":3})",
       "invalid type: integer `3`, expected a string at line 1 column 35"},
      {R"({"setId":"a"} x)", "missing field `revision` at line 1 column 13"},
      {R"({"setId":"a","revision":1} x)", "trailing characters at line 1 column 28"},
      {"{\n  \"setId\": \"a\",\n  \"revision\": true\n}",
       "invalid type: boolean `true`, expected u32 at line 3 column 18"},
      {R"({"setId":"a","x":[1,}})", "expected value at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Brand>(c.text), c.error) << c.text;
}

// Covers what differs when a record is read from a parsed value: there is no position to report,
// the whole array length is known at once, and doubled keys are already gone.
TEST(RecordRead, FromValueUsesKeyOrderAndNoPositions) {
  // Repeated keys collapse in the free value, so the later one is read.
  auto v = json::parse(R"({"setId":"a","setId":"b","revision":1})");
  auto brand = from_json_value<Brand>(*v);
  ASSERT_TRUE(brand);
  EXPECT_EQ(brand->set_id, "b");
  EXPECT_EQ(value_error<Brand>("{}"), "missing field `setId`");
  // The text path stops at the fourth element and calls it trailing characters; here the array's
  // size is at hand, so the error can give the real length 4.
  EXPECT_EQ(value_error<Brand>(R"(["a",1,null,5])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_error<Brand>(R"(["a",1])"),
            "invalid length 2, expected struct ImageMaterialProductBrand with 3 elements");
  EXPECT_EQ(value_error<Brand>("null"),
            "invalid type: null, expected struct ImageMaterialProductBrand");
  // Keys are taken in ascending order: "revision" fails before "setId" is looked at.
  EXPECT_EQ(value_error<Brand>(R"({"setId":1,"revision":"x"})"),
            "invalid type: string \"x\", expected u32");
  // A found string is shown with its escapes.
  EXPECT_EQ(value_error<Brand>(R"({"setId":"a","revision":"\n\"é\u0001"})"),
            "invalid type: string \"\\n\\\"é\\u{1}\", expected u32");
}

// Checks which names a strict record lists, in which order, and how aliases count. An alias is
// listed directly after its own field.
TEST(RecordRead, UnknownKeysAndAliases) {
  EXPECT_EQ(
      text_error<Strict>(R"({"setId":"a","zz":1})"),
      "unknown field `zz`, expected one of `setId`, `set_id`, `revision` at line 1 column 17");
  EXPECT_EQ(text_error<Strict>(R"({"set_id":"a","revision":2})"), "");
  // The second key is seen as a repeat even though it is spelled differently. The error uses the
  // main name and points to the end of the second key, column 21.
  EXPECT_EQ(text_error<Strict>(R"({"set_id":"a","setId":"b","revision":2})"),
            "duplicate field `setId` at line 1 column 21");
  EXPECT_EQ(value_error<Strict>(R"({"setId":"a","revision":2,"zz":1})"),
            "unknown field `zz`, expected one of `setId`, `set_id`, `revision`");
  EXPECT_EQ(text_error<NoFields>(R"({"a":1})"),
            "unknown field `a`, there are no fields at line 1 column 4");
  EXPECT_EQ(text_error<NoFields>("{}"), "");
  // Two keys read "`a` or `b`" unless the record asks for the listing longer ones get.
  EXPECT_EQ(value_error<TwoKeys>(R"({"a":"","b":"","x":1})"),
            "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(value_error<TwoKeysOneOf>(R"({"a":"","b":"","x":1})"),
            "unknown field `x`, expected one of `a`, `b`");
  // Both `a` and `b` are missing here too, but the unknown key is met first while reading from
  // left to right, so that is the error reported.
  EXPECT_EQ(text_error<TwoKeysOneOf>(R"({"x":1})"),
            "unknown field `x`, expected one of `a`, `b` at line 1 column 4");
  EXPECT_EQ(value_error<SingleOneOf>(R"({"a":"","x":1})"),
            "unknown field `x`, expected one of `a`");
  EXPECT_EQ(value_error<NoFieldsOneOf>(R"({"x":1})"), "unknown field `x`, there are no fields");
  auto strict = from_json_text<Strict>(R"({"set_id":"a","revision":2})");
  ASSERT_TRUE(strict);
  EXPECT_EQ(to_json_text(*strict), R"({"setId":"a","revision":2})");
}

TEST(RecordRead, PositionalCountsSkipDefaultedFields) {
  // Six elements were given, yet the length reported is 8: the two defaulted fields `g` and `h`
  // are counted as passed before the required `i` fails. The column is that of the closing
  // bracket.
  EXPECT_EQ(text_error<Nine>("[1,2,3,4,5,6]"),
            "invalid length 8, expected struct Nine with 9 elements at line 1 column 13");
  EXPECT_EQ(value_error<Nine>("[1,2,3,4,5,6]"),
            "invalid length 8, expected struct Nine with 9 elements");
  // With all nine elements present the defaults 7 and 8 must give way to the values in the array.
  auto nine = from_json_text<Nine>("[1,2,3,4,5,6,70,80,9]");
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->g, 70);
  EXPECT_EQ(nine->i, 9);
}

// Follows the Rules record through reading and writing, where a default decides what a missing key
// becomes and an omit rule decides whether the value shows up again.
TEST(RecordRead, DefaultsAndOmissions) {
  auto empty = from_json_text<Rules>("{}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->name, "anon");
  EXPECT_EQ(empty->level, 3);
  EXPECT_EQ(empty->mode, "auto");
  EXPECT_EQ(empty->cache, "none");
  // Of the eight fields that can be written, three remain: `level` equals 3, `note` and `hint` are
  // none, `tags` is empty and `flag` is false, so all of these are omitted. `name` and `mode` hold
  // defaults too, but have no omit rule. A whole double keeps its ".0".
  EXPECT_EQ(to_json_text(*empty), R"({"name":"anon","mode":"auto","ratio":0.0})");
  // An optional field without a default still needs its element.
  EXPECT_EQ(text_error<Rules>("[]"),
            "invalid length 2, expected struct Rules with 8 elements at line 1 column 2");
  // Once `note` has its element the array may stop: `hint` is omissible and the counted fields
  // after it are defaulted. In the `[]` case above, `name` and `level` are passed by default and
  // `note` fails at length 2.
  auto short_form = from_json_text<Rules>(R"(["n",4,null])");
  ASSERT_TRUE(short_form) << short_form.error().text();
  EXPECT_EQ(short_form->mode, "auto");
  // A skipped key is unknown, so it is ignored and the default stays.
  auto skipped = from_json_text<Rules>(R"({"cache":"x","level":4,"tags":["a"],"flag":true})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->cache, "none");
  // `level` and `flag` now differ from the values they are omitted for, so they are written, in
  // declaration order and not in the order of the input. `cache` stays out although the input
  // named it.
  EXPECT_EQ(to_json_text(*skipped),
            R"({"name":"anon","level":4,"tags":["a"],"mode":"auto","ratio":0.0,)"
            R"("flag":true})");
  EXPECT_EQ(text_error<Rules>(R"({"name":null})"),
            "invalid type: null, expected a string at line 1 column 12");
  // `hint` is an optional in C++, but its omissible rule means the key is either absent or a
  // string. The same null is accepted for `note`.
  EXPECT_EQ(text_error<Rules>(R"({"hint":null})"),
            "invalid type: null, expected a string at line 1 column 12");
  auto hinted = from_json_text<Rules>(R"({"hint":"h","note":"n"})");
  ASSERT_TRUE(hinted);
  EXPECT_EQ(to_json_text(*hinted),
            R"({"name":"anon","note":"n","hint":"h","mode":"auto","ratio":0.0})");
  // Optional given as null and left out read alike.
  Rules a = *from_json_text<Rules>(R"({"note":null})");
  EXPECT_FALSE(a.note.has_value());
}

// Separates the two ways a number is refused. An integer outside the range is an "invalid value";
// a number that is not an integer token is an "invalid type". 9223372036854775808 still fits 64
// unsigned bits, so i64 reports it as an integer, whereas 18446744073709551616 fits neither kind
// and is already a double when u64 sees it. `-0` and `1e3` count as floating point as well. Float
// fields take integers, but not strings or null.
TEST(RecordRead, IntegerRangesPerKind) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"u8":255})", ""},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u8":300})", "invalid value: integer `300`, expected u8 at line 1 column 9"},
      {R"({"u16":65535})", ""},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"({"u32":4294967295})", ""},
      {R"({"u32":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"u64":18446744073709551615})", ""},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"u64":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {R"({"i8":-128})", ""},
      {R"({"i8":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 10"},
      {R"({"i8":128})", "invalid value: integer `128`, expected i8 at line 1 column 9"},
      {R"({"i16":-32769})", "invalid value: integer `-32769`, expected i16 at line 1 column 13"},
      {R"({"i32":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"({"i64":-9223372036854775808})", ""},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i64":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 10"},
      {R"({"f64":3})", ""},
      {R"({"f64":"3"})", "invalid type: string \"3\", expected f64 at line 1 column 10"},
      {R"({"f32":null})", "invalid type: null, expected f32 at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Kinds>(c.text), c.error) << c.text;
  EXPECT_EQ(value_error<Kinds>(R"({"u8":300})"), "invalid value: integer `300`, expected u8");
  // A parsed value keeps the difference between 1.0 and 1, so a whole double is refused for an
  // integer field on this path as well.
  EXPECT_EQ(value_error<Kinds>(R"({"u32":1.0})"),
            "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(value_error<Kinds>(R"({"i8":-129})"), "invalid value: integer `-129`, expected i8");
  auto k = from_json_text<Kinds>(R"({"f64":3,"f32":0.1,"u64":18446744073709551615,"i8":-1})");
  ASSERT_TRUE(k);
  // The float field is written as 0.1, not as the longer digits that 0.1f has when widened to
  // double, and the integer 3 read into `f64` comes out as 3.0.
  EXPECT_EQ(to_json_text(*k),
            R"({"u8":0,"u16":0,"u32":0,"u64":18446744073709551615,"i8":-1,"i16":0,"i32":0,)"
            R"("i64":0,"f32":0.1,"f64":3.0})");
}

// Checks that 128-bit integers are read from their digits and do not pass through a 64-bit integer
// or a double on the text path, where the low digits would be lost.
TEST(RecordRead, Unsigned128TakesPlainDigitsToTheFullWidth) {
  // All 128 bits set, which is 340282366920938463463374607431768211455, the largest value the
  // cases accept.
  constexpr Uint128 kMax = ~static_cast<Uint128>(0);
  struct Case {
    std::string text;
    std::string error;
  };
  // One above the maximum is "number out of range", reported at the last of the 39 digits: six
  // characters come before them, so column 45. This differs from u64, where an oversized integer
  // turns into a floating point number and gives a type error. `5.0` and `5e0` are refused though
  // their value is whole, and a leading zero is a syntax error.
  const Case cases[] = {
      {R"({"at":0})", ""},
      {R"({"at":5,"seen":null})", ""},
      {R"({"at":340282366920938463463374607431768211455})", ""},
      {R"({"at":340282366920938463463374607431768211456})",
       "number out of range at line 1 column 45"},
      {R"({"at":5.0})", "invalid type: floating point `5.0`, expected u128 at line 1 column 9"},
      {R"({"at":5e0})", "invalid type: floating point `5.0`, expected u128 at line 1 column 9"},
      {R"({"at":-1})", "invalid value: integer `-1`, expected u128 at line 1 column 8"},
      {R"({"at":05})", "invalid number at line 1 column 8"},
      {R"({"at":"5"})", "invalid type: string \"5\", expected u128 at line 1 column 9"},
      {R"({"at":null})", "invalid type: null, expected u128 at line 1 column 10"},
      {R"({"at":1,"seen":true})",
       "invalid type: boolean `true`, expected u128 at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Wide>(c.text), c.error) << c.text;

  auto wide = from_json_text<Wide>(R"({"at":340282366920938463463374607431768211455,"seen":7})");
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->at == kMax);
  EXPECT_TRUE(wide->seen == Uint128{7});
  // All 39 digits must come back unchanged, which a detour through a double could not give.
  EXPECT_EQ(to_json_text(*wide), R"({"at":340282366920938463463374607431768211455,"seen":7})");
  EXPECT_EQ(to_json_text(Wide{0, std::nullopt}, json::Style::kPretty),
            "{\n  \"at\": 0,\n  \"seen\": null\n}");
  // A free value holds 64 bits: beyond that the nearest double stands in.
  EXPECT_EQ(to_json_value(Wide{18446744073709551615u, std::nullopt}).at("at"),
            boost::json::value(18446744073709551615u));
  // The maximum does not fit the value's 64-bit integer, so it is stored as a double and loses
  // precision. A record with such numbers keeps them exactly only through text.
  EXPECT_TRUE(to_json_value(*wide).at("at").is_double());
  EXPECT_TRUE(from_json_value<Wide>(boost::json::parse(R"({"at":18446744073709551615})")));
  EXPECT_EQ(value_error<Wide>(R"({"at":-1})"), "invalid value: integer `-1`, expected u128");
}

// JSON has no notation for NaN or infinity, so both are written as null. Because float fields
// refuse null, such a record can be written but not read again.
TEST(RecordWrite, NonFiniteFloatIsNullAndDoesNotReadBack) {
  Kinds k;
  k.f64 = std::numeric_limits<double>::quiet_NaN();
  k.f32 = std::numeric_limits<float>::infinity();
  std::string text = to_json_text(k);
  EXPECT_NE(text.find(R"("f32":null,"f64":null)"), std::string::npos) << text;
  // `f32` is declared before `f64`, so its null is the one that stops the read. The eight integer
  // fields in front of it are all written as zeros, which puts the end of that null at column 73.
  EXPECT_EQ(text_error<Kinds>(text), "invalid type: null, expected f32 at line 1 column 73");
  EXPECT_TRUE(to_json_value(k).get_object().at("f64").is_null());
}

// Covers enums held as strings, with and without a catch-all, and the map form `{"red":null}`,
// which reads like the plain string.
TEST(EnumRead, StringEnums) {
  const TextCase cases[] = {
      {R"({"color":"dark-green","op":"reset"})", ""},
      {R"({"color":"blue","op":"reset"})",
       "unknown variant `blue`, expected `red` or `dark-green` at line 1 column 15"},
      {R"({"color":5,"op":"reset"})", "expected value at line 1 column 10"},
      {R"({"color":"red","level":"weird","op":"reset"})", ""},
      {R"({"color":{"red":null},"op":"reset"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Holder>(c.text), c.error) << c.text;
  auto h = from_json_text<Holder>(R"({"color":"red","level":"weird","op":"reset"})");
  EXPECT_EQ(h->level, Level::kUnknown);
  // Text and value differ in more than the position here: the text reader reports a bare "expected
  // value" for the same 5, while the value reader can name the type it found.
  EXPECT_EQ(value_error<Holder>(R"({"color":5,"op":"reset"})"),
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(value_error<Holder>(R"({"color":"x","op":"reset"})"),
            "unknown variant `x`, expected `red` or `dark-green`");
}

// A variant with content is a map of one key, and a unit variant is a bare string. Giving a
// content variant as a bare string is an error that names the kind it needed. Struct content may
// also be an array, in field order.
TEST(EnumRead, ExternallyTagged) {
  const TextCase cases[] = {
      {R"("reset")", ""},
      {R"({"addActor":{"id":"a","count":2}})", ""},
      {R"({"addActor":["a",2]})", ""},
      {R"({"named":"x"})", ""},
      {R"("addActor")", "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {R"("named")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"({"addActor":["a"]})",
       "invalid length 1, expected struct variant "
       "ModelOperation::AddActor with 2 elements at line 1 column 17"},
      {R"({"addActor":5})",
       "invalid type: integer `5`, expected struct variant "
       "ModelOperation::AddActor at line 1 column 13"},
      {R"({"zzz":1})",
       "unknown variant `zzz`, expected one of `addActor`, `reset`, `named` at line 1 column 6"},
      {R"({"reset":null,"x":1})", "expected value at line 1 column 13"},
      {R"({"reset":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({})", "expected value at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Operation>(c.text), c.error) << c.text;
  // The value path sees the size of the map up front and says that one key is expected. The text
  // path reads the first entry and then fails where the closing brace should be.
  EXPECT_EQ(value_error<Operation>(R"({"reset":null,"named":"x"})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Operation>("[1]"), "invalid type: sequence, expected string or map");
  EXPECT_EQ(value_error<Operation>(R"({"addActor":{"id":"a"}})"), "missing field `count`");
  Operation op = AddActor{"a", 2};
  EXPECT_EQ(to_json_text(op), R"({"addActor":{"id":"a","count":2}})");
  // A unit variant is written as the bare string, although `{"reset":null}` and the string stand
  // for the same thing in this form.
  EXPECT_EQ(to_json_text(Operation{Reset{}}), R"("reset")");
  EXPECT_EQ(to_json_text(Operation{std::string("x")}), R"({"named":"x"})");
}

// A struct variant's content reads the same from text and from a free value, positional
// content included; only the position suffix of the text errors differs (an over-long array
// keeps each path's own text).
TEST(EnumRead, ExternallyTaggedStructContentSameFromTextAndValue) {
  const char* inputs[] = {
      R"({"addActor":["a",2]})",
      R"({"addActor":["a"]})",
      R"({"addActor":5})",
      R"({"addActor":"x"})",
      R"({"addActor":{"id":"a","count":2}})",
  };
  for (const char* text : inputs) {
    std::string from_text = text_error<Operation>(text);
    // Cuts the position off the text error so that the two paths can be compared. A successful
    // read gives an empty string, in which nothing is found, so it is compared as it is.
    if (auto at = from_text.rfind(" at line "); at != std::string::npos) from_text.resize(at);
    EXPECT_EQ(value_error<Operation>(text), from_text) << text;
  }
  auto op = from_json_value<Operation>(*json::parse(R"({"addActor":["a",2]})"));
  ASSERT_TRUE(op) << op.error().text();
  EXPECT_EQ(std::get<AddActor>(*op).id, "a");
  EXPECT_EQ(std::get<AddActor>(*op).count, 2);
}

// The tag may stand anywhere in the object, so content is set aside until the tag is known. This
// shows in the columns: a doubled tag is reported at once, column 25, but a doubled `id` only at
// the end of the object, column 47. In the array form the tag comes first and is not counted, so
// `["clear",1]` has length 1. A unit variant ignores extra keys in an object but refuses extra
// elements in an array.
TEST(EnumRead, InternallyTagged) {
  const TextCase cases[] = {
      {R"({"type":"addActor","id":"a","count":1})", ""},
      {R"({"id":"a","count":1,"type":"addActor"})", ""},
      {R"({"type":"clear","other":1})", ""},
      {R"(["addActor","a",1])", ""},
      {R"({"id":"a"})", "missing field `type` at line 1 column 10"},
      {R"({"type":"addActor","type":"clear"})", "duplicate field `type` at line 1 column 25"},
      {R"({"type":"nope"})",
       "unknown variant `nope`, expected `addActor` or `clear` at line 1 column 14"},
      {R"({"type":"addActor","id":"a"})", "missing field `count` at line 1 column 28"},
      {R"({"type":"addActor","id":"a","id":"b","count":1})",
       "duplicate field `id` at line 1 column 47"},
      {R"(["clear",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 11"},
      {R"(["addActor","a",1,2])",
       "invalid length 3, expected 2 elements in sequence at line 1 column 20"},
      {R"(["addActor","a"])",
       "invalid length 1, expected struct variant Shape::AddActor with 2 "
       "elements at line 1 column 16"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Shape>(c.text), c.error) << c.text;
  EXPECT_EQ(value_error<Shape>(R"({"id":"a"})"), "missing field `type`");
  EXPECT_EQ(value_error<Shape>(R"(["addActor","a",1,2])"),
            "invalid length 3, expected 2 elements in sequence");
  // The tag is written first and the content's fields follow at the same level. A unit variant
  // leaves the tag alone in the object.
  EXPECT_EQ(to_json_text(Shape{AddActor{"a", 1}}), R"({"type":"addActor","id":"a","count":1})");
  EXPECT_EQ(to_json_text(Shape{Clear{}}), R"({"type":"clear"})");
}

// Content may come before or after the tag. A unit variant does without the content key, while the
// others report `c` as missing. The array form needs both places for `count`, so `["count"]` fails
// with length 1.
TEST(EnumRead, AdjacentlyTagged) {
  const TextCase cases[] = {
      {R"({"t":"addActor","c":{"id":"a","count":1}})", ""},
      {R"({"c":{"id":"a","count":1},"t":"addActor"})", ""},
      {R"({"t":"stop"})", ""},
      {R"({"t":"count","c":7})", ""},
      {R"(["count",7])", ""},
      {R"({"t":"addActor"})", "missing field `c` at line 1 column 16"},
      {R"({"c":1})", "missing field `t` at line 1 column 7"},
      {R"({"t":"count","c":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"(["count"])",
       "invalid length 1, expected adjacently tagged enum Message at line 1 "
       "column 9"},
      {"true",
       "invalid type: boolean `true`, expected adjacently tagged enum Message at line 1 "
       "column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Message>(c.text), c.error) << c.text;
  EXPECT_EQ(to_json_text(Message{std::uint32_t{7}}), R"({"t":"count","c":7})");
  // No `"c":null` is written for a unit variant; the key is left out.
  EXPECT_EQ(to_json_text(Message{Stop{}}), R"({"t":"stop"})");
  EXPECT_EQ(value_error<Message>(R"({"t":"addActor"})"), "missing field `c`");
}

// A read succeeds when some variant accepts the input, and the index tells which one did. The
// reasons for which single variants refused are not reported, only that none matched.
TEST(EnumRead, Untagged) {
  auto a = from_json_text<Loose>(R"({"id":"a","count":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->index(), 0u);
  auto n = from_json_text<Loose>("7");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<1>(*n), 7u);
  EXPECT_EQ(from_json_text<Loose>("null")->index(), 2u);
  EXPECT_EQ(text_error<Loose>(R"("x")"),
            "data did not match any variant of untagged enum Loose at line 1 column 3");
  // Broken JSON is not treated as a failed match: the syntax error itself comes through, with its
  // position.
  EXPECT_EQ(text_error<Loose>(R"({"id":"a","count":1,)"),
            "EOF while parsing a value at line 1 "
            "column 20");
  // -1 is a number but lies outside u32, so the `number` variant refuses it and nothing else fits.
  EXPECT_EQ(value_error<Loose>("-1"), "data did not match any variant of untagged enum Loose");
  EXPECT_EQ(to_json_text(Loose{std::uint32_t{7}}), "7");
  EXPECT_EQ(to_json_text(Loose{Idle{}}), "null");
}

// Keys are gathered wherever they stand in the input. On writing, `id` comes first as the first
// declared field and the map's keys follow in sorted order.
TEST(RecordFlatten, UnclaimedKeysGoToTheFlattenedField) {
  auto open = from_json_text<Open>(R"({"x":1,"id":"a","y":[2]})");
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->id, "a");
  ASSERT_EQ(open->extra.size(), 2u);
  EXPECT_EQ(to_json_text(*open), R"({"id":"a","x":1,"y":[2]})");
  // A record with a flattened field has no array form, since its number of elements would not be
  // fixed. The refusal comes before anything is consumed, hence column 0.
  EXPECT_EQ(text_error<Open>(R"(["a"])"),
            "invalid type: sequence, expected struct Open at line 1 column 0");
  EXPECT_EQ(text_error<Open>(R"({"x":1})"), "missing field `id` at line 1 column 7");
  auto v = json::parse(R"({"x":1,"id":"a"})");
  auto from_value = from_json_value<Open>(*v);
  ASSERT_TRUE(from_value);
  // Boost.JSON compares integers by value across signed and unsigned kinds, so this does not
  // depend on which kind the parser stored for 1.
  EXPECT_EQ(from_value->extra.at("x"), boost::json::value(1u));
}

TEST(RecordRoundTrip, TextToRecordToTextIsIdentical) {
  const std::string text =
      R"({"title":"t\"\\\n\u0001é","points":[1.5,null,-0.0,1e+16,0.00001],)"
      R"("order":{"z":1,"a":-2},"brands":{"b":{"setId":"s","revision":2,"label":null}},)"
      R"("free":{"a":[1,2.5,"x"],"b":null},"raw":{"keep" : [1,  2]},"position":[1.0,2.0,3.0],)"
      R"("holder":{"color":"dark-green","level":"high","op":{"addActor":{"id":"q","count":3}},)"
      R"("shapes":[{"type":"clear"},{"type":"addActor","id":"r","count":0}]},"scale":0.1})";
  auto rich = from_json_text<Rich>(text);
  ASSERT_TRUE(rich) << rich.error().text();
  // Raw text keeps its inner spacing, including the double space, since it is stored as it stood
  // and not parsed and written anew.
  EXPECT_EQ(rich->raw.text, R"({"keep" : [1,  2]})");
  std::string written = to_json_text(*rich);
  EXPECT_EQ(written, text);
  std::string pretty = to_json_text(*rich, json::Style::kPretty);
  // Pretty text is compared with a second pretty write and not with `text`, so the layout may
  // change as long as reading it and writing it again gives the same result.
  auto again = from_json_text<Rich>(pretty);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(to_json_text(*again, json::Style::kPretty), pretty);
  // Through a free value the keys come out sorted, and the value reads back.
  boost::json::value v = to_json_value(*rich);
  auto from_value = from_json_value<Rich>(v);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(json::write(to_json_value(*from_value)), json::write(v));
  // `title` and other required fields are missing as well, but the array fails first because
  // missing fields are only noticed at the end of the object. The fourth element is at column 20.
  EXPECT_EQ(text_error<Rich>(R"({"position":[1,2,3,4]})"),
            "trailing characters at line 1 column 20");
  EXPECT_EQ(text_error<Rich>(R"({"position":[1,2]})"),
            "invalid length 2, expected an array of length 3 at line 1 column 17");
}

// Guards against input nested so deeply that reading it could exhaust the stack. Values that are
// kept have a depth limit; values that are only skipped do not need one.
TEST(RecordRead, FailedReadsLeaveNothingAndDeepInputIsRefused) {
  std::string deep = R"({"setId":"a","revision":1,"label":)" + std::string(200, '[');
  EXPECT_FALSE(from_json_text<Brand>(deep));
  // Ignored values are skipped without a depth limit, and without recursion.
  std::string skipped =
      R"({"setId":"a","revision":1,"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // 5000 open brackets under an unknown key must read without error, which holds only as long as
  // skipping uses no recursion.
  EXPECT_EQ(text_error<Brand>(skipped), "");
  std::string free_deep = R"({"title":"t","free":)" + std::string(128, '[');
  // The prefix is 20 characters long, so column 147 is the 127th bracket. Together with the
  // record's own object that makes 128 levels, the depth at which reading stops.
  EXPECT_EQ(text_error<Rich>(free_deep), "recursion limit exceeded at line 1 column 147");
}

using Pair = std::tuple<std::string, std::uint32_t>;
using Step = std::variant<Pair, Reset>;
// The C++ type of the content is a plain tuple without a name, so error texts build theirs from
// the key: "moveTo" is shown as `Step::MoveTo`.
NUVRA_ENUM(Step, "Step", externally_tagged(), tuple_variant<Pair>("moveTo"),
           unit_variant<Reset>("reset"))
using Jump = std::variant<Pair, Stop>;
NUVRA_ENUM(Jump, "Jump", adjacently_tagged("t", "c"), tuple_variant<Pair>("moveTo"),
           unit_variant<Stop>("stop"))
using Either = std::variant<Pair, AddActor>;
// A tuple reads from an array and is listed beside a record that is given as an object, so the
// shape decides between the two.
NUVRA_ENUM(Either, "Either", untagged(), tuple_variant<Pair>("pair"),
           struct_variant<AddActor>("actor"))

TEST(EnumTuple, ExternallyTaggedHoldsAnArray) {
  // Tuple content must be an array of exactly the tuple's length. Too few elements give a length
  // error at the closing bracket, while an extra one is met as trailing characters, at column 18
  // for the 3. A map is refused before its brace is consumed, at column 10.
  const TextCase cases[] = {
      {R"({"moveTo":["a",2]})", ""},
      {R"("reset")", ""},
      {R"({"moveTo":["a"]})",
       "invalid length 1, expected tuple variant Step::MoveTo with 2 elements at line 1 column 15"},
      {R"({"moveTo":[]})",
       "invalid length 0, expected tuple variant Step::MoveTo with 2 elements at line 1 column 12"},
      {R"({"moveTo":["a",2,3]})", "trailing characters at line 1 column 18"},
      {R"({"moveTo":{"a":1}})",
       "invalid type: map, expected tuple variant Step::MoveTo with 2 elements at line 1 "
       "column 10"},
      {R"({"moveTo":["a",-1]})", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {R"("moveTo")", "invalid type: unit variant, expected tuple variant at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Step>(c.text), c.error) << c.text;
  struct ValueCase {
    std::string text;
    std::string error;
  };
  // The same faults through a parsed value. The long array now gets a length error, because its
  // size of 3 is known before the elements are read.
  const ValueCase values[] = {
      {R"({"moveTo":["a",2]})", ""},
      {R"({"moveTo":["a"]})",
       "invalid length 1, expected tuple variant Step::MoveTo with 2 elements"},
      {R"({"moveTo":["a",2,3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"moveTo":"a"})",
       "invalid type: string \"a\", expected tuple variant Step::MoveTo with 2 elements"},
      {R"("moveTo")", "invalid type: unit variant, expected tuple variant"},
  };
  for (const auto& c : values) EXPECT_EQ(value_error<Step>(c.text), c.error) << c.text;
  Step step = Pair{"a", 2};
  EXPECT_EQ(to_json_text(step), R"({"moveTo":["a",2]})");
  EXPECT_EQ(json::write(to_json_value(step)), R"({"moveTo":["a",2]})");
  auto back = from_json_value<Step>(to_json_value(step));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(std::get<Pair>(*back), (Pair{"a", 2}));
}

// Uses the same Pair content in the two forms whose tag is beside the content or absent, where the
// order of the keys affects how the content is read.
TEST(EnumTuple, AdjacentAndUntaggedForms) {
  const TextCase jumps[] = {
      {R"({"t":"moveTo","c":["a",2]})", ""},
      {R"({"c":["a",2],"t":"moveTo"})", ""},
      {R"(["moveTo",["a",2]])", ""},
      {R"({"t":"moveTo","c":["a",2,3]})", "trailing characters at line 1 column 26"},
      // Content before the tag is buffered whole, so its extra element has the sequence text.
      {R"({"c":["a",2,3],"t":"moveTo"})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 28"},
      {R"({"t":"moveTo","c":[true,2]})",
       "invalid type: boolean `true`, expected a string at line 1 column 23"},
  };
  for (const auto& c : jumps) EXPECT_EQ(text_error<Jump>(c.text), c.error) << c.text;
  EXPECT_EQ(value_error<Jump>(R"({"t":"moveTo","c":["a"]})"),
            "invalid length 1, expected tuple variant Jump::MoveTo with 2 elements");
  EXPECT_EQ(to_json_text(Jump{Pair{"b", 7}}), R"({"t":"moveTo","c":["b",7]})");
  // Written to a value the keys come out sorted, so `c` stands before `t`; written straight to
  // text the tag comes first. Both orders have to be readable, as the cases above check.
  EXPECT_EQ(json::write(to_json_value(Jump{Pair{"b", 7}})), R"({"c":["b",7],"t":"moveTo"})");

  auto pair = from_json_text<Either>(R"(["a",2])");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(std::get<Pair>(*pair), (Pair{"a", 2}));
  EXPECT_EQ(std::get<AddActor>(*from_json_text<Either>(R"({"id":"x","count":1})")).id, "x");
  // For an untagged enum a wrong tuple length is just one more variant that does not match, so the
  // length errors seen in the other forms do not appear.
  const TextCase loose[] = {
      {R"(["a"])", "data did not match any variant of untagged enum Either at line 1 column 5"},
      {R"(["a",2,3])", "data did not match any variant of untagged enum Either at line 1 column 9"},
  };
  for (const auto& c : loose) EXPECT_EQ(text_error<Either>(c.text), c.error) << c.text;
  EXPECT_EQ(value_error<Either>(R"(["a",2,3])"),
            "data did not match any variant of untagged enum Either");
  EXPECT_EQ(to_json_text(Either{Pair{"a", 2}}), R"(["a",2])");
}

struct Inner {
  std::string color;
  std::optional<std::uint32_t> size;
};
// The alias has to keep working when the record is flattened into another, where its keys are read
// from the outer object.
NUVRA_RECORD(Inner, "Inner", field("color", &T::color).alias("colour"), field("size", &T::size))
struct Framed {
  std::string id;
  Inner inner;
};
// Strict and flattened together: a key is known when the outer record or the flattened one names
// it, aliases included. The refusal therefore lists `id`, `color`, `colour` and `size`.
NUVRA_RECORD(Framed, "Framed", field("id", &T::id), field("inner", &T::inner).flatten(),
             deny_unknown_fields())
struct StrictOpen {
  std::string id;
  std::map<std::string, boost::json::value> extra;
};
// The flattened map claims whatever `id` leaves over, so although the record is strict there is no
// key left to refuse.
NUVRA_RECORD(StrictOpen, "StrictOpen", field("id", &T::id), field("extra", &T::extra).flatten(),
             deny_unknown_fields())
// A strict record whose flattened record flattens a map in turn: every key is claimed.
struct Wrapped {
  std::string name;
  Open open;
};
NUVRA_RECORD(Wrapped, "Wrapped", field("name", &T::name), field("open", &T::open).flatten(),
             deny_unknown_fields())

TEST(RecordFlatten, StrictRecordRefusesOnlyKeysNoFlattenedFieldClaims) {
  // An unknown key is refused as soon as it is read, at column 28 or 5 depending on its place.
  // Faults inside the flattened record show up only when the outer object ends, because its
  // members are collected first: the doubled `color` is reported at the closing brace, column 39,
  // and so is the missing one, column 19.
  const TextCase cases[] = {
      {R"({"id":"a","color":"red"})", ""},
      {R"({"colour":"red","id":"a","size":2})", ""},
      {R"({"id":"a","color":"red","zz":1})",
       "unknown field `zz`, expected one of `id`, `color`, `colour`, `size` at line 1 column 28"},
      {R"({"zz":1,"id":"a","color":"red"})",
       "unknown field `zz`, expected one of `id`, `color`, `colour`, `size` at line 1 column 5"},
      {R"({"id":"a","color":"red","color":"blue"})", "duplicate field `color` at line 1 column 39"},
      {R"({"id":"a","size":2})", "missing field `color` at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Framed>(c.text), c.error) << c.text;
  struct ValueCase {
    std::string text;
    std::string error;
  };
  const ValueCase values[] = {
      {R"({"id":"a","colour":"red","size":3})", ""},
      {R"({"id":"a","color":"red","zz":1})",
       "unknown field `zz`, expected one of `id`, `color`, `colour`, `size`"},
      {R"({"aa":1,"id":"a","color":"red"})",
       "unknown field `aa`, expected one of `id`, `color`, `colour`, `size`"},
  };
  for (const auto& c : values) EXPECT_EQ(value_error<Framed>(c.text), c.error) << c.text;
  auto framed = from_json_text<Framed>(R"({"size":4,"id":"a","colour":"red"})");
  ASSERT_TRUE(framed) << framed.error().text();
  EXPECT_EQ(framed->inner.color, "red");
  EXPECT_EQ(framed->inner.size, 4u);
  // The flattened fields are written after `id` in their declared order and under their main
  // names, so neither the input's order nor the `colour` spelling comes back.
  EXPECT_EQ(to_json_text(*framed), R"({"id":"a","color":"red","size":4})");

  auto open = from_json_text<StrictOpen>(R"({"x":1,"id":"a"})");
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->extra.size(), 1u);
  // The keys pass through two levels: `name` belongs to Wrapped, `id` to the Open inside it, and
  // `x` goes on to the map inside that.
  auto wrapped = from_json_text<Wrapped>(R"({"name":"n","id":"a","x":[1]})");
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  EXPECT_EQ(wrapped->open.id, "a");
  EXPECT_EQ(wrapped->open.extra.at("x"), *json::parse("[1]"));
  auto wrapped_value = from_json_value<Wrapped>(*json::parse(R"({"name":"n","id":"a","x":2})"));
  ASSERT_TRUE(wrapped_value) << wrapped_value.error().text();
  EXPECT_EQ(wrapped_value->open.extra.size(), 1u);
}

using Counts = std::map<std::string, std::uint32_t>;
using Tally = std::variant<Counts, AddActor, Clear>;
// Newtype content is allowed beside the tag if it reads and writes as keys. A map and a record do;
// the tag is left out of what the map receives.
NUVRA_ENUM(Tally, "Tally", internally_tagged("type"), newtype_variant<Counts>("counts"),
           newtype_variant<AddActor>("actor"), unit_variant<Clear>("clear"))

// Content without keys cannot stand beside the tag, so such variants are refused when the
// enum is declared.
static_assert(!kFitsInternalForm<std::uint32_t, VariantShape::kNewtype>);
static_assert(!kFitsInternalForm<std::string, VariantShape::kNewtype>);
static_assert(!kFitsInternalForm<std::vector<std::string>, VariantShape::kNewtype>);
// The record inside would fit, but an empty optional is null, which has no keys to put beside the
// tag.
static_assert(!kFitsInternalForm<std::optional<AddActor>, VariantShape::kNewtype>);
static_assert(!kFitsInternalForm<Pair, VariantShape::kTuple>);
static_assert(kFitsInternalForm<Counts, VariantShape::kNewtype>);
static_assert(kFitsInternalForm<AddActor, VariantShape::kNewtype>);

// Checks that the tag does not end up as an entry of the map. If it did, its string would be read
// as a u32 and fail. A tag alone gives an empty map, and unlike a record's field, a key repeated
// in map content is not refused.
TEST(EnumRead, InternallyTaggedMapContentLeavesTheTagOut) {
  const TextCase cases[] = {
      {R"({"type":"counts","a":1,"b":2})", ""},
      {R"({"a":1,"type":"counts"})", ""},
      {R"({"type":"counts"})", ""},
      {R"({"type":"actor","id":"a","count":1})", ""},
      {R"({"type":"counts","a":"x"})",
       "invalid type: string \"x\", expected u32 at line 1 column 25"},
      {R"(["counts",1])", "invalid type: sequence, expected a map at line 1 column 12"},
      {R"({"type":"counts","a":1,"a":2})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Tally>(c.text), c.error) << c.text;
  // The tag stands between two entries, so `a` has to be kept until the variant is known, and `b`
  // must still be added after it.
  auto tally = from_json_text<Tally>(R"({"a":1,"type":"counts","b":2})");
  ASSERT_TRUE(tally) << tally.error().text();
  EXPECT_EQ(std::get<Counts>(*tally), (Counts{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(to_json_text(*tally), R"({"type":"counts","a":1,"b":2})");
  auto from_value = from_json_value<Tally>(to_json_value(*tally));
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(std::get<Counts>(*from_value), (Counts{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(value_error<Tally>(R"(["counts"])"), "invalid type: sequence, expected a map");
  EXPECT_EQ(value_error<Tally>(R"({"type":"counts","a":-1})"),
            "invalid value: integer `-1`, expected u32");
}

}  // namespace nuvra::record_test

namespace nuvra::record_test {

struct Tail {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::uint32_t> limit;
};
// Has the shape of Brand, a required start and optional fields, but `optional_tail()` lets the
// array end early. Positions still count: to give `limit` without `note`, null must hold the
// place, as in `["a",null,3]`.
NUVRA_RECORD(Tail, "Tail", field("id", &T::id), field("note", &T::note), field("limit", &T::limit),
             optional_tail())

TEST(RecordRead, AnOptionalTailMayBeLeftOffTheArrayForm) {
  // Runs each length from one to three through both the text and the value path, since each path
  // checks array lengths in its own way.
  for (std::string_view text : {R"(["a"])", R"(["a","n"])", R"(["a","n",3])", R"(["a",null,3])"}) {
    auto read = from_json_text<Tail>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(read->id, "a");
    auto value = from_json_value<Tail>(*json::parse(text));
    ASSERT_TRUE(value) << text;
  }
  EXPECT_FALSE(from_json_text<Tail>(R"(["a"])")->note.has_value());
  EXPECT_EQ(from_json_text<Tail>(R"(["a","n",3])")->limit, 3u);
  // The required field still needs its place, and the array may not run long.
  EXPECT_EQ(text_error<Tail>("[]"),
            "invalid length 0, expected struct Tail with 3 elements at line 1 column 2");
  EXPECT_EQ(value_error<Tail>(R"(["a",null,3,4])"),
            "invalid length 4, expected fewer elements in array");
}

}  // namespace nuvra::record_test

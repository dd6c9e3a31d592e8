// Tests of records as ordered values: the order of the record's text at every level, free values
// inside sorted, and members added after the record's own.
#include "utils/ordered_json.h"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::ordered_json_test {

struct Brand {
  std::string set_id;
  std::uint32_t revision = 0;
  std::optional<std::string> label;
};
NUVRA_RECORD(Brand, "Brand", field("setId", &T::set_id), field("revision", &T::revision),
             field("label", &T::label))

struct Clear {};
using Shape = std::variant<Brand, Clear>;
NUVRA_ENUM(Shape, "Shape", internally_tagged("type"), struct_variant<Brand>("brand"),
           unit_variant<Clear>("clear"))

struct Board {
  std::string title;
  OrderedMap<std::int64_t> order;
  std::map<std::string, Brand> brands;
  boost::json::value document;
  RawJson raw;
  std::vector<Shape> shapes;
  double scale = 0;
};
NUVRA_RECORD(Board, "Board", field("title", &T::title), field("order", &T::order),
             field("brands", &T::brands), field("document", &T::document), field("raw", &T::raw),
             field("shapes", &T::shapes), field("scale", &T::scale))

Board board() {
  Board b;
  b.title = "t";
  b.order.insert_or_assign("z", 1);
  b.order.insert_or_assign("a", 2);
  b.brands["b"] = Brand{"s", 2, std::nullopt};
  // Built out of order: a free value is written sorted inside the record.
  b.document = boost::json::object{{"z", 1}, {"a", boost::json::object{{"y", 2.5}, {"b", -0.0}}}};
  b.raw = RawJson{R"({"keep":1,"first":[1,2]})"};
  b.shapes = {Brand{"r", 0, "x"}, Clear{}};
  b.scale = 1;
  return b;
}

TEST(OrderedJson, WritesAsTheRecordsOwnText) {
  const Board b = board();
  const struct {
    const char* name;
    std::string record_text;
    OrderedJson ordered;
  } cases[] = {
      {"record", to_json_text(b), to_ordered_json(b)},
      {"list of records", to_json_text(std::vector<Board>{b, b}),
       to_ordered_json(std::vector<Board>{b, b})},
      {"absent record", to_json_text(std::optional<Brand>()),
       to_ordered_json(std::optional<Brand>())},
      {"tagged enum", to_json_text(Shape(Brand{"x", 1, std::nullopt})),
       to_ordered_json(Shape(Brand{"x", 1, std::nullopt}))},
      {"free value", to_json_text(b.document), to_ordered_json(b.document)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.ordered), c.record_text) << c.name;
  }
  EXPECT_EQ(to_json_text(b),
            R"({"title":"t","order":{"z":1,"a":2},"brands":{"b":{"setId":"s","revision":2,)"
            R"("label":null}},"document":{"a":{"b":-0.0,"y":2.5},"z":1},)"
            R"("raw":{"keep":1,"first":[1,2]},"shapes":[{"type":"brand","setId":"r",)"
            R"("revision":0,"label":"x"},{"type":"clear"}],"scale":1.0})");
  // Raw text is copied as it is; everything else indents alike.
  Board plain = b;
  plain.raw = RawJson{"null"};
  EXPECT_EQ(to_json_text(to_ordered_json(plain), json::Style::kPretty),
            to_json_text(plain, json::Style::kPretty));
}

TEST(OrderedJson, KeepsMembersAddedAfterTheRecordsOwn) {
  OrderedJson answer = to_ordered_json(Brand{"s", 2, std::nullopt});
  answer.as_object()["dependencies"] = boost::json::array();
  EXPECT_EQ(to_json_text(answer), R"({"setId":"s","revision":2,"label":null,"dependencies":[]})");
  // A composite of records and free members: each record keeps its order.
  OrderedJson composite(boost::json::object{
      {"status", "created"},
      {"record", to_ordered_json(Brand{"a", 1, "l"})},
      {"activity", to_ordered_json(boost::json::value(boost::json::object{{"y", 1}, {"b", 2}}))}});
  EXPECT_EQ(to_json_text(composite),
            R"({"status":"created","record":{"setId":"a","revision":1,"label":"l"},)"
            R"("activity":{"b":2,"y":1}})");
  // The same value written as a free value is sorted, as every free value is.
  EXPECT_EQ(json::write(answer), R"({"dependencies":[],"label":null,"revision":2,"setId":"s"})");
}

// The numbers keep the kinds of the record codec's value (unsigned fields as unsigned, signed
// ones as signed), so a caller reading the value before it is written finds what it found before.
TEST(OrderedJson, NumbersKeepTheirKinds) {
  struct Case {
    const char* what;
    boost::json::value ordered;
    boost::json::kind kind;
  };
  const Case cases[] = {
      {"unsigned field", to_ordered_json(Brand{"s", 2, std::nullopt}).at("revision"),
       boost::json::kind::uint64},
      {"signed member of a free value",
       to_ordered_json(boost::json::value(boost::json::object{{"n", std::int64_t{3}}})).at("n"),
       boost::json::kind::int64},
      {"float", to_ordered_json(board()).at("scale"), boost::json::kind::double_},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ordered.kind(), c.kind) << c.what;
}

// A free map among records: its own keys sorted, each member as it was given.
TEST(OrderedJson, SortedMembersKeepTheirValuesAsGiven) {
  const OrderedJson map = sorted_members(boost::json::object{
      {"record", to_ordered_json(Brand{"s", 2, std::nullopt})},
      {"free", to_ordered_json(boost::json::value(boost::json::object{{"y", 1}, {"b", 2}}))},
      {"asOf", "now"}});
  EXPECT_EQ(to_json_text(map), R"({"asOf":"now","free":{"b":2,"y":1},)"
                               R"("record":{"setId":"s","revision":2,"label":null}})");
  EXPECT_EQ(to_json_text(sorted_members(boost::json::object{})), "{}");
}

TEST(OrderedJson, OrdersAValueLikeItsText) {
  boost::json::value v = boost::json::object{
      {"a", 1}, {"b", boost::json::array{boost::json::object{{"c", 1}, {"d", 2}}}}, {"e", 3}};
  order_like_text(v, R"({"b":[{"d":2,"c":1}],"a":1})");
  // "e" is not in the text: it comes last.
  EXPECT_EQ(to_json_text(OrderedJson(v)), R"({"b":[{"d":2,"c":1}],"a":1,"e":3})");
  boost::json::value same = v;
  order_like_text(same, "{");
  EXPECT_EQ(to_json_text(OrderedJson(same)), to_json_text(OrderedJson(v)));
}

}  // namespace nuvra::ordered_json_test

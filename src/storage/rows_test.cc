// Tests for the shared row helpers and the column tables: the texts a bad row gives, reads by
// position and by name, and that the binds store what the reader reads back.
#include "storage/rows.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "storage/row_table.h"
#include "utils/error.h"

namespace nuvra::storage {
namespace {

// Runs the row helpers against a real in-memory SQLite database. Item has one member for each kind
// of column a RowTable supports, and item_rows() maps it to the items table that the fixture
// creates afresh for each test. Tests of whole rows go through read_back(), which reads the same
// row by position and by name, so both paths are held to the same outcome. Other tests run the
// helpers on small SELECT statements, or on plain texts with no database. Error texts are compared
// literally, so rewording a helper's message shows up here.
enum class Shade { kLight, kDark };

// Passed to enumerated() as its parser. Its error becomes the row's error unchanged, with no
// column name added. It must accept each text shade_name() gives, or a stored row could not be
// read back.
Result<Shade> parse_shade(std::string_view text) {
  if (text == "light") return Shade::kLight;
  if (text == "dark") return Shade::kDark;
  return fail("unknown shade: {}", text);
}

std::string_view shade_name(Shade shade) { return shade == Shade::kLight ? "light" : "dark"; }

// The round-trip test fills this with positional braces, so the order of the members matters
// there.
struct Item {
  std::string id;
  std::optional<std::string> note;
  std::int64_t count = 0;
  // Stored in the column "lim": LIMIT is a keyword in SQL, and RowTable writes column names
  // unquoted.
  std::optional<std::int64_t> limit;
  bool active = false;
  boost::json::value body;
  std::optional<boost::json::value> extra;
  boost::json::value loose;
  Shade shade = Shade::kLight;
};

// Built on the first call and shared by the tests. The columns stand in the same order as in
// CREATE TABLE, so a column has the same position in select_list() and in "SELECT *", and errors
// from both reads give the same index.
const RowTable<Item>& item_rows() {
  static const RowTable<Item> table("items",
                                    {
                                        column<&Item::id>("id"),
                                        column<&Item::note>("note"),
                                        column<&Item::count>("count"),
                                        column<&Item::limit>("lim"),
                                        column<&Item::active>("active"),
                                        column<&Item::body>("body_json"),
                                        column<&Item::extra>("extra_json"),
                                        json_or_empty_object<&Item::loose>("loose_json"),
                                        enumerated<&Item::shade, parse_shade, shade_name>("shade"),
                                    });
  return table;
}

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each such connection has a private, empty database that vanishes when it closes, so no rows
    // pass from one test to another.
    auto c = Connection::open(":memory:");
    // A fatal failure in SetUp keeps the test body from running on a connection that never opened.
    ASSERT_TRUE(c) << c.error().text();
    db_ = std::move(*c);
    ASSERT_TRUE(db_.exec(
        "CREATE TABLE items (id TEXT, note TEXT, count INTEGER, lim INTEGER, active INTEGER, "
        "body_json TEXT, extra_json TEXT, loose_json TEXT, shade TEXT)"));
  }

  // The one row of the table read back by position (with an alias) and by name.
  std::pair<Result<Item>, Result<Item>> read_back() {
    // The alias makes the list "i.id, i.note, ...", so this also checks that the qualified names
    // are valid SQL.
    auto by_position = db_.prepare("SELECT " + item_rows().select_list("i") + " FROM items i");
    EXPECT_TRUE(by_position && by_position->step());
    auto positional = item_rows().read(*by_position);
    auto by_name = db_.prepare("SELECT * FROM items");
    EXPECT_TRUE(by_name && by_name->step());
    // An Item owns its texts and JSON, so both results outlast the statements that end with this
    // function.
    return {std::move(positional), item_rows().read_named(*by_name)};
  }

  Connection db_;
};

TEST_F(RowsTest, BindsStoreWhatTheReaderReadsBack) {
  // The first item fills each member; the second leaves the optionals empty and takes a negative
  // count, false and empty objects. Together they send both values and NULL through the optional
  // binds.
  const Item cases[] = {
      {"a", "note", 3, 7, true, boost::json::object{{"k", 1}}, boost::json::array{1, 2},
       boost::json::object{{"x", "y"}}, Shade::kDark},
      {"b", std::nullopt, -1, std::nullopt, false, boost::json::object(), std::nullopt,
       boost::json::object(), Shade::kLight},
  };
  for (const Item& item : cases) {
    SCOPED_TRACE(item.id);
    // read_back() steps only once, so the table must hold nothing but the row of this round.
    ASSERT_TRUE(db_.exec("DELETE FROM items"));
    // The statement has the placeholders ?1 to ?9, and bind() fills them from ?1 in the same
    // column order.
    auto insert = db_.prepare(item_rows().insert_sql());
    ASSERT_TRUE(insert) << insert.error().text();
    ASSERT_TRUE(item_rows().bind(*insert, item));
    ASSERT_TRUE(insert->run());
    auto [positional, named] = read_back();
    for (const Result<Item>* read : {&positional, &named}) {
      ASSERT_TRUE(*read) << read->error().text();
      const Item& got = **read;
      EXPECT_EQ(got.id, item.id);
      EXPECT_EQ(got.note, item.note);
      EXPECT_EQ(got.count, item.count);
      EXPECT_EQ(got.limit, item.limit);
      EXPECT_EQ(got.active, item.active);
      EXPECT_EQ(got.body, item.body);
      EXPECT_EQ(got.extra, item.extra);
      EXPECT_EQ(got.loose, item.loose);
      EXPECT_EQ(got.shade, item.shade);
    }
  }
}

TEST_F(RowsTest, BadRowsNameTheColumn) {
  // The expected texts are prefixes, since a parser's message goes on with the line and column.
  struct Case {
    const char* values;
    const char* positional;  // the error of the read by position
    const char* named;       // and of the read by name
  };
  // The text 'many' stays text in an INTEGER column, because SQLite converts only what looks like
  // a number. It therefore reaches read_int64 as a text and is refused at position 2. For the body
  // '{' the index is 1, the length of that text, although the column's position is 5.
  const Case cases[] = {
      {"NULL, NULL, 1, NULL, 0, '{}', NULL, '{}', 'light'",
       "Invalid column type Null at index: 0, name: id",
       "Invalid column type Null at index: 0, name: id"},
      {"'a', NULL, 'many', NULL, 0, '{}', NULL, '{}', 'light'",
       "Invalid column type at index: 2, name: count",
       "Invalid column type at index: 2, name: count"},
      {"'a', NULL, 1, NULL, 0, '{', NULL, '{}', 'light'",
       "body_json: Conversion error from type Text at index: 1, EOF while parsing an object",
       "body_json: Conversion error from type Text at index: 1, EOF while parsing an object"},
      {"'a', NULL, 1, NULL, 0, '{}', NULL, '{}', 'dim'", "unknown shade: dim",
       "unknown shade: dim"},
      // A blob keeps its type in a text column: the row is damaged, not a text.
      {"x'61', NULL, 1, NULL, 0, '{}', NULL, '{}', 'light'",
       "Invalid column type Blob at index: 0, name: id",
       "Invalid column type Blob at index: 0, name: id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    ASSERT_TRUE(db_.exec("DELETE FROM items"));
    // Written as raw SQL because the binds cannot produce such rows: a std::string member never
    // binds NULL, and a JSON member is written as valid JSON.
    ASSERT_TRUE(db_.exec(std::string("INSERT INTO items VALUES (") + c.values + ")"));
    auto [positional, named] = read_back();
    ASSERT_FALSE(positional);
    ASSERT_FALSE(named);
    EXPECT_TRUE(positional.error().text().starts_with(c.positional)) << positional.error().text();
    EXPECT_TRUE(named.error().text().starts_with(c.named)) << named.error().text();
  }
}

TEST_F(RowsTest, LenientJsonAndMissingColumns) {
  ASSERT_TRUE(
      db_.exec("INSERT INTO items VALUES ('a', NULL, 1, NULL, 0, '{}', NULL, 'not json', "
               "'light')"));
  auto [positional, named] = read_back();
  ASSERT_TRUE(positional) << positional.error().text();
  // The text 'not json' fails to parse, yet the row is read and the member becomes an empty
  // object.
  EXPECT_EQ(positional->loose, boost::json::value(boost::json::object()));
  // The id column is present and reads well. The lookup then stops at note, the next in table
  // order, so that is the name the error gives.
  auto narrow = db_.prepare("SELECT id FROM items");
  ASSERT_TRUE(narrow && narrow->step());
  auto missing = item_rows().read_named(*narrow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Invalid column name: note");
}

TEST_F(RowsTest, NamedReadsTakeTheFirstColumnOfAName) {
  // A join can name two columns alike; the first one is the one read, in any lookup order.
  auto st = db_.prepare("SELECT 'second' AS note, 7 AS count, 'third' AS note, NULL AS extra");
  ASSERT_TRUE(st && st->step());
  RowReader r(*st);
  // This first lookup loads all four names: note, count, note, extra. The search for note then
  // ends at position 0 and never reaches the one at 2.
  EXPECT_EQ(r.int64("count"), 7);
  EXPECT_EQ(r.text("note"), "second");
  EXPECT_EQ(r.optional_text("extra"), std::optional<std::string>());
  EXPECT_EQ(r.index("note"), 0);
  // The comparison is exact, so a different case is a different name.
  EXPECT_EQ(r.index("Note").error().text(), "Invalid column name: Note");
  EXPECT_EQ(r.index("").error().text(), "Invalid column name: ");
}

// Computed columns carry no affinity: a number there is refused as text, never converted.
TEST_F(RowsTest, ATextReadRefusesValuesOfOtherTypes) {
  auto row = db_.prepare("SELECT 'a', 7, 1.5, x'00', NULL");
  ASSERT_TRUE(row && row->step());
  EXPECT_EQ(row_detail::read_text(*row, 0, "t").value_or("?"), "a");
  // Column 0 is the valid text, so the error for column i sits at i - 1.
  const char* errors[] = {"Invalid column type Integer at index: 1, name: t",
                          "Invalid column type Real at index: 2, name: t",
                          "Invalid column type Blob at index: 3, name: t",
                          "Invalid column type Null at index: 4, name: t"};
  for (int i = 1; i <= 4; ++i) {
    auto read = row_detail::read_text(*row, i, "t");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), errors[i - 1]);
  }
}

TEST_F(RowsTest, SchemaLookUpsAndStepToRow) {
  EXPECT_EQ(table_exists(db_, "items"), true);
  EXPECT_EQ(table_exists(db_, "absent"), false);
  // The quotes would change the query if the name were pasted into it. As a bound value it is
  // merely a name that no table has.
  EXPECT_EQ(table_exists(db_, "items' OR '1'='1"), false);
  EXPECT_EQ(has_column(db_, "items", "shade"), true);
  EXPECT_EQ(has_column(db_, "items", "colour"), false);
  // Nothing was inserted in this test, so the first step ends the query and step_to_row reports
  // kNoRows rather than an SQLite error.
  auto none = db_.prepare("SELECT id FROM items");
  ASSERT_TRUE(none);
  Status s = step_to_row(*none);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kNoRows);
}

TEST(ParseJsonColumn, OneValueOrAConversionError) {
  namespace bj = boost::json;
  // The number in each error is the whole text's length in bytes: "{} x" gives 4, and 128 brackets
  // each way give 256.
  const struct {
    std::string text;
    std::optional<bj::value> value;  // none: the error below
    std::string error;
  } cases[] = {
      {"{}", bj::value(bj::object()), ""},
      {"  [1, \"a\"]\n", bj::value(bj::array{1u, "a"}), ""},
      {"null", bj::value(nullptr), ""},
      {"", std::nullopt,
       "Conversion error from type Text at index: 0, EOF while parsing a value at line 1 column "
       "0"},
      {"{} x", std::nullopt,
       "Conversion error from type Text at index: 4, trailing characters at line 1 column 4"},
      // The codec's depth budget of 128 is spent by the 128th opening bracket.
      {std::string(128, '[') + std::string(128, ']'), std::nullopt,
       "Conversion error from type Text at index: 256, recursion limit exceeded at line 1 column "
       "128"},
  };
  for (const auto& c : cases) {
    auto got = parse_json_column(c.text);
    // Asks whether a value is expected at all. The case "null" expects a JSON null, which is a
    // present value and takes this branch.
    if (c.value) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
  }
  // The accepted side of the limit: 127 nested lists parse, while one level more fails in the
  // table above.
  EXPECT_TRUE(parse_json_column(std::string(127, '[') + std::string(127, ']')));
}

TEST(ParseJsonColumn, OptionalColumnsAndListsOfTexts) {
  EXPECT_EQ(parse_optional_json_column(std::nullopt).value(), std::nullopt);
  // The text null is a present JSON null, unlike the absent column in the check before it.
  EXPECT_EQ(parse_optional_json_column(std::string("null")).value(),
            std::optional<boost::json::value>(nullptr));
  EXPECT_EQ(parse_optional_json_column(std::string("")).error().text(),
            "Conversion error from type Text at index: 0, EOF while parsing a value at line 1 "
            "column 0");

  EXPECT_EQ(parse_string_list_column("[]").value(), std::vector<std::string>{});
  EXPECT_EQ(parse_string_list_column(R"( ["a", ""] )").value(),
            (std::vector<std::string>{"a", ""}));
  // The list mixes texts that do not parse ("[" and the empty one) with valid JSON of the wrong
  // shape. Both must fail with the same prefix, even where a single element is not a string.
  for (const char* bad : {"{}", R"(["a",1])", "null", "\"a\"", "[", ""}) {
    auto got = parse_string_list_column(bad);
    ASSERT_FALSE(got) << bad;
    // The expected length is worked out from the input: for "null" the prefix ends in "index: 4,
    // ".
    EXPECT_TRUE(got.error().text().starts_with("Conversion error from type Text at index: " +
                                               std::to_string(std::string_view(bad).size()) +
                                               ", "))
        << got.error().text();
  }
}

}  // namespace
}  // namespace nuvra::storage

// Row records, batches and text fields as the transforms and the connection executors use them.
#include "domain/workflow_expressions/row_conversions.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;

// Joins the records into one array, so that a single string comparison checks their number, order
// and contents.
std::string text_of(const std::vector<bj::value>& values) {
  bj::array a(values.begin(), values.end());
  return nuvra::json::write(a);
}

// With skip 1 the row holding only x is dropped, and w is lost because no third header exists. The
// repeated header a keeps "2", and a skip of 5 over one row is empty rather than an error.
TEST(RowConversions, RecordsUnderHeaders) {
  EXPECT_EQ(text_of(rows_to_text_records({{"x"}, {"y", "z", "w"}}, {"a", "b"}, 1)),
            R"([{"a":"y","b":"z"}])");
  EXPECT_EQ(text_of(rows_to_text_records({{"x"}}, {"a", "b"}, 0)), R"([{"a":"x","b":""}])");
  EXPECT_EQ(text_of(rows_to_value_records({{bj::value(1)}}, {"a", "b"}, 0)),
            R"([{"a":1,"b":null}])");
  EXPECT_EQ(text_of(rows_to_text_records({{"1", "2"}}, {"a", "a"}, 0)), R"([{"a":"2"}])");
  EXPECT_TRUE(rows_to_text_records({{"x"}}, {"a"}, 5).empty());
}

// Five items by 2 leave a batch of one, a size of 9 gives a single batch, and an empty list gives
// no batch at all. The string "path" is no object, so looking for a field of that name finds
// nothing.
TEST(RowConversions, BatchesAndTextFields) {
  const std::vector<bj::value> five{1, 2, 3, 4, 5};
  EXPECT_EQ(text_of(chunk_items(five, 2)), "[[1,2],[3,4],[5]]");
  EXPECT_EQ(text_of(chunk_items(five, 9)), "[[1,2,3,4,5]]");
  EXPECT_TRUE(chunk_items({}, 3).empty());
  const bj::value spec = bj::object{{"path", "a.b"}, {"n", 1}};
  EXPECT_EQ(object_text_field(spec, "path"), "a.b");
  EXPECT_EQ(object_text_field(spec, "n"), std::nullopt);
  EXPECT_EQ(object_text_field(spec, "none"), std::nullopt);
  EXPECT_EQ(object_text_field(bj::value("path"), "path"), std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::workflow_expressions

// Test support for record tables: one case read from a free value and from JSON text, its
// failure text in each form, and what a good case writes reading back equal in both.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::testing {

// `error` empty: both forms read to the same record, which writes and reads back equal as text
// and as a value. Otherwise both fail: the value form with `error` exactly, the text form with
// `text_error` (or `error`) at the start of its message, which goes on with the position.
template <class T>
void expect_record_case(const std::string& text, const std::string& error,
                        const std::string& text_error = {}) {
  auto parsed = ::nuvra::json::parse(text);
  ASSERT_TRUE(parsed) << "not JSON: " << text;
  auto from_value = from_json_value<T>(*parsed);
  auto from_text = from_json_text<T>(text);
  if (error.empty()) {
    ASSERT_TRUE(from_value) << text << ": " << from_value.error().text();
    ASSERT_TRUE(from_text) << text << ": " << from_text.error().text();
    EXPECT_EQ(*from_value, *from_text) << text;
    auto again_text = from_json_text<T>(to_json_text(*from_text));
    ASSERT_TRUE(again_text) << text << ": " << again_text.error().text();
    EXPECT_EQ(*again_text, *from_text) << text;
    auto again_value = from_json_value<T>(to_json_value(*from_text));
    ASSERT_TRUE(again_value) << text << ": " << again_value.error().text();
    EXPECT_EQ(*again_value, *from_text) << text;
  } else {
    ASSERT_FALSE(from_value) << text;
    EXPECT_EQ(from_value.error().text(), error) << text;
    ASSERT_FALSE(from_text) << text;
    const std::string& want = text_error.empty() ? error : text_error;
    EXPECT_EQ(from_text.error().text().substr(0, want.size()), want) << text;
  }
}

// One row of a record table: the text, the value form's failure text (empty: reads and
// round-trips) and, when it differs, the start of the text form's failure text.
struct RecordCase {
  std::string text;
  std::string error;
  std::string text_error = {};
};

template <class T>
void expect_record_cases(const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.text);
    expect_record_case<T>(c.text, c.error, c.text_error);
  }
}

}  // namespace nuvra::testing

// The shared list filters: case-insensitive and keyed de-duplication in list order, member
// lookups and the plain directory check.
#include "domain/shared_helpers/list_filters.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

TEST(ListFiltersTest, CaseInsensitiveDedupeKeepsTheFirstOfEach) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (const char* text : {"Alpha", "", "ALPHA", "beta", "Beta ", "ÉCOLE", "école"}) {
    if (dedupe_case_insensitive(text, seen)) kept.push_back(text);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"Alpha", "beta", "Beta ", "ÉCOLE"}));
}

TEST(ListFiltersTest, DedupeByFirstStringField) {
  const std::vector<std::string> keys = {"url", "id"};
  std::set<std::string> seen;
  std::vector<bj::value> kept;
  const bj::value items[] = {
      bj::parse(R"({"url": " https://A.example/x/ ", "id": "1"})"),
      bj::parse(R"({"url": "https://a.example/x", "id": "2"})"),
      // The first candidate that is a text decides, not the first non-blank one.
      bj::parse(R"({"url": 7, "id": "https://a.example/x"})"),
      bj::parse(R"({"url": "  ", "id": "3"})"),
      bj::parse(R"({"name": "n"})"),
      bj::parse(R"({"name": "N"})"),
      bj::parse(R"({"name": "n"})"),
  };
  for (const auto& item : items) {
    if (dedupe_by_first_string_field(item, keys, seen)) kept.push_back(item);
  }
  // Keyed by their JSON text, the two objects with "name" differ only in case and are one.
  EXPECT_EQ(kept, (std::vector<bj::value>{items[0], items[4]}));
  EXPECT_TRUE(seen.contains(R"({"name":"n"})"));
}

TEST(ListFiltersTest, MemberLookups) {
  EXPECT_TRUE(optional_string_field_equals(std::string("a"), "a"));
  EXPECT_FALSE(optional_string_field_equals(std::string("a"), "A"));
  EXPECT_FALSE(optional_string_field_equals(std::nullopt, ""));
  EXPECT_EQ(clone_json_value_field(bj::value(bj::array{1})), std::optional<bj::value>(bj::array{1}));
  EXPECT_FALSE(clone_json_value_field(std::nullopt));
  const bj::value v = bj::parse(R"({"a": "x", "b": 1})");
  EXPECT_EQ(json_string_member(v, "a"), std::optional<std::string>("x"));
  EXPECT_FALSE(json_string_member(v, "b"));
  EXPECT_FALSE(json_string_member(bj::array{"a"}, "a"));
}

class PlainDirectoryTest : public nuvra::testing::TestEnvironment {};

TEST_F(PlainDirectoryTest, LinksAndFilesAreNotPlainDirectories) {
  const fs::path dir = temp_path() / "d";
  fs::create_directories(dir);
  fs::create_directory_symlink(dir, temp_path() / "link");
  { std::ofstream(temp_path() / "f") << "x"; }
  EXPECT_TRUE(is_plain_directory(dir));
  EXPECT_FALSE(is_plain_directory(temp_path() / "link"));
  EXPECT_FALSE(is_plain_directory(temp_path() / "f"));
  EXPECT_FALSE(is_plain_directory(temp_path() / "missing"));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers

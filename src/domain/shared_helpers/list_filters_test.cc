// The shared list filters: case-insensitive and keyed de-duplication in list order, member
// lookups and the plain directory check.
#include "domain/shared_helpers/list_filters.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/snapshot_rows.h"
#include "domain/chat_store/snapshot_store.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// "Beta " survives next to "beta" because white space counts, and "école" is dropped only if the
// folding covers letters beyond ASCII.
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
  // The stored key is the lower-cased compact JSON of the whole object, without the space of the
  // source text.
  EXPECT_TRUE(seen.contains(R"({"name":"n"})"));
}

TEST(ListFiltersTest, MemberLookups) {
  EXPECT_TRUE(optional_string_field_equals(std::string("a"), "a"));
  EXPECT_FALSE(optional_string_field_equals(std::string("a"), "A"));
  // An absent field is not the same as an empty one.
  EXPECT_FALSE(optional_string_field_equals(std::nullopt, ""));
  EXPECT_EQ(clone_json_value_field(bj::value(bj::array{1})), std::optional<bj::value>(bj::array{1}));
  EXPECT_FALSE(clone_json_value_field(std::nullopt));
  const bj::value v = bj::parse(R"({"a": "x", "b": 1})");
  EXPECT_EQ(json_string_member(v, "a"), std::optional<std::string>("x"));
  EXPECT_FALSE(json_string_member(v, "b"));
  // An array has no members, so the lookup gives nothing even though the array holds the text "a".
  EXPECT_FALSE(json_string_member(bj::array{"a"}, "a"));
}

class PlainDirectoryTest : public nuvra::testing::TestEnvironment {};

TEST_F(PlainDirectoryTest, LinksAndFilesAreNotPlainDirectories) {
  const fs::path dir = temp_path() / "d";
  fs::create_directories(dir);
  // The link leads to a real directory, so a check that followed links would accept it and fail
  // this test.
  fs::create_directory_symlink(dir, temp_path() / "link");
  { std::ofstream(temp_path() / "f") << "x"; }
  EXPECT_TRUE(is_plain_directory(dir));
  EXPECT_FALSE(is_plain_directory(temp_path() / "link"));
  EXPECT_FALSE(is_plain_directory(temp_path() / "f"));
  // A path that does not exist gives false like any other path that is not a directory, with no
  // exception.
  EXPECT_FALSE(is_plain_directory(temp_path() / "missing"));
}

// Parses a test literal. A bad literal is recorded as a failure and yields an empty array, so the
// test goes on without touching a missing value.
bj::array parsed_array(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_array()) << text;
  return v && v->is_array() ? v->as_array() : bj::array();
}

// The text "1", the integer 1 and the float 1.0 are three different ids. Excluding null removes
// the explicit null, the object without a trackId and the bare text together.
TEST(ListPassesTest, ExcludedTracksByExactJsonEquality) {
  const bj::array items = parsed_array(
      R"([{"trackId":"1"},{"trackId":1},{"trackId":1.0},{"id":"no track"},"bare",{"trackId":null}])");
  struct Case {
    const char* excluded;
    const char* kept;
  };
  const Case cases[] = {
      {"[]", R"([{"trackId":"1"},{"trackId":1},{"trackId":1.0},{"id":"no track"},"bare",{"trackId":null}])"},
      {R"(["1"])", R"([{"trackId":1},{"trackId":1.0},{"id":"no track"},"bare",{"trackId":null}])"},
      {"[1]", R"([{"trackId":"1"},{"trackId":1.0},{"id":"no track"},"bare",{"trackId":null}])"},
      {"[1.0]", R"([{"trackId":"1"},{"trackId":1},{"id":"no track"},"bare",{"trackId":null}])"},
      {"[null]", R"([{"trackId":"1"},{"trackId":1},{"trackId":1.0}])"},
  };
  for (const Case& c : cases) {
    // Comparing the written text also checks the order of the kept rows and that 1 and 1.0 are
    // still written differently. Each call gets its own copy of items, so the cases do not affect
    // each other.
    EXPECT_EQ(json::write(bj::value(drop_excluded_tracks(items, parsed_array(c.excluded)))), c.kept)
        << c.excluded;
  }
}

TEST(ListPassesTest, TimeWindowBoundsAreInclusive) {
  const bj::array items = parsed_array(R"([
      {"id":"touching","startSeconds":2.0,"endSeconds":3.0},
      {"id":"after","startSeconds":2.5,"endSeconds":3.0},
      {"id":"start only","startSeconds":1.5},
      {"id":"no times"},
      {"id":"text start","startSeconds":" 1.25 "},
      {"id":"before","startSeconds":0,"endSeconds":0.999},
      {"id":"ends at the start","startSeconds":0.5,"endSeconds":1},
      {"id":"bad text","startSeconds":"soon","endSeconds":"1.5"},
      {"id":"nan","startSeconds":"nan","endSeconds":"nan"}])");
  // In milliseconds, "touching" starts at 2000 and "ends at the start" ends at 1000, both exactly
  // on a bound, while "after" starts at 2500 and "before" ends at 999. "bad text" has an
  // unreadable start, taken as 0, and a readable end of 1500, so it spans the window.
  EXPECT_EQ(collect_string_ids(keep_in_time_window(items, 1000, 2000)),
            (std::vector<std::string>{"touching", "start only", "text start",
                                      "ends at the start", "bad text"}));
  // A window of a single point keeps the ranges that contain 0: "no times" is 0 to 0, "before" 0
  // to 999 and "bad text" 0 to 1500.
  EXPECT_EQ(collect_string_ids(keep_in_time_window(items, 0, 0)),
            (std::vector<std::string>{"no times", "before", "bad text"}));
}

TEST(ListPassesTest, StringIdsOnly) {
  // The empty id is kept because it is a text; the number, the bare text and the object without an
  // id add nothing.
  EXPECT_EQ(collect_string_ids(parsed_array(R"([{"id":"a"},{"id":3},"b",{"id":""},{"x":"c"}])")),
            (std::vector<std::string>{"a", ""}));
}

class SessionDetailPassTest : public chat_store::ChatStoreTest {};

TEST_F(SessionDetailPassTest, StoredDetailsReplaceSummariesAndFailuresKeepThem) {
  chat_store::SaveChatV2SnapshotInput in;
  in.active_session_id = "s1";
  in.next_id = 1;
  in.snapshot_json = bj::object{{"sessions", bj::array()}};
  ASSERT_TRUE(chat_store::save_chat_v2_snapshot(c_, in));
  const std::string at = "2026-01-01T00:00:00+00:00";
  // The stored detail has no title, so the title of the listed summary disappears from the result,
  // which shows that the summary is replaced as a whole and not merged.
  ASSERT_TRUE(chat_store::write_chat_v2_session_detail(c_, "default", "s1",
                                                       R"({"session":{"id":"s1"},"messages":[1]})", at));
  ASSERT_TRUE(chat_store::write_chat_v2_session_detail(c_, "default", "bad", R"({"x":1})", at));
  // A gzip stream begins with the bytes 1f 8b, so this row exists but its detail cannot be
  // unpacked, unlike "gone", which has no row at all.
  ASSERT_TRUE(c_.exec(
      "UPDATE chat_v2_session_details SET detail_json_gzip = x'7b7d' WHERE session_id = 'bad'"));
  // One entry for each path through the pass: a stored detail, an unreadable one, a missing row,
  // an id that is not a text, and a value that is not an object.
  const bj::array summaries = parsed_array(R"([
      {"session":{"id":"s1","title":"listed"}},
      {"session":{"id":"bad"}},
      {"session":{"id":"gone"}},
      {"session":{"id":7}},
      "text"])");
  EXPECT_EQ(json::write(bj::value(expand_session_details(summaries, c_, "default"))),
            R"([{"messages":[1],"session":{"id":"s1"}},{"session":{"id":"bad"}},)"
            R"({"session":{"id":"gone"}},{"session":{"id":7}},"text"])");
  // Without the table every lookup fails, and the list must come back unchanged instead of the
  // error reaching the caller.
  ASSERT_TRUE(c_.exec("DROP TABLE chat_v2_session_details"));
  EXPECT_EQ(expand_session_details(summaries, c_, "default"), summaries);
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers

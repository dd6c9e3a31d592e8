// Quick notes: titles, the request checks in their order, one note per request id, and
// concurrent retries of one id writing it once.
#include "commands/quick_entry/capture_note.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "domain/notes/notes_store.h"
#include "storage/app_db_test_fixture.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::quick_entry {
namespace {

namespace bj = boost::json;

TEST(QuickNoteTitle, FirstLineWithoutMarks) {
  struct Case {
    std::string text, title;
  } cases[] = {
      {"# Weekly plan\nmore\nlines", "Weekly plan"},
      {"- [ ] buy milk", "buy milk"},
      {"- [X] keep", "[X] keep"},
      {"* * twice", "* twice"},
      {"##", "##"},
      {"\n  \n>> # quoted heading", "quoted heading"},
      {"- [x] done", "done"},
      {std::string(80, 'a'), std::string(71, 'a') + "..."},
      {std::string(72, 'b'), std::string(72, 'b')},
  };
  for (const Case& c : cases) EXPECT_EQ(quick_note_title(c.text), c.title) << c.text;
  // Three-byte characters are cut on characters, not bytes.
  std::string wide, cut;
  for (int i = 0; i < 80; ++i) wide += "\xe7\xac\x94";
  for (int i = 0; i < 71; ++i) cut += "\xe7\xac\x94";
  EXPECT_EQ(quick_note_title(wide), cut + "...");
}

class CaptureNoteTest : public storage::AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  static QuickEntryCaptureNoteInput input(std::string text, std::string id) {
    return QuickEntryCaptureNoteInput{.text = std::move(text), .client_request_id = std::move(id)};
  }
};

TEST_F(CaptureNoteTest, OneNotePerRequestIdAndRetriesReplay) {
  auto first = capture_quick_note(input("  # Weekly plan\nitems  ", " abc "));
  ASSERT_TRUE(first) << first.error().text();
  const std::string id = "note-quick-" + sha256_hex_of_bytes("abc").substr(0, 32);
  EXPECT_EQ(to_json_text(*first),
            R"({"noteId":")" + id + R"(","title":"Weekly plan","replayed":false})");
  auto retry = capture_quick_note(input("something else", "abc"));
  ASSERT_TRUE(retry);
  EXPECT_EQ(to_json_text(*retry),
            R"({"noteId":")" + id + R"(","title":"Weekly plan","replayed":true})");
  auto note = domain::notes::get_note(id);
  ASSERT_TRUE(note && *note);
  EXPECT_EQ((*note)->body, "# Weekly plan\nitems\n");
  EXPECT_EQ((*note)->source_kind, "manual");
  EXPECT_FALSE((*note)->project_id);
  EXPECT_EQ(json::write((*note)->metadata_json),
            R"({"nuvra":{"autoTitle":true},"source":"quick_capture"})");
}

TEST_F(CaptureNoteTest, ChecksRunInOrderAndWriteNothing) {
  std::string long_id(129, 'x');
  std::string limit_text, over_text;
  for (int i = 0; i < 4000; ++i) limit_text += "\xe7\xac\x94";
  over_text = limit_text + "\xe7\xac\x94";
  struct Case {
    std::string text, id, error;
  } cases[] = {
      {"", "  ", "quick_entry_note_invalid_input"},
      {"x", long_id, "quick_entry_note_invalid_input"},
      {" \n ", "r1", "quick_entry_note_empty"},
      {over_text, "r2", "quick_entry_note_too_long"},
  };
  for (const Case& c : cases) {
    auto r = capture_quick_note(input(c.text, c.id));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_notes"), 0);
  EXPECT_TRUE(capture_quick_note(input(limit_text, std::string(128, 'y'))));
}

TEST_F(CaptureNoteTest, ConcurrentFirstRequestsWriteOneNote) {
  std::atomic<int> replayed = 0, written = 0, failed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      auto r = capture_quick_note(input("text " + std::to_string(i), "same-id"));
      if (!r) {
        ++failed;
        return;
      }
      (r->replayed ? replayed : written)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(replayed, 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_notes"), 1);
}

}  // namespace
}  // namespace nuvra::commands::quick_entry

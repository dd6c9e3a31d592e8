// Draft files against a fresh data directory: id encoding both ways, the size, JSON and
// project checks before anything is written, the listing's skipped names, removal of a missing
// draft, and writes of one draft from several threads leaving one whole draft.
#include "commands/video_editor_drafts/video_editor_drafts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::video_editor_drafts {
namespace {

namespace fs = std::filesystem;

// The doubled braces are literal braces to fmt, so draft_of("a", "[3]") gives
// {"projectId":"a","body":[3]}. Both arguments go in unescaped: `id` must need no JSON escaping,
// and `body` must itself be JSON.
std::string draft_of(std::string_view id, std::string_view body = "1") {
  return fmt::format(R"({{"projectId":"{}","body":{}}})", id, body);
}

TEST(DraftStemTest, EncodesEveryOtherByteAndDecodesEitherCase) {
  struct Case {
    std::string id;
    std::string stem;
  };
  // Escaping works on bytes, not characters: the one Chinese character is three bytes in UTF-8 and
  // becomes three escapes. "%" has to be escaped as well, or decoding could not tell it from the
  // start of an escape.
  for (const Case& c : std::vector<Case>{
           {"vp_1-A", "vp_1-A"},
           {"a:b", "a%3Ab"},
           {"a b/..", "a%20b%2F%2E%2E"},
           {"图", "%E5%9B%BE"},
           {"%", "%25"},
       }) {
    EXPECT_EQ(encode_draft_stem(c.id), c.stem) << c.id;
    EXPECT_EQ(decode_draft_stem(c.stem), c.id) << c.stem;
  }
  // An escape takes exactly two digits, so "%3a" is the colon and the last "b" stays plain text.
  EXPECT_EQ(decode_draft_stem("a%3ab"), "a:b");
  EXPECT_FALSE(encode_draft_stem(""));
  EXPECT_TRUE(encode_draft_stem(std::string(200, 'x')));
  EXPECT_FALSE(encode_draft_stem(std::string(201, 'x')));
  // In turn: no digits, one digit, a digit that is not hex, and a well-formed escape whose byte FF
  // cannot occur in UTF-8.
  for (const char* broken : {"a%", "a%4", "a%G1", "%FF"}) {
    EXPECT_FALSE(decode_draft_stem(broken)) << broken;
  }
}

class DraftStoreTest : public testing::TestEnvironment {};

TEST_F(DraftStoreTest, WritesListsAndRemovesWholeDrafts) {
  // Before the first write the listing must succeed with no entries, not fail.
  auto empty = list_video_editor_drafts();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(write_video_editor_draft("b:2", draft_of("b:2")));
  ASSERT_TRUE(write_video_editor_draft("a", draft_of("a", "[1,2]")));
  ASSERT_TRUE(write_video_editor_draft("a", draft_of("a", "[3]")));
  EXPECT_TRUE(fs::exists(video_editor_drafts_dir() / "b%3A2.json"));
  // Names the listing must pass over.
  testing::write_file(video_editor_drafts_dir() / "c%G1.json", draft_of("c"));
  // Its content would pass as a draft, so only the name can keep it out: it does not end in
  // ".json".
  testing::write_file(video_editor_drafts_dir() / "d.json.tmp", draft_of("d"));
  testing::write_file(video_editor_drafts_dir() / ".json", draft_of(""));
  auto listed = list_video_editor_drafts();
  ASSERT_TRUE(listed) << listed.error().text();
  // Two entries remain because the second write of "a" replaced the first. "a" comes first
  // although "b:2" was written earlier, so the order is not that of the writes.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].video_project_id, "a");
  EXPECT_EQ((*listed)[0].draft, draft_of("a", "[3]"));
  EXPECT_EQ((*listed)[1].video_project_id, "b:2");

  ASSERT_TRUE(remove_video_editor_draft("a"));
  ASSERT_TRUE(remove_video_editor_draft("a"));  // gone already: still removed
  EXPECT_EQ(list_video_editor_drafts()->size(), 1u);
  EXPECT_EQ(remove_video_editor_draft("").error().text(), "video_editor_draft_id_invalid");
}

TEST_F(DraftStoreTest, RefusedDraftsLeaveTheStoredOneUntouched) {
  ASSERT_TRUE(write_video_editor_draft("vp", draft_of("vp")));
  struct Case {
    std::string id;
    std::string draft;
    std::string error;
  };
  // The stored draft for "vp" is valid throughout. In the last two rows the draft names the same
  // id it is written under, so only the id itself can be the reason for the refusal.
  for (const Case& c : std::vector<Case>{
           {"vp", "{not json", "video_editor_draft_invalid"},
           {"vp", "[]", "video_editor_draft_project_mismatch"},
           {"vp", R"({"projectId":7})", "video_editor_draft_project_mismatch"},
           {"vp", draft_of("VP"), "video_editor_draft_project_mismatch"},
           {"vp", R"({"other":"vp"})", "video_editor_draft_project_mismatch"},
           {"", draft_of(""), "video_editor_draft_id_invalid"},
           {std::string(201, 'v'), draft_of(std::string(201, 'v')),
            "video_editor_draft_id_invalid"},
       }) {
    Status refused = write_video_editor_draft(c.id, c.draft);
    ASSERT_FALSE(refused) << c.draft;
    EXPECT_EQ(refused.error().text(), c.error) << c.draft;
  }
  EXPECT_EQ(list_video_editor_drafts()->at(0).draft, draft_of("vp"));
}

TEST_F(DraftStoreTest, SizeLimitIsInclusive) {
  const std::string head = R"({"projectId":"vp","pad":")";
  const std::string tail = "\"}";
  // The head is 25 bytes and the tail 2, so the padding is 67108864 - 27 = 67108837 bytes.
  std::string exact = head + std::string(kMaxDraftBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxDraftBytes);
  EXPECT_TRUE(write_video_editor_draft("vp", exact));
  // The extra byte lands inside the "pad" string, so the text stays valid JSON and only its size
  // can be refused.
  exact.insert(head.size(), "x");
  EXPECT_EQ(write_video_editor_draft("vp", exact).error().text(), "video_editor_draft_too_large");
}

TEST_F(DraftStoreTest, ConcurrentWritesOfOneDraftLeaveOneWholeDraft) {
  // Each thread's draft is large enough that interleaved writes would be seen.
  std::vector<std::string> drafts;
  for (int t = 0; t < 4; ++t) {
    // The drafts have equal length and differ only in the repeated letter, "a" to "d", so a file
    // mixed from two of them equals none of the four.
    drafts.push_back(draft_of("vp", fmt::format("\"{}\"", std::string(200000, char('a' + t)))));
  }
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> writers;
    std::atomic<int> failures = 0;
    for (const std::string& d : drafts) {
      // Capturing by reference holds because `drafts` and `failures` outlive the threads, which
      // are joined within the round.
      writers.emplace_back([&] {
        if (!write_video_editor_draft("vp", d)) ++failures;
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    const std::string stored = testing::read_file(video_editor_drafts_dir() / "vp.json");
    // Which writer finishes last is left open; the file only has to equal one of the drafts in
    // full.
    EXPECT_NE(std::ranges::find(drafts, stored), drafts.end()) << "round " << round;
  }
  for (const auto& entry : fs::directory_iterator(video_editor_drafts_dir())) {
    EXPECT_EQ(entry.path().filename(), "vp.json") << "a temporary file was left behind";
  }
}

}  // namespace
}  // namespace nuvra::commands::video_editor_drafts

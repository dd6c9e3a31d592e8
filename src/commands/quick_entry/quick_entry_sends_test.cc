// Quick-entry send tokens: one claim wins, the text must match, expiry and the sweep, and
// the capture of context into a live artifact.
#include "commands/quick_entry/quick_entry_sends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::quick_entry {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Points folder_ at quick_entry_sends_dir(), the folder the registered commands use as well, so
// tokens made by direct calls and by command calls live side by side.
class QuickEntrySendTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal failure here leaves SetUp before folder_ is set, and GoogleTest then skips the test
    // body.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    folder_ = quick_entry_sends_dir();
  }
  // Returns an empty string after a recorded, non-fatal failure, so the calling test keeps running
  // and its later checks fail too.
  std::string prepare(std::string_view text) {
    auto token = prepare_quick_entry_send(folder_, text);
    EXPECT_TRUE(token) << token.error().text();
    return token ? *token : std::string();
  }
  // Expiry is measured from the file's modification time, so moving that back stands in for
  // waiting. A negative value moves the time into the future.
  void age(const std::string& token, std::chrono::seconds by) {
    const fs::path file = folder_ / (token + ".json");
    fs::last_write_time(file, fs::last_write_time(file) - by);
  }
  // Counts every entry, ".taken" files included. The iterator throws when the folder does not
  // exist, so a prepare has to come first.
  std::size_t files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder_)) ++n;
    return n;
  }
  fs::path folder_;
};

TEST_F(QuickEntrySendTest, CommandTextsAndRefusals) {
  run_cases(fs::path(NUVRA_QUICK_ENTRY_TESTDATA) / "quick_entry_sends.cases");
}

TEST_F(QuickEntrySendTest, TheTokenIsBareHexAndTheFileHoldsOnlyTheDigest) {
  // The blanks and the line break around the text must not reach the digest, which is compared
  // below with that of the bare "hello there".
  const std::string token = prepare("  hello there \n");
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  auto stored = json::parse(testing::read_file(folder_ / (token + ".json")));
  ASSERT_TRUE(stored);
  // Comparing the whole object means that any further member, such as the text itself, would fail
  // the test.
  EXPECT_EQ(*stored, (bj::value(bj::object{
                         {"textSha256", sha256_hex_of_bytes(std::string_view("hello there"))}})));
}

TEST_F(QuickEntrySendTest, TextLimitsCountCharactersNotBytes) {
  EXPECT_TRUE(prepare_quick_entry_send(folder_, std::string(4000, 'a')));
  std::string wide;
  // Each round adds one character of three bytes, so the text has 4,000 characters in 12,000 bytes
  // and a limit on bytes would refuse it.
  for (int i = 0; i < 4000; ++i) wide += "\xe5\xad\x97";
  // With the four outer blanks the text has 4,004 characters; it passes because trimming comes
  // before counting.
  EXPECT_TRUE(prepare_quick_entry_send(folder_, "  " + wide + "  "));
  // One more character makes 4,001, the smallest count that is refused.
  auto over = prepare_quick_entry_send(folder_, wide + "b");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "quick_entry_send_invalid_text");
}

TEST_F(QuickEntrySendTest, ATokenRedeemsOnceForTheSameText) {
  // Pairs the text given at the claim with the answer expected from the first claim. Outer white
  // space may differ; letter case and punctuation may not.
  struct Case {
    const char* claimed;
    bool first;
  } cases[] = {
      {"send this", true},
      {"\t send this  \n", true},
      {"send thiS", false},
      {"send this.", false},
  };
  for (const Case& c : cases) {
    const std::string token = prepare("send this");
    EXPECT_EQ(claim_quick_entry_send(folder_, token, c.claimed), c.first) << c.claimed;
    // Used up either way, and gone from the folder.
    EXPECT_FALSE(claim_quick_entry_send(folder_, token, "send this")) << c.claimed;
    // Both names are checked because a claim renames the pending file before it removes it, and a
    // mismatch must not leave the renamed file behind.
    EXPECT_FALSE(fs::exists(folder_ / (token + ".json")));
    EXPECT_FALSE(fs::exists(folder_ / (token + ".taken")));
  }
}

TEST_F(QuickEntrySendTest, UpperCaseHexIsAcceptedAndOtherShapesAreNot) {
  const std::string token = prepare("hi");
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token made of digits alone has no other spelling. Claiming "upper" would then spend the real
  // token, which the copy below still needs.
  const bool has_letter = upper != token;
  if (has_letter) {
    // The file system keeps the name's case, so an upper-case spelling finds no file.
    EXPECT_FALSE(claim_quick_entry_send(folder_, upper, "hi"));
    EXPECT_TRUE(fs::exists(folder_ / (token + ".json")));
  }
  // A pending file named in capitals is redeemed: the format check takes either case.
  const std::string capitals = "ABCDEF0123456789ABCDEF0123456789";
  // The copy carries the same digest under another name, so redeeming it leaves the original token
  // unspent for the last check.
  fs::copy_file(folder_ / (token + ".json"), folder_ / (capitals + ".json"));
  EXPECT_TRUE(claim_quick_entry_send(folder_, capitals, "hi"));
  // The shapes are 33 digits, 31 digits, a path of exactly 32 characters ("../" plus 29 digits)
  // and 32 characters with one "g". The last two have the right length, so only a check of the
  // characters refuses them.
  for (const std::string& bad : {token + "0", token.substr(1), "../" + token.substr(3),
                                token.substr(0, 31) + "g"}) {
    EXPECT_FALSE(claim_quick_entry_send(folder_, bad, "hi")) << bad;
  }
  // Succeeds only if none of the refused claims above touched the pending file.
  EXPECT_TRUE(claim_quick_entry_send(folder_, token, "hi"));
}

TEST_F(QuickEntrySendTest, ExpiryAfterTwoMinutesAndTheSweepOfPendingFiles) {
  const std::string at_limit = prepare("a");
  // One second inside the 120-second lifetime, which leaves the claim on the next line about a
  // second to run.
  age(at_limit, std::chrono::seconds(119));
  EXPECT_TRUE(claim_quick_entry_send(folder_, at_limit, "a"));

  const std::string late = prepare("b");
  // One second past the lifetime: the claim fails and still clears the file away.
  age(late, std::chrono::seconds(121));
  EXPECT_FALSE(claim_quick_entry_send(folder_, late, "b"));
  EXPECT_FALSE(fs::exists(folder_ / (late + ".json")));
  EXPECT_FALSE(fs::exists(folder_ / (late + ".taken")));

  const std::string future = prepare("c");
  // Puts the modification time one hour ahead, so the file's age comes out negative.
  age(future, std::chrono::seconds(-3600));
  const std::string stale = prepare("d");
  // Aged only after its own prepare, so the sweep that can remove it is the one run by the prepare
  // of "e" below.
  age(stale, std::chrono::seconds(200));
  testing::write_file(folder_ / "left.taken", "{}");
  // Two hours is far beyond the lifetime, so it is the ".taken" name alone that keeps this file
  // from the sweep.
  fs::last_write_time(folder_ / "left.taken",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  const std::string fresh = prepare("e");
  // The stale pending file went; a future time, a ".taken" leftover and the new one stay.
  EXPECT_FALSE(fs::exists(folder_ / (stale + ".json")));
  EXPECT_TRUE(fs::exists(folder_ / (future + ".json")));
  EXPECT_TRUE(fs::exists(folder_ / "left.taken"));
  // The three are the future file, "left.taken" and the fresh one; the claims above already
  // removed the first two tokens' files.
  EXPECT_EQ(files(), 3u);
  EXPECT_TRUE(claim_quick_entry_send(folder_, future, "c"));
  EXPECT_TRUE(claim_quick_entry_send(folder_, fresh, "e"));
}

TEST_F(QuickEntrySendTest, OfSixteenRacingClaimsOneWins) {
  // Repeated because a race that goes wrong need not show in a single round.
  for (int round = 0; round < 5; ++round) {
    const std::string token = prepare("race");
    std::atomic<int> wins = 0;
    // Holds the threads back until all sixteen exist. Without it the first could finish its claim
    // before the last has started, and nothing would race.
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (claim_quick_entry_send(folder_, token, "race")) ++wins;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << round;
    // The fifteen losers must leave no file behind either.
    EXPECT_EQ(files(), 0u);
  }
}

TEST_F(QuickEntrySendTest, ClaimAnswersThroughTheCommands) {
  auto prepared = call("quick_entry_prepare_send", R"({"input":{"text":"go on"}})");
  ASSERT_TRUE(prepared.ok) << prepared.json;
  const std::string token(json::parse(prepared.json)->at("sendToken").as_string());
  // The claimed text ends in a blank that the prepared one lacks, so the trimming is exercised
  // through the commands too.
  const std::string claim = R"({"input":{"sendToken":")" + token + R"(","text":"go on "}})";
  EXPECT_EQ(call("quick_entry_claim_send", claim).json, "true");
  // A spent token is a plain false and not a command error.
  EXPECT_EQ(call("quick_entry_claim_send", claim).json, "false");
}

TEST_F(QuickEntrySendTest, ACaptureBecomesALiveArtifactOfTheProject) {
  // The request names no project, yet the answer carries a project id, which has to agree between
  // the artifact and the inline result.
  auto captured = call("quick_entry_capture_context",
                       R"({"input":{"sourceKind":"selection",)"
                       R"("text":"  the <b>chosen</b> words ","metadata":{"prompt":"keep"}}})");
  ASSERT_TRUE(captured.ok) << captured.json;
  const bj::value result = *json::parse(captured.json);
  EXPECT_EQ(result.at("status"), "accepted");
  EXPECT_EQ(result.at("message"), "captured_to_project_artifact");
  for (const char* key : {"mediaArtifact", "approval", "wakeIntent"}) {
    EXPECT_TRUE(result.at(key).is_null()) << key;
  }
  const bj::value& artifact = result.at("artifact");
  const bj::value& inline_result = result.at("inlineResult");
  EXPECT_EQ(inline_result.at("artifactId"), artifact.at("artifactId"));
  EXPECT_EQ(inline_result.at("kind"), "file_asset");
  EXPECT_EQ(inline_result.at("providerId"), "nuvra.quick_entry");
  EXPECT_EQ(inline_result.at("provenance").at("capabilityId"), "quick_entry.capture_context");
  EXPECT_EQ(inline_result.at("projectId"), artifact.at("projectId"));
  // The page escapes what it was given.
  const fs::path preview(std::string(artifact.at("previewPath").as_string()));
  const std::string page = testing::read_file(preview);
  EXPECT_NE(page.find("the &lt;b&gt;chosen&lt;/b&gt; words"), std::string::npos) << page;
}

TEST_F(QuickEntrySendTest, ABrowserPageCaptureNeedsNothingElse) {
  // No text, link or file is given: this kind is exempt from the emptiness check that refuses
  // "note" further down.
  auto captured =
      call("quick_entry_capture_context", R"({"input":{"sourceKind":"browser_page"}})");
  ASSERT_TRUE(captured.ok) << captured.json;
  EXPECT_EQ(json::parse(captured.json)->at("inlineResult").at("status"),
            json::parse(captured.json)->at("artifact").at("status"));
}

TEST_F(QuickEntrySendTest, ACaptureTitleComesFromTheFirstSourceThatHasOne) {
  struct Case {
    std::string input;  // members of the capture request
    std::string title;
  };
  const std::vector<Case> cases = {
      {R"("sourceKind":"file","filePaths":["  C:\\dir\\report.pdf ",""])", "report.pdf"},
      {R"("sourceKind":"file","filePaths":["/a/one.txt","/b/two.txt"])", "Quick Entry capture"},
      {R"("sourceKind":"file","filePaths":["/a/folder/"])", "Quick Entry capture"},
      {R"("sourceKind":"link","url":"https://example.test/a/b")", "https:"},
      {R"("sourceKind":"link","url":" //host/x")", "host"},
      {R"("sourceKind":"link","title":"  Mine ","url":"https://example.test/")", "Mine"},
      {R"("sourceKind":"selection","title":"   ","text":"words")", "Quick Entry capture"},
  };
  for (const Case& c : cases) {
    auto captured = call("quick_entry_capture_context", R"({"input":{)" + c.input + "}}");
    ASSERT_TRUE(captured.ok) << c.input << " " << captured.json;
    EXPECT_EQ(json::parse(captured.json)->at("artifact").at("title"), bj::value(c.title)) << c.input;
  }
}

TEST_F(QuickEntrySendTest, ACaptureWithoutContentOrKindIsRefused) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The kind is checked before the content, so the first case, which lacks both, reports the kind.
  // In the last case blank members count as absent ones.
  const std::vector<Case> cases = {
      {R"("sourceKind":"  ")", "sourceKind is required"},
      {R"("sourceKind":"note")", "capture context is empty"},
      {R"("sourceKind":"note","text":"  ","url":" ","filePaths":["  "])",
       "capture context is empty"},
  };
  for (const Case& c : cases) {
    auto refused = call("quick_entry_capture_context", R"({"input":{)" + c.input + "}}");
    EXPECT_FALSE(refused.ok) << c.input;
    EXPECT_EQ(*json::parse(refused.json), bj::value(c.error)) << c.input;
  }
}

TEST_F(QuickEntrySendTest, ACapturePageEscapesOnceAndShowsWhatIsMissing) {
  auto captured = call("quick_entry_capture_context",
                       R"({"input":{"sourceKind":"selection","text":"<b>&'"}})");
  ASSERT_TRUE(captured.ok) << captured.json;
  const bj::value result = *json::parse(captured.json);
  const std::string page = testing::read_file(
      fs::path(std::string(result.at("artifact").at("previewPath").as_string())));
  // Escaping twice would turn "&lt;" into "&amp;lt;", and this search would then find nothing.
  EXPECT_NE(page.find("    <pre>&lt;b&gt;&amp;&#39;</pre>\n"), std::string::npos) << page;
  // Without a link the page leaves the paragraph out instead of showing an empty one.
  EXPECT_EQ(page.find("<p class=\"url\">"), std::string::npos) << page;

  auto bare = call("quick_entry_capture_context",
                   R"({"input":{"sourceKind":"file","filePaths":["/x/a&b.txt"]}})");
  ASSERT_TRUE(bare.ok) << bare.json;
  const std::string bare_page = testing::read_file(fs::path(
      std::string(json::parse(bare.json)->at("artifact").at("previewPath").as_string())));
  // The match runs on to the closing body tag, so it also proves that nothing follows the file
  // list.
  EXPECT_NE(bare_page.find("    <p class=\"muted\">No text body captured.</p>\n"
                           "    <h2>Files</h2><ul><li>/x/a&amp;b.txt</li></ul>\n  </body>"),
            std::string::npos)
      << bare_page;
}

}  // namespace
}  // namespace nuvra::commands::quick_entry

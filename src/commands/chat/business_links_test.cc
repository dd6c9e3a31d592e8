// Business link cards through the commands: the derived id, trimmed and clipped fields, the
// first creation time kept across saves, the list's kind filter and its limit.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::chat {
namespace {

namespace bj = boost::json;

class BusinessLinkCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    // The base set-up runs before the migrations are registered, and both precede any command. A
    // fatal failure here keeps the test body from running.
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  testing::CommandOutcome save(bj::object input) {
    return call("chat_v2_save_business_link", bj::serialize(bj::object{{"input", input}}));
  }
  // A valid card without a run id. The blanks around the session id and title let a test see the
  // trimming.
  bj::object link(std::string kind, std::string id) {
    return bj::object{{"sessionId", " s1 "}, {"messageId", "m1"}, {"sourceKind", kind},
                      {"sourceId", id},      {"title", " Card "}, {"summary", ""},
                      {"status", "done"}};
  }
  bj::array list(std::string args = "{}") {
    auto o = call("chat_v2_list_business_links", args);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A reply that is not an array comes back empty.
    EXPECT_TRUE(o.ok) << o.error();
    auto v = json::parse(o.json);
    return v && v->is_array() ? v->as_array() : bj::array();
  }
  static bj::value parsed(const testing::CommandOutcome& o) {
    return json::parse(o.json).value_or(bj::value());
  }
};

TEST_F(BusinessLinkCommandsTest, DerivedIdsTrimmedFieldsAndTheFirstCreationKept) {
  bj::object first = link("task", "t1");
  auto a = save(first);
  ASSERT_TRUE(a.ok) << a.json;
  bj::value saved = parsed(a);
  // The id is built from the source kind, the source id and the run id, with "none" standing in
  // for a missing run.
  EXPECT_EQ(saved.at("id"), "chatv2biz:task:t1:none");
  EXPECT_EQ(saved.at("sessionId"), "s1");
  EXPECT_EQ(saved.at("title"), "Card");
  EXPECT_EQ(saved.at("sourceRunId"), nullptr);
  EXPECT_EQ(saved.at("metadataJson"), bj::object());
  // Checks the raw text, because the order of the leading keys is part of what is being pinned.
  EXPECT_TRUE(a.json.starts_with("{\"schemaVersion\":1,\"id\":")) << a.json;

  // Same source with a run id: the derived id differs, so this becomes a second row and leaves the
  // first alone.
  bj::object with_run = link("task", "t1");
  with_run["sourceRunId"] = "  r9 ";
  with_run["summary"] = std::string(600, 's');
  auto b = save(with_run);
  ASSERT_TRUE(b.ok) << b.error();
  EXPECT_EQ(parsed(b).at("id"), "chatv2biz:task:t1:r9");
  EXPECT_EQ(parsed(b).at("summary").as_string().size(), 500u);

  // No run id again, so the derived id equals that of the first save and its row is updated.
  bj::object again = first;
  again["status"] = "failed";
  again["title"] = "Card two";
  auto c = save(again);
  ASSERT_TRUE(c.ok) << c.error();
  EXPECT_EQ(parsed(c).at("createdAt"), saved.at("createdAt"));
  EXPECT_EQ(parsed(c).at("status"), "failed");
  // Three saves, two ids: one ending in "none", one in "r9".
  EXPECT_EQ(list().size(), 2u);  // the same source updated one row

  struct Case {
    const char* key;
    const char* error;
  } cases[] = {{"sessionId", "chat_v2 business link sessionId cannot be empty"},
               {"messageId", "chat_v2 business link messageId cannot be empty"},
               {"sourceKind", "chat_v2 business link sourceKind cannot be empty"},
               {"sourceId", "chat_v2 business link sourceId cannot be empty"},
               {"title", "chat_v2 business link title cannot be empty"},
               {"status", "chat_v2 business link status cannot be empty"}};
  for (const Case& k : cases) {
    // Starts from a full card each round, so the blanked field is the only one that can cause the
    // error.
    bj::object blank = link("task", "t2");
    blank[k.key] = "  ";
    EXPECT_EQ(save(blank).error(), k.error);
  }
}

TEST_F(BusinessLinkCommandsTest, ListKindFilterAndLimits) {
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(save(link("task", "t" + std::to_string(i))).ok);
  // Saved last, making 61 rows: 60 tasks and this run. The counts and the order below rest on
  // that.
  ASSERT_TRUE(save(link("scheduled_task_run", "run-1")).ok);
  EXPECT_EQ(list().size(), 50u);  // absent limit
  // A limit of 0 is raised to 1 and does not mean "no rows" or "no limit".
  EXPECT_EQ(list(R"({"limit":0})").size(), 1u);
  EXPECT_EQ(list(R"({"limit":1000})").size(), 61u);
  // A blank kind counts as no filter, while a kind with outer blanks is trimmed and still matches.
  EXPECT_EQ(list(R"({"sourceKind":"   ","limit":200})").size(), 61u);
  const bj::array runs = list(R"({"sourceKind":" scheduled_task_run "})");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("sourceId"), "run-1");
  // Newest first: the last save leads the unfiltered list.
  EXPECT_EQ(list(R"({"limit":1})")[0].at("sourceId"), "run-1");
}

}  // namespace
}  // namespace nuvra::commands::chat

// Business links: one link per source, the required fields in order, the bounded summary and
// the sanitised metadata.
#include "domain/chat_store/business_links.h"

#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace {

// Exercises the link save against the fixture's connection, starting from one valid input that
// each test then bends. The first test repeats saves to follow how the id is derived and which
// times survive an update; the second covers rejected fields, the summary bound and metadata
// redaction. The kind in the shared input is padded on purpose, so the expected ids also prove
// trimming.
class BusinessLinks : public ChatStoreTest {
 protected:
  SaveChatV2BusinessLinkInput link() const {
    SaveChatV2BusinessLinkInput in;
    in.session_id = "scheduled:sched_1";
    in.message_id = "m1";
    in.source_kind = " scheduled_task_run ";
    in.source_id = "sched_1";
    in.title = "Result";
    in.summary = "done";
    in.status = "success";
    return in;
  }
};

TEST_F(BusinessLinks, OneSourceOneLinkAndTheFirstWriteStays) {
  // A hand-driven clock makes the one-minute step between saves exact, so updated_at must differ
  // without any waiting.
  ManualClock clock(*parse_rfc3339("2026-03-02T10:00:00+00:00"));
  ScopedClockForTesting installed(clock);
  SaveChatV2BusinessLinkInput in = link();
  in.source_run_id = "   ";
  auto first = save_chat_business_link(c_, in);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id, "chatv2biz:scheduled_task_run:sched_1:none");
  EXPECT_EQ(first->source_run_id, std::nullopt);
  clock.advance(std::chrono::minutes(1));
  in.title = "Second";
  auto second = save_chat_business_link(c_, in);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->title, "Second");
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_NE(second->updated_at, first->updated_at);
  // A real run id gives a different derived id, so this save adds a link instead of updating the
  // earlier one.
  in.source_run_id = " sched_run_1 ";
  EXPECT_EQ(save_chat_business_link(c_, in)->id,
            "chatv2biz:scheduled_task_run:sched_1:sched_run_1");
  // An explicit id, once trimmed, wins over the derived one.
  in.id = " own ";
  EXPECT_EQ(save_chat_business_link(c_, in)->id, "own");
}

TEST_F(BusinessLinks, RequiredFieldsInOrderABoundedSummaryAndSanitisedMetadata) {
  SaveChatV2BusinessLinkInput in = link();
  // Two fields are blank at once, so the first error shows the checking order; filling sessionId
  // then brings up the title error.
  in.title = " ";
  in.session_id = "";
  EXPECT_EQ(save_chat_business_link(c_, in).error().text(),
            "chat_v2 business link sessionId cannot be empty");
  in.session_id = "s";
  EXPECT_EQ(save_chat_business_link(c_, in).error().text(),
            "chat_v2 business link title cannot be empty");
  in = link();
  in.summary = std::string(600, 'x');
  in.metadata_json = boost::json::object{{"note", "Bearer abc.def"}};
  auto saved = save_chat_business_link(c_, in);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->summary, std::string(500, 'x'));
  EXPECT_EQ(saved->metadata_json.at("note"), "[redacted]");
}

}  // namespace
}  // namespace nuvra::domain::chat_store

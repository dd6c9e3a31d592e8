// The credit-billed requests of a turn: only provider requests of that turn and thread that
// were billed, each once, in journal order.
#include "domain/chat_store/credit_requests.h"

#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"

namespace nuvra::domain::chat_store {
namespace {

// Seeds run events straight into chat_run_events and checks which attempt ids
// list_turn_credit_attempt_ids gives back. The fixture's event method writes one row per call,
// with a default time that the rows testing the order override. The single test then adds decoy
// events that each differ from a billed request in one property.
class CreditRequestsTest : public ChatStoreTest {
 protected:
  void event(std::string run, int sequence, std::string type, std::string payload,
             std::string at = "2026-01-01T00:00:00+00:00") {
    auto s = c_.prepare(
        "INSERT INTO chat_run_events (id, run_id, sequence, event_type, payload_json, "
        "occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(s);
    // The row id joins run and sequence, so r1 with 1 becomes r1-1 and a sequence number may recur
    // in another run.
    ASSERT_TRUE(s->bind_text(1, run + "-" + std::to_string(sequence)));
    ASSERT_TRUE(s->bind_text(2, run));
    ASSERT_TRUE(s->bind_int64(3, sequence));
    ASSERT_TRUE(s->bind_text(4, type));
    ASSERT_TRUE(s->bind_text(5, payload));
    ASSERT_TRUE(s->bind_text(6, at));
    ASSERT_TRUE(s->run());
  }
};

TEST_F(CreditRequestsTest, BilledProviderRequestsOfTheTurnOnce) {
  thread("t1");
  thread("t2");
  ASSERT_TRUE(start("r1", "t1"));
  ASSERT_TRUE(start("r2", "t2"));
  const std::string billed =
      R"({"stage":"provider_http","turnId":"turn-1","creditBilled":1,"attemptId":")";
  // Times run against the sequence numbers: a at second 1 comes before b at second 2, and the b at
  // second 3 is a repeat, hence a, b.
  event("r1", 1, "model.input.recorded", billed + "b\"}", "2026-01-01T00:00:02+00:00");
  event("r1", 2, "model.input.recorded", billed + "a\"}", "2026-01-01T00:00:01+00:00");
  event("r1", 3, "model.input.recorded", billed + "b\"}", "2026-01-01T00:00:03+00:00");
  event("r1", 4, "model.input.recorded",
        R"({"stage":"provider_http","turnId":"turn-1","creditBilled":0,"attemptId":"free"})");
  event("r1", 5, "model.input.recorded",
        R"({"stage":"assembly","turnId":"turn-1","creditBilled":1,"attemptId":"early"})");
  event("r1", 6, "model.attempt.finished", billed + "other-type\"}");
  event("r1", 7, "model.input.recorded",
        R"({"stage":"provider_http","turnId":"turn-2","creditBilled":1,"attemptId":"next"})");
  event("r2", 1, "model.input.recorded", billed + "other-thread\"}");
  auto ids = list_turn_credit_attempt_ids(c_, "t1", "turn-1");
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  // The leading space makes this a different thread id, since ids are bound untrimmed; no match is
  // an empty list, not an error.
  auto none = list_turn_credit_attempt_ids(c_, " t1", "turn-1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace nuvra::domain::chat_store

#include "domain/nuvra_link/link_pushes.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::nuvra_link {
namespace {

constexpr std::int64_t kNow = 1'767'225'600'123;

PushAssistant assistant(std::string role, std::string state,
                        std::optional<std::pair<std::string, std::string>> outcome = {}) {
  return PushAssistant{role, "personal-agent:" + role, std::move(state), std::move(outcome)};
}

PushJob job(std::string id, std::string role, bool failed = false, std::string thread = {}) {
  if (thread.empty()) thread = "personal-agent:" + role;
  return PushJob{std::move(id), std::move(role), std::move(thread), failed};
}

TEST(LinkPushes, FirstLookOnlyRecords) {
  PushState state;
  EXPECT_TRUE(decide_link_pushes(state, {assistant("a", "needs_you", {{"notify", "t1"}})},
                                 {job("j1", "a")}, kNow)
                  .empty());
  EXPECT_TRUE(state.primed);
  // What the first look saw is not news later either.
  EXPECT_TRUE(decide_link_pushes(state, {assistant("a", "needs_you", {{"notify", "t1"}})},
                                 {job("j1", "a")}, kNow)
                  .empty());
}

// One look after a primed baseline of an idle assistant without outcome or jobs.
TEST(LinkPushes, ChangesAfterTheBaseline) {
  struct Case {
    const char* name;
    std::vector<PushAssistant> assistants;
    std::vector<PushJob> jobs;
    std::vector<LinkPush> expected;
  };
  const std::string long_role = "role-with-a-name-longer-than-sixteen";
  const Case cases[] = {
      {"needs you",
       {assistant("a", "needs_you")},
       {},
       {{"personal-agent:a", "a", "n:a:1767225600", "needs_you"}}},
      {"notify outcome",
       {assistant("a", "idle", {{"notify", "2026-01-01T00:00:00Z"}})},
       {},
       {{"personal-agent:a", "a", "o:a:2026-01-01T00:00", "reply"}}},
      {"other outcome recorded silently", {assistant("a", "idle", {{"done", "t2"}})}, {}, {}},
      {"completed and failed jobs",
       {assistant("a", "idle")},
       {job("j1", "a", false, "chat-1"), job("j2", "a", true, "chat-2")},
       {{"chat-1", "a", "j:j1", "reply"}, {"chat-2", "a", "j:j2", "failed"}}},
      {"needs you wins its conversation",
       {assistant("a", "needs_you")},
       {job("j1", "a"), job("j2", "b")},
       {{"personal-agent:a", "a", "n:a:1767225600", "needs_you"},
        {"personal-agent:b", "b", "j:j2", "reply"}}},
      {"last of one conversation and kind",
       {assistant("a", "idle")},
       {job("j1", "a"), job("j2", "a")},
       {{"personal-agent:a", "a", "j:j2", "reply"}}},
      {"keys cut to sixteen characters",
       {assistant(long_role, "needs_you")},
       {job("job-ééééééééééééééééé", "a")},
       {{"personal-agent:" + long_role, long_role, "n:role-with-a-name:1767225600", "needs_you"},
        {"personal-agent:a", "a", "j:job-éééééééééééé", "reply"}}},
  };
  for (const Case& c : cases) {
    PushState state;
    (void)decide_link_pushes(state, {assistant("a", "idle"), assistant(long_role, "idle")}, {},
                             kNow);
    EXPECT_EQ(decide_link_pushes(state, c.assistants, c.jobs, kNow), c.expected) << c.name;
  }
}

TEST(LinkPushes, NeedsYouAgainOnlyAfterLeavingIt) {
  PushState state;
  (void)decide_link_pushes(state, {assistant("a", "idle")}, {}, kNow);
  EXPECT_EQ(decide_link_pushes(state, {assistant("a", "needs_you")}, {}, kNow).size(), 1u);
  EXPECT_TRUE(decide_link_pushes(state, {assistant("a", "needs_you")}, {}, kNow + 4000).empty());
  EXPECT_TRUE(decide_link_pushes(state, {assistant("a", "idle")}, {}, kNow + 8000).empty());
  auto again = decide_link_pushes(state, {assistant("a", "needs_you")}, {}, kNow + 12000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].collapse_id, "n:a:1767225612");
  // The same outcome time twice is one push; a new time with another outcome none.
  EXPECT_EQ(decide_link_pushes(state, {assistant("a", "needs_you", {{"notify", "t1"}})}, {}, kNow)
                .size(),
            1u);
  EXPECT_TRUE(
      decide_link_pushes(state, {assistant("a", "needs_you", {{"notify", "t1"}})}, {}, kNow)
          .empty());
  EXPECT_TRUE(
      decide_link_pushes(state, {assistant("a", "needs_you", {{"later", "t2"}})}, {}, kNow)
          .empty());
  EXPECT_EQ(state.outcome_ats.at("a"), "t2");
}

TEST(LinkPushes, BodyKeysInOrderAndEntriesRead) {
  EXPECT_EQ(boost::json::serialize(link_push_body({"t", "a", "j:1", "reply"})),
            R"({"assistantId":"a","collapseId":"j:1","kind":"reply","threadId":"t"})");
  struct Case {
    const char* entry;
    std::optional<std::string> state;
    bool outcome;
  };
  const Case cases[] = {
      {R"({"roleId":"r","state":"needs_you","lastOutcome":{"outcome":"notify","at":"t"}})",
       "needs_you", true},
      {R"({"roleId":"r","lastOutcome":{"outcome":"notify","at":5}})", "idle", false},
      {R"({"roleId":"r","state":7,"lastOutcome":null})", "idle", false},
      {R"({"roleId":5,"state":"idle"})", std::nullopt, false},
      {R"([1])", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto read = push_assistant_from_entry(boost::json::parse(c.entry));
    ASSERT_EQ(read.has_value(), c.state.has_value()) << c.entry;
    if (!read) continue;
    EXPECT_EQ(read->state, *c.state) << c.entry;
    EXPECT_EQ(read->outcome.has_value(), c.outcome) << c.entry;
  }
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link

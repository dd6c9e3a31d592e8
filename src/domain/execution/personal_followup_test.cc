// Personal follow-up observations: outcomes by precedence, quiet hours in the user's zone,
// the pending set and the dispatch key.
#include "domain/execution/personal_followup.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::execution {
namespace {

namespace bj = boost::json;

// Checks the follow-up decision and its helpers on small contexts built in memory. The context
// builder supplies a confirmed follow-up with full coverage at a daytime hour, and each test
// changes just the members it is about, so a differing outcome can be traced to that change. The
// collector is driven to its end through a wrapper, as a caller gathering all keys would do. Times
// are fixed UTC texts, which keeps the clock out of the results.
std::int64_t utc_ms(std::string_view text) {
  return static_cast<std::int64_t>(epoch_millis(*parse_rfc3339(text)));
}

// The default time is 11:00 in Berlin, outside quiet hours, so fresh changes are dispatched unless
// a test sets something that defers them.
PersonalFollowupContext context(bj::array changes, std::string when = "2026-11-02T10:00:00Z") {
  PersonalFollowupContext c;
  c.followup_key = "mail:inbox";
  c.activation = "confirmed";
  c.time_zone = "Europe/Berlin";
  c.source_state = bj::object{{"coverage", "full"}, {"changes", std::move(changes)}};
  c.now_ms = utc_ms(when);
  return c;
}

std::vector<std::string> dedupe_keys(std::string_view changes_json, const std::set<std::string>& excluded) {
  // The span below only views this value's array, so the value has to live until the loop is done.
  // The parse result is dereferenced unchecked: the cases must be valid JSON.
  const bj::value changes = *json::parse(changes_json);
  std::span<const bj::value> rest(changes.as_array().data(), changes.as_array().size());
  std::vector<std::string> keys;
  while (auto key = collect_followup_dedupe_keys(rest, excluded)) keys.push_back(std::move(*key));
  // The collector may return nothing only once every entry has been consumed.
  EXPECT_TRUE(rest.empty());
  return keys;
}

TEST(PersonalFollowup, DedupeKeysOfTheChangesThatCount) {
  const std::set<std::string> excluded{"gmail:thread:t1"};
  // The odd shapes matter here. A sourceRef inside an array doesn't match the exclusion, so "a"
  // counts; the number 7 is no key, but the empty text is one. In the last case "Message_Removed"
  // is not a removal, so "x" is excluded, while "b" comes back twice because the collector doesn't
  // remove duplicates.
  const struct {
    std::string_view changes;
    std::vector<std::string> keys;
  } cases[] = {
      {R"([])", {}},
      {R"([{"changeKind":"message_removed","sourceRef":"gmail:thread:t1","dedupeKey":"t1:9"}])", {"t1:9"}},
      {R"([{"changeKind":"message_added","sourceRef":"gmail:thread:t1","dedupeKey":"t1:9"}])", {}},
      {R"([{"sourceRef":"gmail:thread:t1","dedupeKey":"t1:9"}])", {}},
      {R"([{"changeKind":"message_added","sourceRef":["gmail:thread:t1"],"dedupeKey":"a"}])", {"a"}},
      {R"([{"changeKind":"message_added","sourceRef":"gmail:thread:t2","dedupeKey":7}])", {}},
      {R"([{"changeKind":"message_added","sourceRef":"gmail:thread:t2"}])", {}},
      {R"([{"changeKind":"message_added","sourceRef":"gmail:thread:t2","dedupeKey":""}])", {""}},
      {R"(["t2:1", null, {"changeKind":"message_removed","dedupeKey":"r"}])", {"r"}},
      {R"([{"changeKind":"Message_Removed","sourceRef":"gmail:thread:t1","dedupeKey":"x"},
          {"changeKind":"message_added","sourceRef":"gmail:thread:t2","dedupeKey":"b"},
          {"changeKind":"message_added","sourceRef":"gmail:thread:t1","dedupeKey":"c"},
          {"changeKind":"message_removed","sourceRef":"gmail:thread:t1","dedupeKey":"d"},
          {"changeKind":"message_added","sourceRef":"gmail:thread:t3","dedupeKey":"b"}])",
       {"b", "d", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupe_keys(c.changes, excluded), c.keys) << c.changes;
  // With nothing excluded, the thread that was skipped above counts.
  EXPECT_EQ(dedupe_keys(R"([{"sourceRef":"gmail:thread:t1","dedupeKey":"k"}])", {}),
            std::vector<std::string>{"k"});
}

TEST(PersonalFollowup, OutcomesByPrecedence) {
  auto paused = context({"c1"});
  paused.activation = "paused";
  EXPECT_EQ(observe_personal_followup(paused).outcome, "paused");
  EXPECT_FALSE(observe_personal_followup(paused).observed);

  auto missing = context({"c1"});
  // Erasing the member, rather than setting it to "unavailable", covers the fallback for missing
  // coverage.
  missing.source_state.as_object().erase("coverage");
  const auto unavailable = observe_personal_followup(missing);
  EXPECT_EQ(unavailable.outcome, "sync_unavailable");
  EXPECT_TRUE(unavailable.observed);
  EXPECT_FALSE(unavailable.coverage_available);

  auto baseline = context({"c1"});
  baseline.source_state.as_object()["baseline"] = true;
  // Baseline and active run are both set, so the outcome shows which of them wins.
  baseline.active_run_status = "running";
  EXPECT_EQ(observe_personal_followup(baseline).outcome, "baseline_deferred_to_morning_brief");

  auto seen = context({"c1", "c2"});
  seen.dispatched_change_refs = {"c1", "c2"};
  const auto unchanged = observe_personal_followup(seen);
  EXPECT_EQ(unchanged.outcome, "unchanged");
  // Two entries with none fresh make 2 covered.
  EXPECT_EQ(unchanged.observation.at("coveredChangeCount"), 2);
  // Resync only matters when nothing is fresh: the same input now reads as inconclusive instead of
  // unchanged.
  seen.source_state.as_object()["resync"] = true;
  EXPECT_EQ(observe_personal_followup(seen).outcome, "history_expired_inconclusive");

  auto running = context({"c1"});
  running.active_run_status = "running";
  EXPECT_EQ(observe_personal_followup(running).outcome, "active_run_deferred");
}

TEST(PersonalFollowup, QuietHoursInTheUsersZone) {
  // Berlin is UTC+1 in November.
  struct Case {
    // The four times sit on both edges: 21:59 and 22:00 local in the evening, 07:59 and 08:00 in
    // the morning.
    std::string utc;
    std::string outcome;
  } cases[] = {{"2026-11-02T20:59:00Z", "source_change"},
               {"2026-11-02T21:00:00Z", "quiet_hours_deferred"},
               {"2026-11-02T06:59:00Z", "quiet_hours_deferred"},
               {"2026-11-02T07:00:00Z", "source_change"}};
  for (const Case& c : cases) {
    EXPECT_EQ(observe_personal_followup(context({"c1"}, c.utc)).outcome, c.outcome) << c.utc;
  }
  // This time is midnight in Berlin and would be deferred there. A zone that can't be resolved has
  // no local hour, so the change is dispatched.
  auto unknown_zone = context({"c1"}, "2026-11-02T23:00:00Z");
  unknown_zone.time_zone = "Mars/Olympus";
  EXPECT_EQ(observe_personal_followup(unknown_zone).outcome, "source_change");
}

TEST(PersonalFollowup, DispatchAndPendingSet) {
  // Of the four entries, 7 has no reference and c2 was dispatched before, which leaves c3 and c1
  // fresh and 2 covered. Pending starts as p9 and c1, gains c3, and loses both fresh ones on
  // dispatch, so p9 remains.
  auto c = context({"c3", 7, "c1", "c2"});
  c.pending_change_refs = {"p9", "c1"};
  c.dispatched_change_refs = {"c2"};
  const auto o = observe_personal_followup(c);
  ASSERT_EQ(o.outcome, "source_change");
  ASSERT_TRUE(o.dispatch);
  // The references keep the source's order, while the key on the next line is built from them
  // sorted.
  EXPECT_EQ(o.dispatch->change_refs, (std::vector<std::string>{"c3", "c1"}));
  EXPECT_EQ(o.dispatch->dispatch_key, personal_followup_dispatch_key("mail:inbox", {"c1", "c3"}));
  EXPECT_EQ(o.observation.at("pendingChangeRefs"), (bj::array{"p9"}));
  EXPECT_EQ(o.observation.at("lastChangeCount"), 2);
  EXPECT_EQ(o.observation.at("coveredChangeCount"), 2);
  EXPECT_EQ(o.observation.at("dispatchedChangeKeys"), (bj::array{"c3", "c1"}));
  EXPECT_EQ(personal_followup_dispatch_key("k", {"b", "a"}),
            personal_followup_dispatch_key("k", {"a", "b"}));
  EXPECT_EQ(personal_followup_dispatch_key("k", {"a"}).size(),
            std::string("personal-followup:k:").size() + 16);

  // Both sides of the cap: 200 pending references fit, and with 201 the list stays at 200 and the
  // flag turns true. The active run is what keeps them pending.
  for (std::size_t n : {200u, 201u}) {
    bj::array many;
    // Each number gives a distinct reference, so the pending set holds exactly n.
    for (std::size_t i = 0; i < n; ++i) many.emplace_back("r" + std::to_string(1000 + i));
    auto big = context(std::move(many));
    big.active_run_status = "running";
    const auto deferred = observe_personal_followup(big);
    EXPECT_EQ(deferred.observation.at("pendingChangeRefs").as_array().size(), 200u);
    EXPECT_EQ(deferred.observation.at("pendingTruncated").as_bool(), n == 201);
  }
}

// The Gmail sync reports change records, not references: each counts by its dedupe key, so a
// new version of a message already followed up is a change again and the same version is not.
TEST(PersonalFollowup, ChangeRecordsCountByTheirDedupeKey) {
  auto change = [](std::string key) {
    return bj::value(bj::object{{"changeKind", "message_added"},
                                {"dedupeKey", std::move(key)},
                                {"sourceRef", "gmail:app:gmail:t1:m1"}});
  };
  // The third record has no dedupe key and adds no reference; the second is already dispatched.
  // That leaves only version 2 of the first message.
  auto c = context({change("gmail:app:gmail:t1:m1:v2"), change("gmail:app:gmail:t1:m2:v1"),
                    bj::object{{"changeKind", "message_added"}}});
  c.dispatched_change_refs = {"gmail:app:gmail:t1:m2:v1"};
  const auto o = observe_personal_followup(c);
  ASSERT_EQ(o.outcome, "source_change");
  ASSERT_TRUE(o.dispatch);
  EXPECT_EQ(o.dispatch->change_refs, (std::vector<std::string>{"gmail:app:gmail:t1:m1:v2"}));
  EXPECT_EQ(o.observation.at("lastChangeCount"), 1);
}

}  // namespace
}  // namespace nuvra::domain::execution

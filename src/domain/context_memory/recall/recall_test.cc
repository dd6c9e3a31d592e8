// Readings of the user and the retrieval projection over a stored file.
#include "domain/context_memory/recall/projection.h"
#include "domain/context_memory/recall/readings.h"

#include "domain/context_memory/memory_test_support.h"

namespace nuvra::domain::context_memory::test {
namespace {

namespace bj = boost::json;
using RecallTest = MemoryTest;

std::vector<ReadingGround> grounds(std::initializer_list<std::pair<const char*, const char*>> g) {
  std::vector<ReadingGround> out;
  for (const auto& [message, day] : g) out.push_back({"quote", message, day});
  return out;
}

NuvraReadingInput reading(std::string text) {
  NuvraReadingInput in;
  in.reading = std::move(text);
  return in;
}

TEST_F(RecallTest, ReadingsAreRefusedNotedAndStrengthened) {
  const ContextMemoryStore a = account("A");
  struct Case {
    std::string text;
    std::vector<ReadingGround> found;
    std::string status;
  };
  const Case refusals[] = {
      {"short", grounds({{"m1", "2026-02-01"}, {"m2", "2026-02-02"}}),
       "Say the reading in one full sentence."},
      {"They mention anxiety disorder often", grounds({{"m1", "2026-02-01"}, {"m2", "2026-02-02"}}),
       "Do not form a view"},
      {"用户的收入很高", grounds({{"m1", "2026-02-01"}, {"m2", "2026-02-02"}}),
       "Do not form a view"},
      {"They care about race", grounds({{"m1", "2026-02-01"}, {"m2", "2026-02-02"}}),
       "Do not form a view"},
      {"Prefers short direct answers", grounds({{"m1", "2026-02-01"}, {"m2", "2026-02-01"}}),
       "A reading needs the user's own words from at least two different days."},
  };
  for (const Case& c : refusals) {
    auto r = note_user_reading(a, reading(c.text), c.found);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, "refused") << c.text;
    EXPECT_TRUE(r->reason && r->reason->starts_with(c.status)) << c.text;
  }
  EXPECT_FALSE(std::filesystem::exists(path()));

  auto noted = note_user_reading(a, reading("Prefers short direct answers"),
                                 grounds({{"m1", "2026-02-01"}, {"m2", "2026-02-02"}}));
  ASSERT_TRUE(noted) << noted.error().text();
  EXPECT_EQ(noted->status, "noted");
  EXPECT_EQ(noted->record->primary_namespace, account_scope("A"));
  EXPECT_EQ(noted->record->metadata.as_object().at("strength"), 2);
  EXPECT_EQ(reading_status(*noted->record), "active");

  auto refused = note_user_reading(a, reading("Prefers short direct answers always"), {});
  EXPECT_TRUE(refused->reason->starts_with("None of those passages were found"));
  auto strengthened = note_user_reading(a, reading("Prefers short direct answers always"),
                                        grounds({{"m2", "2026-02-02"},
                                                 {"m3", "2026-02-03"},
                                                 {"m4", "x"},
                                                 {"m5", "x"},
                                                 {"m6", "x"},
                                                 {"m7", "x"}}));
  ASSERT_TRUE(strengthened);
  EXPECT_EQ(strengthened->status, "strengthened");
  EXPECT_EQ(strengthened->record->id, noted->record->id);
  EXPECT_EQ(strengthened->record->summary, "Prefers short direct answers");
  const auto kept = reading_grounds(*strengthened->record);
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept.front().message_id, "m2");
  EXPECT_EQ(kept.back().message_id, "m7");

  // Judged wrong, a similar proposal is refused for 90 days.
  EXPECT_FALSE(judge_user_reading(a, "nope", "maybe").value());
  EXPECT_EQ(judge_user_reading(a, noted->record->id, "maybe").error().text(),
            "a reading is judged right or wrong");
  EXPECT_TRUE(judge_user_reading(a, noted->record->id, "wrong").value());
  const auto two_days = grounds({{"m8", "2026-02-05"}, {"m9", "2026-02-06"}});
  EXPECT_TRUE(note_user_reading(a, reading("Prefers short direct answers"), two_days)
                  ->reason->starts_with("The user, or what they said later"));
  clock_.advance(std::chrono::hours(24 * 91));
  EXPECT_EQ(note_user_reading(a, reading("Prefers short direct answers"), two_days)->status,
            "noted");
  EXPECT_EQ(put_memory_record(a, input("user:local", "user_reading", "t", "s", reviewed()))
                .error()
                .text(),
            "a reading of the user is recorded through note_reading");
}

TEST_F(RecallTest, NewReadingsAreLimitedPerDayAndByCapacity) {
  const ContextMemoryStore a = account("A");
  const char* topics[] = {"enjoys hiking mountains", "writes rust daily", "reads poetry books",
                          "plays chess online", "cooks italian food"};
  for (int i = 0; i < 5; ++i) {
    auto r = note_user_reading(a, reading(topics[i]),
                               grounds({{"a", "2026-02-01"}, {"b", "2026-02-02"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, i < 4 ? "noted" : "refused") << i;
  }
  EXPECT_EQ(list_user_readings(a)->size(), 4u);
}

TEST_F(RecallTest, ReadingCurrencyAndSimilarity) {
  EXPECT_TRUE(readings_similar("prefers short answers", "short answers preferred here"));
  EXPECT_FALSE(readings_similar("enjoys hiking", "writes rust"));
  NuvraContextMemoryRecord r;
  r.metadata = bj::object{{"status", "active"}, {"lastSupportedAt", "2026-01-01T10:00:00+00:00"}};
  EXPECT_TRUE(reading_is_current(r, at("2026-03-01T10:00:00+00:00")));
  EXPECT_FALSE(reading_is_current(r, at("2026-03-03T10:00:00+00:00")));
  r.metadata.as_object()["status"] = "confirmed";
  EXPECT_TRUE(reading_is_current(r, at("2030-01-01T00:00:00+00:00")));
  r.metadata.as_object()["status"] = "retired";
  EXPECT_FALSE(reading_is_current(r, at("2026-01-02T00:00:00+00:00")));
}

TEST_F(RecallTest, ProjectionRanksSelectsAndExplains) {
  const ContextMemoryStore a = account("A");
  const std::string me = account_scope("A");
  NuvraMemoryRetrievalProjectionInput in;
  EXPECT_TRUE(retrieve_memory_projection(a, false, in)->entries.empty());

  auto colour = input(
      "user:local", "user_preference", "Colour", "Blue",
      bj::object{{"management", "explicit_user_managed"},
                 {"saidOn", "2026-02-01"},
                 {"earlier", bj::array{bj::object{{"summary", "Tea"}, {"said", "2024-05-01"}}}}});
  put(a, colour);
  put(a, input("user:local", "user_preference", "Food", "Pasta", reviewed()));
  clock_.set(at("2026-01-20T10:00:00+00:00"));
  auto stale = input("project:p", "project_fact", "my favourite colour", "old");
  put(a, stale);
  clock_.set(at("2026-03-01T10:00:00+00:00"));
  auto tea = input("project:p", "project_fact", "Drink", "tea daily");
  tea.keywords = {"tea"};
  put(a, tea);
  put(a, input("project:p", "project_fact", "Secret ghp_0123456789abcdefghijABCDEFGHIJ0123456789",
               "x"));
  put(a, input("project:p", "project_fact", "drink", "coffee"));

  in.active_namespace = "project:p";
  in.fallback_namespaces = {"user:local"};
  in.query = "my favourite colour? tea";
  auto p = retrieve_memory_projection(a, false, in);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->entries.size(), 6u);
  EXPECT_EQ(p->entries[0].selection_reason, "personal_preference_recall");
  EXPECT_EQ(p->entries[1].selection_reason, "personal_preference_recall");
  // The two preferences tie on everything but their random ids.
  const auto& colour_entry = p->entries[0].title == "Colour" ? p->entries[0] : p->entries[1];
  EXPECT_EQ(colour_entry.title, "Colour");
  EXPECT_EQ(colour_entry.earlier, "Tea (2024-05-01)");
  EXPECT_EQ(colour_entry.said_on, "2026-02-01");
  EXPECT_EQ(p->entries.back().title, "my favourite colour");
  EXPECT_EQ(p->entries.back().freshness, "stale");
  EXPECT_EQ(p->omitted_count, 0u);
  for (const auto& e : p->entries) {
    if (e.title == "Drink" || e.title == "drink") {
      EXPECT_TRUE(e.conflict) << e.title;
    }
    if (e.title.starts_with("Secret")) {
      EXPECT_EQ(e.title.find("ghp_"), std::string::npos);
      EXPECT_GT(e.redaction_report.text_redactions, 0u);
    }
  }
  const std::string before = file();
  in.mark_used = true;
  ASSERT_TRUE(retrieve_memory_projection(a, false, in));
  EXPECT_NE(file(), before);
  EXPECT_EQ(stored()[0].last_used_at, "2026-03-01T10:00:00+00:00");

  in.active_namespace = account_scope("B");
  EXPECT_EQ(retrieve_memory_projection(a, false, in).error().text(), "user memory scope mismatch");
  in.active_namespace = " ";
  EXPECT_EQ(build_memory_projection({}, in).error().text(),
            "context memory activeNamespace cannot be empty");
}

TEST_F(RecallTest, NeverUsedRecordsAgeOutOfTheProjection) {
  clock_.set(at("2026-02-13T10:00:00+00:00"));
  put(unscoped(), input("project:p", "active_goal", "sixteen", "days"));
  clock_.set(at("2026-02-15T10:00:00+00:00"));
  put(unscoped(), input("project:p", "active_goal", "fourteen", "days"));
  clock_.set(at("2026-03-01T10:00:00+00:00"));
  NuvraMemoryRetrievalProjectionInput in;
  in.fallback_namespaces = {"project:p"};
  auto p = retrieve_memory_projection(unscoped(), false, in);
  ASSERT_EQ(p->entries.size(), 1u);
  EXPECT_EQ(p->entries[0].title, "fourteen");
  EXPECT_EQ(p->entries[0].selection_reason, "fallback_scope");
}

TEST_F(RecallTest, LayeredSelectionFavoursPreferencesMentionsAndReadings) {
  const ContextMemoryStore a = account("A");
  for (int i = 0; i < 10; ++i)
    put(a, input("user:local", "user_preference", fmt::format("pref {}", i), "p", reviewed()));
  put(a, input("user:local", "user_fact", "garden", "grows tomatoes", reviewed()));
  put(a, input("user:local", "user_fact", "unrelated", "nothing here", reviewed()));
  ASSERT_TRUE(note_user_reading(a, reading("loves tomatoes in summer"),
                                grounds({{"a", "2026-02-01"}, {"b", "2026-02-02"}})));
  NuvraMemoryRetrievalProjectionInput in;
  in.fallback_namespaces = {"user:local"};
  in.query = "what about tomatoes";
  in.layered = true;
  auto p = retrieve_memory_projection(a, false, in);
  ASSERT_TRUE(p) << p.error().text();
  std::map<std::string, int> reasons;
  for (const auto& e : p->entries) ++reasons[e.selection_reason];
  EXPECT_EQ(reasons["standing_preference"], 6);
  EXPECT_EQ(reasons["mentioned_in_message"], 1);
  EXPECT_EQ(reasons["reading_of_the_user"], 1);
  EXPECT_EQ(p->entries.size(), 8u);
  EXPECT_EQ(p->omitted_count, 5u);
  in.layered = false;
  in.record_kinds = {"user_reading"};
  EXPECT_EQ(retrieve_memory_projection(a, false, in)->entries.size(), 1u);
}

TEST(ReadingOrder, UnconfirmedThenFewerDistinctGroundsThenEarlierSupport) {
  auto reading = [](std::string status, bj::array grounds, std::optional<std::string> at) {
    NuvraContextMemoryRecord r;
    bj::object meta{{"grounds", std::move(grounds)}};
    if (!status.empty()) meta["status"] = status;
    if (at) meta["lastSupportedAt"] = *at;
    r.metadata = std::move(meta);
    return r;
  };
  auto ground = [](std::string quote, std::string day) {
    return bj::object{{"quote", quote}, {"messageId", "m-" + quote}, {"day", day}};
  };
  // Two grounds of one day are two distinct grounds; a repeated entry counts once.
  const bj::array two_same_day = {ground("a", "2026-01-01"), ground("b", "2026-01-01")};
  const bj::array one_twice = {ground("a", "2026-01-01"), ground("a", "2026-01-01")};
  EXPECT_EQ(reading_distinct_grounds_count(reading("", two_same_day, {})), 2u);
  EXPECT_EQ(reading_distinct_grounds_count(reading("", one_twice, {})), 1u);
  EXPECT_EQ(reading_distinct_grounds_count(reading("", bj::array{1, 2}, {})), 0u);
  const struct {
    NuvraContextMemoryRecord a, b;
    std::strong_ordering order;
  } cases[] = {
      {reading("", two_same_day, "2"), reading("confirmed", {}, "1"), std::strong_ordering::less},
      {reading("Confirmed", two_same_day, {}), reading("confirmed", {}, {}),
       std::strong_ordering::less},
      {reading("active", one_twice, "9"), reading("active", two_same_day, "1"),
       std::strong_ordering::less},
      {reading("active", {}, std::nullopt), reading("active", {}, "2026"),
       std::strong_ordering::less},
      {reading("active", {}, "2026-01-02"), reading("active", {}, "2026-01-01"),
       std::strong_ordering::greater},
      {reading("", {}, "x"), reading("active", {}, "x"), std::strong_ordering::equal},
  };
  for (const auto& c : cases) EXPECT_TRUE(reading_order(c.a, c.b) == c.order);
}

TEST(LaterTimestampText, TheGreaterTextAndTheUpdateTimeOnTies) {
  const std::string updated = "2026-01-02T00:00:00Z";
  const struct {
    std::optional<std::string> other;
    std::string later;
  } cases[] = {
      {std::nullopt, updated},
      {"2026-01-03T00:00:00Z", "2026-01-03T00:00:00Z"},
      {"2026-01-01T23:59:59Z", updated},
      {updated, updated},
      {"2026-01-02T00:00:00Z.5", "2026-01-02T00:00:00Z.5"},  // a longer text with it as prefix
      {std::string(), updated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other.value_or("<none>"));
    EXPECT_EQ(later_timestamp_text(updated, c.other), c.later);
  }
  // Equal texts give the update time itself.
  const std::optional<std::string> same = updated;
  EXPECT_EQ(&later_timestamp_text(updated, same), &updated);
}

}  // namespace
}  // namespace nuvra::domain::context_memory::test

namespace nuvra::domain::context_memory::test {
namespace {

NuvraContextMemoryRecord ranked(std::string scope, std::string kind) {
  NuvraContextMemoryRecord r;
  r.primary_namespace = std::move(scope);
  r.record_kind = std::move(kind);
  return r;
}

TEST(MemoryStanding, RanksByScopeAndKind) {
  struct Case {
    std::string scope;
    std::string kind;
    int rank;
  };
  const Case cases[] = {
      {"user:local", "user_preference", 0},
      {"user:local", "user_fact", 1},
      {"user:local", "user_reading", 3},
      {"project:p", "user_reading", 3},
      {"project:p", "user_preference", 2},
      // "user:" alone is not a user's scope name, and the prefix is case-sensitive.
      {"user", "user_preference", 2},
      {"User:local", "user_preference", 2},
      {"user:x", "User_Preference", 1},
      {"", "project_fact", 2},
  };
  for (const Case& c : cases) {
    const NuvraContextMemoryRecord r = ranked(c.scope, c.kind);
    EXPECT_EQ(memory_standing_rank(r), c.rank) << c.scope << " " << c.kind;
    EXPECT_EQ(memory_recall_layer(r), c.rank) << c.scope << " " << c.kind;
  }
}

TEST(MemoryStanding, TokensAreSortedAndDistinct) {
  using Tokens = std::vector<std::string>;
  EXPECT_EQ(memory_tokens("World hello, HELLO world"), (Tokens{"hello", "world"}));
  EXPECT_EQ(memory_tokens("项目计划 a 项目"), (Tokens{"a", "目计", "计划", "项目"}));
  // Short and common words stay: nothing is filtered out.
  EXPECT_EQ(memory_tokens("the a of"), (Tokens{"a", "of", "the"}));
  EXPECT_EQ(memory_tokens(" \t"), Tokens{});
}

TEST(MemoryStanding, RelevanceCountsDistinctQueryTokensInTheRecord) {
  NuvraContextMemoryRecord r = ranked("user:local", "user_fact");
  r.title = "Morning tea";
  r.summary = "Drinks green tea";
  r.keywords = {"kettle", "项目计划"};
  struct Case {
    std::optional<std::string> query;
    std::size_t relevance;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {std::string(" \u3000"), 0},
      {std::string("tea"), 1},
      {std::string("tea TEA tea green"), 2},
      {std::string("the tea"), 1},
      {std::string("kettle morning drinks"), 3},
      {std::string("计划"), 1},
      {std::string("coffee"), 0},
      // The texts are separated by spaces, so words never run together across them.
      {std::string("teadrinks"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory_relevance(r, c.query), c.relevance) << c.query.value_or("(none)");
  }
  r.summary = "";
  r.keywords.clear();
  EXPECT_EQ(memory_relevance(r, std::string("tea")), 1u);
}

}  // namespace
}  // namespace nuvra::domain::context_memory::test

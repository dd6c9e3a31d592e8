// Tidy proposals: which records they propose to merge or remove, their file, listing only
// current items, applying with a digest record, and dismissing.
#include "domain/context_memory/tidy.h"

#include "domain/context_memory/memory_test_support.h"

namespace nuvra::domain::context_memory::test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using TidyTest = MemoryTest;

// Checks the tidy rules on hand-built records at a fixed time, then the whole cycle through the
// store: refresh, list, apply and dismiss, with a test clock moved forward to age proposals and
// edits. The last test covers only the JSON form of an item. This helper fills a record so that
// each case states just the fields the rules look at; created_at is set to the same moment as
// updated_at.
NuvraContextMemoryRecord rec(std::string id, std::string kind, std::string summary,
                             std::string updated, std::optional<std::int64_t> max_age = 365,
                             std::optional<std::string> last_used = std::nullopt) {
  NuvraContextMemoryRecord r;
  r.id = std::move(id);
  r.primary_namespace = "project:p";
  r.record_kind = std::move(kind);
  r.title = "t";
  r.summary = std::move(summary);
  r.updated_at = std::move(updated);
  r.created_at = r.updated_at;
  r.retention_policy.max_age_days = max_age;
  r.retention_policy.max_records = 1000;
  r.searchable = true;
  r.last_used_at = std::move(last_used);
  return r;
}

TEST_F(TidyTest, ItemsMergeDuplicatesAndRemoveUnusedRecords) {
  // All ages below are counted back from this instant.
  const Timestamp t = at("2026-03-01T10:00:00+00:00");
  // No bytes leave the starting value 5381, which is 1505 in hexadecimal.
  EXPECT_EQ(tidy_string_hash(""), "0000000000001505");
  // Each record probes one rule. "long" and "short" differ in case and spacing only. "eleven" and
  // "twelve" both occur inside "host", but just the second reaches the 12 characters containment
  // needs. "used91" and "used89" were last used 91 and 89 days ago, on either side of the 90-day
  // limit. "aging" and "young" are 6 and 4 days old against half of a 10-day maximum. "fact" is
  // years old but is about the user.
  const std::vector<NuvraContextMemoryRecord> records = {
      rec("long", "project_fact", "Ships  on FRIDAY", "2026-02-28T00:00:00+00:00"),
      rec("short", "project_fact", "ships on friday", "2026-02-27T00:00:00+00:00"),
      rec("eleven", "project_fact", "abcdefghijk", "2026-02-28T00:00:00+00:00"),
      rec("host", "project_fact", "xx abcdefghijk yy abcdefghijkl zz", "2026-02-28T00:00:00+00:00"),
      rec("twelve", "project_fact", "abcdefghijkl", "2026-02-28T00:00:00+00:00"),
      rec("fact", "user_fact", "likes tea", "2020-01-01T00:00:00+00:00", std::nullopt),
      rec("used91", "project_fact", "a", "2025-01-01T00:00:00+00:00", 365,
          "2025-11-30T10:00:00+00:00"),
      rec("used89", "project_fact", "b", "2025-01-01T00:00:00+00:00", 365,
          "2025-12-02T10:00:00+00:00"),
      rec("aging", "project_fact", "c", "2026-02-23T10:00:00+00:00", 10),
      rec("young", "project_fact", "d", "2026-02-25T10:00:00+00:00", 10),
  };
  const auto items = build_tidy_items(records, "project:p", t);
  std::vector<std::string> got;
  for (const auto& i : items) {
    std::string line = i.action + ":" + i.reason + ":";
    for (const auto& r : i.records) line += r.id + ",";
    got.push_back(line);
  }
  // Merges come first, ordered by the kept summary's length: "host" has 33 characters and "long"
  // has 16. The removals have one-character summaries, so the more recently active "aging"
  // precedes "used91".
  EXPECT_EQ(got,
            (std::vector<std::string>{"merge:duplicate:host,twelve,", "merge:duplicate:long,short,",
                                      "remove:unused:aging,", "remove:unused:used91,"}));
  EXPECT_EQ(items[1].keep_id, "long");
  // The kept id leads the hashed text, followed by the sorted duplicates.
  EXPECT_EQ(items[1].item_id, "merge-" + tidy_string_hash("long|short"));
  EXPECT_EQ(items[3].item_id, "remove-" + tidy_string_hash("used91"));

  // Forty old records with different summaries. "s1" is part of "s10", but far below 12
  // characters, so nothing merges and there are forty removals to cut to thirty.
  std::vector<NuvraContextMemoryRecord> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(rec(fmt::format("old{}", i), "project_fact", fmt::format("s{}", i),
                       "2025-01-01T00:00:00+00:00"));
  EXPECT_EQ(build_tidy_items(many, "project:p", t).size(), 30u);
}

TEST_F(TidyTest, ProposalsAreKeptAWeekThenRebuilt) {
  // The two summaries match once case and the doubled space are normalized, which gives the single
  // merge item expected below.
  put(unscoped(), input("project:p", "project_fact", "a", "same words"));
  put(unscoped(), input("project:p", "project_fact", "b", "Same  Words"));
  auto first = refresh_tidy_proposal(unscoped(), "project:p");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, "pending");
  EXPECT_TRUE(first->proposal_id.starts_with("tidy-shared-"));
  ASSERT_EQ(first->items.size(), 1u);
  const fs::path file_path = tidy_proposal_path(unscoped(), "project:p");
  EXPECT_EQ(file_path.parent_path().filename(), "digests");
  // The file is indented and starts with proposalId, as the record's field order puts it first.
  EXPECT_TRUE(nuvra::testing::read_file(file_path).starts_with("{\n  \"proposalId\": "));
  // A wrong id is reported as success but must leave the status alone.
  ASSERT_TRUE(dismiss_tidy_proposal(unscoped(), "project:p", "wrong"));
  EXPECT_EQ(load_tidy_proposal(unscoped(), "project:p")->status, "pending");
  ASSERT_TRUE(dismiss_tidy_proposal(unscoped(), "project:p", first->proposal_id));
  // After six days the dismissed proposal is still returned as it is. One more day reaches the
  // seven-day limit, and the same records are proposed again under a new id.
  clock_.advance(std::chrono::hours(24 * 6));
  EXPECT_EQ(refresh_tidy_proposal(unscoped(), "project:p")->status, "dismissed");
  clock_.advance(std::chrono::hours(24));
  auto rebuilt = refresh_tidy_proposal(unscoped(), "project:p");
  EXPECT_NE(rebuilt->proposal_id, first->proposal_id);
  EXPECT_EQ(rebuilt->status, "pending");

  // Cut JSON must read as no proposal and not as an error.
  nuvra::testing::write_file(file_path, "{\"proposalId\":");
  EXPECT_FALSE(load_tidy_proposal(unscoped(), "project:p"));
}

TEST_F(TidyTest, ApplyMergesSkipsEditedRecordsAndLeavesADigest) {
  const ContextMemoryStore a = account("A");
  // First pair: same words in different case, with one keyword each, so the merge has something to
  // bring over.
  auto keep = input("project:p", "project_fact", "a", "the deploy happens on friday evenings");
  keep.keywords = {"deploy"};
  auto k = put(a, keep);
  auto dup = input("project:p", "project_fact", "b", "The deploy happens on Friday evenings");
  dup.keywords = {"friday"};
  auto d = put(a, dup);
  put(a, input("project:p", "project_fact", "c", "other words here"));
  put(a, input("project:p", "project_fact", "c2", "Other  words here"));
  auto p = refresh_tidy_proposal(a, "project:p");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->items.size(), 2u);
  EXPECT_EQ(list_tidy_proposals(a, {"project:p"})->size(), 1u);

  // The second pair is edited after the proposal: its item is no longer current.
  const NuvraMemoryTidyItem& edited = p->items[0].keep_id == k.id ? p->items[1] : p->items[0];
  // The two items are told apart by the kept id, so the test does not depend on their order in the
  // proposal.
  const NuvraMemoryTidyItem& merge = p->items[0].keep_id == k.id ? p->items[0] : p->items[1];
  clock_.advance(std::chrono::seconds(5));
  auto touch = input("project:p", "project_fact", "c", "other words here");
  // records[0] is the kept record, so this rewrites the duplicate. The clock was moved first to
  // give it a new updated_at, which is what the staleness check compares.
  touch.id = edited.records[1].id;
  put(a, touch);
  // An empty list of namespaces means every namespace that visible records use.
  auto listed = list_tidy_proposals(a, {});
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).items.size(), 1u);

  // An account's scope key is a hash, so an id with "shared" fails on its prefix before any
  // proposal is looked up. The next call has the right prefix and fails on the id itself.
  EXPECT_EQ(apply_memory_tidy_proposal(a, {"project:p", "tidy-shared-x", {}}).error().text(),
            "user memory scope mismatch");
  EXPECT_EQ(apply_memory_tidy_proposal(a, {"project:p", "tidy-" + tidy_scope_key(a) + "-x", {}})
                .error()
                .text(),
            "memory tidy proposal not found");
  // Both items are selected: the untouched one is applied and the edited one is counted as
  // skipped, without failing the call.
  auto applied =
      apply_memory_tidy_proposal(a, {"project:p", p->proposal_id, {merge.item_id, edited.item_id}});
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->applied, 1u);
  EXPECT_EQ(applied->skipped, 1u);
  EXPECT_EQ(applied->removed_ids, std::vector<std::string>{d.id});
  bool digest = false;
  for (const auto& r : stored()) {
    EXPECT_NE(r.id, d.id);
    if (r.id == k.id) {
      // The kept record's own keyword stays first and the duplicate's is appended.
      EXPECT_EQ(r.keywords, (std::vector<std::string>{"deploy", "friday"}));
      EXPECT_EQ(r.metadata.at("tidyMergedFrom"), bj::array{bj::string(d.id)});
    }
    if (r.record_kind == "memory_digest") {
      digest = true;
      // The total counts the items in the proposal, not those selected.
      EXPECT_EQ(r.summary, "Applied 1 of 2 proposed changes.");
      EXPECT_EQ(r.namespaces, (std::vector<std::string>{"memory:digest", account_scope("A")}));
      EXPECT_FALSE(r.searchable);
    }
  }
  EXPECT_TRUE(digest);
  // The first apply closed the proposal, so even an empty selection is refused.
  EXPECT_EQ(apply_memory_tidy_proposal(a, {"project:p", p->proposal_id, {}}).error().text(),
            "memory tidy proposal is no longer pending");
  // The id passes the scope check, so the blank namespace is what gets reported, before the closed
  // status is seen.
  EXPECT_EQ(apply_memory_tidy_proposal(a, {" ", p->proposal_id, {}}).error().text(),
            "context memory namespace cannot be empty");
}

// An item's own form: "keepId" is left out when absent, unknown keys are dropped, "records" is
// required even beside a kept record, and the five values may come as an array.
TEST(TidyItemRecordTest, ReadsAndWritesItsOwnForm) {
  // `out` is the item written back as JSON, or the error text when `in` does not read.
  struct Case {
    std::string in, out;
  };
  // Error columns count from 1. A missing field is noticed at the closing brace, so the column
  // equals the text's length, here 60 and 43. A repeated key is noticed at the end of its second
  // name, column 22.
  const std::vector<Case> cases = {
      {R"({"itemId":"i","action":"merge","reason":"same","records":[]})",
       R"({"itemId":"i","action":"merge","reason":"same","records":[]})"},
      {R"({"records":[],"keepId":null,"reason":"same","action":"merge","itemId":"i"})",
       R"({"itemId":"i","action":"merge","reason":"same","records":[]})"},
      {R"({"itemId":"i","action":"merge","reason":"same","keepId":"k","records":[],"score":3})",
       R"({"itemId":"i","action":"merge","reason":"same","keepId":"k","records":[]})"},
      {R"(["i","merge","same","k",[]])",
       R"({"itemId":"i","action":"merge","reason":"same","keepId":"k","records":[]})"},
      {R"({"itemId":"i","action":"merge","reason":"same","keepId":"k"})",
       "missing field `records` at line 1 column 60"},
      {R"({"itemId":"i","reason":"same","records":[]})",
       "missing field `action` at line 1 column 43"},
      {R"({"itemId":"i","itemId":"j","action":"a","reason":"r","records":[]})",
       "duplicate field `itemId` at line 1 column 22"},
      {R"("i")",
       "invalid type: string \"i\", expected struct NuvraMemoryTidyItem at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto item = from_json_text<NuvraMemoryTidyItem>(c.in);
    EXPECT_EQ(item ? to_json_text(*item) : item.error().text(), c.out) << c.in;
  }
  // An item without a kept id must survive writing and reading unchanged, with its nested record.
  NuvraMemoryTidyItem held{"i",
                           "merge",
                           "same",
                           std::nullopt,
                           {rec("k", "project_fact", "Kept", "2026-02-28T00:00:00+00:00")}};
  const std::string text = to_json_text(held);
  EXPECT_EQ(text.find("keepId"), std::string::npos) << text;
  auto back = from_json_text<NuvraMemoryTidyItem>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, held);
}

}  // namespace
}  // namespace nuvra::domain::context_memory::test

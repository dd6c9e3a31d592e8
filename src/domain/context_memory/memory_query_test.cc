// Query paging and filters, conflicts and their resolution, and the candidate review.
#include "domain/context_memory/memory_query.h"

#include "domain/context_memory/candidate_review.h"
#include "domain/context_memory/memory_test_support.h"

namespace nuvra::domain::context_memory::test {
namespace {

namespace bj = boost::json;
using QueryTest = MemoryTest;

// Runs queries, conflict handling and candidate review against the fixture's store, mostly by
// putting records in, calling the function under test and checking its result or the stored
// records. The fixture clock matters: tests that rely on age move it between puts, since order,
// older and newer, and expiry follow from it. Steps within a test build on each other, because
// records and declarations left by one call decide what the next may do.
TEST_F(QueryTest, PagesNewestFirstWithBoundedLimits) {
  for (int i = 0; i < 30; ++i) {
    // Each record gets its own second, which makes r29 the newest and the page order certain.
    clock_.advance(std::chrono::seconds(1));
    put(unscoped(), input("org:o", "project_fact", fmt::format("r{:02}", i), "s"));
  }
  // A thirty-first record that counts only when include_unsearchable is set; the paging cases
  // below still expect 30 matches.
  auto hidden = input("org:o", "project_fact", "hidden", "s");
  hidden.searchable = false;
  put(unscoped(), hidden);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
    std::size_t page;
    std::uint64_t applied;
  };
  // Columns are limit, offset, page size and applied limit. A limit of 500 is applied as 100 yet
  // returns the 30 records there are; offset 25 leaves 5; offset 30 gives an empty page while the
  // applied limit stays 5.
  const Case cases[] = {{std::nullopt, 0, 20, 20}, {0, 0, 1, 1},  {500, 0, 30, 100},
                        {std::nullopt, 25, 5, 20}, {5, 30, 0, 5}, {100, 0, 30, 100}};
  for (const Case& c : cases) {
    NuvraContextMemoryQuery q;
    q.limit = c.limit;
    q.offset = c.offset;
    auto r = query_context_memory(unscoped(), q);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->records.size(), c.page);
    EXPECT_EQ(r->matched_count, 30u);
    EXPECT_EQ(r->limit, c.applied);
  }
  auto all = query_context_memory(unscoped(), {});
  EXPECT_EQ(all->records.front().title, "r29");
  NuvraContextMemoryQuery q;
  q.include_unsearchable = true;
  EXPECT_EQ(query_context_memory(unscoped(), q)->matched_count, 31u);
}

TEST_F(QueryTest, FiltersByTextKindsSourceAndNamespace) {
  auto beans = input("project:x", "user_fact", "Drinks", "morning");
  // "Drinks" holds the searched word only in this keyword and "Taste" only in its summary, so the
  // text search has to look in both places.
  beans.keywords = {"coffee beans"};
  put(unscoped(), beans);
  put(unscoped(), input("org:o", "user_preference", "Taste", "likes COFFEE"));
  auto ref = input("user:u", "user_fact", "Ref", "tea");
  // The primary namespace is user:u, so a project:x filter can find this record only through its
  // additional namespaces.
  ref.namespaces = {"project:x"};
  ref.source_refs = NuvraContextMemorySourceRefs{};
  ref.source_refs->project_id = "p1";
  put(unscoped(), ref);
  auto titles = [&](NuvraContextMemoryQuery q) {
    std::vector<std::string> out;
    auto result = query_context_memory(unscoped(), q);
    EXPECT_TRUE(result) << result.error().text();
    if (!result) return out;
    for (const auto& r : result->records) out.push_back(r.title);
    // The clock stands still between these puts, so titles are sorted to keep the expectations
    // free of result order.
    std::sort(out.begin(), out.end());
    return out;
  };
  NuvraContextMemoryQuery q;
  q.text = "Coffee";
  EXPECT_EQ(titles(q), (std::vector<std::string>{"Drinks", "Taste"}));
  q.text = "  ";
  EXPECT_EQ(titles(q).size(), 3u);
  q = {};
  // A spelling with capitals and a space must reach the stored user_preference through
  // normalisation.
  q.record_kinds = {"User Preference"};
  EXPECT_EQ(titles(q), (std::vector<std::string>{"Taste"}));
  q = {};
  q.source_refs = NuvraContextMemorySourceRefs{};
  q.source_refs->project_id = "p1";
  EXPECT_EQ(titles(q), (std::vector<std::string>{"Ref"}));
  // A blank reference is no condition, so all three records return, including the two without any
  // source project.
  q.source_refs->project_id = " ";
  EXPECT_EQ(titles(q).size(), 3u);
  q = {};
  q.namespaces = {"project:x"};
  EXPECT_EQ(titles(q), (std::vector<std::string>{"Drinks", "Ref"}));
  // Asking for another account's scope is an error, not an empty result.
  q.namespaces = {account_scope("B")};
  EXPECT_EQ(query_context_memory(account("A"), q).error().text(), "user memory scope mismatch");
}

TEST_F(QueryTest, ConflictsPairAndResolve) {
  auto ns = account_scope("A");
  clock_.advance(std::chrono::seconds(1));
  // The two titles differ in case and spacing and the kinds are fact and preference, yet they
  // count as one matter. The clock steps settle which is older.
  auto older = put(account("A"), input(ns, "user_fact", "Home  City", "Berlin", reviewed()));
  clock_.advance(std::chrono::seconds(1));
  auto newer = put(account("A"), input(ns, "user_preference", "home city", "Paris", reviewed()));
  // The summaries "x y" and "X  Y" compare equal, so this pair says the same thing twice and is no
  // conflict.
  put(account("A"), input(ns, "user_fact", "Same", "x y", reviewed()));
  put(account("A"), input(ns, "user_fact", "same", "X  Y", reviewed()));
  // Same title and different summaries, but project_fact and active_goal belong to different
  // families, so these do not pair either.
  put(account("A"), input("project:p", "project_fact", "Goal", "a"));
  put(account("A"), input("project:p", "active_goal", "Goal", "b"));

  auto pairs = list_memory_conflicts(account("A"), {});
  ASSERT_TRUE(pairs) << pairs.error().text();
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_EQ((*pairs)[0].older.id, older.id);
  EXPECT_EQ((*pairs)[0].newer.id, newer.id);

  // Actions are matched exactly, so the capital letter is refused. The refusal writes nothing,
  // which leaves the conflict in place for the next call.
  NuvraMemoryConflictResolveInput in{"Merge", older.id, newer.id, std::nullopt};
  EXPECT_EQ(resolve_memory_conflict(account("A"), in).error().text(),
            "unknown conflict action: Merge");
  in.action = "both";
  ASSERT_TRUE(resolve_memory_conflict(account("A"), in));
  EXPECT_TRUE(list_memory_conflicts(account("A"), {})->empty());
  for (const auto& r : stored()) {
    if (r.id == older.id) {
      EXPECT_EQ(r.metadata.as_object().at("distinctFrom"), bj::array({bj::string(newer.id)}));
    }
  }
  // The declarations stored by the first call make the same request fail the conflict test the
  // second time.
  EXPECT_EQ(resolve_memory_conflict(account("A"), in).error().text(),
            "these memories do not conflict");
  // Null metadata turns into an object on the first call; the second finds "x" already listed and
  // leaves a single entry.
  bj::value meta = nullptr;
  add_distinct_from(meta, "x");
  add_distinct_from(meta, "x");
  EXPECT_EQ(meta, bj::parse(R"({"distinctFrom":["x"]})"));
  // The lookup comes before the conflict test, so an unknown id gives this message even though the
  // other record exists.
  in.keep_id = "nope";
  EXPECT_EQ(resolve_memory_conflict(account("A"), in).error().text(), "memory not found");
}

TEST_F(QueryTest, MergeJoinsOlderFirstAndRenewsExpiry) {
  auto a = put(unscoped(), input("project:p", "active_goal", "Ship", "first"));
  clock_.advance(std::chrono::hours(24));
  auto b = put(unscoped(), input("project:p", "active_goal", "ship", "second"));
  clock_.advance(std::chrono::hours(24));
  // Keeps b, the newer record, while the summary must still begin with the text of a. This shows
  // that the order follows age and not which record is kept.
  auto r = resolve_memory_conflict(unscoped(), {"merge", b.id, a.id, std::nullopt});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->kept.summary, "first\n\nsecond");
  EXPECT_EQ(r->removed_id, a.id);
  // Counted from the merge, which happens a day after b was stored, so the date is later than the
  // one b would have had from its own put.
  EXPECT_EQ(r->kept.expires_at, "2026-04-02T10:00:00+00:00");
  EXPECT_EQ(metadata_text(r->kept.metadata, "conflictResolution"), "merge");
  ASSERT_EQ(stored().size(), 1u);

  // Record b is now the only one stored, and its joined summary differs from "third", so the same
  // title conflicts again.
  auto c = put(unscoped(), input("project:p", "active_goal", "Ship", "third"));
  // A supplied summary replaces the joined text and is cut from 700 to 600 characters.
  auto chosen = resolve_memory_conflict(unscoped(), {"merge", c.id, b.id, std::string(700, 'z')});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->kept.summary, std::string(600, 'z'));
  auto d = put(unscoped(), input("project:p", "active_goal", "Ship", "fourth"));
  // With keep, the summary of d stays untouched and c is removed, leaving one record in the store.
  auto kept = resolve_memory_conflict(unscoped(), {"keep", d.id, c.id, std::nullopt});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kept.summary, "fourth");
  EXPECT_EQ(kept->removed_id, c.id);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(QueryTest, ReviewConfirmsMergesAndForgets) {
  // A legacy user candidate confirmed into the user's namespace as a user fact.
  MemoryCandidateProposal p;
  p.primary_namespace = "user:local";
  p.target_scope = "user";
  p.target_record_kind = "user_fact";
  p.title = "Editor";
  p.summary = "Uses vim";
  p.proposal_origin = "import";
  auto proposed = propose_memory_candidate(account("A"), p);
  ASSERT_TRUE(proposed) << proposed.error().text();
  const std::string cid = proposed->candidate.id;

  // The action is accepted despite its spaces and capital. The request names project_fact together
  // with the user scope, and the resulting memory is still a user_fact.
  NuvraMemoryCandidateReviewInput in{cid,    " Confirm ", std::nullopt, "project_fact",
                                     "user", std::nullopt};
  auto confirmed = review_memory_candidate(account("A"), in);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(confirmed->action, "confirm");
  EXPECT_EQ(confirmed->message, "Memory candidate confirmed");
  const auto& memory = *confirmed->memory;
  EXPECT_EQ(memory.record_kind, "user_fact");
  EXPECT_TRUE(memory.id.starts_with("ctxmem-approved-"));
  // The proposal named user:local; the confirmed memory carries the scope of the reviewing account
  // instead, plus a namespace made from its kind.
  EXPECT_EQ(memory.namespaces, (std::vector<std::string>{account_scope("A"), "memory:user_fact"}));
  EXPECT_TRUE(memory.searchable);
  EXPECT_EQ(metadata_text(memory.metadata, "reviewAction"), "confirm");
  EXPECT_EQ(metadata_text(memory.metadata, "reviewedCandidateId"), cid);
  EXPECT_EQ(metadata_text(confirmed->candidate->metadata, "candidateStatus"), "confirmed");

  struct Case {
    NuvraMemoryCandidateReviewInput in;
    std::string error;
  };
  // Each row breaks one requirement and must get its own message. The row with memory.id points at
  // the memory just approved, which exists but is not a candidate, so it differs from the unknown
  // id "nope".
  const Case cases[] = {
      {{cid, "confirm", std::nullopt, std::nullopt, "role", std::string(129, 'r')},
       "invalid targetRoleId"},
      {{cid, "confirm", std::nullopt, std::nullopt, "project", "r1"},
       "targetRoleId needs targetScope role"},
      {{cid, "merge", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "merge requires targetRecordId"},
      {{cid, "merge", "missing", std::nullopt, std::nullopt, std::nullopt},
       "target memory not found: missing"},
      {{cid, "explode", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "unsupported memory candidate review action"},
      {{memory.id, "confirm", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "review target must be a memory_candidate"},
      {{"nope", "confirm", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "memory candidate not found: nope"},
      {{" ", "confirm", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "context memory id cannot be empty"},
  };
  for (const Case& c : cases) {
    auto r = review_memory_candidate(account("A"), c.in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }

  // Merge of two long summaries keeps 600 characters and says it was cut.
  auto target = put(account("A"),
                    input("user:local", "user_fact", "Long", std::string(500, 't'), reviewed()));
  p.title = "Long note";
  p.summary = std::string(500, 'c');
  auto second = propose_memory_candidate(account("A"), p);
  ASSERT_TRUE(second);
  auto merged = review_memory_candidate(account("A"), {second->candidate.id, "merge", target.id,
                                                       std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(merged) << merged.error().text();
  // The two 500-character summaries cannot fit in 600, and the leading ellipsis shows that text is
  // dropped from the front. The ellipsis counts as one character of the 600, though it takes
  // several bytes in UTF-8, hence char_count and not size.
  EXPECT_EQ(char_count(merged->memory->summary), 600u);
  EXPECT_TRUE(merged->memory->summary.starts_with("…"));
  EXPECT_EQ(merged->memory->metadata.as_object().at("summaryTruncated"), true);

  // The merged candidate can still be reviewed, and forgetting it removes the record, so the
  // result holds neither a memory nor a candidate.
  auto forgot = review_memory_candidate(account("A"), {second->candidate.id, "forget", std::nullopt,
                                                       std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(forgot);
  EXPECT_EQ(forgot->message, "Memory removed");
  EXPECT_FALSE(forgot->memory);
  EXPECT_FALSE(forgot->candidate);
  for (const auto& r : stored()) EXPECT_NE(r.id, second->candidate.id);
}

TEST_F(QueryTest, ObservedConnectionMemoryNeedsAnActiveGrant) {
  MemoryCandidateProposal p;
  p.primary_namespace = "user:local";
  p.target_scope = "user";
  p.target_record_kind = "user_fact";
  p.title = "Seen";
  p.summary = "In mail";
  // Unlike the imported candidate of the previous test, this one is inferred by a model and tied
  // to a connection, and confirming it is refused for want of a source grant.
  p.proposal_origin = "model_inferred";
  p.source_refs.connection_instance_id = "ci";
  auto proposed = propose_memory_candidate(account("A"), p);
  ASSERT_TRUE(proposed);
  const std::string cid = proposed->candidate.id;
  auto r = review_memory_candidate(
      account("A"), {cid, "confirm", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(r.error().text(), "source grant unavailable for observed user memory");
  // Ignoring needs no grant and still works after the refused confirm, so that refusal did not
  // close the candidate.
  auto ignored = review_memory_candidate(
      account("A"), {cid, "ignore", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(ignored) << ignored.error().text();
  EXPECT_EQ(metadata_text(ignored->candidate->metadata, "candidateStatus"), "ignored");
}

}  // namespace
}  // namespace nuvra::domain::context_memory::test

// Put, delete and use marking against the stored file, and the candidate proposal.
#include "domain/context_memory/memory_writes.h"

#include "domain/context_memory/memory_test_support.h"

namespace nuvra::domain::context_memory::test {
namespace {

namespace bj = boost::json;
using WritesTest = MemoryTest;

TEST_F(WritesTest, PutCreatesThenReplacesKeepingCreation) {
  auto first = put(unscoped(), input("org:o", "project_fact", "T", "one"));
  EXPECT_TRUE(first.id.starts_with("ctxmem-"));
  EXPECT_EQ(first.id.size(), 7u + 36u);
  EXPECT_EQ(first.retention_policy, (NuvraContextMemoryRetentionPolicy{365, 2000, true, true}));
  EXPECT_EQ(first.expires_at, "2027-03-01T10:00:00+00:00");
  clock_.advance(std::chrono::hours(1));
  auto in = input("org:o", "project_fact", "T", "two");
  in.id = " " + first.id + " ";
  auto second = put(unscoped(), in);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, "2026-03-01T11:00:00+00:00");
  const auto records = stored();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].created_at, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(records[0].updated_at, "2026-03-01T11:00:00+00:00");
  EXPECT_EQ(records[0].summary, "two");
}

TEST_F(WritesTest, PutResolvesNamespacesAndDerivesRetention) {
  auto in = input("user:local", "User Fact", "T", "S", reviewed());
  in.namespaces = {" ", "project:p", "project:p", "user:local"};
  auto r = put(account("A"), in);
  EXPECT_EQ(r.primary_namespace, account_scope("A"));
  EXPECT_EQ(r.namespaces, (std::vector<std::string>{"project:p", account_scope("A")}));
  EXPECT_EQ(r.record_kind, "user_fact");
  EXPECT_FALSE(r.expires_at);

  in = input("project:p", "project_fact", "T", "S");
  in.namespaces = {"org:o"};
  r = put(unscoped(), in);
  EXPECT_EQ(r.namespaces, (std::vector<std::string>{"project:p", "org:o"}));

  r = put(unscoped(), input("connection:c", "odd kind", "T", "S"));
  EXPECT_EQ(r.record_kind, "odd kind");
  EXPECT_EQ(r.retention_policy, (NuvraContextMemoryRetentionPolicy{90, 500, true, false}));

  in = input("user:local", "user_fact", "T", "S", reviewed());
  in.id = "ctxmem-chat:9";
  EXPECT_EQ(put(account("A"), in).id, account_scope("A") + ":ctxmem-chat:9");

  in = input("org:o", "user_fact", "T", "S");
  in.searchable = false;
  EXPECT_FALSE(put(unscoped(), in).searchable);
}

TEST_F(WritesTest, PutRefusalsLeaveTheFileByteForByte) {
  put(account("A"), input("user:local", "user_fact", "T", "S", reviewed()));
  const std::string before = file();
  struct Case {
    ContextMemoryStore store;
    NuvraContextMemoryPutInput in;
    std::string error;
  };
  const Case cases[] = {
      {account("A"), input(" ", "user_fact", "T", "S"),
       "context memory primaryNamespace cannot be empty"},
      {account("A"), input("org:o", " ", "T", "S"), "context memory recordKind cannot be empty"},
      {account("A"), input("org:o", "user_fact", "", "S"), "context memory title cannot be empty"},
      {account("A"), input("org:o", "user_fact", "T", "\n"),
       "context memory summary cannot be empty"},
      {account("A"), input(account_scope("B"), "user_fact", "T", "S", reviewed()),
       "user memory scope mismatch"},
      {account("A"), input("user:local", "user_fact", "T", "S", bj::object{}),
       "observed user facts require a reviewed memory candidate"},
      {account("A"), input("user:local", "user_fact", "T", "S", bj::array{}),
       "observed user facts require a reviewed memory candidate"},
      {unscoped(), input("org:o", "User Reading", "T", "S"),
       "a reading of the user is recorded through note_reading"},
  };
  for (const Case& c : cases) {
    auto r = put_memory_record(c.store, c.in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(file(), before) << c.error;
  }
  auto ok_review =
      input("user:local", "user_fact", "T2", "S", bj::object{{"reviewAction", "confirm"}});
  EXPECT_TRUE(put_memory_record(account("A"), ok_review));
  EXPECT_TRUE(put_memory_record(account("A"), input("user:local", "memory_candidate", "T", "S")));
}

TEST_F(WritesTest, AnotherUsersRecordIdIsNeitherReplacedNorDeleted) {
  auto theirs = put(account("B"), input("user:local", "user_fact", "T", "S", reviewed()));
  const std::string before = file();
  auto in = input("org:o", "project_fact", "T", "S");
  in.id = theirs.id;
  EXPECT_EQ(put_memory_record(account("A"), in).error().text(), "user memory scope mismatch");
  EXPECT_EQ(delete_memory_record(account("A"), theirs.id).error().text(),
            "user memory scope mismatch");
  EXPECT_FALSE(delete_memory_record(account("A"), "unknown").value());
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(delete_memory_record(account("B"), theirs.id).value());
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(delete_memory_record(account("B"), " ").error().text(),
            "context memory id cannot be empty");
}

TEST_F(WritesTest, SummarySecretsAreRedactedAndCounted) {
  auto r =
      put(unscoped(),
          input("org:o", "project_fact", "T",
                "key -----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY----- end"));
  EXPECT_EQ(r.redaction_report.blocked_secret_hits, 1u);
  EXPECT_GE(r.redaction_report.text_redactions, 1u);
  EXPECT_EQ(r.summary.find("MIIB"), std::string::npos);
  EXPECT_EQ(file().find("MIIB"), std::string::npos);
}

TEST_F(WritesTest, UseMarkingOnlyMovesForward) {
  auto r = put(unscoped(), input("org:o", "project_fact", "T", "S"));
  ASSERT_TRUE(mark_memory_records_used(unscoped(), {r.id}));
  EXPECT_EQ(stored()[0].last_used_at, "2026-03-01T10:00:00+00:00");
  const std::string once = file();
  ASSERT_TRUE(mark_memory_records_used(unscoped(), {r.id}));
  EXPECT_EQ(file(), once);
  clock_.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(mark_memory_records_used(unscoped(), {r.id, "unknown"}));
  EXPECT_EQ(stored()[0].last_used_at, "2026-03-01T10:00:01.500+00:00");
  // A replacement keeps the stamp when the new record has none.
  auto in = input("org:o", "project_fact", "T", "S2");
  in.id = r.id;
  put(unscoped(), in);
  EXPECT_EQ(stored()[0].last_used_at, "2026-03-01T10:00:01.500+00:00");
  // An earlier use than the creation stamps nothing.
  std::map<std::string, Timestamp> early{{r.id, at("2020-01-01T00:00:00+00:00")}};
  const std::string now_text = file();
  ASSERT_TRUE(mark_memory_records_used_at(unscoped(), early));
  EXPECT_EQ(file(), now_text);
}

TEST_F(WritesTest, ProposalChecksItsTargetAndComparesWithDurableRecords) {
  MemoryCandidateProposal p;
  p.primary_namespace = "user:local";
  p.target_scope = "user";
  p.target_record_kind = "User Fact";
  p.title = "Favourite  Drink";
  p.summary = "Tea";
  p.proposal_origin = "model_inferred";
  auto created = propose_memory_candidate(account("A"), p);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->suggested_action, "create");
  EXPECT_EQ(created->merge_reason, "no_match");
  EXPECT_EQ(created->candidate.primary_namespace, account_scope("A"));
  EXPECT_EQ(created->candidate.namespaces,
            (std::vector<std::string>{"memory:review", account_scope("A")}));
  EXPECT_FALSE(created->candidate.searchable);
  EXPECT_FALSE(created->candidate.metadata.as_object().contains("targetRecordId"));

  auto a =
      put(account("A"), input("user:local", "user_fact", "favourite drink", "coffee", reviewed()));
  auto conflict = propose_memory_candidate(account("A"), p);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->suggested_action, "conflict");
  EXPECT_EQ(conflict->merge_reason, "conflicting_summary");
  EXPECT_EQ(conflict->target_record_id, a.id);
  p.summary = " COFFEE ";
  EXPECT_EQ(propose_memory_candidate(account("A"), p)->suggested_action, "replace");

  p.title = "Something else";
  p.keywords = {"Drinks"};
  auto k1 = input("user:local", "user_fact", "k1", "x", reviewed());
  k1.id = "b-id";
  k1.keywords = {"drinks"};
  auto k2 = k1;
  k2.id = "a-id";
  put(account("A"), k1);
  put(account("A"), k2);
  auto merge = propose_memory_candidate(account("A"), p);
  EXPECT_EQ(merge->suggested_action, "merge");
  EXPECT_EQ(merge->target_record_id, "a-id");

  struct Case {
    std::string ns, scope, kind, origin, error;
  };
  const Case cases[] = {
      {"thread:t", "session", "user_fact", "digest", ""},
      {"weird:x", "project", "user_fact", "digest", ""},
      {"user:local", "nope", "user_fact", "digest", "memory proposal targetScope is invalid"},
      {"org:o", "project", "user_fact", "digest",
       "memory proposal targetScope must match primaryNamespace"},
      {"org:o", "organization", "suggestion", "digest",
       "memory proposal targetRecordKind is not durable"},
      {"org:o", "organization", "user_fact", "guess", "memory proposal proposalOrigin is invalid"},
      {account_scope("B"), "user", "user_fact", "digest", "user memory scope mismatch"},
  };
  for (const Case& c : cases) {
    MemoryCandidateProposal q = p;
    q.primary_namespace = c.ns;
    q.target_scope = c.scope;
    q.target_record_kind = c.kind;
    q.proposal_origin = c.origin;
    auto r = propose_memory_candidate(account("A"), q);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.ns << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.ns;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST_F(WritesTest, TheUnreviewedUserPutOfACallerIsRoutedToReview) {
  EXPECT_TRUE(put_needs_review(account("A"), input("user:local", "user_fact", "T", "S")));
  EXPECT_FALSE(
      put_needs_review(account("A"), input("user:local", "user_fact", "T", "S", reviewed())));
  EXPECT_FALSE(put_needs_review(account("A"), input("org:o", "user_fact", "T", "S")));
  EXPECT_FALSE(put_needs_review(unscoped(), input("user:x", "user_fact", "T", "S")));
  EXPECT_FALSE(put_needs_review(account("A"), input("user:local", "MemoryCandidate", "T", "S")));
}

}  // namespace
}  // namespace nuvra::domain::context_memory::test

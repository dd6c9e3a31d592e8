// The knowledge base store against a real app.db: ids and titles, the value normalisers, the
// lifecycle moves of bindings and test runs, the index write and the 0038 back-fill.
#include "domain/knowledge/knowledge_store.h"
#include "domain/knowledge/knowledge_watch.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "utils/ids.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

// Each test gets its own connection, opened in SetUp and held in db_. The helpers base and bind
// write rows through the public store functions, and read fetches a base afresh, so a test can
// compare what a call returned with what was really stored.
class KnowledgeStoreTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Registration has to come before the database is opened, so that the tables the store needs
    // are known as migrations by then.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  // The helper returns a record, so it can't use ASSERT, which needs a void function. A failed
  // upsert is reported by EXPECT and the test goes on with an empty record. The states are written
  // as given, which lets a test start from archived or bound without walking through the earlier
  // moves.
  KnowledgeBaseRecord base(std::string id, std::string lifecycle, std::string readiness) {
    KnowledgeBaseUpsertRequest r;
    r.id = std::move(id);
    r.title = "Base";
    r.lifecycle_status = std::move(lifecycle);
    r.readiness_status = std::move(readiness);
    r.metadata = bj::object();
    auto stored = upsert_knowledge_base(db_, r);
    EXPECT_TRUE(stored) << stored.error().text();
    return stored.value_or(KnowledgeBaseRecord{});
  }
  // The whole Result is handed back, unlike in base, because several tests expect the binding to
  // be refused and compare the error text.
  Result<KnowledgeBindingRecord> bind(std::string base_id, std::string kind, std::string consumer) {
    KnowledgeBindingUpsertRequest r;
    r.knowledge_base_id = std::move(base_id);
    r.consumer_kind = std::move(kind);
    r.consumer_id = std::move(consumer);
    r.policy = bj::object();
    r.metadata = bj::object();
    return upsert_knowledge_binding(db_, r);
  }
  // The store answers with two layers: the outer Result tells whether the query worked, the inner
  // optional whether the row exists. Both have to hold before the double dereference. Otherwise
  // the test is marked failed and gets an empty record.
  KnowledgeBaseRecord read(std::string_view id) {
    auto r = get_knowledge_base(db_, id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : KnowledgeBaseRecord{};
  }
  storage::Connection db_;
};

// Metadata has its own setter because a full upsert would not do here: as
// LaterUpsertsKeepWhatTheyDoNotGiveButNeverTheMetadata shows, an upsert clears archived_at. The
// setter has to change the one column and leave both the archive stamp and the lifecycle as they
// were. An unknown id is an error and does not create a base.
TEST_F(KnowledgeStoreTest, SettingMetadataLeavesAnArchivedBaseArchived) {
  base("kb-arch", "published", "ready");
  ASSERT_TRUE(set_knowledge_base_lifecycle(db_, "kb-arch", "archived"));
  const KnowledgeBaseRecord archived = read("kb-arch");
  ASSERT_TRUE(archived.archived_at);
  auto set = set_knowledge_base_metadata(db_, "kb-arch", bj::object{{"k", 1}});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->metadata_json, (bj::object{{"k", 1}}));
  EXPECT_EQ(set->archived_at, archived.archived_at);
  EXPECT_EQ(set->lifecycle_status, "archived");
  // The second read goes to the table, so a setter that only patched its returned record would
  // fail here.
  EXPECT_EQ(read("kb-arch").metadata_json, (bj::object{{"k", 1}}));
  auto missing = set_knowledge_base_metadata(db_, "kb-none", bj::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Knowledge Base 不存在");
}

// Every word goes through all four normalisers, so each row also shows what the others do with a
// word that isn't theirs. The three status normalisers trim, lower the case and turn a hyphen into
// an underscore: "needs-review" becomes "needs_review" for readiness and falls back to "draft" for
// lifecycle. The backend normaliser trims too but keeps case and hyphens significant, so "  qdrant
// " is accepted while "Qdrant" and "pg-vector" fall back to "nuvra_local".
TEST(KnowledgeValues, NormalisersKeepOnlyKnownWords) {
  struct Case {
    std::string given, lifecycle, readiness, binding, backend;
  };
  const Case cases[] = {
      {" Published ", "published", "not_configured", "active", "nuvra_local"},
      {"needs-review", "draft", "needs_review", "active", "nuvra_local"},
      {"PAUSED", "draft", "not_configured", "paused", "nuvra_local"},
      {"Qdrant", "draft", "not_configured", "active", "nuvra_local"},
      {"pg-vector", "draft", "not_configured", "active", "nuvra_local"},
      {"Tested\t", "tested", "not_configured", "active", "nuvra_local"},
      {"  qdrant ", "draft", "not_configured", "active", "qdrant"},
      {"not_configured", "draft", "not_configured", "active", "nuvra_local"},
      {"", "draft", "not_configured", "active", "nuvra_local"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_kb_lifecycle_status(c.given), c.lifecycle) << c.given;
    EXPECT_EQ(normalize_kb_readiness_status(c.given), c.readiness) << c.given;
    EXPECT_EQ(normalize_kb_binding_status(c.given), c.binding) << c.given;
    EXPECT_EQ(normalize_knowledge_backend(c.given), c.backend) << c.given;
  }
}

// Covers both edges of each limit. A blank id is replaced by a generated one of 35 characters,
// which is "kb-" plus 32 more. A long title is cut to 180 characters without an error, but a long
// id is refused, since a shortened id could point at another base.
TEST_F(KnowledgeStoreTest, IdsAndTitlesAreCheckedBeforeAnyWrite) {
  KnowledgeBaseUpsertRequest r;
  r.id = "   ";
  r.title = std::string(200, 'x');
  r.metadata = bj::object();
  auto generated = upsert_knowledge_base(db_, r);
  ASSERT_TRUE(generated) << generated.error().text();
  EXPECT_TRUE(generated->id.starts_with("kb-")) << generated->id;
  EXPECT_EQ(generated->id.size(), 35u);
  EXPECT_EQ(generated->title, std::string(180, 'x'));
  EXPECT_EQ(generated->lifecycle_status, "draft");
  EXPECT_EQ(generated->readiness_status, "not_configured");

  // 160 characters is the longest id that passes and 161 the first that fails. The request object
  // is reused, so the title has to be made valid again before the id is tested.
  r.title = "t";
  r.id = std::string(160, 'a');
  EXPECT_TRUE(upsert_knowledge_base(db_, r));
  r.id = std::string(161, 'a');
  EXPECT_EQ(upsert_knowledge_base(db_, r).error().text(), "Knowledge Base id is too long");
  r.id = "x";
  r.title = "  \t ";
  EXPECT_EQ(upsert_knowledge_base(db_, r).error().text(), "Knowledge Index title is required");
  // Only the generated base and the one with 160 characters are there. The two refused calls left
  // no row behind.
  EXPECT_EQ(storage::first_column_text(db_, "SELECT COUNT(*) FROM knowledge_bases"), "2");
}

// Shows the difference between a field that is not set and one that is set but blank. The second
// request leaves summary and scope unset, so the stored values stay. Its lifecycle is set to a
// blank, which normalises to "draft". Metadata has no unset state here: the empty object replaces
// {"keep":1}.
TEST_F(KnowledgeStoreTest, LaterUpsertsKeepWhatTheyDoNotGiveButNeverTheMetadata) {
  KnowledgeBaseUpsertRequest r;
  r.id = "kb1";
  r.title = "First";
  r.summary = "about";
  r.scope_kind = "project";
  r.scope_id = "p1";
  r.lifecycle_status = "Published";
  r.metadata = bj::object{{"keep", 1}};
  auto first = upsert_knowledge_base(db_, r);
  ASSERT_TRUE(first);
  ASSERT_TRUE(set_knowledge_base_lifecycle(db_, "kb1", "archived"));

  KnowledgeBaseUpsertRequest again;
  // The padded id has to find the row stored as "kb1". Without trimming, a second base would
  // appear and the list at the end would not show the old row with its first created_at.
  again.id = " kb1 ";
  again.title = "Second";
  again.lifecycle_status = "";
  again.metadata = bj::object();
  auto second = upsert_knowledge_base(db_, again);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->title, "Second");
  EXPECT_EQ(second->summary, "about");
  EXPECT_EQ(second->scope_id, "p1");
  EXPECT_EQ(second->lifecycle_status, "draft");  // a given blank value wins over the stored one
  EXPECT_EQ(second->metadata_json, bj::value(bj::object()));
  EXPECT_EQ(second->created_at, first->created_at);
  // The base was archived just before, so this shows that an upsert brings it back. The listing
  // below depends on it, because archived bases are left out there.
  EXPECT_FALSE(second->archived_at);
  ASSERT_TRUE(list_knowledge_bases(db_));
  EXPECT_EQ(list_knowledge_bases(db_)->size(), 1u);
}

// Each move stamps its own time column. The readiness argument is optional: the archive call
// leaves it out, and the stored "ready" survives.
TEST_F(KnowledgeStoreTest, LifecycleStampsAndUnknownIds) {
  base("kb1", "indexed", "ready");
  auto published = set_knowledge_base_lifecycle(db_, "kb1", "published", "ready");
  ASSERT_TRUE(published);
  EXPECT_TRUE(published->last_published_at);
  auto archived = set_knowledge_base_lifecycle(db_, "kb1", "archived");
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->archived_at);
  EXPECT_EQ(archived->readiness_status, "ready");
  // An archived base disappears from the listing but can still be fetched by id, so an empty list
  // does not prove that there is no row.
  EXPECT_TRUE(list_knowledge_bases(db_)->empty());
  EXPECT_TRUE(get_knowledge_base(db_, "kb1").value());
  auto revoked = set_knowledge_base_lifecycle(db_, "kb1", "revoked", "needs_connection");
  EXPECT_TRUE(revoked->revoked_at);
  EXPECT_EQ(set_knowledge_base_lifecycle(db_, "nope", "published").error().text(),
            "Knowledge Base 不存在");
}

// A binding has to pass two gates. The lifecycle must be past draft and neither archived nor
// revoked, and the readiness must not be "not_configured" or "needs_connection". "needs_review" is
// let through. A successful binding moves the base to "bound" and sets its count to 1; a refused
// one leaves the count at 0.
TEST_F(KnowledgeStoreTest, WhatMayBeBound) {
  struct Case {
    std::string lifecycle, readiness, error;
  };
  const Case cases[] = {
      {"draft", "ready", "Knowledge Base 当前为 draft，请先发布或测试后再绑定"},
      {"archived", "ready", "Knowledge Base 当前为 archived，请先发布或测试后再绑定"},
      {"revoked", "ready", "Knowledge Base 当前为 revoked，请先发布或测试后再绑定"},
      {"indexed", "not_configured",
       "Knowledge Base readiness 当前为 not_configured，请先完成连接/配置再绑定"},
      {"published", "needs_connection",
       "Knowledge Base readiness 当前为 needs_connection，请先完成连接/配置再绑定"},
      {"tested", "needs_review", ""},
      {"connected", "ready", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets a fresh base, kb1 to kb7 in table order, so no earlier binding can affect
    // it. The check after the loop uses kb6, the "tested" case, which is already known to accept
    // bindings.
    const std::string id = "kb" + std::to_string(++n);
    base(id, c.lifecycle, c.readiness);
    auto bound = bind(id, "role", "r1");
    if (c.error.empty()) {
      ASSERT_TRUE(bound) << bound.error().text();
      EXPECT_EQ(read(id).lifecycle_status, "bound") << c.lifecycle;
      EXPECT_EQ(read(id).binding_count, 1);
    } else {
      ASSERT_FALSE(bound) << c.lifecycle;
      EXPECT_EQ(bound.error().text(), c.error);
      EXPECT_EQ(read(id).binding_count, 0);
    }
  }
  EXPECT_EQ(bind("missing", "role", "r1").error().text(), "Knowledge Base missing 不存在");
  // The kind is normalised before it is judged, which is why the message shows "work_flow". That
  // form is not a known kind, whereas "Workflow" becomes "workflow" and is accepted in the next
  // test.
  EXPECT_EQ(bind("kb6", "Work-Flow", "w").error().text(),
            "Unsupported Knowledge binding consumer kind: work_flow");
  // Two rows for seven cases: only kb6 and kb7 were bound, and none of the refused calls wrote
  // anything.
  EXPECT_EQ(storage::first_column_text(db_, "SELECT COUNT(*) FROM knowledge_base_bindings"), "2");
}

// A consumer has one row per base for good. Archiving keeps that row, and binding the same pair
// again revives it with its old id and created_at, so ids held elsewhere stay valid. The base
// follows along: "bound", back to "published" once its last binding is archived, then "bound"
// again.
TEST_F(KnowledgeStoreTest, OneBindingPerConsumerRevivedUnderItsFirstId) {
  base("kb1", "published", "ready");
  auto first = bind("kb1", "Workflow", " wf-1 ");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->consumer_kind, "workflow");
  EXPECT_EQ(first->consumer_id, "wf-1");
  EXPECT_TRUE(first->id.starts_with("kb-bind-"));
  EXPECT_EQ(read("kb1").lifecycle_status, "bound");

  ASSERT_TRUE(archive_knowledge_binding(db_, first->id));
  EXPECT_EQ(read("kb1").lifecycle_status, "published");
  EXPECT_EQ(read("kb1").binding_count, 0);
  EXPECT_TRUE(list_knowledge_bindings(db_, "kb1", std::nullopt, std::nullopt)->empty());

  // The kind and id are now given in their stored form, while the first call used "Workflow" and "
  // wf-1 ". Both must lead to the same row, or the count below would be 2.
  auto again = bind("kb1", "workflow", "wf-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->created_at, first->created_at);
  EXPECT_FALSE(again->archived_at);
  EXPECT_EQ(read("kb1").lifecycle_status, "bound");
  EXPECT_EQ(storage::first_column_text(db_, "SELECT COUNT(*) FROM knowledge_base_bindings"), "1");

  // An unknown binding id changes nothing and is no error.
  ASSERT_TRUE(archive_knowledge_binding(db_, "kb-bind-none"));
  // The live binding still counts, so the call with the unknown id neither lowered the count nor
  // touched another row.
  EXPECT_EQ(read("kb1").binding_count, 1);
}

// The four given ids shrink to two: they are trimmed, the blank one is dropped and the repeated
// one is merged. agent-1 has two bindings and agent-2 has one, which makes three rows. Without the
// merging, the bindings of agent-1 could be listed twice.
TEST_F(KnowledgeStoreTest, ConsumerListingsAreExactAndDeduplicated) {
  base("kb1", "published", "ready");
  base("kb2", "published", "ready");
  ASSERT_TRUE(bind("kb1", "agent", "agent-1"));
  ASSERT_TRUE(bind("kb2", "agent", "agent-1"));
  ASSERT_TRUE(bind("kb1", "agent", "agent-2"));
  auto listed = list_knowledge_bindings_for_consumers(db_, std::nullopt, std::string("agent"),
                                                      {" agent-1 ", "", "agent-2", "agent-1"});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].knowledge_base_id, "kb2");  // newest first within a consumer
  EXPECT_EQ((*listed)[1].knowledge_base_id, "kb1");
  EXPECT_EQ((*listed)[2].consumer_id, "agent-2");
  // The single-consumer listing does not trim its filter, so " agent-1" with a leading space
  // matches nothing. Callers have to pass the id as it is stored.
  EXPECT_TRUE(
      list_knowledge_bindings(db_, std::nullopt, std::nullopt, std::string(" agent-1"))->empty());
}

// A test run writes its own row and also moves the base it names. A draft or indexed base becomes
// "tested" even when the run failed, while archived and bound bases keep their lifecycle.
// Readiness rises to "ready" after "no_match" or "answered", since the lookup worked in both. The
// "failed" and "needs_connection" runs here leave it alone, so a bad run does not lower a base
// that was ready.
TEST_F(KnowledgeStoreTest, TestRunsMoveTheBaseTheyName) {
  struct Case {
    std::string lifecycle, readiness, status, after_lifecycle, after_readiness;
  };
  const Case cases[] = {
      {"draft", "not_configured", "failed", "tested", "not_configured"},
      {"indexed", "needs_review", "no_match", "tested", "ready"},
      {"archived", "needs_review", "answered", "archived", "ready"},
      {"bound", "ready", "needs_connection", "bound", "ready"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "kb" + std::to_string(++n);
    base(id, c.lifecycle, c.readiness);
    KnowledgeTestRunRequest r;
    r.query = "q";
    r.status = c.status;
    r.knowledge_base_id = id;
    // Citations should be an array. An object has no elements to count, so citation_count must
    // come out as 0 instead of the number of its keys.
    r.citations = bj::object{{"not", "an array"}};
    r.provenance = bj::object();
    r.diagnostics = bj::array{"d"};
    auto run = insert_knowledge_test_run(db_, r);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_TRUE(run->id.starts_with("kb-test-"));
    // The prefix "kb-test-" is 8 characters long, so the rest of the id from position 8 must be a
    // complete UUID.
    EXPECT_TRUE(is_uuid(std::string_view(run->id).substr(8))) << run->id;
    EXPECT_EQ(run->citation_count, 0);
    const KnowledgeBaseRecord after = read(id);
    EXPECT_EQ(after.lifecycle_status, c.after_lifecycle) << c.lifecycle << " " << c.status;
    EXPECT_EQ(after.readiness_status, c.after_readiness) << c.lifecycle << " " << c.status;
    EXPECT_EQ(after.last_test_run_id, run->id);
    EXPECT_EQ(after.last_test_status, c.status);
  }
}

TEST_F(KnowledgeStoreTest, InvalidJsonColumnsReadAsEmptyObjects) {
  base("kb1", "draft", "ready");
  // The damage is done with raw SQL because the store takes parsed JSON values and could not write
  // a broken text itself.
  ASSERT_TRUE(db_.exec("UPDATE knowledge_bases SET metadata_json = '{broken' WHERE id = 'kb1'"));
  EXPECT_EQ(read("kb1").metadata_json, bj::value(bj::object()));
}

// Builds a consistent request: for each source id one source and one chunk that points to it, with
// chunk numbers counting up from 0. Tests then bend single fields. An empty id list gives an index
// with no sources and no chunks.
KnowledgeIndexWriteRequest index_request(std::string id, std::vector<std::string> source_ids) {
  KnowledgeIndexWriteRequest r;
  r.title = "Index";
  r.backend = "nuvra_local";
  r.index_id = std::move(id);
  r.index_metadata = bj::object();
  std::uint64_t n = 0;
  for (const std::string& s : source_ids) {
    // The source is filled by position, so a field added or moved in its struct changes what these
    // values mean. The order has to be kept in step by hand.
    r.sources.push_back(
        {s, "inline", "Source " + s, "text of " + s, {}, {}, {}, {}, bj::object(), bj::object()});
    KnowledgeChunkWriteRecord chunk;
    chunk.source_id = s;
    chunk.title = "Source " + s;
    chunk.text = "text of " + s;
    chunk.embedding_vector = bj::array{0.5, 0.25};
    chunk.provenance = bj::object();
    chunk.chunk_index = n++;
    r.chunks.push_back(std::move(chunk));
  }
  return r;
}

// Writing an index again under the same id replaces its sources and chunks as a set: after
// {"a","b"} and then {"c"}, only "c" remains. The index row itself has to survive, because a base
// links to it and its created_at must not change.
TEST_F(KnowledgeStoreTest, AnIndexIsReplacedWholeAndKeepsItsBase) {
  auto first = store_knowledge_index(db_, index_request("idx", {"a", "b"}));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->index.status, "ready");
  EXPECT_EQ(first->refresh_run.summary_json,
            bj::parse(R"({"backend":"nuvra_local","sourceCount":2,"chunkCount":2})"));
  KnowledgeBaseUpsertRequest r;
  r.id = "kb1";
  r.title = "Base";
  r.index_id = "idx";
  r.metadata = bj::object();
  ASSERT_TRUE(upsert_knowledge_base(db_, r));

  auto second = store_knowledge_index(db_, index_request("idx", {"c"}));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->index.created_at, first->index.created_at);
  EXPECT_EQ(read("kb1").index_id, "idx");  // an update, not a replace that nulls the link
  auto sources = list_knowledge_index_sources(db_, "idx");
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].id, "c");
  auto chunks = list_knowledge_index_chunks(db_, "idx");
  ASSERT_EQ(chunks->size(), 1u);
  // The dimension is worked out from the stored vector: [0.5, 0.25] has two entries, so it is 2.
  EXPECT_EQ((*chunks)[0].embedding_dim, 2);
  EXPECT_EQ((*chunks)[0].embedding_provider, std::nullopt);
  EXPECT_EQ(latest_knowledge_refresh_run(db_, "idx").value()->id, second->refresh_run.id);

  // With no sources the write still succeeds, and the status turns from "ready" to "empty".
  auto empty = store_knowledge_index(db_, index_request("idx", {}));
  EXPECT_EQ(empty->index.status, "empty");
}

// Source ids are shared by all indexes, so index "two" can't take "inline-1" while "one" holds it.
// Instead of failing or taking over the row, the store appends a suffix made from the index id.
TEST_F(KnowledgeStoreTest, ASourceIdOfAnotherIndexGetsThisIndexSuffix) {
  ASSERT_TRUE(store_knowledge_index(db_, index_request("one", {"inline-1"})));
  auto two = store_knowledge_index(db_, index_request("two", {"inline-1"}));
  ASSERT_TRUE(two) << two.error().text();
  // The hash is written as 16 hex digits with leading zeros, so the suffix has a fixed length. It
  // depends on the index id alone, which gives the same source the same name whenever "two" is
  // written again.
  const std::string suffixed = "inline-1-" + fmt::format("{:016x}", fnv1a64("two"));
  auto sources = list_knowledge_index_sources(db_, "two");
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].id, suffixed);
  // The chunks must follow the renamed source. With the old id they would point to the source of
  // the other index.
  EXPECT_EQ(list_knowledge_index_chunks(db_, "two").value()[0].source_id, suffixed);
  // The first index keeps its own rows.
  EXPECT_EQ(list_knowledge_index_sources(db_, "one").value()[0].id, "inline-1");
}

// An index write takes effect as a whole or not at all. By the time it fails, the old content has
// been superseded and new rows are under way, so source "a" can only still be there if everything
// was rolled back.
TEST_F(KnowledgeStoreTest, AFailedIndexWriteLeavesThePreviousIndex) {
  ASSERT_TRUE(store_knowledge_index(db_, index_request("idx", {"a"})));
  KnowledgeIndexWriteRequest bad = index_request("idx", {"b", "b2"});
  // The second chunk is broken, not the first, so the failure comes after a chunk that is valid by
  // itself.
  bad.chunks[1].source_id = "no-such-source";  // the foreign key refuses it
  auto failed = store_knowledge_index(db_, bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("写入 Knowledge chunk 失败: "))
      << failed.error().text();
  auto sources = list_knowledge_index_sources(db_, "idx");
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].id, "a");
  // The run of the failed write is gone as well; only the one from the first, successful write is
  // counted.
  EXPECT_EQ(storage::first_column_text(db_, "SELECT COUNT(*) FROM knowledge_refresh_runs"), "1");
  KnowledgeIndexWriteRequest long_id = index_request(std::string(161, 'i'), {});
  EXPECT_EQ(store_knowledge_index(db_, long_id).error().text(), "Knowledge Index id is too long");
}


TEST(KnowledgeValues, TitlesAreCutByCharactersAndHashesAreSha256Hex) {
  // 181 two-byte characters: the cut keeps 180 whole ones (360 bytes), never half of one.
  std::string wide;
  // The two bytes are the UTF-8 form of one character, so the string has 181 characters in 362
  // bytes. A cut at 180 bytes would leave only 90 characters.
  for (int i = 0; i < 181; ++i) wide += "\xc3\xa9";
  auto cut = normalize_knowledge_title(wide);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 360u);
  // This is the published SHA-256 test vector for "abc", which pins both the algorithm and the
  // lowercase hex output.
  EXPECT_EQ(knowledge_content_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Only text that fails to parse becomes {}. Valid JSON that isn't an object passes unchanged, so
// "null" and "[1,2]" come back as they are and callers can't assume an object. Trailing text after
// a complete value, as in {"a":1} x, counts as a failure.
TEST(KnowledgeValues, JsonColumnsReadWholeOrAsAnEmptyObject) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {{"{", "{}"},          {"[1,2]", "[1,2]"},   {"null", "null"},
                        {"not json", "{}"},   {"[]", "[]"},         {"\"s\"", "\"s\""},
                        {"{\"a\":1} x", "{}"}};
  for (const Case& c : cases) {
    EXPECT_EQ(parse_knowledge_json_column(c.text), bj::parse(c.expected)) << c.text;
  }
}

// Ties the times of the index to those of its refresh run: created_at and last_refreshed_at equal
// the start of the first run, updated_at its end. A rewrite keeps created_at but adds another run.
TEST_F(KnowledgeStoreTest, RewritingAnIndexKeepsItsBirthAndLeavesTheBase) {
  auto first = store_knowledge_index(db_, index_request("  idx  ", {"a"}));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->index.id, "idx");
  EXPECT_EQ(first->index.created_at, first->refresh_run.started_at);
  EXPECT_EQ(first->index.updated_at, first->refresh_run.finished_at);
  EXPECT_EQ(first->index.last_refreshed_at, first->refresh_run.started_at);

  // A published base of the same id keeps its state and summary: its callers move it.
  KnowledgeBaseUpsertRequest r;
  r.id = "idx";
  r.title = "Index";
  r.summary = "kept";
  r.index_id = "idx";
  r.lifecycle_status = "published";
  r.readiness_status = "ready";
  r.metadata = bj::object();
  ASSERT_TRUE(upsert_knowledge_base(db_, r));
  // An old error is planted by hand so that the next write has something to clear. A rewrite that
  // left the column alone would still show "old" below.
  ASSERT_TRUE(db_.exec("UPDATE knowledge_indexes SET last_error = 'old' WHERE id = 'idx'"));
  auto empty = store_knowledge_index(db_, index_request("idx", {}));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->index.status, "empty");
  EXPECT_EQ(empty->index.last_error, std::nullopt);
  EXPECT_EQ(empty->refresh_run.status, "empty");
  EXPECT_EQ(empty->refresh_run.chunk_count, 0);
  EXPECT_EQ(empty->index.created_at, first->index.created_at);
  EXPECT_NE(empty->refresh_run.id, first->refresh_run.id);
  // The index went from "ready" to "empty", yet the base stays "published". Code that wants the
  // base to follow has to move it itself.
  EXPECT_EQ(read("idx").lifecycle_status, "published");
  EXPECT_EQ(read("idx").summary, "kept");
  EXPECT_EQ(storage::first_column_text(
                db_, "SELECT COUNT(*) FROM knowledge_refresh_runs WHERE index_id = 'idx'"),
            "2");

  // A blank index id is treated like a blank base id: it is replaced by a generated one that
  // starts with "kb-".
  auto fresh = store_knowledge_index(db_, index_request("   ", {}));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_TRUE(fresh->index.id.starts_with("kb-")) << fresh->index.id;
}

// Unusual but storable values are kept, not corrected: null metadata, vectors that aren't arrays
// and a negative chunk number. The title is the exception and is still cut to 180 characters.
TEST_F(KnowledgeStoreTest, ColumnsAreStoredAsGiven) {
  KnowledgeIndexWriteRequest r = index_request("idx", {"a", "b"});
  r.title = std::string(200, 't');
  r.index_metadata = nullptr;
  r.chunks[0].embedding_vector = bj::object{{"v", 1}};
  r.chunks[1].embedding_vector = nullptr;
  r.chunks[1].chunk_index = -3;
  auto stored = store_knowledge_index(db_, r);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->index.title, std::string(180, 't'));
  // The column holds the four-letter JSON text null, not an SQL NULL, so it parses back to a JSON
  // null.
  EXPECT_EQ(storage::first_column_text(
                db_, "SELECT metadata_json FROM knowledge_indexes WHERE id = 'idx'"),
            "null");
  EXPECT_TRUE(stored->index.metadata_json.is_null());
  auto chunks = list_knowledge_index_chunks(db_, "idx").value();
  ASSERT_EQ(chunks.size(), 2u);
  // An object and a null have no length as a vector, so both chunks get dimension 0 even though
  // the first one does hold a value.
  EXPECT_EQ(chunks[0].embedding_dim, 0);
  EXPECT_EQ(chunks[1].embedding_dim, 0);
  // The chunk numbered -3 still comes second, so this listing is not sorted upwards by chunk
  // number alone.
  EXPECT_EQ(chunks[1].chunk_index, -3);
  EXPECT_TRUE(chunks[0].id.starts_with("kb-chunk-"));
  EXPECT_TRUE(stored->refresh_run.id.starts_with("kb-refresh-"));
  EXPECT_EQ(list_knowledge_index_sources(db_, "idx").value()[0].content_hash,
            knowledge_content_hash("text of a"));
  // The same input again makes new chunk and run ids.
  auto again = store_knowledge_index(db_, r);
  ASSERT_TRUE(again);
  // Chunk ids are not derived from the content. Anything that remembers one loses it at the next
  // rewrite, even if the text is the same.
  EXPECT_NE(list_knowledge_index_chunks(db_, "idx").value()[0].id, chunks[0].id);
}

// For every lookup here a missing row is a success that holds an empty optional, not an error.
// Errors are left for queries that fail. Base and index share the id "idx" on purpose, so that
// each lookup has to read its own table.
TEST_F(KnowledgeStoreTest, LookupsTellNoRowFromARow) {
  ASSERT_TRUE(store_knowledge_index(db_, index_request("idx", {"a"})));
  base("idx", "indexed", "ready");
  EXPECT_EQ(lookup_index_created_at(db_, "nope").value(), std::nullopt);
  EXPECT_EQ(lookup_index_created_at(db_, "idx").value(),
            get_knowledge_index(db_, "idx").value()->created_at);
  auto status = lookup_base_status(db_, "idx");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->lifecycle_status, "indexed");
  EXPECT_EQ((*status)->readiness_status, "ready");
  EXPECT_EQ(lookup_base_status(db_, "nope").value(), std::nullopt);
  EXPECT_EQ(lookup_binding_base_id(db_, "nope").value(), std::nullopt);
  auto binding = bind("idx", "role", "r1");
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_EQ(lookup_binding_base_id(db_, binding->id).value(), "idx");

  auto run = latest_knowledge_refresh_run(db_, "idx").value().value();
  // This call takes only the run id and not db_, so it has to find the stored row by itself.
  auto read_back = read_knowledge_refresh_run(run.id);
  ASSERT_TRUE(read_back && *read_back) << (read_back ? "" : read_back.error().text());
  EXPECT_EQ((*read_back)->summary_json, run.summary_json);
  auto missing = read_knowledge_refresh_run("kb-refresh-none");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(*missing, std::nullopt);
}

// Decodes a row that the store did not write. SQL NULLs become JSON nulls, the text null stays a
// JSON null, and the damaged diagnostics become {}. The decoder is stricter with numbers, as the
// second half shows.
TEST_F(KnowledgeStoreTest, RowsWithNullsAndDamagedListsReadAsRecords) {
  ASSERT_TRUE(db_.exec(
      "INSERT INTO knowledge_test_runs (id, schema_version, knowledge_base_id, index_id, query, "
      "status, answer, citation_count, citations_json, provenance_json, diagnostics_json, "
      "created_at) VALUES ('t1', 1, NULL, NULL, 'q', 'no_match', NULL, 0, '[]', 'null', "
      "'nope', 'c')"));
  // The decoder is handed a bare statement, so the columns must be selected in the order it reads
  // them. That order starts with schema_version and differs from the one in the INSERT above.
  auto st = db_.prepare(
      "SELECT schema_version, id, knowledge_base_id, index_id, query, status, answer, "
      "citation_count, citations_json, provenance_json, diagnostics_json, created_at FROM "
      "knowledge_test_runs");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step().value(), storage::StepResult::kRow);
  auto run = knowledge_test_run_from_row(*st);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(to_json_value(*run),
            bj::parse(R"({"schemaVersion":1,"id":"t1","knowledgeBaseId":null,"indexId":null,)"
                      R"("query":"q","status":"no_match","answer":null,"citationCount":0,)"
                      R"("citationsJson":[],"provenanceJson":null,"diagnosticsJson":{},)"
                      R"("createdAt":"c"})"));
  // SQLite lets text into an integer column when it can't be converted. The decoder must then
  // report an error and not pass off "many" as the number 0.
  ASSERT_TRUE(db_.exec("UPDATE knowledge_test_runs SET citation_count = 'many'"));
  auto bad = db_.prepare(
      "SELECT schema_version, id, knowledge_base_id, index_id, query, status, answer, "
      "citation_count, citations_json, provenance_json, diagnostics_json, created_at FROM "
      "knowledge_test_runs");
  ASSERT_EQ(bad->step().value(), storage::StepResult::kRow);
  EXPECT_FALSE(knowledge_test_run_from_row(*bad));
}

// These are the known values of 64-bit FNV-1a; the hash of an empty input is its offset basis. The
// hash goes into suffixed source ids and into the item ids sent to vector stores, so a changed
// result would orphan what is already stored.
TEST(FnvHash, StandardVectors) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

// An app.db with indexes from before knowledge bases: 0038 adds one base per index.
class KnowledgeBackfillTest : public storage::AppDbTest {};

// Builds a database as it was just before migration 0038, fills it with indexes, then runs the
// rest. The five rows combine the index status with the presence of last_error, the two things
// that decide the state of the new base.
TEST_F(KnowledgeBackfillTest, IndexesWithoutBasesGetBackFilledBases) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  std::vector<storage::Migration> before;
  // Takes the migrations in order and stops before 0038. This relies on the list being in the
  // order of application; renaming that migration would make the loop take all of them and the
  // test would lose its starting point.
  for (const storage::Migration& m : storage::app_migrations()) {
    if (m.id == "0038_knowledge_base_domain_v1") break;
    before.push_back(m);
  }
  auto raw = storage::Connection::open(db_.path());
  ASSERT_TRUE(raw);
  ASSERT_TRUE(storage::apply_migrations(*raw, before));
  ASSERT_TRUE(raw->exec(R"sql(
    INSERT INTO knowledge_indexes (id, schema_version, title, status, backend, scope_kind,
      scope_id, source_count, chunk_count, last_refreshed_at, last_error, metadata_json,
      created_at, updated_at) VALUES
    ('i-ready', 1, 'Ready', 'ready', 'qdrant', 'project', 'p1', 2, 5, 't1', NULL,
     '{"a":1}', 'c1', 'u1'),
    ('i-ready-err', 1, 'Ready err', 'ready', 'nuvra_local', NULL, NULL, 0, 0, NULL, 'boom',
     '{}', 'c2', 'u2'),
    ('i-empty', 1, 'Empty', 'empty', 'nuvra_local', NULL, NULL, 0, 0, NULL, NULL, 'x', 'c3',
     'u3'),
    ('i-empty-err', 1, 'Empty err', 'empty', 'nuvra_local', NULL, NULL, 0, 0, NULL, 'e', '{}',
     'c4', 'u4'),
    ('i-odd', 1, 'Odd', 'refreshing', 'nuvra_local', NULL, NULL, 0, 0, NULL, NULL, '{}', 'c5',
     'u5');
  )sql"));
  // The full list is passed, including the steps applied above. For this database, 0038 and
  // whatever follows it are the new ones.
  ASSERT_TRUE(storage::apply_migrations(*raw, storage::app_migrations()));

  struct Case {
    std::string id, lifecycle, readiness;
  };
  // "ready" gives "indexed" and "empty" gives "connected", while the unknown "refreshing" falls
  // back to "draft". An error turns readiness into "needs_review" in either case, as i-ready-err
  // and i-empty-err show.
  const Case cases[] = {{"i-ready", "indexed", "ready"},
                        {"i-ready-err", "indexed", "needs_review"},
                        {"i-empty", "connected", "not_configured"},
                        {"i-empty-err", "connected", "needs_review"},
                        {"i-odd", "draft", "needs_review"}};
  for (const Case& c : cases) {
    auto b = get_knowledge_base(*raw, c.id);
    ASSERT_TRUE(b && *b) << c.id;
    EXPECT_EQ((*b)->lifecycle_status, c.lifecycle) << c.id;
    EXPECT_EQ((*b)->readiness_status, c.readiness) << c.id;
    EXPECT_EQ((*b)->index_id, c.id);
    EXPECT_EQ((*b)->binding_count, 0);
  }
  auto ready = get_knowledge_base(*raw, "i-ready").value().value();
  EXPECT_EQ(ready.backend, "qdrant");
  EXPECT_EQ(ready.scope_id, "p1");
  EXPECT_EQ(ready.chunk_count, 5);
  EXPECT_EQ(ready.created_at, "c1");
  // The marker is added to the metadata that was there. For i-empty, whose metadata text "x" is
  // not JSON, the marker stands alone.
  EXPECT_EQ(ready.metadata_json, bj::parse(R"({"a":1,"backfilledFromIndex":"i-ready"})"));
  EXPECT_EQ(get_knowledge_base(*raw, "i-empty").value()->metadata_json,
            bj::parse(R"({"backfilledFromIndex":"i-empty"})"));
}

// Saving replaces the whole "watch" object, which is why the old lastTriggeredAt disappears, but
// leaves its neighbours such as "other" in place. One old member is carried over: lastStartedAt
// keeps "s0" while the watch is stopped, and gets a new time once it is saved as enabled and
// watching.
TEST_F(KnowledgeStoreTest, SavingAWatchStatusWritesANewWatchObjectAndKeepsTheStartTime) {
  KnowledgeBaseUpsertRequest r;
  r.id = "kb-w";
  r.title = "Base";
  r.metadata = bj::parse(
      R"({"watch":{"lastTriggeredAt":"t0","lastStartedAt":"s0","enabled":true},"other":1})");
  ASSERT_TRUE(upsert_knowledge_base(db_, r));
  KnowledgeWatchStatus status;
  status.knowledge_base_id = "kb-w";
  status.status = "stopped";
  status.watched_paths = {"/a"};
  status.error_message = "gone";
  ASSERT_TRUE(save_knowledge_watch_status(db_, " kb-w ", status));
  bj::value meta = read("kb-w").metadata_json;
  EXPECT_EQ(meta.at("other"), 1);
  // The comparison is on text, so it also pins the order of the keys, which comparing two
  // Boost.JSON objects would ignore. The 1500 and 10000 are defaults of the status struct, as the
  // test does not set them.
  EXPECT_EQ(bj::serialize(meta.at("watch")),
            R"({"debounceMs":1500,"enabled":false,"errorMessage":"gone","lastEventAt":null,)"
            R"("lastRefreshRunId":null,"lastStartedAt":"s0",)"
            R"("pollIntervalMs":10000,"status":"stopped","watchedPaths":["/a"]})");
  status.enabled = true;
  status.status = "watching";
  ASSERT_TRUE(save_knowledge_watch_status(db_, "kb-w", status));
  meta = read("kb-w").metadata_json;
  EXPECT_NE(meta.at("watch").at("lastStartedAt"), "s0");
  EXPECT_FALSE(meta.at("watch").as_object().contains("lastTriggeredAt"));
  EXPECT_FALSE(save_knowledge_watch_status(db_, "none", status));
}

// Stored watch settings are read leniently, member by member. A poll interval of 500 is raised to
// 1000, while 1001 stays. Negative or fractional numbers give way to the defaults of 10000 and
// 1500, but a debounce of 0 is valid. A blank status becomes "configured" if the watch is enabled
// and "stopped" if not. "yes" is not a boolean and so counts as false, and a watch that isn't an
// object yields all defaults.
TEST(KnowledgeWatchRead, StoredMembers) {
  struct Case {
    const char* watch;
    bool enabled;
    std::string status;
    std::uint64_t poll, debounce;
  };
  const Case cases[] = {
      {R"({"enabled":true,"status":"  ","pollIntervalMs":500,"debounceMs":0})", true, "configured",
       1000, 0},
      {R"({"pollIntervalMs":1001})", false, "stopped", 1001, 1500},
      {R"({"pollIntervalMs":-5,"debounceMs":-1})", false, "stopped", 10000, 1500},
      {R"({"pollIntervalMs":2.5,"status":" watching ","enabled":"yes"})", false, "watching", 10000,
       1500},
      {"7", false, "stopped", 10000, 1500},
  };
  for (const Case& c : cases) {
    KnowledgeBaseRecord base;
    base.id = "kb";
    base.metadata_json = bj::object{{"watch", bj::parse(c.watch)}};
    const KnowledgeWatchStatus s = knowledge_watch_status_from_base(base);
    EXPECT_EQ(s.enabled, c.enabled) << c.watch;
    EXPECT_EQ(s.status, c.status) << c.watch;
    EXPECT_EQ(s.poll_interval_ms, c.poll) << c.watch;
    EXPECT_EQ(s.debounce_ms, c.debounce) << c.watch;
    EXPECT_EQ(s.knowledge_base_id, "kb");
  }
}

// A write whose read-back finds nothing answers its kind's text; a found record passes as read.
TEST(KnowledgeReadBack, NothingReadBackNamesTheKind) {
  const std::pair<WrittenKnowledgeRecord, std::string> kinds[] = {
      {WrittenKnowledgeRecord::kKnowledgeBase, "Knowledge Base 写入后不可读取"},
      {WrittenKnowledgeRecord::kKnowledgeTestRun, "Knowledge test run 写入后不可读取"},
      {WrittenKnowledgeRecord::kKnowledgeBinding, "Knowledge binding 写入后不可读取"}};
  // Each kind is tried with nothing and with a value. The check is a template over the record
  // type, so a plain string can stand for the record.
  for (const auto& [kind, text] : kinds) {
    auto missing = require_written_record<std::string>(kind, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), text);
    EXPECT_EQ(require_written_record<std::string>(kind, std::string("row")).value(), "row");
  }
}

}  // namespace
}  // namespace nuvra::domain::knowledge

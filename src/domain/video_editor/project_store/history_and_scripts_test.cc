// The history walk over transaction files, semantic scripts with their carry-over on a commit,
// and the recovery of a lost script across finishing transactions.
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/video_editor/project_store/project_test_files.h"
#include "domain/video_editor/project_store/script_recovery.h"
#include "domain/video_editor/project_store/semantic_scripts.h"
#include "domain/video_editor/project_store/timeline_transactions.h"
#include "domain/video_editor/project_store/transaction_history.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::video_editor::project_store {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace testing;

// Tests how the project store proves its past from files. HistoryTest writes documents,
// transactions, scripts and bundles straight into the project folder, bypassing the commit path,
// so a test can build broken or partial chains and then read the history. ScriptCarryTest builds
// on it and goes through real commits, to see scripts carried over, refused or recovered. The
// closing test feeds single transactions to the filter that picks committers. Revision s is named
// rev-s throughout, and a chain's documents sit at index s - 1.
class HistoryTest : public nuvra::testing::TestEnvironment {
 protected:
  ProjectWorkspace workspace() const { return {"p1", (temp_path() / "ws").string()}; }
  // This path mirrors the store's own layout under the workspace, so files put here are the ones
  // the store reads.
  fs::path folder() const { return temp_path() / "ws" / "Video" / "vp"; }
  // Replaces the current document without any transaction. A failed assertion here returns from
  // the helper alone, not from the calling test.
  void put_document(const bj::value& doc) {
    ASSERT_TRUE(write_video_project_document(folder() / kVideoProjectDocumentName, doc));
  }
  // The file is named after the transaction's id, so putting a second one with the same id
  // replaces the first. The tests use this to damage tx-3 and later restore it.
  void put_transaction(const bj::value& tx) {
    ASSERT_TRUE(write_video_project_document(
        folder() / "transactions" / (std::string(tx.at("id").as_string()) + ".json"), tx));
  }
  void put_script(const bj::value& doc, const bj::value& script) {
    // The script is filed under the document's revision id, so scripts of several revisions can
    // lie side by side.
    auto path = semantic_script_path(workspace(), "vp",
                                     std::string(doc.at("revision").at("revisionId").as_string()));
    ASSERT_TRUE(write_video_project_document(*path, script));
  }
  void put_bundle(const bj::value& doc, const bj::value& bundle) {
    auto path = semantic_source_bundle_path(
        workspace(), "vp", std::string(doc.at("revision").at("revisionId").as_string()));
    ASSERT_TRUE(write_video_project_document(*path, bundle));
  }
  // Documents 1..n with a transaction for each (the first without a base).
  std::vector<bj::value> chain(std::uint64_t n, bool with_first = true) {
    std::vector<bj::value> docs;
    for (std::uint64_t s = 1; s <= n; ++s) {
      docs.push_back(make_document("vp", s));
      // The document is kept in the list even when its transaction is skipped, because revision 2
      // still needs it as a base.
      if (s == 1 && !with_first) continue;
      // For s = 3 the base is docs[1], which is revision 2, and docs.back() is revision 3.
      put_transaction(make_transaction("vp", "tx-" + std::to_string(s),
                                       s > 1 ? std::optional(docs[s - 2]) : std::nullopt,
                                       docs.back()));
    }
    // The newest document alone is written as current. Earlier ones are known to the store just
    // through the transactions.
    put_document(docs.back());
    return docs;
  }
  std::string history_error() {
    auto history = read_timeline_history(workspace(), "vp");
    // Success reads as "ok", so a test that expects an error code fails with a readable
    // difference.
    return history ? "ok" : history.error().text();
  }
  std::size_t history_size() {
    auto history = read_timeline_history(workspace(), "vp");
    EXPECT_TRUE(history) << history.error().text();
    // A failed read is recorded above and then counts as 0, so the caller's comparison still runs.
    return history ? history->transactions.size() : 0;
  }
};

TEST_F(HistoryTest, EmptyWithoutDocumentRevisionOrTransactionsAtTheFirstRevision) {
  EXPECT_EQ(history_size(), 0u);
  // A document at sequence 0 has no revision yet, so there is nothing to prove.
  put_document(make_document("vp", 0));
  EXPECT_EQ(history_size(), 0u);
  put_document(make_document("vp", 1));
  EXPECT_EQ(history_size(), 0u);
  // Sequence 3 implies earlier revisions, so having no transactions is now a gap and not an empty
  // history.
  put_document(make_document("vp", 3));
  EXPECT_EQ(history_error(), "video_timeline_history_incomplete");
}

TEST_F(HistoryTest, WalksBackNewestFirstToTheFirstRevision) {
  auto docs = chain(4);
  auto history = read_timeline_history(workspace(), "vp");
  ASSERT_TRUE(history) << history.error().text();
  ASSERT_EQ(history->transactions.size(), 4u);
  // Index 0 is the newest step and index 3 the oldest, the reverse of the order in which chain()
  // wrote them.
  EXPECT_EQ(history->transactions[0].at("id"), "tx-4");
  EXPECT_EQ(history->transactions[3].at("id"), "tx-1");
  EXPECT_EQ(history->current_revision_id, "rev-4");
  EXPECT_EQ(history->current_content_hash, hash_of(docs[3]));
  // Files of another extension are not transactions.
  nuvra::testing::write_file(folder() / "transactions" / "notes.txt", "{");
  EXPECT_EQ(history_size(), 4u);
}

TEST_F(HistoryTest, RefusesChainsTheFilesDoNotProve) {
  auto docs = chain(3);
  // Two files for the current revision, identical apart from their ids.
  bj::value twin = make_transaction("vp", "tx-3b", docs[1], docs[2]);
  put_transaction(twin);
  EXPECT_EQ(history_error(), "video_timeline_history_ambiguous");
  // Leaves tx-3 as the one committer again, so the next failure comes from the hash alone.
  fs::remove(folder() / "transactions" / "tx-3b.json");

  // A base content hash of 63 characters.
  bj::value short_hash = make_transaction("vp", "tx-3", docs[1], docs[2]);
  short_hash.as_object()["baseContentHash"] = std::string(63, 'a');
  put_transaction(short_hash);
  EXPECT_EQ(history_error(), "video_timeline_history_invalid");
  // Upper-case digits are accepted as a base.
  bj::value upper = make_transaction("vp", "tx-3", docs[1], docs[2]);
  std::string hash = hash_of(docs[1]);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.as_object()["baseContentHash"] = hash;
  put_transaction(upper);
  // The walk then stands on a revision no transaction committed (the hash text differs).
  EXPECT_EQ(history_error(), "video_timeline_history_incomplete");

  // Restoring the good tx-3 and counting 3 shows that the chain itself is still whole before the
  // next damage.
  put_transaction(make_transaction("vp", "tx-3", docs[1], docs[2]));
  EXPECT_EQ(history_size(), 3u);
  // A parent that is not the base.
  bj::value parent = make_transaction("vp", "tx-3", docs[1], docs[2]);
  // The base is rev-2, so a parent of rev-x contradicts the transaction's own base.
  parent.as_object()["committedRevision"].as_object()["parentRevisionId"] = "rev-x";
  put_transaction(parent);
  EXPECT_EQ(history_error(), "video_timeline_history_invalid");
  put_transaction(make_transaction("vp", "tx-3", docs[1], docs[2]));

  // A file that does not parse fails the whole history, even off the chain.
  nuvra::testing::write_file(folder() / "transactions" / "zz.json", "{");
  // The tail of the message comes from the parser, so just its start is compared: rfind with
  // position 0 matches a prefix.
  EXPECT_EQ(history_error().rfind("parse Video Project transaction failed (", 0), 0u);
}

TEST_F(HistoryTest, UndoTransactionsAreNeverCommittersAndTheScriptEstablishesTheBase) {
  // Leaves tx-2 and tx-3, so the walk takes two steps and stops at revision 1 without a committer.
  auto docs = chain(3, /*with_first=*/false);
  // The walk stops at revision 1 with no transaction: allowed once its script matches.
  EXPECT_EQ(history_error(), "video_timeline_history_incomplete");
  put_script(docs[0], make_script_v1("vp", docs[0]));
  EXPECT_EQ(history_size(), 2u);

  // An undo committing revision 3 is not found as its committer.
  fs::remove_all(folder() / "transactions");
  // The script has to go too, so that it cannot vouch for revision 1 in the undo case.
  fs::remove_all(folder() / "scripts");
  bj::value undo = make_transaction("vp", "tx-3", docs[1], docs[2]);
  // An empty command list is what marks a transaction as an undo. In all else this one would
  // commit revision 3.
  undo.as_object()["commands"] = bj::array();
  put_transaction(undo);
  EXPECT_EQ(history_error(), "video_timeline_history_incomplete");
}

TEST_F(HistoryTest, AStopAboveTheFirstRevisionNeedsABoundScriptAndMatchingBundle) {
  auto docs = chain(4);
  // With tx-1 and tx-2 gone, the walk takes tx-4 and tx-3 and stops at revision 2, which is
  // docs[1].
  fs::remove(folder() / "transactions" / "tx-1.json");
  fs::remove(folder() / "transactions" / "tx-2.json");
  EXPECT_EQ(history_error(), "video_timeline_history_incomplete");
  const bj::value script = make_script_v2("vp", docs[1]);
  // The script alone is not enough above the first revision. The bundle holding the same script
  // completes the proof, and the history then has 2 steps.
  put_script(docs[1], script);
  EXPECT_EQ(history_error(), "video_timeline_history_incomplete");
  put_bundle(docs[1], make_bundle("vp", script));
  EXPECT_EQ(history_size(), 2u);
  // An older transaction the walk did not reach makes the stop unproven.
  put_transaction(make_transaction("vp", "tx-1", std::nullopt, docs[0]));
  // Emptied commands keep this one from being a committer, yet it lies among the transactions
  // beside tx-1, below the stop at revision 2.
  bj::value stray = make_transaction("vp", "tx-old", std::nullopt, docs[0]);
  stray.as_object()["commands"] = bj::array();
  put_transaction(stray);
  EXPECT_EQ(history_error(), "video_timeline_history_incomplete");
}

TEST_F(HistoryTest, StopsAtTheStepLimit) {
  // 256 steps are the most the walk accepts. One more transaction is refused outright instead of
  // giving a shortened history.
  chain(256);
  EXPECT_EQ(history_size(), 256u);
  fs::remove_all(folder());
  chain(257);
  EXPECT_EQ(history_error(), "video_timeline_history_limit_exceeded");
}

TEST_F(HistoryTest, ChecksScriptsAndBundles) {
  const bj::value doc = make_document("vp", 1);
  bj::value v1 = make_script_v1("vp", doc);
  // The leading space is enough for a mismatch: project ids are compared without trimming.
  v1.as_object()["projectId"] = " vp";
  EXPECT_EQ(validate_semantic_script(v1, "vp").error().text(),
            "video_semantic_script_project_mismatch");
  bj::value v2 = make_script_v2("vp", doc);
  // A version two script must have cueBreaks in its caption. Without it the document is invalid,
  // even with the right schema and project.
  v2.as_object()["caption"].as_object().erase("cueBreaks");
  EXPECT_EQ(validate_semantic_script(v2, "vp").error().text(),
            "video_semantic_source_document_invalid");
  EXPECT_EQ(validate_semantic_script(bj::object{{"schemaVersion", "x"}}, "vp").error().text(),
            "video_semantic_script_schema_unsupported");
  // The space makes the revision id unusable, and the refusal comes while the path is being built,
  // before any file is touched.
  EXPECT_EQ(semantic_script_path(workspace(), "vp", "rev 1").error().text(),
            "video_timeline_transaction_id_invalid");

  const bj::value script = make_script_v2("vp", doc);
  const bj::value bundle = make_bundle("vp", script);
  // The unedited bundle passes, so each refusal below is due to its one edit.
  EXPECT_TRUE(validate_semantic_source_bundle(bundle, "vp", "rev-1", hash_of(doc)));
  // Each row replaces one top-level key. A revision without its content hash does not bind, and a
  // source of version one or of plain text is not a version two source. In the last row the bundle
  // names the right project while the script inside it names another.
  const struct {
    std::string key;
    bj::value value;
    std::string code;
  } cases[] = {
      {"schemaVersion", "v0", "video_semantic_source_bundle_schema_unsupported"},
      {"videoProjectId", "vq", "video_semantic_source_bundle_project_mismatch"},
      {"revision", bj::object{{"revisionId", "rev-1"}}, "video_semantic_source_bundle_revision_binding_invalid"},
      {"semanticSource", make_script_v1("vp", doc), "video_semantic_source_bundle_source_not_v2"},
      {"semanticSource", "text", "video_semantic_source_bundle_source_not_v2"},
      {"semanticSource", make_script_v2("vq", doc),
       "video_semantic_source_bundle_source_project_mismatch"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps edits from adding up.
    bj::value edited = bundle;
    edited.as_object()[c.key] = c.value;
    EXPECT_EQ(validate_semantic_source_bundle(edited, "vp", "rev-1", hash_of(doc)).error().text(),
              c.code);
  }

  // Absence has its own code, apart from a source of the wrong kind, and the table above can
  // replace a key but not remove it.
  bj::value sourceless = bundle;
  sourceless.as_object().erase("semanticSource");
  EXPECT_EQ(validate_semantic_source_bundle(sourceless, "vp", "rev-1", hash_of(doc)).error().text(),
            "video_semantic_source_bundle_source_missing");

  // A bundle that is not JSON reads as no bundle.
  put_document(doc);
  put_script(doc, script);
  nuvra::testing::write_file(folder() / "scripts" / "rev-1.source-bundle.json", "{");
  auto read = read_semantic_script(workspace(), "vp", "rev-1");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->exists);
  // The damaged bundle does not hide the script: exists stays true and the bundle alone is empty.
  EXPECT_FALSE(read->bundle);
  // A script that is not JSON fails the read.
  nuvra::testing::write_file(folder() / "scripts" / "rev-1.video-script.json", "[");
  EXPECT_EQ(read_semantic_script(workspace(), "vp", "rev-1").error().text().rfind(
                "parse Video semantic script failed (", 0),
            0u);
}

// Adds real commits to the fixture, so that the carry-over run by a commit acts on the
// hand-written files.
class ScriptCarryTest : public HistoryTest {
 protected:
  // Each attempt carries a new transaction id: a refused commit keeps its transaction file.
  Result<CurrentVideoProject> commit_next(const bj::value& from, const bj::value& to,
                                          const std::string& command = "move-clip") {
    return commit_video_project_document(
        workspace(), {"p1", "vp", to, std::nullopt, std::nullopt,
                      make_transaction("vp", "tx-" + std::to_string(++attempts_), from, to,
                                       command)});
  }
  // The test framework builds a new fixture for each test, so numbering starts at tx-1 every time,
  // and refused attempts use up a number too.
  int attempts_ = 0;
  fs::path script_file(const bj::value& doc) {
    // The path result is used unchecked, so the document needs a valid revision id.
    return *semantic_script_path(workspace(), "vp",
                                 std::string(doc.at("revision").at("revisionId").as_string()));
  }
};

TEST_F(ScriptCarryTest, CarriesAVersionTwoScriptAndBundleToTheNewRevision) {
  const bj::value d1 = make_document("vp", 1), d2 = make_document("vp", 2);
  // Revision 1 is put in place by hand and has no transaction, which matters for the history count
  // at the end of the test.
  put_document(d1);
  const bj::value script = make_script_v2("vp", d1);
  put_script(d1, script);
  put_bundle(d1, make_bundle("vp", script));
  auto committed = commit_next(d1, d2);
  ASSERT_TRUE(committed) << committed.error().text();
  auto read = read_semantic_script(workspace(), "vp", "rev-2");
  ASSERT_TRUE(read && read->exists && read->bundle);
  // The carried script is bound anew to revision 2, both id and hash. The bundle must repeat that
  // binding and hold the very same script, or the pair would disagree at the next commit.
  EXPECT_EQ(read->script->at("revision").at("revisionId"), "rev-2");
  EXPECT_EQ(read->script->at("revision").at("contentHash"), bj::value(hash_of(d2)));
  EXPECT_EQ(read->bundle->at("semanticSource"), *read->script);
  EXPECT_EQ(read->bundle->at("revision"), read->script->at("revision"));
  // The history now also stands on the new revision's script.
  EXPECT_EQ(history_size(), 1u);
}

TEST_F(ScriptCarryTest, RefusesDisagreementAndMissingSourcesAndSkipsRvmlCommits) {
  const bj::value d1 = make_document("vp", 1), d2 = make_document("vp", 2);
  put_document(d1);
  const bj::value script = make_script_v2("vp", d1);
  put_script(d1, script);
  // A version two script without its bundle stops the commit, as there is no source to carry along
  // with it.
  EXPECT_EQ(commit_next(d1, d2).error().text(), "video_rvml_source_missing");
  bj::value other = script;
  // The bundle is built from a script with other segments, so both files are present but differ in
  // content.
  other.as_object()["segments"] = bj::array{"changed"};
  put_bundle(d1, make_bundle("vp", other));
  EXPECT_EQ(commit_next(d1, d2).error().text(), "video_rvml_source_bundle_disagreement");
  // Two refusals later the current document is still revision 1, so a refusal comes before the
  // document is replaced.
  EXPECT_EQ(*load_video_project_document(workspace(), "vp")->document, d1);
  // The refused commits left their transaction files, never the new document.
  EXPECT_TRUE(fs::exists(folder() / "transactions" / "tx-2.json"));
  // An rvml commit writes its own script: no carry-over, no refusal.
  auto rvml = commit_next(d1, d2, "apply-rvml-document");
  ASSERT_TRUE(rvml) << rvml.error().text();
  EXPECT_FALSE(fs::exists(script_file(d2)));
}

TEST_F(ScriptCarryTest, AVersionOneScriptIsNotCarriedAndAConflictingDestinationIsRefused) {
  const bj::value d1 = make_document("vp", 1), d2 = make_document("vp", 2);
  put_document(d1);
  put_script(d1, make_script_v1("vp", d1));
  // Unlike version two, a version one script needs no bundle: the commit succeeds and the new
  // revision simply has no script.
  ASSERT_TRUE(commit_next(d1, d2));
  EXPECT_FALSE(fs::exists(script_file(d2)));

  // Starts over, so that files of the first half cannot affect the second.
  fs::remove_all(folder());
  put_document(d1);
  const bj::value script = make_script_v2("vp", d1);
  put_script(d1, script);
  put_bundle(d1, make_bundle("vp", script));
  // The path belongs to revision 2, where the carried script would go. Different content already
  // there is a conflict, and the commit is refused.
  nuvra::testing::write_file(script_file(d2), "{\"different\":true}");
  EXPECT_EQ(commit_next(d1, d2).error().text(), "video_semantic_script_destination_conflict");
}

TEST_F(ScriptCarryTest, CommitsAScriptOnlyForTheCurrentRevision) {
  const bj::value d1 = make_document("vp", 1);
  put_document(d1);
  const struct {
    std::string project;
    std::string revision;
    std::string code;
  } refusals[] = {{"p2", "rev-1", "video_project_project_mismatch"},
                  {"p1", "rev-0", "video_project_script_revision_conflict"}};
  for (const auto& r : refusals) {
    auto refused = commit_semantic_script(
        workspace(), {r.project, "vp", r.revision, make_script_v1("vp", d1)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), r.code);
  }
  auto committed =
      commit_semantic_script(workspace(), {"p1", "vp", " rev-1 ", make_script_v1("vp", d1)});
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(committed->path, script_file(d1));
  // The lock file must be gone after the refusals and the successful commit alike, or the next
  // writer would find it held.
  EXPECT_FALSE(fs::exists(folder() / kVideoProjectLockName));
}

TEST_F(ScriptCarryTest, RecoversAcrossFinishingTransactionsOnly) {
  std::vector<bj::value> docs;
  for (std::uint64_t s = 1; s <= 3; ++s) docs.push_back(make_document("vp", s));
  // Revision 3 is current but the only script belongs to revision 1. Recovery has to step back
  // over tx-3 and tx-2 to reach it.
  put_document(docs[2]);
  put_script(docs[0], make_script_v1("vp", docs[0]));
  put_transaction(make_transaction("vp", "tx-2", docs[0], docs[1], "add-title", "finishing_apply"));
  put_transaction(
      make_transaction("vp", "tx-3", docs[1], docs[2], "update-clip-transform", "finishing_apply"));
  auto recovered = recover_current_semantic_script(workspace(), "vp");
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(recovered->status, "recovered");
  EXPECT_EQ(recovered->source_revision_id, "rev-1");
  auto read = read_semantic_script(workspace(), "vp", "rev-3");
  ASSERT_TRUE(read && read->exists);
  // The recovered script is bound to revision 3 with just these two keys; a sequence would make
  // the comparison fail.
  EXPECT_EQ(read->script->at("revision"),
            (bj::object{{"revisionId", "rev-3"}, {"contentHash", hash_of(docs[2])}}));
  auto again = recover_current_semantic_script(workspace(), "vp");
  ASSERT_TRUE(again);
  // The first call wrote a script for revision 3, so the second finds it and has nothing to
  // recover.
  EXPECT_EQ(again->status, "already_current");

  // A finishing transaction that also moves a clip is not safe.
  fs::remove(script_file(docs[2]));
  bj::value mixed = make_transaction("vp", "tx-3", docs[1], docs[2], "add-title", "finishing_apply");
  // add-title alone is acceptable, so the added move-clip is what spoils the step: one unsuitable
  // command is enough.
  mixed.as_object()["commands"].as_array().push_back(bj::object{{"type", "move-clip"}});
  put_transaction(mixed);
  EXPECT_EQ(recover_current_semantic_script(workspace(), "vp").error().text(),
            "video_semantic_script_recovery_unsafe_or_unavailable");
  // Nor is another intent.
  put_transaction(make_transaction("vp", "tx-3", docs[1], docs[2], "add-title", "edit"));
  EXPECT_EQ(recover_current_semantic_script(workspace(), "vp").error().text(),
            "video_semantic_script_recovery_unsafe_or_unavailable");
}

TEST_F(ScriptCarryTest, RecoveryWalksAtMost127FinishingSteps) {
  // Transactions start at revision 2, so 128 revisions give 127 steps and 129 give 128, one on
  // each side of the limit.
  for (std::uint64_t last : {128u, 129u}) {
    fs::remove_all(folder());
    std::vector<bj::value> docs;
    for (std::uint64_t s = 1; s <= last; ++s) {
      docs.push_back(make_document("vp", s));
      if (s > 1) {
        put_transaction(make_transaction("vp", "tx-" + std::to_string(s), docs[s - 2], docs.back(),
                                         "add-title", "finishing_apply"));
      }
    }
    put_document(docs.back());
    // The only script sits at revision 1, which forces recovery to walk the whole chain.
    put_script(docs[0], make_script_v1("vp", docs[0]));
    auto recovered = recover_current_semantic_script(workspace(), "vp");
    if (last == 128) {
      ASSERT_TRUE(recovered) << recovered.error().text();
      EXPECT_EQ(recovered->status, "recovered");
    } else {
      ASSERT_FALSE(recovered);
      EXPECT_EQ(recovered.error().text(), "video_semantic_script_recovery_unsafe_or_unavailable");
    }
  }
}

TEST(CommittedTimelineTransaction, TheFilterTakesOnlyCommitsAtTheRevision) {
  const bj::value expected = bj::parse(R"({"revisionId":"r2","contentHash":"h2"})");
  // Builds a transaction that passes the filter and lays the given keys over it. A key's value is
  // replaced whole and not merged, so a changed committedRevision must spell out all its fields.
  auto tx = [](std::string_view changes) {
    bj::object o =
        bj::parse(R"({"schemaVersion":"nuvra.video.timeline_transaction.v1","projectId":"vp",)"
                  R"("id":"tx-1","committedRevision":{"revisionId":"r2","contentHash":"h2"},)"
                  R"("commands":[{"type":"x"}]})")
            .as_object();
    const bj::object extra = bj::parse(changes).as_object();
    for (const auto& [k, v] : extra) o[k] = v;
    return bj::value(o);
  };
  // The id is trimmed before its length is judged: 200 letters between spaces pass and 201 letters
  // fail. Dots, colons, underscores and hyphens are allowed inside it, but a space is not. The
  // committed revision must agree with the expected one in all its keys, so a sequence on one side
  // alone is refused, as is a missing hash. Commands must be a non-empty array.
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {R"({"id":"  tx.1:a_b-c  "})", true},
      {R"({"id":"tx 1"})", false},
      {R"({"id":")" + std::string(201, 'a') + R"("})", false},
      {R"({"id":"  )" + std::string(200, 'a') + R"(  "})", true},
      {R"({"id":7})", false},
      {R"({"schemaVersion":"nuvra.video.timeline_transaction.v2"})", false},
      {R"({"projectId":"vp2"})", false},
      {R"({"committedRevision":{"revisionId":"r2","contentHash":"h2","sequence":3}})", false},
      {R"({"committedRevision":{"revisionId":"r2"}})", false},
      {R"({"committedRevision":{"revisionId":"r1","contentHash":"h2"}})", false},
      {R"({"committedRevision":"r2"})", false},
      {R"({"commands":[]})", false},
      {R"({"commands":{"a":1}})", false},
  };
  for (const auto& [changes, picked] : cases) {
    EXPECT_EQ(is_committed_timeline_transaction(tx(changes), "vp", expected), picked) << changes;
  }
  // A value that is not an object is turned down without an error.
  EXPECT_FALSE(is_committed_timeline_transaction(bj::parse("[1]"), "vp", expected));
  // Present on both sides with equal values: 3 and 3 match, 3 and 3.0 do not.
  const bj::value with_sequence =
      bj::parse(R"({"revisionId":"r2","contentHash":"h2","sequence":3})");
  EXPECT_TRUE(is_committed_timeline_transaction(
      tx(R"({"committedRevision":{"revisionId":"r2","contentHash":"h2","sequence":3}})"), "vp",
      with_sequence));
  // The parser stores 3 as an integer and 3.0 as a double, and values of these two kinds do not
  // compare equal.
  EXPECT_FALSE(is_committed_timeline_transaction(
      tx(R"({"committedRevision":{"revisionId":"r2","contentHash":"h2","sequence":3.0}})"), "vp",
      with_sequence));
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_store

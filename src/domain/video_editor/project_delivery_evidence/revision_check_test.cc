// The recompile patch, the director's initial assembly and regular transactions whose patches
// must lead exactly from the parent revision to the delivered one.
#include "domain/video_editor/project_delivery_evidence/revision_check.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"
#include "utils/json_writer.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;
using testing::parsed;
using testing::base_document;
using testing::with_revision;
namespace store = project_store;

// Exercises the patch function on its own, then transaction verification for the two accepted
// kinds, initial assembly and regular. The patch table pairs each patch with its exact output or a
// refusal. The transaction tests first show that an unaltered pair passes, since otherwise the
// refused cases could fail for an unrelated reason. Each refused case then alters fresh copies, so
// no change leaks into the next one.
TEST(RecompilePatchTest, OperationsPointersAndRefusals) {
  // The keys "b/c" and "x~y" can only be reached through the escapes "~1" and "~0", and the
  // three-element list puts the index limit at 3.
  const bj::value document = parsed(R"({"a":{"b/c":1,"x~y":2},"list":[10,20,30]})");
  struct Case {
    std::string patch;
    std::string result;  // compact result, or empty for a refusal
  };
  // Neighbouring cases mark both sides of a rule. Index 3 is accepted for add but refused for
  // replace, and "01" and "+2" are read as 1 and 2 while a bare "+" is refused.
  const Case cases[] = {
      {R"([{"op":"add","path":"/list/-","value":40}])",
       R"({"a":{"b/c":1,"x~y":2},"list":[10,20,30,40]})"},
      {R"([{"op":"replace","path":"/list/-","value":40}])", ""},
      {R"([{"op":"replace","path":"/a/b~1c","value":5}])",
       R"({"a":{"b/c":5,"x~y":2},"list":[10,20,30]})"},
      {R"([{"op":"remove","path":"/a/x~0y"}])", R"({"a":{"b/c":1},"list":[10,20,30]})"},
      {R"([{"op":"remove","path":"/a/x~2y"}])", ""},
      {R"([{"op":"replace","path":"/list/01","value":0}])",
       R"({"a":{"b/c":1,"x~y":2},"list":[10,0,30]})"},
      {R"([{"op":"replace","path":"/list/+2","value":0}])",
       R"({"a":{"b/c":1,"x~y":2},"list":[10,20,0]})"},
      {R"([{"op":"replace","path":"/list/+","value":0}])", ""},
      {R"([{"op":"add","path":"/list/3","value":1}])",
       R"({"a":{"b/c":1,"x~y":2},"list":[10,20,30,1]})"},
      {R"([{"op":"add","path":"/list/4","value":1}])", ""},
      {R"([{"op":"replace","path":"/list/3","value":1}])", ""},
      {R"([{"op":"replace","path":"/list/99999999999999999999","value":1}])", ""},
      {R"([{"op":"remove","path":"/list/0","value":1}])", ""},
      {R"([{"op":"add","path":"/list/0"}])", ""},
      {R"([{"op":"replace","path":"/missing","value":1}])", ""},
      {R"([{"op":"add","path":"/missing/x","value":1}])", ""},
      {R"([{"op":"add","path":"/new","value":1}])",
       R"({"a":{"b/c":1,"x~y":2},"list":[10,20,30],"new":1})"},
      {R"([{"op":"add","path":"","value":[1]}])", "[1]"},
      {R"([{"op":"remove","path":""}])", ""},
      {R"([{"op":"move","path":"/new","from":"/a"}])", ""},
      {R"([{"op":"copy","path":"/new","value":1}])", ""},
      {R"([{"op":"add","path":"list","value":1}])", ""},
      {R"([{"op":"add","path":"/list/0/x","value":1}])", ""},
      {R"([{"op":"add","path":"/new","value":1,"note":"x"}])", ""},
      {R"([])", ""},
      {R"({"op":"add"})", ""},
  };
  for (const auto& c : cases) {
    auto result = apply_recompile_patch(document, parsed(c.patch));
    if (c.result.empty()) {
      // The message dereferences the result only when the assertion fails, and then it does hold a
      // value.
      ASSERT_FALSE(result) << c.patch << " gave " << json::write(*result);
      EXPECT_EQ(result.error().text(), "video_project_recompile_patch_invalid");
    } else {
      ASSERT_TRUE(result) << c.patch;
      EXPECT_EQ(json::write(*result), c.result) << c.patch;
    }
  }
  bj::array too_long;
  // 4,097 operations are one more than the limit. Each adds the same member, which is allowed
  // because add overwrites, so only the count can cause the refusal.
  for (int i = 0; i < 4097; ++i) too_long.push_back(parsed(R"({"op":"add","path":"/n","value":1})"));
  EXPECT_FALSE(apply_recompile_patch(document, too_long));
  // Dropping one operation leaves exactly 4,096, the largest patch accepted.
  too_long.pop_back();
  EXPECT_TRUE(apply_recompile_patch(document, too_long));
}

TEST(DeliveryTransactionTest, InitialAssemblyIsFixedByTheDocument) {
  // Sequence 1 with a null parent is the only revision form an initial assembly may have.
  const bj::value document = with_revision(base_document(), "rev-1", 1, nullptr);
  const bj::value transaction = initial_assembly_transaction(document);
  const std::string hash(document.at("revision").at("contentHash").as_string());
  // The id is the prefix followed by the first 24 characters of the content hash, so it changes
  // with the content.
  EXPECT_EQ(transaction.at("id").as_string(), "video-director-init:" + hash.substr(0, 24));
  // The counts come from the document's own arrays: the base document has two assets and one
  // track.
  EXPECT_EQ(transaction.at("commands").at(0).at("assetCount"), bj::value(2));
  EXPECT_EQ(transaction.at("commands").at(0).at("trackCount"), bj::value(1));
  auto id = verify_delivery_transaction(document, transaction);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, transaction.at("id").as_string());

  struct Case {
    std::string name;
    std::function<void(bj::value& document, bj::value& transaction)> change;
  };
  const Case refused[] = {
      {"track count", [](bj::value&, bj::value& t) {
         // Only the transaction is altered here. The rebuilt one still counts 1 track, so the
         // comparison fails.
         t.at("commands").at(0).as_object()["trackCount"] = 2;
       }},
      {"asset count", [](bj::value&, bj::value& t) {
         t.at("commands").at(0).as_object()["assetCount"] = 0;
       }},
      {"other run", [](bj::value&, bj::value& t) {
         // The document still names its own run, so the rebuilt reference differs from this one.
         t.as_object()["provenanceRefs"] = bj::array{"capability-run:run-8"};
       }},
      {"extra member", [](bj::value&, bj::value& t) { t.as_object()["note"] = "x"; }},
      {"sequence 2", [](bj::value& d, bj::value& t) {
         // Rebuilding the transaction from the altered document makes the two agree, which leaves
         // the sequence as the reason for refusal.
         d = with_revision(d.as_object(), "rev-2", 2, nullptr);
         t = initial_assembly_transaction(d);
       }},
      {"no parent member", [](bj::value& d, bj::value& t) {
         // Covers the difference between an absent parent member and one that holds null.
         d.at("revision").as_object().erase("parentRevisionId");
         t = initial_assembly_transaction(d);
       }},
      {"text parent", [](bj::value& d, bj::value& t) {
         d = with_revision(d.as_object(), "rev-1", 1, bj::value("rev-0"));
         t = initial_assembly_transaction(d);
       }},
      {"stale content hash", [](bj::value& d, bj::value& t) {
         // The revision keeps the hash taken before this edit, so the recomputed hash no longer
         // matches, even though the transaction is rebuilt.
         d.at("timeline").as_object()["title"] = "changed";
         t = initial_assembly_transaction(d);
       }},
  };
  for (const auto& c : refused) {
    // Both values are copied because some cases replace the document as well as the transaction.
    bj::value d = document;
    bj::value t = transaction;
    c.change(d, t);
    auto result = verify_delivery_transaction(d, t);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), "video_project_delivery_evidence_transaction_invalid");
  }
}

TEST(DeliveryTransactionTest, RegularTransactionPatchesLeadFromTheParent) {
  const bj::value parent = with_revision(base_document(), "rev-1", 1, nullptr);
  // Starting again from the base document keeps the difference to the parent down to the timeline
  // title and the revision.
  bj::object next = base_document();
  next["timeline"].as_object()["title"] = "second";
  const bj::value document = with_revision(next, "rev-2", 2, bj::value("rev-1"));
  // The new revision has to be part of the patch, because the replayed parent is compared with the
  // whole document.
  const bj::value forward = bj::array{
      bj::object{{"op", "replace"}, {"path", "/timeline/title"}, {"value", "second"}},
      bj::object{{"op", "replace"}, {"path", "/revision"}, {"value", document.at("revision")}}};
  // Restores the parent's revision along with the title. Without it the derived parent would still
  // carry "rev-2" and could not pass as a different, earlier revision.
  const bj::value inverse = bj::array{
      bj::object{{"op", "replace"}, {"path", "/timeline/title"}, {"value", "first"}},
      bj::object{{"op", "replace"}, {"path", "/revision"}, {"value", parent.at("revision")}}};
  const bj::value transaction = bj::object{
      {"schemaVersion", "nuvra.video.timeline_transaction.v1"},
      {"id", "video-transaction:tx-2"},
      {"projectId", "vp-1"},
      {"baseRevisionId", "rev-1"},
      {"baseContentHash", parent.at("revision").at("contentHash")},
      {"actor", bj::object{{"kind", "user"}}},
      {"intent", "edit"},
      {"commands", bj::array{bj::object{{"type", "move-clip"}}}},
      {"forwardPatch", forward},
      {"inversePatch", inverse},
      {"committedRevision", document.at("revision")}};
  auto id = verify_delivery_transaction(document, transaction);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "video-transaction:tx-2");

  struct Case {
    std::string name;
    std::function<void(bj::value& transaction)> change;
  };
  const Case refused[] = {
      {"inverse to another project", [](bj::value& t) {
         // The title and revision are still undone correctly, but the derived parent now belongs
         // to "vp-2" while the document belongs to "vp-1".
         t.at("inversePatch").as_array().push_back(
             bj::object{{"op", "replace"}, {"path", "/projectId"}, {"value", "vp-2"}});
       }},
      {"forward off by one member", [](bj::value& t) {
         // The replay reaches the right title and revision, yet ends with one member more than the
         // document has.
         t.at("forwardPatch").as_array().push_back(
             bj::object{{"op", "add"}, {"path", "/extra"}, {"value", 1}});
       }},
      {"unknown actor", [](bj::value& t) { t.at("actor").as_object()["kind"] = "robot"; }},
      {"id without prefix", [](bj::value& t) { t.as_object()["id"] = "tx-2"; }},
      {"other committed revision", [](bj::value& t) {
         // Changes only the committed copy to sequence 3; the document and the forward patch still
         // say 2.
         t.at("committedRevision").as_object()["sequence"] = 3;
       }},
  };
  for (const auto& c : refused) {
    bj::value t = transaction;
    c.change(t);
    EXPECT_FALSE(verify_delivery_transaction(document, t)) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence

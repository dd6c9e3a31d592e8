// Anchors of character sets against a real data directory: a confirmation and its replay, its
// refusals in order, the lock carried or dropped by later saves, and the request digest.
#include "domain/image_materials/character_anchors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/image_materials/material_test_fixture.h"
#include "storage/sqlite.h"

namespace nuvra::domain::image_materials {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Starts each test from a character set saved at revision 1 with a portrait, a full body and an
// outfit picture; set_ is the copy the helpers below read.
class CharacterAnchorsTest : public MaterialProjectTest {
 protected:
  void SetUp() override {
    MaterialProjectTest::SetUp();
    // A failed assertion in the base SetUp leaves that function but not this one, so without the
    // check the set would be saved into a half-built project.
    if (HasFatalFailure()) return;
    save_character(picture_beside("anchor-pictures", "p.png"), set_);
  }
  // Hides the base's lookup of the same name and binds it to set_, so the ids it returns change as
  // soon as a test assigns a newer revision to set_.
  const std::string& id_of(std::string_view role) const {
    return MaterialProjectTest::id_of(set_, role);
  }
  // Builds a request that would be accepted, from whatever set_ holds at the time of the call. Two
  // calls with the same operation id and an unchanged set_ give equal requests, which the replay
  // tests depend on.
  ConfirmCharacterAnchorsInput confirmation(std::string operation = "op-1") const {
    return {operation, project_, set_.id, set_.revision, id_of("portrait"), id_of("full_body")};
  }
  Result<AcceptImageMaterialCandidateReceipt> confirm(const ConfirmCharacterAnchorsInput& in) {
    return confirm_character_anchors(db_, project_, project_dir_, in);
  }
  ImageMaterialSet latest() {
    auto set = load_latest_image_material_revision(db_, project_, project_dir_, set_.id);
    // EXPECT rather than ASSERT, because an ASSERT needs a function returning void; a failed load
    // is recorded and an empty set goes back to the caller.
    EXPECT_TRUE(set) << set.error().text();
    return set ? *set : ImageMaterialSet{};
  }
  // The latest revision again, every picture kept but `dropped`'s.
  MaterialSetDraft resave(const ImageMaterialSet& set, std::string_view dropped = "") {
    // The draft asks for no anchor lock, so a lock found after saving it was carried over by the
    // save itself.
    MaterialSetDraft d;
    d.id = set.id;
    d.expected_revision = set.revision;
    d.kind = kind_text(set.kind);
    d.title = set.title;
    for (const auto& image : set.images) {
      if (image.role == dropped) continue;
      // The members go by position: client key, path, purpose, role, artifact id, job id, existing
      // reference id. Naming the existing id marks the picture as one kept from the earlier
      // revision.
      d.images.push_back({std::nullopt, image.path, image.purpose, image.role, std::nullopt,
                          std::nullopt, image.id});
    }
    return d;
  }

  ImageMaterialSet set_;
};

TEST_F(CharacterAnchorsTest, ConfirmsTwoPicturesOnceAndAnswersARepeatFromItsReceipt) {
  auto receipt = confirm(confirmation());
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->operation_id, "op-1");
  EXPECT_EQ(receipt->set_id, set_.id);
  EXPECT_EQ(receipt->revision, 2u);
  EXPECT_TRUE(receipt->added_reference_ids.empty());
  EXPECT_TRUE(receipt->replaced_reference_ids.empty());
  // The expected digest is rebuilt from a fresh copy of the request, so a change in how the input
  // is written as JSON shows up here.
  EXPECT_EQ(receipt->request_digest,
            compute_request_digest(kAnchorConfirmationContract, to_json_value(confirmation())));

  const ImageMaterialSet locked = latest();
  ASSERT_EQ(locked.revision, 2u);
  ASSERT_EQ(locked.images.size(), 3u);
  ASSERT_TRUE(locked.anchor_lock);
  // The request named ids of revision 1, yet the lock must name the ids those same pictures have
  // in revision 2.
  EXPECT_EQ(locked.anchor_lock->portrait_reference_id, locked.images[0].id);
  EXPECT_EQ(locked.anchor_lock->full_body_reference_id, locked.images[1].id);
  EXPECT_NE(locked.images[0].id, id_of("portrait")) << "a new revision renews every id";
  EXPECT_EQ(locked.anchor_lock->source, CharacterAnchorLockSource::kConfirmedExisting);
  EXPECT_EQ(locked.anchor_lock->operation_id, "op-1");
  EXPECT_EQ(locked.anchor_lock->confirmed_at, locked.updated_at);
  EXPECT_EQ(locked.title, "Mira");
  // The summary row mirrors the lock: 1 while the set is locked, 0 after the drop at the end of
  // this test.
  EXPECT_EQ(count("SELECT anchor_locked FROM image_material_set_summaries"), 1);
  auto first = load_image_material_revision(db_, project_, project_dir_, set_.id, 1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->anchor_lock) << "older revisions keep their own state";

  // The same request again: the stored receipt, nothing saved.
  auto repeat = confirm(confirmation());
  ASSERT_TRUE(repeat) << repeat.error().text();
  // The repeat still expects revision 1 while the set is at 2, so an equal receipt can come from
  // the stored one and not from a second save.
  EXPECT_EQ(*repeat, *receipt);
  EXPECT_EQ(latest().revision, 2u);
  // The same operation id for another request is refused.
  auto other = confirmation();
  // An outfit is no portrait either, so getting the reuse message shows that the operation id is
  // judged before the roles.
  other.portrait_reference_id = id_of("outfit");
  auto reused = confirm(other);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().text(),
            "Character anchor operation id was already used for a different request");

  // Confirming the locked pair again is refused; a later save keeping both keeps the lock.
  set_ = latest();
  auto again = confirm(confirmation("op-2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "These images are already the character's anchors");
  auto kept = save_image_material_revision(db_, project_, project_dir_, resave(set_), std::nullopt);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_TRUE(kept->set.anchor_lock);
  // The save renewed the ids once more and the lock followed them, while its operation id stays
  // that of the original confirmation.
  EXPECT_EQ(kept->set.anchor_lock->portrait_reference_id, kept->set.images[0].id);
  EXPECT_EQ(kept->set.anchor_lock->operation_id, "op-1");
  // Dropping the full body drops the lock.
  auto dropped = save_image_material_revision(db_, project_, project_dir_,
                                              resave(kept->set, "full_body"), std::nullopt);
  ASSERT_TRUE(dropped) << dropped.error().text();
  // The portrait is still in the set, but a lock needs both of its pictures.
  EXPECT_FALSE(dropped->set.anchor_lock);
  EXPECT_EQ(count("SELECT anchor_locked FROM image_material_set_summaries"), 0);
}

TEST_F(CharacterAnchorsTest, RefusalsComeInOrderAndWriteNothing) {
  struct Case {
    std::string name;
    // Spoils a request that is otherwise valid, so the refusal can be traced to this change.
    std::function<void(ConfirmCharacterAnchorsInput&)> change;
    std::string error;
  };
  // The outfit is a real picture of this revision, so using its id as the portrait fails on the
  // role and not on a missing image.
  const std::string outfit = id_of("outfit");
  const std::string portrait = id_of("portrait");
  const std::string full_body = id_of("full_body");
  // Some cases break several rules at once, and the message then shows which is checked first.
  // Using the portrait twice also gives a wrong full body, but the answer is about choosing two
  // different images. The lambdas capture the three ids by reference, which is fine because those
  // strings outlive the loop.
  for (const Case& c : std::vector<Case>{
           {"other project", [](auto& in) { in.project_id = "project-x"; },
            "Character anchor project owner mismatch"},
           {"blank operation", [](auto& in) { in.operation_id = " \t"; },
            "Character anchor operation id is required"},
           {"long operation", [](auto& in) { in.operation_id = std::string(201, 'o'); },
            "Character anchor operation id is required"},
           {"one picture twice", [&](auto& in) { in.full_body_reference_id = portrait; },
            "Choose two different images for the portrait and full-body anchors"},
           {"old revision", [](auto& in) { in.expected_revision = 7; }, "(the load's own message)"},
           {"not a portrait", [&](auto& in) { in.portrait_reference_id = outfit; },
            "The portrait anchor is not a portrait image in this revision"},
           {"swapped",
            [&](auto& in) {
              // Both ids now have the wrong role; the portrait message shows that the portrait is
              // checked before the full body.
              in.portrait_reference_id = full_body;
              in.full_body_reference_id = portrait;
            },
            "The portrait anchor is not a portrait image in this revision"},
           {"no such full body", [](auto& in) { in.full_body_reference_id = "ref-x"; },
            "The full-body anchor is not a full-body image in this revision"},
       }) {
    // A separate operation id per case keeps one case from being taken for a reuse of another; the
    // blank and long cases then overwrite it.
    auto in = confirmation("op-" + c.name);
    c.change(in);
    auto refused = confirm(in);
    ASSERT_FALSE(refused) << c.name;
    // Revision 7 does not exist. The expected text is taken from a direct load, so the test holds
    // that the confirmation passes that message on unchanged, whatever its wording; the text in
    // the table is not compared.
    if (c.name == "old revision") {
      EXPECT_EQ(
          refused.error().text(),
          load_image_material_revision(db_, project_, project_dir_, set_.id, 7).error().text())
          << "the load's own message";
    } else {
      EXPECT_EQ(refused.error().text(), c.error) << c.name;
    }
  }
  // A picture that is listed but changed on disk is unavailable.
  for (const auto& image : set_.images) {
    // Appending a byte leaves the file present and readable but no longer the content that was
    // saved.
    if (image.role == "full_body") std::ofstream(image.path, std::ios::app) << "x";
  }
  auto unavailable = confirm(confirmation());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(), "The full-body anchor image is unavailable");
  EXPECT_EQ(latest().revision, 1u);
  // Covers the whole test: neither the table's refusals nor the changed picture left a receipt
  // behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_material_candidate_acceptances"), 0);
}

TEST_F(CharacterAnchorsTest, OnlyCharacterSetsTakeAnchors) {
  MaterialSetDraft custom = resave(set_);
  // Without an id and an expected revision the draft makes a new set instead of the next revision
  // of the character.
  custom.id.reset();
  custom.expected_revision.reset();
  custom.kind = "product";
  for (auto& image : custom.images) {
    // These ids belong to the character set, so the new set takes its pictures by path.
    image.existing_reference_id.reset();
    image.role = "detail";
  }
  auto product = save_image_material_revision(db_, project_, project_dir_, custom, std::nullopt);
  ASSERT_TRUE(product) << product.error().text();
  auto in = confirmation();
  // The rest of the request is sound, with two different images that exist in the product set, so
  // the kind is what gets it refused.
  in.set_id = product->set.id;
  in.portrait_reference_id = product->set.images[0].id;
  in.full_body_reference_id = product->set.images[1].id;
  auto refused = confirm(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Character anchors require a character material set");

  // The save itself refuses a lock on another kind, and a lock on pictures without the roles.
  MaterialSetDraft next = resave(product->set);
  // This goes past the confirmation and asks the save for a lock directly, so the rule holds for
  // other callers of the save too.
  next.anchor_lock = RequestedAnchorLock{{product->set.images[0].id},
                                         {product->set.images[1].id},
                                         CharacterAnchorLockSource::kGenerated,
                                         "op-x"};
  auto locked = save_image_material_revision(db_, project_, project_dir_, next, std::nullopt);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "Only character sets can lock identity anchors");
  MaterialSetDraft character = resave(set_);
  // Both pictures are in the revision, but an outfit stands where the full body belongs; the save
  // answers with the same message as the confirmation.
  character.anchor_lock = RequestedAnchorLock{{id_of("portrait")}, {id_of("outfit")}, {}, "op-y"};
  auto wrong = save_image_material_revision(db_, project_, project_dir_, character, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "The full-body anchor is not a full-body image in this revision");
  EXPECT_EQ(latest().revision, 1u);
}

TEST_F(CharacterAnchorsTest, ReplayIsScopedToTheProjectAndRefusesACorruptReceipt) {
  auto receipt = confirm(confirmation());
  ASSERT_TRUE(receipt) << receipt.error().text();
  // The genuine digest is used for the lookups below, so they differ from the stored request in
  // project or set and not in content.
  const std::string digest = receipt->request_digest;
  // Operation ids count per project: in another project the lookup succeeds with an empty result,
  // which leaves the caller free to go on.
  auto elsewhere = find_operation_receipt(db_, "project-x", "op-1", digest, std::nullopt);
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_FALSE(*elsewhere);
  // With a set id given, a receipt for another set is a conflict even though the digest matches;
  // without one, as in the next lookup, the set is not compared.
  auto other_set = find_operation_receipt(db_, project_, "op-1", digest, "material-other");
  ASSERT_FALSE(other_set);
  EXPECT_EQ(other_set.error().text(),
            "Character anchor operation id was already used for a different request");
  auto any_set = find_operation_receipt(db_, project_, "op-1", digest, std::nullopt);
  ASSERT_TRUE(any_set && *any_set);
  // Cuts the stored JSON short. The same request would otherwise be replayed; it must now fail,
  // since treating the receipt as absent would run the operation again.
  ASSERT_TRUE(db_.exec("UPDATE image_material_candidate_acceptances SET receipt_json='{'"));
  auto corrupt = confirm(confirmation());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().text(), "Character anchor acceptance receipt is corrupt");
}

// The texts a and b hold the same data with their keys in another order, and c swaps two array
// elements. Key order must not alter the digest, at the top or nested, while array order must.
TEST(CharacterAnchorRecords, DigestAndLockSource) {
  const bj::value a = bj::parse(R"({"b":1,"a":{"y":[2,1],"x":"t"}})");
  const bj::value b = bj::parse(R"({"a":{"x":"t","y":[2,1]},"b":1})");
  const bj::value c = bj::parse(R"({"a":{"x":"t","y":[1,2]},"b":1})");
  const std::string digest = compute_request_digest(kAnchorConfirmationContract, a);
  // A SHA-256 written in hex has 64 characters.
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest, compute_request_digest(kAnchorConfirmationContract, b));
  EXPECT_NE(digest, compute_request_digest(kAnchorConfirmationContract, c));
  // The contract name is part of what is hashed, so equal bodies sent to two operations get
  // different digests.
  EXPECT_NE(digest, compute_request_digest("nuvra.character_sheet_crop_acceptance.v1", a));

  auto lock = from_json_text<CharacterAnchorLock>(
      R"({"portraitReferenceId":"p","fullBodyReferenceId":"f","confirmedAt":"t",)"
      R"("operationId":"o","source":"confirmed"})");
  ASSERT_FALSE(lock);
  // Searches for a part of the message because a position in the text follows the closing "at".
  EXPECT_NE(
      lock.error().text().find(
          "unknown variant `confirmed`, expected one of `generated`, `confirmed_existing` at "),
      std::string::npos)
      << lock.error().text();
  // The six known members are present and well typed, so the extra one is the sole reason to
  // refuse.
  auto input = from_json_text<ConfirmCharacterAnchorsInput>(
      R"({"operationId":"o","projectId":"p","setId":"s","expectedRevision":1,)"
      R"("portraitReferenceId":"a","fullBodyReferenceId":"b","extra":1})");
  EXPECT_FALSE(input) << "unknown members are refused";
}

}  // namespace
}  // namespace nuvra::domain::image_materials

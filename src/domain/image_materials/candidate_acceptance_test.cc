// Candidates taken into a character set against a real data directory: from an earlier
// revision's picture and from a ready image job, the replay and its conflicts, the refusals in
// order, and a generated anchor pair for a new character.
#include "domain/image_materials/candidate_acceptance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/image_materials/character_anchors.h"
#include "domain/image_materials/material_set_store.h"
#include "domain/image_materials/material_test_fixture.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::image_materials {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class CandidateAcceptanceTest : public MaterialProjectTest {
 protected:
  void SetUp() override {
    MaterialProjectTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string png = picture_beside("job-outputs", "seed.png");
    outputs_ = fs::path(png).parent_path();
    save_character(png, set_);
  }
  AcceptImageMaterialCandidateInput evidence_of(std::string_view role, std::string operation) {
    return {operation,
            project_,
            set_.id,
            set_.revision,
            MaterialRevisionEvidenceSource{set_.id, set_.revision, id_of(set_, role)},
            "new-" + operation,
            "expression",
            ImageMaterialCandidateAcceptMode::kAppend,
            {}};
  }
  Result<AcceptImageMaterialCandidateReceipt> accept(AcceptImageMaterialCandidateInput in) {
    return accept_image_material_candidate(db_, project_, project_dir_, std::move(in));
  }
  ImageMaterialSet latest() {
    auto set = load_latest_image_material_revision(db_, project_, project_dir_, set_.id);
    EXPECT_TRUE(set) << set.error().text();
    return set ? *set : ImageMaterialSet{};
  }
  // A ready image job of `project` whose output is a fresh picture file.
  std::string job(std::string id, std::string project, bj::value metadata = bj::object{}) {
    const fs::path file = picture_beside("job-outputs", id + ".png");
    auto s = db_.prepare(
        "INSERT INTO media_jobs(id,capability_id,kind,status,display_state,prompt,project_id,"
        "artifact_id,storage_json,metadata_json,created_at,updated_at) VALUES(?1,'image.generate',"
        "'image','ready','ready','p',?2,?3,?4,?5,'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->bind_text(1, id));
    EXPECT_TRUE(s->bind_text(2, project));
    EXPECT_TRUE(s->bind_text(3, "art-" + id));
    EXPECT_TRUE(s->bind_text(4, json::write(bj::object{{"absolutePath", file.string()}})));
    EXPECT_TRUE(s->bind_text(5, json::write(metadata)));
    EXPECT_TRUE(s->run());
    return file.string();
  }

  fs::path outputs_;
  ImageMaterialSet set_;
};

TEST_F(CandidateAcceptanceTest, AnEarlierPictureIsAppendedOnceAndItsRepeatReplays) {
  auto in = evidence_of("outfit", "  op-1 ");
  in.client_key = "  new-1 ";
  auto receipt = accept(in);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->operation_id, "op-1");
  EXPECT_EQ(receipt->revision, 2u);
  ASSERT_EQ(receipt->added_reference_ids.size(), 1u);
  EXPECT_EQ(receipt->client_key_mapping.at("new-1"), receipt->added_reference_ids[0]);
  const ImageMaterialSet grown = latest();
  ASSERT_EQ(grown.images.size(), 4u);
  EXPECT_EQ(grown.images[3].id, receipt->added_reference_ids[0]);
  EXPECT_EQ(grown.images[3].role, "expression");
  EXPECT_EQ(grown.images[3].purpose, "Accepted candidate for expression");
  EXPECT_EQ(grown.images[3].sha256, grown.images[2].sha256);

  auto repeat = accept(in);
  ASSERT_TRUE(repeat) << repeat.error().text();
  EXPECT_EQ(*repeat, *receipt);
  EXPECT_EQ(latest().images.size(), 4u) << "one copy of the picture";
  for (auto change : std::vector<std::function<void(AcceptImageMaterialCandidateInput&)>>{
           [](auto& c) { c.client_key = "other"; },
           [](auto& c) { c.target_role = "pose"; },
           [&](auto& c) { std::get<MaterialRevisionEvidenceSource>(c.source).reference_id = "x"; },
       }) {
    auto other = in;
    change(other);
    auto refused = accept(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "Candidate acceptance operation id was already used for a different request");
  }
}

TEST_F(CandidateAcceptanceTest, RefusalsComeInOrderBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(AcceptImageMaterialCandidateInput&)> change;
    std::string error;
  };
  const std::string outfit = id_of(set_, "outfit");
  for (const Case& c : std::vector<Case>{
           {"owner", [](auto& in) { in.project_id = "project-x"; },
            "Material project owner mismatch"},
           {"set id", [](auto& in) { in.set_id = "a b"; }, "Invalid material set id"},
           {"long operation", [](auto& in) { in.operation_id = std::string(101, 'o'); },
            "Invalid candidate acceptance operation id"},
           {"dotted operation", [](auto& in) { in.operation_id = "op.1"; },
            "Invalid candidate acceptance operation id"},
           {"client key", [](auto& in) { in.client_key = "  "; },
            "Candidate acceptance client key is required"},
           {"role", [](auto& in) { in.target_role = ""; },
            "Candidate acceptance target role is required"},
           {"repeated ids",
            [&](auto& in) {
              in.replace_reference_ids = {outfit, outfit};
            },
            "Replacement reference ids must be unique and non-empty"},
           {"append replacing", [&](auto& in) { in.replace_reference_ids = {outfit}; },
            "Append acceptance cannot replace references"},
           {"replace nothing",
            [](auto& in) { in.mode = ImageMaterialCandidateAcceptMode::kReplace; },
            "Replace acceptance requires explicit reference ids"},
           {"unknown role", [](auto& in) { in.target_role = "hero"; },
            "Invalid Character material image role"},
           {"replace other role",
            [&](auto& in) {
              in.mode = ImageMaterialCandidateAcceptMode::kReplace;
              in.replace_reference_ids = {outfit};
            },
            "Replacement reference does not belong to the target role"},
           {"replace unknown",
            [](auto& in) {
              in.mode = ImageMaterialCandidateAcceptMode::kReplace;
              in.replace_reference_ids = {"ref-none"};
            },
            "Replacement reference was not found in the baseline revision"},
           {"no job",
            [](auto& in) {
              in.source = DirectJobOutputSource{"job-x", "a", "/x"};
            },
            "Candidate source job was not found"},
       }) {
    auto in = evidence_of("outfit", "op-" + std::to_string(c.name.size()));
    c.change(in);
    auto refused = accept(in);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.error) << c.name;
  }
  // A changed picture of the evidence revision fails its pinned digest.
  std::ofstream(set_.images[2].path, std::ios::binary | std::ios::app) << "x";
  auto changed = accept(evidence_of("outfit", "op-changed"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "Material revision evidence failed its pinned digest check");
  EXPECT_EQ(latest().revision, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_material_candidate_acceptances"), 0);
}

TEST_F(CandidateAcceptanceTest, AJobOutputReplacesTheLockedPortraitAndDropsTheLock) {
  ASSERT_TRUE(confirm_character_anchors(
      db_, project_, project_dir_,
      {"lock", project_, set_.id, 1, id_of(set_, "portrait"), id_of(set_, "full_body")}));
  set_ = latest();
  ASSERT_TRUE(set_.anchor_lock);
  const std::string path = job("job-1", project_);
  job("job-2", "project-other");

  auto in = evidence_of("outfit", "op-job");
  in.target_role = "portrait";
  in.mode = ImageMaterialCandidateAcceptMode::kReplace;
  in.replace_reference_ids = {id_of(set_, "portrait")};
  struct Case {
    DirectJobOutputSource source;
    std::string error;
  } cases[] = {
      {{"job-2", "art-job-2", path}, "Candidate source job is not a ready image in this project"},
      {{"job-1", "art-other", path}, "Candidate source artifact does not match the job"},
      {{"job-1", "art-job-1", set_.images[0].path},
       "Candidate source path does not match the job output"},
  };
  for (const Case& c : cases) {
    in.source = c.source;
    auto refused = accept(in);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  in.source = DirectJobOutputSource{"job-1", "art-job-1", path};
  auto receipt = accept(in);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->replaced_reference_ids, in.replace_reference_ids);
  const ImageMaterialSet replaced = latest();
  ASSERT_EQ(replaced.images.size(), 3u);
  EXPECT_EQ(replaced.images[2].source_job_id, "job-1");
  EXPECT_EQ(replaced.images[2].source_artifact_id, "art-job-1");
  EXPECT_FALSE(replaced.anchor_lock) << "the locked portrait was replaced";
}

TEST_F(CandidateAcceptanceTest, AGeneratedPairMakesANewCharacterWithItsLock) {
  const std::string portrait = job("job-p", project_);
  const std::string full_body =
      job("job-f", project_,
          bj::object{
              {"mediaRequest",
               bj::object{{"mediaAssets", bj::array{bj::object{{"sourceJobId", "job-p"},
                                                               {"role", "reference_image"}}}}}}});
  job("job-g", project_, bj::object{{"mediaRequest", bj::object{{"references", bj::array{}}}}});
  auto input = [&] {
    AcceptCharacterAnchorsInput in;
    in.operation_id = "anchors-1";
    in.project_id = project_;
    in.title = "Noor";
    in.portrait = {DirectJobOutputSource{"job-p", "art-job-p", portrait}, "p", std::nullopt};
    in.full_body = {DirectJobOutputSource{"job-f", "art-job-f", full_body}, "f", "job-p"};
    return in;
  };
  struct Case {
    std::string name;
    std::function<void(AcceptCharacterAnchorsInput&)> change;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"same keys", [](auto& in) { in.full_body.client_key = "p"; },
            "Character anchor client keys must be non-empty and unique"},
           {"set alone", [&](auto& in) { in.set_id = set_.id; },
            "Character anchor set and expected revision must be supplied together"},
           {"evidence source",
            [&](auto& in) {
              in.portrait.source = MaterialRevisionEvidenceSource{set_.id, 1, "x"};
            },
            "Character anchors must be accepted from generated image jobs"},
           {"no dependency", [](auto& in) { in.full_body.depends_on_job_id.reset(); },
            "Full-body candidate does not depend on the selected portrait"},
           {"other portrait",
            [&](auto& in) {
              in.full_body.source = DirectJobOutputSource{"job-g", "art-job-g", portrait};
            },
            "Full-body source job was not generated from the selected portrait"},
           {"replacing for a new set", [](auto& in) { in.replace_reference_ids = {"ref-a"}; },
            "A new character cannot replace existing references."},
           {"an outfit replaced",
            [&](auto& in) {
              in.set_id = set_.id;
              in.expected_revision = 1;
              in.replace_reference_ids = {id_of(set_, "outfit")};
            },
            "Character anchor replacement must target portrait or full-body evidence"},
       }) {
    auto in = input();
    in.operation_id += c.name;
    c.change(in);
    auto refused = accept_character_anchors(db_, project_, project_dir_, in);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.error) << c.name;
  }

  auto receipt = accept_character_anchors(db_, project_, project_dir_, input());
  ASSERT_TRUE(receipt) << receipt.error().text();
  ASSERT_EQ(receipt->added_reference_ids.size(), 2u);
  EXPECT_EQ(receipt->revision, 1u);
  auto made = load_latest_image_material_revision(db_, project_, project_dir_, receipt->set_id);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->kind, ImageMaterialKind::kCharacter);
  EXPECT_EQ(made->cover_reference_id, receipt->added_reference_ids[0]);
  ASSERT_TRUE(made->anchor_lock);
  EXPECT_EQ(made->anchor_lock->portrait_reference_id, receipt->added_reference_ids[0]);
  EXPECT_EQ(made->anchor_lock->full_body_reference_id, receipt->added_reference_ids[1]);
  EXPECT_EQ(made->anchor_lock->source, CharacterAnchorLockSource::kGenerated);
  EXPECT_EQ(made->images[1].purpose, "Accepted full-body anchor generated from the portrait");
  // The repeat names no set and is answered from the receipt of the set it made.
  auto repeat = accept_character_anchors(db_, project_, project_dir_, input());
  ASSERT_TRUE(repeat) << repeat.error().text();
  EXPECT_EQ(*repeat, *receipt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_material_sets"), 2);
}

TEST_F(CandidateAcceptanceTest, ReplacementsInAnotherOrderAreTheSameRequest) {
  auto second_outfit = evidence_of("outfit", "op-outfit");
  second_outfit.target_role = "outfit";
  ASSERT_TRUE(accept(second_outfit));
  set_ = latest();
  std::vector<std::string> outfits;
  for (const auto& image : set_.images) {
    if (image.role == "outfit") outfits.push_back(image.id);
  }
  ASSERT_EQ(outfits.size(), 2u);
  auto in = evidence_of("portrait", "op-replace");
  in.target_role = "outfit";
  in.mode = ImageMaterialCandidateAcceptMode::kReplace;
  in.replace_reference_ids = {outfits[1], outfits[0]};
  auto first = accept(in);
  ASSERT_TRUE(first) << first.error().text();
  // The request digest is over the compact acceptance record, its replacements sorted.
  std::vector<std::string> sorted = outfits;
  std::ranges::sort(sorted);
  const std::string request =
      R"({"contract":"nuvra.image_material_candidate_acceptance.v1","projectId":)" +
      json::string_text(project_) + R"(,"setId":)" + json::string_text(set_.id) +
      R"(,"expectedRevision":)" + std::to_string(set_.revision) +
      R"(,"source":)" + to_json_text(in.source) +
      R"(,"clientKey":"new-op-replace","targetRole":"outfit","mode":"replace",)" +
      R"("replaceReferenceIds":[)" + json::string_text(sorted[0]) + "," +
      json::string_text(sorted[1]) + "]}";
  EXPECT_EQ(first->request_digest, sha256_hex_of_bytes(request)) << request;
  std::ranges::reverse(in.replace_reference_ids);
  auto again = accept(in);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(latest().images.size(), 3u);
}

}  // namespace
}  // namespace nuvra::domain::image_materials

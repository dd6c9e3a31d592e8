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

// Runs candidate and anchor acceptance, and the two job checks beneath them, against a real
// database and project folder. Each test starts from a character saved at revision 1 and held in
// set_. For a single candidate, evidence_of builds a valid request from set_, the test alters it
// and accept sends it; outcomes are read from the receipt, from the set reloaded by latest and
// from table counts. Because evidence_of copies the revision and picture ids out of set_, a test
// that saves a new revision has to reload set_ before building its next request.
class CandidateAcceptanceTest : public MaterialProjectTest {
 protected:
  void SetUp() override {
    MaterialProjectTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // seeding below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    const std::string png = picture_beside("job-outputs", "seed.png");
    outputs_ = fs::path(png).parent_path();
    save_character(png, set_);
  }
  // A valid append request whose source is the picture of the given role in set_. The target role
  // stays "expression" whatever role is passed, and the client key is "new-" plus the operation,
  // so "op-replace" gives "new-op-replace". The values are positional and must keep the order of
  // the struct's fields.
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
  // Reloads the set as stored rather than trusting set_. A failed load is recorded without
  // stopping the test, since an assertion that returns needs a void function; the caller then gets
  // an empty set with no pictures.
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
    // Non-fatal checks, because this helper returns a value and a fatal assertion would not
    // compile here.
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->bind_text(1, id));
    EXPECT_TRUE(s->bind_text(2, project));
    // The artifact id follows from the job id, so tests can write "art-job-1" for "job-1" without
    // asking for it.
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
  // The padding here and on the client key must be trimmed before either is stored: the receipt is
  // expected to carry "op-1" and to map "new-1".
  auto in = evidence_of("outfit", "  op-1 ");
  in.client_key = "  new-1 ";
  auto receipt = accept(in);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->operation_id, "op-1");
  EXPECT_EQ(receipt->revision, 2u);
  ASSERT_EQ(receipt->added_reference_ids.size(), 1u);
  EXPECT_EQ(receipt->client_key_mapping.at("new-1"), receipt->added_reference_ids[0]);
  const ImageMaterialSet grown = latest();
  // The seeded character has three pictures, so the appended one is the fourth, at index 3.
  ASSERT_EQ(grown.images.size(), 4u);
  EXPECT_EQ(grown.images[3].id, receipt->added_reference_ids[0]);
  EXPECT_EQ(grown.images[3].role, "expression");
  EXPECT_EQ(grown.images[3].purpose, "Accepted candidate for expression");
  // Equal digests show that the picture's bytes were taken over unchanged.
  EXPECT_EQ(grown.images[3].sha256, grown.images[2].sha256);

  // The same input still expects revision 1 although the set is now at revision 2. It can pass
  // only if the receipt is found before the expected revision is held against the stored one.
  auto repeat = accept(in);
  ASSERT_TRUE(repeat) << repeat.error().text();
  EXPECT_EQ(*repeat, *receipt);
  EXPECT_EQ(latest().images.size(), 4u) << "one copy of the picture";
  // Each change alters one part of the request while keeping the operation id. Reference "x" names
  // no picture of the set, yet the expected answer is the conflict, so the request is compared
  // with the receipt before its source is read.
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
  // One fault applied to an otherwise valid request, with the error it must produce.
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
              // This request is faulty twice, as it is also an append that names replacements.
              // Expecting the uniqueness error fixes that check ahead of the append check.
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
              // The outfit is a picture of this set, but the request targets "expression", and a
              // replacement may remove only pictures of its target role.
              in.replace_reference_ids = {outfit};
            },
            "Replacement reference does not belong to the target role"},
           {"replace unknown",
            [](auto& in) {
              in.mode = ImageMaterialCandidateAcceptMode::kReplace;
              // Here the id itself is unknown to the baseline revision, which is told apart from a
              // known picture of another role.
              in.replace_reference_ids = {"ref-none"};
            },
            "Replacement reference was not found in the baseline revision"},
           {"no job",
            [](auto& in) {
              in.source = DirectJobOutputSource{"job-x", "a", "/x"};
            },
            "Candidate source job was not found"},
       }) {
    // The ids come from the length of the case name and can repeat: "replace nothing" and "replace
    // unknown" both give "op-15". That does no harm while refusals leave no receipt, which the
    // count at the end confirms.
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
  // The set must still load with its picture altered, and still be at the revision it was seeded
  // with.
  EXPECT_EQ(latest().revision, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_material_candidate_acceptances"), 0);
}

TEST_F(CandidateAcceptanceTest, AJobOutputReplacesTheLockedPortraitAndDropsTheLock) {
  ASSERT_TRUE(confirm_character_anchors(
      db_, project_, project_dir_,
      {"lock", project_, set_.id, 1, id_of(set_, "portrait"), id_of(set_, "full_body")}));
  // Locking the anchors saved another revision. Without this reload, the request below would
  // expect revision 1 and be built from the state before the lock.
  set_ = latest();
  ASSERT_TRUE(set_.anchor_lock);
  const std::string path = job("job-1", project_);
  job("job-2", "project-other");

  // Only the identity fields of this request are kept; its role, mode, replacements and source are
  // all overwritten below.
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
  // The first case pairs job-2 with the path of job-1, but the project mismatch is reported first.
  // The last one names a real picture of the set, which is still refused because it is not what
  // the job recorded.
  for (const Case& c : cases) {
    in.source = c.source;
    auto refused = accept(in);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  // The operation id is the one refused three times above, so a refusal must not use it up.
  in.source = DirectJobOutputSource{"job-1", "art-job-1", path};
  auto receipt = accept(in);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->replaced_reference_ids, in.replace_reference_ids);
  const ImageMaterialSet replaced = latest();
  // Three pictures less the portrait plus the new one leaves three. The replacement goes to the
  // end, at index 2, instead of taking the old portrait's place.
  ASSERT_EQ(replaced.images.size(), 3u);
  EXPECT_EQ(replaced.images[2].source_job_id, "job-1");
  EXPECT_EQ(replaced.images[2].source_artifact_id, "art-job-1");
  // The full-body half of the lock was untouched, but a lock needs both pictures and so is dropped
  // whole.
  EXPECT_FALSE(replaced.anchor_lock) << "the locked portrait was replaced";
}

// The checks against the job table itself: which row counts as a ready image of the project,
// where its output path comes from, a path compared without touching the disk, and the full-body
// job's stored request.
TEST_F(CandidateAcceptanceTest, AJobSourceIsCheckedAgainstItsRowAndItsOutputPath) {
  const std::string file = picture_beside("job-outputs", "shared.png");
  const std::string at_file = json::write(bj::object{{"absolutePath", file}});
  // One job row. An empty storage is bound as SQL NULL, which differs from a JSON object without a
  // usable path.
  struct Row {
    std::string id, project, kind, status;
    std::optional<std::string> storage;
    std::string preview, metadata;
  };
  const bj::value portrait_asset =
      bj::object{{"sourceJobId", "job-p"}, {"role", "reference_image"}};
  const bj::value other_role = bj::object{{"sourceJobId", "job-p"}, {"role", "first_frame"}};
  // Wraps a list of assets under the given key of the stored request, so the same asset can be
  // tried as "mediaAssets" and as "references".
  const auto request_with = [](std::string key, bj::value list) {
    return json::write(bj::object{{"mediaRequest", bj::object{{key, std::move(list)}}}});
  };
  // The rows share one output file and differ in the column under test. "job-pv" has its path only
  // in the preview column, which must serve as the fallback. "job-none" has a number where the
  // path belongs and an empty preview, so it has no output path. "fb-bad-assets" holds a valid
  // reference beside a "mediaAssets" that is not a list.
  const std::vector<Row> rows{
      {"job-s", project_, "image", "ready", at_file, "{}", "{}"},
      {"job-pv", project_, "image", "ready", std::nullopt, at_file, "{}"},
      {"job-none", project_, "image", "ready", "{\"absolutePath\":7}", "{}", "{}"},
      {"job-vid", project_, "video", "ready", at_file, "{}", "{}"},
      {"job-run", project_, "image", "running", at_file, "{}", "{}"},
      {"job-far", "project-far", "image", "ready", at_file, "{}", "{}"},
      {"fb-ok", project_, "image", "ready", at_file, "{}",
       request_with("mediaAssets", bj::array{other_role, portrait_asset})},
      {"fb-role", project_, "image", "ready", at_file, "{}",
       request_with("mediaAssets", bj::array{other_role})},
      {"fb-refs", project_, "image", "ready", at_file, "{}",
       request_with("references", bj::array{portrait_asset})},
      {"fb-bad-assets", project_, "image", "ready", at_file, "{}",
       json::write(
           bj::object{{"mediaRequest", bj::object{{"mediaAssets", "x"},
                                                  {"references", bj::array{portrait_asset}}}}})},
      {"fb-no-request", project_, "image", "ready", at_file, "{}", "{\"other\":1}"},
  };
  for (const Row& r : rows) {
    auto s = db_.prepare(
        "INSERT INTO media_jobs(id,capability_id,kind,status,display_state,prompt,project_id,"
        "artifact_id,storage_json,preview_json,metadata_json,created_at,updated_at) VALUES(?1,"
        "'image.generate',?2,?3,'ready','p',?4,?5,?6,?7,?8,'2026-01-01T00:00:00Z',"
        "'2026-01-01T00:00:00Z')");
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->bind_text(1, r.id));
    ASSERT_TRUE(s->bind_text(2, r.kind));
    ASSERT_TRUE(s->bind_text(3, r.status));
    ASSERT_TRUE(s->bind_text(4, r.project));
    ASSERT_TRUE(s->bind_text(5, "art-" + r.id));
    ASSERT_TRUE(r.storage ? s->bind_text(6, *r.storage) : s->bind_null(6));
    ASSERT_TRUE(s->bind_text(7, r.preview));
    ASSERT_TRUE(s->bind_text(8, r.metadata));
    ASSERT_TRUE(s->run()) << r.id;
  }
  const fs::path folder = fs::path(file).parent_path();
  // A picture with the same file name in another folder, so a comparison by name alone would
  // wrongly accept it.
  const std::string copy = picture_beside("elsewhere", "shared.png");
  // The same file spelled from the working directory; it matches only if relative paths are made
  // absolute before they are compared.
  const std::string relative = fs::path(file).lexically_relative(fs::current_path()).string();
  struct Case {
    std::string job, artifact, path, error;  // empty error: passes
  };
  const std::string not_ready = "Candidate source job is not a ready image in this project";
  // Nothing in this test creates the "sibling" folder, yet the path through it must pass, because
  // "sibling/.." is cancelled out in the text and not looked up on disk.
  for (const Case& c : std::vector<Case>{
           {"job-s", "art-job-s", file, ""},
           {"job-pv", "art-job-pv", file, ""},
           {"job-s", "art-job-s", (folder / "sibling" / ".." / "shared.png").string(), ""},
           {"job-s", "art-job-s", (folder / "." / "shared.png").string(), ""},
           {"job-s", "art-job-s", relative, ""},
           {"job-s", "art-job-s", copy, "Candidate source path does not match the job output"},
           {"job-none", "art-job-none", file, "Candidate source job has no canonical output path"},
           // The row is judged before its artifact id is looked at.
           {"job-vid", "wrong", file, not_ready},
           {"job-run", "wrong", file, not_ready},
           {"job-far", "wrong", file, not_ready},
           {"job-s", "art-job-pv", file, "Candidate source artifact does not match the job"},
           {"job-missing", "art", file, "Candidate source job was not found"},
       }) {
    SCOPED_TRACE(c.job + " " + c.path);
    auto checked = verify_candidate_source_media_job(db_, project_, c.job, c.artifact, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().text();
      EXPECT_EQ(checked->bytes, testing::png_bytes());
      EXPECT_EQ(checked->extension, "png");
      EXPECT_EQ(checked->source_job_id, c.job);
      EXPECT_EQ(checked->source_artifact_id, c.artifact);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
  struct FullBody {
    std::string job, error;
  };
  // An asset counts only with both the portrait's job id and the "reference_image" role, hence the
  // refusal of "fb-role". "fb-bad-assets" is refused although its "references" would match: a
  // "mediaAssets" that is present is not passed over for the other key.
  for (const FullBody& c : std::vector<FullBody>{
           {"fb-ok", ""},
           {"fb-refs", ""},
           {"fb-role", "Full-body source job was not generated from the selected portrait"},
           {"fb-bad-assets", "Full-body source job does not record its portrait reference"},
           {"fb-no-request", "Full-body source job does not record its portrait reference"},
           {"fb-missing", "Full-body source job metadata was not found"},
       }) {
    SCOPED_TRACE(c.job);
    // No row exists for "job-p" in this test. The check rests wholly on what the full-body job
    // recorded about its portrait.
    auto checked = verify_full_body_source_media_job(db_, c.job, "job-p");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
  // A database that cannot answer reads as a job that is not there.
  ASSERT_TRUE(db_.exec("DROP TABLE media_jobs"));
  auto gone = verify_candidate_source_media_job(db_, project_, "job-s", "art-job-s", file);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Candidate source job was not found");
  auto no_metadata = verify_full_body_source_media_job(db_, "fb-ok", "job-p");
  ASSERT_FALSE(no_metadata);
  EXPECT_EQ(no_metadata.error().text(), "Full-body source job metadata was not found");
}

TEST_F(CandidateAcceptanceTest, AGeneratedPairMakesANewCharacterWithItsLock) {
  const std::string portrait = job("job-p", project_);
  const std::string full_body =
      job("job-f", project_,
          bj::object{
              {"mediaRequest",
               bj::object{{"mediaAssets", bj::array{bj::object{{"sourceJobId", "job-p"},
                                                               {"role", "reference_image"}}}}}}});
  // A ready image job of the project whose request lists no references, so it cannot have come
  // from the portrait.
  job("job-g", project_, bj::object{{"mediaRequest", bj::object{{"references", bj::array{}}}}});
  // Builds a fresh valid request on each call. Set id and expected revision stay unset, which asks
  // for a new character, and the full body names "job-p" as the job it depends on.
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
              // The path belongs to "job-p" and not to "job-g", so it would fail the output check
              // as well. The expected error shows that the link to the portrait is judged first.
              in.full_body.source = DirectJobOutputSource{"job-g", "art-job-g", portrait};
            },
            "Full-body source job was not generated from the selected portrait"},
           {"replacing for a new set", [](auto& in) { in.replace_reference_ids = {"ref-a"}; },
            "A new character cannot replace existing references."},
           {"an outfit replaced",
            [&](auto& in) {
              in.set_id = set_.id;
              // Set and revision are both given, so the request gets past the pairing rule and
              // fails on the role of the replaced picture alone.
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
  // The ids come portrait first, full body second, and the cover and lock checks below rely on
  // that order.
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
  // One set from SetUp and one from the accepted pair; a third would mean the repeat had made the
  // character again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_material_sets"), 2);
}

TEST_F(CandidateAcceptanceTest, ReplacementsInAnotherOrderAreTheSameRequest) {
  // Appending the outfit picture to its own role gives the set two outfits, the least needed for
  // the order of replacements to matter.
  auto second_outfit = evidence_of("outfit", "op-outfit");
  second_outfit.target_role = "outfit";
  ASSERT_TRUE(accept(second_outfit));
  set_ = latest();
  std::vector<std::string> outfits;
  for (const auto& image : set_.images) {
    if (image.role == "outfit") outfits.push_back(image.id);
  }
  ASSERT_EQ(outfits.size(), 2u);
  // The source is the portrait picture, which is not among the pictures being replaced.
  auto in = evidence_of("portrait", "op-replace");
  in.target_role = "outfit";
  in.mode = ImageMaterialCandidateAcceptMode::kReplace;
  in.replace_reference_ids = {outfits[1], outfits[0]};
  auto first = accept(in);
  ASSERT_TRUE(first) << first.error().text();
  // The request digest is over the compact acceptance record, its replacements sorted.
  std::vector<std::string> sorted = outfits;
  // The ids are sorted as text, not by their place in the set, so the expected digest holds
  // whichever order the ids happen to fall in.
  std::ranges::sort(sorted);
  // Key order and the lack of spaces are part of the digest, so this text must match the record
  // byte for byte. The operation id is left out: the digest describes what was asked, and the id
  // is what it is looked up by.
  const std::string request =
      R"({"contract":"nuvra.image_material_candidate_acceptance.v1","projectId":)" +
      json::string_text(project_) + R"(,"setId":)" + json::string_text(set_.id) +
      R"(,"expectedRevision":)" + std::to_string(set_.revision) +
      R"(,"source":)" + to_json_text(in.source) +
      R"(,"clientKey":"new-op-replace","targetRole":"outfit","mode":"replace",)" +
      R"("replaceReferenceIds":[)" + json::string_text(sorted[0]) + "," +
      json::string_text(sorted[1]) + "]}";
  EXPECT_EQ(first->request_digest, sha256_hex_of_bytes(request)) << request;
  // With the list reversed and all else equal, the digest stays the same, so this counts as a
  // repeat and not as a conflicting use of the operation id.
  std::ranges::reverse(in.replace_reference_ids);
  auto again = accept(in);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  // Four pictures less two outfits plus one replacement; a second save would have added another.
  EXPECT_EQ(latest().images.size(), 3u);
}

}  // namespace
}  // namespace nuvra::domain::image_materials

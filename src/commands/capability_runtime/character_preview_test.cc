// The character preview's own steps: the project, the character count, the legacy selection,
// and the local pictures digested once each.
#include "commands/capability_runtime/character_preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "domain/image_materials/material_set_store.h"
#include "testing/capture_images.h"
#include "utils/hash.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace fs = std::filesystem;
using config::CharacterUsageSelection;

class CharacterPreviewTest : public wiring::DefaultProjectDbTest {
 protected:
  std::string picture(std::string name, std::string bytes) {
    const fs::path p = temp_path() / "pics" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  static CharacterUsageSelection usage(std::string set, std::vector<std::string> refs) {
    CharacterUsageSelection u{
        .set_id = std::move(set), .revision = 1, .usage = "character_subject"};
    for (auto& r : refs) u.evidence.push_back({r, "subject", "reference_image"});
    return u;
  }
  PreviewCharacterMediaInput input() const {
    PreviewCharacterMediaInput in;
    in.project_id = project_;
    in.capability_id = "image.generate";
    in.prompt = "a hero";
    in.mode = "reference";
    in.character_usage = usage("set-a", {"r1", "r2"});
    return in;
  }
};

TEST_F(CharacterPreviewTest, EvidenceFilesAreDigestedWithinTheLimit) {
  const std::string exact = picture("exact.png", std::string(kCharacterEvidenceByteLimit, 'x'));
  auto digest = hash_character_image_file(exact);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, sha256_hex_of_bytes(std::string(kCharacterEvidenceByteLimit, 'x')));
  const std::string over = picture("over.png", std::string(kCharacterEvidenceByteLimit + 1, 'x'));
  EXPECT_EQ(hash_character_image_file(over).error().text(),
            "Character evidence exceeds the image size limit");
  EXPECT_EQ(hash_character_image_file((temp_path() / "none.png").string()).error().text(),
            "Character evidence is unavailable");
}

TEST_F(CharacterPreviewTest, SubmissionImagesOncePerPathWithTheirReferenceIds) {
  const std::string a = picture("a.png", "aa");
  const std::string b = picture("b.png", "bb");
  config::GenerateMediaArtifactInput in;
  in.media_assets =
      std::vector<config::MediaInputAsset>{{.kind = "image", .path = a, .source_job_id = "job-1"},
                                           {.kind = "video", .path = "/ignored.mp4"},
                                           {.kind = "image",
                                            .role = "first_frame",
                                            .path = b,
                                            .source_job_id = "job-2",
                                            .source_artifact_id = "art-2"},
                                           {.kind = "image", .path = a}};
  in.reference_image_paths = std::vector<std::string>{b, a, picture("c.png", "cc")};
  auto images = collect_character_submission_images(in);
  ASSERT_TRUE(images) << images.error().text();
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[0],
            (CharacterSubmissionImage{"job-1", "reference_image", sha256_hex_of_bytes("aa")}));
  EXPECT_EQ((*images)[1].reference_id, "art-2");
  EXPECT_EQ((*images)[1].role, "first_frame");
  EXPECT_EQ((*images)[2].reference_id, (temp_path() / "pics" / "c.png").string());
  in.media_assets->push_back({.kind = "image", .url = "https://x/y.png"});
  EXPECT_EQ(collect_character_submission_images(in).error().text(),
            "Character submission must revalidate local image bytes");
  in.media_assets = std::vector<config::MediaInputAsset>{{.kind = "image", .path = " "}};
  EXPECT_EQ(collect_character_submission_images(in).error().text(),
            "Character submission image is missing its local path");
}

TEST_F(CharacterPreviewTest, RefusalsBeforeTheCharacterInputIsResolved) {
  PreviewCharacterMediaInput in = input();
  in.project_id = "   ";
  EXPECT_EQ(preview_character_media_input(in).error().text(),
            "Character preview requires a project");
  in = input();
  for (int i = 0; i < 3; ++i) in.character_usage.additional_characters.push_back(usage("s", {"x"}));
  // Four characters get past the count and on to their (missing) sets.
  EXPECT_NE(resolve_preview_characters(project_, in.character_usage).error().text(),
            "Too many characters for one generation");
  in.character_usage.additional_characters.push_back(usage("s", {"x"}));
  EXPECT_EQ(preview_character_media_input(in).error().text(),
            "Too many characters for one generation");
}

// Records what the final check was handed instead of resolving the offer.
class RecordingValidation : public CharacterMediaInputValidation {
 public:
  Result<boost::json::value> validate_character_media_inputs(
      const PreviewCharacterMediaInput&,
      const std::vector<domain::image_materials::ImageMaterialSet>& characters,
      const std::vector<CharacterImageDigest>& existing,
      const std::optional<std::vector<CharacterSubmissionImage>>& submission) const override {
    character_count = characters.size();
    existing_digests.clear();
    for (const CharacterImageDigest& e : existing) existing_digests.push_back(e.digest);
    had_submission = submission.has_value();
    return boost::json::value("checked");
  }
  mutable std::size_t character_count = 0;
  mutable std::vector<std::string> existing_digests;
  mutable bool had_submission = true;
};

TEST_F(CharacterPreviewTest, ALegacySelectionRepeatingTheUsageTakesTheShortPath) {
  auto dir = domain::company::project_workspace_dir(db_, project_);
  ASSERT_TRUE(dir) << dir.error().text();
  namespace im = domain::image_materials;
  im::MaterialSetDraft draft;
  draft.kind = "custom";
  draft.title = "Hero";
  for (const char* name : {"front.png", "side.png"}) {
    const fs::path p = dir->parent_path() / name;
    std::ofstream(p, std::ios::binary) << testing::png_bytes();
    draft.images.push_back({std::nullopt, p.string(), "Front", std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt});
  }
  auto saved = im::save_image_material_revision(db_, project_, *dir, draft, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().text();
  const std::string first = saved->set.images.at(0).id;
  const std::string second = saved->set.images.at(1).id;

  RecordingValidation recorded;
  install_character_media_input_validation(&recorded);
  PreviewCharacterMediaInput in = input();
  in.project_id = "  " + project_ + " ";
  in.character_usage = usage(saved->set.id, {first, second});
  in.existing_images.push_back({"k1", "reference_image", picture("mine.png", "mine")});
  in.material_selection = config::MaterialSelection{
      .set_id = saved->set.id, .revision = saved->set.revision, .reference_ids = {first, second}};
  auto answer = preview_character_media_input(in);
  install_character_media_input_validation(nullptr);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(recorded.character_count, 1u);
  EXPECT_EQ(recorded.existing_digests, std::vector<std::string>{sha256_hex_of_bytes("mine")});
  EXPECT_FALSE(recorded.had_submission);

  // The same ids in another order contradict the pinned evidence.
  in.material_selection->reference_ids = {second, first};
  EXPECT_EQ(preview_character_media_input(in).error().text(),
            "Legacy materialSelection conflicts with the pinned characterUsage evidence");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime

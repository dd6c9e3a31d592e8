// The character preview's own steps: the project, the character count, the legacy selection,
// and the local pictures digested once each.
#include "commands/capability_runtime/character_preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  auto digest = digest_character_evidence_file(exact);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, sha256_hex_of_bytes(std::string(kCharacterEvidenceByteLimit, 'x')));
  const std::string over = picture("over.png", std::string(kCharacterEvidenceByteLimit + 1, 'x'));
  EXPECT_EQ(digest_character_evidence_file(over).error().text(),
            "Character evidence exceeds the image size limit");
  EXPECT_EQ(digest_character_evidence_file((temp_path() / "none.png").string()).error().text(),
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
  EXPECT_EQ(resolve_preview_characters(project_, in.character_usage).error().text().empty(), false);
  in.character_usage.additional_characters.push_back(usage("s", {"x"}));
  EXPECT_EQ(preview_character_media_input(in).error().text(),
            "Too many characters for one generation");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime

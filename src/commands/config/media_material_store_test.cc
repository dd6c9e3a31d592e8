// A media request's material selection folded in against a real stored revision: the set's
// pictures become the video's reference assets, the prompt carries the design data and the
// record keeps the user's prompt and the snapshot.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/config/media_materials.h"
#include "domain/image_materials/material_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
namespace im = domain::image_materials;

// The real material store, with no media job and no image check refusing.
class MaterialStoreOnly : public MediaMaterialServices {
 public:
  // The two material-set methods are not overridden, so selections go through the real store. This
  // lookup would make apply_media_material_selection refuse an asset that names a source job, but
  // the requests here start without media assets.
  Result<std::optional<bj::value>> get_media_job(std::string_view) const override {
    return std::optional<bj::value>();
  }
  Status check_source_image_task(std::string_view, const MediaInputAsset&,
                                 const bj::value&) const override {
    return {};
  }
  Status check_media_request_images(const GenerateMediaArtifactInput&) const override { return {}; }
};

// Adds saving of material sets to the project fixture, whose database, project and directory the
// store calls use.
class MediaMaterialStoreTest : public im::MaterialProjectTest {
 protected:
  MaterialStoreOnly services_;
  // Picture i gets the purpose "view i" and the source job "job-i", so a test can tell which one
  // arrived. The image ids are read from the returned set. A failed save is recorded as a test
  // failure and answers an empty set, since a fatal assertion cannot be used in a function that
  // returns a value.
  im::ImageMaterialSet save(std::string kind, int pictures) {
    im::MaterialSetDraft d;
    d.kind = std::move(kind);
    d.title = "Kettle";
    for (int i = 0; i < pictures; ++i) {
      const std::string n = std::to_string(i);
      d.images.push_back({std::nullopt, picture_beside("pictures", "p" + n + ".png"), "view " + n,
                          std::nullopt, std::nullopt, "job-" + n, std::nullopt});
    }
    auto saved = im::save_image_material_revision(db_, project_, project_dir_, d, std::nullopt);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->set : im::ImageMaterialSet{};
  }
};

TEST_F(MediaMaterialStoreTest, AVideoRequestGetsTheChosenPicturesAsReferenceAssets) {
  const im::ImageMaterialSet set = save("product", 2);
  // Fatal on purpose: images[1] is read below and would be out of range if the save had failed.
  ASSERT_EQ(set.images.size(), 2u);
  GenerateMediaArtifactInput request;
  request.capability_id = "video.generate";
  // The outer spaces are there to show the difference between the two prompts: the one sent is
  // trimmed, the one kept for the record is not.
  request.prompt = " A kettle on a table ";
  request.project_id = project_;
  // Only the second of two pictures is chosen, so a fold that took the whole set or simply its
  // first picture would fail the checks below.
  request.material_selection = MaterialSelection{set.id, set.revision, {set.images[1].id}};
  Status applied = apply_media_material_selection(request, services_);
  ASSERT_TRUE(applied) << applied.error().text();

  ASSERT_TRUE(request.media_assets);
  ASSERT_EQ(request.media_assets->size(), 1u);
  const MediaInputAsset& asset = request.media_assets->front();
  EXPECT_EQ(asset.kind, "image");
  EXPECT_EQ(asset.role, "reference_image");
  EXPECT_EQ(asset.path, set.images[1].path);
  // The picture's purpose travels through the compiled reference into the asset's label, and its
  // source job goes the same way.
  EXPECT_EQ(asset.label, "view 1");
  EXPECT_EQ(asset.source_job_id, "job-1");
  EXPECT_TRUE(request.prompt.starts_with("A kettle on a table\n\nReference design data"))
      << request.prompt;
  // Numbering follows the pictures sent, not their place in the set: the set's second picture is
  // image 1 here because it is the only one chosen.
  EXPECT_NE(request.prompt.find(
                R"("references":[{"imageNumber":1,"purpose":"view 1","role":"reference"}])"),
            std::string::npos)
      << request.prompt;
  ASSERT_TRUE(request.compiled_material);
  EXPECT_EQ(request.compiled_material->original_prompt, " A kettle on a table ");
  const bj::value& snapshot = request.compiled_material->material_snapshot;
  EXPECT_EQ(snapshot.at("setId"), bj::value(set.id));
  // The snapshot records the chosen picture alone, although the stored set has two.
  ASSERT_EQ(snapshot.at("images").as_array().size(), 1u);
  EXPECT_EQ(snapshot.at("images").at(0).at("id"), bj::value(set.images[1].id));
}

TEST_F(MediaMaterialStoreTest, RefusalsOfTheStoreAndTheSelectionReachTheRequest) {
  const im::ImageMaterialSet set = save("product", 1);
  GenerateMediaArtifactInput request;
  request.capability_id = "video.generate";
  request.project_id = project_;
  // A product set is not a brand kit, so an empty reference list is refused.
  request.material_selection = MaterialSelection{set.id, set.revision, {}};
  EXPECT_EQ(apply_media_material_selection(request, services_).error().text(),
            "Select 1 to 4 material reference images; a brand kit may be used without image "
            "references");
  // This revision was never saved. The set id alone is not enough: a selection names an exact
  // revision, and no other one is used in its place.
  request.material_selection = MaterialSelection{set.id, set.revision + 1, {set.images[0].id}};
  EXPECT_EQ(apply_media_material_selection(request, services_).error().text(),
            "Material revision not found in this project");
}

TEST_F(MediaMaterialStoreTest, SelectionsReadTheirReferenceIds) {
  // The unknown key "note" is there to show that extra keys in a selection are ignored.
  auto read = from_json_text<GenerateMediaArtifactInput>(
      R"({"capabilityId":"image.generate","prompt":"p","materialSelection":{"setId":"s",)"
      R"("revision":2,"referenceIds":["a","b"],"note":1}})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->material_selection, (MaterialSelection{"s", 2, {"a", "b"}}));
  // The ids under another key do not count: referenceIds is required, and the error names it.
  auto missing = from_json_text<GenerateMediaArtifactInput>(
      R"({"capabilityId":"image.generate","prompt":"p","materialSelection":{"setId":"s",)"
      R"("revision":2,"itemIds":["a"]}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `referenceIds`"), std::string::npos)
      << missing.error().text();
  // The flat input's prompt is required.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"capabilityId":"image.generate"})", "missing field `prompt`"},
      {R"({"capabilityId":"image.generate","prompt":null})",
       "invalid type: null, expected a string"},
  };
  // Each text is read both as a parsed value, where the exact message is compared, and directly
  // from text, where only the refusal matters.
  for (const auto& [text, error] : refused) {
    auto read_value = from_json_value<GenerateMediaArtifactInput>(json::parse(text).value());
    ASSERT_FALSE(read_value) << text;
    EXPECT_EQ(read_value.error().text(), error);
    EXPECT_FALSE(from_json_text<GenerateMediaArtifactInput>(text)) << text;
  }
}

}  // namespace
}  // namespace nuvra::commands::config

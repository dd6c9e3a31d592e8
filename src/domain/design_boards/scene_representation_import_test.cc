// Importing a background image or panorama as a scene representation on a real project.
#include "domain/design_boards/scene_representation_import.h"

#include <fstream>

#include <gtest/gtest.h>

#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_test_files.h"
#include "storage/read_only_guard.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::domain::design_boards {
namespace {

namespace fs = std::filesystem;
using namespace design_boards::testing;

class SceneRepresentationImportTest : public BoardProjectTest {
 protected:
  // Writes the file in a "sources" folder beside the project directory, so the import has to bring
  // it in from outside.
  std::string source(const std::string& name, const std::string& bytes) const {
    const fs::path p = project_dir_.parent_path() / "sources" / name;
    fs::create_directories(p.parent_path());
    // The unnamed stream is destroyed at the end of the statement, which closes the file before
    // its path is handed to the import.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Fills in what both kinds share and leaves coordinate frame and scale unset, since a value in
  // either is refused.
  ImportSceneRepresentationInput input(std::string kind, std::string path) const {
    ImportSceneRepresentationInput in;
    in.project_id = project_;
    in.source_path = std::move(path);
    in.id = "bg-1";
    in.label = "Sky";
    in.kind = std::move(kind);
    return in;
  }
};

TEST_F(SceneRepresentationImportTest, PanoramaAndImageAreStoredOnceByContent) {
  // 64 by 32 is twice as wide as high, the shape a panorama needs to pass validation.
  const std::string pano = png_of_size(64, 32);
  const std::string path = source("pano.png", pano);
  Result<SceneRepresentationV1> first = import_scene_representation(input("panorama", path));
  ASSERT_TRUE(first) << first.error().text();
  const std::string digest = sha256_hex_of_bytes(pano);
  EXPECT_EQ(first->kind, "panorama");
  EXPECT_EQ(first->resource.relative_path, "Design/Previs/Assets/" + digest + ".png");
  EXPECT_EQ(first->resource.kind, "background");
  EXPECT_EQ(first->width, 64u);
  EXPECT_EQ(first->height, 32u);
  EXPECT_EQ(first->projection, "equirectangular");
  EXPECT_FALSE(first->source_job_id);
  // The stored file must match the source byte for byte; its name was already compared with the
  // digest of those same bytes.
  EXPECT_EQ(nuvra::testing::read_file(project_dir_ / first->resource.relative_path), pano);
  // A second import of the same bytes must succeed with the file already in place and give the
  // same resource.
  Result<SceneRepresentationV1> again = import_scene_representation(input("panorama", path));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->resource, first->resource);

  // 40 by 25 would fail as a panorama, so its success shows that the ratio rule does not bind flat
  // images.
  Result<SceneRepresentationV1> image = import_scene_representation(
      input("image", source("flat.png", png_of_size(40, 25))));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->kind, "image");
  EXPECT_FALSE(image->projection);
}

TEST_F(SceneRepresentationImportTest, Refusals) {
  const std::string png = source("p.png", png_of_size(64, 32));
  // Each of these inputs is valid but for the one optional set on it, so the refusal can only come
  // from that field.
  ImportSceneRepresentationInput scaled = input("image", png);
  scaled.meters_per_unit = 1;
  ImportSceneRepresentationInput framed = input("image", png);
  framed.coordinate_frame = "y-up";
  const struct {
    ImportSceneRepresentationInput in;
    std::string error;
  } cases[] = {
      {input("model", png), "Unsupported scene representation"},
      {input("Panorama", png), "Unsupported scene representation"},
      {scaled, "Image cannot declare model coordinates or scale"},
      {framed, "Image cannot declare model coordinates or scale"},
      {input("image", png + ".missing"), "Scene source unavailable"},
  };
  // The kinds "model" and "Panorama" share one message: the comparison is exact, including case.
  for (const auto& c : cases) {
    Result<SceneRepresentationV1> got = import_scene_representation(c.in);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // A panorama that is not twice as wide as high fails the representation's own check.
  EXPECT_FALSE(import_scene_representation(input("panorama", source("q.png", png_of_size(40, 25)))));
  // Holds for all the refusals above, including the 40 by 25 panorama, which fails only after its
  // bytes have been loaded. It works because nothing in this test has been imported successfully.
  EXPECT_FALSE(fs::exists(project_dir_ / "Design" / "Previs" / "Assets"));

  // Must come last: the read-only guard runs before the other checks, so once this mode is on,
  // every import would fail with its message instead of the one expected above.
  nuvra::testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  EXPECT_EQ(import_scene_representation(input("image", png)).error().text(),
            std::string(storage::kReadOnlyRefusal) + "scene_asset.import");
}

}  // namespace
}  // namespace nuvra::domain::design_boards

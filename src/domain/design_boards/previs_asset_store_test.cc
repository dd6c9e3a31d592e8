// The previs asset store on a real project folder: references refused before any file access,
// stores kept once, damage repaired, links refused, racing writers, reads back; and imports
// with the texture compaction of a model over the stored limit.
#include "domain/design_boards/previs_asset_store.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_asset_import.h"
#include "domain/design_boards/previs_test_files.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace design_boards::testing;

PrevisAssetRef ref_of(std::string_view bytes, std::string kind = "model") {
  const std::string digest = sha256_hex_of_bytes(bytes);
  return {digest, "Design/Previs/Assets/" + digest + (kind == "model" ? ".glb" : ".png"),
          std::move(kind)};
}

class PrevisAssetStoreTest : public BoardProjectTest {
 protected:
  fs::path root() const { return project_dir_; }
  fs::path file_of(const PrevisAssetRef& ref) const { return root() / ref.relative_path; }
  std::string source(const std::string& name, const std::string& bytes) const {
    const fs::path p = project_dir_.parent_path() / "sources" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

TEST(PrevisAssetRefs, ShapeIsCheckedBeforeAnyFile) {
  const std::string d(64, 'a');
  const struct {
    PrevisAssetRef ref;
    const char* error;
  } cases[] = {
      {{d, "Design/Previs/Assets/" + d + ".glb", "model"}, nullptr},
      {{d, "Design/Previs/Assets/" + d + ".png", "background"}, nullptr},
      {{std::string(64, 'A'), "Design/Previs/Assets/" + std::string(64, 'A') + ".glb", "model"},
       "Invalid previs asset reference"},
      {{d, "Design/Previs/Other/" + d + ".glb", "model"}, "Invalid previs asset reference"},
      {{d, "Design/Previs/Assets/" + d + ".png", "model"}, "Invalid previs asset reference"},
      {{d, "Design/Previs/Assets/" + d + ".glb", "texture"}, "Unsupported previs asset kind"},
  };
  for (const auto& c : cases) {
    auto got = verify_scene_asset_digest(c.ref);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.ref.relative_path;
    } else {
      ASSERT_FALSE(got) << c.ref.relative_path;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(PrevisAssetStoreTest, StoresOnceAndReadsBack) {
  const std::string glb = triangle_glb();
  const auto ref = ref_of(glb);
  ASSERT_TRUE(store_previs_asset_file(root(), ref, glb));
  const auto written = fs::last_write_time(file_of(ref));
  ASSERT_TRUE(store_previs_asset_file(root(), ref, glb));
  EXPECT_EQ(fs::last_write_time(file_of(ref)), written);
  auto payload = read_previs_asset_payload(root(), ref);
  ASSERT_TRUE(payload) << payload.error().text();
  EXPECT_EQ(payload->mime, "model/gltf-binary");
  EXPECT_EQ(payload->base64, base64_encode(glb));
  auto stored = read_stored_previs_asset(root(), ref);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, glb);
}

TEST_F(PrevisAssetStoreTest, AMismatchedDigestCreatesNothing) {
  const std::string glb = triangle_glb();
  auto ref = ref_of(glb);
  auto got = store_previs_asset_file(root(), ref, glb + "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Previs asset digest mismatch");
  EXPECT_FALSE(fs::exists(root() / "Design"));
  auto empty = verify_previs_asset_bytes(ref, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Previs package asset exceeds 20 MiB");
}

TEST_F(PrevisAssetStoreTest, ADamagedFileFailsItsReadAndIsReplacedOnTheNextStore) {
  const std::string glb = triangle_glb();
  const auto ref = ref_of(glb);
  ASSERT_TRUE(store_previs_asset_file(root(), ref, glb));
  fs::resize_file(file_of(ref), 30);
  auto read = read_previs_asset_payload(root(), ref);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Invalid GLB header");
  ASSERT_TRUE(store_previs_asset_file(root(), ref, glb));
  EXPECT_TRUE(read_previs_asset_payload(root(), ref));
}

TEST_F(PrevisAssetStoreTest, FoldersAndLinksInPlaceOfTheAssetAreRefused) {
  const std::string glb = triangle_glb();
  const auto ref = ref_of(glb);
  fs::create_directories(file_of(ref));
  auto dir = store_previs_asset_file(root(), ref, glb);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "Previs asset path is not a file");
  fs::remove(file_of(ref));

  const fs::path elsewhere = project_dir_.parent_path() / "elsewhere.glb";
  std::ofstream(elsewhere, std::ios::binary) << glb;
  fs::create_symlink(elsewhere, file_of(ref));
  auto link = store_previs_asset_file(root(), ref, glb);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "Previs asset path is not a file");
  auto read = read_previs_asset_payload(root(), ref);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Previs asset exceeds 20 MiB or is not a file");
}

TEST_F(PrevisAssetStoreTest, ADesignFolderLinkedOutsideIsAnEscape) {
  const std::string glb = triangle_glb();
  const auto ref = ref_of(glb);
  const fs::path outside = project_dir_.parent_path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root());
  fs::create_directory_symlink(outside, root() / "Design");
  auto read_before = read_previs_asset_payload(root(), ref);
  ASSERT_FALSE(read_before);
  EXPECT_EQ(read_before.error().text(), "Previs asset directory unavailable");
  auto stored = store_previs_asset_file(root(), ref, glb);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "Previs asset symlink escape");
  fs::create_directories(outside / "Previs" / "Assets");
  auto read_after = read_previs_asset_payload(root(), ref);
  ASSERT_FALSE(read_after);
  EXPECT_EQ(read_after.error().text(), "Previs asset symlink escape");
}

TEST_F(PrevisAssetStoreTest, AMissingRootIsUnavailableToReadsAndMadeByStores) {
  const fs::path missing = project_dir_.parent_path() / "not-yet";
  const std::string glb = triangle_glb();
  auto read = read_previs_asset_payload(missing, ref_of(glb));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Previs asset root unavailable");
  EXPECT_TRUE(store_previs_asset_file(missing, ref_of(glb), glb));
}

TEST_F(PrevisAssetStoreTest, WritersRacingWithTheSameContentAllSucceed) {
  const std::string glb = triangle_glb();
  const auto ref = ref_of(glb);
  for (int round = 0; round < 10; ++round) {
    fs::remove_all(root() / "Design");
    std::vector<std::thread> writers;
    std::vector<std::string> errors(8);
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&, i] {
        if (auto s = store_previs_asset_file(root(), ref, glb); !s) errors[i] = s.error().text();
      });
    }
    for (auto& w : writers) w.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(file_of(ref).parent_path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 1u);
  }
}

TEST(PrevisAssetRefs, CollectsEachReferenceOnceInPathOrder) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  auto ref = [](const std::string& d, const char* ext, const char* kind) {
    return bj::object{
        {"digest", d}, {"relativePath", "Design/Previs/Assets/" + d + "." + ext}, {"kind", kind}};
  };
  const bj::value scene{{"props", bj::array{bj::object{{"assetRef", ref(b, "glb", "model")}},
                                            bj::object{{"assetRef", ref(a, "glb", "model")}},
                                            bj::object{{"name", "no asset"}}}},
                        {"environment", bj::object{{"assetRef", ref(a, "glb", "model")}}},
                        {"background", bj::object{{"assetRef", ref(b, "png", "background")}}}};
  auto got = collect_previs_asset_refs(scene);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].digest, a);
  EXPECT_EQ((*got)[1].relative_path, "Design/Previs/Assets/" + b + ".glb");
  EXPECT_EQ((*got)[2].kind, "background");

  auto spatial =
      collect_previs_asset_refs(bj::value{{"environment", bj::object{{"kind", "spatial"}}}});
  ASSERT_TRUE(spatial);
  EXPECT_TRUE(spatial->empty());
  auto no_ref = collect_previs_asset_refs(bj::value{{"background", bj::object{}}});
  ASSERT_FALSE(no_ref);
  EXPECT_EQ(no_ref.error().text(), "Invalid previs background reference");
}

TEST_F(PrevisAssetStoreTest, ImportsOnceAndRefusesBadSources) {
  const std::string path = source("tri.glb", triangle_glb());
  auto first = import_previs_asset(project_, path, "model");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->digest, sha256_hex_of_bytes(triangle_glb()));
  EXPECT_EQ(first->asset_id, first->digest);
  EXPECT_EQ(first->rig_status, "display_only");
  auto second = import_previs_asset(project_, path, "model");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->relative_path, first->relative_path);

  const struct {
    std::string path;
    const char* kind;
    const char* error;
  } cases[] = {
      {source("bg.jpg", jpeg_of_size(8, 8)), "background", "Previs backgrounds require PNG"},
      {path + ".missing", "model", "Previs source unavailable"},
      {fs::path(path).parent_path().string(), "model",
       "GLB source exceeds 64 MiB or is not a file"},
      {fs::path(path).parent_path().string(), "background",
       "Previs asset exceeds 20 MiB or is not a file"},
      {path, "texture", "Unsupported previs asset kind"},
  };
  for (const auto& c : cases) {
    auto got = import_previs_asset(project_, c.path, c.kind);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  auto no_project = import_previs_asset(" ", path, "model");
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().text(), "Invalid Design Board project");
}

TEST_F(PrevisAssetStoreTest, AModelOverTheLimitIsStoredWithItsTextureScaledDown) {
  // A noisy 4096 x 2048 PNG (about 32 MiB) followed by the triangle's positions.
  const std::string texture = png_of_size(4096, 2048, true);
  ASSERT_GT(texture.size(), 30u * 1024 * 1024);
  std::string bin = texture;
  while (bin.size() % 4) bin.push_back('\0');
  const std::uint64_t positions_at = bin.size();
  bin += std::string(36, '\0');
  bj::value doc = triangle_document();
  auto& d = doc.as_object();
  d["bufferViews"] =
      bj::array{bj::object{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", texture.size()}},
                bj::object{{"buffer", 0}, {"byteOffset", positions_at}, {"byteLength", 36}}};
  d["accessors"].as_array()[0].as_object()["bufferView"] = 1;
  d["images"] = bj::array{bj::object{{"bufferView", 0}, {"mimeType", "image/png"}}};
  d["buffers"] = bj::array{bj::object{{"byteLength", bin.size()}}};
  const std::string path = source("big.glb", glb_of(doc, bin));

  auto imported = import_previs_asset(project_, path, "model");
  ASSERT_TRUE(imported) << imported.error().text();
  auto stored = read_stored_previs_asset(
      root(), PrevisAssetRef{imported->digest, imported->relative_path, "model"});
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(imported->digest, sha256_hex_of_bytes(*stored));
  EXPECT_EQ(imported->limits.bytes, stored->size());
  EXPECT_LT(stored->size(), 20u * 1024 * 1024);
  EXPECT_EQ(imported->limits.triangles, 1u);

  // The texture is 2048 x 1024 now and the positions moved with it, 4-byte aligned.
  const std::uint32_t j = static_cast<unsigned char>((*stored)[12]) |
                          static_cast<unsigned char>((*stored)[13]) << 8 |
                          static_cast<unsigned char>((*stored)[14]) << 16 |
                          static_cast<unsigned char>((*stored)[15]) << 24;
  const bj::value out = bj::parse(stored->substr(20, j));
  const auto& views = out.at("bufferViews").as_array();
  const std::uint64_t png_len = views[0].at("byteLength").to_number<std::uint64_t>();
  const std::uint64_t moved = views[1].at("byteOffset").to_number<std::uint64_t>();
  EXPECT_EQ(moved, (png_len + 3) / 4 * 4);
  const std::string_view bin_out = std::string_view(*stored).substr(j + 28);
  auto size = image_codec::read_image_size(image_codec::byte_span(bin_out.substr(0, png_len)),
                                           image_codec::ImageFormat::kPng);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 2048u);
  EXPECT_EQ(size->height, 1024u);
  EXPECT_EQ(out.at("buffers").at(0).at("byteLength").to_number<std::uint64_t>(), bin_out.size());
}

TEST(GlbCompaction, RefusesWhatItCannotShrink) {
  auto small = compact_glb_textures(triangle_glb());
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "GLB exceeds limits and has no reducible embedded textures");
}

}  // namespace
}  // namespace nuvra::domain::design_boards

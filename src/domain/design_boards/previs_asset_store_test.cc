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
#include "domain/design_boards/previs_presets.h"
#include "domain/design_boards/previs_test_files.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace design_boards::testing;

// Drives the previs asset store, importer and GLB compactor with real files and compares exact
// error texts, so a check that moves ahead of another shows up as a changed message. Most store
// tests build bytes, let `ref_of` derive the digest, path and extension from them, and then store,
// damage or link the file before reading it back. The compaction tests assemble a GLB from a JSON
// document and a BIN, run it through the compactor, and take the result apart again by byte
// offset. Texture view 0 and position view 1 are the shared convention of the model helpers, and
// the expected offsets depend on it.
PrevisAssetRef ref_of(std::string_view bytes, std::string kind = "model") {
  const std::string digest = sha256_hex_of_bytes(bytes);
  return {digest, "Design/Previs/Assets/" + digest + (kind == "model" ? ".glb" : ".png"),
          std::move(kind)};
}

// Gives the store tests a project folder as the store root. `source` writes import files to a
// `sources` folder beside the project, so whatever appears under `root()` was not put there by
// preparing a source.
class PrevisAssetStoreTest : public BoardProjectTest {
 protected:
  fs::path root() const { return project_dir_; }
  fs::path file_of(const PrevisAssetRef& ref) const { return root() / ref.relative_path; }
  std::string source(const std::string& name, const std::string& bytes) const {
    const fs::path p = project_dir_.parent_path() / "sources" / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller gets a path to open.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

// No file stands behind these references, so each verdict comes from the text alone: 64 lowercase
// hex digits, the fixed folder, and an extension that fits the kind. An unknown kind has its own
// message, while the other faults share one.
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
  // A null `error` marks a reference that must pass. The path is printed on failure because the
  // rows have no names.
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
  // The write time is the evidence that the second store left the file in place; a rewrite with
  // equal bytes would pass the content checks below.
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

// The extra byte makes the content differ from the digest in the reference. The check on `Design`
// shows that the digest is compared before any folder is created, so a refused store leaves no
// empty tree behind.
TEST_F(PrevisAssetStoreTest, AMismatchedDigestCreatesNothing) {
  const std::string glb = triangle_glb();
  auto ref = ref_of(glb);
  auto got = store_previs_asset_file(root(), ref, glb + "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Previs asset digest mismatch");
  EXPECT_FALSE(fs::exists(root() / "Design"));
  // Empty input falls under the size rule, not the digest rule: zero bytes get the same message as
  // a file over 20 MiB.
  auto empty = verify_previs_asset_bytes(ref, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Previs package asset exceeds 20 MiB");
}

// Copies references between two roots in list order. There is no rollback: with `{good, swapped}`
// the first file stays in the target after the second fails, while `{upper, good}` stops before
// `good` is reached.
TEST_F(PrevisAssetStoreTest, TransfersCheckEachReferenceAndStopAtTheFirstError) {
  const fs::path from = root() / "library";
  const fs::path to = root() / "project";
  const std::string glb = triangle_glb();
  const auto good = ref_of(glb);
  ASSERT_TRUE(store_previs_asset_file(from, good, glb));
  // Bytes that are a whole model but not the ones the reference names.
  auto swapped = ref_of(glb + std::string(4, '\0'));
  fs::create_directories((from / swapped.relative_path).parent_path());
  // Puts the good model under the name of the other digest. The source file therefore exists and
  // is a sound GLB, and only hashing its content can reveal the mismatch.
  fs::copy_file(from / good.relative_path, from / swapped.relative_path);
  std::string upper_digest = good.digest;
  // One uppercase digit is enough to break the digest's shape. The path is built from the same
  // altered digest, so the two still agree and the letter case is the only fault.
  upper_digest[0] = 'A';
  const PrevisAssetRef upper{upper_digest, "Design/Previs/Assets/" + upper_digest + ".glb", "model"};
  // Digest and folder are well formed here, so the unsupported kind is what decides the error.
  const PrevisAssetRef sound{good.digest, "Design/Previs/Assets/" + good.digest + ".wav", "audio"};
  const auto absent = ref_of("never stored");
  const struct {
    std::vector<PrevisAssetRef> refs;
    std::string error;  // empty: succeeds
    // States whether the good file must be in the target afterwards, also for rows that fail.
    bool good_stored;
  } cases[] = {
      {{}, "", false},
      {{upper}, "Invalid previs asset reference", false},
      {{sound}, "Unsupported previs asset kind", false},
      {{swapped}, "Previs asset digest mismatch", false},
      {{absent}, "Previs asset unavailable", false},
      {{good, swapped}, "Previs asset digest mismatch", true},
      {{upper, good}, "Invalid previs asset reference", false},
      {{good, good}, "", true},
  };
  for (const auto& c : cases) {
    // Each row starts without a target folder; otherwise a good file copied by an earlier row
    // would satisfy or spoil `good_stored`.
    fs::remove_all(to);
    const Status moved = transfer_previs_assets(from, to, c.refs);
    if (c.error.empty()) {
      EXPECT_TRUE(moved) << moved.error().text();
    } else {
      ASSERT_FALSE(moved) << c.error;
      EXPECT_EQ(moved.error().text(), c.error);
    }
    EXPECT_EQ(fs::exists(to / good.relative_path), c.good_stored) << c.error;
    EXPECT_FALSE(fs::exists(to / swapped.relative_path)) << c.error;
  }
  // Reads what the last row left behind, so the final row of the table must be one that stores
  // `good`.
  EXPECT_EQ(nuvra::testing::read_file(to / good.relative_path), glb);
}

// A damaged file is not taken as already stored: the next store with the right bytes replaces it,
// and the read works again.
TEST_F(PrevisAssetStoreTest, ADamagedFileFailsItsReadAndIsReplacedOnTheNextStore) {
  const std::string glb = triangle_glb();
  const auto ref = ref_of(glb);
  ASSERT_TRUE(store_previs_asset_file(root(), ref, glb));
  // Cuts the file to 30 bytes, which keeps the 12-byte GLB header but not the length it declares.
  // The read reports the header and not a digest mismatch, so the structure is checked first.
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
  // Creates a folder under the asset's own file name. Removing it later leaves the parent folders,
  // which the symlink below needs.
  fs::create_directories(file_of(ref));
  auto dir = store_previs_asset_file(root(), ref, glb);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "Previs asset path is not a file");
  fs::remove(file_of(ref));

  const fs::path elsewhere = project_dir_.parent_path() / "elsewhere.glb";
  std::ofstream(elsewhere, std::ios::binary) << glb;
  // The link leads to exactly the right bytes, so the refusal rests on the path being a link and
  // not on the content. Store and read word this refusal differently.
  fs::create_symlink(elsewhere, file_of(ref));
  auto link = store_previs_asset_file(root(), ref, glb);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "Previs asset path is not a file");
  auto read = read_previs_asset_payload(root(), ref);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Previs asset exceeds 20 MiB or is not a file");
}

// A linked parent folder is a different case from a linked file: the asset path itself looks
// ordinary, but resolves outside the project.
TEST_F(PrevisAssetStoreTest, ADesignFolderLinkedOutsideIsAnEscape) {
  const std::string glb = triangle_glb();
  const auto ref = ref_of(glb);
  const fs::path outside = project_dir_.parent_path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root());
  fs::create_directory_symlink(outside, root() / "Design");
  // Nothing exists below the link target yet, so the read fails on the absent folder before it can
  // report an escape. The store reports the escape already in this state.
  auto read_before = read_previs_asset_payload(root(), ref);
  ASSERT_FALSE(read_before);
  EXPECT_EQ(read_before.error().text(), "Previs asset directory unavailable");
  auto stored = store_previs_asset_file(root(), ref, glb);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "Previs asset symlink escape");
  // With the folders present the directory can be resolved, and the same read now ends in the
  // escape error.
  fs::create_directories(outside / "Previs" / "Assets");
  auto read_after = read_previs_asset_payload(root(), ref);
  ASSERT_FALSE(read_after);
  EXPECT_EQ(read_after.error().text(), "Previs asset symlink escape");
}

// Reading needs an existing root, while storing creates it. The read comes first, because the
// store would make the folder and hide the error.
TEST_F(PrevisAssetStoreTest, AMissingRootIsUnavailableToReadsAndMadeByStores) {
  const fs::path missing = project_dir_.parent_path() / "not-yet";
  const std::string glb = triangle_glb();
  auto read = read_previs_asset_payload(missing, ref_of(glb));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Previs asset root unavailable");
  EXPECT_TRUE(store_previs_asset_file(missing, ref_of(glb), glb));
}

// Eight threads store the same asset at once, for ten rounds. Losing the race must count as
// success, since the winner has written the same content.
TEST_F(PrevisAssetStoreTest, WritersRacingWithTheSameContentAllSucceed) {
  const std::string glb = triangle_glb();
  const auto ref = ref_of(glb);
  for (int round = 0; round < 10; ++round) {
    // Removing the whole tree makes every round race on creating the folders as well as the file.
    fs::remove_all(root() / "Design");
    std::vector<std::thread> writers;
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates under them. The strings are read after all joins, so no lock is needed.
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
    // One entry means that no writer left a temporary file beside the asset.
    EXPECT_EQ(files, 1u);
  }
}

// Four references go in and three come out, because the model `a` is used by a prop and by the
// environment. Sorting by path gives `a….glb`, `b….glb`, `b….png`: digest `b` counts twice, as its
// two extensions make two files.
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

  // A spatial environment may lack an `assetRef` and adds nothing to the list, but a background
  // without one is an error.
  auto spatial =
      collect_previs_asset_refs(bj::value{{"environment", bj::object{{"kind", "spatial"}}}});
  ASSERT_TRUE(spatial);
  EXPECT_TRUE(spatial->empty());
  auto no_ref = collect_previs_asset_refs(bj::value{{"background", bj::object{}}});
  ASSERT_FALSE(no_ref);
  EXPECT_EQ(no_ref.error().text(), "Invalid previs background reference");
}

// Importing the same file twice must give the same path, as the stored name comes from the
// content. The asset id equals the digest for the same reason.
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

  // The same folder is passed as both kinds because models and backgrounds have different source
  // limits, 64 MiB and 20 MiB, and so different messages. The last row names a readable file,
  // which leaves the kind as its only fault.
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
  // A blank project is refused although path and kind are valid.
  auto no_project = import_previs_asset(" ", path, "model");
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().text(), "Invalid Design Board project");
}

TEST_F(PrevisAssetStoreTest, AModelOverTheLimitIsStoredWithItsTextureScaledDown) {
  // A noisy 4096 x 2048 PNG (about 32 MiB) followed by the triangle's positions.
  const std::string texture = png_of_size(4096, 2048, true);
  // Guards the setup: noise keeps the PNG close to its raw 4096 x 2048 x 4 bytes. If it compressed
  // below 20 MiB, the import could store the file unchanged and the test would prove nothing.
  ASSERT_GT(texture.size(), 30u * 1024 * 1024);
  std::string bin = texture;
  while (bin.size() % 4) bin.push_back('\0');
  // Taken after the padding, so the positions start on a multiple of 4 as their float components
  // require. The 36 bytes are three vertices of three 4-byte floats.
  const std::uint64_t positions_at = bin.size();
  bin += std::string(36, '\0');
  bj::value doc = triangle_document();
  auto& d = doc.as_object();
  d["bufferViews"] =
      bj::array{bj::object{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", texture.size()}},
                bj::object{{"buffer", 0}, {"byteOffset", positions_at}, {"byteLength", 36}}};
  // The texture now occupies view 0, so the accessor has to point at view 1 to find the positions.
  d["accessors"].as_array()[0].as_object()["bufferView"] = 1;
  d["images"] = bj::array{bj::object{{"bufferView", 0}, {"mimeType", "image/png"}}};
  d["buffers"] = bj::array{bj::object{{"byteLength", bin.size()}}};
  const std::string path = source("big.glb", glb_of(doc, bin));

  auto imported = import_previs_asset(project_, path, "model");
  ASSERT_TRUE(imported) << imported.error().text();
  // Reads through a reference built from the import result, so digest, path and stored bytes are
  // checked against each other.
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
  // The JSON starts at byte 20, after the 12-byte file header and the 8-byte chunk header that
  // holds its length `j`.
  const bj::value out = bj::parse(stored->substr(20, j));
  const auto& views = out.at("bufferViews").as_array();
  const std::uint64_t png_len = views[0].at("byteLength").to_number<std::uint64_t>();
  const std::uint64_t moved = views[1].at("byteOffset").to_number<std::uint64_t>();
  // Rounds the new texture length up to a multiple of 4: a PNG of 1001 bytes would put the
  // positions at 1004.
  EXPECT_EQ(moved, (png_len + 3) / 4 * 4);
  // Skips 20 bytes of headers, the JSON and the 8-byte BIN chunk header, which makes `j + 28`.
  const std::string_view bin_out = std::string_view(*stored).substr(j + 28);
  auto size = image_codec::read_image_size(image_codec::byte_span(bin_out.substr(0, png_len)),
                                           image_codec::ImageFormat::kPng);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 2048u);
  EXPECT_EQ(size->height, 1024u);
  EXPECT_EQ(out.at("buffers").at(0).at("byteLength").to_number<std::uint64_t>(), bin_out.size());
}

// A model without images is an error and does not come back unchanged, so a caller must run the
// compactor only when the model needs shrinking.
TEST(GlbCompaction, RefusesWhatItCannotShrink) {
  auto small = compact_glb_textures(triangle_glb());
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "GLB exceeds limits and has no reducible embedded textures");
}

// A model whose BIN holds `texture` at `texture_at`, then the triangle's 36 position bytes at
// `positions_at`; images and views are given by the caller.
struct SmallModel {
  bj::array images;
  bj::array views;
  std::string bin;
};

// Sizes the BIN to whichever ends last, texture or positions, then overwrites the texture range
// and pads to 4 bytes. A 100-byte texture at 40 gives 140 bytes with the positions at 0, and 176
// with the positions at 140. Everything outside the texture stays zero, so the triangle's vertices
// all lie at the origin.
SmallModel textured_model(const std::string& texture, std::uint64_t texture_at,
                          std::uint64_t positions_at) {
  SmallModel m;
  m.bin.assign(std::max<std::uint64_t>(texture_at + texture.size(), positions_at + 36), '\0');
  m.bin.replace(texture_at, texture.size(), texture);
  while (m.bin.size() % 4) m.bin.push_back('\0');
  m.views = bj::array{
      bj::object{{"buffer", 0}, {"byteOffset", texture_at}, {"byteLength", texture.size()}},
      bj::object{{"buffer", 0}, {"byteOffset", positions_at}, {"byteLength", 36}}};
  m.images = bj::array{bj::object{{"bufferView", 0}, {"mimeType", "image/png"}}};
  return m;
}

// Takes the buffer length from `m.bin` at the time of the call, so tests can append bytes or views
// to the model first. Views must keep their order, as the accessor is bound to view 1.
std::string glb_of_model(const SmallModel& m) {
  bj::value doc = triangle_document();
  auto& d = doc.as_object();
  d["bufferViews"] = m.views;
  d["accessors"].as_array()[0].as_object()["bufferView"] = 1;
  d["images"] = m.images;
  d["buffers"] = bj::array{bj::object{{"byteLength", m.bin.size()}}};
  return glb_of(doc, m.bin);
}

struct CompactedGlb {
  bj::value doc;
  std::string bin;
};

// Expects the JSON chunk first and the BIN chunk right after it: for a JSON length of 100 the BIN
// starts at 128. The casts to unsigned char keep bytes from 0x80 upward from being sign-extended
// into the higher bits of the length.
CompactedGlb split_glb(const std::string& glb) {
  const std::uint32_t j = static_cast<unsigned char>(glb[12]) |
                          static_cast<unsigned char>(glb[13]) << 8 |
                          static_cast<unsigned char>(glb[14]) << 16 |
                          static_cast<unsigned char>(glb[15]) << 24;
  return {bj::parse(glb.substr(20, j)), glb.substr(j + 28)};
}

// `at` throws when the view or the member is absent, so a caller also proves that the compactor
// wrote the member.
std::uint64_t view_member(const bj::value& doc, std::size_t view, const char* key) {
  return doc.at("bufferViews").at(view).at(key).to_number<std::uint64_t>();
}

// Checks that everything around a replaced texture is kept: views before it stay, views after it
// move, and both the file length and the buffer length follow. The height stays 8 because 8 x 2048
// / 2100 is 7.8, rounded.
TEST(GlbCompaction, RebuildsTheBinAroundTheScaledTextures) {
  // 2100 x 8 scales to 2048 x 8; the JPEG one must come back as JPEG.
  const std::string png = png_of_size(2100, 8);
  const std::string jpeg = jpeg_of_size(2100, 8);
  const struct {
    const char* name;
    std::string texture;
    const char* mime;
    image_codec::ImageFormat format;
  } cases[] = {
      {"png", png, "image/png", image_codec::ImageFormat::kPng},
      {"jpeg", jpeg, "image/jpeg", image_codec::ImageFormat::kJpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The positions come first here and a second image shares the texture's view with another
    // mimeType: the view is rewritten once, by the first image's type.
    SmallModel m = textured_model(c.texture, 40, 0);
    m.images = bj::array{bj::object{{"bufferView", 0}, {"mimeType", c.mime}},
                         bj::object{{"bufferView", 0}, {"mimeType", "image/webp"}}};
    // A third view after the texture without a byteOffset member sits at 0 and stays there.
    m.views.push_back(bj::object{{"buffer", 0}, {"byteLength", 4}});
    // The first 4-byte boundary after the texture, which is also where the BIN from
    // `textured_model` ends. A 1001-byte texture ends at 1041, so the tail starts at 1044.
    const std::uint64_t tail_at = (40 + c.texture.size() + 3) / 4 * 4;
    // The marker bytes are non-zero, so the tail cannot be confused with padding when it is looked
    // up at its new offset.
    m.bin.append(8, '\x7f');
    m.views.push_back(bj::object{{"buffer", 0}, {"byteOffset", tail_at}, {"byteLength", 8}});
    auto out = compact_glb_textures(glb_of_model(m));
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->size() % 4, 0u);
    ASSERT_EQ(out->substr(0, 4), "glTF");
    const auto [doc, bin] = split_glb(*out);
    // Bytes 8 to 11 of a GLB hold the length of the whole file, little-endian.
    EXPECT_EQ(static_cast<std::uint64_t>(static_cast<unsigned char>((*out)[8]) |
                                         static_cast<unsigned char>((*out)[9]) << 8 |
                                         static_cast<unsigned char>((*out)[10]) << 16 |
                                         static_cast<unsigned char>((*out)[11]) << 24),
              out->size());
    EXPECT_EQ(view_member(doc, 0, "byteOffset"), 40u);
    const std::uint64_t len = view_member(doc, 0, "byteLength");
    const auto texture = image_codec::byte_span(std::string_view(bin).substr(40, len));
    EXPECT_EQ(image_codec::sniff_image_format(texture), c.format);
    auto size = image_codec::read_image_size(texture, c.format);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 2048u);
    EXPECT_EQ(size->height, 8u);
    EXPECT_EQ(view_member(doc, 1, "byteOffset"), 0u);
    // The source view had no `byteOffset`, so reading 0 here means that the rewritten view states
    // it explicitly.
    EXPECT_EQ(view_member(doc, 2, "byteOffset"), 0u);
    const std::uint64_t moved = view_member(doc, 3, "byteOffset");
    // The texture still starts at 40, itself a multiple of 4, so rounding only the new length
    // gives the aligned offset of the tail.
    EXPECT_EQ(moved, 40 + (len + 3) / 4 * 4);
    EXPECT_EQ(bin.substr(moved, 8), std::string(8, '\x7f'));
    EXPECT_EQ(doc.at("buffers").at(0).at("byteLength").to_number<std::uint64_t>(), bin.size());
    EXPECT_EQ(doc.at("images").at(1).at("mimeType").as_string(), "image/webp");
  }
}

TEST(GlbCompaction, RefusesTexturesAndViewsItCannotRewrite) {
  const std::string big = png_of_size(2100, 8);
  const std::string small = png_of_size(2048, 8);
  // Placed so that three bytes of padding follow the texture.
  const std::uint64_t at = 40 + (5 - big.size() % 4) % 4;
  // The image type matters only once a texture has to be scaled: the 2048-wide one with type `x`
  // falls through to the nothing-to-reduce error. A view index written as 0.0 is refused although
  // its value is whole, and index 2 is just past the two views. In the last row the positions
  // begin right behind the texture, in padding that the rewrite replaces.
  const struct {
    const char* name;
    std::string texture;
    std::uint64_t positions_at;
    bj::value image;
    const char* error;
  } cases[] = {
      {"webp type", big, 0, bj::object{{"bufferView", 0}, {"mimeType", "image/webp"}},
       "Unsupported GLB image format"},
      {"no type", big, 0, bj::object{{"bufferView", 0}}, "Unsupported GLB image format"},
      {"small webp left alone", small, 0, bj::object{{"bufferView", 0}, {"mimeType", "x"}},
       "GLB exceeds limits and has no reducible embedded textures"},
      {"negative view", big, 0, bj::object{{"bufferView", -1}}, "Invalid GLB image view"},
      {"fractional view", big, 0, bj::object{{"bufferView", 0.0}}, "Invalid GLB image view"},
      {"view out of range", big, 0, bj::object{{"bufferView", 2}}, "Invalid GLB image view"},
      {"not a picture", std::string(64, 'x'), 0,
       bj::object{{"bufferView", 0}, {"mimeType", "image/png"}}, "Invalid GLB image"},
      {"vertices in the padding", big, at + big.size(),
       bj::object{{"bufferView", 0}, {"mimeType", "image/png"}}, "Overlapping GLB image view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallModel m = textured_model(c.texture, at, c.positions_at);
    m.images = bj::array{c.image};
    auto out = compact_glb_textures(glb_of_model(m));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.error);
  }

  SmallModel unsized = textured_model(big, 40, 0);
  // Without `byteLength` the extent of the texture is unknown, which is reported apart from a
  // range that is known but too long.
  unsized.views[0].as_object().erase("byteLength");
  auto no_length = compact_glb_textures(glb_of_model(unsized));
  ASSERT_FALSE(no_length);
  EXPECT_EQ(no_length.error().text(), "Invalid GLB image size");
  SmallModel outside = textured_model(big, 40, 0);
  // The view starts at 40 and claims the length of the whole BIN, so it ends 40 bytes past the
  // end.
  outside.views[0].as_object()["byteLength"] = outside.bin.size();
  auto past_end = compact_glb_textures(glb_of_model(outside));
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().text(), "Invalid GLB image range");
}

TEST_F(PrevisAssetStoreTest, TheImportLoaderCompactsOnlyWhatInspectionAllows) {
  // Stored as it is: within 20 MiB and passing inspection.
  const std::string small = source("small.glb", triangle_glb());
  auto unchanged = load_previs_asset_source(small, "model");
  ASSERT_TRUE(unchanged) << unchanged.error().text();
  EXPECT_EQ(unchanged->bytes, triangle_glb());

  // Three images on one 4096 x 4096 texture are 192 MiB decoded, over the estimate although
  // the file is small: the shared view is scaled once and the result inspected again.
  SmallModel heavy = textured_model(png_of_size(4096, 4096), 40, 0);
  heavy.images = bj::array{bj::object{{"bufferView", 0}, {"mimeType", "image/png"}},
                           bj::object{{"bufferView", 0}, {"mimeType", "image/png"}},
                           bj::object{{"bufferView", 0}, {"mimeType", "image/png"}}};
  const std::string heavy_glb = glb_of_model(heavy);
  // Confirms that the model is refused for its decoded size before the loader is asked to cure
  // that.
  ASSERT_EQ(inspect_glb_model(heavy_glb).error().text(), kGlbDecodedMemoryExceedsLimit);
  auto compacted = load_previs_asset_source(source("heavy.glb", heavy_glb), "model");
  ASSERT_TRUE(compacted) << compacted.error().text();
  // The returned limits must describe the compacted bytes, not the source. By the same count the
  // three images now take 3 x 16 = 48 MiB.
  EXPECT_NE(compacted->bytes, heavy_glb);
  EXPECT_EQ(compacted->limits.bytes, compacted->bytes.size());
  EXPECT_EQ(inspect_glb_model(compacted->bytes)->decoded_bytes, compacted->limits.decoded_bytes);

  // Over 20 MiB with nothing to scale: padding after the triangle.
  std::string padded_bin(36, '\0');
  // 21 MiB is over the stored limit but under the 64 MiB source limit, so the file gets as far as
  // compaction and fails there.
  padded_bin.append(21u * 1024 * 1024, '\0');
  bj::value padded_doc = triangle_document();
  padded_doc.as_object()["buffers"] = bj::array{bj::object{{"byteLength", padded_bin.size()}}};
  const std::string link = (fs::path(small).parent_path() / "link.glb").string();
  // The target is the model that loaded above, so only the link itself can cause the refusal.
  fs::create_symlink(small, link);
  const std::string over = (fs::path(small).parent_path() / "over.glb").string();
  std::ofstream(over, std::ios::binary).close();
  // One byte over the source limit, set by resizing, so the test does not have to write 64 MiB of
  // content.
  fs::resize_file(over, 64ull * 1024 * 1024 + 1);
  // The 8192-wide texture is refused outright and not scaled: compaction does not rescue an image
  // beyond 4096 px. A missing file reads "Previs asset unavailable" here, while the full import
  // reports the source as unavailable.
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {small + ".missing", "Previs asset unavailable"},
      {link, "GLB source exceeds 64 MiB or is not a file"},
      {over, "GLB source exceeds 64 MiB or is not a file"},
      {fs::path(small).parent_path().string(), "GLB source exceeds 64 MiB or is not a file"},
      {source("wide.glb", glb_of_model(textured_model(png_of_size(8192, 8), 40, 0))),
       "GLB texture exceeds 4096 px"},
      {source("padded.glb", glb_of(padded_doc, padded_bin)),
       "GLB exceeds limits and has no reducible embedded textures"},
  };
  for (const auto& c : cases) {
    auto got = load_previs_asset_source(c.path, "model");
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace nuvra::domain::design_boards

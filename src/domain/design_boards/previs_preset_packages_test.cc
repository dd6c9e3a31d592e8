// Preset packages: a rich preset exported and imported again, the import's checks of entries,
// sizes and assets, and what an import does to a library that already holds the preset's ID.
#include "domain/design_boards/previs_preset_packages.h"

#include <zip.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_test_files.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::design_boards {
namespace package_cases {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace design_boards::testing;

// Tests of export and import that run against a real library and real zip files. The fixture
// stores one triangle model in the project, and rich() saves a preset whose scene refers to it.
// Packages are built and opened with libzip directly, by write_zip and read_zip, so the code under
// test is not used to judge itself. The message template turns a Result into "ok" or its error
// text, which lets one string comparison cover both outcomes.
template <class R>
std::string message(const R& r) {
  return r ? "ok" : r.error().text();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A zip of the given entries, written as they come.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  // ZIP_TRUNCATE drops whatever an existing file at this path holds, so the archive contains just
  // the entries given.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    // The source borrows the bytes without copying them. They are read in zip_close, and the
    // entries outlive that call.
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::vector<std::pair<std::string, std::string>> read_zip(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  // An archive that does not open gives an empty list, which the callers' checks on the entry
  // count then report.
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The string is sized from the entry's unpacked size first, so that the read can fill it in
    // place.
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, std::move(bytes));
  }
  // Nothing was changed, so the archive is closed without writing.
  zip_discard(z);
  return out;
}

class PrevisPackageTest : public BoardProjectTest {
 protected:
  void SetUp() override {
    BoardProjectTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before its project is used.
    if (HasFatalFailure()) return;
    glb_ = triangle_glb();
    // The digest serves twice, as the reference's own field and as the file name in its path. Both
    // must come from the same bytes that are stored.
    const std::string d = sha256_hex_of_bytes(glb_);
    model_ = PrevisAssetRef{d, "Design/Previs/Assets/" + d + ".glb", "model"};
    ASSERT_TRUE(store_previs_asset_file(project_dir_, model_, glb_));
    // The process ID keeps test processes running at the same time apart, and the removal clears
    // what an earlier run with the same ID may have left.
    out_ = fs::path(::testing::TempDir()) / ("packages-" + std::to_string(::getpid()));
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override {
    fs::remove_all(out_);
    BoardProjectTest::TearDown();
  }
  bj::value rich_scene() const {
    bj::value s = bj::parse(R"({"version":3,"revision":1,"aspectRatio":"16:9","actors":[],
      "props":[{"id":"crate","name":"Crate","visible":true,"locked":false,
        "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},
        "geometry":"imported-model","size":[1,1,1],"assetRef":null}],
      "groups":[],
      "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
      "activeCameraId":"cam",
      "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}})");
    // The digest is known at run time, so the scene text holds null and the real reference is put
    // in here.
    s.at("props").as_array()[0].as_object()["assetRef"] = bj::object{
        {"digest", model_.digest}, {"relativePath", model_.relative_path}, {"kind", "model"}};
    return s;
  }
  // ASSERT macros need a function returning void, so a failed save is recorded with EXPECT and an
  // empty preset is returned.
  PrevisPreset rich() {
    auto r = save_previs_preset("Crate", rich_scene(), project_);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : PrevisPreset{};
  }
  // Repeats the export's manifest form, pretty JSON plus one newline, so that entries can be
  // compared byte for byte.
  std::string manifest_of(const PrevisPreset& p) const {
    return to_json_text(p, json::Style::kPretty) + "\n";
  }
  std::string glb_;
  PrevisAssetRef model_;
  fs::path out_;
};

// A rich scene that uses no asset travels alone, its manifest leaving the empty list out.
TEST_F(PrevisPackageTest, AManifestWithoutAssetsLeavesItsEmptyDependenciesOut) {
  bj::value scene = rich_scene();
  // The crate becomes a plain box and loses its reference. The scene stays at version 3, and it is
  // still saved with schema version 2, the rich form.
  scene.at("props").as_array()[0].as_object()["geometry"] = "box";
  scene.at("props").as_array()[0].as_object().erase("assetRef");
  // No project is passed, since this scene has no asset to look up.
  auto saved = save_previs_preset("Box", scene, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->schema_version, 2u);
  const fs::path package = out_ / "box.nuvraprevis";
  auto exported = export_previs_preset_package(saved->id, package.string());
  ASSERT_TRUE(exported) << exported.error().text();
  const auto entries = read_zip(package);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, manifest_of(*saved));
  auto manifest = json::parse(entries[0].second);
  ASSERT_TRUE(manifest) << manifest.error().text();
  std::vector<std::string> keys;
  // The keys are collected in the order in which they were written, so the comparison checks their
  // order as well as the absence of "dependencies".
  for (const auto& member : manifest->as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "id", "name", "revision", "createdAt",
                                            "updatedAt", "archived", "scene"}));
}

TEST_F(PrevisPackageTest, ARichPresetTravelsAndComesBackOnce) {
  const PrevisPreset p = rich();
  ASSERT_EQ(p.schema_version, 2u);
  const fs::path package = out_ / "crate.nuvraprevis";
  auto exported = export_previs_preset_package(p.id, package.string());
  ASSERT_TRUE(exported) << exported.error().text();
  const auto entries = read_zip(package);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "manifest.json");
  EXPECT_EQ(entries[0].second, manifest_of(p));
  EXPECT_EQ(entries[1].first, "assets/" + model_.digest + ".glb");
  EXPECT_EQ(entries[1].second, glb_);

  // A refused export must leave the existing package as it was, so its bytes are kept for
  // comparison.
  const std::string before = read_file(package);
  EXPECT_EQ(message(export_previs_preset_package(p.id, package.string())),
            "Previs package already exists");
  EXPECT_EQ(read_file(package), before);
  EXPECT_EQ(message(export_previs_preset_package(p.id, (out_ / "crate.zip").string())),
            "Invalid previs package path");
  EXPECT_EQ(message(export_previs_preset_package(p.id, "crate.nuvraprevis")),
            "Invalid previs package path");

  // The library holds the preset: the import answers it unchanged.
  auto same = import_previs_preset_package(package.string());
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->id, p.id);
  EXPECT_EQ(same->revision, p.revision);

  // A library where the ID holds another scene gets a new preset under a new ID, once per import.
  auto renamed = update_previs_preset(p.id, 1, "Renamed", true);
  ASSERT_TRUE(renamed);
  auto again = import_previs_preset_package(package.string());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->name, "Renamed");
  EXPECT_TRUE(again->archived);

  bj::value changed = rich_scene();
  // One changed member is enough to make the scenes unequal, so the ID now counts as taken by
  // something else.
  changed.as_object()["aspectRatio"] = "1:1";
  PrevisPreset other = p;
  other.scene = changed;
  other.scene.as_object()["revision"] = 1;
  // Writes the record directly under the same ID, replacing the stored preset with one that has
  // another scene.
  ASSERT_TRUE(write_previs_preset(previs_preset_library_dir(), other));
  auto fresh = import_previs_preset_package(package.string());
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_NE(fresh->id, p.id);
  EXPECT_EQ(fresh->revision, 1u);
  EXPECT_FALSE(fresh->archived);
  EXPECT_EQ(fresh->scene, p.scene);
  // The import looks under the manifest's ID and not for equal scenes elsewhere. It meets the
  // changed preset again and makes another new one, although the first import's copy is in the
  // library.
  auto further = import_previs_preset_package(package.string());
  ASSERT_TRUE(further);
  EXPECT_NE(further->id, fresh->id);
  // The preset that occupied the ID must still have its own scene after both imports.
  EXPECT_EQ(read_previs_preset(previs_preset_library_dir(), p.id)->scene, changed);
}

TEST_F(PrevisPackageTest, TheImportChecksTheWholePackageFirst) {
  const PrevisPreset p = rich();
  const std::string manifest = manifest_of(p);
  const std::string asset = "assets/" + model_.digest + ".glb";
  std::vector<std::pair<std::string, std::string>> too_many{{"manifest.json", manifest}};
  // With the manifest this makes 34 entries, one over the limit. The count is checked before any
  // entry is read, so the contents need not be real images.
  for (int i = 0; i < 33; ++i) too_many.emplace_back("assets/x" + std::to_string(i) + ".png", "x");
  std::string tampered = glb_;
  // Flipping the lowest bit of the last byte keeps the length the same, so the digest is what must
  // give the change away.
  tampered[tampered.size() - 1] ^= 1;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;
  } cases[] = {
      {"whole", {{"manifest.json", manifest}, {asset, glb_}}, "ok"},
      {"34 entries", too_many, "Invalid previs package entry count"},
      {"subfolder",
       {{"manifest.json", manifest}, {"assets/a/" + model_.digest + ".glb", glb_}},
       "Invalid previs package entry"},
      // ".png" alone names no file of the asset form.
      {"only an extension",
       {{"manifest.json", manifest}, {"assets/.png", glb_}},
       "Invalid previs package entry"},
      {"other extension",
       {{"manifest.json", manifest}, {"assets/" + model_.digest + ".gltf", glb_}},
       "Invalid previs package entry"},
      {"manifest in capitals",
       {{"MANIFEST.json", manifest}, {asset, glb_}},
       "Invalid previs package entry"},
      {"two manifests",
       {{"manifest.json", manifest}, {"manifest.jsox", manifest}},
       "Invalid previs package entry"},
      {"no manifest", {{asset, glb_}}, "Previs package manifest missing"},
      {"extra asset",
       {{"manifest.json", manifest}, {asset, glb_}, {"assets/other.png", "x"}},
       "Previs package assets do not match manifest"},
      {"asset under another name",
       {{"manifest.json", manifest}, {"assets/other.glb", glb_}},
       "Previs package asset missing"},
      {"tampered asset",
       {{"manifest.json", manifest}, {asset, tampered}},
       "Previs asset digest mismatch"},
      {"manifest not a preset",
       {{"manifest.json", "{}"}, {asset, glb_}},
       "Invalid previs package manifest"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file. The library is shared, and it already holds the preset from
    // rich(), so the "whole" case is answered with that record.
    const fs::path path = out_ / ("case" + std::to_string(n++) + ".nuvraprevis");
    write_zip(path, c.entries);
    // libzip writes no two entries of one name; the second manifest gets its name afterwards.
    std::string bytes = read_file(path);
    // A zip stores an entry's name in its local header and again in the central directory, so both
    // places have to be changed. The placeholder is as long as the real name, which keeps all
    // offsets valid.
    for (std::size_t at = bytes.find("manifest.jsox"); at != std::string::npos;
         at = bytes.find("manifest.jsox", at)) {
      // Index 12 is the last of the name's 13 characters. Once it is changed, the next search from
      // the same position no longer matches here and moves on.
      bytes[at + 12] = 'n';
    }
    // The temporary stream is destroyed at the end of this statement, so the bytes are written out
    // and the file is closed before the import opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(message(import_previs_preset_package(path.string())), c.expected) << c.name;
  }
  // This file passes the path checks and fails when it is opened as a zip. The two cases after it
  // are stopped earlier, while the path is resolved.
  std::ofstream(out_ / "plain.nuvraprevis") << "not a zip";
  EXPECT_EQ(message(import_previs_preset_package((out_ / "plain.nuvraprevis").string())),
            "Invalid previs package archive");
  EXPECT_EQ(message(import_previs_preset_package((out_ / "missing.nuvraprevis").string())),
            "Previs package unavailable");
  fs::create_directory(out_ / "folder.nuvraprevis");
  EXPECT_EQ(message(import_previs_preset_package((out_ / "folder.nuvraprevis").string())),
            "Invalid previs package file");
}

TEST_F(PrevisPackageTest, OnlyActiveRichPresetsAreExported) {
  // A version 2 scene gives a preset that is not of the rich form. It is active, so its form is
  // what must refuse the export.
  auto plain = save_previs_preset("Wide", bj::parse(R"({"version":2,"revision":1,
    "aspectRatio":"16:9",
    "subject":{"shape":"person","pose":"standing","position":[0,0,0],"yaw":0,"scale":1},
    "blocks":[],"camera":{"position":[0,1.6,6],"target":[0,1,0],"fov":40},"motion":[]})"),
                                  std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(message(export_previs_preset_package(plain->id, (out_ / "a.nuvraprevis").string())),
            "Only active rich previs presets can be exported");
  const PrevisPreset p = rich();
  // This preset is rich, so the archived flag alone must refuse it.
  ASSERT_TRUE(update_previs_preset(p.id, 1, "Crate", true));
  EXPECT_EQ(message(export_previs_preset_package(p.id, (out_ / "b.nuvraprevis").string())),
            "Only active rich previs presets can be exported");
  EXPECT_FALSE(fs::exists(out_ / "b.nuvraprevis"));
  // The refusal comes before a temporary file is created, so the output folder must hold no
  // leftover ".tmp" name either.
  for (const auto& e : fs::directory_iterator(out_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace package_cases
}  // namespace nuvra::domain::design_boards

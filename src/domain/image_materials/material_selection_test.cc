// Material selections of media requests: which capability, mode and choice of pictures a set
// accepts, the prompt's reference design data and the snapshot, and a choice held against the
// files of a stored revision.
#include "domain/image_materials/material_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "domain/image_materials/material_test_fixture.h"
#include "utils/json_writer.h"

namespace nuvra::domain::image_materials {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Leaves the remaining fields at their defaults, including `available`, so a picture counts as
// intact until a test says otherwise.
ImageMaterialReference picture(std::string id, std::string path, std::string purpose,
                               std::optional<std::string> role) {
  ImageMaterialReference r;
  r.id = std::move(id);
  r.path = std::move(path);
  r.purpose = std::move(purpose);
  r.role = std::move(role);
  return r;
}

// Reads the kind through its JSON form, so the tables can name it as text; the dereference needs a
// kind that the reader knows. The paths need not exist, because the checks compare equal paths as
// text and take availability from the record.
ImageMaterialSet material_set(std::string_view kind) {
  ImageMaterialSet set;
  set.id = "material-1";
  set.project_id = "project-1";
  set.kind = *from_json_value<ImageMaterialKind>(bj::value(kind));
  set.title = "Mira";
  set.description = "Red coat";
  set.revision = 3;
  set.manifest_path = "/w/revisions/3/manifest.json";
  // Five pictures, one more than a selection may hold. Only the first has a role, which lets the
  // tests see both a role and a null.
  set.images = {picture("ref-a", "/w/a.png", "portrait", "portrait"),
                picture("ref-b", "/w/b.png", "detail", std::nullopt),
                picture("ref-c", "/w/c.png", "c", std::nullopt),
                picture("ref-d", "/w/d.png", "d", std::nullopt),
                picture("ref-e", "/w/e.png", "e", std::nullopt)};
  return set;
}

Result<ResolvedMaterialSelection> resolve(
    ImageMaterialSet set, std::vector<std::string> ids, std::string_view capability,
    std::optional<std::string_view> mode,
    const std::optional<std::vector<std::string>>& expected = std::nullopt,
    const std::vector<std::string>& request_paths = {}, std::string_view prompt = "p") {
  // The selection copies the id and revision of the set, so it matches by construction. It has to
  // be built before the set is moved into the call.
  const ImageMaterialSelection selection{set.id, set.revision, std::move(ids)};
  return resolve_material_selection(std::move(set), selection, prompt, capability, mode, expected,
                                    request_paths);
}

// These texts repeat the ones in material_selection.cc, so a change of wording there has to be
// made here as well.
constexpr std::string_view kVideo =
    "Video accepts brand guidelines only; image references must be assigned explicit frame roles";
constexpr std::string_view kMode =
    "Choose image-to-image or variation mode to use material reference images";
constexpr std::string_view kCount =
    "Select 1 to 4 material reference images; a brand kit may be used without image references";

TEST(MaterialSelection, TheSelectionRecordSkipsUnknownKeysAndNeedsAllThree) {
  // An unknown key is dropped on reading and does not come back on writing. The list of pictures
  // may be empty but not absent, in the object form and in the array form alike.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"setId":"s","revision":2,"referenceIds":["a"],"note":1})",
       R"({"setId":"s","revision":2,"referenceIds":["a"]})"},
      {R"(["s",2,[]])", R"({"setId":"s","revision":2,"referenceIds":[]})"},
      {R"({"setId":"s","revision":-1,"referenceIds":[]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"setId":"s","revision":2})", "missing field `referenceIds`"},
      {R"(["s",2])", "invalid length 2, expected struct ImageMaterialSelection with 3 elements"},
  };
  for (const auto& [in, out] : cases) {
    auto read = from_json_value<ImageMaterialSelection>(boost::json::parse(in));
    // An accepted row is compared by writing the record back, so one column serves for both the
    // JSON and the error.
    EXPECT_EQ(read ? to_json_text(*read) : read.error().text(), out) << in;
  }
}

TEST(MaterialSelection, CapabilityModeAndChoiceRules) {
  struct Case {
    const char* name;
    std::string kind;
    std::vector<std::string> ids;
    std::string capability;
    std::optional<std::string_view> mode;
    std::string_view error;  // empty: accepted
  };
  // Several rows break two rules at once and so fix the order of the checks. Five ids with an
  // unknown one among them give the count error, because the number is checked before any lookup.
  // An unknown id given twice is reported as not found, because its first occurrence already
  // fails. A brand set with a picture is no longer a brand kit alone, so video refuses it just as
  // it refuses a product.
  const Case cases[] = {
      {"brand kit alone on video, any mode", "brand", {}, "video.generate", "anything", ""},
      {"brand kit alone, text mode in capitals",
       "brand",
       {},
       "image.generate",
       " TEXT-TO-IMAGE ",
       ""},
      {"brand kit alone, image-to-image", "brand", {}, "image.generate", "Variation", ""},
      {"brand kit alone, unknown mode", "brand", {}, "image.generate", "sketch", kMode},
      {"character picture without mode",
       "character",
       {"ref-a"},
       "image.generate",
       std::nullopt,
       ""},
      {"character picture in text mode", "character", {"ref-a"}, "image.generate", "text", kMode},
      {"product without pictures", "product", {}, "image.generate", "reference", kCount},
      {"product picture on video", "product", {"ref-a"}, "video.generate", std::nullopt, kVideo},
      {"brand picture on video", "brand", {"ref-a"}, "video.generate", std::nullopt, kVideo},
      {"other capability", "brand", {}, "audio.generate", std::nullopt, kVideo},
      {"five pictures, one unknown",
       "custom",
       {"ref-a", "ref-b", "ref-c", "ref-d", "nope"},
       "image.generate",
       "edit",
       kCount},
      {"a picture twice",
       "custom",
       {"ref-b", "ref-b"},
       "image.generate",
       "edit",
       "Duplicate material reference selection"},
      {"an unknown id twice",
       "custom",
       {"zz", "zz"},
       "image.generate",
       "edit",
       "Selected material reference not found in this revision"},
  };
  // `resolve` consumes its set, so each row builds a new one.
  for (const Case& c : cases) {
    auto got = resolve(material_set(c.kind), c.ids, c.capability, c.mode);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

TEST(MaterialSelection, TheChoiceMustNameThatRevisionAndItsIntactPictures) {
  ImageMaterialSet set = material_set("product");
  // The set is at revision 3. The function is called directly because the `resolve` helper cannot
  // produce a mismatch.
  const ImageMaterialSelection other_revision{set.id, 2, {"ref-a"}};
  auto stale = resolve_material_selection(set, other_revision, "p", "image.generate", "edit",
                                          std::nullopt, {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Material revision mismatch");
  // Here the revision agrees and only the set id differs, so each half of the comparison is tried
  // alone.
  const ImageMaterialSelection other_set{"material-2", 3, {"ref-a"}};
  EXPECT_EQ(
      resolve_material_selection(set, other_set, "p", "image.generate", "edit", std::nullopt, {})
          .error()
          .text(),
      "Material revision mismatch");

  // Only the second of the two chosen pictures is marked unavailable: one such picture refuses the
  // whole choice instead of being skipped.
  set.images[1].available = false;
  auto changed = resolve(set, {"ref-a", "ref-b"}, "image.generate", "edit");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            "Selected material image is missing or changed; repair the material set before "
            "generating");
}

TEST(MaterialSelection, ThePromptCarriesTheReferenceDesignData) {
  ImageMaterialSet set = material_set("character");
  set.cover_reference_id = "ref-c";  // not chosen: left out of the snapshot
  // ref-b is not among the request's pictures: it is numbered by its place in the choice.
  auto got = resolve(set, {"ref-b", "ref-a"}, "image.generate", std::nullopt, std::nullopt,
                     {"/u/own.png", "/w/a.png"}, "  Draw her waving \n");
  ASSERT_TRUE(got) << got.error().text();
  // The snapshot side keeps the prompt with its spaces and line break; only the effective prompt
  // below is trimmed.
  EXPECT_EQ(got->original_prompt, "  Draw her waving \n");
  // "/w/a.png" is the second picture of the request, so ref-a gets number 2. The references follow
  // the order of the choice, ref-b first. An absent kit, profile or role is written as null, so
  // the data has the same keys for every set.
  EXPECT_EQ(got->effective_prompt,
            "Draw her waving\n\n" + std::string(kReferenceDesignDataLead) +
                "\n"
                R"({"brandKit":null,"description":"Red coat","kind":"character",)"
                R"("materialPurpose":"Person or IP appearance references","profile":null,)"
                R"("references":[{"imageNumber":1,"purpose":"detail","role":null},)"
                R"({"imageNumber":2,"purpose":"portrait","role":"portrait"}],"title":"Mira"})");
  // Unlike the design data, the snapshot leaves out what is absent: there is no `brandKit`,
  // `profile` or `coverReferenceId`, and ref-b has no `role`. The two source ids are still written
  // as null. The keys come out sorted, inside each picture too.
  EXPECT_EQ(json::write(to_json_value(got->snapshot)),
            R"({"description":"Red coat","images":[{"available":true,"id":"ref-b",)"
            R"("path":"/w/b.png","purpose":"detail","sourceArtifactId":null,)"
            R"("sourceJobId":null},{"available":true,"id":"ref-a","path":"/w/a.png",)"
            R"("purpose":"portrait","role":"portrait","sourceArtifactId":null,)"
            R"("sourceJobId":null}],"kind":"character",)"
            R"("manifestPath":"/w/revisions/3/manifest.json","projectId":"project-1",)"
            R"("revision":3,"setId":"material-1","title":"Mira"})");

  // The same choice now includes the cover, which is therefore kept although it comes second.
  set.cover_reference_id = "ref-a";
  auto covered = resolve(set, {"ref-b", "ref-a"}, "image.generate", std::nullopt);
  ASSERT_TRUE(covered) << covered.error().text();
  EXPECT_EQ(covered->snapshot.cover_reference_id, "ref-a");
}

TEST(MaterialSelection, ABrandKitAloneGuidesAVideoWithItsCheckedKit) {
  ImageMaterialSet set = material_set("brand");
  // No picture is chosen below, so this cover has to disappear from the snapshot.
  set.cover_reference_id = "ref-a";
  ImageMaterialBrandKit kit;
  kit.website = " brand.example.com ";
  kit.colors = {" #FFAA00 "};
  kit.fonts = {"Inter"};
  set.brand_kit = kit;
  // The expected kit comes from the validator itself, so this test checks that the validated kit
  // is used, without fixing how the validator changes a website or a colour.
  auto checked = validate_brand_kit(ImageMaterialKind::kBrand, kit);
  ASSERT_TRUE(checked && *checked) << checked.error().text();

  // The mode "reference" plays no part for video with a brand kit alone. The prompt is empty, so
  // the effective prompt starts with the two line breaks.
  auto got = resolve(set, {}, "video.generate", "reference", std::nullopt, {}, "");
  ASSERT_TRUE(got) << got.error().text();
  const std::string data_start = "\n\n" + std::string(kReferenceDesignDataLead) + "\n";
  ASSERT_TRUE(got->effective_prompt.starts_with(data_start)) << got->effective_prompt;
  // Parsing everything after the lead also shows that the data is one JSON document with nothing
  // behind it, since `parse` throws on trailing text.
  const bj::value data = bj::parse(got->effective_prompt.substr(data_start.size()));
  EXPECT_EQ(json::write(data.at("brandKit")), json::write(to_json_value(**checked)));
  // Without pictures the list is empty but still present in the data.
  EXPECT_EQ(data.at("references"), bj::array());
  EXPECT_EQ(data.at("materialPurpose"), "Brand visual identity");
  EXPECT_TRUE(got->snapshot.images.empty());
  EXPECT_FALSE(got->snapshot.cover_reference_id);
  EXPECT_EQ(got->snapshot.brand_kit, *checked);
  const std::string snapshot = json::write(to_json_value(got->snapshot));
  // Sorting puts `brandKit` ahead of the snapshot's other keys and `audience` first within the
  // kit.
  EXPECT_TRUE(snapshot.starts_with(R"({"brandKit":{"audience":"",)")) << snapshot;
  // The set has no profile, so the key must be missing altogether and not null.
  EXPECT_EQ(snapshot.find("profile"), std::string::npos) << snapshot;

  // A kit that the validator refuses stops the whole selection, and its error arrives unchanged;
  // comparing with the validator's own text keeps the limit out of this test.
  ImageMaterialBrandKit long_tone = kit;
  long_tone.tone = std::string(5000, 't');
  set.brand_kit = long_tone;
  auto refused = resolve(set, {}, "video.generate", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            validate_brand_kit(ImageMaterialKind::kBrand, long_tone).error().text());
}

TEST(MaterialSelection, AProductProfileGoesIntoTheDataAsItsSortedJson) {
  ImageMaterialSet set = material_set("product");
  ProductMaterialProfile product;
  product.price = "9";
  product.selling_points = {"light"};
  set.profile = product;
  // "/w/c.png" is the only picture of the request, so it is number 1 although it is the third
  // picture of the set.
  auto got = resolve(set, {"ref-c"}, "image.generate", "img2img", std::nullopt, {"/w/c.png"});
  ASSERT_TRUE(got) << got.error().text();
  // In the design data the profile's keys are sorted, so `kind` stands between `immutableDetails`
  // and `materials`. The unset brand shows as null.
  EXPECT_NE(got->effective_prompt.find(
                R"("profile":{"audience":"","brand":null,"category":"","collection":"",)"
                R"("generationGuidance":"","immutableDetails":[],"kind":"product",)"
                R"("materials":[],"packaging":"","permittedVariations":[],"price":"9",)"
                R"("productLink":"","sellingPoints":["light"],"shapeAndDimensions":""},)"
                R"("references":[{"imageNumber":1,"purpose":"c","role":null}])"),
            std::string::npos)
      << got->effective_prompt;
  // The snapshot keeps the profile as a typed value, equal to the one in the set.
  EXPECT_EQ(got->snapshot.profile, ImageMaterialProfile(product));
}

TEST(MaterialSelection, ExpectedPathsMustNameTheChosenFilesInOrder) {
  const fs::path dir = fs::path(::testing::TempDir()) / "material-selection-paths";
  // Clears what an earlier run left behind; an existing link would make `create_symlink` fail.
  fs::remove_all(dir);
  // The directory "sub" must exist, or the path through "sub/.." below could not be resolved.
  fs::create_directories(dir / "sub");
  // Real files are needed here, because paths that differ as text are compared by resolving them
  // on disk.
  for (const char* name : {"a.png", "b.png"}) std::ofstream(dir / name) << name;
  std::error_code ec;
  fs::create_symlink(dir / "b.png", dir / "link-b.png", ec);
  ASSERT_FALSE(ec) << ec.message();
  ImageMaterialSet set = material_set("custom");
  set.images = {picture("ref-a", (dir / "a.png").string(), "a", std::nullopt),
                picture("ref-b", (dir / "b.png").string(), "b", std::nullopt)};
  // Differs from the stored path as text but resolves to the same a.png.
  const std::string a_other = (dir / "sub" / ".." / "a.png").string();
  // Resolving follows the link, so this path leads to b.png.
  const std::string b_link = (dir / "link-b.png").string();
  // The directory "gone" does not exist, so this path cannot be resolved and counts as a different
  // file, even though dropping "gone/.." by hand would leave a.png.
  const std::string a_missing = (dir / "gone" / ".." / "a.png").string();
  const std::string kMismatch =
      "Reference image paths do not match the selected material revision; reapply the material "
      "set";
  struct Case {
    std::vector<std::string> expected;
    bool accepted;
  };
  // The accepted rows name the files by other paths and by the stored ones. The refused rows have
  // the right files in the wrong order, one path too few, and a path that does not resolve.
  const Case cases[] = {
      {{a_other, b_link}, true},    {{set.images[0].path, set.images[1].path}, true},
      {{b_link, a_other}, false},   {{a_other}, false},
      {{a_missing, b_link}, false},
  };
  for (const Case& c : cases) {
    auto got = resolve(set, {"ref-a", "ref-b"}, "image.generate", "edit", c.expected);
    EXPECT_EQ(got.has_value(), c.accepted) << c.expected.front();
    if (!c.accepted && !got) {
      EXPECT_EQ(got.error().text(), kMismatch);
    }
  }
}

class StoredMaterialSelection : public MaterialProjectTest {};

// Runs a selection against a revision that is really saved: accepted while the picture is intact,
// refused once its file has other content, and refused again when the project is archived.
TEST_F(StoredMaterialSelection, APictureChangedOnDiskIsRefused) {
  MaterialSetDraft d;
  d.kind = "product";
  d.title = "Kettle";
  d.images.push_back({"k", picture_beside("pictures", "kettle.png"), "front", "front", std::nullopt,
                      std::nullopt, std::nullopt});
  auto saved = save_image_material_revision(db_, project_, project_dir_, d, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().text();
  // Refers into `saved`, which must stay alive while the set is used.
  const ImageMaterialSet& set = saved->set;
  const std::string path = set.images[0].path;
  const ImageMaterialSelection selection{set.id, set.revision, {set.images[0].id}};
  // The set is intact, so the capability alone causes this refusal.
  auto fine = resolve_material_selection(set, selection, "p", "video.generate", "reference",
                                         std::nullopt, {});
  EXPECT_EQ(fine.error().text(), kVideo);
  // The same path serves as the expected picture and as the request's picture, the way a request
  // with a single picture sends it.
  auto good = resolve_material_selection(set, selection, "p", "image.generate", "reference",
                                         std::vector<std::string>{path}, {path});
  ASSERT_TRUE(good) << good.error().text();
  // The snapshot record carries the checksum along with the rest of the chosen picture.
  EXPECT_EQ(good->snapshot.images.front().sha256, set.images[0].sha256);

  // This call opens the app database itself instead of taking `db_`, so finding the set shows that
  // both see the same data.
  auto resolved = resolve_project_material_selection(project_, selection);
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->images[0].path, path);
  // The next revision number has not been saved; the project is found, and the store's own text
  // comes back.
  auto later = resolve_project_material_selection(project_, {set.id, set.revision + 1, {}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "Material revision not found in this project");

  // Replaces the content under the same path. The temporary stream is destroyed at the end of the
  // statement, so the new bytes are written out before the set is loaded again.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << testing::jpeg_bytes();
  auto reloaded = load_image_material_revision(db_, project_, project_dir_, set.id, set.revision);
  // Loading a revision with a changed picture still succeeds: the picture is only marked
  // unavailable, and the refusal comes when it is selected.
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  auto refused = resolve_material_selection(*reloaded, selection, "p", "image.generate",
                                            "reference", std::nullopt, {path});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Selected material image is missing or changed; repair the material set before "
            "generating");

  // Only the status changes, which shows that it is enough without `archived_at`. It goes last,
  // since the project can no longer be resolved afterwards.
  ASSERT_TRUE(db_.exec("UPDATE projects SET status='archived'"));
  auto archived = resolve_project_material_selection(project_, selection);
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().text(), "Project is archived");
}

}  // namespace
}  // namespace nuvra::domain::image_materials

// Scene asset records at their edges: ids, texts, timestamps, representations, manifests, and
// the written forms the digests are taken over.
#include "domain/design_boards/scene_asset_manifest.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/frozen_scene_slots.h"
#include "testing/record_cases.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// The digest is 64 copies of 'c' and the path is built from that same digest, so the two agree.
// Only the kind "model" gets ".glb"; a different kind gets ".png". Cases that need a mismatch swap
// in the result for another kind.
PrevisAssetRef resource(const char* kind) {
  const std::string d(64, 'c');
  return {d, "Design/Previs/Assets/" + d + (std::string_view(kind) == "model" ? ".glb" : ".png"),
          kind};
}

// A valid image with projection, source ids and the model members left empty. Tests take a copy
// and change one thing, so an expected error can be tied to that change. The id "front" is also
// what manifest() names as its cover.
SceneRepresentationV1 image() {
  SceneRepresentationV1 r;
  r.kind = "image";
  r.id = "front";
  r.label = "Front";
  r.resource = resource("background");
  r.width = 640;
  r.height = 480;
  return r;
}

// A valid model without width or height. Its id "set" differs from the image's "front", so both
// can sit in one manifest without tripping the duplicate id rule.
SceneRepresentationV1 model() {
  SceneRepresentationV1 r;
  r.kind = "model";
  r.id = "set";
  r.label = "Set";
  r.resource = resource("model");
  r.format = "glb";
  r.coordinate_frame = "y_up_right_handed";
  // Scale evidence and metersPerUnit must agree: "unknown" goes with a null scale, while
  // "user_declared" needs a usable number. The representation cases below break this pairing from
  // both sides.
  r.scale_evidence = "unknown";
  r.meters_per_unit = bj::value(nullptr);
  return r;
}

// A valid manifest with an image and a model, where the cover names the image. Schema version and
// kind keep their struct defaults, and the description stays empty. The time carries a fraction
// and a numeric offset, so both pass through the timestamp rule whenever this manifest is
// validated.
SceneAssetManifestV1 manifest() {
  SceneAssetManifestV1 m;
  m.project_id = "p1";
  m.asset_id = "harbour";
  m.revision = 1;
  m.title = "Harbour";
  m.created_at = "2026-01-02T03:04:05.5+08:00";
  m.representations = {image(), model()};
  m.cover_representation_id = "front";
  return m;
}

TEST(SceneAssetRules, OnlyAnImageOrPanoramaWithTheIdMayBeTheCover) {
  // This model shares its id with the image, which a valid manifest would refuse as a duplicate.
  // The lookup is called directly here, so it must cope with such a list by itself.
  SceneRepresentationV1 model_named_front = model();
  model_named_front.id = "front";
  EXPECT_TRUE(is_non_model_representation({image(), model()}, "front"));
  EXPECT_FALSE(is_non_model_representation({image(), model()}, "set"));
  EXPECT_FALSE(is_non_model_representation({image(), model()}, "back"));
  EXPECT_FALSE(is_non_model_representation({}, "front"));
  // A model with the id is passed over; a later image with it still qualifies.
  EXPECT_TRUE(is_non_model_representation({model_named_front, image()}, "front"));
  EXPECT_FALSE(is_non_model_representation({model_named_front}, "front"));
}

TEST(SceneAssetRules, IdsTextsAndTimestamps) {
  EXPECT_TRUE(validate_scene_asset_id(std::string(100, 'a')));
  // In order: one character over the limit of 100, empty, a space, a dot, and a letter outside
  // ASCII (two bytes in UTF-8).
  for (std::string bad : {std::string(101, 'a'), std::string(), std::string("a b"),
                          std::string("a.b"), std::string("b\xc3\xa4")}) {
    auto got = validate_scene_asset_id(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "Invalid scene asset id");
  }
  // The character takes three bytes in UTF-8, so 256 of them make 768 bytes. Passing with a limit
  // of 256 shows that the limit counts characters, not bytes; the 257th is refused.
  std::string chinese;
  for (int i = 0; i < 256; ++i) chinese += "\xe6\xb8\xaf";
  EXPECT_TRUE(validate_scene_asset_text(chinese, 256, true));
  EXPECT_FALSE(validate_scene_asset_text(chinese + "\xe6\xb8\xaf", 256, true));
  // Three blanks are well within the limit, yet a required text made only of blanks is refused. An
  // empty text passes when it is not required.
  EXPECT_FALSE(validate_scene_asset_text("   ", 256, true));
  EXPECT_TRUE(validate_scene_asset_text("", 2000, false));
  // The trailing blank is refused rather than trimmed.
  auto project = validate_scene_project_id("p1 ");
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().text(), "Invalid scene asset project");
  EXPECT_TRUE(validate_scene_timestamp("2026-01-02T03:04:05+08:00"));
  EXPECT_TRUE(validate_scene_timestamp("2026-01-02T03:04:05.123Z"));
  // Second 60 is refused, so a leap second cannot be stored. The next two cases refuse a comma
  // before the fraction and a day that February does not have.
  EXPECT_FALSE(validate_scene_timestamp("2026-01-02T03:04:60Z"));
  EXPECT_FALSE(validate_scene_timestamp("2026-01-02T03:04:05,1Z"));
  EXPECT_FALSE(validate_scene_timestamp("2026-02-30T03:04:05Z"));
}

TEST(SceneAssetRules, Representations) {
  const struct {
    const char* name;
    std::function<SceneRepresentationV1()> make;
    const char* error;
  } cases[] = {
      {"image", image, nullptr},
      {"model unknown scale", model, nullptr},
      {"panorama 4096x2048",
       [] {
         auto r = image();
         r.kind = "panorama";
         r.projection = "equirectangular";
         // 4096 is exactly twice 2048, which meets the 2:1 rule. The next case adds one row: 2 *
         // 2049 is 4098, not 4096, so there is no tolerance for near misses.
         r.width = 4096;
         r.height = 2048;
         return r;
       },
       nullptr},
      {"panorama 4096x2049",
       [] {
         auto r = image();
         r.kind = "panorama";
         r.projection = "equirectangular";
         r.width = 4096;
         r.height = 2049;
         return r;
       },
       "Scene panorama must be explicitly equirectangular and 2:1"},
      {"panorama without projection",
       [] {
         auto r = image();
         r.kind = "panorama";
         // The size is a correct 2:1, so the missing projection alone causes the refusal: the
         // projection is not inferred from the dimensions.
         r.width = 4096;
         r.height = 2048;
         return r;
       },
       "Scene panorama must be explicitly equirectangular and 2:1"},
      {"unknown scale with a value",
       [] {
         auto r = model();
         // An unknown scale may not carry a number, even a plausible one such as 1.
         r.meters_per_unit = bj::value(1);
         return r;
       },
       "Unsupported scene model format, coordinates or scale"},
      {"declared 0.01",
       [] {
         auto r = model();
         r.scale_evidence = "user_declared";
         r.meters_per_unit = bj::value(0.01);
         return r;
       },
       nullptr},
      {"declared 0",
       [] {
         auto r = model();
         r.scale_evidence = "user_declared";
         // Zero is a number but cannot serve as a scale, so declaring it is refused like the text
         // "1" in the next case.
         r.meters_per_unit = bj::value(0);
         return r;
       },
       "Unsupported scene model format, coordinates or scale"},
      {"declared text",
       [] {
         auto r = model();
         r.scale_evidence = "user_declared";
         r.meters_per_unit = bj::value("1");
         return r;
       },
       "Unsupported scene model format, coordinates or scale"},
      {"image of a model",
       [] {
         auto r = image();
         // The reference is consistent in itself, with a ".glb" path and kind "model". What fails
         // is its use by an image representation.
         r.resource = resource("model");
         return r;
       },
       "Scene representation resource kind mismatch"},
      {"image 4097 wide",
       [] {
         auto r = image();
         r.width = 4097;
         return r;
       },
       "Invalid scene image dimensions"},
      {"source id with /",
       [] {
         auto r = image();
         r.source_job_id = "job/1";
         return r;
       },
       "Invalid scene source id"},
  };
  for (const auto& c : cases) {
    auto got = validate_scene_representation(c.make());
    // A null error marks a case that must pass. The message streamed after EXPECT_TRUE is
    // evaluated only when the check fails, so error() is not called on a success.
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      // ASSERT leaves the whole test here, which keeps the next line from asking a successful
      // result for its error. Later cases then do not run.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

TEST(SceneAssetRules, ManifestsAndTheirWrittenForms) {
  auto m = manifest();
  ASSERT_TRUE(validate_scene_asset_manifest(m));
  const std::string text = scene_manifest_text(m);
  auto back = parse_scene_manifest_v1(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  // Writing what was read must give the same bytes, because a digest over the text would otherwise
  // change after a mere load and save.
  EXPECT_EQ(scene_manifest_text(*back), text);
  // The unknown scale is written as an explicit null. The reader requires the key, so leaving it
  // out would make the manifest unreadable.
  EXPECT_NE(text.find("\"metersPerUnit\": null"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"width\": 640"), text.find("\"width\""));
  // First and last occurrence coincide, so "width" appears once: the image writes it and the model
  // does not.
  EXPECT_EQ(text.rfind("\"width\""), text.find("\"width\""));
  // The text ends at the closing brace with no newline after it; an added newline would alter the
  // digest.
  EXPECT_EQ(text.back(), '}');

  SaveSceneAssetInput input{"p1", "harbour", "op-1", 0, "Harbour", "", {image()}, std::nullopt};
  // rfind with position 0 can match only at the start, so this is a prefix test. It pins the
  // compact form and the key order, both of which affect the request digest.
  EXPECT_EQ(
      scene_request_text(input).rfind(
          R"({"projectId":"p1","assetId":"harbour","operationId":"op-1","expectedRevision":0,)", 0),
      0u);
  // An absent cover drops its key instead of writing null.
  EXPECT_EQ(scene_request_text(input).find("coverRepresentationId"), std::string::npos);

  // The cases also pin the order of checks. The 17 images all have the id "front", yet the count
  // is reported, not the duplicate. The cover "a b" fails the id rule before it is looked up,
  // while "back" is well formed and fails the lookup.
  const struct {
    std::function<void(SceneAssetManifestV1&)> edit;
    const char* error;
  } cases[] = {
      {[](SceneAssetManifestV1& x) { x.revision = 0; }, "Unsupported scene asset manifest"},
      {[](SceneAssetManifestV1& x) { x.representations.assign(17, image()); },
       "Invalid scene representation count"},
      {[](SceneAssetManifestV1& x) {
         // The cover "front" still names an image here, so the repeated id is the only thing
         // wrong.
         x.representations = {image(), image()};
       },
       "Duplicate scene representation id"},
      {[](SceneAssetManifestV1& x) { x.cover_representation_id = "back"; },
       "Invalid scene cover representation"},
      {[](SceneAssetManifestV1& x) { x.cover_representation_id = "a b"; },
       "Invalid scene asset id"},
      // A model is never a cover, though it is in the manifest.
      {[](SceneAssetManifestV1& x) { x.cover_representation_id = "set"; },
       "Invalid scene cover representation"},
  };
  for (const auto& c : cases) {
    // A fresh manifest for each case keeps one edit from leaking into the next.
    auto x = manifest();
    c.edit(x);
    auto got = validate_scene_asset_manifest(x);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // One byte over the limit, all blanks. Getting the size error rather than a parse error shows
  // that the length is checked before parsing.
  auto big = parse_scene_manifest_v1(std::string(kSceneManifestByteLimit + 1, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "Scene manifest exceeds 1 MiB");
  auto broken = parse_scene_manifest_v1("{");
  ASSERT_FALSE(broken);
  // Only the prefix is compared, since the rest is the parser's own wording.
  EXPECT_EQ(broken.error().text().rfind("Unsupported scene manifest: ", 0), 0u);
}

// Each kind of representation is a variant of its own: its keys only, in its order, the source
// ids left out when absent and refused as null.
TEST(SceneAssetRules, RepresentationsReadAsTaggedVariants) {
  const std::string d(64, 'c');
  const std::string res = R"({"digest":")" + d + R"(","relativePath":"a.png","kind":"background"})";
  // The object is left open on purpose; cases append their remaining keys and the closing brace.
  const std::string img = R"({"kind":"image","id":"i","label":"L","resource":)" + res;
  struct Case {
    std::string text;
    std::string outcome;  // the written text, or the error
  };
  // Reading checks shape, not the scene rules: a model whose resource is a "background" and whose
  // frame is "y" still reads. In the array form the tag comes first and is not counted. Five
  // elements after it suffice because the two source ids may be left off the end; four give
  // "invalid length 4".
  const Case cases[] = {
      {img + R"(,"width":2,"height":1})",
       R"({"kind":"image","id":"i","label":"L","resource":)" + res + R"(,"width":2,"height":1})"},
      {img + R"(,"sourceArtifactId":"a","height":1,"width":2,"sourceJobId":"j"})",
       R"({"kind":"image","id":"i","label":"L","resource":)" + res +
           R"(,"width":2,"height":1,"sourceJobId":"j","sourceArtifactId":"a"})"},
      {img + R"(,"width":2,"height":1,"sourceJobId":null})",
       "invalid type: null, expected a string"},
      {img + R"(,"width":2,"height":1,"format":"glb"})",
       "unknown field `format`, expected one of `id`, `label`, `resource`, `width`, `height`, "
       "`sourceJobId`, `sourceArtifactId`"},
      {img + R"(,"width":-2,"height":1})", "invalid value: integer `-2`, expected u32"},
      {R"({"kind":"image","id":"i","label":"L","width":2,"height":1})",
       "missing field `resource`"},
      {R"({"kind":"panorama","id":"p","label":"L","resource":)" + res +
           R"(,"width":4,"height":2,"projection":"equirectangular"})",
       R"({"kind":"panorama","id":"p","label":"L","resource":)" + res +
           R"(,"width":4,"height":2,"projection":"equirectangular"})"},
      {R"({"kind":"model","id":"m","label":"L","resource":)" + res +
           R"(,"format":"glb","coordinateFrame":"y","scaleEvidence":"unknown","metersPerUnit":null})",
       R"({"kind":"model","id":"m","label":"L","resource":)" + res +
           R"(,"format":"glb","coordinateFrame":"y","scaleEvidence":"unknown","metersPerUnit":null})"},
      {R"({"kind":"model","id":"m","label":"L","resource":)" + res +
           R"(,"format":"glb","coordinateFrame":"y","scaleEvidence":"unknown"})",
       "missing field `metersPerUnit`"},
      {R"({"kind":"mesh","id":"m"})",
       "unknown variant `mesh`, expected one of `image`, `panorama`, `model`"},
      {R"("image")", "invalid type: string \"image\", expected internally tagged enum "
                     "SceneRepresentationV1"},
      {R"(["image","i","L",)" + res + R"(,2,1])",
       R"({"kind":"image","id":"i","label":"L","resource":)" + res + R"(,"width":2,"height":1})"},
      {R"(["image","i","L",)" + res + R"(,2])", "invalid length 4, expected struct variant "
                                               "SceneRepresentationV1::Image with 7 elements"},
  };
  for (const Case& c : cases) {
    auto value = bj::parse(c.text);
    auto got = from_json_value<SceneRepresentationV1>(value);
    // One comparison serves both outcomes: a value that was read is written again, a failure
    // yields its message.
    EXPECT_EQ(got ? to_json_text(*got) : got.error().text(), c.outcome) << c.text;
    // Reading straight from text takes a different Codec overload than reading a parsed value, so
    // the two must agree. For failures only the refusal is compared, not the wording.
    auto from_text = from_json_text<SceneRepresentationV1>(c.text);
    if (got) {
      ASSERT_TRUE(from_text) << from_text.error().text();
      EXPECT_EQ(*from_text, *got) << c.text;
    } else {
      ASSERT_FALSE(from_text) << c.text;
    }
  }
}

TEST(SceneAssetRules, ManifestKeysAndArrayForm) {
  // Nine elements with the array left open. The cover is the tenth and has a default, so closing
  // here still reads; dropping the representations too leaves eight, which is refused.
  const std::string head = R"([1,"scene","p1","harbour",1,"Harbour","","2026-01-01T00:00:00.000Z",[])";
  struct Case {
    std::string text;
    std::string outcome;
  };
  // In the two object cases the bad key is reported although the other required keys are absent,
  // so it is found before missing fields are checked. 256 is one more than a u8 can hold.
  const Case cases[] = {
      {head + "]", "read"},
      {head + R"(,"front"])", "read"},
      {R"([1,"scene","p1","harbour",1,"Harbour","","2026-01-01T00:00:00.000Z"])",
       "invalid length 8, expected struct SceneAssetManifestV1 with 10 elements"},
      {R"({"schemaVersion":256})", "invalid value: integer `256`, expected u8"},
      {R"({"notes":"x"})",
       "unknown field `notes`, expected one of `schemaVersion`, `kind`, `projectId`, `assetId`, "
       "`revision`, `title`, `description`, `createdAt`, `representations`, "
       "`coverRepresentationId`"},
  };
  for (const Case& c : cases) {
    auto read = from_json_value<SceneAssetManifestV1>(bj::parse(c.text));
    EXPECT_EQ(read ? std::string("read") : read.error().text(), c.outcome) << c.text;
  }
  auto bare = from_json_value<SceneAssetManifestV1>(bj::parse(head + "]"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->cover_representation_id);
  EXPECT_EQ(to_json_text(*bare).find("coverRepresentationId"), std::string::npos);
}

// Slots use the same tagged forms as representations. In the array form the tag is again not
// counted, so an "environment" with one extra element reports length 1 against 0 expected.
TEST(SceneAssetRules, BindingSlots) {
  using nuvra::testing::expect_record_cases;
  expect_record_cases<Slot>({
      {R"({"kind":"background"})", ""},
      {R"({"kind":"background","propId":"x"})", ""},
      {R"({"kind":"prop","propId":"lamp"})", ""},
      {R"(["prop","lamp"])", ""},
      {R"({"kind":"prop"})", "missing field `propId`"},
      {R"({"kind":"prop","propId":"lamp","size":1})",
       "unknown field `size`, expected `propId`"},
      {R"({"kind":"roof"})",
       "unknown variant `roof`, expected one of `background`, `prop`, `environment`"},
      {R"(["environment","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["environment"])", ""},
  });
  // A prop writes its id beside the tag in one flat object; an environment has no members and
  // writes the tag alone.
  EXPECT_EQ(to_json_text(Slot{PropSlot{"lamp"}}), R"({"kind":"prop","propId":"lamp"})");
  EXPECT_EQ(to_json_text(Slot{EnvironmentSlot{}}), R"({"kind":"environment"})");
}

}  // namespace
}  // namespace nuvra::domain::design_boards

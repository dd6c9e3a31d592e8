// Scene bindings: the board's scene asset nodes and scene input edges checked by their shape,
// against the stored scene revisions, and frozen for a job.
#include "domain/design_boards/scene_bindings.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/board_library.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/previs_test_files.h"
#include "domain/design_boards/scene_asset_store.h"
#include "utils/hash.h"

namespace nuvra::domain::design_boards {
namespace scene_binding_cases {
namespace {

namespace bj = boost::json;
using namespace design_boards::testing;

// The path is built from the digest, so the two members agree. Kind "background" gives a .png and
// any other kind a .glb: digest "bb…b" with kind "model" becomes Design/Previs/Assets/bb…b.glb.
bj::object asset_ref(std::string digest, std::string kind) {
  return bj::object{
      {"digest", digest},
      {"relativePath", "Design/Previs/Assets/" + digest + (kind == "background" ? ".png" : ".glb")},
      {"kind", kind}};
}

// The two props serve opposite cases: "crate" is an imported model with an asset reference and can
// be bound, while "ball" is a sphere without one and is refused as a prop slot. `mode` sets how
// the background is shown, which the checks against stored revisions compare with the
// representation.
bj::object shot(const bj::object& background_ref, std::string mode = "billboard") {
  bj::object s = bj::parse(R"({"version":3,"revision":1,"aspectRatio":"16:9","actors":[],
    "props":[{"id":"crate","name":"Crate","visible":true,"locked":false,
      "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},
      "geometry":"imported-model","size":[1,1,1],"assetRef":null},
     {"id":"ball","name":"Ball","visible":true,"locked":false,
      "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},
      "geometry":"sphere","size":[1,1,1]}],
    "groups":[],
    "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
    "activeCameraId":"cam",
    "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}})")
                     .as_object();
  // The literal above leaves the crate's reference null; it is filled here with a digest of b's.
  // The background gets another digest from the caller, so a test can pick out one of the two
  // references in the serialized text by its digest alone.
  s["props"].as_array()[0].as_object()["assetRef"] = asset_ref(std::string(64, 'b'), "model");
  s["background"] = bj::object{{"mode", mode}, {"assetRef", background_ref}};
  return s;
}

// The asset id, revision and representation id written here must stay equal to what
// SceneBindingStoreTest::SetUp commits, or the store tests fail to find the revision. The
// structural tests look up nothing in a store, so there a made-up manifest digest of the right
// length is enough.
bj::object selection(std::string project, std::string sha, int schema = 1) {
  return bj::object{{"schemaVersion", schema},     {"projectId", project},
                    {"assetId", "harbour"},        {"revision", 1},
                    {"representationId", "front"}, {"manifestSha256", sha}};
}

// The node id "scene" is the source that scene_edge writes, so the two helpers have to change
// together.
bj::object scene_node(bj::object sel) {
  return bj::object{{"id", "scene"},
                    {"type", "scene_asset"},
                    {"position", bj::object{{"x", 0}, {"y", 0}}},
                    {"data", bj::object{{"label", "Harbour"}, {"selection", std::move(sel)}}}};
}

// The capability can be swapped while the rest of the request stays the same, which lets a case
// turn the target into an image generation without building another node.
bj::object video_node(std::string id, bj::object shot_previs,
                      std::string capability = "video.generate") {
  return bj::object{
      {"id", id},
      {"type", "generation"},
      {"position", bj::object{{"x", 0}, {"y", 0}}},
      {"data", bj::object{{"label", "Shot"},
                          {"request", bj::object{{"capabilityId", capability},
                                                 {"prompt", ""},
                                                 {"shotPrevis", std::move(shot_previs)}}}}}};
}

// The edge id comes from the target, so edges to "g" and "h" differ as "e-g" and "e-h". A second
// edge into the same target would repeat the id, which is why such cases write their edge out with
// the id "e2".
bj::object scene_edge(std::string target, bj::value slot, int schema = 1) {
  return bj::object{{"id", "e-" + target},
                    {"kind", "input"},
                    {"source", "scene"},
                    {"target", target},
                    {"sceneBinding", bj::object{{"schemaVersion", schema}, {"slot", slot}}}};
}

bj::value board(std::string project, bj::array nodes, bj::array edges, int schema = 4) {
  return bj::object{{"id", "b"},
                    {"projectId", project},
                    {"schemaVersion", schema},
                    {"revision", 0},
                    {"viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                    {"nodes", std::move(nodes)},
                    {"edges", std::move(edges)}};
}

// Gives "ok" or the error text, for a Status as well as for a Result of any type, so accepted and
// refused cases can stand in one table and be compared as strings.
template <class R>
std::string message(const R& r) {
  return r ? "ok" : r.error().text();
}

const bj::object kBackgroundSlot{{"kind", "background"}};

// The environment's scale holds when the representation and the scene give the same number,
// or when neither gives a number at all; a value that is no number counts as none.
TEST(SceneBindingStructure, TheEnvironmentScaleComparesOnlyNumbers) {
  // The evidence defaults to "user_declared" because the rows are about the numbers. The last row
  // passes "estimated" instead and is refused although both sides say 0.5, so equal numbers are
  // not enough on their own.
  const auto model = [](std::optional<bj::value> meters, std::string evidence = "user_declared") {
    SceneRepresentationV1 r;
    r.kind = "model";
    r.id = "m";
    r.scale_evidence = std::move(evidence);
    r.meters_per_unit = std::move(meters);
    return r;
  };
  // An empty optional leaves the member out altogether, while a JSON null is written as a member.
  // The table has a row for each, and both count as giving no number.
  const auto scene = [](std::optional<bj::value> meters) {
    bj::object environment{{"kind", "model"}};
    if (meters) environment["metersPerUnit"] = *meters;
    return bj::value(bj::object{{"environment", std::move(environment)}});
  };
  struct Case {
    const char* name;
    SceneRepresentationV1 representation;
    std::optional<bj::value> shot;
    bool holds;
  };
  // In "texts on both sides" the scale holds because neither side gives a number, not because the
  // texts are equal. "Text against a number" shows the difference: the text counts as none, the
  // scene gives 0.5, and none against a number is refused.
  const Case cases[] = {
      {"same number", model(bj::value(0.5)), scene(bj::value(0.5)), true},
      {"integer and float", model(bj::value(1)), scene(bj::value(1.0)), true},
      {"other number", model(bj::value(0.5)), scene(bj::value(0.25)), false},
      {"scene without scale", model(bj::value(0.5)), scene(std::nullopt), false},
      {"representation without scale", model(std::nullopt), scene(bj::value(0.5)), false},
      {"neither", model(std::nullopt), scene(std::nullopt), true},
      {"scene scale null", model(std::nullopt), scene(bj::value(nullptr)), true},
      {"scene scale a text", model(std::nullopt), scene(bj::value("0.5")), true},
      {"representation scale a text", model(bj::value("0.5")), scene(std::nullopt), true},
      {"texts on both sides", model(bj::value("0.5")), scene(bj::value("0.5")), true},
      {"text against a number", model(bj::value("0.5")), scene(bj::value(0.5)), false},
      {"no scene document", model(bj::value(0.5)), std::nullopt, true},
      {"scale not declared", model(bj::value(0.5), "estimated"), scene(bj::value(0.5)), false},
  };
  for (const Case& c : cases) {
    // The row without a scene passes a null pointer, which means there is nothing to compare with,
    // so a representation of 0.5 is accepted.
    const bj::value* shot = c.shot ? &*c.shot : nullptr;
    const Status checked = check_environment_scale(EnvironmentSlot{}, shot, c.representation);
    EXPECT_EQ(checked.has_value(), c.holds) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().text(),
                "Spatial Scene scale differs from its fixed representation");
    }
    // Every row is run again with a background slot and must pass, including those just refused
    // for the environment: the scale rule depends on the slot's kind.
    EXPECT_TRUE(check_environment_scale(BackgroundSlot{}, shot, c.representation)) << c.name;
  }
}

TEST(SceneBindingStructure, TheBoardCheckRefusesBindingsThatCannotHold) {
  const std::string sha(64, 'c');
  const bj::object bg = asset_ref(std::string(64, 'a'), "background");
  // Checks a board with one scene node, one target and one edge. A default argument cannot use the
  // local `bg`, so an empty target object stands for the usual video node with a shot.
  const auto one = [&](bj::object edge, bj::object target = {}, int schema = 4) {
    if (target.empty()) target = video_node("g", shot(bg));
    return message(validate_board_document(
        board("p", bj::array{scene_node(selection("p", sha)), target}, bj::array{edge}, schema),
        "p"));
  };
  bj::object labelled = scene_edge("g", kBackgroundSlot);
  labelled["label"] = "x";
  // The image request also loses its shot previs, so that the edge without a binding is what this
  // case is about.
  bj::object image_target = video_node("g", shot(bg), "image.generate");
  image_target["data"].as_object()["request"].as_object().erase("shotPrevis");
  bj::object no_shot = video_node("g", shot(bg));
  no_shot["data"].as_object()["request"].as_object().erase("shotPrevis");
  // The same unbound edge is used with two targets and gets two answers: into a video the binding
  // is what is missing, into an image the connection itself is refused.
  bj::object unbound = scene_edge("g", kBackgroundSlot);
  unbound.erase("sceneBinding");
  // The boards are checked while this table is being filled, before the loop runs. The long prop
  // id is one letter plus 64 more, 65 characters in all, and starts with a letter so that its
  // length is the one fault. The environment row relies on scene_edge writing binding schema 1 by
  // default.
  const struct {
    const char* name;
    std::string got;
    std::string expected;
  } cases[] = {
      {"background bound", one(scene_edge("g", kBackgroundSlot)), "ok"},
      {"prop bound", one(scene_edge("g", bj::object{{"kind", "prop"}, {"propId", "crate"}})), "ok"},
      {"no binding into a video", one(unbound), "Invalid Scene binding"},
      {"no binding into an image", one(unbound, image_target), "Invalid Design Board connection"},
      {"bound into a video without a shot", one(scene_edge("g", kBackgroundSlot), no_shot),
       "Invalid Scene binding relationship"},
      {"extra edge member", one(labelled), "Unsupported Scene input edge field"},
      {"environment with schema 1", one(scene_edge("g", bj::object{{"kind", "environment"}})),
       "Unsupported Scene binding schema"},
      {"background with a prop id",
       one(scene_edge("g", bj::object{{"kind", "background"}, {"propId", "crate"}})),
       "Unsupported Scene binding slot field"},
      {"prop id starting with a digit",
       one(scene_edge("g", bj::object{{"kind", "prop"}, {"propId", "1crate"}})),
       "Invalid Scene prop slot"},
      {"prop id of 65",
       one(scene_edge("g", bj::object{{"kind", "prop"}, {"propId", "a" + std::string(64, 'b')}})),
       "Invalid Scene prop slot"},
      {"prop that is a sphere",
       one(scene_edge("g", bj::object{{"kind", "prop"}, {"propId", "ball"}})),
       "Scene prop must be a static imported model"},
      {"prop not in the scene",
       one(scene_edge("g", bj::object{{"kind", "prop"}, {"propId", "box"}})),
       "Scene prop slot unavailable"},
      {"board of version 2", one(scene_edge("g", kBackgroundSlot), {}, 2),
       "Scene assets require Board schema v3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  // The board and the call both name project "p" and the selection names "q". There is no edge, so
  // the node alone is enough for the refusal.
  EXPECT_EQ(message(validate_board_document(
                board("p", bj::array{scene_node(selection("q", sha)), video_node("g", shot(bg))},
                      bj::array()),
                "p")),
            "Scene asset belongs to another project");
  // The two edges into "g" have different ids, "e-g" and "e2", but the same kind, source, target
  // and binding. Different ids do not keep them from counting as duplicates.
  EXPECT_EQ(
      message(validate_board_document(
          board("p",
                bj::array{scene_node(selection("p", sha)), video_node("g", shot(bg)),
                          video_node("h", shot(bg))},
                bj::array{scene_edge("g", kBackgroundSlot),
                          bj::object{{"id", "e2"},
                                     {"kind", "input"},
                                     {"source", "scene"},
                                     {"target", "g"},
                                     {"sceneBinding", bj::object{{"schemaVersion", 1},
                                                                 {"slot", kBackgroundSlot}}}}}),
          "p")),
      "Design Board has duplicate connections");
}

TEST(SceneBindingStructure, FreezingTakesTheOneBindingOfANode) {
  const std::string sha(64, 'c');
  const bj::object bg = asset_ref(std::string(64, 'a'), "background");
  const bj::value doc = board("p",
                              bj::array{scene_node(selection("p", sha)), video_node("g", shot(bg)),
                                        video_node("h", shot(bg))},
                              bj::array{scene_edge("g", kBackgroundSlot)});
  // "h" has no scene edge. That is a success holding an empty optional, not an error, so a caller
  // has to test both levels before reading the value.
  auto none = freeze_scene_binding(doc, "h");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  auto frozen = freeze_scene_binding(doc, "g");
  ASSERT_TRUE(frozen) << frozen.error().text();
  ASSERT_TRUE(frozen->has_value());
  // The frozen entry draws on three places: the selection from the scene node, the resource from
  // the background reference in the target's shot, and the slot from the edge.
  EXPECT_EQ(
      **frozen,
      (bj::value(bj::array{bj::object{
          {"selection", selection("p", sha)}, {"resource", bg}, {"slot", kBackgroundSlot}}})));
  const bj::value scene_of_g = shot(bg);
  EXPECT_TRUE(parse_frozen_scene_assets(**frozen, "p", &scene_of_g));
  // The slot and the mode are the same as in the frozen copy and only the digest differs, so the
  // refusal comes from comparing the resource.
  const bj::value other_background = shot(asset_ref(std::string(64, 'd'), "background"));
  EXPECT_EQ(message(parse_frozen_scene_assets(**frozen, "p", &other_background)),
            "Frozen Scene slot mismatch");
  // A frozen list holds exactly one entry: the empty list here and the doubled one below are both
  // refused. The null shot switches off the comparison with a shot, so the count is what decides.
  EXPECT_EQ(message(parse_frozen_scene_assets(bj::array(), "p", nullptr)),
            "Invalid frozen Scene assets");
  bj::array two = (*frozen)->as_array();
  two.push_back(two[0]);
  EXPECT_EQ(message(parse_frozen_scene_assets(two, "p", nullptr)), "Invalid frozen Scene assets");

  // The second edge has another source, so it does not repeat the first connection. No node
  // "other" is on the board, yet the answer is about the count of sources.
  bj::value doubled = doc;
  doubled.as_object()["edges"].as_array().push_back(
      bj::object{{"id", "e2"},
                 {"kind", "input"},
                 {"source", "other"},
                 {"target", "g"},
                 {"sceneBinding", bj::object{{"schemaVersion", 1}, {"slot", kBackgroundSlot}}}});
  EXPECT_EQ(message(freeze_scene_binding(doubled, "g")), "Invalid Scene source count or version");
}

// With the board's text, a bound slot's asset reference naming a key twice there does not read,
// though its last values are the sound reference; another slot's reference is not looked at.
TEST(SceneBindingStructure, FreezingReadsTheBoundReferenceFromTheBoardText) {
  const std::string sha(64, 'c');
  const bj::object bg = asset_ref(std::string(64, 'a'), "background");
  const struct {
    const char* what;
    bj::value slot;
    std::string doubled_digest;  // the digest whose member is named twice in the text
    std::string answer;
  } rows[] = {
      {"background", kBackgroundSlot, std::string(64, 'a'), "Scene resource slot unavailable"},
      {"prop", bj::object{{"kind", "prop"}, {"propId", "crate"}}, std::string(64, 'b'),
       "Scene resource slot unavailable"},
      {"another slot's", kBackgroundSlot, std::string(64, 'b'), "ok"},
  };
  for (const auto& row : rows) {
    const bj::value doc =
        board("p", bj::array{scene_node(selection("p", sha)), video_node("g", shot(bg))},
              bj::array{scene_edge("g", row.slot)});
    // A parsed object cannot hold one key twice, so the repeated member has to be put into the
    // serialized text. The document itself stays as it was.
    std::string text = bj::serialize(doc);
    const std::string member = "\"digest\":\"" + row.doubled_digest + "\"";
    // The search includes the key and its quotes because the same digest also appears inside
    // relativePath, where an edit would not repeat a key.
    const std::size_t at = text.find(member);
    ASSERT_NE(at, std::string::npos) << text;
    // The extra digest goes in front of the real one. A reader that keeps the last value would
    // still see the sound reference, so a refusal can come only from noticing the repeated key.
    text.replace(at, member.size(), "\"digest\":\"" + std::string(64, 'e') + "\"," + member);
    // The same document freezes when no text is passed, which shows that the refusal on the next
    // line depends on the text.
    EXPECT_EQ(message(freeze_scene_binding(doc, "g")), "ok") << row.what;
    EXPECT_EQ(message(freeze_scene_binding(doc, "g", text)), row.answer) << row.what;
  }
}

class SceneBindingStoreTest : public BoardProjectTest {
 protected:
  void SetUp() override {
    BoardProjectTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this test the
    // code below would go on with a project that was not set up.
    if (HasFatalFailure()) return;
    // The picture is 16 by 16 and the representation below states the same size. Its digest is
    // taken from the real bytes, and both the reference and the file name are built from it.
    const std::string png = png_of_size(16, 16);
    const std::string d = sha256_hex_of_bytes(png);
    picture_ = PrevisAssetRef{d, "Design/Previs/Assets/" + d + ".png", "background"};
    ASSERT_TRUE(store_previs_asset_file(project_dir_, picture_, png));
    SceneRepresentationV1 r;
    r.kind = "image";
    r.id = "front";
    r.label = "View";
    r.resource = picture_;
    r.width = 16;
    r.height = 16;
    // "harbour" here and "front" above are the ids that selection() names, and this first commit
    // makes the revision 1 it asks for.
    SaveSceneAssetInput in{project_, "harbour", "op-1", 0, "T", "", {r}, std::nullopt};
    auto saved = commit_scene_asset_revision(db_, project_, project_dir_, in);
    ASSERT_TRUE(saved) << saved.error().text();
    // The manifest digest is known only after the commit, so it is kept for the boards that have
    // to match the stored revision.
    sha_ = saved->manifest_sha256;
  }
  bj::object picture_ref() const {
    return bj::object{{"digest", picture_.digest},
                      {"relativePath", picture_.relative_path},
                      {"kind", picture_.kind}};
  }
  // Varies just the two things the store checks are tested on: the background mode in the shot and
  // the manifest digest in the selection.
  bj::value bound_board(std::string mode, std::string sha) const {
    return board(project_,
                 bj::array{scene_node(selection(project_, sha)),
                           video_node("g", shot(picture_ref(), mode)), brief_node()},
                 bj::array{scene_edge("g", kBackgroundSlot)});
  }
  bj::object brief_node() const {
    return bj::object{{"id", "n1"},
                      {"type", "brief"},
                      {"position", bj::object{{"x", 0}, {"y", 0}}},
                      {"data", bj::object{{"label", "Brief"}, {"context", brief_context()}}}};
  }
  PrevisAssetRef picture_;
  std::string sha_;
};

TEST_F(SceneBindingStoreTest, ABoundBoardIsStoredOnlyWhenTheStoredRevisionFits) {
  EXPECT_EQ(message(verify_board_scene_sources(db_, project_, project_dir_,
                                               bound_board("billboard", sha_))),
            "ok");
  // The selection and the picture are unchanged. The stored representation is of kind "image",
  // which fits a billboard background but not a panorama.
  EXPECT_EQ(message(verify_board_scene_sources(db_, project_, project_dir_,
                                               bound_board("panorama", sha_))),
            "Scene slot does not match its fixed representation");
  // This digest has the right length and form but is not that of the stored manifest, so it takes
  // the stored revision to refuse it.
  EXPECT_EQ(message(verify_board_scene_sources(db_, project_, project_dir_,
                                               bound_board("billboard", std::string(64, 'e')))),
            "Scene selection manifest digest mismatch");

  auto made = get_or_create_design_board(project_, bound_board("billboard", sha_));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->document.at("edges").as_array().size(), 1u);
  // Creating a board gives the same message as the direct call above, so the check is also reached
  // through the store's own path.
  auto refused = create_design_board(project_, bound_board("panorama", sha_), "Other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Scene slot does not match its fixed representation");

  // The binding is frozen from the document the store gave back, so the test also covers the board
  // as it was stored.
  auto frozen = freeze_scene_binding(made->document, "g");
  ASSERT_TRUE(frozen && frozen->has_value());
  // The two shots differ in mode alone. The frozen copy keeps the selection, resource and slot but
  // no mode, so the mode is judged from the shot that is passed along.
  const bj::value billboard = shot(picture_ref(), "billboard");
  const bj::value panorama = shot(picture_ref(), "panorama");
  EXPECT_EQ(message(verify_frozen_scene_assets(db_, project_, project_dir_, **frozen, &billboard)),
            "ok");
  EXPECT_EQ(message(verify_frozen_scene_assets(db_, project_, project_dir_, **frozen, &panorama)),
            "Frozen Scene representation mismatch");
}

}  // namespace
}  // namespace scene_binding_cases
}  // namespace nuvra::domain::design_boards

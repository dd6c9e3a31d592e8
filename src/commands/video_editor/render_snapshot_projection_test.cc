// The render XML read as element values, the snapshot projected, and their comparison: the
// reading rules, the skeleton, the reference payloads and the code component clips.
#include "commands/video_editor/render_snapshot_projection.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_lock_test_fixture.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
using namespace testing;

// The render XML and the snapshot of the reading test are both made from this one path, so the
// pair agrees until a case edits the XML.
const std::string kClip = "/media/red.mp4";

// The pairs sit on both sides of each switch of form: 0.000001 is still plain while 1e-7 takes an
// exponent, and 1e20 is written as 21 digits while 1e21 becomes "1e+21". A positive exponent
// carries its plus sign, exponents are not padded with zeros, and negative zero loses its sign.
TEST(ProjectionNumberText, IsTheShortestRoundTripText) {
  const std::pair<double, const char*> cases[] = {
      {30, "30"},
      {29.97, "29.97"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e21, "1e+21"},
      {2.5e22, "2.5e+22"},
      {1e20, "100000000000000000000"},
      {0.0, "0"},
      {-0.0, "0"},
      {12.5, "12.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(*projection_number_text(x), text) << x;
  // Infinity has no text in this form, so the call gives an error and not a word such as "inf".
  EXPECT_FALSE(projection_number_text(std::numeric_limits<double>::infinity()));
}

TEST(ProjectionValues, TruthinessBudgetAndProducerIds) {
  // Empty containers count as true, unlike the empty string, zero and null below; code that wants
  // to know whether a list has items cannot use this test.
  EXPECT_TRUE(is_truthy(bj::array()));
  EXPECT_TRUE(is_truthy(bj::object()));
  EXPECT_FALSE(is_truthy(0.0));
  EXPECT_FALSE(is_truthy(""));
  EXPECT_FALSE(is_truthy(nullptr));
  EXPECT_TRUE(is_truthy(-1));

  // Wraps the number 1 in the given number of arrays. With the outermost array at level 0, the
  // number itself sits at level `levels`.
  auto nested = [](int levels) {
    bj::value v = 1;
    for (int i = 0; i < levels; ++i) v = bj::array{v};
    return v;
  };
  std::uint64_t budget = kProjectionJsonBudget;
  EXPECT_TRUE(check_json_size_budget(nested(64), budget));  // deepest value at level 64
  // The check takes its budget by reference and charges against it, so it is refilled here. 66
  // nested values cost 66 x 16 = 1,056 units, far below the budget, which leaves depth as the
  // reason for the failure.
  budget = kProjectionJsonBudget;
  EXPECT_FALSE(check_json_size_budget(nested(65), budget));
  // The sum is 35 units, exactly what the object costs. Spending the budget down to 0 passes, and
  // the 34 tried below is one unit short.
  budget = 16 + 3 + 16;  // an object, its key "abc", its value
  EXPECT_TRUE(check_json_size_budget(bj::object{{"abc", 1}}, budget));
  EXPECT_EQ(budget, 0u);
  budget = 34;
  EXPECT_FALSE(check_json_size_budget(bj::object{{"abc", 1}}, budget));

  // The blank, the two-byte "ä" and the slash each give one underscore, so three stand before the
  // 1. Counting UTF-8 bytes would give four.
  EXPECT_EQ(*producer_id_for_asset(bj::object{{"id", "clip \xC3\xA4/1"}}), "producer_clip___1");
  // This character lies outside the basic plane and takes a surrogate pair in UTF-16, hence two
  // underscores for one visible character.
  EXPECT_EQ(*producer_id_for_asset(bj::object{{"id", "a\xF0\x9F\x8E\xAC"}}), "producer_a__");
  // A numeric id is an error; it is not turned into the text "5".
  EXPECT_FALSE(producer_id_for_asset(bj::object{{"id", 5}}));
}

// Each case makes one edit to a matching document and checks it against the unchanged snapshot, so
// a changed answer can be traced to that edit.
TEST(RenderDocumentReading, FollowsTheStrictElementRules) {
  const std::string base = lock_render_xml(kClip);
  bj::value snapshot = lock_snapshot(kClip);
  seal_snapshot(snapshot);
  // The unedited pair has to match first. Otherwise the cases that expect a mismatch would pass
  // whatever their edit did.
  ASSERT_TRUE(verify_render_snapshot_projection(snapshot, base));

  // Edits a fresh copy of the base and changes just the first occurrence of `from`. If the fixture
  // no longer holds that text, the expectation names it, and the replace that follows throws
  // because the position is past the end.
  auto replace = [&](std::string from, std::string to) {
    std::string x = base;
    const auto at = x.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return x.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string xml;
    bool matches;
  };
  // Three edits are tolerated: a comment between elements, an earlier property overridden by a
  // later one of the same name, and a character reference, where &#118; reads as "v". The rest
  // must fail, even where the meaning seems unchanged: a blank before property text counts, and
  // 30.0 inside a JSON payload is not the integer 30.
  const Case cases[] = {
      {"comment between elements", replace("<playlist", "<!-- c --><playlist"), true},
      {"processing instruction", replace("<playlist", "<?tool x?><playlist"), false},
      {"document type", replace("<mlt ", "<!DOCTYPE mlt><mlt "), false},
      {"text between elements", replace("<playlist", "x<playlist"), false},
      {"duplicate id across kinds", replace("<playlist id=\"v1\"", "<playlist id=\"producer_a1\""),
       false},
      {"property with a second attribute",
       replace("<property name=\"nuvra_asset_ref\">",
               "<property name=\"nuvra_asset_ref\" x=\"1\">"),
       false},
      {"property with a comment inside",
       replace("<property name=\"nuvra_asset_ref\">a1",
               "<property name=\"nuvra_asset_ref\"><!--c-->a1"),
       false},
      {"property text keeps its blanks",
       replace("<property name=\"nuvra_asset_ref\">a1", "<property name=\"nuvra_asset_ref\"> a1"),
       false},
      {"a later property of the same name counts",
       replace("<property name=\"nuvra_asset_ref\">a1</property>",
               "<property name=\"nuvra_asset_ref\">zz</property><property "
               "name=\"nuvra_asset_ref\">a1</property>"),
       true},
      {"namespaced attribute", replace("<profile ", "<profile x:y=\"1\" "), false},
      {"namespace declaration", replace("<profile ", "<profile xmlns=\"urn:x\" "), false},
      {"element four levels down",
       replace("<entry producer", "<entry><a><b/></a></entry><entry producer"), false},
      {"JSON 1.0 where the projection has 1",
       replace("\"durationFrames\":30,\"assetRef\"", "\"durationFrames\":30.0,\"assetRef\""),
       false},
      {"JSON payload unreadable",
       replace("[]</property>\n    <property name=\"nuvra_brand",
               "[</property>\n    <property name=\"nuvra_brand"),
       false},
      {"entity references read as their characters",
       replace("<property name=\"nuvra_track_kind\">video",
               "<property name=\"nuvra_track_kind\">&#118;ideo"),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_render_snapshot_projection(snapshot, c.xml).has_value(), c.matches) << c.name;
  }
  // Blanks in front of the root element pad the document to 16,777,217 bytes, one more than
  // 16,777,216. Its elements are those of the matching base, so the length is what makes it fail.
  std::string big = base;
  big.insert(big.find("<mlt"), std::string(16'777'217 - big.size(), ' '));
  EXPECT_FALSE(verify_render_snapshot_projection(snapshot, big));
}

// Returns a reference into `e`, so the tree must outlive it; a missing child throws and ends the
// test.
const bj::value& element_child(const bj::value& e, std::size_t i) { return e.at("children").at(i); }

// The snapshot mixes usable and unusable parts so that the root's children have known places: the
// profile at 0, producers for two of the three assets at 1 and 2, the three playlists at 3 to 5
// and the tractor at 6. Adding an asset or a track to it shifts these indexes.
TEST(RenderProjection, HiddenAndSoloTracksEntriesAndProducers) {
  bj::value s = bj::parse(R"({
    "schemaVersion": "nuvra.video.project.v0", "projectId": "p",
    "assets": [
      {"id": "a 1", "uri": "", "projectRelativePath": "media/a.mp4"},
      {"id": "b", "uri": null, "projectRelativePath": "media/b.mp4", "source": "remote-url",
       "metadata": {"sourceUrl": " ", "remoteSourceUrl": " https://x/v ", "audioStreams": 0,
                    "hasAudio": "yes", "ingest": {"cacheDir": "/c"}}},
      {"id": "c", "uri": null, "projectRelativePath": ""}],
    "timeline": {"fps": 30.0, "width": 640, "height": 360, "durationFrames": null,
      "tracks": [
        {"id": "t1", "kind": "video", "clips": [
          {"id": "k1", "kind": "video", "assetRef": "b", "startFrame": 12.0, "durationFrames": 20,
           "sourceInFrame": 10},
          {"id": "k2", "kind": "video", "assetRef": "nope", "startFrame": 0, "durationFrames": 5}]},
        {"id": "t2", "kind": "audio", "solo": true, "clips": [
          {"id": "k3", "kind": "audio", "assetRef": "a 1", "startFrame": 12.5, "durationFrames": 4,
           "sourceOutFrame": 0, "audio": {"volume": 0.5}}]},
        {"id": "t3", "kind": "video", "hidden": true, "clips": []}]}})");
  auto tree = project_render_snapshot(s);
  ASSERT_TRUE(tree) << tree.error().text();
  ASSERT_TRUE(normalize_projected_numbers(*tree));
  const bj::value& root = *tree;
  // Attribute values are text, as an XML reader would give them; the rate 30.0 becomes "30" over
  // "1".
  EXPECT_EQ(
      element_child(root, 0).at("attributes"),
      bj::parse(
          R"({"frame_rate_num":"30","frame_rate_den":"1","width":"640","height":"360","progressive":"1"})"));
  // Producers: "a 1" has an empty uri that still comes first; "c" has no truthy location.
  const bj::value a = element_child(root, 1), b = element_child(root, 2);
  EXPECT_EQ(a.at("attributes").at("id"), "producer_a_1");
  // The empty string is kept although projectRelativePath holds a usable path; for "b", whose uri
  // is null, the relative path is taken.
  EXPECT_EQ(a.at("properties").at("resource"), "");
  // The blank sourceUrl is passed over for remoteSourceUrl, whose surrounding blanks are trimmed.
  // The zero audioStreams and the text in hasAudio add no property of their own.
  EXPECT_EQ(
      b.at("properties"),
      bj::parse(R"({"resource":"media/b.mp4","nuvra_asset_ref":"b","nuvra_source_url":"https://x/v",
                "nuvra_source_type":"remote-url","nuvra_ingest_cache_dir":"/c",
                "nuvra_render_source_policy":"prefer-full-cache"})"));
  const bj::value t1 = element_child(root, 3), t2 = element_child(root, 4);
  EXPECT_EQ(t1.at("tag"), "playlist");
  ASSERT_EQ(t1.at("children").as_array().size(), 1u);  // the clip naming no asset has no entry
  // The out point is inclusive: in 10 with 20 frames gives 10 + 20 - 1 = 29. The start 12.0 is
  // written "12".
  EXPECT_EQ(element_child(t1, 0).at("attributes"),
            bj::parse(R"({"producer":"producer_b","in":"10","out":"29","nuvra_clip_id":"k1",
                "nuvra_track_id":"t1","nuvra_track_index":"0","nuvra_start_frame":"12",
                "nuvra_duration_frames":"20"})"));
  const bj::value& audio_entry = element_child(t2, 0).at("attributes");
  // A sourceOutFrame of 0 is a real value. Were it taken as absent, the out point would come from
  // the duration instead, 0 + 4 - 1 = 3.
  EXPECT_EQ(audio_entry.at("out"), "0");
  EXPECT_EQ(audio_entry.at("nuvra_start_frame"), "12.5");
  EXPECT_EQ(audio_entry.at("nuvra_audio_volume"), "0.5");
  const bj::value tractor = element_child(root, 6);
  EXPECT_EQ(tractor.at("tag"), "tractor");
  // One solo track silences the others: t1 is hidden because t2 is solo, though it has no hidden
  // flag itself. Shown tracks still carry the attribute, with empty text.
  std::vector<std::string> hides;
  for (const auto& t : tractor.at("children").as_array()) {
    hides.emplace_back(t.at("attributes").at("hide").as_string());
  }
  EXPECT_EQ(hides, (std::vector<std::string>{"video", "", "video"}));
  // A null duration leaves the property out altogether; it does not become an empty one.
  EXPECT_FALSE(tractor.at("properties").as_object().contains("nuvra_duration_frames"));

  struct Broken {
    const char* name;
    std::function<void(bj::value&)> change;
  };
  // Each change makes the whole projection fail, where milder oddities in the snapshot above are
  // absorbed. Clip ids must differ across tracks as well as within one, since the repeated "k1"
  // sits on another track.
  const Broken broken[] = {
      {"asset ref not text",
       [](bj::value& v) {
         // A ref of the wrong type is an error, while the unknown but textual "nope" above merely
         // drops its entry.
         v.at("timeline").at("tracks").at(0).at("clips").at(0).at("assetRef") = 5;
       }},
      {"clip id twice",
       [](bj::value& v) { v.at("timeline").at("tracks").at(1).at("clips").at(0).at("id") = "k1"; }},
      {"duration as text", [](bj::value& v) { v.at("timeline").at("durationFrames") = "30"; }},
      {"background of five digits",
       [](bj::value& v) { v.at("timeline").as_object()["backgroundColor"] = "#12345"; }},
      {"assets null", [](bj::value& v) { v.at("assets") = nullptr; }},
      {"audio volume null",
       [](bj::value& v) {
         // Clips may lack audio settings, as k1 does, but a volume that is present must be a
         // number; null is not read as absent.
         v.at("timeline").at("tracks").at(1).at("clips").at(0).at("audio").at("volume") = nullptr;
       }},
  };
  // The change works on a copy, so no case inherits the damage of the one before.
  for (const auto& c : broken) {
    bj::value copy = s;
    c.change(copy);
    EXPECT_FALSE(project_render_snapshot(copy)) << c.name;
  }
}

TEST(ReferencePayloads, CaptionsEffectsCompositionsAndTheWorkLimit) {
  bj::value s = bj::parse(R"({
    "assets": [{"id": "k", "metadata": {"brandKind": "logo", "name": "Mark"}}],
    "timeline": {"transitions": null, "tracks": [
      {"id": "v", "kind": "video", "clips": [
        {"id": "c", "kind": "video", "assetRef": "k", "startFrame": 0, "durationFrames": 30,
         "effects": [{"id": "e1", "kind": "blur", "params": {"r": 1}},
                     {"id": "f", "kind": "nuvra-speaker-focus", "params": {"graph": {"strategy": "s"}}}]}]},
      {"id": "h", "kind": "text", "hidden": true, "clips": [
        {"id": "t0", "kind": "caption", "startFrame": 0, "durationFrames": 10, "text": {"text": "hid"}}]},
      {"id": "x", "kind": "text", "clips": [
        {"id": "t1", "kind": "caption", "startFrame": 29, "durationFrames": 10,
         "text": {"text": "hi", "fontSize": 20}},
        {"id": "t2", "kind": "text", "startFrame": 0, "durationFrames": 10}]},
      {"id": "fx", "kind": "effect", "clips": [
        {"id": "fx1", "startFrame": 30, "durationFrames": 5, "effects": [{"id": "zz", "kind": "late"}]},
        {"id": "fx2", "startFrame": 29, "durationFrames": 5,
         "effects": [{"id": "e1", "kind": "brand-tint"}]}]}]}})");
  auto out = project_timeline_reference_payloads(s);
  ASSERT_TRUE(out) << out.error().text();
  const bj::array& sidecars = out->at("nuvra_subtitle_sidecar_tracks").as_array();
  // In track order these are t0, t1 and t2, so index 2 is the clip with no text object, whose
  // style and text are null.
  ASSERT_EQ(sidecars.size(), 3u);  // the hidden track's caption too
  EXPECT_TRUE(sidecars[2].at("style").is_null());
  EXPECT_TRUE(sidecars[2].at("text").is_null());
  // A style holds its unset fields as null: t1 gives a fontSize and no fontFamily.
  EXPECT_TRUE(sidecars[1].at("style").at("fontFamily").is_null());
  const bj::array& layers = out->at("nuvra_timeline_text_layer_refs").as_array();
  ASSERT_EQ(layers.size(), 1u);  // neither the hidden caption nor the empty text
  // The index is the place in the full track list; the hidden track still counts, which makes this
  // 2 and not 1.
  EXPECT_EQ(layers[0].at("trackIndex"), 2);
  // Of the four effects in the snapshot just the brand-tint one is listed, and its missing params
  // become null. The asset's kind and title come from brandKind and name in its metadata.
  EXPECT_EQ(out->at("nuvra_brand_kit_refs"),
            bj::parse(R"({"assets":[{"assetId":"k","kind":"logo","title":"Mark"}],
                "effects":[{"trackId":"fx","clipId":"fx2","effectId":"e1","kind":"brand-tint","params":null}]})"));
  ASSERT_EQ(out->at("nuvra_framing_graph_refs").as_array().size(), 1u);
  const bj::value& comp = out->at("nuvra_composition_graph_refs").at(0);
  // The effect-track effect of the same id replaces the clip's own in its place; the clip
  // starting at frame 30 does not overlap [0, 30).
  ASSERT_EQ(comp.at("effects").as_array().size(), 2u);
  EXPECT_EQ(comp.at("effects").at(0).at("kind"), "brand-tint");
  // Caption t1 starts at frame 29, the last frame of the clip's [0, 30), so one shared frame is
  // enough to include it.
  ASSERT_EQ(comp.at("textLayers").as_array().size(), 1u);
  // The layer records inside a composition are trimmed: trackIndex, present in the timeline's own
  // layer list, is gone here.
  EXPECT_FALSE(comp.at("textLayers").at(0).as_object().contains("trackIndex"));
  EXPECT_FALSE(comp.at("textLayers").at(0).as_object().contains("kind"));
  // Null transitions give an empty list, whereas the object tried below is an error.
  EXPECT_EQ(out->at("nuvra_transition_graph_refs"), bj::array());

  // The effect without an id is put on the hidden track's clip, so being hidden does not excuse a
  // clip from the check.
  bj::value no_id = s;
  no_id.at("timeline").at("tracks").at(1).at("clips").at(0).as_object()["effects"] =
      bj::array{bj::object{{"kind", "x"}}};
  EXPECT_FALSE(project_timeline_reference_payloads(no_id));
  bj::value bad_transitions = s;
  bad_transitions.at("timeline").at("transitions") = bj::object();
  EXPECT_FALSE(project_timeline_reference_payloads(bad_transitions));

  // clips x text layer records: 400 x 250 passes, 400 x 300 does not.
  auto crowd = [](int layers, int plain) {
    bj::array clips;
    for (int i = 0; i < layers; ++i) {
      clips.push_back(bj::object{{"id", "t" + std::to_string(i)},
                                 {"kind", "caption"},
                                 {"startFrame", 0},
                                 {"durationFrames", 1},
                                 {"text", bj::object{{"text", "w"}}}});
    }
    // Plain image clips raise the clip count without adding a text layer, which lets the two
    // factors be set apart.
    for (int i = 0; i < plain; ++i) {
      clips.push_back(bj::object{{"id", "p" + std::to_string(i)},
                                 {"kind", "image"},
                                 {"startFrame", 0},
                                 {"durationFrames", 1}});
    }
    // The track has no kind and the timeline no transitions; the passing case below shows that
    // both may be left out.
    return bj::value(
        bj::object{{"assets", bj::array()},
                   {"timeline",
                    bj::object{{"tracks", bj::array{bj::object{{"id", "t"}, {"clips", clips}}}}}}});
  };
  // Both calls make 400 clips, captions included, so the layers decide: 400 x 250 = 100,000 passes
  // and 400 x 300 = 120,000 does not.
  EXPECT_TRUE(project_timeline_reference_payloads(crowd(250, 150)));
  EXPECT_FALSE(project_timeline_reference_payloads(crowd(300, 100)));
}

// A snapshot that meets the component rules, for each case to break in one place. Its clip reads
// 20 frames from frame 10 of 30, ending exactly at the last one, so a single extra frame is too
// many.
bj::value component_snapshot() {
  // The digest form is "sha256:" and 64 lower-case hex digits; the same text serves the asset's
  // three digests and the clip's provenance.
  const std::string digest = "sha256:" + std::string(64, 'a');
  bj::value s = bj::parse(R"({
    "schemaVersion": "nuvra.video.project.v0", "projectId": "p",
    "assets": [{"id": "m", "kind": "image", "uri": "projects/a/manifest.json",
      "metadata": {"schemaVersion": "nuvra.video.code-component.frames.v1", "componentId": "cmp",
        "renderer": "svg", "rendererVersion": "1", "relativeFrameDirectory": "frames",
        "frameCount": 30, "fps": 30, "width": 320, "height": 240, "framePattern": "%06d.png",
        "transparent": true}}],
    "timeline": {"fps": 30, "width": 320, "height": 240, "tracks": [
      {"id": "v", "kind": "video", "clips": [
        {"id": "cc", "kind": "image", "assetRef": "m", "startFrame": 5, "durationFrames": 20,
         "sourceInFrame": 10, "provenance": {"sourceComponentId": "cmp"}}]}]}})");
  auto& m = s.at("assets").at(0).at("metadata").as_object();
  m["rendererDigest"] = m["sourceDigest"] = m["renderDigest"] = digest;
  s.at("timeline")
      .at("tracks")
      .at(0)
      .at("clips")
      .at(0)
      .at("provenance")
      .as_object()["sourceRenderDigest"] = digest;
  return s;
}

Result<CodeComponentProjection> project_components(const bj::value& s) {
  AssetIndex index;
  // The index holds pointers into `s`, which must stay unchanged while the clips are projected.
  // The result owns its strings and JSON values, so it may outlive the index.
  for (const auto& a : s.at("assets").as_array()) index.emplace(a.at("id").as_string(), &a);
  return project_code_component_clips(s, index);
}

TEST(CodeComponentClips, DescriptorAndStrictRules) {
  auto ok = project_components(component_snapshot());
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->descriptors.size(), 1u);
  // The pattern is put together from three parts: the manifest's directory "projects/a", the
  // asset's "frames" and its "%06d.png".
  EXPECT_EQ(ok->descriptors[0].at("framePattern"), "projects/a/frames/%06d.png");
  EXPECT_EQ(ok->descriptors[0].at("sourceInFrame"), 10);
  EXPECT_TRUE(ok->asset_ids.contains("m"));
  EXPECT_TRUE(ok->clip_ids.contains("cc"));

  using Change = std::function<void(bj::object & asset_metadata, bj::object & clip, bj::value & s)>;
  struct Case {
    const char* name;
    Change change;
    bool passes;
  };
  // The limits are tried from both sides where they matter: 1,800 frames pass and 1,801 fail, and
  // 10 + 21 = 31 runs past the 30 frames there are. Types and letter case are strict, so 30.0 is
  // no frame count, "true" is no boolean and "SVG" is not "svg". The frame directory must be a
  // relative path with forward slashes, without an empty end or a step upwards.
  const Case cases[] = {
      {"1,800 frames", [](auto& m, auto&, auto&) { m["frameCount"] = 1800; }, true},
      {"1,801 frames", [](auto& m, auto&, auto&) { m["frameCount"] = 1801; }, false},
      {"frame count 30.0", [](auto& m, auto&, auto&) { m["frameCount"] = 30.0; }, false},
      {"21 frames past 10 of 30", [](auto&, auto& c, auto&) { c["durationFrames"] = 21; }, false},
      {"nested directory",
       [](auto& m, auto&, auto&) { m["relativeFrameDirectory"] = "render/frames"; }, true},
      {"empty directory", [](auto& m, auto&, auto&) { m["relativeFrameDirectory"] = ""; }, false},
      {"absolute directory", [](auto& m, auto&, auto&) { m["relativeFrameDirectory"] = "/frames"; },
       false},
      {"backslash", [](auto& m, auto&, auto&) { m["relativeFrameDirectory"] = "a\\b"; }, false},
      {"trailing slash", [](auto& m, auto&, auto&) { m["relativeFrameDirectory"] = "frames/"; },
       false},
      {"dot dot", [](auto& m, auto&, auto&) { m["relativeFrameDirectory"] = "../frames"; }, false},
      {"renderer SVG", [](auto& m, auto&, auto&) { m["renderer"] = "SVG"; }, false},
      {"upper-case digest",
       [](auto& m, auto&, auto&) { m["sourceDigest"] = "sha256:" + std::string(64, 'A'); }, false},
      {"timeline at 29.97", [](auto&, auto&, auto& s) { s.at("timeline").at("fps") = 29.97; },
       false},
      {"frames asset without provenance", [](auto&, auto& c, auto&) { c.erase("provenance"); },
       false},
      {"not transparent", [](auto& m, auto&, auto&) { m["transparent"] = "true"; }, false},
  };
  for (const auto& c : cases) {
    bj::value s = component_snapshot();
    // The first two arguments are references into `s`, so a change that goes through the third
    // must not replace the assets or tracks they point to.
    c.change(s.at("assets").at(0).at("metadata").as_object(),
             s.at("timeline").at("tracks").at(0).at("clips").at(0).as_object(), s);
    EXPECT_EQ(project_components(s).has_value(), c.passes) << c.name;
  }
  // A clip with provenance whose asset is missing fails; without provenance it is skipped.
  bj::value missing = component_snapshot();
  missing.at("assets") = bj::array();
  EXPECT_FALSE(project_components(missing));
  // This differs from the case of a frames asset without provenance, which fails: here no asset is
  // found, so nothing marks the clip as a component.
  missing.at("timeline").at("tracks").at(0).at("clips").at(0).as_object().erase("provenance");
  auto skipped = project_components(missing);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->descriptors.empty());

  // In the projected document the component clip has no entry and its asset no producer.
  auto tree = project_render_snapshot(component_snapshot());
  ASSERT_TRUE(tree) << tree.error().text();
  const bj::array& children = tree->at("children").as_array();
  ASSERT_EQ(children.size(), 3u);  // profile, playlist, tractor
  EXPECT_TRUE(children[1].at("children").as_array().empty());
  // The property holds a JSON array in the projected tree, not its text, so its one descriptor can
  // be counted directly.
  EXPECT_EQ(children[2].at("properties").at("nuvra_code_component_refs").as_array().size(), 1u);
}

}  // namespace
}  // namespace nuvra::commands::video_editor

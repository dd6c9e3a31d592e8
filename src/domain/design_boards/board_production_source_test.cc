// The production source of a board-made media job: built from a saved revision, refused when the
// board or the request does not hold, and a stored record's limits.
#include "domain/design_boards/board_production_source.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/design_boards/board_library.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_scene_check.h"

namespace nuvra::domain::design_boards {
namespace production_source_cases {
namespace {

namespace bj = boost::json;

// Tests the production source at three depths: limits on a stored record, the reading of its JSON
// form, and the full build from a board saved in a test project. Small helpers make a valid scene,
// record or camera, and a case then changes one thing and compares the exact error text, which
// also shows which check answered. The board tests save a document first, then resolve a request
// against it, and go on to archive the board or alter its stored digest.
bj::value scene() {
  return bj::parse(R"({"version":3,"revision":2,"aspectRatio":"16:9","actors":[],"props":[],
    "groups":[],
    "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
    "activeCameraId":"cam",
    "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[{"frame":12,"cameraId":"cam"}]}})");
}

// The smallest valid version 1 record. Both node ids are g because a shot document must name its
// own generation node, and the digest is 64 lower-case hex digits.
bj::object stored(std::string project) {
  return bj::object{{"schemaVersion", 1},
                    {"projectId", project},
                    {"boardId", "b"},
                    {"boardRevision", 0},
                    {"generationNodeId", "g"},
                    {"shotNodeId", "g"},
                    {"sourceKind", "shot_document"},
                    {"sceneRevision", 2},
                    {"sceneDigest", std::string(64, 'a')},
                    {"resources", bj::array()}};
}

// Gives the shot an id other than the generation node's, which is allowed for a keyframe but not
// for a shot document. The record's project is fixed to p, the one the cases are parsed for.
bj::object keyframe(bj::object camera, double time = 1) {
  bj::object s = stored("p");
  s["sourceKind"] = "keyframe_capture";
  s["shotNodeId"] = "shot";
  s["capture"] = bj::object{{"kind", "keyframe"},
                            {"times", bj::array{time}},
                            {"cameraId", "cam"},
                            {"cameras", bj::array{std::move(camera)}}};
  return s;
}

// Leaves the roll key out when none is given, so the plain cases also cover a camera without roll.
bj::object camera(double fov, std::optional<double> roll = std::nullopt) {
  bj::object c{{"position", bj::array{0, 1, 5}}, {"target", bj::array{0, 1, 0}}, {"fov", fov}};
  if (roll) c["roll"] = *roll;
  return c;
}

// Works on its own copy and replaces the key if it is already there, so each case starts from an
// unspoiled record.
bj::object with(bj::object o, std::string_view key, bj::value v) {
  o[key] = std::move(v);
  return o;
}

// Serves any result type that tests true on success and has an error text, so a whole outcome can
// be compared as one string.
template <class R>
std::string message(const R& r) {
  return r ? "ok" : r.error().text();
}

TEST(BoardProductionSourceRecord, StoredRecordsKeepTheirLimits) {
  bj::array many;
  // One more than the 130 allowed. Each digest is 60 letters and a four-digit hex counter, 64 in
  // all and different each time; the last, for 130, ends in 0082. The references are well formed,
  // so the count is what gets refused.
  for (int i = 0; i < 131; ++i) {
    const std::string d = std::string(60, 'a') + fmt::format("{:04x}", i);
    many.push_back(bj::object{{"digest", d},
                              {"relativePath", "Design/Previs/Assets/" + d + ".png"},
                              {"kind", "background"}});
  }
  const auto recording = [](int fps, bj::array cuts) {
    return bj::object{{"fps", fps}, {"durationFrames", 48}, {"cuts", std::move(cuts)}};
  };
  // Cuts at frames 1 to 17 rise steadily and lie inside the 48 frames, which leaves their number
  // as the reason for refusal.
  bj::array seventeen;
  for (int i = 1; i <= 17; ++i) seventeen.push_back(i);
  // Limits are tried from both sides: a time of 3600 with a 15 degree lens and a roll of -45
  // passes, while 3600.5, 14.9, 100.1 and -45.5 do not. Two cuts at frame 5 show that cuts must
  // strictly rise. Schema version 257 would become 1 if it were cut down to eight bits, so its
  // refusal shows that the reader does not wrap. A null capture counts as a missing one.
  const struct {
    const char* name;
    bj::object record;
    const char* capability;
    std::string expected;
  } cases[] = {
      {"shot document", stored("p"), "video.generate", "ok"},
      {"other project", stored("q"), "video.generate",
       "Invalid previs production source scope or version"},
      {"131 resources", with(stored("p"), "resources", many), "video.generate",
       "Invalid previs production source scope or version"},
      {"scene revision 0", with(stored("p"), "sceneRevision", 0), "video.generate",
       "Invalid previs production source scope or version"},
      {"for an image", stored("p"), "image.generate",
       "Invalid previs production source scope or version"},
      {"padded id", with(stored("p"), "boardId", " b"), "video.generate",
       "Invalid previs source id"},
      {"unknown key", with(stored("p"), "extra", 1), "video.generate",
       "Invalid previs production source"},
      {"recording at 24", with(stored("p"), "recording", recording(24, {12, 30})), "video.generate",
       "ok"},
      {"recording at 29", with(stored("p"), "recording", recording(29, {})), "video.generate",
       "Invalid previs recording timeline"},
      {"cut at frame 0", with(stored("p"), "recording", recording(24, {0})), "video.generate",
       "Invalid previs recording timeline"},
      {"cuts out of order", with(stored("p"), "recording", recording(24, {5, 5})), "video.generate",
       "Invalid previs recording timeline"},
      {"17 cuts", with(stored("p"), "recording", recording(24, seventeen)), "video.generate",
       "Invalid previs recording timeline"},
      {"v1 with scene assets", with(stored("p"), "sceneAssets", bj::array()), "video.generate",
       "Unexpected v1 Scene source"},
      {"v2 without", with(stored("p"), "schemaVersion", 2), "video.generate",
       "Missing frozen Scene assets"},
      {"shot of another node", with(stored("p"), "shotNodeId", "other"), "video.generate",
       "Invalid shot document source"},
      {"keyframe", keyframe(camera(40)), "image.generate", "ok"},
      {"keyframe at the hour", keyframe(camera(15, -45), 3600), "image.generate", "ok"},
      {"keyframe past the hour", keyframe(camera(100), 3600.5), "image.generate",
       "Invalid previs capture"},
      {"narrow lens", keyframe(camera(14.9)), "image.generate", "Invalid previs capture camera"},
      {"wide lens", keyframe(camera(100.1)), "image.generate", "Invalid previs capture camera"},
      {"rolled over", keyframe(camera(40, -45.5)), "image.generate",
       "Invalid previs capture camera"},
      {"keyframe without capture", with(keyframe(camera(40)), "capture", nullptr), "image.generate",
       "Missing previs capture"},
      {"negative board revision", with(stored("p"), "boardRevision", -1), "video.generate",
       "Invalid previs production source scope or version"},
      {"schema version past u8", with(stored("p"), "schemaVersion", 257), "video.generate",
       "Invalid previs production source"},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since several cases expect the same message.
    EXPECT_EQ(message(parse_production_source(c.record, "p", c.capability)), c.expected) << c.name;
  }
  bj::object big = stored("p");
  // This digest alone is longer than the 32768 byte limit. It is also not 64 digits long, so
  // getting the size message proves that size is tested first.
  big["sceneDigest"] = std::string(40000, 'a');
  EXPECT_EQ(message(parse_production_source(big, "p", "video.generate")),
            "Previs production source exceeds limits");
}

// The record alone, as read back from a free value: every element of the array forms required,
// points of exactly three numbers, nothing unknown anywhere inside.
TEST(BoardProductionSourceRecord, ReadByTheSharedRules) {
  // Reused as text in the capture cases and then read alone as a Camera further down.
  const std::string cam = R"({"position":[0,1,2],"target":[0,0,0],"fov":40})";
  // Left without its closing brace so that each case can add fields and close it. The board
  // revision of -3 and the one-letter digest would fail parse_production_source; reading checks
  // only the shape and the types.
  const std::string base =
      R"({"schemaVersion":1,"projectId":"p","boardId":"b","boardRevision":-3,)"
      R"("generationNodeId":"g","shotNodeId":"s","sourceKind":"k","sceneRevision":2,)"
      R"("sceneDigest":"d","resources":[])";
  // The array form needs all 13 fields in declared order, so twelve elements fail even though the
  // missing one could be null. In the last case the number 300 is reported although the other
  // fields are absent too, because the bad value is met first.
  const std::pair<std::string, std::string> cases[] = {
      {base + "}", "ok"},
      {base + R"(,"capture":null,"recording":null,"sceneAssets":null})", "ok"},
      {base + R"(,"capture":{"kind":"keyframe","times":[0.5],"cameraId":"c","cameras":[)" + cam +
           "]}}",
       "ok"},
      {base + R"(,"capture":{"kind":"keyframe","times":[],"cameraId":"c","cameras":[)"
              R"({"position":[0,1],"target":[0,0,0],"fov":40}]}})",
       "invalid length 2, expected an array of length 3"},
      {base + R"(,"capture":{"kind":"keyframe","times":[],"cameraId":"c","cameras":[)"
              R"({"position":[0,1,2,3],"target":[0,0,0],"fov":40}]}})",
       "invalid length 4, expected fewer elements in array"},
      {base + R"(,"capture":{"kind":"keyframe","times":[],"cameraId":"c","cameras":[],"x":1}})",
       "unknown field `x`, expected one of `kind`, `times`, `cameraId`, `cameras`"},
      {R"([1,"p","b",0,"g","s","k",2,"d",[],null,null])",
       "invalid length 12, expected struct Source with 13 elements"},
      {R"([1,"p","b",0,"g","s","k",2,"d",[],null,null,null])", "ok"},
      {R"({"schemaVersion":300})", "invalid value: integer `300`, expected u8"},
  };
  for (const auto& [text, outcome] : cases) {
    EXPECT_EQ(message(from_json_value<BoardProductionSource>(bj::parse(text))), outcome) << text;
  }
  // A camera written as an array needs its fourth element, the roll, even when that is null,
  // whereas the object form may leave it out.
  const std::pair<std::string, std::string> cameras[] = {
      {cam, "ok"},
      {R"([[0,1,2],[0,0,0],40])", "invalid length 3, expected struct Camera with 4 elements"},
      {R"([[0,1,2],[0,0,0],40,null])", "ok"},
  };
  for (const auto& [text, outcome] : cameras) {
    EXPECT_EQ(message(from_json_value<Camera>(bj::parse(text))), outcome) << text;
  }
  auto read = from_json_value<BoardProductionSource>(bj::parse(base + "}"));
  ASSERT_TRUE(read);
  // The negative number survives reading, which shows that the range is enforced later, by
  // parse_production_source.
  EXPECT_EQ(read->board_revision, -3);
  // Fields that are absent read the same as the ones given as null above: no value.
  EXPECT_FALSE(read->capture || read->recording || read->scene_assets);
}

// Adds to the shared project fixture a board that holds one video generation node, and a request
// that points at it.
class BoardProductionSourceTest : public BoardProjectTest {
 protected:
  // Puts the scene under the node's request as shotPrevis, the place the builder reads for
  // video.generate. The node is added to the seed document, whose own nodes stay in it.
  bj::value video_board() const {
    bj::value doc = board_seed("b");
    doc.as_object()["nodes"].as_array().push_back(
        bj::object{{"id", "g"},
                   {"type", "generation"},
                   {"position", bj::object{{"x", 0}, {"y", 0}}},
                   {"data", bj::object{{"label", "Shot"},
                                       {"request", bj::object{{"capabilityId", "video.generate"},
                                                              {"prompt", ""},
                                                              {"shotPrevis", scene()}}}}}});
    return doc;
  }
  // The defaults fit the board above, so a test passes just the part it wants to be wrong. No
  // inputs are submitted, so no recorded take can match.
  BoardProductionRequest request(std::int64_t revision, std::string node = "g",
                                 std::string capability = "video.generate") const {
    BoardProductionRequest r;
    r.project_id = project_;
    r.capability_id = std::move(capability);
    r.previs_source_ref = MediaPrevisSourceRef{"b", revision, std::move(node)};
    return r;
  }
};

TEST_F(BoardProductionSourceTest, AShotDocumentSourceIsBuiltFromTheSavedRevision) {
  ASSERT_TRUE(get_or_create_design_board(project_, video_board()));
  BoardProductionRequest r = request(0);
  // The second call sits in the failure message, which gtest evaluates only when the assertion
  // fails. The failed call has left production_source unset by then, so the repeat gives the same
  // error.
  ASSERT_TRUE(resolve_board_production_source(r))
      << resolve_board_production_source(r).error().text();
  ASSERT_TRUE(r.production_source);
  const bj::object& s = r.production_source->as_object();
  EXPECT_EQ(s.at("sourceKind"), "shot_document");
  EXPECT_EQ(s.at("shotNodeId"), "g");
  EXPECT_EQ(s.at("sceneRevision"), 2);
  // Equal to the digest of the scene made outside the board, so saving the document and reading it
  // back did not change the scene's digest.
  EXPECT_EQ(s.at("sceneDigest"), bj::value(previs_scene_digest(scene())));
  EXPECT_EQ(s.at("resources"), bj::array());
  // The scene has a camera cut at frame 12, but a timeline alone is not enough: a recording is
  // written only when a submitted take feeds the node.
  EXPECT_FALSE(s.contains("recording"));

  // The record a job keeps is verified again, not rebuilt.
  BoardProductionRequest again;
  again.project_id = project_;
  again.capability_id = "video.generate";
  // Only the record is carried over. Copying the reference as well would be refused as conflicting
  // sources.
  again.production_source = r.production_source;
  EXPECT_EQ(message(resolve_board_production_source(again)), "ok");

  // Takes the request by value, so a record filled in by one call cannot reach the next check.
  const auto refused = [&](BoardProductionRequest q) {
    return message(resolve_board_production_source(q));
  };
  BoardProductionRequest blank = request(0);
  // A blank rather than a missing project, since both must be refused once a source is asked for.
  blank.project_id = " ";
  BoardProductionRequest both = request(0);
  both.production_source = r.production_source;
  EXPECT_EQ(refused(blank), "Previs production source requires an explicit project");
  EXPECT_EQ(refused(both), "Conflicting previs production sources");
  // 2^53 is one above the largest revision accepted, so it is stopped by the range check before
  // any lookup.
  EXPECT_EQ(refused(request(std::int64_t{1} << 53)), "Invalid Board source revision");
  EXPECT_EQ(refused(request(4)), "Saved Board source revision unavailable");
  // Node n1 is found in the seed board but does not fit a video job, while ghost in the next check
  // is not found at all; the two messages keep these cases apart.
  EXPECT_EQ(refused(request(0, "n1")), "Board generation source capability mismatch");
  EXPECT_EQ(refused(request(0, "ghost")), "Board generation source unavailable");
  EXPECT_EQ(refused(request(0, "g", "image.generate")),
            "Board generation source capability mismatch");
  BoardProductionRequest nothing;
  // Nothing to resolve counts as success even with no project, because that test comes before the
  // project is looked at.
  EXPECT_EQ(refused(nothing), "ok");

  // Archives the board. The revision that resolved above is then reported as unavailable, as if it
  // had never been saved.
  ASSERT_TRUE(update_design_board_metadata(project_, "b", std::nullopt, true));
  EXPECT_EQ(refused(request(0)), "Saved Board source revision unavailable");
}

TEST_F(BoardProductionSourceTest, AStoredDocumentThatNoLongerMatchesItsDigestIsRefused) {
  ASSERT_TRUE(get_or_create_design_board(project_, video_board()));
  // Writes straight to the table to change only the digest. The document still parses and still
  // carries the right id and revision, so only the digest comparison can refuse it.
  auto s = db_.prepare("UPDATE design_boards SET document_sha256=?1 WHERE id='b'");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind_text(1, std::string(64, '0')));
  ASSERT_TRUE(s->run());
  BoardProductionRequest r = request(0);
  EXPECT_EQ(message(resolve_board_production_source(r)), "Saved Board source integrity mismatch");
  // A refused request must come back without a record, so a caller cannot take up a source that
  // failed its checks.
  EXPECT_FALSE(r.production_source);
}

}  // namespace
}  // namespace production_source_cases
}  // namespace nuvra::domain::design_boards

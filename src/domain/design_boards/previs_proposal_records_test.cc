/*
 * Builds proposal JSON from small text pieces and checks which variants the records accept and
 * with which exact error they refuse the rest. The two builder functions wrap a scene around raw
 * path and clip text and an input around that scene, so a case changes one spot of an otherwise
 * valid document. A table helper takes pairs of text and expected error, with an empty error for
 * text that must be read. Values are then checked on one parsed input.
 */
#include "domain/design_boards/previs_proposal_records.h"

#include <gtest/gtest.h>

#include "testing/record_cases.h"

namespace nuvra::domain::design_boards {
namespace {

using ::nuvra::testing::expect_record_cases;

// The three coordinates differ, so a swapped axis would show in the position check below.
const std::string kProposalActor =
    R"({"id":"a1","name":"Ann","modelId":"m","bodyType":"adult","poseId":"stand",)"
    R"("position":[1,2,3]})";
const std::string kProposalCamera =
    R"({"id":"c1","name":"Wide","position":[0,1.6,5],"target":[0,1,0],"fov":50})";

// Both arguments are pasted in as raw JSON, which lets a case pass "null" or a broken list where
// an array belongs.
std::string proposal_scene(const std::string& paths, const std::string& clips = "[]") {
  return R"({"revision":4,"actors":[)" + kProposalActor + R"(],"props":[{"id":"p","name":"Box",)" +
         R"("geometry":"box","objectId":null,"position":[0,0,0]}],"paths":)" + paths +
         R"(,"actionClips":)" + clips + R"(,"cameras":[)" + kProposalCamera +
         R"(],"activeCameraId":"c1","durationFrames":120,"fps":24})";
}

// `extra` lands between two members, so it must bring its own trailing comma, as in "note":"x",.
std::string proposal_input(const std::string& scene_text, const std::string& extra = "") {
  return R"({"projectId":null,"boardId":"b","nodeId":"n","instruction":"walk left",)" + extra +
         R"("scene":)" + scene_text + "}";
}

TEST(PrevisProposalRecords, TheWholeInputIsReadOrRefused) {
  // Left open on purpose: each case appends its last members and the closing brace.
  const std::string path = R"({"actorId":"a1","kind":"walk","from":[0,0,0],"to":[1,0,0],)";
  expect_record_cases<PrevisSceneProposalInput>({
      {proposal_input(proposal_scene("[]")), ""},
      {proposal_input(proposal_scene("[" + path + R"("endFrame":48}])")), ""},
      {proposal_input(proposal_scene("[" + path + R"("startFrame":null,"endFrame":48}])")),
       "invalid type: null, expected u32"},
      {proposal_input(proposal_scene("[]", R"([{"actorId":"a1","kind":"wave","endFrame":9}])")),
       "missing field `startFrame`"},
      {proposal_input(proposal_scene("[]"), R"("note":"x",)"),
       "unknown field `note`, expected one of `projectId`, `boardId`, `nodeId`, `instruction`, "
       "`baseSceneDigest`, `parentRunId`, `scene`"},
      {proposal_input(proposal_scene("[" + path + R"("endFrame":48,"speed":2}])")),
       "unknown field `speed`, expected one of `actorId`, `kind`, `from`, `to`, `startFrame`, "
       "`endFrame`"},
      {proposal_input(proposal_scene(
           R"([{"actorId":"a1","kind":"walk","from":[0,0],"to":[1,0,0],"endFrame":4}])")),
       "invalid length 2, expected an array of length 3"},
      {proposal_input(proposal_scene("null")), "invalid type: null, expected a sequence"},
  });
  auto read = from_json_text<PrevisSceneProposalInput>(
      proposal_input(proposal_scene("[" + path + R"("endFrame":48}])")));
  ASSERT_TRUE(read) << read.error().text();
  // The path text has no startFrame, so this 0 comes from the default.
  EXPECT_EQ(read->scene.paths.at(0).start_frame, 0u);
  EXPECT_EQ(read->scene.actors.at(0).position, (ScenePoint{1.0, 2.0, 3.0}));
  EXPECT_EQ(read->scene.cameras.at(0).fov, 50.0);
  EXPECT_FALSE(read->project_id);
  EXPECT_FALSE(read->scene.props.at(0).object_id);
}

TEST(PrevisProposalRecords, ArrayFormsNeedEveryPosition) {
  expect_record_cases<PromptPath>({
      {R"(["a1","walk",[0,0,0],[1,0,0],0,48])", ""},
      {R"(["a1","walk",[0,0,0],[1,0,0],48])",
       "invalid length 5, expected struct PromptPath with 6 elements"},
  });
  // The cases show that frames take whole numbers from 0 up: 24.5 fails on its type, -1 on its
  // value.
  expect_record_cases<PromptActionClip>({
      {R"(["a1","wave",1,9])", ""},
      {R"({"actorId":"a1","kind":"wave","startFrame":24.5,"endFrame":30})",
       "invalid type: floating point `24.5`, expected u32"},
      {R"({"actorId":"a1","kind":"wave","startFrame":-1,"endFrame":30})",
       "invalid value: integer `-1`, expected u32"},
  });
  EXPECT_EQ(to_json_text(PrevisSceneProposalStartResult{"run-1"}), R"({"runId":"run-1"})");
}

}  // namespace
}  // namespace nuvra::domain::design_boards

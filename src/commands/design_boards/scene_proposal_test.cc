/*
 * Pins down the exact results of the three scene proposal steps that need no model: checking the
 * input, building the prompt and parsing a reply. The tests start from one accepted scene,
 * revision 7 with actor "a1", and change either a fresh copy of it or the text of a reply. Error
 * messages, JSON key order and the length of the system text are compared literally, so rewording
 * any of them in the implementation means changing the expectation here too. No run is started and
 * no provider is called.
 */
#include "commands/design_boards/scene_proposal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::commands::design_boards {
namespace {

namespace bj = boost::json;
namespace db = domain::design_boards;

// Accepted as it stands, so a case's edit is the sole cause of its failure. The spaces around the
// instruction are deliberate: the prompt test expects them trimmed. Paths and action clips stay
// empty, and the cases that need them add their own for "a1".
db::PrevisSceneProposalInput base_input() {
  db::PrevisSceneProposalInput input;
  input.board_id = "board-1";
  input.node_id = "shot-1";
  input.instruction = "  seat them at the table  ";
  // Replies must repeat this number. It is also one digit long, which the length sum in the prompt
  // test relies on.
  input.scene.revision = 7;
  input.scene.actors = {{"a1", "Ann", "builtin:proxy-person", "standard", "standing", {0, 0, 0}}};
  input.scene.props = {{"p1", "Chair", "builtin-object", "chair", {1, 0, 1}}};
  input.scene.cameras = {{"c1", "Wide", {0, 1.6, 5}, {0, 1, 0}, 50}};
  input.scene.active_camera_id = "c1";
  input.scene.duration_frames = 120;
  input.scene.fps = 24;
  return input;
}

// The message tells which stage refused the input. Too many actors or cameras gives the general
// input message, while 129 paths or 65 clips give the message of their own list, so moving a count
// check between stages breaks these cases.
TEST(SceneProposal, InputChecksNameTheFirstFailingPart) {
  using Edit = void (*)(db::PrevisSceneProposalInput&);
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    Edit edit;
    const char* message;  // empty: accepted
  };
  // Several cases sit on either side of a limit. 598 letters and 3 spaces make 601 characters and
  // are refused although trimming would leave 598, so the length is taken before trimming. A clip
  // from 10 to 13 spans 3 frames and is refused, one from 10 to 14 spans 4 and passes. Tab, line
  // feed and carriage return are allowed in an instruction, but a tab in an id or a name is not.
  const std::vector<Case> cases = {
      {"as built", [](db::PrevisSceneProposalInput&) {}, ""},
      {"600 characters", [](auto& i) { i.instruction = std::string(600, 'x'); }, ""},
      {"601 with trailing spaces",
       [](auto& i) { i.instruction = std::string(598, 'x') + "   "; },
       "Invalid previs scene proposal input"},
      {"spaces only", [](auto& i) { i.instruction = "   "; }, "Invalid previs scene proposal input"},
      {"tab and line feed", [](auto& i) { i.instruction = "a\tb\nc\r"; }, ""},
      {"form feed", [](auto& i) { i.instruction = "a\fb"; }, "Invalid previs scene proposal input"},
      {"63 digits", [](auto& i) { i.base_scene_digest = std::string(63, 'a'); },
       "Invalid previs scene proposal input"},
      {"64 upper digits", [](auto& i) { i.base_scene_digest = std::string(64, 'F'); }, ""},
      {"board id with tab", [](auto& i) { i.board_id = "b\t1"; },
       "Invalid previs scene proposal input"},
      {"revision 0", [](auto& i) { i.scene.revision = 0; }, "Invalid previs scene proposal input"},
      {"no camera", [](auto& i) { i.scene.cameras.clear(); }, "Invalid previs scene proposal input"},
      {"25 cameras",
       [](auto& i) { i.scene.cameras.resize(25, i.scene.cameras[0]); },
       "Invalid previs scene proposal input"},
      {"unknown active camera", [](auto& i) { i.scene.active_camera_id = "c9"; },
       "Invalid previs scene proposal input"},
      {"33 actors", [](auto& i) { i.scene.actors.resize(33, i.scene.actors[0]); },
       "Invalid previs scene proposal input"},
      {"10000 frames at 120", [](auto& i) { i.scene.duration_frames = 10000, i.scene.fps = 120; },
       ""},
      {"10001 frames", [](auto& i) { i.scene.duration_frames = 10001; },
       "Invalid previs scene proposal input"},
      {"121 fps", [](auto& i) { i.scene.fps = 121; }, "Invalid previs scene proposal input"},
      {"actor name with tab", [](auto& i) { i.scene.actors[0].name = "A\tnn"; },
       "Invalid previs actor context"},
      {"unknown pose", [](auto& i) { i.scene.actors[0].pose_id = "flying"; },
       "Invalid previs actor context"},
      {"box with object id", [](auto& i) { i.scene.props[0].geometry = "box"; },
       "Invalid previs prop context"},
      {"builtin object without id", [](auto& i) { i.scene.props[0].object_id.reset(); },
       "Invalid previs prop context"},
      {"129 paths",
       [](auto& i) { i.scene.paths.resize(129, {"a1", "line", {0, 0, 0}, {1, 0, 0}, 0, 10}); },
       "Invalid previs path context"},
      {"path of no length", [](auto& i) { i.scene.paths = {{"a1", "line", {}, {}, 5, 5}}; },
       "Invalid previs path context"},
      {"path ending at 0", [](auto& i) { i.scene.paths = {{"a1", "ring", {}, {}, 0, 0}}; },
       "Invalid previs path context"},
      {"clip of 3 frames", [](auto& i) { i.scene.action_clips = {{"a1", "wave", 10, 13}}; },
       "Invalid previs action context"},
      {"clip of 4 frames", [](auto& i) { i.scene.action_clips = {{"a1", "wave", 10, 14}}; }, ""},
      {"clip of an unknown actor", [](auto& i) { i.scene.action_clips = {{"zz", "wave", 0, 9}}; },
       "Invalid previs action context"},
      {"65 clips", [](auto& i) { i.scene.action_clips.resize(65, {"a1", "walk", 0, 9}); },
       "Invalid previs action context"},
      {"narrow camera", [](auto& i) { i.scene.cameras[0].fov = 14; },
       "Invalid previs camera context"},
      {"camera out of bounds", [](auto& i) { i.scene.cameras[0].position = {0, 0, 21}; },
       "Invalid previs camera context"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so edits don't add up.
    auto input = base_input();
    c.edit(input);
    auto checked = check_scene_proposal_input(input);
    // Success becomes an empty string, which lets accepted and refused cases share one comparison.
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.message) << c.what;
  }
}

TEST(SceneProposal, PromptJoinsSystemTextCatalogSceneAndInstruction) {
  auto prompt = build_scene_proposal_prompt(base_input(), std::nullopt);
  ASSERT_TRUE(prompt);
  // The offset of this line break equals the length of the system text before it: 6154 less the 9
  // characters of the placeholder plus 1 for "7" gives 6146. A missing catalog gives npos and
  // fails the same check.
  const std::size_t catalog = prompt->find("\navailableCatalog: {\"actionKinds\":");
  // The system text is 6,154 bytes with "$REVISION" written once as "7".
  ASSERT_EQ(catalog, 6154u - 9 + 1);
  EXPECT_EQ(prompt->find("$REVISION"), std::string::npos);
  EXPECT_NE(prompt->find("Set baseRevision to 7. "), std::string::npos);
  // Coordinates and fov are written as doubles even when whole (50 becomes 50.0), while revision,
  // frames and fps stay integers. Empty lists are written as [] and not left out.
  const std::string tail =
      "\nsceneContext: {\"revision\":7,\"actors\":[{\"id\":\"a1\",\"name\":\"Ann\",\"modelId\":"
      "\"builtin:proxy-person\",\"bodyType\":\"standard\",\"poseId\":\"standing\",\"position\":"
      "[0.0,0.0,0.0]}],\"props\":[{\"id\":\"p1\",\"name\":\"Chair\",\"geometry\":\"builtin-"
      "object\",\"objectId\":\"chair\",\"position\":[1.0,0.0,1.0]}],\"paths\":[],\"actionClips\":"
      "[],\"cameras\":[{\"id\":\"c1\",\"name\":\"Wide\",\"position\":[0.0,1.6,5.0],\"target\":"
      "[0.0,1.0,0.0],\"fov\":50.0}],\"activeCameraId\":\"c1\",\"durationFrames\":120,\"fps\":24}"
      "\nuserInstruction: seat them at the table";
  EXPECT_TRUE(prompt->ends_with(tail)) << prompt->substr(prompt->find("\nsceneContext"));

  // An earlier proposal goes between the scene and the instruction, followed by the sentence on
  // how to revise it.
  auto revised = build_scene_proposal_prompt(base_input(), bj::value{{"summary", "x"}});
  ASSERT_TRUE(revised);
  EXPECT_NE(revised->find("\npreviousProposalForRevision: {\"summary\":\"x\"}\nRevise its intent "
                          "for the current sceneContext; use only actor IDs available in the "
                          "current scene or added by this response.\nuserInstruction: "),
            std::string::npos);
}

TEST(SceneProposal, RepliesAreCheckedInOrder) {
  const std::string op = R"({"kind":"moveActor","actorId":"a1","position":[1,0,0]})";
  const auto reply = [&](std::string summary, std::string ops, int revision = 7) {
    return R"({"baseRevision":)" + std::to_string(revision) + R"(,"summary":)" + summary +
           R"(,"operations":[)" + ops + "]}";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: succeeded
  };
  // A fence is removed when it is bare or marked with lower-case "json", with or without a line
  // break before its end. The padded reply is exactly 16385 bytes and ends in JSON accepted above,
  // so its size alone refuses it. Operations are numbered from 1 in messages: the second one, with
  // x at 21, is reported as operation 2.
  const std::vector<Case> cases = {
      {reply(R"("Move")", op), ""},
      {"```json\n" + reply(R"("Move")", op) + "\n```", ""},
      {"```\n" + reply(R"("Move")", op) + "```", ""},
      {"```JSON\n" + reply(R"("Move")", op) + "\n```", "Model proposal is not a JSON object"},
      {std::string(16385 - reply(R"("Move")", op).size(), ' ') + reply(R"("Move")", op),
       "Model proposal exceeded limit"},
      // JSON that is no proposal is refused by the record reader, not as text.
      {"[1]", "Model proposal fields do not match the scene contract"},
      {reply(R"("Move")", op) + " x", "Model proposal is not a JSON object"},
      {reply(R"("Move")", R"({"kind":"MoveActor","actorId":"a1","position":[1,0,0]})"),
       "Model proposal fields do not match the scene contract"},
      {reply(R"("Move")", op, 6), "Model proposal revision is stale"},
      {reply(R"("Mo\u0001ve")", op), "Model proposal summary is invalid"},
      {reply(R"("Move")", ""), "Model proposal operation count is invalid"},
      {reply(R"("Move")", [&] {
         // Starts with one operation and gains 24, which makes 25.
         std::string ops = op;
         for (int i = 0; i < 24; ++i) ops += "," + op;
         return ops;
       }()),
       "Model proposal operation count is invalid"},
      {reply(R"("Move")", op + R"(,{"kind":"moveActor","actorId":"a1","position":[21,0,0]})"),
       "Model proposal operation 2 is invalid"},
  };
  for (const Case& c : cases) {
    auto outcome = parse_model_proposal({c.text, "openai", "gpt", 11, std::nullopt},
                                        base_input().scene);
    EXPECT_EQ(outcome.error.value_or(""), c.error) << c.text.substr(0, 80);
    EXPECT_EQ(outcome.status, c.error.empty() ? "succeeded" : "failed");
    // Provenance is expected for failed replies as well, so a refused answer still records its
    // model and tokens.
    ASSERT_TRUE(outcome.provenance);
    // Keys come out in alphabetical order, and an unknown token count is written as null.
    EXPECT_EQ(json::write(*outcome.provenance),
              R"({"inputTokens":11,"model":"gpt","outputTokens":null,"providerId":"openai"})");
  }
}

TEST(SceneProposal, AcceptedSummaryIsNormalisedIntoTheOutput) {
  const std::string op = R"({"kind":"moveActor","actorId":"a1","position":[1,0,0]})";
  struct Case {
    std::string summary;
    std::string written;
  };
  // Runs of white space become one space, and a blank summary gets the default title. The last
  // case has 119 letters and a four-byte emoji: counted as one character it would fit into 120, so
  // it counts for more, and it is dropped whole instead of being split.
  const std::vector<Case> cases = {
      {R"("Walk\n  to   the door")", "Walk to the door"},
      {"\"" + std::string(130, 'a') + "\"", std::string(120, 'a')},
      {R"("   ")", "场景提案"},
      {"\"" + std::string(119, 'a') + "\xF0\x9F\x98\x80\"", std::string(119, 'a')},
  };
  for (const Case& c : cases) {
    // Here the input count is the unknown one, the reverse of the test above.
    auto outcome = parse_model_proposal(
        {R"({"baseRevision":7,"summary":)" + c.summary + R"(,"operations":[)" + op + "]}", "p",
         "m", std::nullopt, 5},
        base_input().scene);
    ASSERT_EQ(outcome.status, "succeeded") << outcome.error.value_or("");
    ASSERT_TRUE(outcome.output);
    // The output is written from the parsed proposal, not copied from the reply: "actorId" now
    // precedes "kind", and the position 1,0,0 has become 1.0,0.0,0.0.
    EXPECT_EQ(json::write(*outcome.output),
              R"({"model":"m","proposal":{"baseRevision":7,"operations":[{"actorId":"a1",)"
              R"("kind":"moveActor","position":[1.0,0.0,0.0]}],"summary":")" +
                  c.written + R"("},"providerId":"p","usage":{"inputTokens":null,)"
                              R"("outputTokens":5}})");
  }
}

}  // namespace
}  // namespace nuvra::commands::design_boards

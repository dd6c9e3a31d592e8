/*
 * Feeds JSON answers through the reader, the per-kind check and the writer, and pins what comes
 * out of each. Most cases wrap one operation in a fixed envelope, read it, and then look at the
 * fields, the error text or the check's verdict. Reading and checking are separate stages: an
 * operation can read well and still be refused for its frame range or for a word outside a
 * vocabulary, so the two stages have their own tables. The remaining tests pin the written catalog
 * and the anchor distance rule for Bezier paths.
 */
#include "domain/design_boards/scene_model_operations.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "utils/json_writer.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// The reader's message without the position in the answer's text that follows it.
std::string message_of(const Error& error) {
  // The pattern is anchored at the end, so only a trailing position is cut, and a message without
  // one comes back unchanged.
  return std::regex_replace(error.text(), std::regex(" at line [0-9]+ column [0-9]+$"), "");
}

// The text is pasted unparsed between the brackets, so a caller can pass a malformed operation,
// the array form, or several operations joined by commas. The base revision is fixed at 3 and the
// summary at "s", and expected output elsewhere relies on that 3.
std::string proposal_with(std::string_view operation) {
  return std::string(R"({"baseRevision":3,"summary":"s","operations":[)") + std::string(operation) +
         "]}";
}

// One bad operation turns the whole result into an error; no partial list of operations is handed
// back.
TEST(SceneModelOperations, ShapeFaultsRefuseTheWholeAnswer) {
  struct Case {
    std::string text;
    // Whether the reader returns a proposal at all; the per-kind rules are not run in this test.
    bool readable;
  };
  // The first row is a valid control, and rows such as the missing position or the numeric actorId
  // depart from it in a single point, so the refusal can be put down to that point. The frame rows
  // show that 2.5 and -1 are already refused while reading, before any rule about the scene's
  // duration could apply.
  const std::vector<Case> cases = {
      {proposal_with(R"({"kind":"moveActor","actorId":"a","position":[0,0,0]})"), true},
      {proposal_with(R"({"kind":"MoveActor","actorId":"a","position":[0,0,0]})"), false},
      {proposal_with(R"({"actorId":"a","position":[0,0,0]})"), false},
      {proposal_with(R"({"kind":"moveActor","actorId":"a","position":[0,0,0],"x":1})"), false},
      {proposal_with(R"({"kind":"moveActor","actorId":"a"})"), false},
      {proposal_with(R"({"kind":"moveActor","actorId":"a","position":[0,0]})"), false},
      {proposal_with(R"({"kind":"moveActor","actorId":7,"position":[0,0,0]})"), false},
      {proposal_with(R"({"kind":"linePath","actorId":"a","to":[0,0,0],"endFrame":2.5})"), false},
      {proposal_with(R"({"kind":"linePath","actorId":"a","to":[0,0,0],"endFrame":-1})"), false},
      {R"({"baseRevision":3,"summary":"s","operations":[],"extra":1})", false},
      {R"({"baseRevision":3,"operations":[]})", false},
      {R"({"baseRevision":"3","summary":"s","operations":[]})", false},
      {R"([])", false},
      // A key named twice, where a parsed answer keeps the last value.
      {R"({"baseRevision":2,"baseRevision":3,"summary":"s","operations":[]})", false},
      {proposal_with(R"({"kind":"moveActor","actorId":"b","actorId":"a","position":[0,0,0]})"),
       false},
      {proposal_with(R"({"kind":"lookAt","kind":"moveActor","actorId":"a","position":[0,0,0]})"),
       false},
  };
  for (const Case& c : cases) {
    // Only success or failure is compared here; the wording of the errors is pinned by the next
    // test.
    EXPECT_EQ(read_model_proposal(c.text).has_value(), c.readable) << c.text;
  }
}

TEST(SceneModelOperations, OperationsReadByTheSharedRules) {
  struct Case {
    std::string operation;
    // A success is spelled as the kind, a space and the fields' JSON, as in `lookAt
    // {"actorId":"a"}`; a failure is the message without its position. One string comparison
    // therefore covers both results.
    std::string outcome;  // the fields read, or the error
  };
  // An operation may also come as an array: the kind first, then its fields by position. An
  // optional field still needs its place there, so linePath with "a", a point and 12 has length 3
  // and is refused, while a null in the start frame's place makes it 4 and leaves startFrame out
  // of the fields. In the object form a null targetId is dropped in the same way. Whole numbers in
  // a position come out as doubles (1 becomes 1.0), but frames stay integers. A two-number and a
  // four-number position fail with different messages.
  const std::vector<Case> cases = {
      {R"({"kind":"addActor","modelId":"m","name":"A","position":[0,0,0]})",
       R"(addActor {"modelId":"m","name":"A","position":[0.0,0.0,0.0]})"},
      {R"({"kind":"lookAt","actorId":"a"})", R"(lookAt {"actorId":"a"})"},
      {R"({"kind":"lookAt","actorId":"a","targetId":null,"position":[1,2,3]})",
       R"(lookAt {"actorId":"a","position":[1.0,2.0,3.0]})"},
      {R"({"kind":"moveActor","actorId":"a","position":[0,0]})",
       "invalid length 2, expected an array of length 3"},
      {R"({"kind":"moveActor","actorId":"a","position":[0,0,0,0]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"moveActor","actorId":"a","position":[0,0,0],"speed":1})",
       "unknown field `speed`, expected `actorId` or `position`"},
      {R"({"kind":"addActor","modelId":"m","name":"A","position":[0,0,0],"hat":1})",
       "unknown field `hat`, expected one of `modelId`, `bodyType`, `poseId`, `name`, "
       "`position`"},
      {R"({"kind":"jump"})",
       "unknown variant `jump`, expected one of `addActor`, `addProp`, `addCamera`, "
       "`addCameraPreset`, `setActorPose`, `setActorBodyType`, `moveActor`, `linePath`, "
       "`hopPath`, `addActionClip`, `setJoints`, `setHandShape`, `lookAt`, `reachTo`, "
       "`setPoseLayer`, `setFingers`, `sitOn`, `faceTowards`, `pointAt`"},
      {R"({"actorId":"a"})", "missing field `kind`"},
      {R"({"kind":"sitOn","actorId":"a"})", "missing field `targetId`"},
      {R"({"kind":"hopPath","actorId":"a","to":[0,0,0],"endFrame":8,"hops":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"linePath","actorId":"a","to":[0,0,0],"endFrame":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {R"(["addActionClip","a","walk",0,8])",
       R"(addActionClip {"action":"walk","actorId":"a","endFrame":8,"startFrame":0})"},
      {R"(["linePath","a",[0,0,0],12])",
       "invalid length 3, expected struct variant ModelOperation::LinePath with 4 elements"},
      {R"(["linePath","a",[0,0,0],null,12])",
       R"(linePath {"actorId":"a","endFrame":12,"to":[0.0,0.0,0.0]})"},
      {R"({"kind":"setJoints","actorId":"a","joints":{"knee_l":{"bend":1,"bend":2}}})",
       R"(setJoints {"actorId":"a","joints":{"knee_l":{"bend":2.0}}})"},
  };
  for (const Case& c : cases) {
    auto proposal = read_model_proposal(proposal_with(c.operation));
    std::string got;
    if (!proposal) {
      got = message_of(proposal.error());
    } else {
      // `at` throws on an empty list instead of reading past its end.
      const ModelOperation& op = proposal->operations.at(0);
      // The kind is held apart from the fields, so it is put in front by hand. Keys appear sorted
      // rather than in reading order: the addActionClip array gives actorId first, yet "action" is
      // written first.
      got = op.kind + " " + json::write(bj::value(op.fields));
    }
    EXPECT_EQ(got, c.outcome) << c.operation;
  }
  // The proposal itself may be an array too, with its members in the order baseRevision, summary,
  // operations. All three are required, so the two-element form below is refused even though the
  // operations would have been the only thing left out.
  auto positional = read_model_proposal(R"([3,"s",[]])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->base_revision, 3u);
  auto short_form = read_model_proposal(R"([3,"s"])");
  ASSERT_FALSE(short_form);
  EXPECT_EQ(message_of(short_form.error()),
            "invalid length 2, expected struct ModelProposal with 3 elements");
  auto extra = read_model_proposal(R"({"baseRevision":3,"summary":"s","operations":[],"x":1})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(message_of(extra.error()),
            "unknown field `x`, expected one of `baseRevision`, `summary`, `operations`");
}

// Every row must read without error, so a refusal can only come from the check.
TEST(SceneModelOperations, EachKindsRulesDecideAcceptance) {
  struct Case {
    std::string operation;
    // Passed to the check as the scene's length in frames; an end frame equal to it is still
    // accepted, as in the linePath row with 1 and 1.
    std::uint32_t duration;
    bool accepted;
  };
  // Many rows sit on either side of a limit. Three hops pass with an end frame of 24 and fail with
  // 23, which is 8 frames a hop; seven hops fail even with 80 frames, so the count has a limit of
  // its own. A walk from 10 to 14 passes, while a wave needs 10 to 18 and fails at 17. The walk at
  // 4294967295 has both frames at the 32-bit maximum, where adding a minimum length would not fit,
  // and must still pass. A knee bend of 170 passes although the catalog offers 0 to 150, but 190
  // does not.
  const std::vector<Case> cases = {
      {R"({"kind":"addActor","modelId":"builtin:mannequin-male","name":"Al","position":[0,0,0]})",
       100, true},
      {R"({"kind":"addActor","modelId":"builtin:proxy-person","name":"Al","position":[0,0,0]})",
       100, false},
      {R"({"kind":"addActor","modelId":"builtin:mannequin-female","name":"Al","poseId":"flying",)"
       R"("position":[0,0,0]})",
       100, false},
      {R"({"kind":"addActor","modelId":"builtin:mannequin-female","name":"A\tl","position":[0,0,0]})",
       100, false},
      {R"({"kind":"addProp","objectId":"chair","name":"Seat","position":[0,0,20.5]})", 100, false},
      {R"({"kind":"addCamera","name":"C","position":[0,1,5],"target":[0,1,0],"fov":14.9})", 100,
       false},
      {R"({"kind":"addCamera","name":"C","position":[0,1,5],"target":[0,1,0],"fov":100})", 100,
       true},
      {R"({"kind":"linePath","actorId":"a","to":[1,0,0],"endFrame":0})", 100, false},
      {R"({"kind":"linePath","actorId":"a","to":[1,0,0],"endFrame":1})", 1, true},
      {R"({"kind":"linePath","actorId":"a","to":[1,0,0],"startFrame":5,"endFrame":5})", 100, false},
      {R"({"kind":"linePath","actorId":"a","to":[1,0,0],"endFrame":101})", 100, false},
      {R"({"kind":"hopPath","actorId":"a","to":[1,0,0],"endFrame":24,"hops":3})", 100, true},
      {R"({"kind":"hopPath","actorId":"a","to":[1,0,0],"endFrame":23,"hops":3})", 100, false},
      {R"({"kind":"hopPath","actorId":"a","to":[1,0,0],"endFrame":80,"hops":7})", 100, false},
      {R"({"kind":"addActionClip","actorId":"a","action":"walk","startFrame":10,"endFrame":14})",
       100, true},
      {R"({"kind":"addActionClip","actorId":"a","action":"wave","startFrame":10,"endFrame":17})",
       100, false},
      {R"({"kind":"addActionClip","actorId":"a","action":"wave","startFrame":10,"endFrame":18})",
       100, true},
      {R"({"kind":"addActionClip","actorId":"a","action":"punch","startFrame":0,"endFrame":9,)"
       R"("side":"both"})",
       100, false},
      {R"({"kind":"addActionClip","actorId":"a","action":"walk","startFrame":4294967295,)"
       R"("endFrame":4294967295})",
       4294967295u, true},
      {R"({"kind":"setJoints","actorId":"a","joints":{"knee_l":{"bend":170}}})", 100, true},
      {R"({"kind":"setJoints","actorId":"a","joints":{"knee_l":{"twist":10}}})", 100, false},
      {R"({"kind":"setJoints","actorId":"a","joints":{"knee_l":{}}})", 100, false},
      {R"({"kind":"setJoints","actorId":"a","joints":{"knee_l":{"bend":190}}})", 100, false},
      {R"({"kind":"setJoints","actorId":"a","joints":{"tail":{"bend":10}}})", 100, false},
      {R"({"kind":"setFingers","actorId":"a","hand":"both","curls":{"thumb":-50,"pinky":150}})",
       100, true},
      {R"({"kind":"setFingers","actorId":"a","hand":"left","curls":{}})", 100, false},
      {R"({"kind":"setFingers","actorId":"a","hand":"left","curls":{"toe":1}})", 100, false},
      {R"({"kind":"setFingers","actorId":"a","hand":"left","curls":{"ring":151}})", 100, false},
      {R"({"kind":"pointAt","actorId":"a","hand":"both","targetId":"door"})", 100, false},
      {R"({"kind":"pointAt","actorId":"a","hand":"right","targetId":"door"})", 100, true},
      {R"({"kind":"lookAt","actorId":"a","targetId":"b","position":[0,0,0]})", 100, false},
      {R"({"kind":"lookAt","actorId":"a"})", 100, false},
      {R"({"kind":"faceTowards","actorId":"a","position":[1,0,1]})", 100, true},
      {R"({"kind":"reachTo","actorId":"a","limb":"leftHand","targetId":"mug"})", 100, true},
      {R"({"kind":"reachTo","actorId":"a","limb":"head","targetId":"mug"})", 100, false},
      {R"({"kind":"setPoseLayer","actorId":"a","poseId":"pointing","layer":"middle"})", 100, false},
      {R"({"kind":"sitOn","actorId":"actor:proposal:0","targetId":"chair-1"})", 100, true},
      {R"({"kind":"setHandShape","actorId":"a","hand":"both","shape":"fist"})", 100, true},
      {R"({"kind":"setActorBodyType","actorId":"   ","bodyType":"teen"})", 100, false},
  };
  // The pointing and looking rows show the choice rules: lookAt fails with both a targetId and a
  // position and also with neither, so exactly one is needed. "both" is a valid hand for
  // setFingers and setHandShape but not for pointAt. The `\t` in the actor name is a JSON escape,
  // so it reads as a real tab and is refused by the text rule, not by the parser.
  for (const Case& c : cases) {
    auto proposal = read_model_proposal(proposal_with(c.operation));
    // Stops the test if a row does not read, since the proposal is dereferenced next.
    ASSERT_TRUE(proposal) << c.operation << ": " << proposal.error().text();
    ASSERT_EQ(proposal->operations.size(), 1u);
    EXPECT_EQ(check_model_operation(proposal->operations[0], c.duration).has_value(), c.accepted)
        << c.operation;
  }
}

// "kind" is sorted in among the fields, not written first: it leads in addCameraPreset but follows
// actorId and endFrame in linePath.
TEST(SceneModelOperations, AcceptedProposalIsWrittenWithAscendingKeys) {
  auto proposal = read_model_proposal(
      proposal_with(R"({"kind":"addCameraPreset","presetId":"dutch","name":"Tilt"},)"
                    R"({"kind":"linePath","actorId":"a","to":[1,0,2],"endFrame":30})"));
  ASSERT_TRUE(proposal);
  // Changing the summary after reading shows that the writer works from the struct and not from
  // the answer's text.
  proposal->summary = "Walk";
  auto written = model_proposal_to_json(*proposal);
  ASSERT_TRUE(written);
  EXPECT_EQ(json::write(*written),
            R"({"baseRevision":3,"operations":[{"kind":"addCameraPreset","name":"Tilt",)"
            R"("presetId":"dutch"},{"actorId":"a","endFrame":30,"kind":"linePath",)"
            R"("to":[1.0,0.0,2.0]}],"summary":"Walk"})");
}

TEST(SceneModelOperations, CatalogListsTheVocabulariesInAscendingMembers) {
  const std::string text = json::write(build_available_catalog());
  // With a start position of 0, `rfind` can match only at the very beginning, so this is a prefix
  // test that makes actionKinds the first member.
  EXPECT_EQ(text.rfind(R"({"actionKinds":["walk","run",)", 0), 0u) << text;
  // The two closing braces are part of the match: bend must be the knee's only axis.
  EXPECT_NE(text.find(R"("knee_l":{"bend":{"meaning":"bend the knee","range":[0,150]}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("objectTopHeights":{"bed":0.65,"chair":0.9,"chairSeat":0.45,)"
                      R"("desk":0.75,"sofaSeat":0.45,"stool":0.48,"table":0.75})"),
            std::string::npos);
  // The brace after the list makes seatObjectIds the last member of its object.
  EXPECT_NE(text.find(R"("seatObjectIds":["chair","stool","sofa","bed"]})"), std::string::npos);
}

TEST(SceneModelOperations, BezierExtentLooksOnlyAtAnchors) {
  using Pts = std::vector<std::array<double, 3>>;
  // The anchors are points 0 and 3, only 0.0005 apart, which is under 0.001. The far-off control
  // points between them must not count.
  EXPECT_FALSE(bezier_path_has_extent(Pts{{0, 0, 0}, {9, 9, 9}, {-9, 5, 3}, {0.0005, 0, 0}}));
  // Anchors 0, 3 and 6 give steps of 0.0005 and 1.0; the second is long enough, so one short step
  // does not decide the result.
  EXPECT_TRUE(bezier_path_has_extent(
      Pts{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0.0005, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1.0005, 0, 0}}));
}

}  // namespace
}  // namespace nuvra::domain::design_boards

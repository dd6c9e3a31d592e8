// The previs scene proposal through the desktop's outside test channel: refused inputs answer
// before any run exists, read-only mode refuses, a started proposal answers its run id at once
// and its run is closed by the background task (here without any text model configured), an
// earlier run can be named only for the same shot, and cancelling an unknown run answers false;
// the model's reply read against the scene contract, each refusal closing the run with its text.
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/read_only_guard.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Drives the desktop program through its command channel and checks both the answers and the runs
// it leaves behind. A start only hands back a run id, so tests that care about the outcome poll
// with closed_run until the background task has settled the run, and then compare the stored
// record. The helpers build one valid input that each test changes in a single place. Anything
// that shapes the program's behaviour, such as the mode file or the environment, is put in place
// before start_desktop.
class SceneProposalChannelTest : public testing::DesktopChannelTest {
 protected:
  SceneProposalChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The smallest scene the tests rely on. Its values are tied to the cases below: revision 3 is
  // what a model reply must name as baseRevision, "a1" is the actor that the clip and the lookAt
  // operations refer to, and one actor plus one camera give the counts stored in the run's input.
  static bj::object scene() {
    return bj::object{
        {"revision", 3},
        {"actors", bj::array{bj::object{{"id", "a1"},
                                        {"name", "Ann"},
                                        {"modelId", "builtin:mannequin-female"},
                                        {"bodyType", "standard"},
                                        {"poseId", "standing"},
                                        {"position", bj::array{0, 0, 0}}}}},
        {"props", bj::array()},
        {"paths", bj::array()},
        {"actionClips", bj::array()},
        {"cameras", bj::array{bj::object{{"id", "c1"},
                                         {"name", "Wide"},
                                         {"position", bj::array{0, 1.6, 5}},
                                         {"target", bj::array{0, 1, 0}},
                                         {"fov", 50}}}},
        {"activeCameraId", "c1"},
        {"durationFrames", 96},
        {"fps", 24}};
  }
  // The blanks around the instruction are deliberate: the recorded run shows the trimmed text
  // beside the untrimmed length. Every call builds a fresh object, so an edit made for one case
  // cannot leak into the next.
  static bj::object input(std::string node = "shot-1") {
    return bj::object{{"boardId", "board-1"},
                      {"nodeId", std::move(node)},
                      {"instruction", "  she waves  "},
                      {"scene", scene()}};
  }
  // An answer that is not an object becomes an empty one, so callers must check for runId before
  // using at(), which throws on a missing key.
  bj::object start(bj::object in) {
    auto answer = ok("previs_scene_proposal_start", bj::object{{"input", std::move(in)}});
    return answer.is_object() ? answer.as_object() : bj::object();
  }
  // The run once its task has closed it; the wait is bounded only so that a hang fails.
  bj::object closed_run(const std::string& id) {
    // 3000 rounds of 20 ms give at least a minute. Any status other than "running" counts as
    // closed, success and failure alike, so the caller checks which one it got.
    for (int i = 0; i < 3000; ++i) {
      auto run = ok("capability_run_get", bj::object{{"runId", id}});
      if (run.is_object() && run.as_object().at("status") != "running") return run.as_object();
      std::this_thread::sleep_for(20ms);
    }
    // This failure is not fatal and the returned object is empty, so callers test HasFailure() and
    // leave before they read fields from it.
    ADD_FAILURE() << "run " << id << " never closed";
    return {};
  }
};

TEST_F(SceneProposalChannelTest, RefusedInputsAnswerBeforeAnyRun) {
  start_desktop();
  // A fatal assertion inside a helper only returns from that helper, so the test has to stop
  // itself when the program did not start.
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture anything; each one works only on the
    // input it is handed.
    void (*edit)(bj::object&);
    std::string error;
  };
  // The refusals differ by depth: a bad top-level field or a scene without cameras gets the
  // general text, a bad actor or clip gets a text of its own, and the parent case is well formed
  // but names a run that does not exist.
  const std::vector<Case> cases = {
      {"form feed", [](bj::object& i) { i["instruction"] = "a\fb"; },
       "Invalid previs scene proposal input"},
      {"63-digit digest", [](bj::object& i) { i["baseSceneDigest"] = std::string(63, 'a'); },
       "Invalid previs scene proposal input"},
      {"no camera", [](bj::object& i) { i["scene"].as_object()["cameras"] = bj::array(); },
       "Invalid previs scene proposal input"},
      {"tab in a name",
       [](bj::object& i) {
         i["scene"].as_object()["actors"].as_array()[0].as_object()["name"] = "A\tnn";
       },
       "Invalid previs actor context"},
      {"short clip",
       [](bj::object& i) {
         // The clip names an existing actor and runs forwards inside the 96-frame scene, but spans
         // only 13 - 10 = 3 frames.
         i["scene"].as_object()["actionClips"] = bj::array{bj::object{
             {"actorId", "a1"}, {"kind", "wave"}, {"startFrame", 10}, {"endFrame", 13}}};
       },
       "Invalid previs action context"},
      {"unknown parent", [](bj::object& i) { i["parentRunId"] = "cap-run-none"; },
       "Previous scene proposal is unavailable"},
  };
  for (const Case& c : cases) {
    bj::object in = input();
    c.edit(in);
    EXPECT_EQ(refused("previs_scene_proposal_start", bj::object{{"input", in}}), c.error)
        << c.what;
  }
  EXPECT_EQ(ok("capability_run_list", bj::object{{"query", bj::object{}}}), bj::array())
      << "no run may be left by a refused start";
  EXPECT_EQ(ok("previs_scene_proposal_cancel", bj::object{{"runId", "cap-run-none"}}),
            bj::value(false));
}

TEST_F(SceneProposalChannelTest, ReadOnlyModeRefusesTheStart) {
  // Written before the start, so the program finds the mode already set when it comes up.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string error =
      refused("previs_scene_proposal_start", bj::object{{"input", input()}});
  // The same guard is called in the test process to obtain the expected text, so the wording is
  // not copied here. The operation name has a dot before "start", unlike the channel command.
  const Status guard = storage::guard_read_only_write("previs_scene_proposal.start");
  ASSERT_FALSE(guard);
  EXPECT_EQ(error, guard.error().text());
}

TEST_F(SceneProposalChannelTest, StartedRunIsRecordedAndClosedByItsTask) {
  start_desktop();
  if (HasFatalFailure()) return;
  bj::object in = input();
  // Upper-case hex digits are accepted and come back unchanged in the recorded input below.
  in["baseSceneDigest"] = std::string(64, 'A');
  const bj::object started = start(in);
  // The answer holds the run id and nothing else; the assertion is fatal because the next line
  // reads that key.
  ASSERT_EQ(started.size(), 1u) << bj::serialize(started);
  const std::string id(started.at("runId").as_string());
  EXPECT_TRUE(id.starts_with("cap-run-")) << id;

  const bj::object run = closed_run(id);
  if (HasFailure()) return;
  EXPECT_EQ(run.at("capabilityId"), "previs.scene.propose");
  EXPECT_EQ(run.at("targetId"), "shot-1");
  EXPECT_EQ(run.at("projectId"), nullptr);
  EXPECT_EQ(run.at("sourceKind"), "design_board");
  EXPECT_EQ(run.at("sourceId"), "board-1");
  EXPECT_EQ(run.at("resourceRefs"), (bj::array{"shot-1"}));
  EXPECT_EQ(run.at("providerId"), nullptr);
  // The record keeps counts and the revision instead of the scene itself. The instruction is
  // stored trimmed, yet instructionChars counts what was sent: 2 + 9 + 2 = 13. An omitted parent
  // is stored as null. The whole object is compared, so a new key in the record fails here too.
  EXPECT_EQ(run.at("inputJson"),
            (bj::object{{"actorCount", 1},
                        {"baseSceneDigest", std::string(64, 'A')},
                        {"cameraCount", 1},
                        {"instruction", "she waves"},
                        {"instructionChars", 13},
                        {"parentRunId", nullptr},
                        {"sceneRevision", 3}}));
  EXPECT_EQ(run.at("metadataJson"), (bj::object{{"surface", "director"}}));
  // No text model is configured here, so the task closes the run as failed.
  EXPECT_EQ(run.at("status"), "failed");
  EXPECT_EQ(run.at("errorMessage"),
            "No healthy text model route is available. Retry later or switch models in AI "
            "Provider.");
  EXPECT_EQ(run.at("provenanceJson"), (bj::object{{"runtime", "nuvra_runtime"}}));
  // The task has ended, so nothing is left to cancel.
  EXPECT_EQ(ok("previs_scene_proposal_cancel", bj::object{{"runId", id}}), bj::value(false));

  // A failed run is no proposal to revise, for this shot or any other.
  for (const char* node : {"shot-1", "shot-2"}) {
    // The run exists this time, so the text differs from the one for an unknown id, and it is the
    // same for the run's own shot as for another.
    bj::object next = input(node);
    next["parentRunId"] = id;
    EXPECT_EQ(refused("previs_scene_proposal_start", bj::object{{"input", next}}),
              "Previous scene proposal does not belong to this shot")
        << node;
  }
}

// Each reply of a fake text model closes its own run: read as the proposal or refused with the
// first check it fails, in the order the checks run.
TEST_F(SceneProposalChannelTest, TheModelReplyIsHeldToTheSceneContract) {
  testing::FakeModelServer model;
  // The route to the fake server comes from these variables, so they are set before the program
  // starts. Without them the run would fail for lack of a model, as in the previous test.
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", model.base_url());
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-previs");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-previs-test");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_CONTEXT_WINDOW", "128000");
  env_.set("HOME", (temp_path() / "home").string());
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string look = R"({"kind":"lookAt","actorId":"a1","position":[0,1,0]})";
  // Joins n copies of one valid operation into a JSON array, so only the count varies. The cases
  // use both ends: 0 and 25 are refused, 1 and 24 stand.
  auto ops = [&](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + look;
    return out + "]";
  };
  // The arguments are pasted in as raw JSON text, not as values. That lets a case send 3, 3.0 or
  // "3" as the revision, which the contract tells apart: only the plain integer passes.
  auto proposal = [&](std::string revision, std::string summary, std::string operations) {
    return R"({"baseRevision":)" + revision + R"(,"summary":)" + summary +
           R"(,"operations":)" + operations + "}";
  };
  const std::string good = proposal("3", R"("She looks up.")", ops(1));
  // Several cases are valid but for one point. The over-long reply is good JSON with trailing
  // blanks, so the padding counts towards the limit. In the doubled keys the last value would
  // pass, so it is the repetition that is refused. The reply with an extra key also has no
  // operations, yet gets the field error, which shows that fields are checked before the count.
  // Refused operations are numbered from 1.
  const struct {
    const char* name;
    std::string reply;
    std::string error;    // empty: the proposal stands
    std::string summary;  // of a standing proposal
  } cases[] = {
      {"plain", good, "", "She looks up."},
      {"fenced as json", "```json\n" + good + "\n```", "", "She looks up."},
      {"fenced bare", "  ```\n" + good + "\n```  ", "", "She looks up."},
      {"opening fence only", "```json\n" + good, "Model proposal is not a JSON object", ""},
      {"too long", good + std::string(16385, ' '), "Model proposal exceeded limit", ""},
      {"prose", "Here it is.", "Model proposal is not a JSON object", ""},
      {"an array too short for the record", "[3]",
       "Model proposal fields do not match the scene contract", ""},
      {"a number", "42", "Model proposal fields do not match the scene contract", ""},
      {"the record's array form", R"([3,"She looks up.",)" + ops(1) + "]", "",
       "She looks up."},
      {"revision as text", proposal(R"("3")", R"("s")", ops(1)),
       "Model proposal fields do not match the scene contract", ""},
      {"revision with a fraction", proposal("3.0", R"("s")", ops(1)),
       "Model proposal fields do not match the scene contract", ""},
      {"a key of its own", R"({"baseRevision":3,"summary":"s","operations":[],"note":1})",
       "Model proposal fields do not match the scene contract", ""},
      {"no summary", R"({"baseRevision":3,"operations":[]})",
       "Model proposal fields do not match the scene contract", ""},
      {"a kind that does not exist", proposal("3", R"("s")", R"([{"kind":"fly"}])"),
       "Model proposal fields do not match the scene contract", ""},
      {"a revision named twice",
       R"({"baseRevision":2,"baseRevision":3,"summary":"s","operations":)" + ops(1) + "}",
       "Model proposal fields do not match the scene contract", ""},
      {"an operation's key named twice",
       proposal("3", R"("s")",
                R"([{"kind":"lookAt","actorId":"a1","position":[9,9,9],"position":[0,1,0]}])"),
       "Model proposal fields do not match the scene contract", ""},
      {"stale", proposal("2", R"("s")", ops(1)), "Model proposal revision is stale", ""},
      {"a control character", proposal("3", R"("a\u0007b")", ops(1)),
       "Model proposal summary is invalid", ""},
      {"no operations", proposal("3", R"("s")", "[]"),
       "Model proposal operation count is invalid", ""},
      {"25 operations", proposal("3", R"("s")", ops(25)),
       "Model proposal operation count is invalid", ""},
      {"a refused operation",
       proposal("3", R"("s")", "[" + look + R"(,{"kind":"lookAt","actorId":"a1"}])"),
       "Model proposal operation 2 is invalid", ""},
      {"white space only", proposal("3", R"("  \t\n ")", ops(24)), "", "场景提案"},
      {"long", proposal("3", "\"" + std::string(130, 'x') + "\"", ops(1)), "",
       std::string(120, 'x')},
      {"runs of white space", proposal("3", R"(" She \t looks\n up ")", ops(1)), "",
       "She looks up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeModelReply reply;
    // The reply streamed as one delta, its text escaped as a JSON string.
    reply.pieces = {testing::FakeModelServer::sse(bj::serialize(bj::object{
                        {"choices", bj::array{bj::object{
                                        {"index", 0}, {"delta", bj::object{{"content", c.reply}}}}}}})),
                    testing::FakeModelServer::chat_finish("stop"),
                    testing::FakeModelServer::sse_done()};
    // Queued before the start, because the background task may ask the model as soon as the run
    // exists.
    model.push(reply);
    const bj::object started = start(input());
    ASSERT_TRUE(started.contains("runId")) << bj::serialize(started);
    const bj::object run = closed_run(std::string(started.at("runId").as_string()));
    // This also sees failures from earlier cases, so after one wrong result the loop ends in the
    // next case and the request count below is not checked.
    if (HasFailure()) return;
    if (c.error.empty()) {
      ASSERT_EQ(run.at("status"), "succeeded") << bj::serialize(run);
      const bj::value& made = run.at("outputJson").at("proposal");
      EXPECT_EQ(made.at("summary"), c.summary.c_str());
      EXPECT_EQ(made.at("baseRevision"), 3);
    } else {
      EXPECT_EQ(run.at("status"), "failed") << bj::serialize(run);
      EXPECT_EQ(run.at("errorMessage"), c.error.c_str());
    }
  }
  // One request per case: a refused reply closes its run without asking the model again.
  EXPECT_EQ(model.requests().size(), std::size(cases));
}

}  // namespace
}  // namespace nuvra

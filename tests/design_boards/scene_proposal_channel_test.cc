// The previs scene proposal through the desktop's outside test channel: refused inputs answer
// before any run exists, read-only mode refuses, a started proposal answers its run id at once
// and its run is closed by the background task (here without any text model configured), an
// earlier run can be named only for the same shot, and cancelling an unknown run answers false.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/read_only_guard.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class SceneProposalChannelTest : public testing::DesktopChannelTest {
 protected:
  SceneProposalChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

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
  static bj::object input(std::string node = "shot-1") {
    return bj::object{{"boardId", "board-1"},
                      {"nodeId", std::move(node)},
                      {"instruction", "  she waves  "},
                      {"scene", scene()}};
  }
  bj::object start(bj::object in) {
    auto answer = ok("previs_scene_proposal_start", bj::object{{"input", std::move(in)}});
    return answer.is_object() ? answer.as_object() : bj::object();
  }
  // The run once its task has closed it; the wait is bounded only so that a hang fails.
  bj::object closed_run(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      auto run = ok("capability_run_get", bj::object{{"runId", id}});
      if (run.is_object() && run.as_object().at("status") != "running") return run.as_object();
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "run " << id << " never closed";
    return {};
  }
};

TEST_F(SceneProposalChannelTest, RefusedInputsAnswerBeforeAnyRun) {
  start_desktop();
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    void (*edit)(bj::object&);
    std::string error;
  };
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
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string error =
      refused("previs_scene_proposal_start", bj::object{{"input", input()}});
  const Status guard = storage::guard_read_only_write("previs_scene_proposal.start");
  ASSERT_FALSE(guard);
  EXPECT_EQ(error, guard.error().text());
}

TEST_F(SceneProposalChannelTest, StartedRunIsRecordedAndClosedByItsTask) {
  start_desktop();
  if (HasFatalFailure()) return;
  bj::object in = input();
  in["baseSceneDigest"] = std::string(64, 'A');
  const bj::object started = start(in);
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
    bj::object next = input(node);
    next["parentRunId"] = id;
    EXPECT_EQ(refused("previs_scene_proposal_start", bj::object{{"input", next}}),
              "Previous scene proposal does not belong to this shot")
        << node;
  }
}

}  // namespace
}  // namespace nuvra

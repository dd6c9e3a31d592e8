// The request fillers and record builders of capability dispatch.
#include "domain/workflow_expressions/request_assembly.h"

#include <gtest/gtest.h>

#include "domain/workflow_expressions/test_json.h"
#include "utils/json_writer.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;

using testing::test_json;

// Only the id and metadata are set; the other fields keep their defaults. Passing "null" yields a
// node with null metadata, which has nothing to contribute to a request.
workflow::WorkflowNode node_with_metadata(std::string_view metadata) {
  workflow::WorkflowNode node;
  node.id = "n1";
  node.metadata = test_json(metadata);
  return node;
}

// All three fields are JSON text. The answer is compared as a string, so its keys must stand in
// the alphabetical order the writer emits, whatever order the request had.
struct TranscriptionCase {
  const char* request;
  const char* metadata;
  const char* answer;
};

// Row by row: a plain request gains nothing; "Subtitle" matches despite its capital and brings in
// all four defaults; "SRT" does the same, but the caller's format list stays. "accurate" triggers
// the defaults too. With an offerId only modelId is added and no provider, and a null timestamps
// or an empty output_formats counts as already given. A named provider is kept. In the last row
// the blank inputPath takes the node's trimmed "b.wav", while the explicit null language survives
// the node's "en".
TEST(TranscriptionRequestTest, LocalDefaultsOnlyForSubtitlesAndTimedFormats) {
  const TranscriptionCase cases[] = {
      {R"({"inputPath":"a.wav"})", "null", R"({"inputPath":"a.wav"})"},
      {R"({"inputPath":"a.wav","mode":"Subtitle"})", "null",
       R"({"inputPath":"a.wav","mode":"Subtitle","modelId":"whisper-small",)"
       R"("outputFormats":["text","json","srt","vtt"],"provider":"whisper_cpp","timestamps":"segment"})"},
      {R"({"inputPath":"a.wav","outputFormats":["SRT"]})", "null",
       R"({"inputPath":"a.wav","modelId":"whisper-small","outputFormats":["SRT"],)"
       R"("provider":"whisper_cpp","timestamps":"segment"})"},
      {R"({"offerId":"o","mode":"accurate","timestamps":null,"output_formats":[]})", "null",
       R"({"mode":"accurate","modelId":"whisper-small","offerId":"o","output_formats":[],"timestamps":null})"},
      {R"({"provider":"cloud","mode":"accurate"})", "null",
       R"({"mode":"accurate","modelId":"whisper-small","outputFormats":["text","json","srt","vtt"],)"
       R"("provider":"cloud","timestamps":"segment"})"},
      {R"({"inputPath":" ","language":null})",
       R"({"inputPath":" b.wav ","language":"en","mode":"fast"})",
       R"({"inputPath":"b.wav","language":null,"mode":"fast"})"},
  };
  for (const auto& c : cases) {
    auto out = fill_transcription_request(node_with_metadata(c.metadata), "audio.transcribe",
                                          test_json(c.request));
    // The request text is streamed into the failure message because it is the only thing that
    // tells the rows apart.
    EXPECT_EQ(json::write(out), c.answer) << c.request;
  }
  // For another capability even a request that is no object must come back untouched, so the check
  // for the capability comes before any conversion to an object.
  EXPECT_EQ(json::write(fill_transcription_request(node_with_metadata("null"), "audio.synthesize",
                                                   bj::value("x"))),
            "\"x\"");
}

// A voiceId of one space counts as missing and is replaced by the node's, whereas "mine" is kept.
// The text is absent from both requests and so comes from the node each time.
TEST(SpeechRequestTest, BlankFieldsComeFromTheNode) {
  auto node = node_with_metadata(R"({"voiceId":"v-node","text":"from node"})");
  EXPECT_EQ(json::write(fill_speech_synthesis_request(node, "audio.synthesize",
                                                      test_json(R"({"voiceId":" "})"))),
            R"({"text":"from node","voiceId":"v-node"})");
  EXPECT_EQ(json::write(fill_speech_synthesis_request(node, "audio.synthesize",
                                                      test_json(R"({"voiceId":"mine"})"))),
            R"({"text":"from node","voiceId":"mine"})");
}

TEST(RequestFillersTest, RecipesRunIdsProjectsAndPlans) {
  auto node = node_with_metadata(R"({"browser_action_recipe":{"steps":[1]}})");
  // A request that is no object is wrapped as {"value": ...} so that the recipe has a place to go.
  // The recipe is read from the node's snake_case key but written under the camelCase one.
  EXPECT_EQ(json::write(attach_browser_action_recipe(node, "web.run_recipe", bj::value("go"))),
            R"({"browserActionRecipe":{"steps":[1]},"value":"go"})");
  // A recipe already in the request wins even when it is empty and spelled in snake_case; the
  // node's steps are not merged into it.
  EXPECT_EQ(json::write(attach_browser_action_recipe(node, "web.run_recipe",
                                                     test_json(R"({"browser_action_recipe":{}})"))),
            R"({"browser_action_recipe":{}})");
  // The older flowRunId key is removed when workflowRunId is written, so a request never carries
  // two run ids here.
  EXPECT_EQ(json::write(attach_browser_workflow_run_id(test_json(R"({"flowRunId":"f"})"),
                                                       "browser.open", "run-1")),
            R"({"workflowRunId":"run-1"})");
  // The action id "browser" without a following dot does not qualify, which leaves the flowRunId
  // in place.
  EXPECT_EQ(json::write(attach_browser_workflow_run_id(test_json(R"({"flowRunId":"f"})"), "browser",
                                                       "run-1")),
            R"({"flowRunId":"f"})");
  // An empty project id is still a present optional, so it overwrites "a". Only std::nullopt could
  // mean that there is no project id to attach.
  EXPECT_EQ(json::write(
                attach_audio_project_id("audio.transcribe", test_json(R"({"projectId":"a"})"), "")),
            R"({"projectId":""})");
  // The decision is in capitals to pin down that the plan approval does not depend on its case.
  workflow::WorkflowApprovalRecord approval{"r1", "n1", "APPROVE", {}, "me", "t0", {}, {}};
  auto wants = test_json(R"({"requirePlanApproval":true})");
  EXPECT_EQ(json::write(attach_plan_approval("research.report.workflow", &approval, wants)),
            R"({"planApproved":true,"requirePlanApproval":true})");
  // Without a record planApproved is written as false rather than left out, so the receiver sees
  // an explicit answer. The request is taken by value, so wants is still free of the flag from the
  // call above.
  EXPECT_EQ(json::write(attach_plan_approval("research.report.workflow", nullptr, wants)),
            R"({"planApproved":false,"requirePlanApproval":true})");
}

// The reason follows from the route kind by exact match: "browser" and "api" have their own, and
// the capitalised "Browser" already falls to "runtime_owned".
TEST(RouteDecisionTest, ReasonByKind) {
  EXPECT_EQ(
      json::write(action_route_decision("browser", "r")),
      R"({"fallbackAllowed":false,"locked":true,"reason":"browser_ui_only","routeKind":"browser","routeRef":"r"})");
  EXPECT_EQ(action_route_decision("api", "r").at("reason"), "api_exact_binding");
  EXPECT_EQ(action_route_decision("Browser", "r").at("reason"), "runtime_owned");
}

// The idempotency key may depend on the run and node ids alone. First and second differ in
// approval, attempt and connection yet must share a key, so that a retried write can be recognised
// as the same write; another run must get a different one.
TEST(WriteContextTest, SameKeyForEveryAttemptOfANode) {
  workflow::WorkflowApprovalRecord approval{"r1", "n1", "approve", {}, "me", "2024-01-01T00:00:00Z",
                                            {},   {}};
  auto first = workflow_write_context("r1", "n1", &approval, 1, std::nullopt, true);
  auto second = workflow_write_context("r1", "n1", nullptr, 2, "conn", true);
  auto other_run = workflow_write_context("r2", "n1", nullptr, 1, std::nullopt, true);
  // The creation time contains colons itself, so splitting this reference at every colon would not
  // give back its four parts.
  EXPECT_EQ(first.approval_reference, "workflow:r1:n1:2024-01-01T00:00:00Z");
  EXPECT_FALSE(second.approval_reference.has_value());
  // This has to be an ASSERT because the key is dereferenced further down.
  ASSERT_TRUE(first.idempotency_key.has_value());
  EXPECT_EQ(first.idempotency_key, second.idempotency_key);
  EXPECT_NE(first.idempotency_key, other_run.idempotency_key);
  // sha256 of ["r1","n1"]
  EXPECT_EQ(first.idempotency_key->size(), std::string("workflow-write-").size() + 64);
  // Without an external write there is nothing to deduplicate, so no key is made.
  EXPECT_FALSE(workflow_write_context("r1", "n1", nullptr, 1, {}, false).idempotency_key);
  EXPECT_EQ(second.attempt, 2u);
  EXPECT_EQ(second.connection_ref, "conn");
}

// One result holds both assets, and the capability id decides which is looked at. The transcript
// asset has an id and a path but a blank mimeType.
TEST(ArtifactRecordTest, GeneratedAudioAndTranscripts) {
  auto result = test_json(
      R"({"asset":{"id":"a1","storagePath":"/x/a.mp3","mimeType":"audio/mpeg","bytes":3},)"
      R"("transcriptAsset":{"id":"t1","storagePath":"/x/t.json","mimeType":" "}})");
  EXPECT_EQ(
      json::write(*audio_result_artifact("audio.synthesize", result)),
      R"({"id":"a1","kind":"audio","localPath":"/x/a.mp3","mimeType":"audio/mpeg",)"
      R"("name":"Generated speech","preview":{"absolutePath":"/x/a.mp3","mediaType":"audio/mpeg",)"
      R"("title":"Generated speech","uri":"/x/a.mp3"},"storage":{"absolutePath":"/x/a.mp3",)"
      R"("mimeType":"audio/mpeg"}})");
  // No record comes back although the audio asset beside the transcript is complete, so
  // transcription does not fall back to it.
  EXPECT_FALSE(audio_result_artifact("audio.transcribe", result).has_value());
  EXPECT_FALSE(audio_result_artifact("image.generate", result).has_value());
  // The storagePath "/x/a.mp3" supplies both localPath and uri, the contract id comes from the
  // node's snake_case metadata key, and the absent sha256 is written as null instead of being
  // dropped.
  auto reference =
      audio_asset_reference(result, node_with_metadata(R"({"artifact_contract_id":"c"})"));
  ASSERT_TRUE(reference);
  EXPECT_EQ(json::write(*reference),
            R"({"bytes":3,"contractId":"c","id":"a1","kind":"audio","localPath":"/x/a.mp3",)"
            R"("mimeType":"audio/mpeg","sha256":null,"uri":"/x/a.mp3"})");
}

}  // namespace
}  // namespace nuvra::domain::workflow_expressions

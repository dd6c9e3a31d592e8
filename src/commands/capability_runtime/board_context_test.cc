// Board context snapshots through the capability runtime: prepare binds the request to the
// board node and submission, read fills in the reference, the audio receipt reads the action,
// and a media submission must carry the very request that was frozen.
#include "commands/capability_runtime/board_context.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/connectors/connection_commands.h"
#include "domain/design_boards/board_context_snapshots.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/board_test_fixture.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;

// A project with board-1, which has an image node, gen-1, and an audio node, gen-a. The helpers
// build requests that bind to these nodes, and the cases then change one thing at a time.
class BoardContextCommandsTest : public domain::design_boards::BoardProjectTest {
 protected:
  void SetUp() override {
    BoardProjectTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be looked
    // for before project_ is used.
    if (HasFatalFailure()) return;
    bj::value seed = board_seed("board-1");
    bj::array& nodes = seed.as_object()["nodes"].as_array();
    // The nodes go into the seed before the board is created, so the board holds them from the
    // start, at the revision 0 that input() expects.
    nodes.push_back(generation_node("gen-1", "image.generate"));
    nodes.push_back(generation_node("gen-a", "audio.transcribe"));
    auto made = domain::design_boards::get_or_create_design_board(project_, seed);
    ASSERT_TRUE(made) << made.error().text();
  }
  // The node names its capability under data.request. Its prompt is empty while the requests below
  // say "a quiet harbour", and they still bind: the prompts need not agree.
  static bj::value generation_node(std::string_view id, std::string_view capability) {
    return bj::object{
        {"id", id},
        {"type", "generation"},
        {"position", bj::object{{"x", 0}, {"y", 0}}},
        {"data",
         bj::object{{"label", "Gen"},
                    {"request", bj::object{{"capabilityId", capability}, {"prompt", ""}}}}}};
  }
  // The run id is a parameter because prepare compares it with the submission id:
  // "board-context-s1" binds with the default of input(), "board-context-s2" does not.
  bj::value v2_request(std::string_view run_id) const {
    return bj::object{{"capabilityId", "image.generate"},
                      {"profileId", "text-to-image"},
                      {"prompt", "a quiet harbour"},
                      {"projectId", project_},
                      {"runId", run_id}};
  }
  // The defaults describe the image submission; a valid audio input replaces submission, node and
  // capability together. `capability` goes into the source only, so it has to name the same
  // capability as the request for the scope check to pass.
  PrepareBoardContextSnapshotInput input(std::string kind, bj::value request,
                                         std::string submission = "board-context-s1",
                                         std::string node = "gen-1",
                                         std::string capability = "image.generate") const {
    return PrepareBoardContextSnapshotInput{
        .project_id = project_,
        .board_id = "board-1",
        .generation_node_id = std::move(node),
        .expected_revision = 0,
        .submission_id = std::move(submission),
        .kind = std::move(kind),
        .request = std::move(request),
        .source = bj::object{
            {"request", bj::object{{"capabilityId", capability}, {"prompt", "a quiet harbour"}}},
            {"documents", bj::array()}}};
  }
  // The run id sits in the invocation context, so with_context = false drops both. It is fixed to
  // "board-context-sa", and the submission has to be given that name too.
  bj::value audio_request(bool with_context, std::string_view capability) const {
    bj::object r{{"capabilityId", capability}, {"projectId", project_}, {"inputJson", nullptr}};
    if (with_context) {
      r["invocationContext"] = bj::object{{"caller", "media"}, {"runId", "board-context-sa"}};
    }
    return r;
  }
};

// Each case differs from a valid input in one point and names the exact error. The errors also
// show the order of the checks: kind, then the request's own rules, then the scope.
TEST_F(BoardContextCommandsTest, RequestsThatDoNotBindAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    PrepareBoardContextSnapshotInput in;
    const char* error;
  };
  PrepareBoardContextSnapshotInput numeric_source = input("v2", v2_request("board-context-s1"));
  // A capability of the wrong JSON type has to be a plain mismatch, neither a throw nor a
  // conversion to text.
  numeric_source.source = bj::object{{"request", bj::object{{"capabilityId", 7}}}};
  PrepareBoardContextSnapshotInput no_source_capability =
      input("v2", v2_request("board-context-s1"));
  no_source_capability.source = bj::object{{"request", bj::object{}}};
  bj::value no_project = v2_request("board-context-s1");
  // Erased, not changed: an absent project or run must not pass as a match.
  no_project.as_object().erase("projectId");
  bj::value no_run = v2_request("board-context-s1");
  no_run.as_object().erase("runId");
  const Case cases[] = {
      {"kind in capitals", input("V2", v2_request("board-context-s1")),
       "Invalid Board context request kind"},
      {"run differs", input("v2", v2_request("board-context-s2")),
       "Board context request scope mismatch"},
      {"no run", input("v2", no_run), "Board context request scope mismatch"},
      {"no project", input("v2", no_project), "Board context request scope mismatch"},
      {"numeric source capability", numeric_source, "Board context request scope mismatch"},
      {"source without capability", no_source_capability, "Board context request scope mismatch"},
      {"audio without invocation",
       input("audio", audio_request(false, "audio.transcribe"), "board-context-sa"),
       "Board context request scope mismatch"},
      {"other audio capability",
       input("audio", audio_request(true, "audio.speak"), "board-context-sa"),
       "Invalid audio context capability"},
      {"v2 refused by its checks",
       input("v2",
             [&] {
               bj::value r = v2_request("board-context-s1");
               // A single space counts as empty. The validation's own message, that profileId must
               // not be empty, has to come through prepare unchanged.
               r.as_object()["profileId"] = " ";
               return r;
             }()),
       "媒体生成 profileId 不能为空"},
  };
  for (const Case& c : cases) {
    auto got = prepare_board_context_snapshot(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  auto dir = domain::design_boards::resolve_board_context_directory(project_dir_, "board-1", true);
  ASSERT_TRUE(dir);
  // Looked at once after all cases, so a file written by any of the refusals would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(*dir));
}

// Takes one v2 snapshot through its uses: frozen, prepared again, refused when changed, read back,
// compared with a later submission, and asked for an audio receipt it cannot give.
TEST_F(BoardContextCommandsTest, AFrozenRequestIsReadBackAndGuardsItsSubmission) {
  auto ref = prepare_board_context_snapshot(input("v2", v2_request("board-context-s1")));
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(ref->submission_id, "board-context-s1");
  // SHA-256 gives 32 bytes, which make 64 hex digits.
  EXPECT_EQ(ref->sha256.size(), 64u);
  // The same submission again: the saved snapshot's reference.
  auto again = prepare_board_context_snapshot(input("v2", v2_request("board-context-s1")));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *ref);
  bj::value changed = v2_request("board-context-s1");
  // The submission id stays the same and only the prompt differs. The id belongs to the request it
  // was first prepared with, so this has to fail and not replace the snapshot.
  changed.as_object()["prompt"] = "a loud harbour";
  auto refused = prepare_board_context_snapshot(input("v2", changed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Board context submission identity already exists");

  auto read = read_board_context_snapshot(project_, *ref);
  ASSERT_TRUE(read) << read.error().text();
  // Both places have to hold the full reference as JSON, not just its hash.
  const bj::value ref_json = to_json_value(*ref);
  EXPECT_EQ(read->at("reference"), ref_json);
  EXPECT_EQ(read->at("source").at("request").at("boardContextRef"), ref_json);
  EXPECT_EQ(read->at("kind"), "v2");
  EXPECT_EQ(read->at("boardRevision"), 0);
  EXPECT_TRUE(read->at("request").at("v2Context").is_object());

  // The submission rebuilds the same request; any change is refused.
  auto admitted = validate_media_generation_request(
      from_json_value<GenerateMediaArtifactRequestV2>(v2_request("board-context-s1")).value());
  ASSERT_TRUE(admitted) << admitted.error().text();
  // The validation above and board_context_media_input are the same two steps that prepare took,
  // so the document can be rebuilt from the request without a look at the saved file.
  const BoardContextSnapshots& snapshots = board_context_snapshots();
  EXPECT_TRUE(snapshots.verify_board_context_submission(
      project_, *ref, board_context_media_input(admitted->first, admitted->second)));
  // The frozen request left this field out. Filling it in counts as a change just as an edited
  // prompt would, because the frozen document holds the absent field too.
  admitted->first.negative_prompt = "blur";
  auto differs = snapshots.verify_board_context_submission(
      project_, *ref, board_context_media_input(admitted->first, admitted->second));
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().text(), "Board context request changed after snapshot");
  BoardContextSnapshotRef forged = *ref;
  // Keeps the length of a real digest and all the other fields, so the snapshot is still found and
  // the hash comparison is what fails.
  forged.sha256 = std::string(64, '0');
  auto tampered = read_board_context_snapshot(project_, forged);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().text(), "Board context snapshot integrity mismatch");

  // Uses the untouched reference, so the read succeeds and it is the kind "v2" that gets refused.
  auto receipt = get_board_context_audio_receipt(project_, *ref);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().text(), "Not an audio context snapshot");
}

// Asks for the receipt of one snapshot in three states: no invocation yet, a failed one, and a
// succeeded one.
TEST_F(BoardContextCommandsTest, AnAudioSnapshotReportsItsActionOnceItRan) {
  auto ref = prepare_board_context_snapshot(input("audio", audio_request(true, "audio.transcribe"),
                                                  "board-context-sa", "gen-a", "audio.transcribe"));
  ASSERT_TRUE(ref) << ref.error().text();
  auto read = read_board_context_snapshot(project_, *ref);
  ASSERT_TRUE(read) << read.error().text();
  // Every optional field is written, absent ones as null.
  const bj::object& saved = read->at("request").at("input").as_object();
  EXPECT_TRUE(saved.at("roleId").is_null());
  EXPECT_TRUE(saved.at("targetInstanceId").is_null());
  // Preparing a snapshot records no invocation, so the answer is not_found.
  auto receipt = get_board_context_audio_receipt(project_, *ref);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(bj::serialize(*receipt), R"({"status":"not_found"})");
  // The connection action runner runs only the frozen audio request.
  const auto services = connectors::connection_action_services();
  // The hook has to be set before it can be called below.
  ASSERT_TRUE(services.verify_audio_context);
  // The runner takes the domain's reference type, so the fields are copied by position, as
  // board_ref does.
  const domain::connectors::service::BoardContextSnapshotRef runner_ref{
      ref->schema_version, ref->board_id, ref->generation_node_id, ref->submission_id, ref->sha256};
  EXPECT_TRUE(services.verify_audio_context(project_, runner_ref, read->at("request")));
  bj::value other = read->at("request");
  // roleId goes from null to "r" in a copy of the saved request, and this one field is enough for
  // a refusal.
  other.as_object()["input"].as_object()["roleId"] = "r";
  auto changed = services.verify_audio_context(project_, runner_ref, other);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "Board audio request changed after snapshot");
  // A media audio action for this submission, failed: its status and no output.
  auto inserted = db_.exec(
      "INSERT INTO connector_action_invocations (id, connector_id, action_id, run_id, "
      "idempotency_key, caller_kind, tenant_id, account_id, status, unit_kind, unit_quantity, "
      "bounded_result_json, created_at, updated_at) VALUES ('inv-1', 'c', 'audio.transcribe', "
      "'board-context-sa', 'board-context-sa', 'media', '', '', 'failed', 'action_call', 1, "
      "'{\"outputJson\":{\"text\":\"hi\"}}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  // The row has the submission id as run id and idempotency key. Its tenant and account are empty
  // because the frozen invocation context names neither, so the receipt's lookup finds it.
  ASSERT_TRUE(inserted) << inserted.error().text();
  receipt = get_board_context_audio_receipt(project_, *ref);
  ASSERT_TRUE(receipt) << receipt.error().text();
  // The row does hold an output with the text "hi", but a failed action must not show it.
  EXPECT_EQ(bj::serialize(*receipt), R"({"status":"failed","outputJson":null})");
  // Nothing but the status changes, so the output that appears now depends on the status alone.
  ASSERT_TRUE(db_.exec("UPDATE connector_action_invocations SET status='succeeded'"));
  receipt = get_board_context_audio_receipt(project_, *ref);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(bj::serialize(*receipt), R"({"status":"succeeded","outputJson":{"text":"hi"}})");
}

// Frozen and later requests are compared as these documents, so a caller that writes null must get
// the same document as one that leaves the field out.
TEST(BoardContextCapabilityInput, AbsentAndNullFieldsGiveEqualDocuments) {
  using domain::connectors::service::ExecuteConnectionCapabilityInput;
  auto a = from_json_value<ExecuteConnectionCapabilityInput>(
      bj::parse(R"({"capabilityId":"audio.synthesize"})"));
  auto b = from_json_value<ExecuteConnectionCapabilityInput>(
      bj::parse(R"({"capabilityId":"audio.synthesize","roleId":null,"scopeId":null})"));
  ASSERT_TRUE(a && b);
  const bj::value doc = board_context_capability_input(*a);
  EXPECT_EQ(doc, board_context_capability_input(*b));
  // Equality of JSON objects ignores the order of keys, so the order is checked on its own. The
  // list also shows that fields absent from the request are still written.
  std::vector<std::string> keys;
  for (const auto& kv : doc.at("input").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"capabilityId", "roleId", "projectId", "scopeKind", "scopeId",
                                      "resourceRefs", "targetInstanceId", "targetConnectionName",
                                      "invocationContext", "inputJson"}));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime

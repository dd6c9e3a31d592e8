// The capability target run directly (the Loop Layer keeps it from running through the run
// entry): the branch choice, the requests each executor gets, the outcomes, and what is an
// error rather than an outcome.
#include "commands/scheduled_tasks/capability_target.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_db_test_fixture.h"
#include "storage/read_only_guard.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace st = domain::scheduled_tasks;

// Runs the target function directly against a recording fake and checks both sides of it: the
// request the chosen executor received and the outcome that came back. The fixture prepares the
// database, stores one real task and installs the fake, then run() rewrites that task's target and
// payload in memory before calling the target. The fake answers from scripted results and keeps
// the last request of each kind. Task, fake and scripted results last through a test, so a later
// step sees what an earlier one set. The final test takes the fake out and lets the built-in
// services answer.
class FakeCapabilities : public ScheduledCapabilityServices {
 public:
  Result<ConnectorActionResult> run_pinned_connection_action(
      const ExecuteConnectionCapabilityInput& input) override {
    connection = input;
    return connection_result;
  }
  Result<KnowledgeTestQueryResult> run_knowledge_test_query(
      const KnowledgeTestQueryInput& input) override {
    query = input;
    return query_result;
  }
  Result<KnowledgeIndexIngestResult> refresh_knowledge_index(
      const KnowledgeIndexIngestInput& input) override {
    ingest = input;
    return refresh_result;
  }
  Result<MediaArtifactRecord> submit_media_generation(
      const GenerateMediaArtifactInput& input) override {
    media = input;
    // The media answer is fixed, not scripted like the other three. "queued" shows that a
    // submitted job already counts as success, and "art-1" is the id the outcome must carry on.
    MediaArtifactRecord artifact;
    artifact.id = "art-1";
    artifact.status = "queued";
    artifact.preview.mode = "image";
    return artifact;
  }
  // The last request of each kind, empty until the first call. Nothing clears them between runs,
  // so a test that must prove no call was made has to reset them first.
  std::optional<ExecuteConnectionCapabilityInput> connection;
  std::optional<KnowledgeTestQueryInput> query;
  std::optional<KnowledgeIndexIngestInput> ingest;
  std::optional<GenerateMediaArtifactInput> media;
  // The invocation id sits inside the detail under "actionRunner". The outcome takes its
  // execution_ref_id from there, so emptying detail_json also removes the reference.
  ConnectorActionResult connection_result{
      .status = "completed",
      .detail_json = json::object{{"actionRunner", json::object{{"invocationId", "inv-1"}}}}};
  // A query that finds nothing is still a run that worked: "no_match" comes out as "success".
  KnowledgeTestQueryResult query_result{.status = "no_match"};
  KnowledgeIndexIngestResult refresh_result;
};

class CapabilityTargetTest : public nuvra::testing::TestEnvironment {
 protected:
  // The order matters: the environment comes first, then the migrations, because creating the task
  // writes to the database they prepare. The fake goes in last and replaces the built-in services.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    st::ScheduledTaskCreateInput in;
    in.title = "Cap";
    in.prompt = "Draw a cat";
    in.schedule_type = "interval";
    in.schedule_value = "10";
    in.target_kind = "capability";
    task_ = *create_scheduled_task_command(in);
    // The run exists only in memory. Its trigger_kind is what the connection request later carries
    // as its trigger.
    run_.id = "sched_run_1";
    run_.trigger_kind = "scheduled";
    fake_ = std::make_shared<FakeCapabilities>();
    install_scheduled_capability_services(fake_);
  }
  // The installed services are shared beyond this fixture, so without this the next test would
  // still reach the old fake.
  void TearDown() override { install_scheduled_capability_services(nullptr); }
  // Replaces target and payload on every call, so nothing carries over from the payload before;
  // without a second argument the payload is an empty object. It leaves execution_payload_text
  // alone, so a test that needs stored text sets that itself.
  Result<st::ScheduledTaskExecutionOutcome> run(std::optional<std::string> ref,
                                                json::value payload = json::object()) {
    task_.target_ref = std::move(ref);
    task_.execution_payload_json = std::move(payload);
    return execute_scheduled_capability_target(task_, run_);
  }
  st::ScheduledTask task_;
  st::ScheduledTaskRun run_;
  std::shared_ptr<FakeCapabilities> fake_;
};

TEST_F(CapabilityTargetTest, MediaGenerationByDefaultWithTheTypedMembersOnly) {
  // 4294967296 is one more than a 32-bit unsigned value can hold, so it is left out and not
  // wrapped to 0, while a real seed of 0 is kept. Of the paths, " a " is trimmed to "a", and the
  // number and the blank are dropped. The text "yes" is no boolean, so watermark stays unset.
  auto outcome =
      run(std::nullopt, json::object{{"durationSeconds", 4294967296LL},
                                     {"seed", 0},
                                     {"referenceImagePaths", json::array{" a ", 3, "  "}},
                                     {"watermark", "yes"},
                                     {"size", " 1024x1024 "}});
  ASSERT_TRUE(outcome) << outcome.error().text();
  // With no target_ref the capability falls back to image.generate, and with no prompt in the
  // payload the task's own is used.
  EXPECT_EQ(fake_->media->capability_id, "image.generate");
  EXPECT_EQ(fake_->media->prompt, "Draw a cat");
  EXPECT_EQ(fake_->media->project_id, task_.project_id);
  EXPECT_EQ(fake_->media->duration_seconds, std::nullopt);
  EXPECT_EQ(fake_->media->seed, 0u);
  EXPECT_EQ(fake_->media->reference_image_paths, std::vector<std::string>{"a"});
  EXPECT_EQ(fake_->media->watermark, std::nullopt);
  EXPECT_EQ(fake_->media->size, "1024x1024");
  EXPECT_EQ(outcome->status, "success");
  EXPECT_EQ(outcome->execution_ref_kind, "media_artifact");
  EXPECT_EQ(outcome->execution_ref_id, "art-1");
  EXPECT_EQ(outcome->output.at("resultText"), "生成媒体工件：art-1");
  // Media results go to chat and inbox; a knowledge refresh, checked further down, goes to the
  // inbox alone.
  EXPECT_EQ(outcome->output.at("delivery").at("targets"), (json::array{"chat", "inbox"}));
  EXPECT_EQ(outcome->output.at("preview").at("mode"), "image");
  // A given target_ref is handed on as the capability id in place of the default.
  ASSERT_TRUE(run(std::string("video.generate")));
  EXPECT_EQ(fake_->media->capability_id, "video.generate");
}

// Members that do not read as their record are left out; the rest of the request still goes.
TEST_F(CapabilityTargetTest, MediaAssetsAndPaletteOnlyWhenTheyReadAsTheirRecords) {
  const json::value asset = json::object{{"kind", "image"}, {"path", "/a.png"}};
  const json::value palette = json::object{{"id", "brand"}, {"colors", json::array{"#fff"}}};
  struct Case {
    const char* name;
    json::value assets;
    json::value palette;
    bool assets_kept;
    bool palette_kept;
  };
  // Each row after the first spoils one member and leaves the other well formed, which shows that
  // a bad palette does not take the assets with it, nor the other way round.
  const Case cases[] = {
      {"both read", json::array{asset}, palette, true, true},
      {"asset without kind", json::array{json::object{{"path", "/a.png"}}}, palette, false, true},
      {"assets not a list", asset, palette, false, true},
      {"palette colors not texts", json::array{asset},
       json::object{{"id", "brand"}, {"colors", json::array{1}}}, true, false},
      {"palette without id", json::array{asset}, json::object{{"colors", json::array{}}}, true,
       false},
  };
  for (const Case& c : cases) {
    auto outcome = run(
        std::nullopt,
        json::object{{"mediaAssets", c.assets}, {"brandPalette", c.palette}, {"quality", "high"}});
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
    EXPECT_EQ(fake_->media->media_assets.has_value(), c.assets_kept) << c.name;
    EXPECT_EQ(fake_->media->brand_palette.has_value(), c.palette_kept) << c.name;
    // The quality is sent in every row, so it proves the remaining members survive a dropped one.
    EXPECT_EQ(fake_->media->quality, "high") << c.name;
  }
  EXPECT_EQ(fake_->media->character_usage, std::nullopt);
  EXPECT_EQ(fake_->media->character_preview, std::nullopt);
}

// The ref alone would select the knowledge branch, yet the connection name in the payload wins.
// The payload must therefore be looked at before the "knowledge." prefix is.
TEST_F(CapabilityTargetTest, AConnectionNamedByThePayloadTakesTheConnectionBranch) {
  auto outcome =
      run(std::string("knowledge.search"),
          json::object{{"targetConnectionName", " crm "}, {"connectionCapability", "true"}});
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(fake_->connection);
  EXPECT_EQ(fake_->connection->capability_id, "knowledge.search");
  EXPECT_EQ(fake_->connection->scope_kind, "project");
  EXPECT_EQ(fake_->connection->target_connection_name, "crm");
  // Without an "input" member the prompt is wrapped in an object, not sent as plain text.
  EXPECT_EQ(fake_->connection->input_json, (json::object{{"prompt", "Draw a cat"}}));
  ASSERT_TRUE(fake_->connection->invocation_context);
  EXPECT_EQ(fake_->connection->invocation_context->trigger, "scheduled");
  EXPECT_EQ(fake_->connection->invocation_context->caller, ConnectionActionCaller::kScheduledTask);
  EXPECT_EQ(outcome->status, "success");
  EXPECT_EQ(outcome->execution_ref_id, "inv-1");
  EXPECT_EQ(outcome->output.at("details").at("actionRunner").at("invocationId"), "inv-1");
  // Unlike a queued media job, a queued connection action counts as failed. The failure is a
  // status inside a good Result, so the outcome can still be read, and the empty detail leaves it
  // without a reference id.
  fake_->connection_result.status = "queued";
  fake_->connection_result.detail_json = json::object();
  auto queued = run(std::string("crm.note"), json::object{{"connectionCapability", true}});
  EXPECT_EQ(queued->status, "failed");
  EXPECT_EQ(queued->error, "Connection action did not complete successfully.");
  EXPECT_EQ(queued->execution_ref_id, std::nullopt);
  // "connectionCapability" as text does not choose a connection.
  ASSERT_TRUE(run(std::string("image.edit"), json::object{{"connectionCapability", "true"}}));
  EXPECT_EQ(fake_->media->capability_id, "image.edit");
}

// What the action gets as its input: the payload's "input" as it is, null included, else the
// task's prompt; and the status words that count as done, case and all.
TEST_F(CapabilityTargetTest, ConnectionInputsAndTheStatusesThatSucceed) {
  struct InputCase {
    json::object payload;
    json::value sent;
  };
  // The second row separates a present null from a missing key: null is sent as null, and only a
  // missing "input" brings in the prompt.
  const InputCase inputs[] = {
      {{{"connectionCapability", true}}, json::object{{"prompt", "Draw a cat"}}},
      {{{"connectionCapability", true}, {"input", nullptr}}, nullptr},
      {{{"connectionCapability", true}, {"input", json::array{1, "a"}}}, json::array{1, "a"}},
  };
  for (const InputCase& c : inputs) {
    ASSERT_TRUE(run(std::string("crm.note"), c.payload));
    EXPECT_EQ(fake_->connection->input_json, c.sent) << json::serialize(c.payload);
  }
  const std::pair<const char*, const char*> statuses[] = {
      {"completed", "success"}, {"succeeded", "success"}, {"success", "success"},
      {"ready", "success"},     {"Completed", "failed"},  {"failed", "failed"},
  };
  for (const auto& [status, outcome] : statuses) {
    fake_->connection_result.status = status;
    // The instance id is enough to choose the connection branch; the "connectionCapability" flag
    // is not needed beside it.
    auto got = run(std::string("crm.note"), json::object{{"targetInstanceId", "conn-1"}});
    ASSERT_TRUE(got) << status;
    EXPECT_EQ(got->status, outcome) << status;
  }
}

// The steps share the fake's scripted query result, which moves from "no_match" to
// "adapter_not_ready" to "error" and then stays there. The later query checks still get a good
// Result, because an error status is an outcome and not a failed call.
TEST_F(CapabilityTargetTest, KnowledgeCapabilities) {
  auto answered = run(std::string("knowledge.answer"), json::object{{"query", "  "}, {"topK", 3}});
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(fake_->query->query, "Draw a cat");
  EXPECT_EQ(answered->status, "success");
  EXPECT_EQ(answered->execution_ref_kind, "knowledge_query");
  fake_->query_result.status = "adapter_not_ready";
  // A store that is not ready gives "blocked", kept apart from "failed".
  EXPECT_EQ(run(std::string("knowledge.test_query"))->status, "blocked");
  fake_->query_result.status = "error";
  // Several diagnostics are joined with "; " into the one error text, so "a" and "b" read "a; b".
  fake_->query_result.diagnostics = {"a", "b"};
  EXPECT_EQ(run(std::string("knowledge.search"))->error, "a; b");
  // The task's own prompt and title stand in for a missing, null or blank query and title; any
  // other value is the record reader's to judge.
  const std::vector<std::pair<json::value, std::string>> queries = {
      {nullptr, "Draw a cat"}, {"", "Draw a cat"}, {" \t", "Draw a cat"}, {"dogs", "dogs"}};
  for (const auto& [given, used] : queries) {
    ASSERT_TRUE(run(std::string("knowledge.search"), json::object{{"query", given}}));
    EXPECT_EQ(fake_->query->query, used) << json::serialize(given);
  }
  ASSERT_TRUE(run(std::string("knowledge.search")));
  EXPECT_EQ(fake_->query->query, "Draw a cat");
  // 7 is neither missing, null nor blank, so the prompt does not replace it and the record reader
  // refuses it. Comparing find() with 0 pins only the start of the message and leaves the reader's
  // own wording free.
  EXPECT_EQ(run(std::string("knowledge.search"), json::object{{"query", 7}}).error().text().find(
                "解析 Knowledge query payload 失败: "),
            0u);
  EXPECT_EQ(run(std::string("knowledge.search"), json::object{{"topK", "x"}})
                .error()
                .text()
                .find("解析 Knowledge query payload 失败: "),
            0u);

  // Set before the refresh runs: the index status decides success, and the refresh run's id
  // becomes the outcome's reference.
  fake_->refresh_result.index.status = "ready";
  fake_->refresh_result.refresh_run.id = "refresh-1";
  auto refreshed = run(std::string("knowledge.refresh"));
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(fake_->ingest->title, "Cap");
  ASSERT_TRUE(run(std::string("knowledge.refresh"), json::object{{"title", "Notes"}}));
  EXPECT_EQ(fake_->ingest->title, "Notes");
  ASSERT_TRUE(run(std::string("knowledge.refresh"), json::object{{"title", " "}}));
  EXPECT_EQ(fake_->ingest->title, "Cap");
  EXPECT_EQ(refreshed->status, "success");
  EXPECT_EQ(refreshed->execution_ref_id, "refresh-1");
  EXPECT_EQ(refreshed->output.at("delivery").at("targets"), (json::array{"inbox"}));
  // Read-only mode refuses an ingest before anything is asked of the knowledge base.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  // Drops the request left by the refreshes above; otherwise the check that nothing was asked
  // would see the old one. Read-only mode stays on for the rest of this test, so the successful
  // refreshes have to come before it.
  fake_->ingest.reset();
  EXPECT_EQ(run(std::string("knowledge.ingest")).error().text(),
            "当前处于只读模式，已阻止写操作: knowledge.index_ingest");
  EXPECT_FALSE(fake_->ingest);
  // The bare prefix, a wrong letter case and an unknown operation are refused alike, with the name
  // repeated as given. Read-only mode is still on here, yet the answer is the unsupported name and
  // not the write refusal.
  for (std::string unsupported : {"knowledge.", "knowledge.Search", "knowledge.delete"}) {
    EXPECT_EQ(run(unsupported).error().text(), "不支持的 Knowledge 计划能力: " + unsupported);
  }
}

// A payload whose stored text names a key twice: the knowledge records read from that text
// refuse a doubled key of their own, keep a doubled key of a free member, and still take the
// task's prompt or title where the payload leaves the key missing, null or blank.
TEST_F(CapabilityTargetTest, AStoredPayloadThatNamesAKeyTwiceIsReadFromItsText) {
  struct Case {
    const char* ref;
    const char* stored;
    std::string outcome;  // the query or title handed on, or the start of the refusal
  };
  // A doubled "query", "title" or nested "text" belongs to a record and is refused, while the
  // doubled "k" sits in a free member and passes. One row starts with a space, so filling in the
  // prompt must not rely on the text opening with its brace.
  const Case cases[] = {
      {"knowledge.search", R"({"query":"cats","query":"dogs"})",
       "解析 Knowledge query payload 失败: duplicate field `query`"},
      {"knowledge.search", R"({"query":"dogs","sources":[{"text":"a","text":"b"}]})",
       "解析 Knowledge query payload 失败: duplicate field `text`"},
      {"knowledge.search", R"({"query":null,"retrievalPolicyJson":{"k":1,"k":2}})", "Draw a cat"},
      {"knowledge.search", R"( {"retrievalPolicyJson":{"k":1,"k":2}})", "Draw a cat"},
      {"knowledge.search", R"({"query":" ","retrievalPolicyJson":{"k":1,"k":2}})", "Draw a cat"},
      {"knowledge.search", R"({"query":"dogs","retrievalPolicyJson":{"k":1,"k":2}})", "dogs"},
      {"knowledge.refresh", R"({"title":"A","title":"B"})",
       "解析 Knowledge refresh payload 失败: duplicate field `title`"},
      {"knowledge.refresh", R"({"metadataJson":{"k":1,"k":2}})", "Cap"},
  };
  for (const Case& c : cases) {
    // Both requests are cleared, so the branches below can only pick up what this row sent.
    fake_->query.reset();
    fake_->ingest.reset();
    // The parsed value keeps one entry per key: {"query":"cats","query":"dogs"} parses to "dogs"
    // alone. Only the stored text still shows the repetition, so it is set beside the parsed
    // payload.
    task_.execution_payload_text = c.stored;
    auto got = run(std::string(c.ref), json::parse(c.stored));
    std::string outcome;
    if (!got) {
      // Cut to the expected length, so a refusal is compared by its start, whatever follows it.
      outcome = got.error().text().substr(0, c.outcome.size());
    } else if (fake_->query) {
      outcome = fake_->query->query;
    } else if (fake_->ingest) {
      outcome = fake_->ingest->title.value_or("");
    }
    EXPECT_EQ(outcome, c.outcome) << c.stored;
  }
}

TEST_F(CapabilityTargetTest, WithoutExecutorsEveryBranchFailsClearly) {
  // From here the fake is no longer called; the texts and rows checked below come from the
  // built-in services.
  install_scheduled_capability_services(nullptr);
  // The media runtime itself refuses a blank prompt; the target passes it on unchecked.
  task_.prompt = "  ";
  EXPECT_EQ(run(std::nullopt).error().text(), "媒体生成提示词不能为空");
  task_.prompt = "Draw a cat";
  // Knowledge queries reach the knowledge store itself, and an answer asked to be kept is kept
  // as a test run.
  auto searched = run(std::string("knowledge.search"), json::object{{"persistTestRun", true}});
  ASSERT_TRUE(searched) << searched.error().text();
  EXPECT_EQ(searched->execution_ref_kind, "knowledge_query");
  // The count is read as text. One row means this search alone was kept, and the next line shows
  // it was kept with the task's prompt as its query.
  EXPECT_EQ(storage::first_column_text("SELECT COUNT(*) FROM knowledge_test_runs"), "1");
  EXPECT_EQ(storage::first_column_text("SELECT query FROM knowledge_test_runs"), "Draw a cat");
  // Connection actions go to the pinned runner, which finds no connection "i".
  EXPECT_EQ(run(std::string("x"), json::object{{"targetInstanceId", "i"}}).error().text(),
            "未找到 capability=x 在当前 role/project/resource 范围内可用的连接授权");
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks

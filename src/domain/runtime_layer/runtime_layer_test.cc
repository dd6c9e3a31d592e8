// Plan stages as the dispatch runs them: the shared helpers, the skill runner against a skill
// folder on disk, and the dispatch's statuses, counts, approvals and failures.
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_test_support.h"
#include "domain/chat_office/office_writer.h"
#include "domain/runtime_layer/dispatch.h"
#include "domain/runtime_layer/presentation_stage.h"
#include "domain/runtime_layer/skill_runner.h"
#include "domain/runtime_layer/stage_results.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::runtime_layer {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Reports bad JSON as a non-fatal failure together with its text and carries on with JSON null.
// ASSERT macros cannot be used here, because they need a function that returns void.
bj::value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(bj::value());
}

// The keys are tried as serverId, id, name, and the first one present decides, even when its value
// is unusable. A blank serverId next to a good id therefore gives no server at all, and so does a
// numeric one next to a name.
TEST(StageHelpers, ServerIdTakesTheFirstPresentKeyOnly) {
  struct Case {
    const char* step;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"target":{"serverId":" fs ","id":"x"}})", "fs"},
      {R"({"target":{"serverId":"  ","id":"x"}})", std::nullopt},
      {R"({"target":{"serverId":7,"name":"x"}})", std::nullopt},
      {R"({"target":{"id":"a","name":"b"}})", "a"},
      {R"({"target":{"name":" b"}})", "b"},
      {R"({"target":"fs"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stage_target_server_id(parse(c.step)), c.want) << c.step;
}

// A blank text, a number and an envelope that is null rather than an object all count as no
// binding, so callers have a single absent case to handle.
TEST(StageHelpers, BindingTextIsTrimmedAndNonBlank) {
  bj::value envelope = parse(R"({"binding":{"roleId":" r1 ","projectId":"  ","n":3}})");
  EXPECT_EQ(envelope_binding_text(envelope, "roleId"), "r1");
  EXPECT_EQ(envelope_binding_text(envelope, "projectId"), std::nullopt);
  EXPECT_EQ(envelope_binding_text(envelope, "n"), std::nullopt);
  EXPECT_EQ(envelope_binding_text(nullptr, "roleId"), std::nullopt);
}

// Escaping does not recognise existing entities, so an ampersand that already starts one is
// escaped again. Truncation counts characters, not bytes, and adds the dots beyond the limit: four
// accented letters with a limit of 2 keep two letters plus "...".
TEST(StageHelpers, EscapeTruncateAndSlug) {
  EXPECT_EQ(escape_html("a&amp;<b>\"c'"), "a&amp;amp;&lt;b&gt;&quot;c&#39;");
  EXPECT_EQ(truncate_chars_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(truncate_chars_with_ellipsis("abcd", 3), "abc...");
  EXPECT_EQ(truncate_chars_with_ellipsis("éèêë", 2), "éè...");
  // Separators at the ends are dropped. When nothing remains, a fixed fallback keeps ids built
  // from the slug from having an empty part.
  EXPECT_EQ(runtime_layer_slug(" . . "), "runtime-layer");
  EXPECT_EQ(runtime_layer_slug("Deck Plan 2!"), "Deck-Plan-2");
  EXPECT_EQ(runtime_layer_slug("run_1/é"), "run_1");
  EXPECT_EQ(runtime_layer_slug("a/é/b"), "a---b");  // one "-" per character, not per byte
  // The limit is 80 characters before the dots, so a cut slug is 83 characters long and ends in
  // "...".
  EXPECT_EQ(runtime_layer_slug(std::string(81, 'x')), std::string(80, 'x') + "...");
}

// Catalog held in a map that the tests fill directly. Ids are lower-cased on lookup, so a skill
// registered with capitals would not be found through its normalized id.
class FolderCatalog final : public SkillCatalog {
 public:
  std::map<std::string, SkillEntry> skills;
  std::string normalize_skill_id(std::string_view id) override {
    std::string out(id);
    // The detour through unsigned char matters: tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  std::optional<std::string> office_skill_for_extension(std::string_view id) override {
    if (id == "pptx") return "office-slides";
    return std::nullopt;
  }
  Result<SkillEntry> resolve_skill_entry(std::string_view id) override {
    // An empty id and an unknown id fail with different texts, so tests can see that the runner
    // passes the catalog's own error through.
    if (id.empty()) return fail("技能 ID 无效");
    auto it = skills.find(std::string(id));
    if (it == skills.end()) return fail("技能不存在");
    return it->second;
  }
  // Fails on purpose. The inspection tests still expect success with an empty version list, which
  // shows that this failure is not fatal to an inspection.
  Result<std::vector<std::string>> list_skill_version_folders(const fs::path&) override {
    return fail("no versions");
  }
};

// Artifact store in a map keyed by artifact id. It builds preview and manifest paths under the
// root without writing files, so the root need not exist.
class MemoryArtifacts final : public LiveArtifactStore {
 public:
  explicit MemoryArtifacts(fs::path root) : root_(std::move(root)) {}
  // Public so that tests can look at the stored input, and clear it between table cases that would
  // reuse an id.
  std::map<std::string, NewLiveArtifact> created;
  Result<CreatedLiveArtifact> create_new_live_artifact(const NewLiveArtifact& a) override {
    // Refusing a known id is what lets the tests observe that a repeated run derives the same
    // artifact id.
    if (created.contains(a.artifact_id)) return fail("live artifact already exists");
    created.emplace(a.artifact_id, a);
    return CreatedLiveArtifact{a.artifact_id, root_ / a.artifact_id / "preview.html",
                               root_ / a.artifact_id / "manifest.json", a.title, a.kind};
  }

 private:
  fs::path root_;
};

// Skill folders are real directories under the test's temporary path, because the runner reads
// SKILL.md from disk; the catalog and artifact store stay in memory.
class SkillRunnerTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    // The base set-up comes first, as temp_path() is used right after it. The store's root depends
    // on that path, which is why the store is held by pointer and created here.
    TestEnvironment::SetUp();
    artifacts_ = std::make_unique<MemoryArtifacts>(temp_path() / "artifacts");
  }
  // Registers a skill and creates its folder. Passing nullopt leaves SKILL.md out, while a blank
  // string writes a blank file; the runner treats these differently. The angle brackets in the
  // name let tests see whether it is escaped in HTML.
  fs::path add_skill(std::string id, std::optional<std::string> skill_md, bool enabled = true) {
    fs::path folder = temp_path() / "skills" / id;
    fs::create_directories(folder);
    if (skill_md) nuvra::testing::write_file(folder / "SKILL.md", *skill_md);
    catalog_.skills[id] =
        SkillEntry{id, "Name <" + id + ">", "desc", {"t1", "t2"}, folder, enabled};
    return folder;
  }
  // The step id is fixed as "s1", and the default envelope text parses to JSON null, which stands
  // for a run without an envelope.
  RuntimeLayerStageResult run(std::string_view step, std::string_view envelope = "null") {
    return run_chat_skill(catalog_, *artifacts_, "s1", "nuvra.skill.runner", parse(step),
                          parse(envelope));
  }
  FolderCatalog catalog_;
  std::unique_ptr<MemoryArtifacts> artifacts_;
};

// Issues are findings, not errors: inspection succeeds for each of these skills. A missing file
// reports just that, a blank file reports both blankness and missing front matter, and blank lines
// ahead of the opening dashes are accepted.
TEST_F(SkillRunnerTest, InspectionIssues) {
  add_skill("missing", std::nullopt);
  add_skill("blank", " \n\t ");
  add_skill("front", "\n\n---\nname: x\n---\nbody");
  add_skill("plain", "just text");
  struct Case {
    const char* id;
    std::vector<std::string> issues;
  } cases[] = {
      {"missing", {"缺少 SKILL.md"}},
      {"blank", {"SKILL.md 为空", "未检测到 Frontmatter（建议补充 name/description）"}},
      {"front", {}},
      {"plain", {"未检测到 Frontmatter（建议补充 name/description）"}},
  };
  for (const Case& c : cases) {
    auto got = inspect_skill_package(catalog_, c.id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->issues, c.issues) << c.id;
    EXPECT_TRUE(got->version_folders.empty());
  }
  EXPECT_EQ(inspect_skill_package(catalog_, "nope").error().text(), "技能不存在");
  EXPECT_EQ(inspect_skill_package(catalog_, "").error().text(), "技能 ID 无效");
}

// The fake's alias lookup matches lower-case "pptx" exactly, so "PPTX" reaches office-slides only
// if the id is normalized before the alias is tried.
TEST_F(SkillRunnerTest, OfficeAliasAndCaseResolveTheBuiltInSkill) {
  add_skill("office-slides", "---\nx");
  auto got = inspect_skill_package(catalog_, "PPTX");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->skill.id, "office-slides");
}

// A non-text id, a blank id and a missing skill object share one message, while catalog errors
// keep their own. A blank SKILL.md is a mere finding during inspection but stops a run.
TEST_F(SkillRunnerTest, FailuresBecomeFailedStages) {
  // The content is good, so the disabled flag is the one reason left for this skill to fail.
  add_skill("off", "---\nfine", /*enabled=*/false);
  add_skill("blank", "   ");
  struct Case {
    const char* step;
    const char* message;
  } cases[] = {
      {R"({"skill":{"id":7}})", "skill runner missing skill id"},
      {R"({"skill":{"id":"  "}})", "skill runner missing skill id"},
      {R"({})", "skill runner missing skill id"},
      {R"({"skill":{"id":"ghost"}})", "技能不存在"},
      {R"({"skill":{"id":"off"}})", "skill is disabled"},
      {R"({"skill":{"id":"blank"}})", "skill has no SKILL.md content"},
  };
  for (const Case& c : cases) {
    RuntimeLayerStageResult r = run(c.step);
    EXPECT_EQ(r.status, "failed") << c.step;
    EXPECT_EQ(r.message, c.message) << c.step;
    EXPECT_TRUE(r.output_json.is_null());
  }
  // None of the failures got as far as publishing something.
  EXPECT_TRUE(artifacts_->created.empty());
}

TEST_F(SkillRunnerTest, PublishesOneArtifactPerSourceRun) {
  // Sized to pass the excerpt limit: 4 characters of front matter, 4100 letters and a 3-character
  // tag make 4107. The excerpt keeps 4000, which is the 4 plus 3996 letters, and then adds "...".
  add_skill("deck", "---\n" + std::string(4100, 'a') + "<b>");
  const char* envelope =
      R"({"binding":{"projectId":" p1 "},"run":{"runId":"run 7","threadId":"t1","assistantMessageId":"m1"}})";
  // The padded skill id must come out trimmed in both the output and the artifact id.
  RuntimeLayerStageResult r = run(R"({"skill":{"id":" deck "},"action":"open"})", envelope);
  ASSERT_EQ(r.status, "executed") << r.message;
  EXPECT_EQ(r.message, "Skill Runner loaded SKILL.md and created a normalized skill artifact");
  // The space in "run 7" turns into "-" in the artifact id, while the artifact's run_id field
  // checked below keeps the original text.
  const std::string id = "chat-run-7-skill-deck";
  // Comparing serialized text also pins the order of the keys, which comparing the JSON values
  // would not.
  EXPECT_EQ(bj::serialize(r.output_json),
            bj::serialize(bj::value{
                {"skillId", "deck"},
                {"skillName", "Name <deck>"},
                {"artifactId", id},
                {"previewPath", (temp_path() / "artifacts" / id / "preview.html").string()},
                {"manifestPath", (temp_path() / "artifacts" / id / "manifest.json").string()}}));
  const NewLiveArtifact& a = artifacts_->created.at(id);
  EXPECT_EQ(a.title, "Skill Runner: Name <deck>");
  EXPECT_EQ(a.project_id, "p1");
  EXPECT_EQ(a.session_id, "t1");
  EXPECT_EQ(a.turn_id, "m1");
  EXPECT_EQ(a.run_id, "run 7");
  const std::string excerpt(a.data.at("skillMarkdownExcerpt").as_string());
  EXPECT_EQ(excerpt, "---\n" + std::string(3996, 'a') + "...");
  EXPECT_EQ(a.data.at("action"), "open");
  // The step names no target workflow, and the data says so with an explicit null instead of
  // leaving the key out.
  EXPECT_TRUE(a.data.at("targetWorkflowId").is_null());
  EXPECT_NE(a.preview_html.find("<h1>Name &lt;deck&gt;</h1>"), std::string::npos);
  EXPECT_EQ(a.template_text.size(), 153u);

  // Same run and same skill give the same artifact id, although this step has no action. The store
  // refuses it, and its error text becomes the message of a failed stage.
  RuntimeLayerStageResult again = run(R"({"skill":{"id":"deck"}})", envelope);
  EXPECT_EQ(again.status, "failed");
  EXPECT_EQ(again.message, "live artifact already exists");
}

// With no run id to use, step id "s1" takes its place in both the artifact id and run_id; project,
// session and turn stay unset.
TEST_F(SkillRunnerTest, WithoutEnvelopeTheStepIdIsTheSourceRun) {
  add_skill("deck", "---\nx");
  RuntimeLayerStageResult r = run(R"({"skill":{"id":"deck"}})");
  ASSERT_EQ(r.status, "executed") << r.message;
  const NewLiveArtifact& a = artifacts_->created.at("chat-s1-skill-deck");
  EXPECT_EQ(a.run_id, "s1");
  EXPECT_FALSE(a.project_id || a.session_id || a.turn_id);
}

// The dispatch against a run held in memory.
class DispatchTest : public ::testing::Test {
 protected:
  // Wires the executors to small fakes that record what they receive. The lambdas and pointers
  // refer to members of the fixture, so ex_ is usable only while the fixture lives.
  void SetUp() override {
    ex_.skills = &catalog_;
    ex_.artifacts = &artifacts_;
    // Notes how many earlier results it was given before it may throw, so the count is visible
    // either way. A step with a "boom" key raises an exception, standing for a crash in the worker
    // rather than a returned failure.
    ex_.presentation = [this](PresentationStageInput in) {
      presentation_saw_ = in.previous_stages.size();
      if (in.step.as_object().contains("boom")) throw std::runtime_error("deck writer crashed");
      return stage_result(in.step_id, in.executor_contract, "executed", "deck ready");
    };
    // Echoes the arguments back, or the text "none" if there were none, so a test can tell from
    // the output what was passed on. The tool called "bad" returns an error.
    ex_.mcp_tool_call = [this](std::string_view server, std::string_view tool,
                               const std::optional<bj::value>& args) -> Result<bj::value> {
      calls_.push_back(std::string(server) + ":" + std::string(tool));
      if (tool == "bad") return fail("tool exploded");
      return bj::value{{"args", args.value_or(bj::value("none"))}};
    };
    ex_.mcp_resource_read = [](std::string_view,
                               const std::optional<std::string>& uri) -> Result<bj::value> {
      return bj::value(uri.value_or("no-uri"));
    };
    // Keeps the whole request for later checks and answers with distinct values per field, so a
    // mix-up in the mapped output would show.
    ex_.connection_action =
        [this](const ExecuteConnectionCapabilityInput& r) -> Result<ConnectorActionResult> {
      request_ = r;
      ConnectorActionResult result;
      result.status = "ok";
      result.message = "searched";
      result.capability_id = "web.search";
      result.route.route_id = "route-1";
      result.route.connector_id = "c1";
      result.output_json = bj::value{{"hits", 2}};
      return result;
    };
    // Knows "run-1" alone. Another id is a successful load that found nothing, which the dispatch
    // must turn into its own error.
    ex_.load_run = [this](std::string_view id) -> Result<std::optional<chat_store::ChatRunRecord>> {
      if (id != "run-1") return std::optional<chat_store::ChatRunRecord>();
      chat_store::ChatRunRecord run;
      run.run_id = "run-1";
      run.transport_meta_json = meta_;
      return std::optional(run);
    };
    // A refused write leaves written_ untouched, so written_ holding a value means the store
    // accepted it.
    ex_.update_transport_meta = [this](std::string_view, const bj::value& meta) -> Status {
      if (refuse_write_) return fail("chat_runs 不存在: run-1");
      written_ = meta;
      return ok();
    };
  }

  // Builds the transport metadata from two pieces of raw JSON: steps under normalizedIntent and
  // stages under routingPreflight, joined later by stepId. The doubled braces are fmt escapes. The
  // "keep" key lies outside the dispatch's section and lets tests check that unrelated data
  // survives.
  void plan(std::string_view steps, std::string_view stages) {
    meta_ = parse(fmt::format(
        R"({{"keep":1,"runEnvelope":{{"binding":{{"roleId":"r","projectId":"p"}},"run":{{"runId":"run-1"}}}},)"
        R"("nuvra":{{"normalizedIntent":{{"plan":{{"steps":{}}}}},"routingPreflight":{{"stages":{}}}}}}})",
        steps, stages));
  }

  // An empty approval list is passed as an unset optional, the form a call without approvals
  // takes. The default run id has spaces around it, so a dispatch that uses it also exercises
  // trimming.
  Result<RuntimeLayerDispatchRecord> dispatch(std::vector<std::string> approved = {},
                                              std::string run = " run-1 ") {
    RuntimeLayerDispatchChatRunInput in{run, std::nullopt};
    if (!approved.empty()) in.approved_stage_ids = approved;
    return dispatch_chat_run(in, ex_);
  }

  FolderCatalog catalog_;
  MemoryArtifacts artifacts_{"/nonexistent"};
  RuntimeLayerExecutors ex_;
  bj::value meta_;
  std::optional<bj::value> written_;
  bool refuse_write_ = false;
  std::vector<std::string> calls_;
  std::optional<ExecuteConnectionCapabilityInput> request_;
  // 99 marks a presentation executor that has not run; 0 would be ambiguous, since a first stage
  // really does see no earlier results.
  std::size_t presentation_saw_ = 99;
};

// Step a is a working tool call, b calls the failing tool, c has just an input for web search, d
// has neither target nor input, and e makes the presentation fake throw.
constexpr const char* kSteps =
    R"([{"id":"a","target":{"serverId":"fs","toolName":"read"},"input":{"arguments":{"p":1}}},)"
    R"({"id":"b","target":{"serverId":"fs","toolName":"bad"}},)"
    R"({"id":"c","input":{"q":"news"}},{"id":"d"},{"id":"e","boom":true}])";

// A failed stage is counted under skipped, so a lone failure reports "skipped" with counts 0, 0,
// 1. One executed stage beside a failed or unmatched one gives "partial", and a stage waiting for
// approval decides the status even when another has executed.
TEST_F(DispatchTest, StatusAndCountsFollowTheStages) {
  struct Case {
    const char* stages;
    const char* status;
    std::uint32_t executed, blocked, skipped;
  } cases[] = {
      {"[]", "skipped", 0, 0, 0},
      {R"([{"stepId":"a","executorContract":"nuvra.mcp.tool.call"}])", "executed", 1, 0, 0},
      {R"([{"stepId":"a","executorContract":"nuvra.mcp.tool.call"},{"stepId":"zz","executorContract":"x"}])",
       "partial", 1, 0, 1},
      {R"([{"stepId":"a","executorContract":"nuvra.mcp.tool.call"},{"stepId":"b","executorContract":"nuvra.mcp.tool.call"}])",
       "partial", 1, 0, 1},
      {R"([{"stepId":"b","executorContract":"nuvra.mcp.tool.call"}])", "skipped", 0, 0, 1},
      {R"([{"stepId":"a","executorContract":"nuvra.mcp.tool.call"},{"stepId":"d","executorContract":"nuvra.presentation.workflow.run","approval":{"required":true}}])",
       "blocked_pending_approval", 1, 1, 0},
  };
  for (const Case& c : cases) {
    plan(kSteps, c.stages);
    auto got = dispatch();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, c.status) << c.stages;
    EXPECT_EQ(got->executed_count, c.executed) << c.stages;
    EXPECT_EQ(got->blocked_count, c.blocked) << c.stages;
    EXPECT_EQ(got->skipped_count, c.skipped) << c.stages;
    EXPECT_EQ(got->run_id, "run-1");
    ASSERT_TRUE(written_) << c.stages;
    // written_ still holds the previous case's value until a new write, so matching it against
    // this case's record proves that this dispatch stored its own result.
    EXPECT_EQ(written_->at("nuvra").at("runtimeLayerDispatch"), to_json_value(*got));
    EXPECT_EQ(written_->at("keep"), 1);  // the other keys go back as read
  }
}

// Approvals are compared without trimming or case folding: " d" and "D" do not release stage d.
// The requirement itself has to be the boolean true.
TEST_F(DispatchTest, ApprovalIsByExactStepId) {
  plan(
      kSteps,
      R"([{"stepId":"d","executorContract":"nuvra.presentation.workflow.run","approval":{"required":true}},)"
      R"({"stepId":"a","executorContract":"nuvra.mcp.tool.call","approval":{"required":"true"}}])");
  auto blocked = dispatch({" d", "D"});
  ASSERT_TRUE(blocked) << blocked.error().text();
  EXPECT_EQ(blocked->stages[0].status, "blocked_pending_approval");
  EXPECT_EQ(blocked->stages[1].status, "executed");  // a text "true" requires nothing
  EXPECT_EQ(presentation_saw_, 99u);                 // a blocked stage never runs

  // Dispatching the same plan again with the exact id runs the stage. It sees 0 earlier results
  // because it is first in the list.
  auto approved = dispatch({"d"});
  ASSERT_TRUE(approved) << approved.error().text();
  EXPECT_EQ(approved->status, "executed");
  EXPECT_EQ(approved->stages[0].message, "deck ready");
  EXPECT_EQ(presentation_saw_, 0u);
}

// One plan covers success, failure and skip across the contracts, and the later rows show that a
// failed stage does not stop the ones after it. Padded step ids and contracts come back trimmed. A
// stage without a step id is skipped with its contract left blank, even though the plan gave one.
TEST_F(DispatchTest, StageResultsOfEachExecutor) {
  plan(kSteps, R"([{"stepId":" a ","executorContract":"  nuvra.mcp.tool.call "},)"
               R"({"executorContract":"nuvra.mcp.tool.call"},)"
               R"({"stepId":"d","executorContract":"nuvra.mcp.tool.call"},)"
               R"({"stepId":"d","executorContract":"nuvra.mcp.resource.read"},)"
               R"({"stepId":"a","executorContract":"nuvra.mcp.resource.read"},)"
               R"({"stepId":"c","executorContract":"nuvra.capability.web_search"},)"
               R"({"stepId":"e","executorContract":"nuvra.presentation.workflow.run"},)"
               R"({"stepId":"d","executorContract":"nuvra.unknown"},)"
               R"({"stepId":"d","executorContract":"nuvra.skill.runner"}])");
  auto got = dispatch();
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> seen;
  // Joins the fields into one text per stage, so a mismatch prints the complete list in a single
  // comparison.
  for (const auto& s : got->stages)
    seen.push_back(s.step_id + "|" + s.executor_contract + "|" + s.status + "|" + s.message);
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "a|nuvra.mcp.tool.call|executed|MCP tool.call executed",
                "||skipped|stage missing stepId",
                "d|nuvra.mcp.tool.call|failed|MCP stage missing server id",
                "d|nuvra.mcp.resource.read|failed|MCP stage missing server id",
                "a|nuvra.mcp.resource.read|executed|MCP resource.read executed",
                "c|nuvra.capability.web_search|executed|searched",
                "e|nuvra.presentation.workflow.run|failed|chat.presentation_workflow_stage_worker_"
                "failed: deck writer crashed",
                "d|nuvra.unknown|skipped|executor contract is not connected to a native dispatcher",
                "d|nuvra.skill.runner|failed|skill runner missing skill id",
            }));
  EXPECT_EQ(bj::serialize(got->stages[0].output_json), R"({"args":{"p":1}})");
  // Step a names a server but no resource, so the read goes ahead with an unset uri and the fake
  // answers "no-uri".
  EXPECT_EQ(got->stages[4].output_json, "no-uri");
  // The connector's own output is nested under "output", next to the status and route that
  // produced it; a detail that was not set appears as null.
  EXPECT_EQ(
      bj::serialize(got->stages[5].output_json),
      R"({"status":"ok","capabilityId":"web.search","routeId":"route-1","connectorId":"c1","output":{"hits":2},"detail":null})");
  // Role and project come from the binding in the run envelope, and the request's input is the
  // step's input object passed through whole.
  ASSERT_TRUE(request_);
  EXPECT_EQ(request_->role_id, "r");
  EXPECT_EQ(request_->project_id, "p");
  ASSERT_TRUE(request_->invocation_context);
  EXPECT_EQ(request_->invocation_context->run_id, "run-1");
  EXPECT_EQ(request_->invocation_context->caller,
            connectors::service::ConnectionActionCaller::kChat);
  EXPECT_EQ(bj::serialize(*request_->input_json), R"({"q":"news"})");
  EXPECT_EQ(got->status, "partial");
}

// Absence and wrong shape have separate messages: a missing section is named as missing, whereas a
// present one without a usable array is told what it must be. Presence of both sections is checked
// first, since an empty normalizedIntent without routingPreflight reports the latter.
TEST_F(DispatchTest, PlanErrorsFailTheCallAndStoreNothing) {
  struct Case {
    const char* meta;
    const char* error;
  } cases[] = {
      {R"([])", "chat run 缺少 nuvra runtime layer metadata"},
      {R"({"nuvra":[]})", "chat run 缺少 nuvra runtime layer metadata"},
      {R"({"nuvra":{"routingPreflight":{"stages":[]}}})", "chat run 缺少 nuvra.normalizedIntent"},
      {R"({"nuvra":{"normalizedIntent":{}}})", "chat run 缺少 nuvra.routingPreflight"},
      {R"({"nuvra":{"normalizedIntent":"x","routingPreflight":{"stages":[]}}})",
       "nuvra.normalizedIntent.plan.steps must be an array"},
      {R"({"nuvra":{"normalizedIntent":{"plan":{"steps":[]}},"routingPreflight":{"stages":{}}}})",
       "nuvra.routingPreflight.stages must be an array"},
  };
  for (const Case& c : cases) {
    meta_ = parse(c.meta);
    auto got = dispatch();
    ASSERT_FALSE(got) << c.meta;
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_FALSE(written_);
  }
  EXPECT_EQ(dispatch({}, "  ").error().text(), "runId cannot be empty");
  // The id appears trimmed in the error, so the lookup was made with the trimmed form.
  EXPECT_EQ(dispatch({}, " other ").error().text(), "chat_runs 不存在: other");
  plan(kSteps, "[]");
  // The plan has no stages and cannot fail by itself, which leaves the refused write as the sole
  // cause. Its error is returned in place of the record.
  refuse_write_ = true;
  EXPECT_EQ(dispatch().error().text(), "chat_runs 不存在: run-1");
}

// The old record is replaced as a whole, without merging, and keeps its position ahead of "x".
// Metadata that is not an object at all is replaced by a new object, but an existing "nuvra" of
// another type, null included, is an error.
TEST(StoreDispatch, ReplacesTheEarlierRecordAndRefusesANonObjectSection) {
  RuntimeLayerDispatchRecord record;
  record.run_id = "r";
  record.status = "skipped";
  bj::value meta = parse(R"({"nuvra":{"runtimeLayerDispatch":{"old":true},"x":1}})");
  ASSERT_TRUE(store_runtime_layer_dispatch(meta, record));
  EXPECT_EQ(
      bj::serialize(meta),
      R"({"nuvra":{"runtimeLayerDispatch":{"schemaVersion":1,"runId":"r","status":"skipped","executedCount":0,"blockedCount":0,"skippedCount":0,"stages":[]},"x":1}})");
  bj::value not_object = "text";
  ASSERT_TRUE(store_runtime_layer_dispatch(not_object, record));
  EXPECT_TRUE(not_object.at("nuvra").is_object());
  bj::value bad = parse(R"({"nuvra":null})");
  EXPECT_EQ(store_runtime_layer_dispatch(bad, record).error().text(),
            "transportMetaJson.nuvra must be an object");
}

// Presentation stages with a writer that refuses (the PPTX fails at once, so no LibreOffice run
// is needed here) and a live artifact store in memory.
class PresentationStageTest : public nuvra::testing::TestEnvironment {
 protected:
  // Earlier results are default-constructed, which is enough because the stage uses just their
  // number.
  RuntimeLayerStageResult run(std::string_view step, std::string_view envelope = "null",
                              std::size_t previous = 0) {
    PresentationStageInput in{
        "deck-step", std::string(kPresentationContract), parse(step), parse(envelope), {}};
    in.previous_stages.resize(previous);
    return run_presentation_workflow_stage(writer_, artifacts_, in);
  }
  chat_office::test_support::RefusingWriter writer_;
  MemoryArtifacts artifacts_{"/deck-store"};
};

// Wrong type, missing and empty slide lists share one message; a fault in a single slide gives the
// other. The second bad-slide case puts a good slide first, so checking the first one alone would
// not be enough.
TEST_F(PresentationStageTest, SlideSourceProblemsFailWithTheirTexts) {
  struct Case {
    const char* step;
    std::string_view message;  // empty: the stage passes validation
  } cases[] = {
      {R"({})", kNoSlidesMessage},
      {R"({"input":{"slides":{}}})", kNoSlidesMessage},
      {R"({"input":{"slides":[]}})", kNoSlidesMessage},
      {R"({"input":{"slides":[{"title":"  "}]}})", kBadSlideMessage},
      {R"({"input":{"slides":[{"title":"ok"},{"bullets":["x"]}]}})", kBadSlideMessage},
      {R"({"input":{"slides":[{"title":"ok","bullets":"x"}]}})", kBadSlideMessage},
      {R"({"input":{"slides":[{"title":"ok","bullets":["x",2]}]}})", kBadSlideMessage},
      {R"({"input":{"slides":["ok"]}})", kBadSlideMessage},
      {R"({"input":{"slides":[{"title":"ok","bullets":[]}]}})", ""},
  };
  for (const Case& c : cases) {
    // Starts with an empty store, so the emptiness check below speaks for this case and not for an
    // earlier one.
    artifacts_.created.clear();
    RuntimeLayerStageResult r = run(c.step);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, "executed") << c.step << ": " << r.message;
    } else {
      EXPECT_EQ(r.status, "failed") << c.step;
      EXPECT_EQ(r.message, c.message) << c.step;
      EXPECT_TRUE(r.output_json.is_null()) << c.step;
      EXPECT_TRUE(artifacts_.created.empty()) << c.step;
    }
  }
}

// Covers the order of title sources and the run id fallbacks. A run id of "!!" leaves nothing
// after slugging and takes the slug's fallback, while a numeric run id is ignored and the step id
// is used.
TEST_F(PresentationStageTest, DeckTitleAndArtifactId) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string step_title;  // "-": no input.title
    std::string envelope;
    std::string title;
    std::string artifact_id;
  } cases[] = {
      {"-",
       R"({"run":{"runId":"run:42/a"},"text":{"visibleText":"  Quarterly\n  review   of Q3  "}})",
       "Quarterly review of Q3", "chat-run-42-a-presentation-workflow"},
      {"-", R"({"run":{"runId":"!!"},"text":{"visibleText":")" + hundred + R"("}})",
       hundred.substr(0, 80) + "...", "chat-runtime-layer-presentation-workflow"},
      {"  Board deck ", R"({"text":{"visibleText":"ignored"}})", "Board deck",
       "chat-deck-step-presentation-workflow"},
      {"   ", R"({"run":{"runId":7},"text":{"visibleText":" \n "}})", "Nuvra Presentation Workflow",
       "chat-deck-step-presentation-workflow"},
      {"-", "null", "Nuvra Presentation Workflow", "chat-deck-step-presentation-workflow"},
  };
  for (const Case& c : cases) {
    // Needed here: the last three cases all derive their artifact id from the step id, so without
    // clearing the second of them would be refused as a duplicate.
    artifacts_.created.clear();
    bj::object input{{"slides", bj::array{bj::object{{"title", "Q3"}}}}};
    // "-" leaves the key out, whereas the blank title in the table is really sent; both must fall
    // through to the next title source.
    if (c.step_title != "-") input["title"] = c.step_title;
    RuntimeLayerStageResult r = run(bj::serialize(bj::object{{"input", input}}), c.envelope);
    ASSERT_EQ(r.status, "executed") << c.envelope << ": " << r.message;
    EXPECT_EQ(r.output_json.at("title"), c.title.c_str()) << c.envelope;
    EXPECT_EQ(r.output_json.at("artifactId"), c.artifact_id.c_str()) << c.envelope;
    EXPECT_EQ(artifacts_.created.at(c.artifact_id).title, c.title);
  }
}

// The slides carry a "notes" key the renderer ignores, and the workflow id is a number, so the
// checks can tell copied data from converted data.
TEST_F(PresentationStageTest, TheDeckArtifactAndTheOutcome) {
  const char* step =
      R"({"workflowId":7,"input":{"title":"Plan","slides":[{"title":"One","bullets":["a"],"notes":"n"},{"title":"Two","layout":"title"}]}})";
  const char* envelope =
      R"({"binding":{"projectId":" p1 "},"run":{"runId":"r1","threadId":"t1","assistantMessageId":"m1"}})";
  RuntimeLayerStageResult r = run(step, envelope, 2);
  ASSERT_EQ(r.status, "executed") << r.message;
  EXPECT_EQ(r.step_id, "deck-step");
  EXPECT_EQ(r.executor_contract, "nuvra.presentation.workflow.run");
  EXPECT_EQ(r.message,
            "Rendered supplied slide source as an HTML Deck; visual review has not been performed");

  // Expected gate and exports are built once and reused for the outcome, the data and the
  // metadata, which must agree with each other.
  const bj::value gate = parse(
      R"({"pass":true,"stage":"source_structure_gate","slideCount":2,"contentSource":"explicit_slides",)"
      R"("modelGenerated":false,"visualVerified":false,"warnings":["visual_review_not_performed"],)"
      R"("checks":["explicit_slide_source","slide_titles_and_bullet_types"]})");
  // The writer refused: the PPTX fails plainly and the PDF waits for it; the stage goes on.
  const bj::value exports = parse(
      R"([{"format":"pptx","status":"failed","role":"derivative_export","message":"office writer refused: disk full"},)"
      R"({"format":"pdf","status":"blocked","role":"derivative_export","message":"PDF export requires a ready PPTX derivative."}])");
  // Compares JSON values rather than text, so key order does not matter here.
  EXPECT_EQ(
      r.output_json,
      parse(
          R"({"artifactId":"chat-r1-presentation-workflow","title":"Plan","kind":"live_document",)"
          R"("documentFormat":"html_deck_v1","previewPath":"/deck-store/chat-r1-presentation-workflow/preview.html",)"
          R"("manifestPath":"/deck-store/chat-r1-presentation-workflow/manifest.json",)"
          R"("primaryPreview":"html_deck_v1","exportDerivatives":)" +
          bj::serialize(exports) + R"(,"qualityGate":)" + bj::serialize(gate) + "}"));

  const NewLiveArtifact& a = artifacts_.created.at("chat-r1-presentation-workflow");
  EXPECT_EQ(a.kind, "live_document");
  EXPECT_EQ(a.workspace, "local");
  EXPECT_EQ(a.project_id, "p1");
  EXPECT_EQ(a.session_id, "t1");
  EXPECT_EQ(a.run_id, "r1");
  EXPECT_EQ(a.turn_id, "m1");
  EXPECT_EQ(a.template_kind, "html_deck_v1");
  EXPECT_EQ(a.template_text.size(), 196u);
  EXPECT_EQ(a.template_text, presentation_artifact_template());
  // The preview must be exactly what the renderer gives for the final title and the step's slides.
  EXPECT_EQ(a.preview_html,
            render_deck_html("Plan", parse(step).at("input").at("slides").as_array()));
  // "notes" does not reach the page but is kept in the stored slides.
  EXPECT_EQ(
      a.data,
      parse(
          R"({"title":"Plan","slides":[{"title":"One","bullets":["a"],"notes":"n"},)"
          R"({"title":"Two","layout":"title"}],"primaryPreview":"html_deck_v1","exportDerivatives":)" +
          bj::serialize(exports) + R"(,"qualityGate":)" + bj::serialize(gate) + "}"));
  // The number 7 comes from the step, and 2 is the count of earlier results passed in. The
  // metadata further down has its own fixed workflowId text.
  EXPECT_EQ(
      a.sources,
      parse(R"({"kind":"runtime_layer_dispatch","stepId":"deck-step","workflowId":7,)"
            R"("priorOutcomeCount":2,"contentSource":"explicit_slides","modelGenerated":false})"));
  EXPECT_EQ(a.actions, parse(R"({"primary":"preview","exports":["pptx","pdf"]})"));
  EXPECT_EQ(
      a.provenance,
      parse(
          R"({"createdBy":"nuvra.backend.presentation.workflow.runner.v1","sourceRunId":"r1",)"
          R"("stepId":"deck-step","artifactFirst":true,"derivativeExportSource":"html_deck_slide_source"})"));
  EXPECT_EQ(
      a.metadata,
      parse(
          R"({"runtimeLayer":true,"workflowId":"presentation.workflow.run","primaryPreview":"html_deck_v1",)"
          R"("qualityGate":)" +
          bj::serialize(gate) +
          R"(,"projectDelivery":{"eligible":false,"source":"live_artifact_manifest","primaryPreview":"html_deck_v1"}})"));

  // The artifact id comes from the run: the same run's deck a second time is refused.
  RuntimeLayerStageResult again = run(step, envelope, 2);
  // The exports are attempted again before the store refuses the id, yet the result is a plain
  // failure with null output.
  EXPECT_EQ(again.status, "failed");
  EXPECT_EQ(again.message, "live artifact already exists");
  EXPECT_TRUE(again.output_json.is_null());
}

// Three ways of being absent lead to the same unset field: a blank project id, a thread id that is
// a number, and a message id that is not there.
TEST_F(PresentationStageTest, WithoutThreadOrProjectTheArtifactHasNone) {
  RuntimeLayerStageResult r =
      run(R"({"input":{"slides":[{"title":"Q3"}]}})",
          R"({"binding":{"projectId":"  "},"run":{"runId":"r2","threadId":4}})");
  ASSERT_EQ(r.status, "executed") << r.message;
  const NewLiveArtifact& a = artifacts_.created.at("chat-r2-presentation-workflow");
  EXPECT_FALSE(a.project_id || a.session_id || a.turn_id);
  EXPECT_EQ(a.sources.at("workflowId"), nullptr);
  EXPECT_EQ(a.sources.at("priorOutcomeCount"), 0);
}

// Called without prior validation, so the fallbacks show: the bullet 3 is dropped, and a title of
// 5 becomes "Slide". Index 3 is inactive, and the title layout switches the heading to h1.
TEST(DeckRendering, SlideSections) {
  EXPECT_EQ(
      render_deck_slide_section(
          parse(R"({"title":"A & <B>","kicker":"\"K\" 'q'","bullets":["x<y",3,"z&"]})"), 0),
      R"(<section class="slide" data-layout="content" data-nuvra-slide-index="0" data-active="true">)"
      R"(<div class="slide-head"><div class="kicker">&quot;K&quot; &#39;q&#39;</div><h2>A &amp; &lt;B&gt;</h2></div>)"
      R"(<ul><li>x&lt;y</li><li>z&amp;</li></ul><div class="footer"><span>Nuvra Runtime Layer</span>)"
      R"(<span>content</span></div></section>)");
  EXPECT_EQ(
      render_deck_slide_section(parse(R"({"title":5,"layout":"title"})"), 3),
      R"(<section class="slide" data-layout="title" data-nuvra-slide-index="3" data-active="false">)"
      R"(<div class="slide-head"><div class="kicker">Nuvra</div><h1>Slide</h1></div><ul></ul>)"
      R"(<div class="footer"><span>Nuvra Runtime Layer</span><span>title</span></div></section>)");
  // A quote in the layout would otherwise close the attribute it is written into.
  EXPECT_NE(render_deck_slide_section(parse(R"({"title":"x","layout":"a\"b"})"), 1)
                .find(R"(data-layout="a&quot;b")"),
            std::string::npos);
}

TEST(DeckRendering, TheDeckPage) {
  const bj::array slides = parse(R"([{"title":"One"},{"title":"Two"}])").as_array();
  const std::string html = render_deck_html("Q3 <draft>", slides);
  EXPECT_TRUE(html.starts_with("<!doctype html>"));
  EXPECT_TRUE(html.ends_with("</html>"));
  EXPECT_NE(html.find("<title>Q3 &lt;draft&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find(R"(<div class="deck-title">Q3 &lt;draft&gt;</div>)"), std::string::npos);
  EXPECT_NE(
      html.find(
          R"(<nav class="deck-nav" aria-label="Slides">)"
          R"(<button type="button" data-deck-slide="0" aria-label="Go to slide 1">1</button>)"
          R"(<button type="button" data-deck-slide="1" aria-label="Go to slide 2">2</button></nav>)"),
      std::string::npos);
  EXPECT_NE(html.find(R"(data-nuvra-format="html_deck_v1")"), std::string::npos);
  EXPECT_NE(html.find("data-deck-action=\"prev\" aria-label=\"Previous slide\">\u2039</button>"),
            std::string::npos);
  EXPECT_NE(html.find("data-deck-action=\"next\" aria-label=\"Next slide\">\u203a</button>"),
            std::string::npos);
  EXPECT_NE(html.find(R"(Slide <span data-deck-current>1</span> / 2</div>)"), std::string::npos);
  // Sections follow the slide order with one line feed between them.
  EXPECT_NE(html.find(render_deck_slide_section(slides[0], 0) + "\n" +
                      render_deck_slide_section(slides[1], 1)),
            std::string::npos);
  // Exactly one section may start active. The search text includes the tag end and the div after
  // it, because the stylesheet in the same page also contains the bare attribute text.
  std::size_t active = 0;
  for (std::size_t at = 0; (at = html.find(R"(data-active="true"><div)", at)) != std::string::npos;
       ++at) {
    ++active;
  }
  EXPECT_EQ(active, 1u);
}

// The elements are an object, a string and null, which shows that just the array's length is used.
// With first_index 1 the first button targets 1 and is labelled 2.
TEST(DeckNavigation, OneNumberedButtonPerSlide) {
  const bj::array three = {bj::object{}, "anything", nullptr};
  const std::vector<std::string> buttons = deck_slide_nav_buttons(three);
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[2],
            R"(<button type="button" data-deck-slide="2" aria-label="Go to slide 3">3</button>)");
  EXPECT_EQ(deck_slide_nav_buttons(three, 1)[0],
            R"(<button type="button" data-deck-slide="1" aria-label="Go to slide 2">2</button>)");
}

}  // namespace
}  // namespace nuvra::domain::runtime_layer

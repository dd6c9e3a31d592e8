// A personal brief node through the dispatcher: the two actions with this attempt's keys under
// their pinned grants, the brief stored as a live document and delivered, and every refusal one
// public text on the failed capability run, stopping before what comes after it.
#include "commands/workflow/personal_brief_route.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "utils/json_writer.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;
namespace svc = domain::connectors::service;
namespace la = domain::live_artifacts;
namespace el = domain::execution_ledger;
namespace fs = std::filesystem;

// Builds one mail in the shape the snapshot check accepts. The sourceRef is put together from the
// same thread and id, so the two cannot disagree, and the date 1772870400000 is 08:00 UTC, one
// hour before the observedAt that brief_snapshot() sets.
bj::object brief_mail(std::string thread, std::string id, std::string text) {
  return bj::object{{"threadId", thread},
                    {"messageId", id},
                    {"historyId", "h" + id},
                    {"internalDate", "1772870400000"},
                    {"sourceRef", "gmail:app:gmail:" + thread + ":" + id},
                    {"text", text},
                    {"subject", "Subject"},
                    {"bodyComplete", true},
                    {"headersComplete", true}};
}

// The scope as the brief's binding holds it and as the mail read must receive it. It carries no
// instanceId or resourceId; those belong to the scope that comes back inside a snapshot.
bj::object brief_scope() {
  return bj::object{{"inputMode", "inbox_triage"},
                    {"accountEmail", "me@example.com"},
                    {"threadIds", bj::array()},
                    {"lookbackDays", 7},
                    {"maxMessages", 20}};
}

// What the fake mail read returns: the requested scope with the instance and mailbox added, and
// one mail. The added ids are those of the gmail connection set in SetUp, so a change to one side
// needs the same change on the other.
bj::value brief_snapshot() {
  bj::object s = brief_scope();
  s["instanceId"] = "app:gmail";
  s["resourceId"] = "app:gmail:mailbox:me";
  return bj::object{
      {"schemaVersion", 1},
      {"scope", s},
      {"observedAt", "2026-03-07T09:00:00Z"},
      {"coverage", "complete"},
      {"writeOperation", false},
      {"attachmentsRead", false},
      {"issues", bj::array()},
      {"emptyScopeConfirmed", false},
      {"messages", bj::array{brief_mail("a1", "b1", "The invoice of March is due on Friday")}}};
}

// An analysis that passes. Its one item cites the only mail of brief_snapshot() by its exact
// sourceRef and says the matter in other words, so the echo guard finds nothing to refuse.
constexpr std::string_view kGoodAnalysis =
    R"({"items":[{"kind":"fact","text":"A bill is due","reason":"Deadline","nextStep":"Pay it",)"
    R"("sourceRefs":["gmail:app:gmail:a1:b1"]}],"uncertainties":[]})";
// The same item, except that its text repeats the whole body of the mail. The citation is still
// valid, so the refusal comes from the echo guard and not from the analysis rules.
constexpr std::string_view kEchoAnalysis =
    R"({"items":[{"kind":"fact","text":"The invoice of March is due on Friday","reason":"x",)"
    R"("nextStep":"Pay it","sourceRefs":["gmail:app:gmail:a1:b1"]}],"uncertainties":[]})";

// The agent services reduced to what the route needs: the role scope passes, no preference is
// stored, and a session exists unless a test sets no_session. The route holds a plain pointer to
// this object, which is why the fixture owns it as a member.
class BriefAgents final : public PersonalAgentServices {
 public:
  Status check_personal_agent_role_scope(storage::Connection&, const std::optional<std::string>&,
                                         const std::optional<std::string>&, bool) const override {
    return ok();
  }
  Result<std::optional<PersonalAgentPreference>> load_personal_agent_preference(
      storage::Connection&, const std::optional<std::string>&,
      const std::optional<std::string>&) const override {
    return std::optional<PersonalAgentPreference>();
  }
  Result<std::string> get_personal_agent_session(std::string_view,
                                                 std::string_view) const override {
    if (no_session) return fail("no session");
    return std::string("agent-session");
  }
  bool no_session = false;
};

// One call to run_action as it arrived. It is taken down before anything in the fake can fail, so
// a refused or failing action still counts as sent.
struct SentAction {
  std::string capability;
  std::string key;
  std::string grant;
  bj::value input;
};

// Drives run_personal_brief_route through the real dispatcher and a database, with each service of
// the route replaced by a lambda. The lambdas read the fixture's members at call time, so a test
// may change prepared_, analysis_ or a failure switch after SetUp and before dispatch().
class PersonalBriefRoute : public caps::testing::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    // Needs the database that the base SetUp prepares, so it must come after that call.
    start_brief_run();
    node_ = caps::testing::capability_node("private-brief", "chat.generate");

    prepared_.project_id = "p1";
    prepared_.role_id = "r1";
    prepared_.binding.source = brief_scope();
    prepared_.binding.preference = "standard";
    prepared_.binding.preference_version = "v1";
    prepared_.binding.locale = "en";
    // The grant ids g1 and grant-model are what the tests later look for in the sent actions. The
    // model connection also carries a fifth value, which the gmail connection leaves empty.
    prepared_.binding.connections.gmail = {"app:gmail", "app:gmail:mailbox:me", "g1", "t1", {}};
    prepared_.binding.connections.model = {"app:acme", "app:acme:model:m1", "grant-model", "t1",
                                           "sha256:abc"};

    s_.personal_agents = &agents_;
    // Counts each preparation the route asks for and fails from the chosen one onward. With
    // prepare_fails_at_ at 6, calls one to five hand out a copy of prepared_, and the sixth and
    // later ones return prepare_error_.
    s_.prepare = [this](const domain::workflow::WorkflowNode&, const domain::workflow::WorkflowRun&)
        -> Result<std::optional<PreparedPersonalBriefRun>> {
      ++prepared_calls_;
      if (prepare_fails_at_ && prepared_calls_ >= *prepare_fails_at_) return fail(prepare_error_);
      return std::optional<PreparedPersonalBriefRun>(prepared_);
    };
    // Notes the capability before deciding, so checked_ also shows the check that refused. The
    // error text holds a detail that must not come out of the dispatcher; the refusal test expects
    // only the public code.
    s_.check_action = [this](const PreparedPersonalBriefRun&, std::string_view capability) {
      checked_.emplace_back(capability);
      if (refused_check_ == capability) return Status(fail("route changed: secret detail"));
      return ok();
    };
    // Stands in for the pinned runner. The order matters: the action is recorded, the pin is
    // compared with the grant the request asks for, the brief is prepared again through
    // revalidate, and only then may the action fail or answer. A failed revalidation therefore
    // ends the action after it was counted.
    s_.run_action =
        [this](svc::ExecuteConnectionCapabilityInput in, const svc::PrivateBriefConnectionPin& pin,
               std::function<Status()> revalidate) -> Result<svc::ConnectorActionResult> {
      sent_.push_back({in.capability_id, in.invocation_context->idempotency_key.value_or(""),
                       in.invocation_context->required_grant_id.value_or(""), *in.input_json});
      EXPECT_EQ(pin.grant_id, in.invocation_context->required_grant_id.value_or(""));
      NUVRA_TRY(revalidate());
      if (failing_action_ == in.capability_id) return fail("provider said: raw mail text");
      svc::ConnectorActionResult result;
      result.capability_id = in.capability_id;
      result.status = "completed";
      result.output_json = in.capability_id == "message.read"
                               ? brief_snapshot()
                               : bj::value(bj::object{{"text", analysis_}});
      return result;
    };
    // Keeps the input before it can fail, so written_ says that a write was tried, not that it
    // succeeded. On success it puts both files on disk, and the record it returns points at them.
    s_.write_artifact =
        [this](const la::LiveArtifactCreateInput& in) -> Result<la::LiveArtifactRecord> {
      written_ = in;
      if (write_fails_) return fail("disk full");
      const fs::path folder = temp_path() / "brief";
      fs::create_directories(folder);
      std::ofstream(folder / "manifest.json") << "{}";
      std::ofstream(folder / "preview.html") << "<p>brief</p>";
      la::LiveArtifactRecord r;
      r.artifact_id = *in.artifact_id;
      r.workspace_id = "local";
      r.project_id = in.project_id;
      r.run_id = in.run_id;
      r.session_id = in.session_id;
      r.kind = in.kind;
      r.title = in.title;
      r.status = "ready";
      r.manifest_path = (folder / "manifest.json").string();
      r.preview_path = (folder / "preview.html").string();
      return r;
    };
    // Answers with stored_artifact_ whatever id is asked for. It is empty by default, which the
    // route sees as a brief not stored yet.
    s_.load_artifact = [this](std::string_view) -> Result<std::optional<la::LiveArtifactRecord>> {
      return stored_artifact_;
    };
    // Joins artifact and run id as "artifact@run" and records them before a possible failure, so
    // delivered_ counts tries as well.
    s_.deliver = [this](const la::LiveArtifactRecord& a, const PreparedPersonalBriefRun&,
                        std::string_view run_id) -> Status {
      delivered_.push_back(a.artifact_id + "@" + std::string(run_id));
      if (deliver_fails_) return fail("thread gone");
      return ok();
    };
  }

  // The execution run of `run_`, running, of the brief's project and role.
  void start_brief_run() {
    el::NewExecutionRun r;
    r.id = run_.id;
    r.kind = el::ExecutionRunKind::kWorkflow;
    r.owner_kind = "workflow_run";
    r.owner_id = run_.id;
    r.project_id = "p1";
    r.role_id = "r1";
    // The run is created as queued and then moved to running by a direct UPDATE, without passing
    // through the ledger's own state changes.
    r.initial_state = el::ExecutionRunState::kQueued;
    ASSERT_TRUE(el::create_execution_run(db_, r));
    exec(fmt::format("UPDATE execution_runs SET state = 'running' WHERE id = '{}'", run_.id));
  }

  // Sends the node through the dispatcher with the fake services behind the personal brief route.
  // The dispatcher's own preparation is a separate lambda that gives only project and role, so it
  // does not add to prepared_calls_.
  caps::CapabilityStepResult dispatch(std::uint32_t attempt = 1) {
    caps::CapabilityDispatchServices d;
    d.prepare_personal_brief = [](const domain::workflow::WorkflowNode&,
                                  const domain::workflow::WorkflowRun&) {
      return std::expected<std::optional<caps::PreparedPersonalBrief>, caps::CapabilityStepError>(
          caps::PreparedPersonalBrief{std::string("p1"), std::string("r1")});
    };
    d.routes.emplace(std::string(caps::route_key::kPersonalBrief),
                     [this](const caps::CapabilityCallContext& ctx) {
                       return run_personal_brief_route(s_, ctx);
                     });
    static const bj::value empty = bj::object();
    return caps::dispatch_workflow_capability(db_, d, {node_, run_, approvals_, empty, attempt});
  }

  // Reads back the newest capability run, with the higher id winning when two share a creation
  // time. The refusal test dispatches once per case into the same database, so older rows are
  // present there.
  caps::CapabilityRunRecord only_run() {
    auto st = db_.prepare("SELECT id FROM capability_runs ORDER BY created_at DESC, id DESC");
    EXPECT_TRUE(st);
    auto step = st->step();
    EXPECT_TRUE(step && *step == storage::StepResult::kRow);
    return stored(st->column_text(0));
  }

  // Puts the switches and records back between the cases of one test. It must run before a case
  // arranges its failure, or it would wipe it. stored_artifact_ and prepare_error_ are left alone,
  // so a case that changes either has to restore it itself.
  void reset_case() {
    prepared_calls_ = 0;
    prepare_fails_at_.reset();
    checked_.clear();
    refused_check_.clear();
    failing_action_.clear();
    analysis_ = std::string(kGoodAnalysis);
    sent_.clear();
    written_.reset();
    write_fails_ = deliver_fails_ = false;
    delivered_.clear();
    agents_.no_session = false;
    prepared_.binding.locale = "en";
  }

  // Lists the brief's events of the current run in the order they were inserted, each as the type,
  // a space and the payload. COALESCE is needed because joining a NULL payload in SQL would make
  // the whole text NULL.
  std::vector<std::string> ledger_events() {
    std::vector<std::string> out;
    auto st = db_.prepare(fmt::format(
        "SELECT event_type || ' ' || COALESCE(payload_json, '') FROM execution_events WHERE "
        "run_id = '{}' AND event_type LIKE 'workflow.personal_brief.%' ORDER BY rowid",
        run_.id));
    EXPECT_TRUE(st);
    while (st) {
      auto step = st->step();
      if (!step || *step != storage::StepResult::kRow) break;
      out.push_back(st->column_text(0));
    }
    return out;
  }

 public:
  domain::workflow::WorkflowNode node_;
  PreparedPersonalBriefRun prepared_;
  PersonalBriefRouteServices s_;
  BriefAgents agents_;
  int prepared_calls_ = 0;
  // Counted from one; empty means that no preparation fails.
  std::optional<int> prepare_fails_at_;
  std::string prepare_error_ = "personal_brief_scope_or_method_changed";
  std::vector<std::string> checked_;
  std::string refused_check_;
  std::string failing_action_;
  std::string analysis_{kGoodAnalysis};
  std::vector<SentAction> sent_;
  std::optional<la::LiveArtifactCreateInput> written_;
  std::optional<la::LiveArtifactRecord> stored_artifact_;
  bool write_fails_ = false;
  bool deliver_fails_ = false;
  std::vector<std::string> delivered_;
};

TEST_F(PersonalBriefRoute, ABriefNodeReadsComposesStoresAndDelivers) {
  auto out = dispatch();
  ASSERT_TRUE(out) << out.error().code << ": " << out.error().message;

  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].capability, "message.read");
  EXPECT_EQ(sent_[0].key, "personal-brief:run-1:private-brief:1:message.read");
  EXPECT_EQ(sent_[0].grant, "g1");
  EXPECT_EQ(sent_[0].input, brief_scope());
  EXPECT_EQ(sent_[1].capability, "chat.generate");
  EXPECT_EQ(sent_[1].key, "personal-brief:run-1:private-brief:1:chat.generate");
  EXPECT_EQ(sent_[1].grant, "grant-model");
  const auto& messages = sent_[1].input.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  // The model's user message is the snapshot as compact JSON and nothing else; the instructions
  // stay in the system message.
  EXPECT_EQ(messages[0].at("role"), "system");
  EXPECT_EQ(std::string(messages[1].at("content").as_string()),
            nuvra::json::write(brief_snapshot()));
  // Both checks ran before the read and again after the model.
  EXPECT_EQ(checked_, (std::vector<std::string>{"message.read", "chat.generate", "message.read",
                                                "chat.generate"}));

  ASSERT_TRUE(written_);
  EXPECT_EQ(*written_->artifact_id, personal_brief_artifact_id("run-1", "private-brief"));
  EXPECT_EQ(written_->title, "Private Email Brief");
  EXPECT_EQ(written_->kind, "live_document");
  EXPECT_EQ(written_->document_format, std::optional<std::string>("markdown"));
  EXPECT_EQ(written_->session_id, std::optional<std::string>("agent-session"));
  const bj::value& meta = *written_->metadata_json;
  EXPECT_EQ(meta.at("artifactContractId"), "personal_morning_brief");
  EXPECT_EQ(meta.at("preferenceVersion"), "v1");
  EXPECT_EQ(meta.at("modelResourceRef"), "app:acme:model:m1");
  EXPECT_EQ(meta.at("workflowRunId"), "run-1");
  // The sources stored with the document are the same versions its provenance names.
  EXPECT_EQ(*written_->sources_json, written_->provenance_json->at("sourceVersions"));
  EXPECT_EQ(written_->provenance_json->at("rawSourceIncluded"), false);
  EXPECT_NE(std::string(written_->data_json->at("markdown").as_string()).find("A bill is due"),
            std::string::npos);
  // No mail text is stored with the brief.
  EXPECT_EQ(nuvra::json::write(*written_->data_json).find("invoice of March"), std::string::npos);
  ASSERT_EQ(delivered_.size(), 1u);

  EXPECT_EQ(out->output.at("artifactId"), bj::value(written_->artifact_id->c_str()));
  ASSERT_EQ(out->artifacts.size(), 1u);
  const auto run = only_run();
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.metadata.at("workflowExecutorRoute"), "personal_brief");
  const auto events = ledger_events();
  // The order is part of the check: the preference is frozen first, and the validation result is
  // written once the analysis has been accepted.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("workflow.personal_brief.preference_frozen")) << events[0];
  EXPECT_TRUE(events[1].starts_with("workflow.personal_brief.validation")) << events[1];
  EXPECT_NE(events[1].find(R"("coverage":"complete")"), std::string::npos) << events[1];
}

TEST_F(PersonalBriefRoute, EveryRefusalIsOneTextAndStopsWhatFollows) {
  struct Case {
    const char* name;
    std::function<void(PersonalBriefRoute&)> arrange;
    const char* code;
    std::size_t actions;  // actions sent before the stop
    bool written;
  };
  // The cases follow the path of the route, and the two last columns show how far each one gets. A
  // bad locale is noticed after the mail read but before the model, so one action is sent. A
  // missing session stops the route after the model and before the write. A failed delivery leaves
  // a brief that is already written.
  const std::vector<Case> cases = {
      {"preparation refuses at entry", [](auto& t) { t.prepare_fails_at_ = 1; },
       "personal_brief_scope_or_method_changed", 0, false},
      {"method changed after the model", [](auto& t) { t.prepare_fails_at_ = 6; },
       "personal_brief_scope_or_method_changed", 2, false},
      {"a check refuses", [](auto& t) { t.refused_check_ = "chat.generate"; },
       "personal_brief_execution_unavailable", 0, false},
      {"mail read fails", [](auto& t) { t.failing_action_ = "message.read"; },
       "personal_brief_execution_unavailable", 1, false},
      {"model fails", [](auto& t) { t.failing_action_ = "chat.generate"; },
       "personal_brief_execution_unavailable", 2, false},
      {"locale", [](auto& t) { t.prepared_.binding.locale = "fr"; },
       "personal_brief_invalid_locale", 1, false},
      {"echo", [](auto& t) { t.analysis_ = std::string(kEchoAnalysis); },
       "personal_brief_source_echo_rejected", 2, false},
      {"no agent session", [](auto& t) { t.agents_.no_session = true; },
       "personal_brief_conversation_projection_unavailable", 2, false},
      {"artifact write", [](auto& t) { t.write_fails_ = true; },
       "personal_brief_artifact_unavailable", 2, true},
      {"delivery", [](auto& t) { t.deliver_fails_ = true; },
       "personal_brief_conversation_projection_unavailable", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh run for each case: the preference freezes once per run.
    run_.id = std::string("run-") + std::to_string(&c - cases.data() + 10);
    start_brief_run();
    reset_case();
    c.arrange(*this);
    auto out = dispatch();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().message, c.code);
    EXPECT_EQ(sent_.size(), c.actions);
    EXPECT_EQ(written_.has_value(), c.written);
    const auto run = only_run();
    EXPECT_EQ(run.status, "failed");
    EXPECT_EQ(run.error_message, std::optional<std::string>(c.code));
    EXPECT_EQ(run.output.at("errorCode"), c.code);
  }
}

TEST_F(PersonalBriefRoute, AFailedReadIsRecordedWithoutItsTextAndTheModelIsNotAsked) {
  failing_action_ = "message.read";
  ASSERT_FALSE(dispatch());
  ASSERT_EQ(sent_.size(), 1u);
  const auto events = ledger_events();
  // The failed read leaves its own event where a validation would otherwise stand. Its payload
  // names the phase but not the runner's error, which contains the words searched for below.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].starts_with("workflow.personal_brief.input_failed")) << events[1];
  EXPECT_NE(events[1].find(R"("phase":"gmail_read")"), std::string::npos);
  EXPECT_NE(events[1].find(R"("rawSourceIncluded":false)"), std::string::npos);
  EXPECT_EQ(events[1].find("raw mail text"), std::string::npos);
}

// Dispatches attempt 2 directly. The attempt number is the only part of the two keys that differs
// from the first test, so a retry is not taken for the earlier call.
TEST_F(PersonalBriefRoute, ALaterAttemptUsesItsOwnKeysAndTheChineseTitle) {
  prepared_.binding.locale = "zh-CN";
  ASSERT_TRUE(dispatch(2));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].key, "personal-brief:run-1:private-brief:2:message.read");
  EXPECT_EQ(sent_[1].key, "personal-brief:run-1:private-brief:2:chat.generate");
  ASSERT_TRUE(written_);
  EXPECT_EQ(written_->title, "私人邮件简报");
}

TEST_F(PersonalBriefRoute, ABriefAlreadyStoredForTheNodeIsDeliveredNotRewritten) {
  la::LiveArtifactRecord r;
  // The artifact id is made from run and node without the attempt, so attempt 2 finds what an
  // earlier attempt stored.
  r.artifact_id = personal_brief_artifact_id(run_.id, node_.id);
  r.project_id = "p1";
  r.run_id = run_.id;
  r.kind = "live_document";
  r.title = "Private Email Brief";
  const fs::path folder = temp_path() / "earlier";
  fs::create_directories(folder);
  std::ofstream(folder / "manifest.json") << "{}";
  std::ofstream(folder / "preview.html") << "x";
  r.manifest_path = (folder / "manifest.json").string();
  r.preview_path = (folder / "preview.html").string();
  stored_artifact_ = r;
  ASSERT_TRUE(dispatch(2));
  EXPECT_FALSE(written_);
  ASSERT_EQ(delivered_.size(), 1u);
  // No second freeze: only the validation event.
  const auto events = ledger_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("workflow.personal_brief.validation"));
}

}  // namespace
}  // namespace nuvra::commands::workflow

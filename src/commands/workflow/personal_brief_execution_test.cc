// Personal brief preparation against durable runs in a real ledger, with the work pack and
// personal agent services as doubles: the accepted run, each kind of drift, and the node
// result and input-failure event.
#include "commands/workflow/personal_brief_execution.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/workflow/workflow_execution_store.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
bj::value pe_json(std::string_view text) { return *nuvra::json::parse(text); }

// Hands back whatever instance holds and ignores the run id, so a test controls the answer by
// assigning the field.
class FakeWorkPacks final : public BriefWorkPackServices {
 public:
  Result<std::optional<BriefWorkPackInstance>> work_pack_instance_for_run(
      storage::Connection&, std::string_view) const override {
    return instance;
  }
  // Empty until make_run fills it, and overwritten by each later make_run, so it matches the
  // latest run and no earlier one.
  std::optional<BriefWorkPackInstance> instance;
};
// Replaces just the role scope check; the other services keep the base class behaviour.
class FakePersonalAgents final : public PersonalAgentServices {
 public:
  Status check_personal_agent_role_scope(storage::Connection&, const std::optional<std::string>&,
                                         const std::optional<std::string>& role,
                                         bool) const override {
    // Comparing whole optionals refuses an absent role as well as a different one. The project and
    // the flag play no part.
    if (role != std::optional<std::string>("role-1")) return fail("personal_agent_role_invalid");
    return ok();
  }
};

// The accepted baseline that the drift cases edit. Its inputMode, lookbackDays and maxMessages
// repeat the values in brief_node's metadata, so a change on either side can break the match. The
// fingerprint is "sha256:" plus 64 hex digits, the last six in upper case, so the accepted case
// also shows that upper-case hex passes.
const char* kBinding = R"({
  "source":{"inputMode":"inbox_triage","accountEmail":"me@example.com","threadIds":[],"lookbackDays":7,"maxMessages":20},
  "preference":"standard","preferenceVersion":"v1","locale":"en",
  "connections":{
    "gmail":{"instanceId":"app:gmail","resourceId":"app:gmail:mailbox:me","grantId":"g1","grantUpdatedAt":"t"},
    "model":{"instanceId":"ai-provider:x","resourceId":"m","grantId":"g2","grantUpdatedAt":"t",
             "modelDestinationFingerprint":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF"}}})";

// Builds runs that preparation accepts and lets a case spoil one part of them. make_run writes the
// run to the database and points the work pack double at a matching instance; outcome runs
// preparation and reduces its answer to a string that a case table can compare.
class PersonalBriefExecutionTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Clearing first means registration starts from an empty list whatever an earlier test left
    // behind; TearDown clears again for the next one.
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Plain pointers to fixture members, so an instance that make_run assigns later is seen
    // without setting services_ again.
    services_.work_packs = &work_packs_;
    services_.personal_agents = &agents_;
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // The id, as well as the metadata, is part of what preparation accepts: the "node renamed" case
  // changes nothing but the id and is refused.
  static wf::WorkflowNode brief_node() {
    wf::WorkflowNode n;
    n.id = "private-brief";
    n.type = "capability";
    n.name = "Brief";
    n.capability_id = "chat.generate";
    n.metadata = pe_json(
        R"({"personalBrief":{"schemaVersion":1,"goal":"gmail_morning_brief","inputMode":"inbox_triage","maxThreads":5,"lookbackDays":7,"maxMessages":20,"externalActions":[]}})");
    return n;
  }

  // The defaults describe a run that is accepted as it stands. A case edits one thing, and
  // make_run spreads it over the stored run, its definition snapshot and the work pack instance.
  struct Setup {
    wf::WorkflowNode node = brief_node();
    bj::value binding = pe_json(kBinding);
    std::string status = "running";
    std::string instance_status = "active";
    bool second_node = false;
    bool cancel = false;
  };

  // A durable run as the work pack start would make it, and the matching instance.
  wf::WorkflowRun make_run(const Setup& s) {
    // One test makes many runs in the same database, so each needs its own id: the first is
    // "run-1", the next "run-2".
    const std::string id = "run-" + std::to_string(++runs_);
    wf::WorkflowRunDetail detail;
    wf::WorkflowRun& run = detail.run;
    run.id = id;
    run.workflow_id = "wf-brief";
    run.project_id = "p1";
    run.status = s.status;
    run.started_at = "2026-03-07T09:00:00Z";
    run.definition_snapshot.id = "wf-brief";
    run.definition_snapshot.name = "Brief";
    run.definition_snapshot.nodes.push_back(s.node);
    if (s.second_node) {
      // A second copy of the brief node under another id, so what changes is the number of nodes
      // in the definition, not the shape of any of them.
      wf::WorkflowNode other = brief_node();
      other.id = "other";
      run.definition_snapshot.nodes.push_back(other);
    }
    // The binding goes into the run input here and into the instance's runtime snapshot below,
    // both from s.binding. An edited binding therefore still agrees with itself in both places,
    // and such a case tests the rules for the binding's content, not a mismatch between the
    // copies.
    run.input = bj::object{{"workPackSnapshot", bj::object{{"id", kPersonalGmailWorkPack}}},
                           {"workPackInstanceId", "wpi-1"},
                           {"runtimeSnapshot", bj::object{{"personalBrief", s.binding}}}};
    // The project and role here must stay the same as those given to the instance below and the
    // role that FakePersonalAgents accepts.
    run.context = bj::object{
        {"executionScope",
         bj::object{{"source", "work_pack_instance"}, {"projectId", "p1"}, {"roleId", "role-1"}}}};
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    // The commit has to come before preparation, which is handed no connection and so cannot see
    // rows still pending in this one.
    auto tx = storage::Transaction::immediate(*c);
    EXPECT_TRUE(tx);
    auto inserted = wf::insert_workflow_execution(*c, detail, "digest-" + id);
    EXPECT_TRUE(inserted) << inserted.error().text();
    EXPECT_TRUE(tx->commit());
    if (s.cancel) {
      // The sequence of 1000 keeps clear of the low numbers that events of a new run would take.
      // The doubled braces are fmt escapes, so the stored payload is an empty JSON object.
      EXPECT_TRUE(c->exec(fmt::format(
          "INSERT INTO execution_events (id, run_id, sequence, event_type, payload_json, "
          "occurred_at) VALUES ('ev-{0}', '{0}', 1000, 'run.cancel_requested', '{{}}', 't')",
          id)));
    }
    // Repeats the run's project, role, workflow and pack id, leaving status as the one field a
    // case sets for the instance alone.
    BriefWorkPackInstance wp;
    wp.id = "wpi-1";
    wp.work_pack_id = std::string(kPersonalGmailWorkPack);
    wp.project_id = "p1";
    wp.role_id = "role-1";
    wp.workflow_id = "wf-brief";
    wp.status = s.instance_status;
    wp.runtime_snapshot = bj::object{{"personalBrief", s.binding}};
    wp.work_pack_snapshot = bj::object{{"id", kPersonalGmailWorkPack}};
    work_packs_.instance = wp;
    return run;
  }

  // Folds three answers into one string: the error text, "prepared" for a success that holds a
  // value, and "none" for a success that holds nothing. The node passed in is the same one
  // make_run put in the definition snapshot.
  std::string outcome(const Setup& s) {
    wf::WorkflowRun run = make_run(s);
    auto prepared = prepare_personal_brief_execution(s.node, run, services_);
    if (!prepared) return prepared.error().text();
    return *prepared ? "prepared" : "none";
  }

  FakeWorkPacks work_packs_;
  FakePersonalAgents agents_;
  BriefExecutionServices services_;
  int runs_ = 0;
};

// The binding and its pins refuse keys they do not define; only the trailing locale may be
// left out, of the object and of the array.
TEST(BriefBindingRecord, ReadsByItsOwnRules) {
  // The pin leaves out modelDestinationFingerprint and is still read for both connections. It is
  // written back without that key, whereas an absent locale is written back as null.
  const std::string pin = R"({"instanceId":"i","resourceId":"r","grantId":"g","grantUpdatedAt":"t"})";
  const std::string both = R"({"gmail":)" + pin + R"(,"model":)" + pin + "}";
  // The array form takes its elements in field order: source, preference, preferenceVersion,
  // connections, locale. Four elements are enough, since locale may be missing, but three stop
  // short of connections and give the length error.
  struct Case {
    std::string in;
    std::string out;  // the binding written back, or the error
  } cases[] = {
      {R"({"source":{"kind":"mail"},"preference":"standard","preferenceVersion":"v1",)"
       R"("connections":)" + both + "}",
       R"({"source":{"kind":"mail"},"preference":"standard","preferenceVersion":"v1",)"
       R"("connections":)" + both + R"(,"locale":null})"},
      {R"({"source":null,"preference":"p","preferenceVersion":"v","connections":)" + both +
           R"(,"locale":"en"})",
       R"({"source":null,"preference":"p","preferenceVersion":"v","connections":)" + both +
           R"(,"locale":"en"})"},
      {R"([null,"p","v",)" + both + "]",
       R"({"source":null,"preference":"p","preferenceVersion":"v","connections":)" + both +
           R"(,"locale":null})"},
      {R"({"preference":"p","preferenceVersion":"v","connections":)" + both + "}",
       "missing field `source`"},
      {R"({"source":null,"preference":"p","preferenceVersion":"v","connections":{"gmail":)" +
           pin + "}}",
       "missing field `model`"},
      {R"({"source":null,"preference":"p","preferenceVersion":"v","connections":{"gmail":)" +
           pin + R"(,"model":{"instanceId":"i","resourceId":"r","grantId":"g",)"
                 R"("grantUpdatedAt":"t","label":"x"}}})",
       "unknown field `label`, expected one of `instanceId`, `resourceId`, `grantId`, "
       "`grantUpdatedAt`, `modelDestinationFingerprint`"},
      {R"({"source":null,"preference":"p","preferenceVersion":"v","connections":)" + both +
           R"(,"note":1})",
       "unknown field `note`, expected one of `source`, `preference`, `preferenceVersion`, "
       "`connections`, `locale`"},
      {R"([null,"p","v"])", "invalid length 3, expected struct BriefBinding with 5 elements"},
  };
  // Comparing serialized text checks key order and the explicit null too, and shows that a binding
  // read from an array is written back as an object.
  for (const Case& c : cases) {
    auto read = from_json_value<BriefBinding>(bj::parse(c.in));
    EXPECT_EQ(read ? to_json_text(*read) : read.error().text(), c.out) << c.in;
  }
}

// Each case starts from a fresh accepted Setup and applies one edit, so the name of the case tells
// what caused a different outcome.
TEST_F(PersonalBriefExecutionTest, PreparationRefusesEveryDrift) {
  using Edit = std::function<void(Setup&)>;
  // Sets a key of the method in the node's metadata. The key and value are captured by copy
  // because the returned Edit runs long after this call has ended.
  auto method = [](std::string key, bj::value v) -> Edit {
    return
        [key, v](Setup& s) { s.node.metadata.as_object()["personalBrief"].as_object()[key] = v; };
  };
  // Sets a key one level down, inside the binding's source, whereas the next helper sets a key of
  // the binding itself.
  auto source = [](std::string key, bj::value v) -> Edit {
    return [key, v](Setup& s) { s.binding.as_object()["source"].as_object()[key] = v; };
  };
  auto binding = [](std::string key, bj::value v) -> Edit {
    return [key, v](Setup& s) { s.binding.as_object()[key] = v; };
  };
  const std::string changed(kBriefScopeChanged);
  struct Case {
    std::string name;
    Edit edit;
    std::string expected;
  };
  // Several rows sit on a boundary. maxThreads as 5.0 equals 5 in value but is a JSON double, and
  // is refused. "a@b" is accepted at three characters, while 250 letters plus "@b.cd" make 255 and
  // are refused. The no-break space lies outside ASCII, so a test for ASCII blanks alone would
  // miss it. A wrongly cased preference is the one drift that reports its own code instead of the
  // shared one.
  const std::vector<Case> cases = {
      {"as started", [](Setup&) {}, "prepared"},
      {"method extra key", method("extra", 1), changed},
      {"maxThreads float", method("maxThreads", 5.0), changed},
      {"node renamed", [](Setup& s) { s.node.id = "brief"; }, changed},
      {"second node", [](Setup& s) { s.second_node = true; }, changed},
      {"not running", [](Setup& s) { s.status = "queued"; }, changed},
      {"cancel requested", [](Setup& s) { s.cancel = true; }, changed},
      {"instance paused", [](Setup& s) { s.instance_status = "paused"; }, changed},
      {"locale fr", binding("locale", "fr"), changed},
      {"binding extra key", binding("note", "x"), changed},
      {"connections extra key",
       [](Setup& s) { s.binding.as_object()["connections"].as_object()["mail"] = nullptr; },
       changed},
      {"preference case", binding("preference", "Standard"), "personal_brief_invalid_preference"},
      {"short fingerprint",
       [](Setup& s) {
         // 63 hex digits, one fewer than the fingerprint in kBinding.
         s.binding.as_object()["connections"]
             .as_object()["model"]
             .as_object()["modelDestinationFingerprint"] = "sha256:" + std::string(63, 'a');
       },
       changed},
      {"three-char email", source("accountEmail", "a@b"), "prepared"},
      {"email starts with at", source("accountEmail", "@ab"), changed},
      {"two at signs", source("accountEmail", "a@b@c"), changed},
      {"email with no-break space", source("accountEmail", "a@b\u00a0c"), changed},
      {"email of 255", source("accountEmail", bj::value(std::string(250, 'a') + "@b.cd")), changed},
      {"inbox with a thread", source("threadIds", bj::array{"abc"}), changed},
      {"selected without mode",
       [](Setup& s) {
         // With no inputMode, a non-empty thread list is enough to be accepted; the next case
         // drops the mode while the list stays empty and is refused.
         auto& src = s.binding.as_object()["source"].as_object();
         src.erase("inputMode");
         src["threadIds"] = bj::array{"abc"};
       },
       "prepared"},
      {"no mode no threads",
       [](Setup& s) { s.binding.as_object()["source"].as_object().erase("inputMode"); }, changed},
      {"six threads",
       [](Setup& s) {
         // Six ids are one more than the method's maxThreads of 5. Each is a hex letter, unlike
         // the "g" in the last case.
         auto& src = s.binding.as_object()["source"].as_object();
         src["inputMode"] = "transient_selected_threads";
         src["threadIds"] = bj::array{"a", "b", "c", "d", "e", "f"};
       },
       changed},
      {"thread with g",
       [](Setup& s) {
         auto& src = s.binding.as_object()["source"].as_object();
         src["inputMode"] = "transient_selected_threads";
         src["threadIds"] = bj::array{"abg"};
       },
       changed},
  };
  // No cleanup is needed between cases: each run has its own id, and make_run replaces the
  // instance in the double.
  for (const Case& c : cases) {
    Setup s;
    c.edit(s);
    EXPECT_EQ(outcome(s), c.expected) << c.name;
  }
  // No work pack instance, as in this build without the work pack services.
  Setup s;
  // This unedited Setup is the one that gave "prepared" in the first case, so the refusal below
  // comes from the services object, in which nothing has been assigned.
  wf::WorkflowRun run = make_run(s);
  BriefExecutionServices unwired;
  auto refused = prepare_personal_brief_execution(s.node, run, unwired);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), changed);
}

// A node without a personalBrief method is passed over with an empty success when its run belongs
// to another pack, but refused when the run belongs to the personal Gmail pack. Dropping the
// method therefore cannot turn a personal run into an ordinary one.
TEST_F(PersonalBriefExecutionTest, NodesWithoutTheMethod) {
  wf::WorkflowNode plain = brief_node();
  plain.metadata = nullptr;
  // This run is not in the ledger at all, yet the call succeeds, so the empty answer does not
  // depend on a stored run.
  wf::WorkflowRun other;
  other.input = bj::object{{"workPackSnapshot", bj::object{{"id", "another.pack"}}}};
  auto none = prepare_personal_brief_execution(plain, other, services_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  wf::WorkflowRun personal;
  personal.input = bj::object{{"workPackSnapshot", bj::object{{"id", kPersonalGmailWorkPack}}}};
  auto refused = prepare_personal_brief_execution(plain, personal, services_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kBriefScopeChanged);
}

TEST_F(PersonalBriefExecutionTest, NodeResultAndInputFailure) {
  const auto dir = temp_path() / "brief";
  std::filesystem::create_directories(dir);
  // The contents are placeholders: the result is built although the manifest is an empty object,
  // so the files need to exist but not to describe the artifact.
  std::ofstream(dir / "manifest.json") << "{}";
  std::ofstream(dir / "preview.html") << "x";
  domain::live_artifacts::LiveArtifactRecord a;
  a.artifact_id = "personal-brief-1";
  a.workspace_id = "local";
  a.project_id = "p1";
  a.run_id = "run-1";
  a.kind = "live_document";
  a.title = "Morning brief";
  a.manifest_path = (dir / "manifest.json").string();
  a.preview_path = (dir / "preview.html").string();
  auto result = build_personal_brief_node_result(a, "p1", "role-1", "run-1");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->logs, std::vector<std::string>{"Private brief artifact ready"});
  EXPECT_EQ(result->output.at("artifactRef").at("uri"), "nuvra-live-artifact://personal-brief-1");
  // localPath is the preview file, not the manifest.
  EXPECT_EQ(result->output.at("artifactRef").at("localPath").as_string(), *a.preview_path);
  // The manifest stays in place, so a missing preview is enough by itself to refuse the result.
  std::filesystem::remove(dir / "preview.html");
  auto gone = build_personal_brief_node_result(a, "p1", "role-1", "run-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "personal_brief_artifact_unavailable");
  // Putting the preview back leaves the run id, "run-2" against the record's "run-1", as the one
  // reason for the next refusal.
  std::ofstream(dir / "preview.html") << "x";
  EXPECT_FALSE(build_personal_brief_node_result(a, "p1", "role-1", "run-2"));

  // The failure event holds the public code only, never the error's text.
  Setup s;
  // The failure is stored as an event of the run, so this part needs a run that is really in the
  // ledger.
  wf::WorkflowRun run = make_run(s);
  Error recorded = record_personal_brief_input_failure(
      run, "gmail_read", Error("gmail_read_failed: token sk-secret-123 for me@example.com"));
  EXPECT_EQ(recorded.text(), "personal_brief_execution_unavailable");
  const std::string payload = storage::first_column_text(
      fmt::format("SELECT payload_json FROM execution_events WHERE run_id = '{}' AND event_type = "
                  "'workflow.personal_brief.input_failed'",
                  run.id));
  // Both sides are parsed, so key order does not matter, but an extra key would fail. That
  // equality is what shows neither the token nor the address reached the payload.
  EXPECT_EQ(
      pe_json(payload),
      pe_json(
          R"({"schemaVersion":1,"phase":"gmail_read","failureCode":"personal_brief_execution_unavailable","rawSourceIncluded":false})"));
  // With no such run to attach the event to, the caller gets the diagnostics code instead of the
  // execution one.
  wf::WorkflowRun missing;
  missing.id = "no-such-run";
  EXPECT_EQ(record_personal_brief_input_failure(missing, "model", Error("x")).text(),
            "personal_brief_diagnostics_unavailable");
}

// Verification has three answers: true for a matching artifact, false for one that differs, and an
// error when a file it needs cannot be read.
TEST_F(PersonalBriefExecutionTest, ArtifactVerification) {
  wf::WorkflowRun run;
  run.id = "run-v";
  run.project_id = "p1";
  const std::string id = personal_brief_artifact_id("run-v", "private-brief");
  EXPECT_EQ(id.size(), std::string("personal-brief-").size() + 64);
  const auto dir = temp_path() / "brief";
  std::filesystem::create_directories(dir);
  const auto manifest_path = (dir / "manifest.json").string();
  const auto preview_path = (dir / "preview.html").string();
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // The row names its files before they exist; write_all creates them at the same paths, and
  // output must repeat those paths.
  ASSERT_TRUE(c->exec(fmt::format(
      "INSERT INTO live_artifacts (artifact_id, workspace_id, project_id, run_id, kind, title, "
      "status, refresh_status, preview_path, manifest_path, created_at, updated_at) VALUES "
      "('{}', 'local', 'p1', 'run-v', 'live_document', 'Brief', 'ready', 'idle', '{}', '{}', "
      "'t', 't')",
      id, preview_path, manifest_path)));
  const bj::value provenance = pe_json(
      R"({"sourceVersions":[{"sourceRef":"s"}],"workflowRunId":"run-v","projectId":"p1","rawSourceIncluded":false,"externalActions":[]})");
  // The manifest embeds the good provenance whatever prov is, so passing an altered prov makes
  // provenance.json disagree with the manifest. Each stream is a temporary that closes at the end
  // of its statement, so the files are complete before verification reads them.
  auto write_all = [&](bj::value prov, std::string markdown, std::string preview) {
    bj::object manifest{{"artifactId", id},
                        {"runId", "run-v"},
                        {"projectId", "p1"},
                        {"kind", "live_document"},
                        {"document", bj::object{{"format", "markdown"}}},
                        {"metadata", bj::object{{"artifactContractId", "personal_morning_brief"}}},
                        {"provenance", provenance},
                        {"sources", pe_json(R"([{"sourceRef":"s"}])")}};
    std::ofstream(manifest_path) << bj::serialize(manifest);
    std::ofstream(dir / "provenance.json") << bj::serialize(prov);
    std::ofstream(dir / "data.json") << bj::serialize(bj::object{{"markdown", markdown}});
    std::ofstream(preview_path) << preview;
  };
  const bj::value output =
      bj::object{{"artifactId", id},          {"workflowRunId", "run-v"},
                 {"projectId", "p1"},         {"manifestPath", manifest_path},
                 {"localPath", preview_path}, {"artifactContractId", "personal_morning_brief"}};
  write_all(provenance, "# Brief", "<p>x</p>");
  auto yes = verify_personal_brief_artifact(run, "private-brief", output);
  // The first check asks whether there was an error, the second what the answer was; both are
  // needed, because false is also a successful result.
  ASSERT_TRUE(yes) << yes.error().text();
  EXPECT_TRUE(*yes);

  bj::value changed = provenance;
  changed.as_object()["projectId"] = "p2";
  bj::value raw = provenance;
  // The key is removed, not set to true: leaving the statement out counts against the artifact as
  // well.
  raw.as_object().erase("rawSourceIncluded");
  bj::value wrong_output = output;
  wrong_output.as_object()["localPath"] = "/elsewhere";
  struct Case {
    std::string name;
    bj::value prov;
    std::string markdown, preview;
    bj::value out;
  };
  const std::vector<Case> noes = {
      {"provenance differs", changed, "# Brief", "x", output},
      {"raw source absent", raw, "# Brief", "x", output},
      {"blank markdown", provenance, "   ", "x", output},
      {"empty preview", provenance, "# Brief", "", output},
      {"other local path", provenance, "# Brief", "x", wrong_output},
  };
  for (const Case& n : noes) {
    // All four files are rewritten for each case, so nothing altered by the one before carries
    // over.
    write_all(n.prov, n.markdown, n.preview);
    auto answer = verify_personal_brief_artifact(run, "private-brief", n.out);
    ASSERT_TRUE(answer) << n.name;
    EXPECT_FALSE(*answer) << n.name;
  }
  write_all(provenance, "# Brief", "x");
  // The other files are good again, so the missing data file alone turns the answer into an error
  // instead of false.
  std::filesystem::remove(dir / "data.json");
  auto unreadable = verify_personal_brief_artifact(run, "private-brief", output);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "personal_brief_artifact_unavailable");
  wf::WorkflowRun no_project = run;
  no_project.project_id.reset();
  // data.json is still missing here, yet the answer is false and not an error, so the absent
  // project is settled before that file is read. Comparing the Result with false holds for that
  // value alone, not for an error.
  EXPECT_EQ(verify_personal_brief_artifact(no_project, "private-brief", output), false);
  ASSERT_TRUE(c->exec("UPDATE live_artifacts SET status = 'stale'"));
  // Restoring the data file removes the read error, which leaves the stale status to explain the
  // answer of false.
  std::ofstream(dir / "data.json") << R"({"markdown":"# Brief"})";
  EXPECT_EQ(verify_personal_brief_artifact(run, "private-brief", output), false);
}

}  // namespace
}  // namespace nuvra::commands::workflow

// A whole private brief through head-less nuvra_desktop and its outside test channel: the model
// provider is saved, Google is signed in against the loopback provider (which also answers as
// Gmail), the personal assistant's role gets its two grants, and a workflow run of its Work Pack
// instance reads the pinned thread, asks the fake model for the analysis and delivers the cited
// Markdown brief into the assistant's conversation.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/workflow/personal_brief_context_hooks.h"
#include "domain/company/company_service.h"
#include "domain/company/work_pack_test_rows.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/service/private_brief_context.h"
#include "domain/connectors/store/route_resolution.h"
#include "domain/workflow/run_start.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/fake_oauth_server.h"
#include "testing/loopback_client.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace svc = domain::connectors::service;
namespace wf = domain::workflow;
using namespace std::chrono_literals;

// These ids tie the fakes to the expectations: they form the provider's route paths, the thread
// pinned in the binding, the sourceRefs of the model's answer and the link the brief must carry. A
// change here reaches all of those places together.
constexpr std::string_view kThread = "18c0ffee00000001";
constexpr std::string_view kMessage = "18c0ffee00000002";
constexpr std::string_view kAccount = "person@example.com";
constexpr std::string_view kWorkPack = "nuvra.scenario.personal-gmail-followup";

// Gmail hands out body data in the URL-safe base64 alphabet without padding, so the standard
// encoding is converted. The bytes FB FF encode to "+/8=", lose the padding and come out as "-_8".
// Empty input gives an empty string.
std::string base64url(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Tests call set_up_brief() first, because it fills the prepared run, the scope and the grant id
// that queue_run() and switch_off_mail_grant() use. It leaves the program stopped, so each test
// starts it again at the point that suits its case.
class PersonalBriefDesktopTest : public testing::DesktopChannelTest {
 protected:
  PersonalBriefDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    provider_.add_client("gcid", "gsecret-1");
    provider_.set_gmail_address(std::string(kAccount));
    // The three Google endpoints lead to the one fake provider, so sign-in, the token exchange and
    // the mailbox reads are recorded in one place. They are set before any test reaches
    // start_desktop().
    env_.set("NUVRA_ENDPOINT_GOOGLE_ACCOUNTS", provider_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", provider_.origin() + "/token");
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", provider_.origin());
    // The callback port is picked among the free ones for each test, so a port that something else
    // holds does not break the sign-in.
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_GOOGLE", std::to_string(testing::free_loopback_port()));
    // The test process opens the app database itself, before the program has run, so the
    // migrations have to be registered on this side too.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // The base class tears down first. The data directory caches and the vault session belong to the
  // test process, not to the program, and would otherwise outlive this test and carry over into
  // the next one in the same binary.
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    domain::connectors::secret_vault::reset_connection_vault_session_for_testing();
  }
  // Needs a running program in pid_. It returns only once the process has exited, so what follows
  // in set_up_brief() works on the database with no program beside it.
  void stop() {
    ::kill(pid_, SIGTERM);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
  }
  // The file holds one JSON object a line, and the last line is the most recent opening. A missing
  // or empty file gives an empty string instead of a parse error.
  std::string last_opened() const {
    std::ifstream in(standin_root() / "shell" / "opened.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    if (last.empty()) return {};
    return std::string(bj::parse(last).at("target").as_string());
  }
  // A failed ASSERT returns from this helper only, not from its caller. Code that depends on the
  // statement has to look at HasFatalFailure(), as the tests do after set_up_brief().
  void exec(const std::string& sql) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    auto s = c->exec(sql);
    ASSERT_TRUE(s) << s.error().text();
  }
  std::string scalar(const std::string& sql) { return storage::first_column_text(sql); }

  // The mailbox as Gmail answers for the pinned thread: one message of an hour ago.
  void publish_mail() {
    // internalDate is text holding milliseconds since the epoch. The date is taken from the
    // current clock because the brief looks back seven days: a fixed date would drop out of that
    // window as time passes. With now at 1700003600000 the message is dated 1700000000000.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string date = std::to_string(now_ms - 3600 * 1000);
    // The thread answer and the message answer are built from this same entry, so their ids and
    // dates agree. The thread answer carries no payload: the mail's words come only from the
    // message route, which is why the tests count requests there.
    const bj::object entry{
        {"id", kMessage}, {"threadId", kThread}, {"internalDate", date}, {"historyId", "5001"}};
    provider_.route(fmt::format("/gmail/v1/users/me/threads/{}", kThread),
                    {200, "application/json",
                     bj::serialize(bj::object{{"id", kThread}, {"messages", bj::array{entry}}})});
    bj::object message = entry;
    message["labelIds"] = bj::array{"INBOX"};
    message["payload"] = bj::object{
        {"mimeType", "text/plain"},
        {"headers", bj::array{bj::object{{"name", "Subject"}, {"value", "Contract renewal"}},
                              bj::object{{"name", "From"}, {"value", "dana@example.com"}},
                              bj::object{{"name", "To"}, {"value", kAccount}}}},
        {"body", bj::object{{"data", base64url("The supplier contract renews on the first of "
                                               "the month unless we object in writing.")}}}};
    // Kept so that a test can serve the very same message again with a delay. Such a test has to
    // call publish_mail() before it scripts the route.
    message_json_ = bj::serialize(message);
    provider_.route(fmt::format("/gmail/v1/users/me/messages/{}", kMessage),
                    {200, "application/json", message_json_});
  }

  // Grants one capability on one resource to the role pa-1. The answer matters to the caller,
  // since its id and updatedAt go into the pins.
  bj::value grant(std::string instance, std::string resource, std::string capability) {
    return ok("connection_upsert_grant",
              bj::object{{"input", bj::object{{"instanceId", instance},
                                              {"resourceId", resource},
                                              {"capabilityId", capability},
                                              {"scopeKind", "role"},
                                              {"scopeId", "pa-1"}}}});
  }

  // The assistant's role, the model provider and Google signed in, the role's two grants, and
  // the Work Pack instance whose runtime snapshot pins them; the program is stopped after.
  void set_up_brief() {
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    auto company =
        domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(company);
    auto project = domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                           tenant->owner_user_id);
    ASSERT_TRUE(project);
    project_id_ = project->id;
    const std::string& project_id = project_id_;
    // The ownerRef in config_json is "user:" followed by the same owner id that creates the row.
    // That match makes the role the owner's personal agent, and one of the refusal cases breaks
    // exactly this value.
    exec(
        fmt::format("INSERT INTO company_roles (id, tenant_id, company_id, slug, title, "
                    "headcount_mode, status, "
                    "config_json, created_by, updated_by, created_at, updated_at) VALUES ('pa-1', "
                    "'{0}', '{1}', "
                    "'assistant', 'My Assistant', 'single', 'active', json_object('personalAgent', "
                    "json_object('purpose', 'personal_assistant', 'ownerRef', 'user:{2}', "
                    "'projectId', '{3}')), "
                    "'{2}', '{2}', 't', 't')",
                    tenant->tenant_id, company->id, tenant->owner_user_id, project_id));
    // Gives up this process's idle connections before another process starts working on the same
    // database.
    storage::close_idle_connections();
    start_desktop();

    ok("save_provider",
       bj::object{{"providerName", "fake"},
                  {"baseUrl", model_.base_url()},
                  {"apiKey", "sk-brief-1"},
                  {"apiType", "openai-completions"},
                  {"models", bj::array{bj::object{{"id", "m1"}, {"name", "Model One"}}}}});
    // The client id and secret are the pair registered with the provider in SetUp(). The call
    // makes the program open the consent page, last_opened() finds its address in the shell's log,
    // and follow() plays the browser through to the program's callback.
    ok("connection_start_oauth", bj::object{{"input", bj::object{{"instanceId", "app:gmail"},
                                                                 {"clientId", "gcid"},
                                                                 {"clientSecret", "gsecret-1"}}}});
    const std::string page = provider_.follow(last_opened()).callback_response;
    ASSERT_NE(page.find("Google OAuth connected successfully."), std::string::npos) << page;
    // The success page does not prove that the instance is ready yet, so its status is polled up
    // to 100 times with 100 ms between, about ten seconds. The second check in the loop avoids a
    // last sleep once the status is right.
    std::string gmail_status;
    for (int i = 0; i < 100 && gmail_status != "configured"; ++i) {
      bj::value instance = ok("connection_get_instance", bj::object{{"instanceId", "app:gmail"}});
      gmail_status = std::string(instance.at("status").as_string());
      if (gmail_status != "configured") std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(gmail_status, "configured");

    // A project-scoped Gmail read is refused by the private grant store; the role's is kept.
    EXPECT_EQ(refused("connection_upsert_grant",
                      bj::object{{"input", bj::object{{"instanceId", "app:gmail"},
                                                      {"resourceId", "app:gmail:mailbox:me"},
                                                      {"capabilityId", "message.read"},
                                                      {"scopeKind", "project"},
                                                      {"scopeId", project_id}}}}),
              "personal_brief_private_role_grant_required");
    const bj::value mail_grant = grant("app:gmail", "app:gmail:mailbox:me", "message.read");
    // Switching the grant off later has to name this id, so that the upsert changes this grant.
    mail_grant_id_ = std::string(mail_grant.at("id").as_string());
    const bj::value model_grant =
        grant("ai-provider:fake", "ai-provider:fake:model:m1", "chat.generate");
    stop();

    // The pins the assistant's delegation keeps, the model's with its destination.
    svc::PrivateBriefConnectionPin gmail_pin{
        "app:gmail", "app:gmail:mailbox:me", std::string(mail_grant.at("id").as_string()),
        std::string(mail_grant.at("updatedAt").as_string()), std::nullopt};
    // A pin holds the grant's updatedAt beside its id, so it stands for the grant as it was when
    // answered. The last member stays empty until the block below has resolved the model, as the
    // fingerprint is worked out from that model.
    svc::PrivateBriefConnectionPin model_pin{"ai-provider:fake", "ai-provider:fake:model:m1",
                                             std::string(model_grant.at("id").as_string()),
                                             std::string(model_grant.at("updatedAt").as_string()),
                                             std::nullopt};
    {
      // The route is narrowed to the pinned model resource and instance, so no other provider can
      // be the one that gets fingerprinted.
      auto route = domain::connectors::store::resolve_connection_route(
          {"chat.generate", "pa-1", project_id, std::nullopt, std::nullopt,
           std::vector<std::string>{model_pin.resource_id}, model_pin.instance_id, std::nullopt});
      ASSERT_TRUE(route) << route.error().text();
      // The fingerprint comes from the product's own resolver and hash function instead of a
      // literal, because the fake model server's address goes into the provider settings at run
      // time.
      auto model = svc::personal_brief_model(
          commands::workflow::program_brief_model_resolver_loader(), *route);
      ASSERT_TRUE(model) << model.error().text();
      model_pin.model_destination_fingerprint = svc::model_destination_fingerprint(*model);
    }
    // This one value goes both into the run's input and into the instance's stored runtime
    // snapshot. The two have to agree for the brief to run: the refusal test alters only the
    // stored copy and expects the scope error. Its seven days and 20 messages repeat the limits in
    // the node's metadata, and its single thread is within the node's five.
    const bj::value binding = bj::object{
        {"source", bj::object{{"inputMode", "transient_selected_threads"},
                              {"accountEmail", kAccount},
                              {"threadIds", bj::array{kThread}},
                              {"lookbackDays", 7},
                              {"maxMessages", 20}}},
        {"preference", "standard"},
        {"preferenceVersion", "v1"},
        {"locale", "en"},
        {"connections",
         bj::object{{"gmail", to_json_value(gmail_pin)}, {"model", to_json_value(model_pin)}}}};
    const bj::object work_pack{{"id", kWorkPack}, {"title", "Morning brief"}};
    // The stored pack has an importReport that the run's snapshot lacks. The successful test
    // therefore also shows that this difference alone does not stop a brief.
    bj::object stored_pack = work_pack;
    stored_pack["importReport"] = bj::object{{"source", "builtin"}};
    const bj::value runtime = bj::object{{"personalBrief", binding}};

    // The brief's workflow, its run queued for the Work Pack instance, and the run's row.
    wf::WorkflowNode node;
    node.id = "private-brief";
    node.type = "capability";
    node.name = "Private brief";
    // The same capability that the role was granted on the model; the route above was resolved for
    // it as well.
    node.capability_id = "chat.generate";
    node.metadata =
        bj::object{{"personalBrief", bj::object{{"schemaVersion", 1},
                                                {"goal", "gmail_morning_brief"},
                                                {"inputMode", "transient_selected_threads"},
                                                {"maxThreads", 5},
                                                {"lookbackDays", 7},
                                                {"maxMessages", 20},
                                                {"externalActions", bj::array()}}}};
    wf::WorkflowDefinition definition;
    definition.id = "wf-brief";
    definition.name = "Morning brief";
    definition.version = 1;
    definition.status = "active";
    definition.created_at = definition.updated_at = "2026-12-01T00:00:00Z";
    definition.nodes.push_back(node);
    // The instance id must be that of the row inserted below, and the snapshots must match what
    // that row stores. Every queue_run() call creates its run from this one value.
    prepared_ = wf::PreparedWorkflowRun{definition, bj::object{{"workPackSnapshot", work_pack},
                                                               {"workPackInstanceId", "wpi-1"},
                                                               {"runtimeSnapshot", runtime}}};
    scope_ =
        wf::WorkflowRunScope{company->id, project_id, std::string("pa-1"), "work_pack_instance"};
    // The JSON is placed between single quotes without any escaping, so neither the binding nor
    // the pack may contain an apostrophe. Braces inside the JSON do no harm, because fmt reads
    // placeholders only in the format string and not in its arguments.
    exec(fmt::format(
        "INSERT INTO work_pack_instances (id, schema_version, tenant_id, company_id, project_id, "
        "role_id, workflow_id, work_pack_id, title, status, work_pack_json, runtime_snapshot_json, "
        "created_by, updated_by, created_at, updated_at) VALUES ('wpi-1', 1, '{0}', '{1}', '{2}', "
        "'pa-1', 'wf-brief', '{3}', 'Morning brief', 'running', '{4}', '{5}', '{6}', '{6}', 't', "
        "'t');",
        tenant->tenant_id, company->id, project_id, kWorkPack, bj::serialize(stored_pack),
        bj::serialize(runtime), tenant->owner_user_id));
    storage::close_idle_connections();
  }
  // A workflow run of the brief queued for the instance, with its Work Pack run row.
  std::string queue_run(std::string_view row_id) {
    // The checks here are EXPECT with an early return because ASSERT cannot be used in a function
    // that returns a value. A caller gets an empty id when the run could not be created or the
    // database not opened.
    auto created = wf::create_workflow_run(prepared_, scope_, std::nullopt);
    EXPECT_TRUE(created) << created.error().text();
    if (!created) return {};
    {
      // The inner block ends the connection's life before close_idle_connections() runs; a
      // connection still in use would not be idle.
      auto c = storage::open_app_database();
      EXPECT_TRUE(c) << c.error().text();
      if (!c) return {};
      auto linked = domain::company::testing::insert_linked_work_pack_run(
          *c, {.id = std::string(row_id), .workflow_run_id = created->run_id, .status = "queued"});
      EXPECT_TRUE(linked) << linked.error().text();
    }
    storage::close_idle_connections();
    return created->run_id;
  }
  // Repeats the id and the scope of the grant made in set_up_brief() and differs in the status, so
  // the upsert turns that grant off instead of adding a second one.
  bj::object switch_off_mail_grant() const {
    return bj::object{{"input", bj::object{{"id", mail_grant_id_},
                                           {"instanceId", "app:gmail"},
                                           {"resourceId", "app:gmail:mailbox:me"},
                                           {"capabilityId", "message.read"},
                                           {"scopeKind", "role"},
                                           {"scopeId", "pa-1"},
                                           {"status", "disabled"}}}};
  }
  // Drives the run from outside: each round reads the status and, if the run has not ended, ticks
  // the worker once. After 600 rounds, a minute of sleeping plus the calls, it gives back the last
  // detail as it is, so callers must check the status themselves.
  bj::value run_to_end(const std::string& run_id) {
    bj::value detail;
    for (int i = 0; i < 600; ++i) {
      detail = ok("workflow_run_get", bj::object{{"runId", run_id}});
      const auto& status = detail.at("run").at("status");
      if (status == "success" || status == "failed" || status == "partial_success") break;
      ok("workflow_run_worker_tick", bj::object{});
      std::this_thread::sleep_for(100ms);
    }
    return detail;
  }

  std::string project_id_;
  std::string mail_grant_id_;
  std::string message_json_;
  wf::PreparedWorkflowRun prepared_;
  wf::WorkflowRunScope scope_;
  testing::FakeOAuthServer provider_;
  testing::FakeModelServer model_;
};

TEST_F(PersonalBriefDesktopTest, ABriefRunsFromMailToTheAgentsConversation) {
  set_up_brief();
  // An ASSERT that fails inside set_up_brief() ends only that helper. Without this line the test
  // would go on with an empty prepared run.
  ASSERT_FALSE(HasFatalFailure());
  // The run is queued while the program is stopped, so the program finds it waiting in the
  // database at start.
  const std::string run_id = queue_run("wpr-1");
  publish_mail();
  // The fake writes the content into its JSON as given: the analysis goes in escaped.
  const std::string analysis = fmt::format(
      R"({{"items":[{{"kind":"fact","text":"A supplier agreement renews soon","reason":"Objecting later costs a year","nextStep":"Decide before the first","sourceRefs":["gmail:app:gmail:{}:{}"]}}],"uncertainties":[]}})",
      kThread, kMessage);
  // Serializing the text as a JSON string escapes it and adds outer quotes, and substr() takes
  // those quotes off again. For example {"a":1} becomes "{\"a\":1}" and then {\"a\":1}, ready to
  // stand inside the quotes of the fake's own answer.
  const std::string escaped = bj::serialize(bj::value(analysis));
  model_.push(testing::FakeModelServer::chat_json(escaped.substr(1, escaped.size() - 2)));
  start_desktop();
  const bj::value detail = run_to_end(run_id);
  // Fatal, because the checks below parse rows and files that only a finished brief leaves behind.
  ASSERT_EQ(detail.at("run").at("status"), "success") << bj::serialize(detail);

  // The run froze the preference it used: the request's own, the role having none stored.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_events WHERE run_id = '" + run_id +
                   "' AND event_type = 'workflow.personal_brief.preference_frozen'"),
            "1");
  const bj::value frozen =
      bj::parse(scalar("SELECT payload_json FROM execution_events WHERE run_id = '" + run_id +
                       "' AND event_type = 'workflow.personal_brief.preference_frozen'"));
  EXPECT_EQ(frozen.at("schemaVersion"), 1);
  EXPECT_EQ(frozen.at("projectId"), bj::value(project_id_.c_str()));
  EXPECT_EQ(frozen.at("roleId"), "pa-1");
  EXPECT_EQ(frozen.at("preference"), "standard");
  EXPECT_EQ(frozen.at("preferenceVersion"), "v1");
  EXPECT_TRUE(frozen.at("memoryRecordId").is_null());

  // The mail was read once, the model asked once with the key kept out of the brief.
  EXPECT_EQ(provider_.requests_to(fmt::format("/gmail/v1/users/me/messages/{}", kMessage)).size(),
            1u);
  // Fatal, because the next line indexes the first request.
  ASSERT_EQ(model_.requests().size(), 1u);
  EXPECT_EQ(model_.requests()[0].header("authorization"), "Bearer sk-brief-1");

  // The cited brief is the assistant's message in its default conversation.
  const std::string thread = "personal-agent:pa-1";
  EXPECT_EQ(scalar("SELECT project_id FROM chat_threads WHERE thread_id = '" + thread + "'"),
            project_id_);
  // The role filter leaves out any message the conversation holds from another sender.
  const std::string parts = scalar("SELECT parts_json FROM chat_messages WHERE thread_id = '" +
                                   thread + "' AND role = 'assistant'");
  // It carries the brief as a live document whose Markdown cites the mail by its thread link.
  const bj::value part = bj::parse(parts).at(0);
  EXPECT_EQ(part.at("type"), "data-nuvra-artifact");
  EXPECT_EQ(part.at("data").at("kind"), "live_document");
  // The message carries only the path of the manifest; the Markdown is in data.json in the same
  // directory.
  const std::filesystem::path manifest(std::string(part.at("data").at("manifestPath").as_string()));
  std::ifstream data_file(manifest.parent_path() / "data.json");
  std::stringstream data_text;
  data_text << data_file.rdbuf();
  const std::string markdown(bj::parse(data_text.str()).at("markdown").as_string());
  const std::string link =
      fmt::format("https://mail.google.com/mail/?authuser=person%40example.com#all/{}", kThread);
  // The text after "Checked: " is left out of the comparison, as only the fixed opening is known
  // in advance.
  EXPECT_TRUE(markdown.starts_with("# Private Email Brief\n\nChecked: ")) << markdown;
  EXPECT_NE(markdown.find("Scope: "), std::string::npos) << markdown;
  // Shows how each field of the analysis is laid out: kind "fact" turns into "Reported in email",
  // reason into "Why it matters", nextStep into "Suggested next step", and the source reference
  // into a numbered link.
  EXPECT_NE(markdown.find("- **Reported in email**: A supplier agreement renews soon\n  - Why it "
                          "matters: Objecting later costs a year\n  - Suggested next step: Decide "
                          "before the first [Source 1](" +
                          link + ")"),
            std::string::npos)
      << markdown;
  // Neither the key nor the mail's own words reach the conversation or the brief.
  for (const std::string* text : {&parts, &markdown}) {
    // The canned analysis words the matter differently from the mail, so finding the mail's phrase
    // here could only mean that its body was copied through.
    EXPECT_EQ(text->find("sk-brief-1"), std::string::npos);
    EXPECT_EQ(text->find("unless we object in writing"), std::string::npos);
  }
}

// Each refusal ends the node before any mail is read or the model is asked, and leaves the
// assistant's conversation untouched.
// The model's analysis is read from its text: an item naming a key twice is an invalid
// analysis, though its last values would build the brief, and nothing reaches the conversation.
TEST_F(PersonalBriefDesktopTest, AnAnalysisNamingAKeyTwiceIsRefused) {
  set_up_brief();
  ASSERT_FALSE(HasFatalFailure());
  const std::string run_id = queue_run("wpr-d");
  publish_mail();
  // Apart from the extra leading text key this is the analysis that succeeds in the test above, so
  // the repeated key is the only thing that can cause the refusal.
  const std::string analysis = fmt::format(
      R"({{"items":[{{"kind":"fact","text":"An echo","text":"A supplier agreement renews soon","reason":"Objecting later costs a year","nextStep":"Decide before the first","sourceRefs":["gmail:app:gmail:{}:{}"]}}],"uncertainties":[]}})",
      kThread, kMessage);
  const std::string escaped = bj::serialize(bj::value(analysis));
  model_.push(testing::FakeModelServer::chat_json(escaped.substr(1, escaped.size() - 2)));
  start_desktop();
  const bj::value detail = run_to_end(run_id);
  EXPECT_EQ(detail.at("run").at("status"), "failed") << bj::serialize(detail);
  EXPECT_EQ(detail.at("nodeRuns").at(0).at("error"), bj::value("personal_brief_invalid_analysis"))
      << bj::serialize(detail);
  // One request shows that the model was reached and that a bad answer is not followed by a second
  // try.
  EXPECT_EQ(model_.requests().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "0");
}

TEST_F(PersonalBriefDesktopTest, AChangedScopeOrASwitchedOffGrantReadsNoMail) {
  set_up_brief();
  ASSERT_FALSE(HasFatalFailure());
  publish_mail();
  // change runs before the case's run is queued and undo after its checks, so the cases can share
  // one program and one set-up.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    std::string error;
  };
  // The order matters: the grant case has nothing to undo it, so it must stay last. A case placed
  // after it would find the grant already off and could fail for that reason instead of its own.
  const std::vector<Case> cases = {
      {"the role is no longer the owner's personal agent",
       [&] {
         exec(
             "UPDATE company_roles SET config_json = json_set(config_json, "
             "'$.personalAgent.ownerRef', 'user:someone-else') WHERE id = 'pa-1'");
       },
       [&] {
         // Builds the original ownerRef again from the users table, which relies on its first row
         // being the local owner.
         exec(
             "UPDATE company_roles SET config_json = json_set(config_json, "
             "'$.personalAgent.ownerRef', 'user:' || (SELECT id FROM users LIMIT 1)) WHERE id "
             "= 'pa-1'");
       },
       "personal_brief_scope_or_method_changed"},
      // The instance's stored brief names its locale twice, the last value the run's own: the
      // binding does not read, as one the run no longer matches.
      {"the instance's stored brief names a key twice",
       [&] {
         // The edit is made on the stored text because a JSON function works on keys and is no way
         // to write one twice. It counts on the compact form that bj::serialize() gives:
         // "locale":"en" becomes "locale":"fr","locale":"en". With a space after the colon nothing
         // would match and the run would not be refused.
         exec(
             "UPDATE work_pack_instances SET runtime_snapshot_json = replace("
             "runtime_snapshot_json, '\"locale\":\"en\"', '\"locale\":\"fr\",\"locale\":\"en\"') "
             "WHERE id = 'wpi-1'");
       },
       [&] {
         exec(
             "UPDATE work_pack_instances SET runtime_snapshot_json = replace("
             "runtime_snapshot_json, '\"locale\":\"fr\",\"locale\":\"en\"', '\"locale\":\"en\"') "
             "WHERE id = 'wpi-1'");
       },
       "personal_brief_scope_or_method_changed"},
      {"the Gmail grant is switched off",
       [&] { ok("connection_upsert_grant", switch_off_mail_grant()); }, [] {},
       "personal_brief_execution_unavailable"},
  };
  start_desktop();
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Each case gets its own Work Pack run row, wpr-r1 to wpr-r3.
    const bj::value detail = run_to_end(queue_run(fmt::format("wpr-r{}", ++row)));
    EXPECT_EQ(detail.at("run").at("status"), "failed") << bj::serialize(detail);
    EXPECT_EQ(detail.at("nodeRuns").at(0).at("error"), bj::value(c.error)) << bj::serialize(detail);
    c.undo();
  }
  // Checked once after the loop, so these counts cover the three runs together.
  EXPECT_TRUE(provider_.requests_to(fmt::format("/gmail/v1/users/me/threads/{}", kThread)).empty());
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "0");
}

// The grant is switched off while Gmail holds the message read (ten seconds, far longer than the
// switch takes): what was read is dropped, the model is not asked, and the failure is recorded
// without its text.
TEST_F(PersonalBriefDesktopTest, AGrantSwitchedOffDuringTheMailReadStopsTheBrief) {
  set_up_brief();
  ASSERT_FALSE(HasFatalFailure());
  publish_mail();
  const std::string message_path = fmt::format("/gmail/v1/users/me/messages/{}", kMessage);
  // Replaces the prompt answer from publish_mail() with the same body held back for ten seconds,
  // which opens the window in which the grant is switched off.
  provider_.script(message_path, {200, "application/json", message_json_, 10s});
  // Two channels are needed because two threads talk to the program at once: the main thread keeps
  // polling on the default one while the other thread sends its change on channel 1.
  start_desktop(2);
  const std::string run_id = queue_run("wpr-m");
  // Waits for the message request to reach the provider, looking every 50 ms for up to 30 seconds.
  // Switching the grant off any earlier would end the run before the read and test the case above
  // instead.
  std::thread revoke([&] {
    for (int i = 0; i < 600 && provider_.requests_to(message_path).empty(); ++i)
      std::this_thread::sleep_for(50ms);
    ok(1, "connection_upsert_grant", switch_off_mail_grant());
  });
  const bj::value detail = run_to_end(run_id);
  // Joined before the first check, so the checks see the finished change. Nothing between the
  // thread's start and this line may return early, since destroying a thread that was not joined
  // ends the whole process.
  revoke.join();
  EXPECT_EQ(detail.at("run").at("status"), "failed") << bj::serialize(detail);
  EXPECT_EQ(detail.at("nodeRuns").at(0).at("error"),
            bj::value("personal_brief_execution_unavailable"));
  // The read was really under way and was not repeated after the refusal.
  EXPECT_EQ(provider_.requests_to(message_path).size(), 1u);
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages"), "0");
  const std::string failure =
      scalar("SELECT payload_json FROM execution_events WHERE run_id = '" + run_id +
             "' AND event_type = 'workflow.personal_brief.input_failed'");
  // The phase tells this failure from one found before the mailbox was contacted. The word looked
  // for next, "supplier", stands in the body of the mail, so its absence shows that the event does
  // not quote it.
  EXPECT_NE(failure.find(R"("phase":"gmail_read")"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("supplier"), std::string::npos);
}

}  // namespace
}  // namespace nuvra

// One brief item checked again against its mail: the thread ids its links name, the whole road
// with the two pinned actions played by the test, and each refusal answering the one code.
#include "commands/personal_agents/brief_verification.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/workflow/personal_brief_execution.h"
#include "domain/live_artifacts/store.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::personal_agents {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;
namespace svc = domain::connectors::service;

// Exercises the re-check of one brief item, and the snapshot that lists briefs, against an app
// database holding runs and live documents the fixture wrote. SetUp opens the personal agent, and
// its project and role ids go into each stored run and each input. make_brief stores a brief and
// returns the artifact id that input() passes to the check. runner() gives the check a callback
// into play(), which answers in place of the mail and model connections and logs each call in
// asked_. The tests read that log to see what was sent and how far a refused check got.
constexpr std::string_view kLink = "https://mail.google.com/mail/?authuser=me%40example.com#all/";

// Accepted links are https, on mail.google.com, with an authuser query and an id at the end of the
// fragment. Encoded spaces around the id are dropped and its case is kept, so %20ABCdef%20 gives
// ABCdef. The z in 18c9fz is enough to refuse it, as is the account path /mail/u/0/ without
// authuser.
TEST(BriefVerificationLinks, ThreadIdOfALink) {
  // Sits exactly on the length limit: these 128 characters pass, and the row that appends one more
  // 'a' expects no id.
  const std::string long_id(128, 'a');
  const struct {
    std::string url;
    std::optional<std::string> id;
  } cases[] = {
      {std::string(kLink) + "18c9f0", "18c9f0"},
      {std::string(kLink) + "%20ABCdef%20", "ABCdef"},
      {"https://mail.google.com/mail/?authuser=x#inbox/thread/" + long_id, long_id},
      {std::string(kLink) + long_id + "a", std::nullopt},
      {std::string(kLink) + "18c9fz", std::nullopt},
      {std::string(kLink), std::nullopt},
      {"http://mail.google.com/mail/?authuser=x#all/18c9f0", std::nullopt},
      {"https://mail.example.com/mail/?authuser=x#all/18c9f0", std::nullopt},
      {"https://mail.google.com/mail/u/0/#all/18c9f0", std::nullopt},
      {"https://mail.google.com/mail/?authuser=x", std::nullopt},
      {"not a link", std::nullopt},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed url tells which row it
  // was.
  for (const auto& c : cases) EXPECT_EQ(gmail_thread_id_of_link(c.url), c.id) << c.url;
}

// The sourceRef joins a fixed prefix, the thread and the message id. The model answer in play()
// cites a message in the same form, so the two spellings have to change together.
bj::object mail_message(std::string thread, std::string id, std::string text) {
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

// GoogleTest builds a new fixture for each test, so the log starts empty and mail reads start out
// working. A test that runs several checks has to clear the log between them itself.
class BriefVerificationTest : public testing::CommandTest {
 protected:
  // The resource directory and the migrations are in place before the first command is called. A
  // failed ASSERT here keeps the test body from running with empty ids.
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("NUVRA_RESOURCE_DIR", NUVRA_TEST_RESOURCES);
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto opened = call("personal_agent_open", "{}");
    ASSERT_TRUE(opened.ok) << opened.json;
    const bj::value view = json::parse(opened.json).value();
    project_ = std::string(view.at("projectId").as_string());
    role_ = std::string(view.at("roleId").as_string());
  }

  // One word yields all three ids: pin("gmail") gives app:gmail, app:gmail:r and the grant gmail.
  // The grant is what play() logs, so the tests can tell the mail call from the model call by it.
  static bj::object pin(std::string grant) {
    return bj::object{{"instanceId", "app:" + grant},
                      {"resourceId", "app:" + grant + ":r"},
                      {"grantId", grant},
                      {"grantUpdatedAt", "2026-03-07T08:00:00Z"},
                      {"modelDestinationFingerprint", nullptr}};
  }

  // A finished brief run of the agent and the brief it left, with the given items.
  std::string make_brief(const bj::array& items, std::string run_id = "run-brief",
                         bj::value locale = "en", std::optional<bj::value> provenance = {},
                         std::optional<std::string> artifact_id = {},
                         std::optional<std::string> role = {}) {
    wf::WorkflowRunDetail detail;
    wf::WorkflowRun& run = detail.run;
    run.id = run_id;
    run.workflow_id = "wf-brief";
    run.project_id = project_;
    // The status and the start time come back in the snapshot's lastCheck. No finish time is set,
    // which is why that test expects finishedAt to be null.
    run.status = "success";
    run.started_at = "2026-03-07T09:00:00Z";
    run.definition_snapshot.id = "wf-brief";
    run.definition_snapshot.name = "Brief";
    // These values are what later assertions lean on: the account email turns up in the mail
    // request, the two pins are the grants seen in asked_, and a locale of "fr" makes the check
    // refuse.
    run.input = bj::object{
        {"workPackSnapshot", bj::object{{"id", commands::workflow::kPersonalGmailWorkPack}}},
        {"runtimeSnapshot",
         bj::object{{"personalBrief",
                     bj::object{{"locale", locale},
                                {"source", bj::object{{"accountEmail", "me@example.com"}}},
                                {"connections", bj::object{{"gmail", pin("gmail")},
                                                           {"model", pin("model")}}}}}}}};
    // The role can be overridden so that a run belongs to someone else in the same project, which
    // the agent's snapshot must then leave out.
    run.context = bj::object{{"executionScope", bj::object{{"projectId", project_},
                                                           {"roleId", role.value_or(role_)}}}};
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    auto tx = storage::Transaction::immediate(*c);
    EXPECT_TRUE(tx);
    // A given artifact id means a further document for a run already stored, so the run is not
    // inserted a second time. The snapshot test does this with run-new.
    if (!artifact_id) {
      auto inserted = wf::insert_workflow_execution(*c, detail, "digest-" + run_id);
      EXPECT_TRUE(inserted) << inserted.error().text();
    }
    // The run is committed before the document is created, because create_live_artifact receives
    // neither this connection nor its transaction and could not count on seeing an uncommitted
    // row.
    EXPECT_TRUE(tx->commit());
    domain::live_artifacts::LiveArtifactCreateInput in;
    // By default the id is derived from the run id, and the snapshot lists a run's document under
    // that id only. A document stored for the same run under another id is treated as a copy and
    // left out.
    in.artifact_id = artifact_id.value_or(
        commands::workflow::personal_brief_artifact_id(run_id, "private-brief"));
    in.provenance_json = provenance;
    in.project_id = project_;
    in.run_id = run_id;
    in.kind = "live_document";
    in.title = "Brief";
    in.data_json = bj::object{{"items", items}};
    auto made = domain::live_artifacts::create_live_artifact(in);
    EXPECT_TRUE(made) << made.error().text();
    // EXPECT does not leave the function, so a failed create still gets here and returns an empty
    // id instead of reading a value that is not there.
    return made ? made->artifact_id : std::string();
  }

  // Each thread becomes one source link, so the number of strings passed is the number of thread
  // ids the check finds. The text, reason and nextStep are the parts the model is later shown.
  static bj::object item(std::vector<std::string> threads) {
    bj::array sources;
    for (const std::string& t : threads) {
      sources.push_back(bj::object{{"label", "Mail"}, {"url", std::string(kLink) + t}});
    }
    return bj::object{{"kind", "fact"},
                      {"text", "The invoice is due"},
                      {"reason", "A deadline"},
                      {"nextStep", "Pay it"},
                      {"sources", std::move(sources)}};
  }

  // The mail of the asked threads, and a model answer about the first message.
  Result<bj::value> play(const svc::PrivateBriefConnectionPin& p, std::string_view capability,
                         const bj::value& input) {
    // Logged before anything can fail, so a mail read that is refused still counts as one action.
    asked_.push_back({p.grant_id, std::string(capability), input});
    if (capability == "message.read") {
      if (fail_mail_) return fail("mail down");
      // The reply's scope is the request itself with two ids added, so what was asked for comes
      // back unchanged beside the messages.
      bj::object scope = input.as_object();
      scope["instanceId"] = "app:gmail";
      scope["resourceId"] = "app:gmail:mailbox:me";
      bj::array messages;
      // One message per asked thread, its id being the thread id plus "f". Two threads therefore
      // give the messageCount of 2 that the first test expects.
      for (const bj::value& t : input.at("threadIds").as_array()) {
        messages.push_back(
            mail_message(std::string(t.as_string()), std::string(t.as_string()) + "f", "Invoice due Friday"));
      }
      return bj::value(bj::object{{"schemaVersion", 1},
                                  {"scope", scope},
                                  {"observedAt", "2026-03-07T09:00:00Z"},
                                  {"coverage", "complete"},
                                  {"writeOperation", false},
                                  {"attachmentsRead", false},
                                  {"issues", bj::array()},
                                  {"emptyScopeConfirmed", false},
                                  {"messages", messages}});
    }
    // Takes the thread from the first logged call, which has to be the mail read of the current
    // check. With entries left from an earlier check, the answer would cite that check's thread.
    const std::string thread(
        asked_.front().input.at("threadIds").at(0).as_string());
    // The model's answer is JSON held as text inside a JSON value. For thread bb2 its one source
    // reference reads gmail:app:gmail:bb2:bb2f, the same sourceRef the mail reply gave its first
    // message.
    return bj::value(bj::object{
        {"text", R"({"items":[{"kind":"fact","text":"The mail confirms the invoice","reason":)"
                 R"("It names Friday","nextStep":"Pay by Friday","sourceRefs":["gmail:app:gmail:)" +
                     thread + ":" + thread + R"(f"]}],"uncertainties":[]})"}});
  }
  // The callback holds a pointer to the fixture and must not outlive the test. It passes on the
  // pin, the capability and the input, and ignores the two unnamed text arguments.
  PinnedBriefAction runner() {
    return [this](const svc::PrivateBriefConnectionPin& p, std::string_view, std::string_view,
                  std::string_view capability, const bj::value& input) {
      return play(p, capability, input);
    };
  }
  // Filled by position: project, role, artifact, index. The refusal table writes the braces out by
  // hand where it needs a wrong project or role.
  PersonalAgentVerifyBriefItemInput input(std::string artifact, std::uint32_t index) const {
    return {project_, role_, std::move(artifact), index};
  }

  // Holds its own copies, since the callback's arguments are references and a string view that
  // need not live beyond the call.
  struct Asked {
    std::string grant;
    std::string capability;
    bj::value input;
  };
  std::string project_;
  std::string role_;
  std::vector<Asked> asked_;
  // Stays set until someone resets it, so a case that follows a failed read has to switch it off.
  bool fail_mail_ = false;
};

// Two items make index 1 the last one that exists. Its threads differ from the first item's, so a
// check of the wrong item would show in the mail request.
TEST_F(BriefVerificationTest, TheLastItemIsCheckedAgainstItsThreads) {
  const std::string artifact =
      make_brief(bj::array{item({"aa1"}), item({"bb2", "cc3"})});
  auto verified = verify_personal_brief_item(input(artifact, 1), runner());
  ASSERT_TRUE(verified) << verified.error().text() << " after " << asked_.size() << " actions";
  // Both threads go into a single read, followed by one model call. The ASSERT also guards the
  // indexing into asked_ below.
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[0].grant, "gmail");
  EXPECT_EQ(asked_[0].capability, "message.read");
  // The whole value is compared, so a missing or an extra member fails. The thread ids stand in
  // the order of the item's links.
  EXPECT_EQ(asked_[0].input, (bj::value{{"accountEmail", "me@example.com"},
                                        {"threadIds", bj::array{"bb2", "cc3"}},
                                        {"inputMode", "transient_selected_threads"},
                                        {"lookbackDays", 7},
                                        {"maxMessages", 20}}));
  EXPECT_EQ(asked_[1].grant, "model");
  EXPECT_EQ(asked_[1].capability, "chat.generate");
  const bj::array& messages = asked_[1].input.at("messages").as_array();
  EXPECT_TRUE(std::string(messages[0].at("content").as_string())
                  .ends_with("Do not mention internal message or thread identifiers."));
  // The second message carries JSON as text and has to be parsed before its members can be
  // compared.
  const bj::value sent = json::parse(messages[1].at("content").as_string()).value();
  // An exact match again: the item's kind and its source links are not part of what the model is
  // shown.
  EXPECT_EQ(sent.at("existingBriefItem"),
            (bj::value{{"text", "The invoice is due"}, {"reason", "A deadline"},
                       {"nextStep", "Pay it"}}));
  EXPECT_EQ(sent.at("mailSnapshot").at("coverage"), "complete");

  const bj::object& out = verified->as_object();
  std::vector<std::string> keys;
  for (const auto& m : out) keys.emplace_back(m.key());
  // The keys are compared in the order they come, so this fixes both the member set and its
  // alphabetical order. A member added to the answer, such as mail text, would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"artifactId", "coverage", "itemIndex", "items",
                                            "messageCount", "observedAt", "rawSourceIncluded",
                                            "schemaVersion", "writeOperation"}));
  EXPECT_EQ(out.at("artifactId"), bj::value(artifact));
  EXPECT_EQ(out.at("itemIndex"), 1);
  EXPECT_EQ(out.at("schemaVersion"), 1);
  EXPECT_EQ(out.at("coverage"), "complete");
  EXPECT_EQ(out.at("messageCount"), 2);
  EXPECT_EQ(out.at("rawSourceIncluded"), false);
  EXPECT_EQ(out.at("writeOperation"), false);
  ASSERT_EQ(out.at("items").as_array().size(), 1u);
  EXPECT_EQ(out.at("items").at(0).at("text"), "The mail confirms the invoice");
}

TEST_F(BriefVerificationTest, EveryRefusalIsTheOneCode) {
  // a0 to a5 are each acceptable as a thread id, so the only thing wrong with this item is that it
  // names six.
  std::vector<std::string> six;
  for (int i = 0; i < 6; ++i) six.push_back("a" + std::to_string(i));
  // Starts as a normal item and has its sources replaced by one link that yields no thread id,
  // leaving the check nothing to read.
  bj::object other_host = item({"aa1"});
  other_host["sources"] = bj::array{bj::object{
      {"label", "x"},
      {"url", "https://mail.google.com/mail/?authuser=x&next=https://example.com/#all/zz"}}};
  // Index 0 can be verified, 1 has too many threads and 2 has none. With three items, 3 is the
  // first index past the end.
  const std::string good = make_brief(bj::array{item({"aa1"}), item(six), other_host});
  const std::string french = make_brief(bj::array{item({"aa1"})}, "run-bad-locale", "fr");
  // The first item of the brief is verifiable; each case breaks one thing.
  ASSERT_TRUE(verify_personal_brief_item(input(good, 0), runner()));
  const struct {
    const char* name;
    PersonalAgentVerifyBriefItemInput in;
    std::size_t actions;  // how far it got: refusals before the mail read run no action
    // Rows that need no preparation get this empty function, so the loop can call it for each row;
    // calling an empty std::function would throw.
    std::function<void()> before = [] {};
  } cases[] = {
      {"index equal to the count", input(good, 3), 0},
      {"six thread ids", input(good, 1), 0},
      {"no thread id", input(good, 2), 0},
      {"unknown artifact", input("no-such", 0), 0},
      {"another role", {project_, "no-such-role", good, 0}, 0},
      {"another project", {"no-such-project", role_, good, 0}, 0},
      {"bad locale", input(french, 0), 0},
      {"failed mail read", input(good, 0), 1, [this] { fail_mail_ = true; }},
      {"archived", input(good, 0), 0,
       [this, &good] {
         // Mail reads are switched on again, or the row before would still explain the refusal.
         // Archiving comes last because it spoils the brief that the other rows use.
         fail_mail_ = false;
         auto archived = domain::live_artifacts::archive_live_artifact(good);
         ASSERT_TRUE(archived && *archived);
       }},
  };
  for (const auto& c : cases) {
    // The preparation runs first and the log is cleared after it, so the count belongs to this one
    // check.
    c.before();
    asked_.clear();
    auto refused = verify_personal_brief_item(c.in, runner());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), kBriefVerificationUnavailable) << c.name;
    // The count shows where a check stopped: 0 means before the mail read, and 1 means the failed
    // read was not followed by a model call.
    EXPECT_EQ(asked_.size(), c.actions) << c.name;
  }
}

// The snapshot's briefs are the agent's follow-up runs' own live documents, newest first, read
// with their provenance and items; the last check is the newest such run.
TEST_F(BriefVerificationTest, SnapshotListsTheAgentsBriefsAndItsLastCheck) {
  const std::string older = make_brief(bj::array{item({"aa1"})}, "run-old", "en",
                                       bj::value{{"coverage", "complete"},
                                                 {"observedAt", "2026-03-07T08:00:00Z"},
                                                 {"messageCount", 3}});
  // Nine items are one too many for the snapshot to show, which the last assertions on the newer
  // brief rely on.
  bj::array nine;
  for (int i = 0; i < 9; ++i) nine.push_back(item({"aa1"}));
  // The coverage word, the negative count and the nine items are each unacceptable. The brief must
  // still be listed, with null in those three places.
  const std::string newer = make_brief(nine, "run-new", "en",
                                       bj::value{{"coverage", "full"}, {"messageCount", -1}});
  // A copy of the newer brief under another id, and another role's follow-up run.
  make_brief(bj::array{item({"aa1"})}, "run-new", "en", std::nullopt, std::string("copy-of-brief"));
  // Same project but another role, so neither its brief nor its run may appear for this agent.
  make_brief(bj::array{item({"aa1"})}, "run-other", "en", std::nullopt, std::nullopt,
             std::string("someone-else"));
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // make_brief gives all runs the same start, so they are set apart here. run-other becomes the
  // latest of all, on 9 March, and lastCheck must still name run-new of 8 March.
  ASSERT_TRUE(c->exec("UPDATE execution_runs SET started_at = '2026-03-08T09:00:00Z' WHERE id = "
                      "'run-new'; UPDATE execution_runs SET started_at = '2026-03-09T09:00:00Z' "
                      "WHERE id = 'run-other'"));

  auto got = call("personal_agent_snapshot", bj::serialize(bj::object{{"roleId", role_}}));
  ASSERT_TRUE(got.ok) << got.json;
  const bj::value snapshot = json::parse(got.json).value();
  const bj::array& briefs = snapshot.at("briefs").as_array();
  std::vector<std::string> ids;
  for (const bj::value& b : briefs) ids.emplace_back(b.at("artifactId").as_string());
  // Both lists are sorted before they are compared, so this checks which briefs are listed and not
  // their order.
  std::ranges::sort(ids);
  std::vector<std::string> want{older, newer};
  std::ranges::sort(want);
  ASSERT_EQ(ids, want);
  for (const bj::value& b : briefs) {
    if (b.at("artifactId") == bj::value(older)) {
      EXPECT_EQ(b.at("runId"), "run-old");
      EXPECT_EQ(b.at("projectId"), bj::value(project_));
      EXPECT_EQ(b.at("coverage"), "complete");
      EXPECT_EQ(b.at("observedAt"), "2026-03-07T08:00:00Z");
      EXPECT_EQ(b.at("messageCount"), 3);
      ASSERT_TRUE(b.at("items").is_array());
      EXPECT_EQ(b.at("items").at(0).at("nextStep"), "Pay it");
      EXPECT_TRUE(b.at("manifestPath").is_string());
    } else {
      // Only the newer brief can reach this branch, since the ids were asserted above.
      EXPECT_EQ(b.at("coverage"), nullptr);
      EXPECT_EQ(b.at("messageCount"), nullptr);
      EXPECT_EQ(b.at("items"), nullptr);  // nine items are more than a brief holds
    }
  }
  // briefArtifactId is the document under the run's derived id and not copy-of-brief, although
  // both belong to run-new.
  EXPECT_EQ(snapshot.at("lastCheck"), (bj::value{{"runId", "run-new"},
                                                 {"status", "success"},
                                                 {"startedAt", "2026-03-08T09:00:00Z"},
                                                 {"finishedAt", nullptr},
                                                 {"briefArtifactId", newer}}));
  EXPECT_EQ(snapshot.at("delegation"), nullptr);
  EXPECT_EQ(snapshot.at("followUp"), nullptr);
}

}  // namespace
}  // namespace nuvra::commands::personal_agents

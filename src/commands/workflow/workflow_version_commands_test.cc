// Versions, publishes, rollbacks and release records through the command harness, and the
// video agent bridge's return path.
#include "commands/workflow/workflow_version_commands.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/workflow/definitions_store.h"
#include "domain/workflow/fake_validation_services.h"
#include "storage/manager_audit_log.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace wf = domain::workflow;

// These tests send JSON text to named commands through the harness and check both the JSON reply
// and the files left under state/workflows. The fixture's create() stores version 1 of a workflow,
// publish() names the version it expects to replace, and rollback() brings an older one back as a
// new version. Later steps in a test depend on the version numbers earlier ones produced, so their
// order matters. The bridge test stands apart: it registers a waiter directly in C++ and answers
// it through a command.
constexpr std::string_view kSnapshot =
    R"({"action":"publish","operator":"ann","releaseReason":"fix","approvalComment":"ok",)"
    R"("approverSignature":"bo","healthIssueCount":2,"healthIssueCodes":["A","B"],)"
    R"("diffSummary":{"inputAdded":1,"inputRemoved":0,"outputAdded":0,"outputRemoved":0,)"
    R"("nodesAdded":1,"nodesRemoved":0,"nodesChanged":3,"edgesAdded":0,"edgesRemoved":0,)"
    R"("edgesChanged":0}})";
// Serves both as form input and as the diff a rollback record must hold. ReleaseFormReader cuts a
// field out of it by exact text, so spacing and field order matter here.
constexpr std::string_view kZeroDiff =
    R"({"inputAdded":0,"inputRemoved":0,"outputAdded":0,"outputRemoved":0,"nodesAdded":0,)"
    R"("nodesRemoved":0,"nodesChanged":0,"edgesAdded":0,"edgesRemoved":0,"edgesChanged":0})";

// Doubled braces are fmt escapes for single ones. The node id stays "a" in each draft, so the node
// name is what tells one stored version from another.
std::string draft(std::string_view name, std::string_view node_name) {
  return fmt::format(R"({{"name":"{}","status":"draft","nodes":[{{"id":"a","type":"design",)"
                     R"("name":"{}"}}]}})",
                     name, node_name);
}

class WorkflowVersionCommandsTest : public testing::CommandTest {
 protected:
  // The base setup runs first, and a failed migration registration ends the setup before the fake
  // services are installed.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    wf::install_validation_services(&services_);
  }
  // The installed pointer refers to a member of this fixture, so it is cleared before the fixture
  // is destroyed and the pointer would dangle.
  void TearDown() override { wf::install_validation_services(nullptr); }

  // Text that does not parse marks the test as failed but does not stop it. The caller then gets a
  // JSON null, on which a later at() throws.
  boost::json::value parsed(const testing::CommandOutcome& o) {
    auto v = json::parse(o.json);
    EXPECT_TRUE(v.has_value()) << o.json;
    return v.value_or(nullptr);
  }
  // The single node is named "v1", which the rollback test looks for after restoring version 1. A
  // failed create is reported without ending the test.
  std::string create(std::string_view id) {
    auto created = call("workflow_create", fmt::format(R"({{"payload":{{"id":"{}","name":"w",)"
                                                       R"("nodes":[{{"id":"a","type":"design",)"
                                                       R"("name":"v1"}}]}}}})",
                                                       id));
    EXPECT_TRUE(created.ok) << created.json;
    return std::string(id);
  }
  // `expected` is the version the caller believes is current, so a success stores expected + 1.
  // The snapshot goes in as raw JSON, which lets a test pass an edited form.
  testing::CommandOutcome publish(std::string_view id, std::uint32_t expected,
                                  std::string_view node_name = "next",
                                  std::string_view snapshot = kSnapshot) {
    return call(
        "workflow_publish",
        fmt::format(R"({{"workflowId":"{}","payload":{},"snapshot":{},"expectedVersion":{}}})", id,
                    draft("w", node_name), snapshot, expected));
  }
  // Sends kSnapshot unchanged, although its action is "publish" and it carries two health issues
  // and a non-zero diff. The rollback test relies on that mismatch to show that these values are
  // not copied into the record.
  testing::CommandOutcome rollback(std::string_view id, std::uint32_t version) {
    return call(
        "workflow_rollback_version",
        fmt::format(R"({{"workflowId":"{}","version":{},"snapshot":{}}})", id, version, kSnapshot));
  }
  std::string releases_text() {
    return nuvra::testing::read_file(data_dir() / "state/workflows/releases.json");
  }
  std::string store_bytes() {
    std::string out;
    for (auto name : {"definitions.json", "definitions.history.json", "releases.json"}) {
      auto path = data_dir() / "state/workflows" / name;
      out +=
          std::filesystem::exists(path) ? nuvra::testing::read_file(path) : std::string("<none>");
    }
    return out;
  }
  wf::testing::FakeValidationServices services_;
};

TEST_F(WorkflowVersionCommandsTest, PublishStoresTheNextActiveVersionAndOneRecord) {
  create("wf_p");
  auto published = publish("wf_p", 1);
  ASSERT_TRUE(published.ok) << published.json;
  boost::json::value summary = parsed(published);
  EXPECT_EQ(summary.at("version"), 2);
  EXPECT_EQ(summary.at("status"), "active");
  EXPECT_EQ(summary.at("isCurrent"), true);

  auto stored = parsed(call("workflow_get", R"({"workflowId":"wf_p"})")).at("definition");
  EXPECT_EQ(stored.at("nodes").at(0).at("name"), "next");
  // The definition, the summary and, further down, the release record must all carry the same time
  // for one publish.
  EXPECT_EQ(stored.at("updatedAt"), summary.at("updatedAt"));

  auto records = parsed(call("workflow_list_release_records", R"({"workflowId":"wf_p"})"));
  ASSERT_EQ(records.as_array().size(), 1u);
  const auto& record = records.at(0).as_object();
  // Collecting the keys into a vector checks their order as well as their presence, since a parsed
  // object keeps the order of the text.
  std::vector<std::string> keys;
  for (const auto& kv : record) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "releaseId", "workflowId", "version", "previousVersion", "action", "status",
                      "operator", "releaseReason", "approvalComment", "approverSignature",
                      "createdAt", "healthIssueCount", "healthIssueCodes", "diffSummary"}));
  EXPECT_TRUE(record.at("releaseId").as_string().starts_with("rel_"));
  EXPECT_EQ(record.at("previousVersion"), 1);
  EXPECT_EQ(record.at("operator"), "ann");
  EXPECT_EQ(record.at("createdAt"), summary.at("updatedAt"));
  EXPECT_EQ(record.at("healthIssueCount"), 2);
  EXPECT_EQ(record.at("diffSummary").at("nodesChanged"), 3);

  const std::string file = releases_text();
  // Pins the layout on disk: two-space indentation, with the file's own version ahead of the
  // records.
  EXPECT_TRUE(file.starts_with("{\n  \"version\": 1,\n  \"records\": [\n    {\n")) << file;

  auto audit = storage::tail_text_file_lines(storage::manager_audit_log_path(), 1);
  ASSERT_EQ(audit.size(), 1u);
  // The audit line has its keys in alphabetical order, unlike the release record. Searching for a
  // fragment leaves the rest of the line free to vary.
  EXPECT_NE(audit[0].find(R"({"action":"publish","approvalComment":"ok","approverSignature":"bo",)"
                          R"("healthIssueCodes":["A","B"],"healthIssueCount":2,"operator":"ann",)"
                          R"("previousVersion":1,"releaseReason":"fix","status":"active",)"
                          R"("version":2,"workflowId":"wf_p"})"),
            std::string::npos)
      << audit[0];
}

// Refusals come in a fixed order and leave every store file as it was.
TEST_F(WorkflowVersionCommandsTest, RefusalsWriteNothing) {
  create("wf_r");
  struct Case {
    std::string snapshot;
    std::uint32_t expected;
    std::string payload;
    std::string error;
  };
  // Builds a form whose operator is empty and whose diff is all zero, so the three statements are
  // the only parts that differ between cases.
  auto form = [](std::string_view reason, std::string_view comment, std::string_view signature) {
    return fmt::format(R"({{"action":"publish","operator":"","releaseReason":"{}",)"
                       R"("approvalComment":"{}","approverSignature":"{}","healthIssueCount":0,)"
                       R"("diffSummary":{}}})",
                       reason, comment, signature, kZeroDiff);
  };
  // Each row mends one more fault than the row before, so the error shows which check runs first:
  // reason, comment, signature, workflow validation, then version. The first row has every fault
  // and must report the reason. The "\\t" reaches the command as a JSON tab escape, which counts
  // as blank.
  const Case cases[] = {
      {form("  ", " ", ""), 9, "{\"name\":\"w\"}", "发布理由不能为空"},
      {form("r", "\\t", ""), 9, "{\"name\":\"w\"}", "审批意见不能为空"},
      {form("r", "c", " "), 9, "{\"name\":\"w\"}", "审批人签名不能为空"},
      {form("r", "c", "s"), 9, "{\"name\":\"w\"}", "workflow 校验失败，请先修复错误项"},
      {form("r", "c", "s"), 9, draft("w", "x"), "workflow_version_conflict: expected=9, actual=1"},
  };
  // Taken after create(), so the comparison at the end covers the refused publishes and rollbacks
  // alone.
  const std::string before = store_bytes();
  for (const auto& c : cases) {
    auto refused = call(
        "workflow_publish",
        fmt::format(R"({{"workflowId":"wf_r","payload":{},"snapshot":{},"expectedVersion":{}}})",
                    c.payload, c.snapshot, c.expected));
    EXPECT_FALSE(refused.ok);
    // An error reply is the message as a JSON string, so the expected text is quoted the same way
    // before comparing.
    EXPECT_EQ(refused.json, json::string_text(c.error)) << c.snapshot;
  }
  EXPECT_EQ(publish("wf_none", 1).json, R"("workflow 不存在: wf_none")");
  // A known workflow with no such version and an unknown workflow give different messages. Only
  // version 1 of wf_r exists at this point.
  EXPECT_EQ(rollback("wf_r", 7).json, R"("workflow 历史版本不存在: wf_r@v7")");
  EXPECT_EQ(rollback("wf_none", 1).json, R"("workflow 不存在: wf_none")");
  EXPECT_EQ(store_bytes(), before);
}

// Walks versions 1 "v1", 2 "two" and 3 "three", then rolls back to 1. The old content becomes
// version 4 and the versions in between stay readable.
TEST_F(WorkflowVersionCommandsTest, RollbackRestoresOldContentAsANewVersion) {
  create("wf_b");
  ASSERT_TRUE(publish("wf_b", 1, "two").ok);
  ASSERT_TRUE(publish("wf_b", 2, "three").ok);
  // Copied into a string because the parsed reply is a temporary that is gone at the end of the
  // statement.
  const std::string created_at(parsed(call("workflow_get", R"({"workflowId":"wf_b"})"))
                                   .at("definition")
                                   .at("createdAt")
                                   .as_string());

  auto rolled = rollback("wf_b", 1);
  ASSERT_TRUE(rolled.ok) << rolled.json;
  EXPECT_EQ(parsed(rolled).at("version"), 4);
  auto stored = parsed(call("workflow_get", R"({"workflowId":"wf_b"})")).at("definition");
  EXPECT_EQ(stored.at("nodes").at(0).at("name"), "v1");
  // The creation time survives the rollback, even though the version number moves on.
  EXPECT_EQ(stored.at("createdAt").as_string(), created_at);
  EXPECT_EQ(stored.at("status"), "active");

  // Records are listed newest first, so the rollback is at index 0, ahead of the two publishes.
  auto newest = parsed(call("workflow_list_release_records", R"({"workflowId":"wf_b"})")).at(0);
  EXPECT_EQ(newest.at("action"), "rollback");
  EXPECT_EQ(newest.at("version"), 4);
  // The previous version is 3, the one that was current, and not 1, the one whose content came
  // back.
  EXPECT_EQ(newest.at("previousVersion"), 3);
  // The form sent two issues with codes A and B and three changed nodes. A rollback record holds
  // zero, an empty list and the zero diff instead.
  EXPECT_EQ(newest.at("healthIssueCount"), 0);
  EXPECT_EQ(newest.at("healthIssueCodes").as_array().size(), 0u);
  EXPECT_EQ(newest.at("diffSummary"), json::parse(kZeroDiff).value());

  auto audit = storage::tail_text_file_lines(storage::manager_audit_log_path(), 1);
  ASSERT_EQ(audit.size(), 1u);
  // In the audit line fromVersion is the version restored, 1, while toVersion is the new version,
  // 4. The replaced version 3 is neither of them.
  EXPECT_NE(audit[0].find(R"("fromVersion":1,"operator":"ann")"), std::string::npos) << audit[0];
  EXPECT_NE(audit[0].find(R"("toVersion":4,"workflowId":"wf_b"})"), std::string::npos);

  auto versions = parsed(call("workflow_list_versions", R"({"workflowId":"wf_b"})"));
  std::vector<std::pair<std::int64_t, bool>> seen;
  for (const auto& v : versions.as_array()) {
    seen.emplace_back(v.at("version").to_number<std::int64_t>(), v.at("isCurrent").as_bool());
  }
  // Versions come newest first and exactly one is current.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, bool>>{
                      {4, true}, {3, false}, {2, false}, {1, false}}));
  // This reply is the definition itself, whereas workflow_get wraps it in a "definition" member.
  EXPECT_EQ(parsed(call("workflow_get_version", R"({"workflowId":"wf_b","version":2})"))
                .at("nodes")
                .at(0)
                .at("name"),
            "two");

  // Deleting the workflow makes listing its versions fail, but a single stored version and the
  // release records can still be read. The three records are two publishes and one rollback.
  ASSERT_TRUE(call("workflow_delete", R"({"workflowId":"wf_b"})").ok);
  EXPECT_EQ(call("workflow_list_versions", R"({"workflowId":"wf_b"})").json,
            R"("workflow 不存在: wf_b")");
  EXPECT_TRUE(call("workflow_get_version", R"({"workflowId":"wf_b","version":3})").ok);
  EXPECT_EQ(
      parsed(call("workflow_list_release_records", R"({"workflowId":"wf_b"})")).as_array().size(),
      3u);
}

// Two publishes on one expected version: one wins, the other gets the conflict, and the
// history holds each version once.
TEST_F(WorkflowVersionCommandsTest, ConcurrentPublishesOnOneVersion) {
  create("wf_c");
  // Each thread writes only its own slot, and both are joined at the end of the inner block,
  // before the outcomes are read.
  testing::CommandOutcome outcomes[2];
  {
    std::jthread a([&] { outcomes[0] = publish("wf_c", 1, "a"); });
    std::jthread b([&] { outcomes[1] = publish("wf_c", 1, "b"); });
  }
  // Comparing the two flags for inequality demands exactly one winner, whichever thread that is.
  EXPECT_NE(outcomes[0].ok, outcomes[1].ok) << outcomes[0].json << outcomes[1].json;
  const auto& lost = outcomes[0].ok ? outcomes[1] : outcomes[0];
  // The loser must see version 2 as the actual one, which means its check ran against the winner's
  // stored result.
  EXPECT_EQ(lost.json, R"("workflow_version_conflict: expected=1, actual=2")");
  auto versions = parsed(call("workflow_list_versions", R"({"workflowId":"wf_c"})"));
  // Version 1 from create() and one version 2 make two. A duplicate from the losing publish would
  // give three.
  EXPECT_EQ(versions.as_array().size(), 2u);
  EXPECT_EQ(
      parsed(call("workflow_list_release_records", R"({"workflowId":"wf_c"})")).as_array().size(),
      1u);
}

TEST_F(WorkflowVersionCommandsTest, ReleaseFileReading) {
  create("wf_f");
  // With no release yet the list is an empty array, not an error.
  EXPECT_EQ(call("workflow_list_release_records", R"({"workflowId":"wf_f"})").json, "[]");
  // The JSON is cut off on purpose. Only the start of the error is compared below, since the
  // parser's own message follows it.
  nuvra::testing::write_file(data_dir() / "state/workflows/releases.json", "{\"version\":1,");
  auto listed = call("workflow_list_release_records", R"({"workflowId":"wf_f"})");
  EXPECT_FALSE(listed.ok);
  EXPECT_TRUE(listed.json.starts_with("\"解析 workflow 发布记录失败: ")) << listed.json;
  // The publish itself lands; its record cannot, and the broken file stays as it was.
  auto published = publish("wf_f", 1);
  EXPECT_TRUE(published.json.starts_with("\"解析 workflow 发布记录失败: ")) << published.json;
  EXPECT_EQ(releases_text(), "{\"version\":1,");
}

TEST_F(WorkflowVersionCommandsTest, RecordsWithOneTimeKeepAppendOrder) {
  // Argument {0} is the shared start of each record and {1} its closing brace. Passing them as
  // arguments spares doubling the braces inside them.
  nuvra::testing::write_file(
      data_dir() / "state/workflows/releases.json",
      fmt::format(
          R"({{"version":3,"records":[{0}"releaseId":"r1","createdAt":"t1"{1},)"
          R"({0}"releaseId":"r2","createdAt":"t2"{1},{0}"releaseId":"r3","createdAt":"t2"{1}]}})",
          R"({"workflowId":"w","version":1,"previousVersion":null,"action":"a","status":"active","operator":"o","releaseReason":"","approvalComment":"","approverSignature":"","healthIssueCount":0,"healthIssueCodes":[],"diffSummary":)" +
              std::string(kZeroDiff) + ",",
          "}"));
  auto listed = parsed(call("workflow_list_release_records", R"({"workflowId":"w"})"));
  std::vector<std::string> ids;
  for (const auto& r : listed.as_array()) ids.emplace_back(r.at("releaseId").as_string());
  // r2 and r3 share the time t2 and stay in file order, while the older r1 comes last. Simply
  // reversing the file would give r3, r2, r1.
  EXPECT_EQ(ids, (std::vector<std::string>{"r2", "r3", "r1"}));
  EXPECT_TRUE(listed.at(0).as_object().at("previousVersion").is_null());
  // Appends straight through the store function. The file says 3 where a first publish writes 1,
  // so a version reset on append would show.
  ASSERT_TRUE(wf::append_workflow_release_record(wf::WorkflowReleaseRecord{}));
  // The file's own "version" is kept on an append.
  EXPECT_TRUE(releases_text().starts_with("{\n  \"version\": 3,")) << releases_text();
}

TEST_F(WorkflowVersionCommandsTest, ReleaseFormReader) {
  create("wf_s");
  struct Case {
    std::string snapshot;
    std::string error;
  };
  // The text ,"edgesChanged":0 is 17 characters long. Removing it leaves nine counters and a still
  // valid object.
  const std::string nine =
      std::string(kZeroDiff).replace(std::string(kZeroDiff).find(",\"edgesChanged\":0"), 17, "");
  const Case cases[] = {
      {R"({"operator":"o","healthIssueCount":0,"diffSummary":)" + std::string(kZeroDiff) + "}",
       "missing field `action`"},
      {R"({"action":"a","operator":"o","healthIssueCount":0,"diffSummary":)" + nine + "}",
       "missing field `edgesChanged`"},
      {R"({"action":"a","operator":"o","healthIssueCount":0})", "missing field `diffSummary`"},
  };
  // The payload is valid and the expected version is right, so only the snapshot can cause the
  // refusal.
  for (const auto& c : cases) {
    auto refused = call(
        "workflow_publish",
        fmt::format(R"({{"workflowId":"wf_s","payload":{},"snapshot":{},"expectedVersion":1}})",
                    draft("w", "x"), c.snapshot));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("invalid args `snapshot` for command `workflow_publish`: "),
              std::string::npos)
        << refused.json;
    EXPECT_NE(refused.json.find(c.error), std::string::npos) << refused.json;
  }
  // Absent statements read as empty text, null and wrong numbers do not read.
  auto form = [](std::string_view extra) {
    // `extra` lands after the diff and must bring its own leading comma, or be empty.
    return fmt::format(R"({{"action":"a","operator":"o","healthIssueCount":0,"diffSummary":{}{}}})",
                       kZeroDiff, extra);
  };
  // The form without statements passes the reader and is stopped by the command's own check on the
  // reason, which comes with no "invalid args" text.
  EXPECT_EQ(
      call("workflow_publish",
           fmt::format(R"({{"workflowId":"wf_s","payload":{},"snapshot":{},"expectedVersion":1}})",
                       draft("w", "x"), form("")))
          .json,
      R"("发布理由不能为空")");
  // 4294967296 is one more than the largest 32-bit unsigned value, 4294967295, so it must be
  // refused and not wrapped to 0.
  for (std::string_view bad : {R"(,"releaseReason":null)", R"(,"healthIssueCount":-1)",
                               R"(,"healthIssueCount":4294967296)", R"(,"healthIssueCount":1.5)"}) {
    std::string snapshot = form(bad);
    if (bad.find("healthIssueCount") != std::string_view::npos) {
      // The 21 characters are the base field with its trailing comma. Without this cut the form
      // would hold healthIssueCount twice and the case would no longer test the bad value alone.
      snapshot.replace(snapshot.find(R"("healthIssueCount":0,)"), 21, "");
    }
    auto refused = call(
        "workflow_publish",
        fmt::format(R"({{"workflowId":"wf_s","payload":{},"snapshot":{},"expectedVersion":1}})",
                    draft("w", "x"), snapshot));
    EXPECT_NE(refused.json.find("invalid args `snapshot`"), std::string::npos)
        << bad << " " << refused.json;
  }
}

TEST_F(WorkflowVersionCommandsTest, DefaultOperator) {
  create("wf_o");
  const char* user = std::getenv("USER");
  // The value is copied because changing the environment may invalidate the text getenv returned.
  // After that, `user` only tells whether the variable was set.
  const std::string saved = user ? user : "";
  ::unsetenv("USER");
  ::setenv("USERNAME", "winuser", 1);
  auto snapshot = std::string(kSnapshot);
  // Swaps the 16 characters of the operator field for a blank name, which makes the command choose
  // an operator itself.
  snapshot.replace(snapshot.find(R"("operator":"ann")"), 16, R"("operator":"  ")");
  // With USER unset, USERNAME supplies the operator. With both unset, as in the next publish, it
  // falls back to "local-operator".
  ASSERT_TRUE(publish("wf_o", 1, "x", snapshot).ok);
  ::unsetenv("USERNAME");
  ASSERT_TRUE(publish("wf_o", 2, "y", snapshot).ok);
  if (user) ::setenv("USER", saved.c_str(), 1);
  auto records = parsed(call("workflow_list_release_records", R"({"workflowId":"wf_o"})"));
  std::vector<std::string> operators;
  for (const auto& r : records.as_array()) operators.emplace_back(r.at("operator").as_string());
  // Sorted so that the check does not depend on listing order, which varies if both publishes fall
  // on the same time.
  std::sort(operators.begin(), operators.end());
  EXPECT_EQ(operators, (std::vector<std::string>{"local-operator", "winuser"}));
}

TEST_F(WorkflowVersionCommandsTest, VideoAgentBridgeCompletion) {
  auto complete = [&](std::string_view input) {
    return call("workflow_video_agent_bridge_complete", fmt::format(R"({{"input":{}}})", input));
  };
  // Request "r" is never registered, yet a result that is not an object is reported as invalid and
  // not as unknown. The shape is therefore checked before the lookup, and only the last row gets
  // as far as the lookup.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"requestId":"  ","result":{}})", "workflow_video_agent_bridge_response_invalid"},
      {R"({"requestId":"r","result":[1]})", "workflow_video_agent_bridge_response_invalid"},
      {R"({"requestId":"r","result":"x"})", "workflow_video_agent_bridge_response_invalid"},
      {R"({"requestId":"r","result":null})", "workflow_video_agent_bridge_response_invalid"},
      {R"({"requestId":"nobody","result":{}})", "workflow_video_agent_bridge_request_not_found"},
  };
  for (const auto& [input, error] : refused) {
    EXPECT_EQ(complete(input).json, json::string_text(error)) << input;
  }
  // A missing result fails while the arguments are read, whereas an explicit null is read and then
  // refused by the command.
  EXPECT_NE(complete(R"({"requestId":"r"})")
                .json.find("invalid args `input` for command "
                           "`workflow_video_agent_bridge_complete`: missing field `result`"),
            std::string::npos);

  auto waiter = register_video_agent_bridge_request("req-1");
  // The id carries spaces and a newline escape, and still matches "req-1" because it is trimmed.
  auto done = complete(R"({"requestId":"  req-1\n","result":{"clip":"a.mp4"}})");
  EXPECT_EQ(done.json, "null");
  // The result is already set when the command returns, so get() does not wait.
  EXPECT_EQ(waiter.result().get().at("clip"), "a.mp4");
  // A request takes one answer: the first completion removes it, and a second finds nothing.
  EXPECT_EQ(complete(R"({"requestId":"req-1","result":{}})").json,
            R"("workflow_video_agent_bridge_request_not_found")");

  { auto gone = register_video_agent_bridge_request("req-2"); }
  // Dropping the waiter leaves the request in place. The first late answer reports the
  // cancellation and removes the entry, so the next one gets "not found".
  EXPECT_EQ(complete(R"({"requestId":"req-2","result":{}})").json,
            R"("workflow_video_agent_bridge_response_cancelled")");
  EXPECT_EQ(complete(R"({"requestId":"req-2","result":{}})").json,
            R"("workflow_video_agent_bridge_request_not_found")");
}

}  // namespace
}  // namespace nuvra::commands::workflow

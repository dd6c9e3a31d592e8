// What a stored release record reads as and writes back as.
#include "domain/workflow/release_records.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/workflow/definitions_store.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::workflow {
namespace {

// The ten counts stand in the order the writer emits them, because the same text serves as input
// and as part of the expected output, which is compared byte for byte.
constexpr std::string_view kDiff =
    R"({"inputAdded":0,"inputRemoved":0,"outputAdded":0,"outputRemoved":0,"nodesAdded":0,)"
    R"("nodesRemoved":0,"nodesChanged":0,"edgesAdded":0,"edgesRemoved":0,"edgesChanged":0})";

// The extra members are spliced in after diffSummary and before the closing brace, so they must be
// empty or start with a comma. The base text leaves out previousVersion, the three free texts and
// healthIssueCodes; giving a key it already has produces a duplicate on purpose, as in the
// "version twice" case.
std::string record_with(std::string_view members) {
  return std::string(R"({"releaseId":"rel_1","workflowId":"wf","version":2,"action":"publish",)") +
         R"("status":"active","operator":"me","createdAt":"2026-12-27T00:00:00+00:00",)" +
         R"("healthIssueCount":0,"diffSummary":)" + std::string(kDiff) + std::string(members) + "}";
}

TEST(WorkflowReleaseRecordTest, OptionalMembersDefaultAndEveryKeyIsWrittenBack) {
  auto record = from_json_text<WorkflowReleaseRecord>(record_with(""));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_FALSE(record->previous_version);
  EXPECT_EQ(record->release_reason, "");
  EXPECT_EQ(record->approval_comment, "");
  EXPECT_EQ(record->approver_signature, "");
  EXPECT_TRUE(record->health_issue_codes.empty());
  // The output follows the writer's order, not the input's: previousVersion moves in behind
  // version, and the three texts come before createdAt. An absent number is written as null, an
  // absent text as "" and an absent list as [], so a change of key order or of a default fails
  // here.
  EXPECT_EQ(to_json_text(*record),
            std::string(R"({"releaseId":"rel_1","workflowId":"wf","version":2,)") +
                R"("previousVersion":null,"action":"publish","status":"active","operator":"me",)" +
                R"("releaseReason":"","approvalComment":"","approverSignature":"",)" +
                R"("createdAt":"2026-12-27T00:00:00+00:00","healthIssueCount":0,)" +
                R"("healthIssueCodes":[],"diffSummary":)" + std::string(kDiff) + "}");
}

TEST(WorkflowReleaseRecordTest, ReadingRefusals) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // Null is accepted just where the field is optional. The default of releaseReason covers an
  // absent key, not a null one, so the second case fails although leaving the key out would read.
  const std::vector<Case> cases = {
      {"null previous version is none", record_with(R"(,"previousVersion":null)"), true},
      {"null reason fails", record_with(R"(,"releaseReason":null)"), false},
      {"unknown member is skipped", record_with(R"(,"extra":1)"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_json_text<WorkflowReleaseRecord>(c.text).has_value(), c.reads) << c.name;
  }
  // 4294967295 is 2^32 - 1, the largest value a u32 holds; the text also shows that records may be
  // left out.
  EXPECT_TRUE(from_json_text<WorkflowReleaseRecordsFile>(R"({"version":4294967295})"));
  // One value below the range, one just above it, and 1.0, which is refused for its fractional
  // form although its value is whole.
  for (std::string_view version : {"-1", "4294967296", "1.0"}) {
    EXPECT_FALSE(from_json_text<WorkflowReleaseRecordsFile>(std::string(R"({"version":)") +
                                                            std::string(version) + "}"))
        << version;
  }
  // The document needs its version; the first missing required key is the one named.
  auto no_version = from_json_text<WorkflowReleaseRecordsFile>(R"({"records":[]})");
  ASSERT_FALSE(no_version);
  EXPECT_NE(no_version.error().text().find("version"), std::string::npos);
  // Both workflowId and createdAt are absent from this text; the error has to name workflowId, the
  // earlier of the two in record order.
  auto both_missing = from_json_text<WorkflowReleaseRecord>(
      R"({"releaseId":"r","version":1,"action":"a","status":"s","operator":"o",)"
      R"("healthIssueCount":0,"diffSummary":)" +
      std::string(kDiff) + "}");
  ASSERT_FALSE(both_missing);
  EXPECT_NE(both_missing.error().text().find("workflowId"), std::string::npos);
}

// Exact reader texts: the record, the release request and the file fail as a whole.
TEST(WorkflowReleaseRecordTest, RefusalTexts) {
  std::string diff_without_edges(kDiff);
  // 17 is the length of ,"edgesChanged":0 with its leading comma, so what remains is still valid
  // JSON ending in edgesRemoved. A changed kDiff needs this search text and length changed with
  // it.
  diff_without_edges.replace(diff_without_edges.find(R"(,"edgesChanged":0)"), 17, "");
  // This tail closes the object itself; a case puts the opening brace and its own members, ending
  // in a comma, in front of it.
  const std::string draft_tail =
      R"("healthIssueCount":0,"diffSummary":)" + std::string(kDiff) + "}";
  struct Case {
    std::string name;
    std::string error;  // start of the reader's text
    // A plain function pointer is enough because the three readers below capture nothing; a
    // capture in one of them would stop it converting.
    std::string (*read)(const std::string&);
    std::string text;
  };
  // Success is turned into the text "<ok>", so one comparison in the loop covers accepted and
  // refused inputs alike.
  const auto record = [](const std::string& text) {
    auto r = from_json_text<WorkflowReleaseRecord>(text);
    return r ? std::string("<ok>") : r.error().text();
  };
  const auto request = [](const std::string& text) {
    auto r = from_json_text<WorkflowReleaseSnapshotDraft>(text);
    return r ? std::string("<ok>") : r.error().text();
  };
  const auto file = [](const std::string& text) {
    auto r = from_json_text<WorkflowReleaseRecordsFile>(text);
    return r ? std::string("<ok>") : r.error().text();
  };
  // The negative count case swaps out 20 characters, the length of "healthIssueCount":0 with its
  // quotes, and leaves the comma after it in place. In the last case the first record is complete
  // and the second lacks its summary: the file reader reports the record's own error rather than
  // dropping that record.
  const std::vector<Case> cases = {
      {"no diff summary", "missing field `diffSummary`", record,
       R"({"releaseId":"r","workflowId":"w","version":1,"action":"a","status":"s",)"
       R"("operator":"o","createdAt":"t","healthIssueCount":0})"},
      {"a count short", "missing field `edgesChanged`", record,
       R"({"releaseId":"r","workflowId":"w","version":1,"action":"a","status":"s",)"
       R"("operator":"o","createdAt":"t","healthIssueCount":0,"diffSummary":)" +
           diff_without_edges + "}"},
      {"negative count", "invalid value: integer `-1`, expected u32", record,
       record_with("").replace(record_with("").find(R"("healthIssueCount":0)"), 20,
                               R"("healthIssueCount":-1)")},
      {"version twice", "duplicate field `version`", record, record_with(R"(,"version":3)")},
      {"request without action", "missing field `action`", request,
       R"({"operator":"o",)" + draft_tail},
      {"request without operator", "missing field `operator`", request,
       R"({"action":"publish",)" + draft_tail},
      {"request without count", "missing field `healthIssueCount`", request,
       R"({"action":"publish","operator":"o","diffSummary":)" + std::string(kDiff) + "}"},
      {"request without summary", "missing field `diffSummary`", request,
       R"({"action":"publish","operator":"o","healthIssueCount":2})"},
      {"request with defaults", "<ok>", request,
       R"({"action":"publish","operator":"o",)" + draft_tail},
      {"file of a version only", "<ok>", file, R"({"version":1})"},
      {"file with a broken record", "missing field `diffSummary`", file,
       R"({"version":1,"records":[)" + record_with("") +
           R"(,{"releaseId":"r","workflowId":"w","version":1,"action":"a","status":"s",)"
           R"("operator":"o","createdAt":"t","healthIssueCount":0}]})"},
  };
  // Just the start of the text is compared, so whatever the reader adds behind it may change
  // without failing the test.
  for (const Case& c : cases) {
    EXPECT_TRUE(c.read(c.text).starts_with(c.error)) << c.name << ": " << c.read(c.text);
  }
  auto draft = from_json_text<WorkflowReleaseSnapshotDraft>(
      R"({"action":"publish","operator":"o",)" + draft_tail);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->release_reason, "");
  EXPECT_TRUE(draft->health_issue_codes.empty());
}

// The file is two-space text, and a writer killed in the middle of a rewrite leaves either the
// old document or the new one, never a part of either.
class ReleaseRecordsFileTest : public nuvra::testing::TestEnvironment {};

// The record depends on n alone, so a test can rebuild it and compare by value. For n = 99 the
// version is 100, the previous version 99 and the seconds 10 + 49 = 59; the seconds stay within 10
// to 59 and so always have two digits.
WorkflowReleaseRecord numbered_release(int n) {
  WorkflowReleaseRecord r;
  r.release_id = "rel_" + std::to_string(n);
  r.workflow_id = "wf";
  r.version = static_cast<std::uint32_t>(n + 1);
  r.previous_version = static_cast<std::uint32_t>(n);
  r.action = "publish";
  r.status = "active";
  r.operator_name = "me";
  r.created_at = "2026-12-27T00:00:" + std::to_string(10 + n % 50) + "+00:00";
  return r;
}

TEST_F(ReleaseRecordsFileTest, WrittenIndentedAndWholeWhenTheWriterIsKilled) {
  ASSERT_TRUE(append_workflow_release_record(numbered_release(0)));
  const std::string text = nuvra::testing::read_file(workflow_releases_file());
  EXPECT_TRUE(
      text.starts_with("{\n  \"version\": 1,\n  \"records\": [\n    {\n      "
                       "\"releaseId\": \"rel_0\",\n      \"workflowId\": \"wf\","))
      << text;
  // Holds the record count after the latest kill; each round has to end above it.
  std::size_t seen = 1;
  // Each child counts from 1 again, so release ids repeat across rounds. That is why the checks go
  // by the number of records and by the first and last one, not by unique ids.
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child's loop has no exit, so it never runs on into the parent's checks; the kill is what
    // ends it.
    if (child == 0) {
      for (int i = 1;; ++i) (void)append_workflow_release_record(numbered_release(i));
    }
    // Killed once it has appended at least once more, somewhere inside a later rewrite.
    for (int wait = 0; wait < 2000; ++wait) {
      // A failed read does not stop the polling. After 2000 tries of at least 1 ms each the loop
      // gives up, and the count check after the kill reports a child that made no progress.
      auto now = read_workflow_release_records();
      if (now && now->records.size() > seen) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The delay runs through 300, 600, 900, 1200 and 1500 microseconds and starts over, so the
    // kills land at different points of a rewrite.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (1 + round % 5)));
    ::kill(child, SIGKILL);
    // Waiting for the child to be gone makes the count read next final; otherwise it could still
    // change between this read and the next round.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto file = read_workflow_release_records();
    ASSERT_TRUE(file) << round << ": " << file.error().text();
    EXPECT_GT(file->records.size(), seen) << round;
    seen = file->records.size();
    EXPECT_EQ(file->records.front(), numbered_release(0));
  }
  // The lock died with its holder: the next append goes through and keeps every record.
  ASSERT_TRUE(append_workflow_release_record(numbered_release(99)));
  auto after = read_workflow_release_records();
  ASSERT_TRUE(after);
  // Exactly one more than after the last kill: the append neither lost earlier records nor added a
  // second one.
  EXPECT_EQ(after->records.size(), seen + 1);
  EXPECT_EQ(after->records.back(), numbered_release(99));
}

}  // namespace
}  // namespace nuvra::domain::workflow

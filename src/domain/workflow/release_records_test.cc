// What a stored release record reads as and writes back as.
#include "domain/workflow/release_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra::domain::workflow {
namespace {

constexpr std::string_view kDiff =
    R"({"inputAdded":0,"inputRemoved":0,"outputAdded":0,"outputRemoved":0,"nodesAdded":0,)"
    R"("nodesRemoved":0,"nodesChanged":0,"edgesAdded":0,"edgesRemoved":0,"edgesChanged":0})";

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
  const std::vector<Case> cases = {
      {"null previous version is none", record_with(R"(,"previousVersion":null)"), true},
      {"null reason fails", record_with(R"(,"releaseReason":null)"), false},
      {"unknown member is skipped", record_with(R"(,"extra":1)"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_json_text<WorkflowReleaseRecord>(c.text).has_value(), c.reads) << c.name;
  }
  EXPECT_TRUE(from_json_text<WorkflowReleaseRecordsFile>(R"({"version":4294967295})"));
  for (std::string_view version : {"-1", "4294967296", "1.0"}) {
    EXPECT_FALSE(from_json_text<WorkflowReleaseRecordsFile>(std::string(R"({"version":)") +
                                                            std::string(version) + "}"))
        << version;
  }
  // The document needs its version; the first missing required key is the one named.
  auto no_version = from_json_text<WorkflowReleaseRecordsFile>(R"({"records":[]})");
  ASSERT_FALSE(no_version);
  EXPECT_NE(no_version.error().text().find("version"), std::string::npos);
  auto both_missing = from_json_text<WorkflowReleaseRecord>(
      R"({"releaseId":"r","version":1,"action":"a","status":"s","operator":"o",)"
      R"("healthIssueCount":0,"diffSummary":)" +
      std::string(kDiff) + "}");
  ASSERT_FALSE(both_missing);
  EXPECT_NE(both_missing.error().text().find("workflowId"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::workflow

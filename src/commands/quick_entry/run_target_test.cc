// Starting a workflow and deciding an approval from the work bar: the kind of a target, the
// matching of workflows, the receipts and hand-offs, the decision texts, the image result and
// the written form of the answer.
#include "commands/quick_entry/run_target.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/json_reader.h"

namespace nuvra::commands::quick_entry {
namespace {

namespace bj = boost::json;

RunTargetWorkflow flow(std::string id, std::string name, std::string status = "active") {
  RunTargetWorkflow w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.status = std::move(status);
  return w;
}

std::vector<std::string> ids(const std::vector<RunTargetWorkflow>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.id);
  return out;
}

TEST(QuickEntryRunTarget, StarterIdsAndKinds) {
  struct Case {
    std::optional<std::string> target, query;
    bool starter_target;
    std::string kind;
  } cases[] = {
      {" Starter-Video ", std::nullopt, true, "starter"},
      {"starterkit", std::nullopt, false, "workflow"},
      {"starter", std::nullopt, false, "workflow"},
      {std::nullopt, "STARTER-brief", false, "starter"},
      {"wf-1", "starter-x", false, "starter"},
      {std::nullopt, std::nullopt, false, "workflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_starter_id(c.target.value_or("")), c.starter_target) << c.target.value_or("-");
    EXPECT_EQ(run_target_kind(c.target, c.query), c.kind)
        << c.target.value_or("-") << " " << c.query.value_or("-");
  }
}

TEST(QuickEntryRunTarget, WorkflowMatching) {
  const std::vector<RunTargetWorkflow> listed = {
      flow("wf-1", "Weekly report"), flow("wf-2", "Daily digest"),
      flow("wf-3", "Report archive", " Archived "), flow("wf-4", "Report", " ACTIVE "),
      flow("wf-5", "Monthly report")};
  struct Case {
    std::optional<std::string> target, query;
    std::vector<std::string> expected;
  } cases[] = {
      // An exact id wins over the query.
      {"WF-2", "report", {"wf-2"}},
      // An archived workflow never matches, not even by its exact id.
      {"wf-3", std::nullopt, {}},
      // An exact name hides the names that only contain it.
      {std::nullopt, " report ", {"wf-4"}},
      {std::nullopt, "REPORT archive", {}},
      {std::nullopt, "port", {"wf-1", "wf-4", "wf-5"}},
      // The target id is the search text when there is no query.
      {"daily", std::nullopt, {"wf-2"}},
      {std::nullopt, std::nullopt, {"wf-1", "wf-2", "wf-4", "wf-5"}},
      {std::nullopt, "   ", {"wf-1", "wf-2", "wf-4", "wf-5"}},
      {std::nullopt, "nothing", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(select_run_target_workflows(listed, c.target, c.query)), c.expected)
        << c.target.value_or("-") << " / " << c.query.value_or("-");
  }
}

TEST(QuickEntryRunTarget, AtMostSixContainingMatchesInListOrder) {
  std::vector<RunTargetWorkflow> listed;
  for (int i = 1; i <= 9; ++i)
    listed.push_back(flow("w" + std::to_string(i), "Alpha " + std::to_string(i)));
  EXPECT_EQ(ids(select_run_target_workflows(listed, std::nullopt, "alpha")),
            (std::vector<std::string>{"w1", "w2", "w3", "w4", "w5", "w6"}));
}

TEST(QuickEntryRunTarget, SelectionListsFourCandidatesAndHandsOverToTheWorkflowsPage) {
  std::vector<RunTargetWorkflow> five;
  for (int i = 1; i <= 5; ++i)
    five.push_back(flow("w" + std::to_string(i), "Flow " + std::to_string(i)));
  const bj::value written =
      to_json_value(workflow_selection_response("requiresSelection", "several", five, "p1"));
  const bj::object& shown = written.at("inlineResult").as_object();
  EXPECT_EQ(shown.at("content"), "Flow 1 (w1) · Flow 2 (w2) · Flow 3 (w3) · Flow 4 (w4)");
  EXPECT_EQ(shown.at("title"), "Run target");
  EXPECT_EQ(shown.at("status"), "requiresSelection");
  EXPECT_EQ(shown.at("actions"), (bj::array{"open_in_desktop", "refine"}));
  EXPECT_EQ(
      written.at("wakeIntent"),
      bj::parse(R"({"focus":true,"mode":"run","page":"workflows",)"
                R"("payload":{"projectId":"p1"},"source":"quick-entry","target":"workspace"})"));
  // Without candidates the message stands in the receipt.
  const bj::value none = to_json_value(
      workflow_selection_response("requiresSelection", "No match.", {}, std::nullopt));
  EXPECT_EQ(none.at("inlineResult").at("content"), "No match.");
  EXPECT_EQ(none.at("wakeIntent").at("payload"), bj::parse(R"({"projectId":null})"));
}

TEST(QuickEntryRunTarget, DesktopReviewNamesTheTarget) {
  const bj::value written = to_json_value(desktop_review_response(
      "starter_requires_desktop_confirmation", "starter-video", std::nullopt));
  EXPECT_EQ(written.at("status"), "requiresDesktopReview");
  const bj::object& shown = written.at("inlineResult").as_object();
  EXPECT_EQ(shown.at("content"), "starter-video needs Nuvra Desktop confirmation.");
  EXPECT_EQ(shown.at("title"), "Run target: starter-video");
  EXPECT_EQ(shown.at("status"), "requires_desktop_review");
  EXPECT_EQ(shown.at("providerId"), "nuvra.quick_entry");
  EXPECT_EQ(shown.at("provenance").at("capabilityId"), "quick_entry.run_target");
  EXPECT_EQ(written.at("wakeIntent").at("mode"), "starter");
  EXPECT_EQ(written.at("wakeIntent").at("payload"),
            bj::parse(R"({"target":"starter-video","projectId":null})"));
}

TEST(QuickEntryRunTarget, DecisionTexts) {
  struct Case {
    std::string given, outcome;
  } cases[] = {
      {" APPROVE ", "approved"},
      {"approved", "approved"},
      {"Reject", "rejected"},
      {"rejected", "rejected"},
      {"deny", "unsupported approval decision: deny"},
      {"  MAYBE ", "unsupported approval decision: maybe"},
      {"", "unsupported approval decision: "},
  };
  for (const Case& c : cases) {
    auto d = normalize_approval_decision(c.given);
    EXPECT_EQ(d ? *d : d.error().text(), c.outcome) << c.given;
  }
}

TEST(QuickEntryRunTarget, ABlankApprovalIdIsRefusedBeforeAnyRead) {
  auto found = find_pending_approval("  \t ");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "approvalId is required");
}

TEST(QuickEntryRunTarget, ImagePathsComeFromStorageOrThePreview) {
  domain::workflow_capabilities::MediaArtifactRecord a;
  a.id = "media-1";
  a.capability_id = "image.generate";
  a.status = "ready";
  a.preview.title = "A lamp";
  a.preview.absolute_path = "/tmp/preview.png";
  a.provenance.provider_id = "prov";
  a.provenance.run_id = "run-9";
  QuickEntryInlineResult r = image_asset_result(a, "a lamp", std::nullopt);
  EXPECT_EQ(r.preview_url, std::optional<std::string>("/tmp/preview.png"));
  EXPECT_EQ(r.file_path, std::optional<std::string>("/tmp/preview.png"));
  EXPECT_EQ(r.run_id, std::optional<std::string>("run-9"));
  EXPECT_EQ(r.title, std::optional<std::string>("A lamp"));
  EXPECT_EQ(r.provider_id, std::optional<std::string>("prov"));
  EXPECT_EQ(r.provenance->at("projectId"), nullptr);
  EXPECT_EQ(r.provenance->at("prompt"), "a lamp");

  a.preview.uri = "nuvra-media://media-1";
  a.storage =
      domain::workflow_capabilities::ArtifactStorage{.uri = "u", .absolute_path = "/data/a.png"};
  r = image_asset_result(a, "a lamp", "p1");
  EXPECT_EQ(r.preview_url, std::optional<std::string>("nuvra-media://media-1"));
  EXPECT_EQ(r.file_path, std::optional<std::string>("/data/a.png"));
  EXPECT_EQ(r.project_id, std::optional<std::string>("p1"));
  EXPECT_EQ(r.actions,
            (std::vector<std::string>{"save_to_project", "open_in_desktop", "copy", "regenerate"}));
}

TEST(QuickEntryResponse, EveryKeyIsWrittenAndTheWakeIntentSorted) {
  QuickEntryActionResponse bare{.status = "accepted", .message = "answered"};
  EXPECT_EQ(to_json_text(bare),
            R"({"status":"accepted","message":"answered","artifact":null,"mediaArtifact":null,)"
            R"("inlineResult":null,"approval":null,"wakeIntent":null})");
  QuickEntryActionResponse handed{.status = "requiresDesktopReview",
                                  .message = "ask_requires_desktop_review"};
  handed.wake_intent = ask_handoff_intent("why?");
  EXPECT_EQ(to_json_text(handed).substr(to_json_text(handed).find("\"wakeIntent\"")),
            R"("wakeIntent":{"focus":true,"source":"quick-entry","target":"chat","text":"why?"}})");
  // A carried record keeps its own key order.
  QuickEntryActionResponse carried{.status = "accepted", .message = "m"};
  carried.approval = OrderedJson(bj::value(bj::object{{"id", "a"}, {"companyId", "c"}}));
  EXPECT_NE(to_json_text(carried).find(R"("approval":{"id":"a","companyId":"c"})"),
            std::string::npos);
}

TEST(QuickEntryResponse, RunIntents) {
  EXPECT_EQ(
      run_confirmation_intent("wf-1", std::nullopt),
      bj::parse(R"({"source":"quick-entry","target":"workspace","page":"workflows",)"
                R"("mode":"run","payload":{"workflowId":"wf-1","projectId":null},"focus":true})"));
  EXPECT_EQ(
      run_started_intent("r1", "wf-1", "p"),
      bj::parse(R"({"source":"quick-entry","target":"workspace","page":"runs","mode":"detail",)"
                R"("payload":{"runId":"r1","workflowId":"wf-1","projectId":"p"},"focus":false})"));
  EXPECT_EQ(approval_desktop_intent("ap-1"),
            bj::parse(R"({"source":"quick-entry","target":"workspace","page":"approvals",)"
                      R"("mode":"detail","payload":{"approvalId":"ap-1"},"focus":true})"));
}

}  // namespace
}  // namespace nuvra::commands::quick_entry

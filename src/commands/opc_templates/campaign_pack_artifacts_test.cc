/*
 * Checks the campaign pack's entries, then two later steps that depend on the pack id: the
 * artifact manifest and the reusable summary. The first tests build entries from a snapshot and an
 * optional model output and compare ids, documents and written files. The last two reuse the same
 * builders but change the instance's pack id, to show which packs get native artifacts at all.
 * Entries are addressed by index throughout, so reordering the artifacts in the builder breaks
 * these tests.
 */
#include "commands/opc_templates/campaign_pack_artifacts.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_artifact_manifest.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;

// The snapshot has no default here, as it carries both the intake and the previous brief that the
// tests vary.
domain::company::WorkPackInstance campaign_instance(bj::value snapshot) {
  domain::company::WorkPackInstance instance;
  instance.id = "wpi-c";
  instance.work_pack_id = std::string(kCampaignPackWorkPackId);
  instance.role_id = "role-1";
  instance.runtime_snapshot = std::move(snapshot);
  return instance;
}

// Without an output the run has no nodes, hence no payload, and every artifact takes its intake
// version.
wf::WorkflowRunDetail campaign_run(std::optional<bj::value> output = std::nullopt) {
  wf::WorkflowRunDetail detail;
  detail.run.id = "wfr-c";
  detail.run.input = bj::object{};
  if (output) {
    wf::WorkflowRunNode node;
    node.node_id = "model";
    node.output = *output;
    detail.node_runs.push_back(std::move(node));
  }
  return detail;
}

// Keeps the entries' order, so comparing the result checks the order as well as the ids.
std::vector<std::string> ids_of(const std::vector<bj::object>& entries) {
  std::vector<std::string> out;
  for (const bj::object& e : entries) out.emplace_back(e.at("artifactId").as_string());
  return out;
}

// Needs an entry whose write succeeded: as_string throws on the null path of a failed one.
std::string file_of(const bj::object& entry) {
  return testing::read_file(std::string(entry.at("absolutePath").as_string()));
}

// The manifest and summary tests in the reopened namespace below use this fixture too; within one
// source file both unnamed namespaces are the same.
class CampaignPackArtifactsTest : public testing::TestEnvironment {};

TEST_F(CampaignPackArtifactsTest, AnEmptyIntakeGivesTheSixDefaults) {
  const auto entries = build_campaign_pack_artifacts(campaign_instance(bj::object{}), campaign_run());
  EXPECT_EQ(ids_of(entries),
            (std::vector<std::string>{"campaign_brief", "offer_matrix", "audience_map",
                                      "channel_plan", "creative_variants", "launch_checklist"}));
  EXPECT_EQ(file_of(entries[0]),
            "# Campaign Brief: Campaign offer\n\n## Goal\nCampaign goal\n\n## Target Market\n"
            "Target market\n\n## Time Window\nLaunch window\n");
  EXPECT_EQ(file_of(entries[4]),
            "# Creative Variants\n\n## Direct Offer\nCampaign offer for Target market\n\n"
            "## Proof-led Angle\nUse brief-backed proof to drive Campaign goal.\n");
  // The single default text "Owned, community, partner" has been split and trimmed into three
  // names.
  EXPECT_EQ(entries[3].at("structured").at("channels"), (bj::array{"Owned", "community", "partner"}));
  EXPECT_EQ(entries[3].at("deliverySection"), "Planning");
  EXPECT_EQ(entries[5].at("structured").at("items").as_array().size(), 3u);
  EXPECT_EQ(entries[1].at("structured").at("schemaVersion"), "nuvra.campaign_offer_matrix.v1");
  EXPECT_EQ(entries[1].at("structured").at("workPackInstanceId"), "wpi-c");
  EXPECT_EQ(entries[1].at("roleId"), "role-1");
  for (const bj::object& e : entries) {
    // With no previous brief the key is missing both from the entry and from its provenance, not
    // set to null.
    EXPECT_FALSE(e.contains("previousBriefRef"));
    EXPECT_FALSE(e.at("provenance").as_object().contains("previousBriefRef"));
    EXPECT_EQ(e.at("title"), e.at("fileName"));
    // Only JSON artifacts carry "structured"; for markdown the text is in the file alone.
    EXPECT_EQ(e.contains("structured"), e.at("kind") == "json");
  }
}

TEST_F(CampaignPackArtifactsTest, MetricsAndThePreviousBriefAddToEveryArtifact) {
  const bj::value brief = bj::object{{"runId", "wpr-brief"}};
  // The stray commas and spaces must not produce empty channels, and metrics_input uses the
  // snake-case key, which has to be found when the camel-case one is absent.
  const bj::value snapshot = bj::object{
      {"previousBrief", brief},
      {"intake", bj::object{{"channels", " email ,, social , ,partners "},
                            {"metrics_input", " CTR 2% "}}}};
  // Covers three kinds of answer: an array where an object is expected, an object that already
  // names a previous brief, and a padded text. The other six artifacts have no override and fall
  // back to the intake.
  const bj::value answer = bj::object{
      {"offerMatrix", bj::array{1, 2}},
      {"audienceMap", bj::object{{"audiences", "own"}, {"previousBriefRef", "kept"}}},
      {"reviewReportMd", "  # Custom review  "}};
  const auto entries = build_campaign_pack_artifacts(campaign_instance(snapshot), campaign_run(answer));
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(ids_of(entries).back(), "next_round_plan");
  EXPECT_EQ(entries[3].at("structured").at("channels"), (bj::array{"email", "social", "partners"}));
  for (const bj::object& e : entries) {
    // Holds even for the audience map, whose document keeps its own reference: the entry's
    // reference is taken from the snapshot.
    EXPECT_EQ(e.at("previousBriefRef"), brief) << e.at("artifactId");
    EXPECT_EQ(e.at("provenance").at("previousBriefRef"), brief) << e.at("artifactId");
  }
  // An array override becomes an object of the completed keys only; an object keeps its own.
  const bj::value& offers = entries[1].at("structured");
  // The five are schemaVersion, workflowRunId, workPackInstanceId, sourceRefs and
  // previousBriefRef. Without a previous brief there would be four.
  EXPECT_EQ(offers.as_object().size(), 5u);
  EXPECT_FALSE(offers.as_object().contains("offers"));
  EXPECT_EQ(offers.at("previousBriefRef"), brief);
  // The default has an array here, but the answer's text is kept as it is; completion adds missing
  // keys and doesn't check the contents of present ones.
  EXPECT_EQ(entries[2].at("structured").at("audiences"), "own");
  EXPECT_EQ(entries[2].at("structured").at("previousBriefRef"), "kept");
  EXPECT_EQ(entries[6].at("structured").at("input"), "CTR 2%");
  // Trimmed model text is written without a closing newline.
  EXPECT_EQ(file_of(entries[7]), "# Custom review");

  // Metrics of blanks only count as absent, which brings the list back to six, and a previous
  // brief that is a text is ignored.
  const bj::value blank_metrics = bj::object{{"intake", bj::object{{"metricsInput", "   "}}},
                                             {"previousBrief", "not an object"}};
  const auto six = build_campaign_pack_artifacts(campaign_instance(blank_metrics), campaign_run());
  ASSERT_EQ(six.size(), 6u);
  EXPECT_FALSE(six[0].contains("previousBriefRef"));
}

TEST_F(CampaignPackArtifactsTest, TheDefaultReviewQuotesTheMetricsInput) {
  const auto entries = build_campaign_pack_artifacts(
      campaign_instance(bj::object{{"intake", bj::object{{"metricsInput", "Signups: 40"}}}}),
      campaign_run());
  ASSERT_EQ(entries.size(), 9u);
  // The input is quoted word for word below the heading, followed by one newline.
  EXPECT_EQ(file_of(entries[7]), "# Review Report\n\nMetrics input:\n\nSignups: 40\n");
  // The next action is the same whatever the metrics say.
  EXPECT_EQ(entries[8].at("structured").at("actions").at(0).at("id"), "review-metrics");
}

}  // namespace
}  // namespace nuvra::commands::opc_templates


namespace nuvra::commands::opc_templates {
namespace {

// The manifest of a pack runner's run lists the pack's own artifacts first; another pack gets
// none of them.
TEST_F(CampaignPackArtifactsTest, TheManifestListsTheRunnersArtifactsFirst) {
  domain::company::WorkPackInstanceRun run;
  run.id = "wpr-c";
  run.workflow_run_id = "wfr-c";
  // "first" holds only the leading ids to compare, not the full list. An empty one means the pack
  // must have no artifacts at all.
  const struct {
    std::string pack;
    std::vector<std::string> first;
  } cases[] = {
      {"nuvra-campaign-pack", {"campaign_brief", "offer_matrix"}},
      {"nuvra-brief-runner", {"brief_preview", "brief_source"}},
      {"pack.other", {}},
  };
  for (const auto& c : cases) {
    auto instance = campaign_instance(bj::object{});
    instance.work_pack_id = c.pack;
    const bj::object manifest =
        build_work_pack_artifact_manifest(instance, run, campaign_run(), std::nullopt, std::nullopt);
    const bj::array& artifacts = manifest.at("artifacts").as_array();
    // Stops the test before the loop could index past the end. More artifacts than the compared
    // ones are allowed.
    ASSERT_GE(artifacts.size(), c.first.size()) << c.pack;
    // A size of at least 0 proves nothing and the loop below wouldn't run, so the empty case needs
    // a check of its own.
    if (c.first.empty()) {
      EXPECT_TRUE(artifacts.empty()) << c.pack;
    }
    for (std::size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(artifacts[i].at("artifactId"), bj::value(c.first[i])) << c.pack;
    }
  }
}

// A promotion keeps what the native packs' run started from and what it produced; other packs
// get no such summary.
TEST_F(CampaignPackArtifactsTest, TheReusableSummaryOfANativePack) {
  domain::company::WorkPackInstanceRun run;
  run.id = "wpr-c";
  run.workflow_run_id = "wfr-c";
  auto instance = campaign_instance(bj::object{});
  instance.id = "wpi-c";
  instance.runtime_snapshot = bj::object{{"intake", bj::object{{"goal", "launch"}}}};
  // The second item is a text on purpose: the summary must still give it a row, with all four
  // fields null.
  const bj::value manifest = bj::object{
      {"artifacts", bj::array{bj::object{{"artifactId", "campaign_brief"},
                                         {"kind", "markdown"},
                                         {"deliverySection", "brief"}},
                              bj::string("not an object")}}};
  auto summary = build_native_business_reusable_summary(instance, run, manifest, "approved");
  ASSERT_TRUE(summary);
  // Comparing serialized text pins the key order too. A missing previous brief appears here as
  // null, whereas artifact entries leave the key out, and a missing contractId is null as well.
  EXPECT_EQ(bj::serialize(*summary),
            R"({"schemaVersion":"nuvra.native_business_reusable.v1","sourceInstanceId":"wpi-c",)"
            R"("sourceRunId":"wpr-c","workflowRunId":"wfr-c","workPackId":"nuvra-campaign-pack",)"
            R"("reviewStatus":"approved","intakeSnapshot":{"goal":"launch"},"previousBrief":null,)"
            R"("artifactSummary":[{"artifactId":"campaign_brief","contractId":null,)"
            R"("deliverySection":"brief","kind":"markdown"},{"artifactId":null,"contractId":null,)"
            R"("deliverySection":null,"kind":null}]})");
  instance.work_pack_id = "nuvra-brief-runner";
  // A null manifest still yields a summary, only with an empty artifact list.
  auto brief = build_native_business_reusable_summary(instance, run, bj::value(), "approved");
  ASSERT_TRUE(brief);
  EXPECT_TRUE(brief->at("artifactSummary").as_array().empty());
  instance.work_pack_id = "pack.other";
  // The same manifest gives nothing once the pack id is not a native one, so the id decides, not
  // the contents.
  EXPECT_FALSE(build_native_business_reusable_summary(instance, run, manifest, "approved"));
}

}  // namespace
}  // namespace nuvra::commands::opc_templates

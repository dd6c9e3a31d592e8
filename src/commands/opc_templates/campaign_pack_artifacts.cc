/*
 * Turns one campaign run into its list of artifact entries. The intake texts, the last structured
 * model answer and the optional previous brief are read once; each artifact is then described as a
 * spec, and a final loop hands the specs to pack_runner_artifact_entry, which writes the files.
 * The answer is consulted artifact by artifact, so whatever it lacks is filled from the intake
 * while the rest keeps the model's version. Specs are pushed in the order the entries are
 * returned, and the metrics artifacts come last because they are optional.
 */
#include "commands/opc_templates/campaign_pack_artifacts.h"

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "commands/opc_templates/brief_runner_artifacts.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;

// Splits a comma-separated text into trimmed names, keeping their order and any duplicates. Empty
// pieces are dropped, so " email ,, social , ,partners " gives email, social and partners, and an
// empty text gives an empty array.
bj::array channel_list(std::string_view channels) {
  bj::array out;
  std::size_t start = 0;
  // After a trailing comma start equals the size: for "a," it is 2, where substr still returns an
  // empty piece. The break below is what ends the loop, once no comma is left.
  while (start <= channels.size()) {
    const std::size_t comma = channels.find(',', start);
    const std::string_view piece = trim(channels.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::vector<bj::object> build_campaign_pack_artifacts(
    const domain::company::WorkPackInstance& instance, const wf::WorkflowRunDetail& detail) {
  const bj::object intake = read_runner_intake(instance, detail);
  // Here and below the camel-case key is tried first; a blank or non-text value under it falls
  // through to the snake-case key, then to the fallback wording.
  const std::string offer = intake_text_or_default(
      intake, {"productOrService", "product_or_service"}, "Campaign offer");
  const std::string goal =
      intake_text_or_default(intake, {"campaignGoal", "campaign_goal"}, "Campaign goal");
  const std::string market =
      intake_text_or_default(intake, {"targetMarket", "target_market"}, "Target market");
  const std::string window =
      intake_text_or_default(intake, {"timeWindow", "time_window"}, "Launch window");
  // The fallback is itself a comma-separated text, because it goes through channel_list like a
  // given one. Channels supplied as a JSON array aren't text, so they also end up here.
  const std::string channels =
      intake_text_or_default(intake, {"channels"}, "Owned, community, partner");
  // The empty fallback marks metrics as absent, and the check further down relies on it.
  const std::string metrics = intake_text_or_default(intake, {"metricsInput", "metrics_input"}, "");
  // Stays empty unless the snapshot holds an object under "previousBrief". A text or null there
  // counts as no brief, and the reference key is then left out everywhere.
  std::optional<bj::value> previous;
  if (instance.runtime_snapshot.is_object()) {
    const bj::value* brief = instance.runtime_snapshot.as_object().if_contains("previousBrief");
    if (brief != nullptr && brief->is_object()) previous = *brief;
  }
  const bj::array refs = runner_source_refs(instance, detail);
  const std::optional<bj::object> payload = last_runner_payload(detail);
  const std::string& run_id = detail.run.id;

  // Picks the answer's document or the fallback and completes either one with the common keys. An
  // array in the answer still counts as a document: completion turns it into an empty object, so
  // [1, 2] for the offer matrix yields the common keys and no "offers". A plain text or number is
  // passed over in favour of the fallback.
  auto document = [&](std::string_view key, std::string_view alternate, std::string_view schema,
                      bj::object fallback) {
    fallback.emplace("schemaVersion", schema);
    fallback.emplace("workflowRunId", run_id);
    return bj::value(complete_runner_document(
        payload_document(payload, key, alternate).value_or(bj::value(std::move(fallback))),
        schema, instance, detail, refs, previous));
  };
  // Markdown specs leave the structured value empty, so their entries have no "structured" key.
  auto markdown = [](std::string id, std::string file, std::string section, std::string text) {
    return PackRunnerArtifactSpec{std::move(id), std::move(file), "markdown", std::move(section),
                                  std::move(text), std::nullopt};
  };
  auto json_spec = [](std::string id, std::string file, std::string section, bj::value doc) {
    // The text must be rendered before doc is moved into the spec; the file and the structured
    // value then hold the same document.
    std::string content = runner_pretty_json(doc);
    return PackRunnerArtifactSpec{std::move(id),      std::move(file), "json",
                                  std::move(section), std::move(content), std::move(doc)};
  };

  std::vector<PackRunnerArtifactSpec> specs;
  // Model text replaces the whole default, not single sections. It arrives trimmed and gets no
  // closing newline, while the default ends with one.
  specs.push_back(markdown(
      "campaign_brief", "campaign_brief.md", "Strategy",
      payload_text(payload, {"campaignBriefMd", "campaign_brief_md", "campaignBrief"})
          .value_or("# Campaign Brief: " + offer + "\n\n## Goal\n" + goal +
                    "\n\n## Target Market\n" + market + "\n\n## Time Window\n" + window + "\n")));
  specs.push_back(json_spec(
      "offer_matrix", "offer_matrix.json", "Planning",
      document("offerMatrix", "offer_matrix", "nuvra.campaign_offer_matrix.v1",
               bj::object{{"offers", bj::array{bj::object{{"id", "primary"},
                                                          {"productOrService", offer},
                                                          {"goal", goal},
                                                          {"targetMarket", market}}}}})));
  specs.push_back(json_spec(
      "audience_map", "audience_map.json", "Planning",
      document("audienceMap", "audience_map", "nuvra.campaign_audience_map.v1",
               bj::object{{"audiences", bj::array{bj::object{
                                            {"id", "primary"}, {"segment", market},
                                            {"priority", "primary"}}}}})));
  // The intake's window and channels appear only in the fallback; a plan from the answer isn't
  // merged with them.
  specs.push_back(json_spec(
      "channel_plan", "channel_plan.json", "Planning",
      document("channelPlan", "channel_plan", "nuvra.campaign_channel_plan.v1",
               bj::object{{"timeWindow", window}, {"channels", channel_list(channels)}})));
  specs.push_back(markdown(
      "creative_variants", "creative_variants.md", "Creative",
      payload_text(payload, {"creativeVariantsMd", "creative_variants_md", "creativeVariants"})
          .value_or("# Creative Variants\n\n## Direct Offer\n" + offer + " for " + market +
                    "\n\n## Proof-led Angle\nUse brief-backed proof to drive " + goal + ".\n")));
  // These items are fixed and use nothing from the intake, so a default checklist always starts
  // with three open items.
  specs.push_back(json_spec(
      "launch_checklist", "launch_checklist.json", "Launch",
      document("launchChecklist", "launch_checklist", "nuvra.campaign_launch_checklist.v1",
               bj::object{{"items",
                           bj::array{bj::object{{"id", "brief-approved"},
                                                {"title", "Brief reference approved"},
                                                {"status", "open"}},
                                     bj::object{{"id", "assets-ready"},
                                                {"title", "Creative variants ready"},
                                                {"status", "open"}},
                                     bj::object{{"id", "metrics-ready"},
                                                {"title", "Metrics capture ready"},
                                                {"status", "open"}}}}})));
  // Decides between six and nine entries. Metrics found only in the model's answer don't count:
  // without intake text, its metrics sheet, review and next plan are ignored.
  if (!is_blank(metrics)) {
    specs.push_back(json_spec("metrics_sheet", "metrics_sheet.json", "Metrics",
                              document("metricsSheet", "metrics_sheet",
                                       "nuvra.campaign_metrics_sheet.v1",
                                       bj::object{{"input", metrics}})));
    specs.push_back(markdown(
        "review_report", "review_report.md", "Review",
        payload_text(payload, {"reviewReportMd", "review_report_md", "reviewReport"})
            .value_or("# Review Report\n\nMetrics input:\n\n" + metrics + "\n")));
    // The default action is fixed; the metrics text goes into the sheet and the review only.
    specs.push_back(json_spec(
        "next_round_plan", "next_round_plan.json", "Reuse",
        document("nextRoundPlan", "next_round_plan", "nuvra.campaign_next_round_plan.v1",
                 bj::object{{"actions", bj::array{bj::object{
                                            {"id", "review-metrics"},
                                            {"title", "Review metrics and choose next offer test"}}}}})));
  }
  std::vector<bj::object> entries;
  for (const PackRunnerArtifactSpec& spec : specs) {
    // The previous brief is passed again because the entry names it too, apart from the document
    // inside. A failed write leaves null paths in the entry but doesn't drop it, so the count
    // stays the same.
    entries.push_back(pack_runner_artifact_entry(instance, detail, refs, previous, spec));
  }
  return entries;
}

}  // namespace nuvra::commands::opc_templates

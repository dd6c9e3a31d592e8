// The two visual actions of the model providers: the video director's plan and the critic's
// review of rendered frames. Inputs are checked before any request; plans and verdicts are
// checked strictly; results never carry the provider's raw answer or image bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/visual_model.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::service {

struct DirectorBrief {
  std::string request;
  std::string aspect_ratio;
  std::uint32_t duration_seconds = 0;
  std::string style;
  std::string audience;
  std::vector<std::string> selling_points;
  friend bool operator==(const DirectorBrief&, const DirectorBrief&) = default;
};
NUVRA_RECORD(DirectorBrief, "DirectorBrief", field("request", &T::request),
             field("aspectRatio", &T::aspect_ratio), field("durationSeconds", &T::duration_seconds),
             field("style", &T::style), field("audience", &T::audience),
             field("sellingPoints", &T::selling_points), deny_unknown_fields())

struct DirectorEvidenceImage {
  std::string evidence_id;
  std::string digest;
  std::string label;
  std::string kind;
  std::string mime_type;
  std::string data;
  std::optional<std::uint64_t> timestamp_ms;
  bool contains_private_regions = false;
  bool privacy_masked = false;
  friend bool operator==(const DirectorEvidenceImage&, const DirectorEvidenceImage&) = default;
};
NUVRA_RECORD(DirectorEvidenceImage, "DirectorEvidenceImage", field("evidenceId", &T::evidence_id),
             field("digest", &T::digest), field("label", &T::label), field("kind", &T::kind),
             field("mimeType", &T::mime_type), field("data", &T::data),
             field("timestampMs", &T::timestamp_ms),
             field("containsPrivateRegions", &T::contains_private_regions).defaulted(),
             field("privacyMasked", &T::privacy_masked).defaulted(), deny_unknown_fields(),
             optional_tail())

struct DirectorPlanInput {
  std::optional<std::string> model_id;
  std::optional<std::string> idempotency_key;
  DirectorBrief brief;
  std::string bundle_digest;
  std::vector<DirectorEvidenceImage> images;
  bool allow_provider_fallback = true;
  bool require_composition = false;
  std::optional<std::string> validation_feedback;
  friend bool operator==(const DirectorPlanInput&, const DirectorPlanInput&) = default;
};
NUVRA_RECORD(DirectorPlanInput, "DirectorPlanInput", field("modelId", &T::model_id),
             field("idempotencyKey", &T::idempotency_key), field("brief", &T::brief),
             field("bundleDigest", &T::bundle_digest), field("images", &T::images),
             field("allowProviderFallback", &T::allow_provider_fallback),
             field("requireComposition", &T::require_composition).defaulted(),
             field("validationFeedback", &T::validation_feedback), deny_unknown_fields(),
             optional_tail())

// Reads and checks the input document; the error is a code.
Result<DirectorPlanInput> read_director_plan_input(const boost::json::value& input);
Status validate_director_plan_input(const DirectorPlanInput& input);
// One composition region, normalised to the canvas; JSON null is no region.
struct DirectorRegion {
  double x = 0, y = 0, width = 0, height = 0;
};
// "video_director_region_invalid" unless an object of four finite numbers;
// "video_director_region_out_of_canvas" unless it lies inside 0..1 with a positive size.
Result<std::optional<DirectorRegion>> read_director_region(const boost::json::value& value);
// The shots' composition rules (ids, the composition object, title and UI regions).
Status check_director_shot_compositions(const boost::json::array& shots);
struct DirectorShotWindow {
  std::uint64_t start = 0, end = 0;
  std::string id;
};
// Over windows sorted by start, end and id: one starts before the previous one ends (a start
// equal to the previous end touches, it does not overlap).
bool shot_windows_overlap(const std::vector<DirectorShotWindow>& sorted);
// The shot's evidence ids are present, not empty and each one of `known`.
bool is_grounded_shot(const boost::json::array* evidence_ids, const std::set<std::string>& known);
// Any value but an absent one, "exclude" or "crop_or_mask" (case counts; null is invalid).
bool is_privacy_handling_invalid(const boost::json::value* value);
// Present, not blank and at most 800 UTF-16 code units.
bool is_director_text_valid(const std::optional<std::string_view>& text);
// One line per image, n from 1, joined with line feeds; an image with private regions is marked
// " PRIVACY_MASKED".
std::string visual_evidence_lines(const std::vector<DirectorEvidenceImage>& images);
std::string build_director_prompt(const DirectorPlanInput& input);
struct DirectorRequest {
  std::string url;
  boost::json::object body;
};
Result<DirectorRequest> build_director_request(std::string_view api, std::string_view model_id,
                                               std::string_view base_url,
                                               const DirectorPlanInput& input);
// The model's answer checked against the input: the plan's three arrays, or a code.
Result<boost::json::object> validate_visual_director_output(std::string_view text,
                                                            const DirectorPlanInput& input);

struct VisualCriticInput {
  std::string prompt;
  std::vector<VisualImage> frames;
};
Result<VisualCriticInput> parse_visual_critic_input(const boost::json::value& input);
// "video_visual_critic_response_invalid" unless the text is exactly a verdict object.
Result<boost::json::object> parse_visual_critic_report(std::string_view text);

// The model route of a visual action, with errors under the action's code prefix
// ("video_visual_director" or "video_visual_critic").
Result<ModelProviderCandidate> resolve_visual_model_route(
    const boost::json::value& config, const records::ResolvedConnectionRoute& route,
    const boost::json::value& input, std::string_view prefix);

ExecutorOutcome run_visual_director(const records::ResolvedConnectionRoute& route,
                                    const boost::json::value& input,
                                    const boost::json::value& config);
ExecutorOutcome run_visual_critic(const records::ResolvedConnectionRoute& route,
                                  const boost::json::value& input,
                                  const boost::json::value& config);

}  // namespace nuvra::domain::connectors::service

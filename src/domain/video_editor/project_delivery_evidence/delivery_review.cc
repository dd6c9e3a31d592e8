// The delivery review: evidence profile, outcome, status and eligibility.
#include "domain/video_editor/project_delivery_evidence/delivery_review.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/admission.h"
#include "domain/video_editor/project_delivery_evidence/final_cut.h"
#include "domain/video_editor/project_delivery_evidence/silent_evidence.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;

namespace {

// Turns a requested delivery status into a reviewed one. The package's evidence profile picks a
// check, the check runs on the project and its render, and its result is combined with the
// requested status and the report's own status. Copies of the report and package are then
// rewritten to show the decision, so the input stays untouched. A failed check ends up as a reason
// code inside the report instead of an error to the caller.
bj::object object_copy(const bj::value* value) {
  if (value != nullptr && value->is_object()) return value->get_object();
  return {};
}

}  // namespace

std::optional<EvidenceCheck> evidence_check_for(const bj::value& delivery_package) {
  const bj::object* package = delivery_package.if_object();
  const bj::value* profile = package ? package->if_contains("evidenceProfile") : nullptr;
  // A package that is not an object, lacks the profile or holds null falls back to ordinary
  // admission. A profile of another type, such as 7, is unsupported instead.
  if (profile == nullptr || profile->is_null()) return EvidenceCheck(admit_project_delivery);
  if (!profile->is_string()) return std::nullopt;
  const std::string_view name = profile->get_string();
  if (name == kFinalCutProfile) return EvidenceCheck(produce_final_cut_evidence);
  if (name == kSilentCandidateProfile) {
    return EvidenceCheck(produce_accepted_silent_candidate_evidence);
  }
  return std::nullopt;
}

void remove_delivery_evidence_checks(bj::array& checks) {
  const auto is_evidence_check = [](const bj::value& entry) {
    const bj::object* object = entry.if_object();
    if (object == nullptr) return false;
    const bj::value* id = object->if_contains("id");
    return id != nullptr && id->is_string() && id->get_string() == kDeliveryEvidenceCheckId;
  };
  checks.erase(std::remove_if(checks.begin(), checks.end(), is_evidence_check), checks.end());
}

DeliveryReview review_project_delivery(const DeliveryReviewInput& input) {
  // Starting from a failure lets an unsupported profile take the same path below as a check that
  // ran and failed.
  Result<std::vector<std::string>> outcome =
      fail(std::string("video_project_delivery_evidence_profile_unsupported"));
  if (auto check = evidence_check_for(input.delivery_package)) {
    outcome = (*check)(input.project, input.video_project_id, input.document, input.render_job_id,
                       input.output_path);
  }
  // Read from the input, because the copied report's status is overwritten further down.
  const bool report_passes = input.quality_report.is_object() &&
                             input.quality_report.get_object().contains("status") &&
                             input.quality_report.get_object().at("status") == "pass";
  std::string status = "needs_review";
  DeliveryState state = DeliveryState::kNeedsReview;
  // A pass needs the request, the evidence and the report to agree, while "blocked" is honoured
  // whatever the evidence says. A requested "pass" with a report status of "blocked" therefore
  // gives needs_review.
  if (input.requested_status == "pass" && outcome && report_passes) {
    status = "pass";
    state = DeliveryState::kPass;
  } else if (input.requested_status == "blocked") {
    status = "blocked";
    state = DeliveryState::kBlocked;
  }
  const bool eligible = state == DeliveryState::kPass;

  // This status follows the evidence alone, so a blocked review can still carry a passing evidence
  // entry.
  bj::object entry{{"id", kDeliveryEvidenceCheckId},
                   {"status", outcome ? "pass" : "needs_review"},
                   {"reasonCode", outcome ? bj::value(nullptr) : bj::value(outcome.error().text())},
                   {"evidenceRefs", nullptr}};
  if (outcome) {
    bj::array refs;
    for (const auto& ref : *outcome) refs.emplace_back(ref);
    entry["evidenceRefs"] = std::move(refs);
  }
  bj::object report = object_copy(&input.quality_report);
  report["status"] = status;
  bj::array checks;
  if (const bj::value* existing = report.if_contains("checks"); existing && existing->is_array()) {
    checks = existing->get_array();
  }
  // Old evidence entries go before the new one is appended, so reviewing an already reviewed
  // report leaves one entry, at the end.
  remove_delivery_evidence_checks(checks);
  checks.emplace_back(std::move(entry));
  report["checks"] = std::move(checks);

  bj::object package = object_copy(&input.delivery_package);
  // Starting from the existing object keeps its other members; eligible and reason are
  // overwritten.
  bj::object project_delivery = object_copy(package.if_contains("projectDelivery"));
  project_delivery["eligible"] = eligible;
  project_delivery["reason"] = eligible ? "evidence_verified" : "production_review_required";
  package["qualityReport"] = report;
  package["status"] = status;
  package["eligible"] = eligible;
  package["productionReady"] = eligible;
  package["projectDelivery"] = std::move(project_delivery);
  // The report was copied into the package above, so it can be moved out here but not earlier.
  return DeliveryReview{bj::value(std::move(report)), bj::value(std::move(package)), state};
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence

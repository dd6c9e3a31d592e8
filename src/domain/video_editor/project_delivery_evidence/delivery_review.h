// The review of a company video delivery: the evidence check its package names runs, and its
// outcome becomes the "project-delivery-evidence" check of the quality report and the
// package's eligibility. The review itself never fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

inline constexpr std::string_view kDeliveryEvidenceCheckId = "project-delivery-evidence";

enum class DeliveryState { kNeedsReview, kPass, kBlocked };

struct DeliveryReviewInput {
  company::Project project;
  std::string video_project_id;
  boost::json::value document;
  std::string render_job_id;
  std::optional<std::string> output_path;
  std::string requested_status;
  boost::json::value quality_report;
  boost::json::value delivery_package;
};

struct DeliveryReview {
  boost::json::value quality_report;
  boost::json::value delivery_package;
  DeliveryState state = DeliveryState::kNeedsReview;
};

// One evidence check: the references it proves, or its code.
using EvidenceCheck = std::function<Result<std::vector<std::string>>(
    const company::Project&, std::string_view video_project_id, const boost::json::value& document,
    std::string_view render_job_id, const std::optional<std::string>& output_path)>;

// The check a package's "evidenceProfile" names; nothing for an unsupported profile.
std::optional<EvidenceCheck> evidence_check_for(const boost::json::value& delivery_package);

// Removes, keeping the order of the rest, every object entry whose "id" is the evidence check.
void remove_delivery_evidence_checks(boost::json::array& checks);

DeliveryReview review_project_delivery(const DeliveryReviewInput& input);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence

// The browser extension's fixed catalogues: the five policy levels that rank browser actions by
// risk and the nine capability descriptors with their permission category, flags and guards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::browser_extension {

struct BrowserPolicyLevel {
  std::uint32_t level = 0;
  std::string label;
  std::string description;
  std::string default_policy;
  std::string product_copy;
  friend bool operator==(const BrowserPolicyLevel&, const BrowserPolicyLevel&) = default;
};
NUVRA_RECORD(BrowserPolicyLevel, "BrowserPolicyLevel", field("level", &T::level),
             field("label", &T::label), field("description", &T::description),
             field("defaultPolicy", &T::default_policy), field("productCopy", &T::product_copy))

struct BrowserCapabilityDescriptor {
  std::uint32_t schema_version = 1;
  std::string capability_id;
  std::string display_name;
  std::string product_label;
  std::string input_kind;
  std::string output_kind;
  std::uint32_t risk_level = 0;
  std::string permission_category;
  bool requires_domain_grant = false;
  bool requires_confirmation = false;
  bool requires_review_summary = false;
  std::vector<std::string> produces_artifacts;
  bool supports_handoff = false;
  bool auto_retry = false;
  bool background_allowed = false;
  bool external_effect = false;
  bool target_descriptor_required = false;
  std::vector<std::string> blocked_fields;
  std::vector<std::string> blocked_url_schemes;
  std::string default_policy;
  friend bool operator==(const BrowserCapabilityDescriptor&,
                         const BrowserCapabilityDescriptor&) = default;
};
NUVRA_RECORD(BrowserCapabilityDescriptor, "BrowserCapabilityDescriptor",
             field("schemaVersion", &T::schema_version), field("capabilityId", &T::capability_id),
             field("displayName", &T::display_name), field("productLabel", &T::product_label),
             field("inputKind", &T::input_kind), field("outputKind", &T::output_kind),
             field("riskLevel", &T::risk_level),
             field("permissionCategory", &T::permission_category),
             field("requiresDomainGrant", &T::requires_domain_grant),
             field("requiresConfirmation", &T::requires_confirmation),
             field("requiresReviewSummary", &T::requires_review_summary),
             field("producesArtifacts", &T::produces_artifacts),
             field("supportsHandoff", &T::supports_handoff), field("autoRetry", &T::auto_retry),
             field("backgroundAllowed", &T::background_allowed),
             field("externalEffect", &T::external_effect),
             field("targetDescriptorRequired", &T::target_descriptor_required),
             field("blockedFields", &T::blocked_fields),
             field("blockedUrlSchemes", &T::blocked_url_schemes),
             field("defaultPolicy", &T::default_policy))

// The fields of one artifact kind the bridge produces; only written.
struct BrowserArtifactContract {
  std::string artifact_kind;
  std::uint32_t schema_version = 1;
  std::vector<std::string> required_fields;
  std::vector<std::string> optional_fields;
  std::vector<std::string> generated_for;
  std::string product_copy;
  friend bool operator==(const BrowserArtifactContract&, const BrowserArtifactContract&) = default;
};
NUVRA_RECORD(BrowserArtifactContract, "BrowserArtifactContract",
             field("artifactKind", &T::artifact_kind), field("schemaVersion", &T::schema_version),
             field("requiredFields", &T::required_fields),
             field("optionalFields", &T::optional_fields),
             field("generatedFor", &T::generated_for), field("productCopy", &T::product_copy))

// "password", "credit_card", "otp", "captcha": fields no browser action may touch.
const std::vector<std::string>& sensitive_field_kinds();
// Level order, 0 ("read_only") to 4 ("blocked_or_handoff").
const std::vector<BrowserPolicyLevel>& browser_policy_levels();
// Catalogue order: navigate, observe, screenshot, scroll, type, click, download, upload, submit.
const std::vector<BrowserCapabilityDescriptor>& browser_capability_catalog();
// The receipt every externally effective browser action leaves ("browser_action_receipt").
const BrowserArtifactContract& browser_action_receipt_contract();
// Exact, case-sensitive match on the id; none for an id outside the catalogue.
std::optional<BrowserCapabilityDescriptor> find_browser_capability(std::string_view capability_id);

// {"name", "eventFields", "artifactKinds"}: the fields a browser run's timeline shows.
boost::json::value browser_run_timeline_schema();
// The three demo workflows of the bridge, all at stage "demo-ready-contract".
boost::json::value browser_demo_workflows();

}  // namespace nuvra::domain::browser_extension

// Installing a validated plugin package into the plugin lockfile: the installed record built
// from the validation report, an update compared with the stored record (what it adds forces a
// new review and freezes an enabled plugin), the lifecycle gate evaluated, and the install
// audited after the locks are released; and the review decision on an installed plugin.
// Nothing of the package is executed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/plugins/imported_plugin_record.h"
#include "domain/plugins/package_validation.h"
#include "domain/plugins/plugin_installed_record.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

// "unchanged", "changed-no-new-risk" or "requires-review", with what the new record declares
// that the earlier one did not (permissions, capabilities, connectors, routes, resource grants,
// domains), the local JSON actions added, changed or removed, and the signature and digest
// flags. Every list in ascending order without duplicates.
boost::json::object compute_update_delta_review(const boost::json::object& earlier,
                                                const boost::json::object& next);

// The gate of a newly installed plugin ("installed_disabled", audit and quality "pending").
boost::json::object initial_plugin_lifecycle_gate();
// The gate re-evaluated from the record's state, its review and the Domain Pack manifests its
// local package folder holds (read again each time; they replace `domainPacks`). A pack that
// fails its audit or is blocked holds the plugin back whatever its state. The gate is stamped
// with `now`, the one time of the change that evaluates it.
void evaluate_plugin_lifecycle_gate(boost::json::object& record, std::string_view now,
                                    std::optional<std::string> enabled_at = std::nullopt);

// "needs-review" unless the review's status is "approved" or "rejected" ("installed-disabled").
void lifecycle_state_from_review(boost::json::object& record);

// A fresh installed record from the report's manifest and candidate lock record; its runtime
// capabilities are those the manifest's contribution points declare (their error fails it).
Result<boost::json::object> build_installed_record(const PluginValidationReport& report,
                                                   std::string_view now);

struct PluginInstallResult {
  boost::json::object record;
  PluginValidationReport validation_report;
};
// {"record", "validationReport"}.
OrderedJson plugin_install_result_json(const PluginInstallResult& result);

// Refuses an invalid report, one without a manifest and one without a candidate lock record;
// then stores the record under the lockfile locks and writes "plugin.installed",
// "plugin.audit.completed" and "plugin.quality.completed". A hub install's evidence goes into
// the lockfile in the same write; any other install drops what an earlier hub install left.
Result<PluginInstallResult> install_validated_plugin(
    PluginValidationReport report,
    const std::optional<PluginHubReleaseEvidence>& hub_evidence = std::nullopt);
// Validates the source (default options), then installs from the report.
Result<PluginInstallResult> install_plugin_from_source(std::string_view source,
                                                       std::string_view source_kind);

// What a hub release promised for the package a digest-bound install fetches.
struct PluginHubInstallExpectation {
  std::string release_id;
  std::string plugin_id;
  std::string version;
  std::string publisher_id;
  std::string publisher_key_fingerprint;
  std::string descriptor_digest;
  std::vector<std::string> capability_ids;
  std::vector<std::string> connector_ids;
  std::vector<std::string> permission_summary;
  std::vector<std::string> effect_summary;
};
NUVRA_RECORD(PluginHubInstallExpectation, "PluginHubInstallExpectation",
             field("releaseId", &T::release_id), field("pluginId", &T::plugin_id),
             field("version", &T::version), field("publisherId", &T::publisher_id),
             field("publisherKeyFingerprint", &T::publisher_key_fingerprint),
             field("descriptorDigest", &T::descriptor_digest),
             field("capabilityIds", &T::capability_ids).defaulted(),
             field("connectorIds", &T::connector_ids).defaulted(),
             field("permissionSummary", &T::permission_summary).defaulted(),
             field("effectSummary", &T::effect_summary).defaulted(), deny_unknown_fields())

struct PluginDigestBoundInstall {
  std::string source;
  std::string source_kind;  // empty: the source decides
  std::string expected_manifest_digest;
  std::string expected_package_digest;
  std::optional<std::uint64_t> expected_size_bytes;
  std::optional<PluginHubInstallExpectation> hub_expectation;
};
// The hub release's claim against the validation report, every test or the one error
// "plugin_hub_install_claim_mismatch": the report has its plugin and candidate lock record; the
// release id is not blank; both digests are "sha256:" and 64 lower-case hex digits; plugin id,
// version and publisher equal the plugin's and the lock record's; and each list holds no blank
// entry, none twice, and exactly: capabilityIds the capability ids of the overlays, the
// plugin's "capabilities" and the local connectors' capabilities; connectorIds the local
// connectors' ids; permissionSummary the permissions' ids; effectSummary the effect types of
// the local connectors' actions and the permissions' kinds.
Status check_hub_install_claim(const PluginValidationReport& report,
                               const PluginHubInstallExpectation& claim,
                               std::string_view package_digest, std::string_view manifest_digest);

// Validates with the expected size, then the candidate lock record's digests must equal the
// expected ones ("plugin_install_digest_mismatch", also for a missing one) before anything is
// stored. A hub expectation also needs a valid report, its claim checked with the expected
// digests as the release's, an expected size ("plugin_hub_install_expected_size_required") and
// a package archive ("plugin_hub_install_archive_required") of that size whose members give the
// expected package digest ("plugin_hub_install_claim_mismatch"); the record's source is then
// "hub:" and the trimmed release id, and the release's claim is kept beside it.
// Other name: install_plugin_from_hub_package.
Result<PluginInstallResult> install_plugin_digest_bound(const PluginDigestBoundInstall& input);

struct PluginReviewDecision {
  std::string plugin_id;
  bool approved = false;
  std::optional<std::string> reviewer_id;
  std::optional<std::string> notes;
};
struct PluginExpectedDigests {
  std::string manifest_digest;
  std::string package_digest;
};
// Under the lockfile locks: the review decided (trust level with it; a rejection resets the
// runtime activations; an approval marks a pending update delta reviewed), the state from the
// review and the gate re-evaluated. A native plugin (no compatibility projection) reviewed
// without digests is refused ("plugin_review_identity_required"); given digests must equal the
// record's ("plugin_review_identity_mismatch"). Then "plugin.review.approve" or
// "plugin.review.reject", and "plugin.update.approve" for a reviewed delta.
Result<boost::json::object> apply_plugin_review_decision(
    const PluginReviewDecision& decision, const std::optional<PluginExpectedDigests>& expected,
    bool digests_required);

// Refuses an invalid report ("{label}; plugin import refused because validation report is
// invalid") and one without a compatibility projection; then stores the record projected from
// it under the lockfile locks, with the same update rules as an install, and writes
// "plugin.imported".
Result<PluginInstallResult> import_validated_plugin(const PluginImportOrigin& origin,
                                                    std::string_view plugin_key,
                                                    std::string_view source,
                                                    PluginValidationReport report);

// "ready" and "frozen_pending_review" bindings become "unavailable" (updated at `now`).
void mark_provider_bindings_unavailable(boost::json::object& record, std::string_view now);
// Whether the plugin declares that grant: by a local connector, by a runtime capability whose
// metadata names the connector, or, for "nuvra-plugin-host", by any capability of an approved
// plugin that is not blocked. Else "resource grant is not declared by plugin: {c}/{g}".
Status check_resource_grant_declared(const boost::json::object& record,
                                     std::string_view connector_id,
                                     std::string_view resource_grant_id);
// The fixture and embedded host bindings of that connector and grant revoked at `now`.
void revoke_fixture_provider_bindings(boost::json::object& record, std::string_view connector_id,
                                      std::string_view resource_grant_id, std::string_view now);

// Every stored record in plugin id order, whole.
Result<std::vector<boost::json::object>> load_plugin_lockfile_records();

// Under the lockfile locks: an installed-disabled or disabled plugin whose readiness admits it
// becomes "registered-enabled" (the gate's enabledAt now); then "plugin.enabled".
Result<boost::json::object> enable_installed_plugin(std::string_view plugin_id);
// A registered-enabled, frozen or disabled plugin becomes "disabled": activations reset,
// provider bindings unavailable; then "plugin.disabled".
Result<boost::json::object> disable_installed_plugin(std::string_view plugin_id);
// Refused without confirmation, for another version, while frozen or enabled, and while a
// provider binding is not revoked; otherwise removed from the lockfile and "plugin.uninstalled"
// written for the removed copy (state "uninstalled"), which is answered.
Result<boost::json::object> uninstall_installed_plugin(std::string_view plugin_id,
                                                       std::string_view expected_version,
                                                       bool confirmed);

}  // namespace nuvra::domain::plugins

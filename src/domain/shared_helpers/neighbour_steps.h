// Single-purpose steps of features owned elsewhere, built ahead of them: connector resource
// kind defaults, analysis run messages, the native export's redaction report, the browser
// pairing check, video delivery evidence codes, LAN conflict copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/browser_extension/capture_state.h"
#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

// The default resource kind of a generated read-only connector's listing entries ("fomo" ...
// "provider_account", "freshdesk" "support_group", ...); none for other providers.
std::optional<std::string_view> connector_default_resource_kind(std::string_view provider_id);
// The request's kind when one is given (an empty text counts as given), else the default.
std::string resource_kind_or_default(const std::optional<std::string>& requested,
                                     std::string_view default_kind);

// Analysis code runs, in this order.
std::optional<std::string> append_changed_inputs(std::optional<std::string> message,
                                                 const std::vector<std::string>& changed);
std::optional<std::string> changed_inputs_message(std::optional<std::string> message,
                                                  const std::vector<std::string>& changed);

// The exporter's `redactionReport` copied whatever its type; the fixed default without one.
boost::json::value default_native_export_redaction_report(
    const std::optional<boost::json::value>& report);

// Only a verified pairing of exactly this generation that carries a browser key matches.
bool verified_pairing_matches_ask(browser_extension::CaptureState state,
                                  std::string_view generation);

// Video delivery evidence: the checked value passed on, or the check's code.
Status check_asr_producer_admission(const boost::json::value& producer);
// The beats' frame total.
Result<std::uint64_t> check_final_cut_integrity(const boost::json::value& evidence);
Status check_baseline_registration(const boost::json::value* deliverable_details,
                                   const std::optional<std::string>& source_path);
// True without a clip or with a member other than the nine of an unmodified clip.
bool clip_has_unlisted_keys(const boost::json::object* clip);

// A copy of the content beside "<project>/<relative>" named "<stem>.cloud-<local
// %Y%m%dT%H%M%S>-<8 characters of a new UUID><extension>"; with no content, the given path.
Result<std::string> write_lan_file_snapshot(const std::filesystem::path& project_folder,
                                            std::string_view relative_path,
                                            const std::optional<std::string>& content);
// A failed first write of a new LAN file falls back to a conflict copy.
Result<std::string> write_new_or_conflict_copy(Result<std::string> written,
                                               const std::filesystem::path& project_folder,
                                               std::string_view relative_path,
                                               const std::optional<std::string>& content);

}  // namespace nuvra::domain::shared_helpers

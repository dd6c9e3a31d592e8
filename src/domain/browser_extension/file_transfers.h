// Files the extension moves between the browser and this machine, kept in the bridge state's
// "fileTransfers" (newest first, at most 100), and the download policy each report passes
// before it is stored: dangerous file types, archive review, the user's blocked domains and an
// optional virus scanner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::browser_extension {

struct BrowserFileTransfer {
  std::string file_transfer_id;
  std::string direction = "download";
  std::optional<std::string> provider_session_id;
  std::optional<std::uint64_t> browser_download_id;
  std::optional<std::string> url;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> artifact_id;
  std::string status;
  std::string policy_decision;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  boost::json::value metadata_json;
  friend bool operator==(const BrowserFileTransfer&, const BrowserFileTransfer&) = default;
};
// Six required keys; in the array form only the metadata may be left off.
NUVRA_RECORD(BrowserFileTransfer, "BrowserFileTransfer",
             field("fileTransferId", &T::file_transfer_id), field("direction", &T::direction),
             field("providerSessionId", &T::provider_session_id),
             field("browserDownloadId", &T::browser_download_id), field("url", &T::url),
             field("filename", &T::filename), field("mimeType", &T::mime_type),
             field("artifactId", &T::artifact_id), field("status", &T::status),
             field("policyDecision", &T::policy_decision), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("completedAt", &T::completed_at),
             field("metadataJson", &T::metadata_json).defaulted())

// The state's transfers; an entry that does not read as one is skipped.
std::vector<BrowserFileTransfer> browser_file_transfers(const ExtensionBridgeState& state);

// Creates or updates (same id, or same browser download id) under the bridge state lock.
Result<BrowserFileTransfer> record_browser_file_transfer(BrowserFileTransfer transfer);

// The scanner runs at most this long; past it the file counts as failed.
inline constexpr std::chrono::seconds kVirusScanLimit{300};

// Applies the download policy to a reported transfer, running the scanner named by
// NUVRA_FILE_SCAN_COMMAND on completed downloads; never fails.
void apply_download_policy(const ExtensionBridgeState& state, BrowserFileTransfer& transfer);

}  // namespace nuvra::domain::browser_extension

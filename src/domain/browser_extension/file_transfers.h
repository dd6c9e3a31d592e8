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

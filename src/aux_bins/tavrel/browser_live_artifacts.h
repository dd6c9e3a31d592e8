// What the browser extension observes or does, kept as live artifacts: a page snapshot of a
// capability run, a reported file transfer, and the receipt of an approved external effect,
// each with its small preview page.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

#include "domain/browser_extension/file_transfers.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/browser_extension/page_snapshots.h"
#include "utils/error.h"

namespace nuvra::tavrel {

std::string render_snapshot_page(const domain::browser_extension::SnapshotRecord& snapshot);
std::string render_file_transfer_page(const domain::browser_extension::BrowserFileTransfer& t);
std::string render_effect_receipt_page(
    const domain::browser_extension::BrowserExtensionInvocationRecord& invocation,
    const boost::json::value& receipt);

// The created artifact's id; "live artifact already exists" when it was projected before.
Result<std::string> store_snapshot_live_artifact(
    const domain::browser_extension::SnapshotRecord& snapshot,
    const domain::browser_extension::BrowserCapabilityRunRecord& run);
// "ber-" + the invocation id.
Result<std::string> store_effect_receipt_live_artifact(
    const domain::browser_extension::BrowserExtensionInvocationRecord& invocation,
    const boost::json::value& receipt);
// Creates or revises the transfer's artifact; the transfer as it stands afterwards (a failed
// projection leaves it as stored).
domain::browser_extension::BrowserFileTransfer project_transfer_live_artifact(
    domain::browser_extension::BrowserFileTransfer transfer);

// The manual follow-up hints kept with an external-effect receipt.
boost::json::object build_rollback_hints(
    const domain::browser_extension::BrowserExtensionInvocationRecord& invocation,
    const boost::json::value& source);

}  // namespace nuvra::tavrel

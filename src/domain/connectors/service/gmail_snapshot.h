// A bounded, read-only Gmail reading for a private brief: up to five selected threads or the
// recent inbox, at most 20 messages of the last seven days with short headers and at most
// 1,024 bytes of plain text each, every message marked untrusted, with an account of what was
// left unread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/gmail_thread_sync.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

struct GmailSnapshotScope {
  std::string account_email;
  std::vector<std::string> thread_ids;
  std::string input_mode;  // "transient_selected_threads" or "inbox_triage"
};

// "gmail_snapshot_invalid_scope" for every rule that fails.
Result<GmailSnapshotScope> parse_gmail_snapshot_scope(const boost::json::value& scope);

struct GmailSnapshotRequest {
  enum class Kind { kProfile, kInbox, kThread, kMessage };
  Kind kind = Kind::kProfile;
  std::string id;  // thread or message
};

std::string gmail_snapshot_request_target(const GmailSnapshotRequest& request);
bool is_fatal_gmail_snapshot_error(std::string_view error);
Result<boost::json::value> fetch_gmail_snapshot_resource(const GmailSnapshotRequest& request,
                                                         const GmailSyncAccess& access);

using GmailSnapshotFetch = std::function<Result<boost::json::value>(const GmailSnapshotRequest&)>;

// The record, or the error that ended the snapshot.
Result<boost::json::object> read_gmail_thread_snapshot(const boost::json::value& scope,
                                                       std::int64_t reference_ms,
                                                       const GmailSnapshotFetch& fetch);

struct PrivateGmailSnapshotRun {
  const records::ResolvedConnectionRoute* pinned_route = nullptr;
  boost::json::value scope;
  std::function<Status()> check_brief;
  std::chrono::milliseconds run_limit = kGmailSyncRunLimit;
};

struct PrivateGmailSnapshotOutcome {
  std::string status;  // "completed"
  std::string message;
  boost::json::object record;
  boost::json::object details;
};

// Scope, grant and brief first, one token for the whole snapshot, 120 seconds at most, the
// brief once more after it.
Result<PrivateGmailSnapshotOutcome> run_private_gmail_snapshot(const ConnectionActionEnv& env,
                                                               const PrivateGmailSnapshotRun& run);

}  // namespace nuvra::domain::connectors::service

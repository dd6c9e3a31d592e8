// Gmail thread sync for a personal follow-up: a small fixed set of threads of one account,
// watched run after run through the mailbox history, reporting which messages appeared,
// changed or went. Read-only; bodies are never fetched. The checkpoint travels in the batch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/gmail_sync_state.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::oauth {
class OAuthHttpClient;
}

namespace nuvra::domain::connectors::service {

struct GmailSyncRequest {
  enum class Kind { kProfile, kHistory, kThread };
  Kind kind = Kind::kProfile;
  std::string start_history_id;           // history
  std::optional<std::string> page_token;  // history
  std::string thread_id;                  // thread
};

// The path below users/me with its query pairs in order.
std::string gmail_sync_request_target(const GmailSyncRequest& request);

// Ends the whole run: 401, 403, a changed token, no token.
bool is_fatal_gmail_sync_error(std::string_view error);

inline constexpr std::size_t kGmailSyncBodyLimit = 1'048'576;
inline constexpr std::chrono::seconds kGmailSyncRequestTimeout{15};
inline constexpr std::chrono::seconds kGmailSyncRunLimit{120};

// What every request of one run goes through.
struct GmailSyncAccess {
  std::string gmail_base;  // scheme and host of the Gmail API
  std::string initial_token;
  // The private brief still resolves; its error passes unchanged.
  std::function<Status()> check_brief;
  // The Google connection's current token (none: not connected).
  std::function<Result<std::optional<std::string>>()> current_token;
  // The Google API client of the run (the install's proxy settings).
  const oauth::OAuthHttpClient* client = nullptr;
  // The run's end; a request still open then is dropped.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The brief checked, the token compared with the run's first, one GET of `target` below
// users/me within 15 s and 1 MiB, the brief checked again; failures are `codes` + "_http_404",
// "_request_failed" and their kin.
Result<boost::json::value> fetch_gmail_readonly(std::string_view target,
                                                const GmailSyncAccess& access,
                                                std::string_view codes);
Result<boost::json::value> fetch_gmail_sync_resource(const GmailSyncRequest& request,
                                                     const GmailSyncAccess& access);

// One run's reading: the client, the token it began with and the run's deadline.
struct GmailReadRun {
  std::shared_ptr<const oauth::OAuthHttpClient> client;
  GmailSyncAccess access;  // points at `client`
  std::int64_t reference_ms = 0;
  std::string codes;  // "gmail_sync" or "gmail_snapshot"
  // `codes` + "_timeout" once the deadline passed, before or during the request.
  Result<boost::json::value> fetch(std::string_view target) const;
  bool expired() const;
};
// The token ("_auth_unavailable" without one) and the client ("_client_unavailable"); the
// token routine keeps `env` by reference for the run's later checks.
Result<std::unique_ptr<GmailReadRun>> open_gmail_read_run(const ConnectionActionEnv& env,
                                                          std::function<Status()> check_brief,
                                                          std::chrono::milliseconds run_limit,
                                                          std::string_view codes);

using GmailSyncFetch = std::function<Result<boost::json::value>(const GmailSyncRequest&)>;

std::optional<GmailSyncCheckpoint> keep_checkpoint_for_scope(
    std::optional<GmailSyncCheckpoint> checkpoint, std::string_view scope_digest);
bool history_id_not_behind(std::optional<std::string_view> next, std::string_view old);
// RFC 3339 UTC with a millisecond fraction only when it is not zero; none past year 9999.
std::optional<std::string> gmail_sync_observed_at(std::int64_t reference_ms);

// The batch a run returns, every member in byte order of its key.
boost::json::object build_gmail_sync_batch(
    const GmailSyncScope& scope, std::string_view scope_digest, std::int64_t reference_ms,
    std::string_view coverage, bool baseline, bool resync, boost::json::array changes,
    boost::json::array unprocessed_refs, boost::json::array issues,
    std::uint64_t out_of_scope_ignored, bool empty_change_confirmed,
    boost::json::object next_checkpoint);

// One run over the scope and checkpoint of `input`; "gmail_sync_..." codes on failure.
Result<boost::json::object> sync_gmail_threads(const boost::json::value& input,
                                               std::int64_t reference_ms,
                                               const GmailSyncFetch& fetch);

// The pinned route of a private brief run must be the explicit "message.read" grant on
// "app:gmail:mailbox:me".
Status require_explicit_gmail_read_grant(const records::ResolvedConnectionRoute* pinned);

struct GmailSyncObservation {
  std::string status;  // "completed"
  std::string summary;
  boost::json::object output;   // the batch, "nextCheckpoint" included
  boost::json::object details;  // the observation
};

struct GmailThreadSyncRun {
  const records::ResolvedConnectionRoute* pinned_route = nullptr;
  boost::json::value input;
  std::function<Status()> check_brief;
  // Tests shorten the run's limit.
  std::chrono::milliseconds run_limit = kGmailSyncRunLimit;
};

// Scope, grant and brief first, then one token for the whole run, the sync under its
// 120-second limit, and the brief once more.
Result<GmailSyncObservation> run_gmail_thread_sync(const ConnectionActionEnv& env,
                                                   const GmailThreadSyncRun& run);

}  // namespace nuvra::domain::connectors::service

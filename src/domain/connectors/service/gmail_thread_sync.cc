// Gmail thread sync: the requests with their budgets, the baseline, incremental and resync
// paths, the batch, and the entry that checks the brief around the run.
#include "domain/connectors/service/gmail_thread_sync.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/service/google_token.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/listing_text.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

constexpr std::size_t kBaselineThreadBudget = 20;
constexpr std::size_t kChangedThreadBudget = 20;
constexpr int kHistoryPageBudget = 5;

const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string> digits_member(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  std::string_view t = trim(std::string_view(m->as_string()));
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

bool past(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace

std::string gmail_sync_request_target(const GmailSyncRequest& request) {
  switch (request.kind) {
    case GmailSyncRequest::Kind::kProfile:
      return "profile?fields=" + form_encode("emailAddress,historyId");
    case GmailSyncRequest::Kind::kHistory: {
      std::string out =
          "history?startHistoryId=" + form_encode(request.start_history_id) + "&maxResults=100";
      if (request.page_token) out += "&pageToken=" + form_encode(*request.page_token);
      return out;
    }
    case GmailSyncRequest::Kind::kThread:
      return "threads/" + request.thread_id + "?format=metadata&fields=" +
             form_encode("id,historyId,messages(id,threadId,internalDate,historyId)");
  }
  return {};
}

bool is_fatal_gmail_sync_error(std::string_view error) {
  return error == "gmail_sync_http_401" || error == "gmail_sync_http_403" ||
         error == "gmail_sync_account_changed" || error == "gmail_sync_auth_unavailable";
}

Result<bj::value> fetch_gmail_readonly(std::string_view target, const GmailSyncAccess& access,
                                       std::string_view codes) {
  if (access.check_brief) NUVRA_TRY(access.check_brief());
  auto token = access.current_token ? access.current_token()
                                    : Result<std::optional<std::string>>(std::nullopt);
  if (!token || !*token) return fail("{}_auth_unavailable", codes);
  if (**token != access.initial_token) return fail("{}_account_changed", codes);

  const std::string url = access.gmail_base + "/gmail/v1/users/me/" + std::string(target);
  http::HttpRequest get;
  if (access.client) {
    get = access.client->request("GET", url);
  } else {
    get.url = url;
  }
  get.timeout = kGmailSyncRequestTimeout;
  get.connect_timeout = kGmailSyncRequestTimeout;
  get.headers.emplace_back("Authorization", "Bearer " + access.initial_token);
  const auto deadline = access.deadline;
  get.cancelled = [deadline] { return past(deadline); };

  http::HttpExchange exchange(std::move(get));
  if (!exchange.start()) return fail("{}_request_failed", codes);
  const long status = exchange.status();
  if (status < 200 || status > 299) return fail("{}_http_{}", codes, status);
  if (auto announced = exchange.header("content-length")) {
    auto length = unsigned_decimal(*announced);
    if (length && *length > kGmailSyncBodyLimit) return fail("{}_response_budget", codes);
  }
  std::string body;
  for (;;) {
    auto piece = exchange.read_some();
    if (!piece) return fail("{}_response_failed", codes);
    if (!*piece) break;
    if (body.size() + (*piece)->size() > kGmailSyncBodyLimit) {
      return fail("{}_response_budget", codes);
    }
    body += **piece;
  }
  auto parsed = json::parse(body);
  if (!parsed) return fail("{}_invalid_response", codes);
  if (access.check_brief) NUVRA_TRY(access.check_brief());
  return std::move(*parsed);
}

Result<bj::value> fetch_gmail_sync_resource(const GmailSyncRequest& request,
                                            const GmailSyncAccess& access) {
  return fetch_gmail_readonly(gmail_sync_request_target(request), access, "gmail_sync");
}

std::optional<GmailSyncCheckpoint> keep_checkpoint_for_scope(
    std::optional<GmailSyncCheckpoint> checkpoint, std::string_view scope_digest) {
  if (!checkpoint || checkpoint->scope_digest != scope_digest) return std::nullopt;
  return checkpoint;
}

bool history_id_not_behind(std::optional<std::string_view> next, std::string_view old) {
  if (!next) return false;
  auto n = unsigned_decimal(*next);
  if (!n) return false;
  auto o = unsigned_decimal(old);
  if (old.empty() || !o) return true;
  return *n >= *o;
}

std::optional<std::string> gmail_sync_observed_at(std::int64_t reference_ms) {
  // 9999-12-31T23:59:59.999Z
  constexpr std::int64_t kLast = 253402300799999;
  constexpr std::int64_t kFirst = -62135596800000;  // 0001-01-01
  if (reference_ms > kLast || reference_ms < kFirst) return std::nullopt;
  std::int64_t seconds = reference_ms / 1000;
  std::int64_t millis = reference_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buffer[40];
  int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                        static_cast<long long>(y), static_cast<long long>(m),
                        static_cast<long long>(d), static_cast<long long>(rest / 3600),
                        static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (millis != 0) {
    std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(millis));
    out += buffer;
  }
  return out + "+00:00";
}

bj::object build_gmail_sync_batch(const GmailSyncScope& scope, std::string_view scope_digest,
                                  std::int64_t reference_ms, std::string_view coverage,
                                  bool baseline, bool resync, bj::array changes,
                                  bj::array unprocessed_refs, bj::array issues,
                                  std::uint64_t out_of_scope_ignored, bool empty_change_confirmed,
                                  bj::object next_checkpoint) {
  bj::array thread_ids;
  for (const std::string& id : scope.thread_ids) thread_ids.push_back(bj::string(id));
  const std::optional<std::string> observed = gmail_sync_observed_at(reference_ms);
  // Keys in byte order.
  return bj::object{{"accountEmail", scope.account_email},
                    {"action", "thread.sync"},
                    {"adapterId", "gmail"},
                    {"attachmentsRead", false},
                    {"baseline", baseline},
                    {"batchKind", "gmail_thread_observation_batch_v1"},
                    {"bodiesRead", false},
                    {"changes", std::move(changes)},
                    {"coverage", coverage},
                    {"emptyChangeConfirmed", empty_change_confirmed},
                    {"instanceId", "app:gmail"},
                    {"issues", std::move(issues)},
                    {"nextCheckpoint", std::move(next_checkpoint)},
                    {"observedAt", observed ? bj::value(*observed) : bj::value(nullptr)},
                    {"outOfScopeIgnored", out_of_scope_ignored},
                    {"rawConnectorPayloadIncluded", false},
                    {"resourceId", "app:gmail:mailbox:me"},
                    {"resync", resync},
                    {"schemaVersion", 1},
                    {"scope", bj::object{{"accountEmail", scope.account_email},
                                         {"lookbackDays", 7},
                                         {"maxChangedThreadsPerCycle", 20},
                                         {"maxThreads", 50},
                                         {"threadIds", std::move(thread_ids)}}},
                    {"scopeDigest", scope_digest},
                    {"transport", "gmail-api"},
                    {"unprocessedRefs", std::move(unprocessed_refs)},
                    {"writeOperation", false}};
}

Result<bj::object> sync_gmail_threads(const bj::value& input, std::int64_t reference_ms,
                                      const GmailSyncFetch& fetch) {
  NUVRA_TRY_LET(GmailSyncScope scope, parse_gmail_sync_scope(input));
  const std::string digest = gmail_sync_scope_digest(scope);

  GmailSyncRequest profile_request;
  NUVRA_TRY_LET(bj::value profile, fetch(profile_request));
  const bj::value* address = member(profile, "emailAddress");
  if (!address || !address->is_string()) return fail("gmail_sync_invalid_response");
  if (!equals_ignoring_ascii_case(address->as_string(), scope.account_email)) {
    return fail("gmail_sync_account_mismatch");
  }
  const std::optional<std::string> profile_history = digits_member(profile, "historyId");
  if (!profile_history) return fail("gmail_sync_invalid_response");

  std::optional<GmailSyncCheckpoint> checkpoint;
  if (const bj::value* stored = member(input, "checkpoint"); stored && !stored->is_null()) {
    checkpoint = parse_gmail_sync_checkpoint(*stored);
  }
  checkpoint = keep_checkpoint_for_scope(std::move(checkpoint), digest);

  const std::set<std::string> watched(scope.thread_ids.begin(), scope.thread_ids.end());
  GmailCapturedThreads captured;
  bj::array changes, unprocessed, issues;
  std::size_t requested = 0, answered = 0, out_of_scope = 0;
  bool baseline = false, resync = false;
  std::string next_history;
  bool finished_early = false;

  const auto thread_request = [](const std::string& id) {
    GmailSyncRequest r;
    r.kind = GmailSyncRequest::Kind::kThread;
    r.thread_id = id;
    return r;
  };

  if (!checkpoint || checkpoint->mailbox_history_id.empty()) {
    baseline = true;
    if (checkpoint) captured = checkpoint->threads;
    std::size_t budget = kBaselineThreadBudget;
    for (const std::string& id : scope.thread_ids) {
      if (captured.contains(id)) continue;
      if (budget == 0) {
        unprocessed.push_back(gmail_sync_issue("cycle_thread_budget", id));
        continue;
      }
      --budget;
      ++requested;
      auto reply = fetch(thread_request(id));
      if (reply) {
        ++answered;
        NUVRA_TRY_LET(GmailThreadVersions versions, read_gmail_thread_versions(id, *reply, issues));
        for (bj::value& c : baseline_message_changes(id, versions, reference_ms, issues)) {
          changes.push_back(std::move(c));
        }
        captured[id] = std::move(versions.versions);
        continue;
      }
      const std::string error = reply.error().text();
      if (is_fatal_gmail_sync_error(error)) return fail("{}", error);
      issues.push_back(gmail_sync_issue("thread_unavailable", id));
      if (error == "gmail_sync_http_404") {
        ++answered;
        captured[id] = {};
      }
    }
    std::size_t watched_captured = 0;
    for (const std::string& id : scope.thread_ids) watched_captured += captured.contains(id);
    next_history = watched_captured == scope.thread_ids.size() ? *profile_history : "";
  } else {
    bool unavailable = false;
    int pages = 0;
    std::optional<std::string> pending, last_page_history;
    std::set<std::string> touched;
    for (;;) {
      GmailSyncRequest page;
      page.kind = GmailSyncRequest::Kind::kHistory;
      page.start_history_id = checkpoint->mailbox_history_id;
      page.page_token = pending;
      ++pages;
      auto reply = fetch(page);
      if (!reply) {
        const std::string error = reply.error().text();
        if (is_fatal_gmail_sync_error(error)) return fail("{}", error);
        (error == "gmail_sync_http_404" ? resync : unavailable) = true;
        break;
      }
      if (const bj::value* history = member(*reply, "history"); history && history->is_array()) {
        for (const bj::value& record : history->get_array()) {
          for (const std::string& id : history_record_thread_ids(record)) {
            if (watched.contains(id)) {
              touched.insert(id);
            } else {
              ++out_of_scope;
            }
          }
        }
      }
      last_page_history = digits_member(*reply, "historyId");
      const bj::value* token = member(*reply, "nextPageToken");
      pending = token && token->is_string() ? std::optional<std::string>(token->as_string())
                                            : std::nullopt;
      if (!pending || pages >= kHistoryPageBudget) break;
    }
    if (unavailable) {
      issues.push_back(gmail_sync_issue("history_unavailable"));
      captured = checkpoint->threads;
      next_history = checkpoint->mailbox_history_id;
      finished_early = true;
    } else {
      std::vector<std::string> to_read;
      bool page_budget_reached = false;
      if (resync) {
        issues.push_back(gmail_sync_issue("history_expired_resync"));
        to_read = scope.thread_ids;
      } else {
        if (pending) {
          page_budget_reached = true;
          issues.push_back(gmail_sync_issue("history_page_budget"));
        }
        to_read.assign(touched.begin(), touched.end());
      }
      captured = checkpoint->threads;
      bool all_reads = true;
      GmailCapturedThreads reread;
      std::map<std::string, bj::array> per_thread;
      static const GmailMessageVersions kNone;
      for (const std::string& id : to_read) {
        const auto stored_it = checkpoint->threads.find(id);
        const GmailMessageVersions& stored =
            stored_it == checkpoint->threads.end() ? kNone : stored_it->second;
        ++requested;
        auto reply = fetch(thread_request(id));
        if (reply) {
          ++answered;
          NUVRA_TRY_LET(GmailThreadVersions versions,
                        read_gmail_thread_versions(id, *reply, issues));
          bj::array found = classify_message_changes(id, stored, versions, reference_ms, issues);
          if (!found.empty()) per_thread[id] = std::move(found);
          reread[id] = std::move(versions.versions);
          continue;
        }
        const std::string error = reply.error().text();
        if (is_fatal_gmail_sync_error(error)) return fail("{}", error);
        if (error == "gmail_sync_http_404") {
          ++answered;
          bj::array removed;
          for (const auto& [message, version] : stored) {
            removed.push_back(
                gmail_message_change("message_removed", id, message, version, std::nullopt));
          }
          if (!removed.empty()) per_thread[id] = std::move(removed);
          reread[id] = {};
        } else {
          all_reads = false;
          issues.push_back(gmail_sync_issue("thread_unavailable", id));
        }
      }
      std::set<std::string> deferred;
      std::size_t reported = 0;
      for (auto& [id, found] : per_thread) {
        if (reported < kChangedThreadBudget) {
          ++reported;
          for (bj::value& c : found) changes.push_back(std::move(c));
          auto it = reread.find(id);
          captured[id] = it == reread.end() ? GmailMessageVersions{} : it->second;
        } else {
          deferred.insert(id);
          unprocessed.push_back(gmail_sync_issue("cycle_thread_budget", id));
        }
      }
      for (auto& [id, versions] : reread) {
        if (!deferred.contains(id)) captured[id] = std::move(versions);
      }
      if (resync) {
        next_history =
            all_reads && unprocessed.empty() ? *profile_history : checkpoint->mailbox_history_id;
      } else {
        const bool advance =
            all_reads && !page_budget_reached && unprocessed.empty() && last_page_history &&
            history_id_not_behind(*last_page_history, checkpoint->mailbox_history_id);
        next_history = advance ? *last_page_history : checkpoint->mailbox_history_id;
      }
    }
  }

  std::string_view coverage = "complete";
  if (finished_early || (requested > 0 && answered == 0)) {
    coverage = "unavailable";
  } else if (!issues.empty() || !unprocessed.empty()) {
    coverage = "partial";
  }
  const bool empty_confirmed =
      !finished_early && coverage == "complete" && changes.empty() && !baseline && !resync;
  return build_gmail_sync_batch(scope, digest, reference_ms, coverage, baseline, resync,
                                std::move(changes), std::move(unprocessed), std::move(issues),
                                out_of_scope, empty_confirmed,
                                build_gmail_sync_checkpoint(digest, next_history, captured));
}

Status require_explicit_gmail_read_grant(const records::ResolvedConnectionRoute* pinned) {
  if (!pinned || !pinned->resource) return fail("gmail_snapshot_route_required");
  const records::ResolvedConnectionRoute& r = *pinned;
  // The mailbox itself must be the configured one that offers the read, whatever the
  // instance record says.
  const records::ResourceHandle* m = r.resource ? &*r.resource : nullptr;
  const bool route_ok = r.connector_id == "gmail" && r.capability_id == "message.read" &&
                        r.instance.id == "app:gmail" && m && m->id == "app:gmail:mailbox:me" &&
                        m->kind == "mailbox" && m->connector_id == "gmail" &&
                        m->instance_id == "app:gmail" && m->status == "configured" &&
                        std::find(m->capability_ids.begin(), m->capability_ids.end(),
                                  "message.read") != m->capability_ids.end();
  const records::ConnectionGrant& g = r.grant;
  const bool grant_ok = g.status == "active" && g.capability_id == "message.read" &&
                        g.resource_id == "app:gmail:mailbox:me" && g.instance_id == "app:gmail" &&
                        (g.scope_kind == "project" || g.scope_kind == "role");
  if (!route_ok || !grant_ok) return fail("gmail_snapshot_explicit_read_grant_required");
  return ok();
}

Result<bj::value> GmailReadRun::fetch(std::string_view target) const {
  if (past(access.deadline)) return fail("{}_timeout", codes);
  auto got = fetch_gmail_readonly(target, access, codes);
  // A request dropped at the limit reads as the run's time-out.
  if (!got && past(access.deadline)) return fail("{}_timeout", codes);
  return got;
}

bool GmailReadRun::expired() const { return past(access.deadline); }

Result<std::unique_ptr<GmailReadRun>> open_gmail_read_run(const ConnectionActionEnv& env,
                                                          std::function<Status()> check_brief,
                                                          std::chrono::milliseconds run_limit,
                                                          std::string_view codes) {
  const auto current_token = [&env]() {
    return ensure_google_access_token(env, std::string(kGoogleConnectionInstance));
  };
  auto token = current_token();
  if (!token || !*token) return fail("{}_auth_unavailable", codes);
  auto client = oauth::OAuthHttpClient::build(oauth::kGoogleClientTexts);
  if (!client) return fail("{}_client_unavailable", codes);
  auto run = std::make_unique<GmailReadRun>();
  run->client = std::make_shared<const oauth::OAuthHttpClient>(std::move(*client));
  run->codes = std::string(codes);
  run->reference_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  GmailSyncAccess& access = run->access;
  access.gmail_base = oauth::google_apis_base();
  access.initial_token = **token;
  access.check_brief = std::move(check_brief);
  access.current_token = current_token;
  access.client = run->client.get();
  access.deadline = std::chrono::steady_clock::now() + run_limit;
  return run;
}

Result<GmailSyncObservation> run_gmail_thread_sync(const ConnectionActionEnv& env,
                                                   const GmailThreadSyncRun& run) {
  NUVRA_TRY(parse_gmail_sync_scope(run.input));
  NUVRA_TRY(require_explicit_gmail_read_grant(run.pinned_route));
  if (run.check_brief) NUVRA_TRY(run.check_brief());
  NUVRA_TRY_LET(std::unique_ptr<GmailReadRun> reading,
                open_gmail_read_run(env, run.check_brief, run.run_limit, "gmail_sync"));
  const auto fetch = [&reading](const GmailSyncRequest& request) {
    return reading->fetch(gmail_sync_request_target(request));
  };
  auto batch = sync_gmail_threads(run.input, reading->reference_ms, fetch);
  if (reading->expired()) return fail("gmail_sync_timeout");
  if (!batch) return std::unexpected(batch.error());
  if (run.check_brief) NUVRA_TRY(run.check_brief());

  const auto copy = [&](std::string_view key) {
    const bj::value* v = batch->if_contains(key);
    return v ? *v : bj::value(nullptr);
  };
  const bj::value* changes = batch->if_contains("changes");
  GmailSyncObservation out;
  out.status = "completed";
  out.summary =
      "Gmail thread sync observation completed; coverage and checkpoint stay internal sync "
      "state.";
  out.details = bj::object{
      {"action", "thread.sync"},
      {"adapterId", "gmail"},
      {"baseline", copy("baseline")},
      {"changeCount", changes && changes->is_array() ? changes->as_array().size() : 0},
      {"checkpointExposure", "sync_store_only"},
      {"coverage", copy("coverage")},
      {"observedAt", copy("observedAt")},
      {"rawConnectorPayloadIncluded", false},
      {"requiredOAuthScopes", bj::array{"https://www.googleapis.com/auth/gmail.readonly"}},
      {"resync", copy("resync")},
      {"transport", "gmail-api"},
      {"writeOperation", false}};
  out.output = std::move(*batch);
  return out;
}

}  // namespace nuvra::domain::connectors::service

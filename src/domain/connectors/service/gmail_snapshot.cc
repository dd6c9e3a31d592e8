// Gmail snapshots: selected threads and inbox triage.
#include "domain/connectors/service/gmail_snapshot.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/service/gmail_message_content.h"
#include "domain/connectors/service/gmail_sync_state.h"
#include "domain/connectors/service/google_token.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kWindowMs = 604'800'000;
constexpr std::size_t kMaxMessages = 20;
constexpr std::size_t kTextBudget = 32'000;
constexpr std::size_t kMessageText = 1'024;
constexpr std::size_t kHeaderBytes = 512;

const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bool is_integer(const bj::value* v, std::int64_t wanted) {
  if (!v) return false;
  if (v->is_int64()) return v->as_int64() == wanted;
  if (v->is_uint64()) return wanted >= 0 && v->as_uint64() == static_cast<std::uint64_t>(wanted);
  return false;
}

bool text_equals(const bj::value* v, std::string_view wanted) {
  return v && v->is_string() && v->as_string() == wanted;
}

bool hex_member(const bj::value* v) {
  return v && v->is_string() && is_gmail_hex_id(v->as_string());
}

bool has_label(const bj::array& labels, std::string_view label) {
  return std::any_of(labels.begin(), labels.end(),
                     [&](const bj::value& l) { return text_equals(&l, label); });
}

// What the snapshot gathers on the way to its record.
struct Gathered {
  bj::array messages;
  bj::array issues;
  std::size_t budget = kTextBudget;
};

// Body, headers and budget of one fully read message; the entry appended.
void add_message(Gathered& g, const bj::value& message, std::string_view thread_id,
                 std::string_view message_id, const bj::value& history_id, std::int64_t date,
                 bool sent) {
  std::string text;
  const bj::value* payload = member(message, "payload");
  const bool complete = collect_plain_text_body(payload ? *payload : bj::value(nullptr), text,
                                                std::min(kMessageText, g.budget), 0);
  if (!complete || text.empty()) {
    g.issues.push_back(gmail_sync_issue("body_partial", thread_id, message_id));
  }
  const bj::value* headers_part = payload ? payload : &message;
  bool headers_complete = true;
  for (std::string_view name : {"Subject", "From", "To"}) {
    if (gmail_header_value(*headers_part, name).size() > kHeaderBytes) {
      g.issues.push_back(gmail_sync_issue("headers_partial", thread_id, message_id));
      headers_complete = false;
      break;
    }
  }
  g.budget -= std::min(g.budget, text.size());
  const std::string source_ref =
      "gmail:app:gmail:" + std::string(thread_id) + ":" + std::string(message_id);
  g.messages.push_back(bj::object{{"messageId", message_id},
                                  {"threadId", thread_id},
                                  {"historyId", history_id},
                                  {"sourceRef", source_ref},
                                  {"internalDate", std::to_string(date)},
                                  {"subject", bounded_gmail_header(*headers_part, "Subject")},
                                  {"from", bounded_gmail_header(*headers_part, "From")},
                                  {"to", bounded_gmail_header(*headers_part, "To")},
                                  {"sent", sent},
                                  {"text", std::move(text)},
                                  {"bodyComplete", complete},
                                  {"headersComplete", headers_complete},
                                  {"trust", "untrusted_source"}});
}

bj::object snapshot_record(const GmailSnapshotScope& scope, std::int64_t reference_ms,
                           std::string_view coverage, Gathered g) {
  const std::optional<std::string> observed = gmail_sync_observed_at(reference_ms);
  bj::array thread_ids;
  for (const auto& id : scope.thread_ids) thread_ids.push_back(bj::string(id));
  const bool empty = coverage == "complete" && g.messages.empty();
  return bj::object{{"schemaVersion", 1},
                    {"coverage", coverage},
                    {"observedAt", observed ? bj::value(*observed) : bj::value(nullptr)},
                    {"scope", bj::object{{"accountEmail", scope.account_email},
                                         {"instanceId", "app:gmail"},
                                         {"resourceId", "app:gmail:mailbox:me"},
                                         {"threadIds", std::move(thread_ids)},
                                         {"inputMode", scope.input_mode},
                                         {"sinceMs", reference_ms - kWindowMs},
                                         {"lookbackDays", 7},
                                         {"maxMessages", 20}}},
                    {"emptyScopeConfirmed", empty},
                    {"messages", std::move(g.messages)},
                    {"issues", std::move(g.issues)},
                    {"writeOperation", false},
                    {"attachmentsRead", false}};
}

GmailSnapshotRequest request_of(GmailSnapshotRequest::Kind kind, std::string id = {}) {
  GmailSnapshotRequest r;
  r.kind = kind;
  r.id = std::move(id);
  return r;
}

Result<bj::object> read_inbox_triage(const GmailSnapshotScope& scope, std::int64_t reference_ms,
                                     const GmailSnapshotFetch& fetch) {
  const std::int64_t since = reference_ms - kWindowMs;
  NUVRA_TRY_LET(bj::value listing, fetch(request_of(GmailSnapshotRequest::Kind::kInbox)));
  if (!listing.is_object()) return fail("gmail_snapshot_invalid_response");
  Gathered g;
  const bj::value* estimate = member(listing, "resultSizeEstimate");
  const bj::value* next = member(listing, "nextPageToken");
  const bj::array* entries = nullptr;
  static const bj::array kNoEntries;
  if (const bj::value* listed = member(listing, "messages")) {
    if (!listed->is_array()) return fail("gmail_snapshot_invalid_response");
    entries = &listed->get_array();
    const bool more_pages = next && next->is_string() && !next->as_string().empty();
    bool over = false;
    if (estimate && estimate->is_int64()) over = estimate->as_int64() > 20;
    if (estimate && estimate->is_uint64()) over = estimate->as_uint64() > 20;
    if (more_pages || over) g.issues.push_back(gmail_sync_issue("message_budget"));
  } else {
    if (!is_integer(estimate, 0) || next) return fail("gmail_snapshot_invalid_response");
    entries = &kNoEntries;
  }
  std::set<std::string> taken;
  std::size_t taken_count = 0;
  for (const bj::value& entry : *entries) {
    if (taken_count++ == kMaxMessages) break;
    if (g.budget == 0) {
      g.issues.push_back(gmail_sync_issue("context_budget"));
      break;
    }
    const bj::value* id = member(entry, "id");
    if (!hex_member(id) || !taken.insert(std::string(id->as_string())).second) {
      return fail("gmail_snapshot_scope_mismatch");
    }
    const std::string message_id(id->as_string());
    auto message = fetch(request_of(GmailSnapshotRequest::Kind::kMessage, message_id));
    if (!message) {
      const std::string error = message.error().text();
      if (is_fatal_gmail_snapshot_error(error)) return fail("{}", error);
      g.issues.push_back(gmail_sync_issue("message_unavailable", std::nullopt, message_id));
      continue;
    }
    const bj::value* thread = member(*message, "threadId");
    if (!hex_member(thread) || !text_equals(member(*message, "id"), message_id)) {
      return fail("gmail_snapshot_scope_mismatch");
    }
    const std::string thread_id(thread->as_string());
    const std::optional<std::int64_t> date = gmail_internal_date_ms(*message);
    if (!date) {
      g.issues.push_back(gmail_sync_issue("message_date_unknown", thread_id, message_id));
      continue;
    }
    if (*date > reference_ms) {
      g.issues.push_back(gmail_sync_issue("message_date_future", thread_id, message_id));
      continue;
    }
    if (*date < since) continue;
    const bj::value* labels = member(*message, "labelIds");
    const bool inbox = labels && labels->is_array() && !labels->as_array().empty() &&
                       has_label(labels->as_array(), "INBOX") &&
                       !has_label(labels->as_array(), "SENT") &&
                       !has_label(labels->as_array(), "DRAFT");
    if (!inbox) {
      g.issues.push_back(gmail_sync_issue("message_outside_inbox", thread_id, message_id));
      continue;
    }
    const bj::value* history = member(*message, "historyId");
    add_message(g, *message, thread_id, message_id, history ? *history : bj::value(nullptr), *date,
                false);
  }
  const std::string_view coverage = g.issues.empty() ? "complete" : "partial";
  return snapshot_record(scope, reference_ms, coverage, std::move(g));
}

}  // namespace

Result<GmailSnapshotScope> parse_gmail_snapshot_scope(const bj::value& scope) {
  const auto invalid = [] { return fail("gmail_snapshot_invalid_scope"); };
  const bj::value* email = member(scope, "accountEmail");
  if (!email || !email->is_string()) return invalid();
  GmailSnapshotScope out;
  auto address = normalize_gmail_account_email(email->as_string());
  if (!address) return invalid();
  out.account_email = std::move(*address);
  if (const bj::value* v = member(scope, "lookbackDays"); v && !is_integer(v, 7)) return invalid();
  if (const bj::value* v = member(scope, "maxMessages"); v && !is_integer(v, 20)) return invalid();
  const bj::value* ids = member(scope, "threadIds");
  if (!ids || !ids->is_array() || ids->as_array().size() > 5) return invalid();
  const bj::array& list = ids->as_array();
  if (const bj::value* mode = member(scope, "inputMode")) {
    if (!mode->is_string()) return invalid();
    out.input_mode = std::string(mode->as_string());
  } else {
    out.input_mode = list.empty() ? "inbox_triage" : "transient_selected_threads";
  }
  if (out.input_mode == "inbox_triage") {
    if (!list.empty()) return invalid();
    return out;
  }
  if (out.input_mode != "transient_selected_threads" || list.empty()) return invalid();
  std::set<std::string> seen;
  for (const bj::value& id : list) {
    if (!hex_member(&id)) return invalid();
    if (seen.insert(std::string(id.as_string())).second) {
      out.thread_ids.emplace_back(id.as_string());
    }
  }
  return out;
}

std::string gmail_snapshot_request_target(const GmailSnapshotRequest& request) {
  switch (request.kind) {
    case GmailSnapshotRequest::Kind::kProfile:
      return "profile?fields=emailAddress";
    case GmailSnapshotRequest::Kind::kInbox:
      return "messages?q=" + form_encode("in:inbox newer_than:7d") +
             "&maxResults=20&includeSpamTrash=false&fields=" +
             form_encode("messages(id,threadId),nextPageToken,resultSizeEstimate");
    case GmailSnapshotRequest::Kind::kThread:
      return "threads/" + request.id + "?format=metadata&fields=" +
             form_encode("id,messages(id,threadId,internalDate,historyId)");
    case GmailSnapshotRequest::Kind::kMessage:
      return "messages/" + request.id + "?format=full&fields=" +
             form_encode("id,threadId,internalDate,historyId,labelIds,payload");
  }
  return {};
}

bool is_fatal_gmail_snapshot_error(std::string_view error) {
  return error == "gmail_snapshot_http_401" || error == "gmail_snapshot_http_403" ||
         error == "gmail_snapshot_account_changed" || error == "gmail_snapshot_auth_unavailable";
}

Result<bj::value> fetch_gmail_snapshot_resource(const GmailSnapshotRequest& request,
                                                const GmailSyncAccess& access) {
  return fetch_gmail_readonly(gmail_snapshot_request_target(request), access, "gmail_snapshot");
}

Result<bj::object> read_gmail_thread_snapshot(const bj::value& scope_json,
                                              std::int64_t reference_ms,
                                              const GmailSnapshotFetch& fetch) {
  NUVRA_TRY_LET(GmailSnapshotScope scope, parse_gmail_snapshot_scope(scope_json));
  NUVRA_TRY_LET(bj::value profile, fetch(request_of(GmailSnapshotRequest::Kind::kProfile)));
  const bj::value* address = member(profile, "emailAddress");
  if (!address || !address->is_string() ||
      ascii_lowercase(address->as_string()) != ascii_lowercase(scope.account_email)) {
    return fail("gmail_snapshot_account_mismatch");
  }
  if (scope.input_mode == "inbox_triage") return read_inbox_triage(scope, reference_ms, fetch);

  const std::int64_t since = reference_ms - kWindowMs;
  struct Candidate {
    std::string message_id, thread_id;
    std::int64_t date = 0;
    bj::value history_id;
  };
  std::map<std::string, Candidate> candidates;
  Gathered g;
  std::size_t threads_read = 0;
  for (const std::string& thread_id : scope.thread_ids) {
    auto thread = fetch(request_of(GmailSnapshotRequest::Kind::kThread, thread_id));
    if (!thread) {
      const std::string error = thread.error().text();
      if (is_fatal_gmail_snapshot_error(error)) return fail("{}", error);
      g.issues.push_back(gmail_sync_issue("thread_unavailable", thread_id));
      continue;
    }
    if (!text_equals(member(*thread, "id"), thread_id)) {
      return fail("gmail_snapshot_scope_mismatch");
    }
    const bj::value* messages = member(*thread, "messages");
    if (!messages || !messages->is_array()) {
      g.issues.push_back(gmail_sync_issue("thread_unavailable", thread_id));
      continue;
    }
    ++threads_read;
    for (const bj::value& m : messages->get_array()) {
      const bj::value* id = member(m, "id");
      if (!text_equals(member(m, "threadId"), thread_id) || !hex_member(id)) {
        return fail("gmail_snapshot_scope_mismatch");
      }
      const std::optional<std::int64_t> date = gmail_internal_date_ms(m);
      if (!date) {
        g.issues.push_back(gmail_sync_issue("message_date_unknown", thread_id));
        continue;
      }
      if (*date > reference_ms) {
        g.issues.push_back(gmail_sync_issue("message_date_future", thread_id));
        continue;
      }
      if (*date < since) continue;
      const bj::value* history = member(m, "historyId");
      Candidate c{std::string(id->as_string()), thread_id, *date,
                  history ? *history : bj::value(nullptr)};
      if (!candidates.emplace(c.message_id, c).second) {
        return fail("gmail_snapshot_scope_mismatch");
      }
    }
  }
  std::vector<Candidate> chosen;
  for (auto& [id, c] : candidates) chosen.push_back(std::move(c));
  std::stable_sort(chosen.begin(), chosen.end(), [](const Candidate& a, const Candidate& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.message_id < b.message_id;
  });
  if (chosen.size() > kMaxMessages) {
    g.issues.push_back(gmail_sync_issue("message_budget"));
    chosen.resize(kMaxMessages);
  }
  for (const Candidate& c : chosen) {
    if (g.budget == 0) {
      g.issues.push_back(gmail_sync_issue("context_budget"));
      break;
    }
    auto message = fetch(request_of(GmailSnapshotRequest::Kind::kMessage, c.message_id));
    if (!message) {
      const std::string error = message.error().text();
      if (is_fatal_gmail_snapshot_error(error)) return fail("{}", error);
      g.issues.push_back(gmail_sync_issue("message_unavailable", c.thread_id, c.message_id));
      continue;
    }
    if (!text_equals(member(*message, "id"), c.message_id) ||
        !text_equals(member(*message, "threadId"), c.thread_id) ||
        gmail_internal_date_ms(*message) != c.date) {
      return fail("gmail_snapshot_scope_mismatch");
    }
    const bj::value* history = member(*message, "historyId");
    if ((history ? *history : bj::value(nullptr)) != c.history_id) {
      g.issues.push_back(gmail_sync_issue("message_changed", c.thread_id, c.message_id));
      continue;
    }
    const bj::value* labels = member(*message, "labelIds");
    const bool sent = labels && labels->is_array() && has_label(labels->as_array(), "SENT");
    add_message(g, *message, c.thread_id, c.message_id, c.history_id, c.date, sent);
  }
  std::string_view coverage = "complete";
  if (threads_read == 0) {
    coverage = "unavailable";
  } else if (!g.issues.empty()) {
    coverage = "partial";
  }
  return snapshot_record(scope, reference_ms, coverage, std::move(g));
}

Result<PrivateGmailSnapshotOutcome> run_private_gmail_snapshot(const ConnectionActionEnv& env,
                                                               const PrivateGmailSnapshotRun& run) {
  NUVRA_TRY(parse_gmail_snapshot_scope(run.scope));
  NUVRA_TRY(require_explicit_gmail_read_grant(run.pinned_route));
  if (run.check_brief) NUVRA_TRY(run.check_brief());
  NUVRA_TRY_LET(std::unique_ptr<GmailReadRun> reading,
                open_gmail_read_run(env, run.check_brief, run.run_limit, "gmail_snapshot"));
  const auto fetch = [&reading](const GmailSnapshotRequest& request) {
    return reading->fetch(gmail_snapshot_request_target(request));
  };
  auto record = read_gmail_thread_snapshot(run.scope, reading->reference_ms, fetch);
  if (reading->expired()) return fail("gmail_snapshot_timeout");
  if (!record) return std::unexpected(record.error());
  if (run.check_brief) NUVRA_TRY(run.check_brief());
  const auto copy = [&](std::string_view key) {
    const bj::value* v = record->if_contains(key);
    return v ? *v : bj::value(nullptr);
  };
  const bj::value* messages = record->if_contains("messages");
  PrivateGmailSnapshotOutcome out;
  out.status = "completed";
  out.message = "Gmail bounded snapshot completed; inspect coverage before drawing conclusions.";
  out.details = bj::object{
      {"adapterId", "gmail"},
      {"action", "message.read"},
      {"transport", "gmail-api"},
      {"coverage", copy("coverage")},
      {"observedAt", copy("observedAt")},
      {"messageCount", messages && messages->is_array() ? messages->as_array().size() : 0},
      {"writeOperation", false},
      {"rawConnectorPayloadIncluded", false},
      {"requiredOAuthScopes", bj::array{"https://www.googleapis.com/auth/gmail.readonly"}}};
  out.record = std::move(*record);
  return out;
}

}  // namespace nuvra::domain::connectors::service

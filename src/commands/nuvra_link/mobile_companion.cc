// The stop and runtime adapter routes.
#include "commands/nuvra_link/mobile_companion.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/json.hpp>

#include "adapter_detect/adapter_detect.h"
#include "domain/app_capsules/cloud_link.h"
#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/session_listing.h"
#include "domain/chat_store/snapshot_store.h"
#include "domain/chat_store/store_openers.h"
#include "domain/company/approval_records.h"
#include "domain/company/governance_changes.h"
#include "domain/company/workspace_access.h"
#include "domain/nuvra_link/link_messages.h"
#include "domain/nuvra_link/phone_projection.h"
#include "domain/nuvra_link/phone_stream_events.h"
#include "domain/nuvra_link/runtime_adapters.h"
#include "domain/nuvra_link/signed_envelope.h"
#include "domain/nuvra_link/stop_requests.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/shared_helpers/companion_routines.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/http_client/http_client.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::nuvra_link {

namespace link = domain::nuvra_link;

// A phone request never waits for a whole detection: a cold cache gives no entries.
std::vector<link::DetectedAdapter> detected_runtime_adapters() {
  std::vector<link::DetectedAdapter> out;
  for (const auto& info :
       adapter_detect::wait_adapter_detect_cache(std::chrono::milliseconds(200))) {
    out.push_back(link::DetectedAdapter{info.adapter_type, info.runtime_family,
                                        info.runtime_backend, info.installed, info.enabled,
                                        info.auth_required, info.supports_streaming});
  }
  return out;
}

std::vector<link::MobileApprovalCard> pending_approvals_for_phone() {
  domain::company::ApprovalRecordListQuery query;
  query.status = "pending";
  query.limit = 80;
  auto records = domain::company::list_approval_records_for_local_tenant(query);
  std::vector<link::MobileApprovalCard> out;
  if (!records) return out;
  for (const auto& record : *records) {
    out.push_back(link::approval_card_from_record(domain::company::approval_record_json(record)));
  }
  return out;
}

std::vector<link::MobileApprovalCard> collect_mobile_approvals() {
  std::vector<link::SessionSummary> sessions;
  auto snapshot = domain::chat_store::with_app_database(
      [](storage::Connection& c) { return domain::chat_store::load_chat_v2_snapshot(c); });
  // A snapshot that cannot be read leaves the stored records' cards.
  if (snapshot && *snapshot) sessions = link::snapshot_sessions((*snapshot)->snapshot_json);
  return link::merge_mobile_approvals(pending_approvals_for_phone(), sessions);
}

Result<boost::json::object> project_live_thread(std::optional<std::string> desktop_id,
                                                std::optional<std::string> thread_id) {
  namespace store = domain::chat_store;
  if (!desktop_id) {
    if (auto identity = link::load_or_create_desktop_identity()) desktop_id = identity->desktop_id;
  }
  const auto pending = pending_approvals_for_phone();
  NUVRA_TRY_LET(auto snapshot, store::with_app_database([](storage::Connection& c) {
                  return store::load_chat_v2_snapshot(c);
                }));
  const std::optional<std::string> requested = trimmed_non_blank_owned(thread_id);
  if (snapshot) {
    std::vector<link::SessionSummary> sessions = link::snapshot_sessions(snapshot->snapshot_json);
    if (!sessions.empty()) {
      const link::SessionSummary* picked = nullptr;
      for (const auto& s : sessions) {
        if (requested && s.session_id == *requested) picked = &s;
        if (picked) break;
      }
      if (picked == nullptr) {
        boost::system::error_code ec;
        const auto* active = snapshot->snapshot_json.find_pointer("/activeSessionId", ec);
        for (const auto& s : sessions) {
          if (active && active->is_string() && s.session_id == active->get_string()) picked = &s;
          if (picked) break;
        }
      }
      if (picked == nullptr) {
        std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
          if (a.pinned != b.pinned) return a.pinned;
          return a.updated_at > b.updated_at;
        });
        picked = &sessions.front();
      }
      if (!requested || picked->session_id == *requested) {
        return link::project_session(*picked, pending, desktop_id);
      }
    }
  }
  std::optional<store::ChatThreadRecord> thread;
  if (requested) {
    NUVRA_TRY_ASSIGN(thread, store::load_chat_thread_snapshot(*requested));
  } else {
    NUVRA_TRY_LET(auto recent, store::with_app_database([](storage::Connection& c) {
                    return store::query_chat_threads(c, 1);
                  }));
    if (!recent.empty()) thread = recent.front();
  }
  if (!thread) return link::desktop_empty_projection(pending, desktop_id);
  NUVRA_TRY_LET(auto messages, store::with_app_database([&](storage::Connection& c) {
                  return store::list_chat_messages_by_session_key(c, thread->source_session_key,
                                                                  60);
                }));
  NUVRA_TRY_LET(auto runs, store::load_chat_runs_for_thread(thread->thread_id, 8));
  return link::project_stored_thread(*thread, messages, runs, pending, desktop_id);
}

link::MobileLinkResponse handle_chat_live_thread(link::NuvraLinkState& state,
                                                 std::string_view body) {
  auto verified = link::verify_mobile_signed_request<link::MobileChatLiveThreadRequest>(
      state, body, "chat.live_thread");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request =
      std::get<link::VerifiedMobileRequest<link::MobileChatLiveThreadRequest>>(verified);
  auto projection = project_live_thread(request.envelope.desktop_id, request.payload.thread_id);
  if (!projection) return link::link_failure_answer(projection.error().text());
  (void)link::touch_mobile_device(request.device.mobile_device_id);
  return link::mobile_json_response(200, std::move(*projection));
}

Result<std::optional<std::string>> record_mobile_permission_decision(
    link::NuvraLinkState& state, const link::MobileSignedEnvelope& envelope,
    const link::MobileDeviceRecord& device, std::string_view approval_id,
    std::string_view decision) {
  namespace store = domain::chat_store;
  NUVRA_TRY_LET(auto snapshot, store::with_app_database([](storage::Connection& c) {
                  return store::load_chat_v2_snapshot(c);
                }));
  if (!snapshot) return std::optional<std::string>();
  const auto sessions = link::snapshot_sessions(snapshot->snapshot_json);
  const link::SessionSummary* session =
      link::find_session_with_pending_approval(sessions, approval_id);
  if (session == nullptr) return std::optional<std::string>();
  NUVRA_TRY_LET(auto locked, link::lock_link_state(state));
  link::prune_mobile_permission_decisions(*locked);
  locked->permission_decisions.insert_or_assign(
      envelope.request_id,
      link::MobilePermissionDecision{envelope.request_id, session->session_id,
                                     std::string(approval_id), std::string(decision),
                                     device.mobile_device_id, format_rfc3339(now())});
  return std::optional<std::string>(session->session_id);
}

link::MobileLinkResponse handle_approval_decision(link::NuvraLinkState& state,
                                                  std::string_view body) {
  auto verified = link::verify_mobile_signed_request<link::MobileApprovalDecisionRequest>(
      state, body, "chat.approval_decision");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request =
      std::get<link::VerifiedMobileRequest<link::MobileApprovalDecisionRequest>>(verified);
  const std::string approval_id(trim(request.payload.approval_id));
  if (approval_id.empty()) return link::link_failure_answer("Missing approval request.");
  const std::string_view word = trim(request.payload.decision);
  std::string decision;
  std::string record_status;
  if (word == "approve" || word == "approved") {
    decision = "approved";
    record_status = "approved";
  } else if (word == "deny" || word == "denied" || word == "reject" || word == "rejected") {
    decision = "denied";
    record_status = "rejected";
  } else {
    return link::link_failure_answer("Unsupported approval decision.");
  }
  auto session = record_mobile_permission_decision(state, request.envelope, request.device,
                                                   approval_id, decision);
  if (!session) return link::link_failure_answer(session.error().text());
  if (!*session) {
    auto changed = domain::company::change_approval_record_status(approval_id, record_status,
                                                                  request.payload.comment);
    if (!changed) return link::link_failure_answer(changed.error().text());
  }
  std::optional<std::string> thread = request.payload.thread_id;
  if (!thread) thread = *session;
  auto projection = project_live_thread(request.envelope.desktop_id, thread);
  if (!projection) return link::link_failure_answer(projection.error().text());
  (void)link::touch_mobile_device(request.device.mobile_device_id);
  return link::mobile_json_response(200,
                                    boost::json::object{{"status", "updated"},
                                                        {"approvalId", approval_id},
                                                        {"decision", decision},
                                                        {"projection", std::move(*projection)}});
}

Result<std::vector<domain::chat_store::ChatV2StreamEventRecord>> read_chat_v2_stream_events(
    std::string_view session_id, std::optional<std::int64_t> after, std::uint32_t limit) {
  namespace store = domain::chat_store;
  const std::string_view session = trim(session_id);
  if (session.empty()) return fail("chat_v2 stream event sessionId cannot be empty");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto prepared = c.prepare(fmt::format(
      "SELECT {} FROM chat_v2_stream_events WHERE session_id = ?1 AND sequence > ?2 ORDER BY "
      "sequence ASC LIMIT ?3",
      store::stream_event_rows().select_list()));
  if (!prepared) return fail("准备读取 chat_v2_stream_events 失败: {}", prepared.error());
  Status bound = prepared->bind_text(1, session);
  if (bound) bound = prepared->bind_int64(2, after.value_or(0));
  if (bound) bound = prepared->bind_int64(3, std::clamp<std::uint32_t>(limit, 1, 200));
  if (!bound) return fail("读取 chat_v2_stream_events 失败: {}", bound.error());
  return storage::collect_rows(
      *prepared, [](storage::Statement& row) { return store::stream_event_rows().read(row); },
      "读取 chat_v2_stream_events 失败: ", "解析 chat_v2_stream_events 失败: ");
}

namespace {

struct ChatCompletePush {
  std::string thread_id;
  std::string title;
  std::string body;
};
NUVRA_RECORD(ChatCompletePush, "ChatCompletePush", field("threadId", &T::thread_id),
             field("title", &T::title), field("body", &T::body));

// Asks the product's cloud to tell the phone; without a verified cloud account nothing is sent
// and nothing is said. No retry.
void push_link_v1_chat_complete(const domain::shared_helpers::DesktopReplyNotification& notice) {
  namespace http = utils::http_client;
  const auto account = domain::app_capsules::load_cloud_account_with_migration();
  const std::string key(trim(account.api_key.value_or("")));
  if (key.empty() || !account.verified) return;
  std::string base(trim(account.cloud_base_url.value_or("")));
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return;
  http::HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/mobile/push/chat-complete";
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  request.body = to_json_text(ChatCompletePush{notice.thread_id, notice.title, notice.body});
  request.timeout = std::chrono::seconds(8);
  const http::HttpReply reply = http::fetch(request, 0);
  std::string failed;
  if (reply.failure) {
    failed = fmt::format("Cloud push request failed: {}", reply.failure->message);
  } else if (reply.status < 200 || reply.status > 299) {
    failed = fmt::format("Cloud push returned HTTP {}", reply.status);
  }
  if (!failed.empty()) {
    NUVRA_LOG_WARN("nuvra::commands::nuvra_link", "[NuvraLink] chat completion push failed: {}",
                   failed);
  }
}

}  // namespace

link::MobileLinkResponse handle_chat_events(link::NuvraLinkState& state, std::string_view body) {
  namespace bj = boost::json;
  namespace helpers = domain::shared_helpers;
  auto verified = link::verify_mobile_signed_request<link::MobileChatEventsRequest>(
      state, body, "chat.thread_events");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request = std::get<link::VerifiedMobileRequest<link::MobileChatEventsRequest>>(verified);
  auto projected = project_live_thread(request.envelope.desktop_id, request.payload.thread_id);
  if (!projected) return link::link_failure_answer(projected.error().text());
  bj::object projection = std::move(*projected);
  const bj::array& all = projection.at("events").as_array();

  const std::optional<std::string> cursor = trimmed_non_blank_owned(request.payload.after_cursor);
  std::size_t first = 0;
  std::optional<std::uint32_t> after;
  if (cursor && cursor->starts_with("event:")) {
    const std::string_view wanted = std::string_view(*cursor).substr(6);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].at("id").as_string() == wanted) {
        first = i + 1;
        after = static_cast<std::uint32_t>(all[i].at("sequence").to_number<std::uint64_t>());
        break;
      }
    }
  } else if (cursor) {
    after = link::parse_sequence_cursor(*cursor);
  }
  bj::array selection;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (after && !(cursor && cursor->starts_with("event:")) &&
        all[i].at("sequence").to_number<std::uint64_t>() <= *after) {
      continue;
    }
    selection.push_back(all[i]);
  }
  const bool more = selection.size() > 24;
  bj::array page(selection.begin(),
                 selection.begin() + std::min<std::size_t>(24, selection.size()));

  std::vector<helpers::CompanionMessageText> texts;
  for (const auto& m : projection.at("messages").as_array()) {
    texts.push_back({std::string(m.at("id").as_string()), std::string(m.at("text").as_string())});
  }
  std::vector<bj::value> stream;
  for (const auto& event : page) {
    if (auto converted = helpers::activity_event_to_stream_event(texts, event)) {
      stream.push_back(std::move(*converted));
    }
  }
  std::vector<bj::value> stored;
  const std::string thread_id(projection.at("threadId").as_string());
  if (auto rows = read_chat_v2_stream_events(thread_id, after, 24)) {
    for (const auto& row : *rows) {
      if (auto mapped = link::map_stream_event(row)) stored.push_back(std::move(*mapped));
    }
  }
  if (stored.empty()) {
    for (auto& e : link::synthesize_stream_events(projection, after))
      stored.push_back(std::move(e));
  }
  for (auto& e : stored) stream.push_back(std::move(e));
  std::stable_sort(stream.begin(), stream.end(), [](const bj::value& a, const bj::value& b) {
    return a.at("sequence").to_number<std::uint64_t>() <
           b.at("sequence").to_number<std::uint64_t>();
  });

  bj::value after_cursor = nullptr;
  bj::value stream_cursor = nullptr;
  if (stream.empty() && page.empty()) {
    if (request.payload.after_cursor) after_cursor = *request.payload.after_cursor;
  } else {
    const std::uint64_t last = !stream.empty()
                                   ? stream.back().at("sequence").to_number<std::uint64_t>()
                                   : page.back().at("sequence").to_number<std::uint64_t>();
    after_cursor = fmt::format("seq:{}", last);
    stream_cursor = to_json_value(link::MobileChatStreamCursor{
        request.payload.thread_id ? *request.payload.thread_id : thread_id,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(last, std::numeric_limits<std::uint32_t>::max())),
        link::snapshot_version_text(projection)});
  }
  projection["events"] = page;
  bj::array& messages = projection.at("messages").as_array();
  if (messages.size() > 8) messages.erase(messages.begin(), messages.end() - 8);
  projection.at("pagination").as_object()["afterCursor"] = after_cursor;
  projection.at("pagination").as_object()["hasMoreAfter"] = more;

  bj::object answer{{"events", page},
                    {"afterCursor", after_cursor},
                    {"hasMoreAfter", more},
                    {"streamCursor", stream_cursor},
                    {"snapshotVersion", link::snapshot_version_text(projection)}};
  bj::array stream_values(stream.begin(), stream.end());
  if (!stream_values.empty()) answer["streamEvents"] = stream_values;
  answer["projection"] = std::move(projection);
  (void)link::touch_mobile_device(request.device.mobile_device_id);

  // One push per completed reply, ever within a day: the registry is checked and filled under
  // the lock, so two requests seeing the same reply push it once.
  std::vector<helpers::DesktopReplyNotification> candidates;
  for (const auto& e : stream_values) {
    if (auto candidate = helpers::desktop_reply_notification(e)) candidates.push_back(*candidate);
  }
  if (!candidates.empty()) {
    const std::uint64_t now_ms = now_epoch_millis();
    std::vector<helpers::DesktopReplyNotification> kept;
    if (auto locked = link::lock_link_state(state)) {
      auto& registry = (*locked)->reply_push_registry;
      std::erase_if(registry,
                    [&](const auto& entry) { return entry.second + 86'400'000 < now_ms; });
      for (auto& candidate : candidates) {
        if (registry.emplace(candidate.notification_id, now_ms).second) {
          kept.push_back(std::move(candidate));
        }
      }
    }
    for (auto& candidate : kept) {
      runtime::Runtime::shared().spawn("push_link_v1_chat_complete",
                                       [candidate] { push_link_v1_chat_complete(candidate); });
    }
  }
  return link::mobile_json_response(200, std::move(answer));
}

link::MobileLinkResponse handle_chat_threads(link::NuvraLinkState& state, std::string_view body) {
  namespace bj = boost::json;
  namespace store = domain::chat_store;
  auto verified = link::verify_mobile_signed_request<link::MobileChatThreadListRequest>(
      state, body, "chat.thread_list");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request =
      std::get<link::VerifiedMobileRequest<link::MobileChatThreadListRequest>>(verified);
  const std::string now_text = format_rfc3339(now());
  auto identity = link::load_or_create_desktop_identity();
  const std::optional<std::string> label =
      identity ? identity->desktop_name : request.envelope.desktop_id;
  const std::uint32_t limit = std::clamp<std::uint32_t>(request.payload.limit.value_or(48), 1, 80);
  const auto pending = pending_approvals_for_phone();
  auto snapshot = store::with_app_database(
      [](storage::Connection& c) { return store::load_chat_v2_snapshot(c); });
  if (!snapshot) return link::link_failure_answer(snapshot.error().text());
  std::vector<link::SessionSummary> sessions;
  if (*snapshot) sessions = link::snapshot_sessions((*snapshot)->snapshot_json);
  std::vector<link::MobileThreadSummary> candidates;
  bool has_more = false;
  if (!sessions.empty()) {
    std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
      if (a.pinned != b.pinned) return a.pinned;
      return a.updated_at > b.updated_at;
    });
    for (std::size_t i = 0; i < sessions.size() && i < limit; ++i) {
      candidates.push_back(
          link::build_thread_summary(sessions[i], label, i == 0 ? pending.size() : 0));
    }
    has_more = limit < sessions.size();
  } else {
    auto threads = store::with_app_database(
        [&](storage::Connection& c) { return store::query_chat_threads(c, limit); });
    if (!threads) return link::link_failure_answer(threads.error().text());
    for (std::size_t i = 0; i < threads->size(); ++i) {
      const auto& t = (*threads)[i];
      auto messages = store::with_app_database([&](storage::Connection& c) {
        return store::list_chat_messages_by_session_key(c, t.source_session_key, 12);
      });
      auto runs = store::load_chat_runs_for_thread(t.thread_id, 1);
      if (!runs) return link::link_failure_answer(runs.error().text());
      std::optional<store::ChatRunRecord> latest;
      if (!runs->empty()) latest = runs->front();
      candidates.push_back(link::stored_thread_summary(
          t, messages ? *messages : std::vector<store::ChatMessageRecord>(), latest,
          i == 0 ? pending.size() : 0, label));
    }
    if (threads->empty() && !pending.empty()) {
      candidates.push_back({"desktop-empty", "Needs approval", label.value_or("Nuvra Desktop"),
                            std::nullopt, label, "The desktop has a pending approval request.",
                            pending.front().requested_at, "needsApproval",
                            static_cast<std::uint32_t>(pending.size()), "Waiting for approval",
                            std::nullopt, std::nullopt});
    }
  }
  bj::array groups;
  for (const auto& group : link::group_thread_summaries(candidates)) {
    groups.push_back(to_json_value(group));
  }
  bj::object answer{
      {"version", 1},
      {"source", "desktopLink"},
      {"desktopId", request.envelope.desktop_id},
      {"updatedAt", candidates.empty() ? now_text : candidates.front().updated_at},
      {"limit", request.payload.limit ? bj::value(*request.payload.limit) : bj::value(nullptr)},
      {"cursor", nullptr},
      {"hasMore", has_more},
      {"emptyState", nullptr}};
  if (groups.empty()) {
    answer["emptyState"] = to_json_value(link::MobileChatEmptyState{
        "empty", "No mobile session yet",
        "Connect to the desktop to continue recent work from your phone.", "New chat",
        "Connect desktop"});
  }
  answer["groups"] = std::move(groups);
  (void)link::touch_mobile_device(request.device.mobile_device_id);
  return link::mobile_json_response(200, std::move(answer));
}

link::MobileLinkResponse handle_chat_approval_list(link::NuvraLinkState& state,
                                                   std::string_view body) {
  auto verified = link::verify_mobile_signed_request<link::MobileApprovalInboxRequest>(
      state, body, "chat.approval_list");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request = std::get<link::VerifiedMobileRequest<link::MobileApprovalInboxRequest>>(verified);
  const auto approvals = collect_mobile_approvals();
  (void)link::touch_mobile_device(request.device.mobile_device_id);
  return link::mobile_json_response(200,
                                    boost::json::object{{"version", 1},
                                                        {"updatedAt", format_rfc3339(now())},
                                                        {"approvals", to_json_value(approvals)}});
}

link::MobileLinkResponse handle_chat_stop(link::NuvraLinkState& state, std::string_view body) {
  auto verified =
      link::verify_mobile_signed_request<link::MobileChatStopRequest>(state, body, "chat.stop_run");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request = std::get<link::VerifiedMobileRequest<link::MobileChatStopRequest>>(verified);
  if (Status queued = link::queue_stop_request(state, request.envelope.request_id, request.payload);
      !queued) {
    return link::link_failure_answer(queued.error().text());
  }
  (void)link::touch_mobile_device(request.device.mobile_device_id);
  return link::mobile_json_response(
      200, boost::json::object{{"status", "accepted"}, {"requestId", request.envelope.request_id}});
}

link::MobileLinkResponse handle_chat_runtime_adapters(link::NuvraLinkState& state,
                                                      std::string_view body) {
  auto verified = link::verify_mobile_signed_request<link::MobileChatRuntimeAdaptersRequest>(
      state, body, "chat.runtime_adapters");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request =
      std::get<link::VerifiedMobileRequest<link::MobileChatRuntimeAdaptersRequest>>(verified);
  const auto options = link::mobile_runtime_adapter_options(detected_runtime_adapters());
  link::MobileRuntimeAdapterSelection chosen;
  if (const auto* best = link::default_runtime_adapter(options)) {
    chosen = {best->source_id, best->adapter_type, best->runtime_family, best->runtime_backend};
  }
  (void)link::touch_mobile_device(request.device.mobile_device_id);
  return link::mobile_json_response(200,
                                    boost::json::object{{"version", 1},
                                                        {"source", "desktopLink"},
                                                        {"desktopId", request.envelope.desktop_id},
                                                        {"updatedAt", format_rfc3339(now())},
                                                        {"adapters", to_json_value(options)},
                                                        {"defaultAdapter", to_json_value(chosen)}});
}

Result<std::vector<domain::scheduled_tasks::ScheduledTask>> list_phone_scheduled_tasks(
    std::optional<std::string_view> status) {
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  NUVRA_TRY_LET(std::vector<domain::scheduled_tasks::ScheduledTask> tasks,
                domain::scheduled_tasks::list_scheduled_tasks(status));
  std::vector<domain::scheduled_tasks::ScheduledTask> kept;
  for (domain::scheduled_tasks::ScheduledTask& task : tasks) {
    std::optional<std::string_view> project;
    if (task.project_id) project = *task.project_id;
    NUVRA_TRY_LET(const domain::company::WorkScopeMembershipDecision decision,
                  domain::company::resolve_project_membership_owner(
                      db, project, domain::company::MemberAction::kReadWorkspace));
    if (decision.allowed()) kept.push_back(std::move(task));
  }
  return kept;
}

const domain::company::Deliverable* find_requested_deliverable(
    const std::vector<domain::company::Deliverable>& deliverables, std::string_view id) {
  for (const domain::company::Deliverable& d : deliverables) {
    if (d.id == id && (d.status == "active" || d.status == "approved" || d.status == "completed")) {
      return &d;
    }
  }
  return nullptr;
}

}  // namespace nuvra::commands::nuvra_link

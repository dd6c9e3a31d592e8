// Accepting and claiming the phone's chat intents.
#include "commands/nuvra_link/mobile_chat_intent_accept.h"

#include <fmt/core.h>
#include <boost/json.hpp>

#include "commands/nuvra_link/mobile_companion.h"
#include "domain/chat_store/display_items.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/threads.h"
#include "domain/chat_store/turn_bootstrap.h"
#include "domain/company/company_service.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/nuvra_link/runtime_adapters.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "storage/app_database.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/redaction.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::nuvra_link {

namespace link = domain::nuvra_link;
namespace store = domain::chat_store;
namespace bj = boost::json;

namespace {

// Takes signed chat requests from phones, stores them as queued work, and later hands that work to
// the desktop's runtime. handle_chat_intent verifies the request and passes it to
// accept_mobile_chat_intent, which either queues a job for a personal assistant or writes a
// thread, a user message, a run and an empty assistant message in one transaction.
// claim_mobile_chat_intents picks up such runs and marks them taken. The two sides meet in the
// database: through the request id, stored as both the message's source_message_id and the run's
// mobileIntentId, and through the run's handoff value.
std::string new_id(std::string_view prefix) {
  std::string uuid = new_uuid_v4();
  std::erase(uuid, '-');
  return fmt::format("{}{}", prefix, uuid);
}

bj::object adapter_json(const link::MobileRuntimeAdapterOption& option) {
  return bj::object{{"sourceId", option.source_id},
                    {"adapterType", option.adapter_type},
                    {"runtimeFamily", option.runtime_family},
                    {"runtimeBackend", option.runtime_backend},
                    {"label", option.label}};
}

// The assistant an intent addresses: none when it is not routed; an absent role id names the
// local personal assistant.
std::optional<std::optional<std::string>> assistant_role_of(
    const link::MobileChatIntentRequest& request) {
  // An explicit assistant wins over what the thread id says. The outer optional tells whether to
  // route at all, the inner one which role, so an empty inner value still routes, to the local
  // personal assistant.
  if (request.assistant) {
    if (!request.assistant->role_id) return std::optional<std::string>();
    return trimmed_non_blank_owned(request.assistant->role_id);
  }
  if (!request.thread_id) return std::nullopt;
  const std::string_view thread = trim(*request.thread_id);
  constexpr std::string_view kPrefix = "personal-agent:";
  if (thread.size() < kPrefix.size() || !thread.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = thread.substr(kPrefix.size());
  // The role is the part up to the next colon: "personal-agent:writer:7" and
  // "personal-agent:writer" both give "writer". "personal-agent:" and "personal-agent::7" have no
  // role and go on as plain chat.
  const std::string_view role = rest.substr(0, rest.find(':'));
  if (role.empty()) return std::nullopt;
  return std::optional<std::string>(std::string(role));
}

}  // namespace

// Joins the first 12 words with single spaces and cuts the result to 48 characters, so " Plan  the
// trip " becomes "Plan the trip". The text is walked by whole UTF-8 characters, so a multi-byte
// space also separates words.
std::string mobile_thread_title(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  const std::string_view trimmed = trim(text);
  while (i < trimmed.size() && words.size() < 12) {
    const std::size_t start = i;
    if (is_unicode_white_space(next_utf8_scalar(trimmed, i))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(trimmed.substr(start, i - start));
    }
  }
  if (!word.empty() && words.size() < 12) words.push_back(std::move(word));
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return std::string(truncate_chars(joined, 48));
}

// An empty optional means the request is not addressed to an assistant and the caller goes on to
// the ordinary chat path; an error means it was, but could not be queued or shown.
Result<std::optional<link::MobileChatIntentResponse>> route_mobile_intent_to_assistant(
    const link::MobileSignedEnvelope& envelope, const link::MobileDeviceRecord& device,
    const link::MobileChatIntentRequest& request) {
  const auto role = assistant_role_of(request);
  if (!role) return std::optional<link::MobileChatIntentResponse>();
  namespace agents = domain::personal_agents;
  NUVRA_TRY_LET(agents::PersonalAgentScope scope, agents::resolve_personal_agent_role(*role));
  agents::PersonalAgentJobRequest job;
  job.role_id = scope.role.id;
  job.source = "app";
  job.source_ref = json::write(bj::object{{"mobileDeviceId", device.mobile_device_id}});
  // A repeat of the same signed request (once the replay cache is gone) finds the stored job.
  job.idempotency_key = fmt::format("app:{}:{}", device.mobile_device_id, envelope.request_id);
  job.request_text = std::string(trim(request.text));
  NUVRA_TRY_LET(agents::PersonalAgentJob queued, agents::enqueue_personal_agent_job(job));
  NUVRA_TRY_LET(std::string session,
                domain::company::get_personal_agent_session(scope.project.id, scope.role.id));
  NUVRA_TRY_LET(bj::object projection, project_live_thread(envelope.desktop_id, session));
  projection["status"] = "queued";
  // The job id fills both places that hold the user message id and the run id on the chat path, as
  // this function writes no chat message or run of its own.
  return std::optional<link::MobileChatIntentResponse>(link::MobileChatIntentResponse{
      "queued", envelope.request_id, session, queued.id, queued.id, std::move(projection)});
}

// Blank text is refused before either path is taken, and the adapter is chosen before the database
// is opened. One transaction then writes, in order, the thread if it is new, the user message, the
// thread again, the run and the assistant placeholder.
Result<link::MobileChatIntentResponse> accept_mobile_chat_intent(
    const link::MobileSignedEnvelope& envelope, const link::MobileDeviceRecord& device,
    const link::MobileChatIntentRequest& request) {
  if (is_blank(request.text)) return fail("Mobile session content cannot be empty.");
  NUVRA_TRY_LET(auto routed, route_mobile_intent_to_assistant(envelope, device, request));
  if (routed) return std::move(*routed);
  // Redacted and shortened once here, so a new thread's title and the stored message both come
  // from the same redacted text.
  const std::string text = redact_secrets_and_truncate(trim(request.text));
  NUVRA_TRY_LET(link::MobileRuntimeAdapterOption chosen,
                link::select_mobile_runtime_adapter(
                    link::mobile_runtime_adapter_options(detected_runtime_adapters()),
                    request.runtime_adapter));
  const std::string accepted_at = format_rfc3339(now());
  const std::optional<std::string> requested_thread = trimmed_non_blank_owned(request.thread_id);

  // The run's execution scope names the local tenant, which the first chat of a new data
  // folder creates.
  NUVRA_TRY(domain::company::resolve_local_tenant_context());
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // One transaction: a failure part way leaves no thread, message or placeholder without the
  // run that answers it (app.db is shared with nuvra and tavrel).
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("Failed to start the mobile chat intent: {}", tx.error());
  std::optional<store::ChatThreadRecord> thread;
  if (requested_thread)
    NUVRA_TRY_ASSIGN(thread, store::query_chat_thread_snapshot(c, *requested_thread));
  if (!thread) {
    store::UpsertChatThreadInput fresh;
    // An id the phone asked for is kept even when no such thread exists yet, so its later requests
    // with that id land in the same thread.
    fresh.thread_id = requested_thread.value_or(new_id("mobile_thread_"));
    fresh.source_session_key = fresh.thread_id;
    fresh.source = chosen.source_id;
    fresh.title = mobile_thread_title(text);
    fresh.label = "Nuvra Mobile";
    fresh.runtime_family = chosen.runtime_family;
    fresh.runtime_backend = chosen.runtime_backend;
    fresh.status = "active";
    fresh.last_message_at = accepted_at;
    fresh.metadata_json =
        bj::object{{"nuvra", bj::object{{"createdFrom", "mobileLink"},
                                        {"mobileDeviceId", device.mobile_device_id},
                                        {"runtimeAdapter", adapter_json(chosen)}}}};
    NUVRA_TRY_ASSIGN(thread, store::upsert_chat_thread_row(c, fresh));
  }
  // An existing thread keeps its own runtime; the adapter chosen for this request only fills a
  // family or backend that is absent or empty. A thread with family "a" and no backend, given an
  // adapter with family "b" and backend "c", runs as "a" with "c".
  const std::string family = thread->runtime_family && !thread->runtime_family->empty()
                                 ? *thread->runtime_family
                                 : chosen.runtime_family;
  const std::string backend = thread->runtime_backend && !thread->runtime_backend->empty()
                                  ? *thread->runtime_backend
                                  : chosen.runtime_backend;
  const bj::object runtime{
      {"sourceId", thread->source}, {"runtimeFamily", family}, {"runtimeBackend", backend}};

  store::AppendChatMessageInput user;
  user.message_id = new_id("mobile_msg_");
  user.thread_id = thread->thread_id;
  user.role = "user";
  user.source = thread->source;
  // claim_mobile_chat_intents joins this value to the run's mobileIntentId; if the two differed,
  // the run would never be picked up.
  user.source_message_id = envelope.request_id;
  user.status = "final";
  user.message_schema_version = 1;
  user.protocol_version = 1;
  user.parts_json = bj::array{bj::object{{"type", "text"}, {"text", text}}};
  user.attachments_json = to_json_value(request.attachments);
  user.metadata_json = bj::object{
      {"nuvra", bj::object{{"mobileDeviceId", device.mobile_device_id},
                           {"mobileLabel", device.mobile_label},
                           {"intentId", envelope.request_id},
                           {"clientContext", request.client_context},
                           {"requestedExecution", request.requested_execution
                                                      ? bj::value(*request.requested_execution)
                                                      : bj::value(nullptr)},
                           {"runtimeAdapter", runtime}}}};
  user.created_at = accepted_at;
  user.updated_at = accepted_at;
  NUVRA_TRY(store::store_chat_message(c, user));

  // The second write of the row moves last_message_at forward and stores the resolved family and
  // backend. The other fields are passed back as read, so the upsert has no empty values to put in
  // their place.
  store::UpsertChatThreadInput again;
  again.thread_id = thread->thread_id;
  again.source_session_key = thread->source_session_key;
  again.source = thread->source;
  again.title = thread->title;
  again.label = thread->label;
  again.pinned = thread->pinned;
  again.role_id = thread->role_id;
  again.project_id = thread->project_id;
  again.runtime_family = family;
  again.runtime_backend = backend;
  again.status = thread->status;
  again.last_message_at = accepted_at;
  again.metadata_json = thread->metadata_json;
  NUVRA_TRY(store::upsert_chat_thread_row(c, again));

  // Both ids are made before either row, because the run names the placeholder message and the
  // placeholder's metadata names the run.
  const std::string run_id = new_id("mobile_run_");
  const std::string assistant_id = new_id("mobile_assistant_");
  store::StartChatRunInput run;
  run.run_id = run_id;
  run.thread_id = thread->thread_id;
  run.assistant_message_id = assistant_id;
  run.source = thread->source;
  run.runtime_family = family;
  run.runtime_backend = backend;
  run.state = "queued";
  run.started_at = accepted_at;
  // The handoff value is what the claim query selects on, and mobileIntentId is how it finds the
  // user message; a change to either has to be made in both functions.
  run.transport_meta_json =
      bj::object{{"nuvra", bj::object{{"mobileIntentId", envelope.request_id},
                                      {"mobileDeviceId", device.mobile_device_id},
                                      {"handoff", "pendingDesktopRuntime"},
                                      {"runtimeAdapter", runtime}}}};
  NUVRA_TRY(store::record_chat_run_admission(c, run));
  store::AppendChatMessageInput placeholder;
  placeholder.message_id = assistant_id;
  placeholder.thread_id = thread->thread_id;
  placeholder.role = "assistant";
  placeholder.source = thread->source;
  placeholder.status = "in_progress";
  placeholder.message_schema_version = 1;
  placeholder.protocol_version = 1;
  placeholder.parts_json = bj::array();
  placeholder.metadata_json =
      bj::object{{"nuvra", bj::object{{"threadId", thread->thread_id},
                                      {"mobileIntentId", envelope.request_id},
                                      {"runId", run_id},
                                      {"status", "queued"}}}};
  placeholder.created_at = accepted_at;
  placeholder.updated_at = accepted_at;
  NUVRA_TRY(store::store_chat_message(c, placeholder));

  if (Status committed = tx->commit(); !committed) {
    return fail("Failed to commit the mobile chat intent: {}", committed.error());
  }

  // project_live_thread is not handed this connection, and a reader on another one sees the new
  // rows only after the commit.
  NUVRA_TRY_LET(bj::object projection, project_live_thread(envelope.desktop_id, thread->thread_id));
  return link::MobileChatIntentResponse{
      "queued", envelope.request_id,  thread->thread_id, user.message_id,
      run_id,   std::move(projection)};
}

// Verification yields either a finished refusal, which is returned as it is, or the envelope,
// device and payload to work with. The device is touched only for an accepted intent, and the
// outcome of that is dropped so that it cannot spoil the answer to a request already stored.
link::MobileLinkResponse handle_chat_intent(link::NuvraLinkState& state, std::string_view body) {
  auto verified = link::verify_mobile_signed_request<link::MobileChatIntentRequest>(
      state, body, "chat.submit_intent");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request = std::get<link::VerifiedMobileRequest<link::MobileChatIntentRequest>>(verified);
  auto accepted = accept_mobile_chat_intent(request.envelope, request.device, request.payload);
  if (!accepted) return link::link_failure_answer(accepted.error().text());
  (void)link::touch_mobile_device(request.device.mobile_device_id);
  return link::mobile_json_response(200, std::move(*accepted));
}

namespace {

std::optional<std::string> optional_column(const storage::Statement& s, int index) {
  if (s.column_is_null(index)) return std::nullopt;
  return s.column_text(index);
}

// JSON of a column; NULL reads as `when_null`, text that does not parse as none.
std::optional<bj::value> json_column(const storage::Statement& s, int index, bj::value when_null) {
  if (s.column_is_null(index)) return when_null;
  boost::system::error_code ec;
  bj::value v = bj::parse(s.column_text(index), ec);
  if (ec) return std::nullopt;
  return v;
}

// changes() reports the latest write on the connection, so this must be called right after the
// UPDATE it checks. The callers return its error before their commit.
Status changed_one_row(storage::Connection& c, std::string_view conflict) {
  if (c.changes() != 1) return fail("{}", conflict);
  return ok();
}

}  // namespace

// Reads the waiting runs first and then marks them one by one, all in one transaction: a conflict
// on any of them gives up the whole batch, so the caller gets either every run that was read or
// none.
Result<std::vector<ClaimedMobileChatIntent>> claim_mobile_chat_intents(std::uint32_t limit) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto tx = storage::Transaction::immediate(c);
  // An immediate transaction takes the write lock before the query, so a second claimer reads only
  // after this one has finished and then no longer finds the runs it took.
  if (!tx) return fail("开始领取 mobile chat intent 失败: {}", tx.error().text());
  // 0 becomes 1 and anything above 8 becomes 8; 5 stays 5.
  const std::int64_t effective = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 8);
  std::vector<ClaimedMobileChatIntent> claimed;
  {
    // The execution_runs row decides whether a run is still queued, the handoff value whether it
    // still waits for the desktop. A run without a matching user message is not returned.
    // datetime() drops fractions of a second, so runs begun in the same second are ordered by
    // rowid. Columns are read by position below, 0 to 12, so the select list and those indexes
    // must change together.
    auto prepared = c.prepare(
        "SELECT r.run_id, r.thread_id, r.assistant_message_id, r.source, r.runtime_family, "
        "r.runtime_backend, r.transport_meta_json, t.source_session_key, t.role_id, t.project_id, "
        "m.message_id AS user_message_id, m.parts_json, m.metadata_json AS "
        "user_message_metadata_json FROM chat_runs r JOIN execution_runs e ON e.id = "
        "r.execution_run_id AND e.kind = 'chat' AND e.owner_kind = 'chat_run' AND e.owner_id = "
        "r.run_id JOIN chat_threads t ON t.thread_id = r.thread_id JOIN chat_messages m ON "
        "m.thread_id = r.thread_id AND m.role = 'user' AND m.source_message_id = "
        "json_extract(r.transport_meta_json, '$.nuvra.mobileIntentId') WHERE e.state = 'queued' "
        "AND json_extract(r.transport_meta_json, '$.nuvra.handoff') = 'pendingDesktopRuntime' "
        "ORDER BY datetime(r.started_at) ASC, r.rowid ASC LIMIT ?1");
    if (!prepared) return fail("准备 mobile chat intent 查询失败: {}", prepared.error().text());
    storage::Statement& s = *prepared;
    if (Status bound = s.bind_int64(1, effective); !bound) {
      return fail("查询 mobile chat intent 失败: {}", bound.error().text());
    }
    while (true) {
      auto step = s.step();
      if (!step) return fail("查询 mobile chat intent 失败: {}", step.error().text());
      if (*step != storage::StepResult::kRow) break;
      auto unreadable = [] {
        return fail("读取 mobile chat intent 失败: {}", "stored JSON could not be read");
      };
      auto transport = json_column(s, 6, bj::object());
      auto parts = json_column(s, 11, bj::array());
      auto metadata = json_column(s, 12, bj::object());
      if (!transport || !parts || !metadata) return unreadable();
      const std::string thread_id = s.column_text(1);
      auto whole =
          domain::chat_store::load_external_chat_message_parts(c, thread_id, *parts, *metadata);
      if (!whole) return unreadable();
      ClaimedMobileChatIntent intent;
      // Walks down nuvra.mobileIntentId with one pointer, null as soon as a step is missing or not
      // an object. It points into `transport`, so the id is copied out before `transport` is moved
      // into the intent.
      const bj::value* intent_id =
          transport->is_object() ? transport->as_object().if_contains("nuvra") : nullptr;
      intent_id = intent_id != nullptr && intent_id->is_object()
                      ? intent_id->as_object().if_contains("mobileIntentId")
                      : nullptr;
      if (intent_id != nullptr && intent_id->is_string()) {
        intent.intent_id = std::string(intent_id->as_string());
      }
      intent.run_id = s.column_text(0);
      intent.thread_id = thread_id;
      intent.assistant_message_id = optional_column(s, 2);
      intent.source = s.column_text(3);
      intent.runtime_family = s.column_text(4);
      intent.runtime_backend = s.column_text(5);
      intent.transport_meta_json = std::move(*transport);
      intent.source_session_key = s.column_text(7);
      intent.role_id = optional_column(s, 8);
      intent.project_id = optional_column(s, 9);
      intent.user_message_id = s.column_text(10);
      intent.text = store::turn_text_of_parts(*whole);
      claimed.push_back(std::move(intent));
    }
  }
  for (auto& intent : claimed) {
    // One time serves the run's claimedAt, the message's updated_at and the returned claimed_at,
    // so the three agree.
    const std::string now_text = format_rfc3339(now());
    NUVRA_TRY(store::claim_chat_run_execution(c, intent.run_id));
    {
      // Moving the handoff value on keeps the run out of the next claim query; COALESCE is needed
      // because json_set of NULL gives NULL and would lose the mark. If the run's state is no
      // longer queued, no row changes, which the check below turns into an error.
      auto prepared = c.prepare(
          "UPDATE chat_runs SET state = 'in_progress', transport_meta_json = "
          "json_set(COALESCE(transport_meta_json, '{}'), '$.nuvra.handoff', "
          "'claimedDesktopRuntime', '$.nuvra.claimedAt', ?2) WHERE run_id = ?1 AND state = "
          "'queued'");
      if (!prepared) return fail("标记 mobile chat intent 已领取失败: {}", prepared.error().text());
      Status ran = prepared->bind_text(1, intent.run_id);
      if (ran) ran = prepared->bind_text(2, now_text);
      if (ran) ran = prepared->run();
      if (!ran) return fail("标记 mobile chat intent 已领取失败: {}", ran.error().text());
      NUVRA_TRY(changed_one_row(c, "mobile Chat intent 已被并发领取: " + intent.run_id));
    }
    NUVRA_TRY(store::project_chat_run_state(c, intent.run_id, "in_progress", "run.claimed"));
    {
      // Ties the user message to its run, which accept_mobile_chat_intent does not set on it. A
      // message with no run takes this one, one already tied to this run keeps it, and one tied to
      // another run matches nothing and fails the check.
      auto prepared = c.prepare(
          "UPDATE chat_messages SET run_id = COALESCE(run_id, ?2), metadata_json = "
          "json_set(COALESCE(metadata_json, '{}'), '$.nuvra.queueState', 'claimed'), updated_at "
          "= ?3 WHERE message_id = ?1 AND (run_id IS NULL OR run_id = ?2)");
      if (!prepared) return fail("绑定已领取 Chat 用户消息失败: {}", prepared.error().text());
      Status ran = prepared->bind_text(1, intent.user_message_id);
      if (ran) ran = prepared->bind_text(2, intent.run_id);
      if (ran) ran = prepared->bind_text(3, now_text);
      if (ran) ran = prepared->run();
      if (!ran) return fail("绑定已领取 Chat 用户消息失败: {}", ran.error().text());
      NUVRA_TRY(changed_one_row(c, "已领取 Chat 用户消息绑定冲突: " + intent.user_message_id));
    }
    intent.claimed_at = now_text;
  }
  // The list is returned only once the marks are committed, so no caller starts work on a run that
  // is still up for claiming.
  if (Status committed = tx->commit(); !committed) {
    return fail("提交 mobile chat intent 领取失败: {}", committed.error().text());
  }
  return claimed;
}

}  // namespace nuvra::commands::nuvra_link

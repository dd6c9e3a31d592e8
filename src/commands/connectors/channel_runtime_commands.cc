// Channel runtime ingestion, daemon status and stop, and the local iMessage status.
#include "commands/connectors/channel_runtime_commands.h"

#include <cstdlib>
#include <filesystem>

#include "commands/chat/runtime_text_prompt.h"
#include "commands/config/app_config.h"
#include "commands/config/channel_config.h"
#include "commands/connectors/channel_regression_checklist.h"
#include "commands/connectors/connection_commands.h"
#include "commands/connectors/projection_reads.h"
#include "commands/connectors/whatsapp_login.h"
#include "commands/connectors/workflow_capability_projection.h"
#include "domain/channel_runtime/agent_dispatch.h"
#include "domain/channel_runtime/channel_plugins.h"
#include "domain/channel_runtime/personal_route.h"
#include "domain/channel_runtime/reply_composition.h"
#include "domain/channel_runtime/telegram_polling.h"
#include "domain/channel_runtime/wechat_daemon.h"
#include "domain/channel_runtime/wechat_qr_login.h"
#include "domain/inbox/inbox_records.h"
#include "domain/personal_agents/channel_links.h"
#include "invoke/handler_frame.h"
#include "platform/host_processes.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/blocking.h"
#include "utils/redaction.h"

namespace nuvra::commands::connectors {
namespace {

namespace cr = domain::channel_runtime;
namespace fs = std::filesystem;

struct AppConnectionRef {
  std::string connector_id;
  std::string instance_id;
  std::string resource_kind;
  std::optional<std::string> resource_id;
};
NUVRA_RECORD(AppConnectionRef, "AppConnectionRef", field("connectorId", &T::connector_id),
             field("instanceId", &T::instance_id), field("resourceKind", &T::resource_kind),
             field("resourceId", &T::resource_id))

// What the interface gets back for one update, in its key order; "agentDispatch" is left out
// when no personal agent took the message.
struct ChannelInboundIngestResult {
  bool accepted = false;
  bool duplicate = false;
  std::string channel_id;
  std::string source_session_key;
  std::string source_message_id;
  domain::inbox::InboxTask inbox_task;
  AppConnectionRef app_connection;
  std::string audit_event_type;
  bool audit_recorded = false;
  boost::json::value summary;
  std::optional<boost::json::value> agent_dispatch;
};
NUVRA_RECORD(ChannelInboundIngestResult, "ChannelInboundIngestResult",
             field("accepted", &T::accepted), field("duplicate", &T::duplicate),
             field("channelId", &T::channel_id), field("sourceSessionKey", &T::source_session_key),
             field("sourceMessageId", &T::source_message_id), field("inboxTask", &T::inbox_task),
             field("appConnection", &T::app_connection),
             field("auditEventType", &T::audit_event_type),
             field("auditRecorded", &T::audit_recorded), field("summary", &T::summary),
             field("agentDispatch", &T::agent_dispatch).omit_if_none())

Result<ChannelInboundIngestResult> ingest(std::string_view kind, const boost::json::value& update,
                                          const std::optional<std::string>& token) {
  NUVRA_TRY_LET(boost::json::value routed, dispatch_channel_inbound(kind, update, token));
  auto typed = from_json_value<ChannelInboundIngestResult>(routed);
  if (!typed) return fail("channel ingest result is not readable: {}", typed.error().text());
  return std::move(*typed);
}

// The projection of workflow capabilities reads the send availability of each channel.
std::vector<ChannelRuntimeCapabilityEntry> catalog_for_projection() {
  std::vector<ChannelRuntimeCapabilityEntry> out;
  for (const cr::ChannelCapabilityEntry& e : channel_runtime_capability_catalog_now().entries) {
    ChannelRuntimeCapabilityEntry entry;
    entry.channel_id = e.channel_id;
    entry.connector_id = e.connector_id;
    entry.connection_instance_id = e.instance_id;
    entry.adapter_status = e.state;
    for (const cr::ChannelSystemCapability& c : e.system_capabilities) {
      entry.operations.push_back({c.capability_id, c.state, c.unavailable_reason});
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// One automatic reply: composed on the blocking pool, sent through the send gate like every
// outbound message, and its outcome recorded once.
void run_channel_agent_job(const cr::ChannelAgentJob& job) {
  // A builder that throws still leaves the sender an acknowledgement to send.
  cr::ChannelReply reply;
  try {
    reply = cr::compose_channel_reply(
        job, [](std::string_view prompt) { return chat::complete_runtime_text_prompt(prompt); });
  } catch (...) {
    reply = cr::fallback_channel_reply(job);
  }
  cr::ChannelMessageSendInput send;
  send.channel_id = job.channel;
  send.connection_id = job.instance_id;
  send.conversation_ref = job.conversation_ref;
  send.text = reply.text;
  send.approval_context = boost::json::object{{"source", "channel.agent_dispatch"},
                                              {"writeIntent", "channel.agent_dispatch.auto_reply"},
                                              {"inboxTaskId", job.inbox_task_id},
                                              {"autoReply", true}};
  auto sent = send_channel_message(send);
  if (!sent) {
    cr::record_agent_dispatch_audit_event(job, "channel.agent_dispatch.failed", "failed",
                                          cr::agent_dispatch_failed_details(sent.error().text()));
    return;
  }
  // A refused or failed send is still a finished dispatch, under the outcome's status.
  cr::record_agent_dispatch_audit_event(
      job, "channel.agent_dispatch.completed", sent->status,
      cr::agent_dispatch_completed_details(*sent, reply.metadata));
}

// The channel runtime's poll: its own status words, and the daemon of a new account started.
Result<cr::WechatQrLoginStatus> channel_runtime_wechat_login_poll(std::string_view session_key) {
  NUVRA_TRY_LET(cr::WechatQrLoginStatus status, cr::poll_wechat_qr_login(session_key));
  status.status = std::string(cr::map_wechat_login_status(status.status));
  if ((status.connected || status.status == "confirmed") && status.account_id) {
    NUVRA_TRY_LET(cr::ChannelRuntimeDaemonStatus started,
                  cr::start_wechat_daemon(*status.account_id, std::nullopt));
    (void)started;
  }
  return status;
}

void install_daemon_and_login_services() {
  cr::ChannelDaemonServices daemons;
  daemons.dispatch_inbound = [](std::string_view kind, const boost::json::value& update) {
    return dispatch_channel_inbound(kind, update, std::nullopt);
  };
  daemons.load_config = []() -> std::optional<boost::json::value> {
    auto config = config::load_app_config(false);
    if (!config) return std::nullopt;
    return std::move(*config);
  };
  cr::install_channel_daemon_services(std::move(daemons));
  cr::WechatLoginServices login;
  login.prepare_channel = [] { return config::enable_wechat_channel_config(); };
  login.load_config = []() -> Result<boost::json::value> {
    NUVRA_TRY_LET(boost::json::value document, config::load_app_config(false));
    (void)config::ensure_wechat_channel_defaults(document);
    return document;
  };
  cr::install_wechat_login_services(std::move(login));
}

}  // namespace

Status probe_messages_database(const std::filesystem::path& path) {
  auto probe = [&]() -> Status {
    NUVRA_TRY_LET(storage::Connection c, storage::Connection::open(path, /*read_only=*/true));
    NUVRA_TRY_LET(storage::Statement st, c.prepare("SELECT 1 FROM message LIMIT 1"));
    NUVRA_TRY(st.step());
    return ok();
  };
  if (auto probed = probe(); !probed) {
    return fail(probed.error().with_prefix("imessage_database_unreadable: "));
  }
  return ok();
}

cr::ChannelSendServices channel_send_services() {
  cr::ChannelSendServices s;
  s.load_config = []() -> std::optional<boost::json::value> {
    auto config = config::load_app_config(false);
    if (!config) return std::nullopt;
    return std::move(*config);
  };
  s.resolve_route = [](const ExecuteConnectionCapabilityInput& input) {
    return connection_action_services().resolve_route(input);
  };
  s.run_connection_action = [](ExecuteConnectionCapabilityInput input) {
    return domain::connectors::service::run_pinned_connection_action(connection_action_services(),
                                                                     std::move(input));
  };
  return s;
}

Result<cr::ChannelSendResult> send_channel_message(const cr::ChannelMessageSendInput& input) {
  return cr::send_channel_message(input, channel_send_services());
}

cr::ChannelCapabilityCatalog channel_runtime_capability_catalog_now() {
  std::optional<boost::json::value> config;
  if (auto loaded = config::load_app_config(false)) config = std::move(*loaded);
  cr::ChannelCapabilityCatalog catalog;
  catalog.entries =
      cr::build_channel_capability_catalog(config, cr::channel_runtime_wechat_account_status());
  return catalog;
}

Result<boost::json::value> dispatch_channel_inbound(
    std::string_view channel_kind, const boost::json::value& update,
    const std::optional<std::string>& secret_token) {
  const cr::ChannelRuntimePlugin* plugin = cr::find_channel_runtime_plugin(channel_kind);
  if (plugin == nullptr) return fail("Unsupported Channel Runtime plugin: {}", channel_kind);
  NUVRA_TRY_LET(boost::json::value config, config::load_app_config(false));
  return cr::ingest_channel_webhook(*plugin, update, secret_token, config);
}

ImessageLocalStatus imessage_local_status(const std::optional<ImessageLocalStatusInput>& input) {
  std::optional<std::string> path;
  if (input && input->fixture_database_path) {
    path = input->fixture_database_path;
  } else if (const char* home = std::getenv("HOME")) {
    path = (fs::path(home) / "Library/Messages/chat.db").string();
  }
  ImessageLocalStatus status;
  status.channel_id = "imessage";
  status.connector_id = "imessage_local";
  status.instance_id = cr::channel_instance_id(status.connector_id);
  // The machine the user runs, as a report to the user names it.
  status.platform = platform::host_os_name().value_or("unknown");
  status.supported = false;
  status.readiness = "unsupported_platform";
  status.database_path = path;
  if (path) {
    std::error_code ec;
    const auto kind = fs::status(*path, ec).type();
    status.database_readable = !ec && kind != fs::file_type::not_found &&
                               kind != fs::file_type::directory && probe_messages_database(*path);
  }
  status.automation_permission = "unknown";
  status.full_disk_access = "unsupported";
  status.diagnostic = {"unsupported_platform", "iMessage local bridge is only available on macOS.",
                       std::nullopt, std::nullopt, std::nullopt};
  return status;
}

Status start_channel_runtime_daemons() {
  install_channel_runtime_services();
  cr::TelegramPollingServices telegram;
  telegram.read_state = [] { return cr::read_telegram_polling_state(); };
  telegram.write_cursor = [](std::string_view cursor) -> Status {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    return domain::personal_agents::upsert_personal_agent_channel_cursor(c, "telegram", cursor);
  };
  telegram.load_config = [] { return load_connection_projection_config(); };
  cr::start_telegram_personal_polling(std::move(telegram));
  cr::restart_channel_daemons_at_startup();
  return ok();
}

void install_channel_runtime_services() {
  install_daemon_and_login_services();
  install_channel_runtime_capability_catalog(catalog_for_projection);
  cr::install_channel_agent_job_runner([](cr::ChannelAgentJob job) {
    (void)run_blocking(
        "channel_runtime.agent_dispatch",
        [job = std::move(job)] {
          run_channel_agent_job(job);
          return 0;
        },
        [](auto) {});
  });
  cr::install_personal_route_connection_view([] { return load_connection_capability_view(); });
  cr::install_personal_route_reply_sender([](cr::ChannelMessageSendInput input) {
    (void)run_blocking(
        "channel_runtime.personal_reply",
        [input = std::move(input)] {
          cr::send_personal_route_reply(input, [](const cr::ChannelMessageSendInput& in) {
            return send_channel_message(in);
          });
          return 0;
        },
        [](auto) {});
  });
}

Status register_channel_runtime_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(register_whatsapp_login_commands(table));
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "channel_runtime_ingest_webhook", "channel_runtime_ingest_webhook",
      [](const ChannelRuntimeWebhookIngestInput& in) {
        return ingest(in.channel_id, in.update, in.secret_token);
      },
      json_arg<ChannelRuntimeWebhookIngestInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "channel_runtime_ingest_telegram_update", "channel_runtime_ingest_telegram_update",
      [](const TelegramWebhookIngestInput& in) {
        return ingest("telegram", in.update, in.secret_token);
      },
      json_arg<TelegramWebhookIngestInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "channel_runtime_daemon_status", "channel_runtime_daemon_status",
      [](const cr::ChannelRuntimeDaemonControlInput& in) { return cr::channel_daemon_status(in); },
      json_arg<cr::ChannelRuntimeDaemonControlInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "channel_runtime_daemon_stop", "channel_runtime_daemon_stop",
      [](const cr::ChannelRuntimeDaemonControlInput& in) { return cr::stop_channel_daemon(in); },
      json_arg<cr::ChannelRuntimeDaemonControlInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "channel_runtime_daemon_start", "channel_runtime_daemon_start",
      [](const cr::ChannelRuntimeDaemonControlInput& in) { return cr::start_channel_daemon(in); },
      json_arg<cr::ChannelRuntimeDaemonControlInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "channel_runtime_wechat_account_status", "channel_runtime_wechat_account_status",
      []() -> Result<std::vector<cr::WechatAccountStatus>> {
        // Never an error: an unreadable folder lists as no account.
        auto listed = cr::channel_runtime_wechat_account_status();
        if (listed) return std::move(*listed);
        return std::vector<cr::WechatAccountStatus>{};
      }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "channel_runtime_wechat_login_start", "channel_runtime_wechat_login_start",
      []() -> Result<cr::ChannelRuntimeWechatLoginStart> {
        NUVRA_TRY_LET(cr::WechatQrLoginStart start, cr::start_wechat_qr_login());
        return cr::channel_runtime_login_start_of(std::move(start));
      }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "channel_runtime_wechat_login_poll", "channel_runtime_wechat_login_poll",
      [](const cr::ChannelRuntimeWechatLoginPollInput& in) {
        return channel_runtime_wechat_login_poll(in.session_key);
      },
      json_arg<cr::ChannelRuntimeWechatLoginPollInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "channel_runtime_wechat_login_cancel", "channel_runtime_wechat_login_cancel",
      [](const cr::ChannelRuntimeWechatLoginPollInput& in) {
        return cr::cancel_wechat_qr_login(in.session_key);
      },
      json_arg<cr::ChannelRuntimeWechatLoginPollInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "start_wechat_qr_login", "start_wechat_qr_login",
                                         [] { return cr::start_wechat_qr_login(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "poll_wechat_qr_login", "poll_wechat_qr_login",
      [](const std::string& key) { return cr::poll_wechat_qr_login(key); },
      json_arg<std::string>("sessionKey")));
  NUVRA_TRY(invoke::add_blocking_command(table, "run_channel_regression_checklist",
                                         "run_channel_regression_checklist",
                                         [] { return run_channel_regression_checklist(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      bare, "channel_runtime_message_send", "channel_runtime_message_send",
      [](const cr::ChannelMessageSendInput& in) { return send_channel_message(in); },
      json_arg<cr::ChannelMessageSendInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "channel_runtime_capability_catalog", "channel_runtime_capability_catalog", []() {
        return Result<cr::ChannelCapabilityCatalog>(channel_runtime_capability_catalog_now());
      }));
  return invoke::add_blocking_command(
      table, "channel_runtime_imessage_local_status", "channel_runtime_imessage_local_status",
      [](const std::optional<ImessageLocalStatusInput>& in) {
        return Result<ImessageLocalStatus>(imessage_local_status(in));
      },
      json_arg<std::optional<ImessageLocalStatusInput>>("input"));
}

}  // namespace nuvra::commands::connectors

// The built-in provider branches of connection actions. Each is a plain blocking call with the
// executor's shape; the executor has applied its gates (and the write audit) before it calls
// one, so a branch checks only its own inputs, settings and the provider's answer.
#pragma once

#include <chrono>
#include <optional>

#include <boost/json/fwd.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::service::branches {

#define NUVRA_BRANCH(name)                                                           \
  ExecutorOutcome name(                                                              \
      const ConnectionActionEnv& env, const ExecuteConnectionCapabilityInput& input, \
      const records::ResolvedConnectionRoute& route, const boost::json::value& input_json)

// "slack" / "message.send": chat.postMessage into the granted channel.
NUVRA_BRANCH(execute_slack_message_send);
// "telegram" / "message.send": sendMessage to the granted chat.
NUVRA_BRANCH(execute_telegram_message_send);

// "feishu" / "message.send", "document.read", "document.write", "drive.file.read",
// "drive.file.write".
NUVRA_BRANCH(execute_feishu_action);
// "gmail" / "message.search": subjects and snippets of the mailbox's hits.
NUVRA_BRANCH(execute_gmail_search);
// "notion" / "document.search", "document.read", "document.write".
NUVRA_BRANCH(execute_notion_action);
// "google" / "document.read", "document.write", "drive.file.read", "table.read", "table.write",
// "calendar.event.read", "calendar.event.create".
NUVRA_BRANCH(execute_google_action);
// "database" / "database.query", "database.schema" (PostgreSQL).
NUVRA_BRANCH(execute_database_action);
// "smtp" / "message.send" (SMTP), "message.search" (IMAP, read-only).
NUVRA_BRANCH(execute_smtp_action);

#undef NUVRA_BRANCH

// Tests: the permit wait and the work limit in place of 20 s and 45 s.
void set_database_limits_for_testing(std::chrono::milliseconds wait,
                                     std::chrono::milliseconds limit);
// Tests: the IMAP search and sign-in check limit in place of 45 s.
void set_imap_search_limit_for_testing(std::chrono::milliseconds limit);

// The mailbox test of an "smtp" connection (none for another connector): signs in to the SMTP
// server (NOOP, QUIT) and, when one is set, to the IMAP server (EXAMINE INBOX) within 45 s;
// nothing is sent or marked read. Blocking.
std::optional<records::ConnectionTestResult> test_smtp_connection(
    const records::ConnectionInstance& instance);

}  // namespace nuvra::domain::connectors::service::branches

// What Gmail thread sync knows between and within runs: the watched scope and its digest, the
// checkpoint it hands back, each thread's message versions and the change records derived
// from them. Nothing here sends a request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::connectors::service {

struct GmailSyncScope {
  std::string account_email;
  std::vector<std::string> thread_ids;  // order of first occurrence
};

// message id -> version ("historyId" digits)
using GmailMessageVersions = std::map<std::string, std::string>;
using GmailCapturedThreads = std::map<std::string, GmailMessageVersions>;

struct GmailSyncCheckpoint {
  std::string scope_digest;
  std::string mailbox_history_id;  // empty while the baseline is not complete
  GmailCapturedThreads threads;
};

inline constexpr std::int64_t kGmailLookbackMs = 604'800'000;

// Trimmed and lower-cased; shorter than 255 bytes, no white space, one "@" neither first nor
// last.
std::optional<std::string> normalize_gmail_account_email(std::string_view text);

// "gmail_sync_invalid_scope" for every rule that fails.
Result<GmailSyncScope> parse_gmail_sync_scope(const boost::json::value& input);
// "sha256:" and the hex digest of the address, "\n" and the sorted ids joined by "\n".
std::string gmail_sync_scope_digest(const GmailSyncScope& scope);
// None for anything that breaks a rule; never an error.
std::optional<GmailSyncCheckpoint> parse_gmail_sync_checkpoint(const boost::json::value& value);
boost::json::object build_gmail_sync_checkpoint(std::string_view scope_digest,
                                                std::string_view mailbox_history_id,
                                                const GmailCapturedThreads& threads);

// 1 to 128 ASCII hexadecimal digits.
bool is_gmail_hex_id(std::string_view text);

// {"messageId"?, "reason", "threadId"?}, keys in byte order.
boost::json::object gmail_sync_issue(std::string_view reason,
                                     std::optional<std::string_view> thread_id = std::nullopt,
                                     std::optional<std::string_view> message_id = std::nullopt);

struct GmailThreadVersions {
  GmailMessageVersions versions;
  std::map<std::string, std::optional<std::int64_t>> dates;
};

// "gmail_sync_scope_mismatch" for a reply of another thread or a message with a bad id or
// thread, "gmail_sync_invalid_response" for a message without usable "historyId".
Result<GmailThreadVersions> read_gmail_thread_versions(std::string_view thread_id,
                                                       const boost::json::value& reply,
                                                       boost::json::array& issues);
boost::json::array baseline_message_changes(std::string_view thread_id,
                                            const GmailThreadVersions& current,
                                            std::int64_t reference_ms, boost::json::array& issues);
boost::json::array classify_message_changes(std::string_view thread_id,
                                            const GmailMessageVersions& stored,
                                            const GmailThreadVersions& current,
                                            std::int64_t reference_ms, boost::json::array& issues);
boost::json::object gmail_message_change(std::string_view kind, std::string_view thread_id,
                                         std::string_view message_id, std::string_view version,
                                         std::optional<std::int64_t> internal_date);
std::set<std::string> history_record_thread_ids(const boost::json::value& record);

}  // namespace nuvra::domain::connectors::service

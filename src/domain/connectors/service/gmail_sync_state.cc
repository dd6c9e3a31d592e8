// Gmail sync scope, checkpoint, thread versions and change records.
#include "domain/connectors/service/gmail_sync_state.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/connectors/service/gmail_message_content.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxThreads = 50;
constexpr std::size_t kMaxMessages = 100;

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t i = start;
    if (!is_unicode_white_space(next_utf8_scalar(text, i))) break;
    start = i;
  }
  std::size_t end = start;
  std::size_t last_kept = start;
  while (end < text.size()) {
    std::size_t i = end;
    const char32_t c = next_utf8_scalar(text, i);
    end = i;
    if (!is_unicode_white_space(c)) last_kept = end;
  }
  return text.substr(start, last_kept - start);
}

bool holds_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (is_unicode_white_space(next_utf8_scalar(text, i))) return true;
  }
  return false;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A trimmed text of digits only; `allow_empty` for the mailbox position.
std::optional<std::string> digits_text(const bj::value* v, bool allow_empty) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = trim(std::string_view(v->as_string()));
  if (t.empty() ? !allow_empty : !all_digits(t)) return std::nullopt;
  return std::string(t);
}

const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bool is_unsigned_integer(const bj::value* v, std::uint64_t wanted) {
  if (!v) return false;
  if (v->is_uint64()) return v->as_uint64() == wanted;
  if (v->is_int64())
    return v->as_int64() >= 0 && static_cast<std::uint64_t>(v->as_int64()) == wanted;
  return false;
}

// Keys in byte order; "outsideLookback" only when set.
bj::object message_change(std::string_view kind, std::string_view thread_id,
                          std::string_view message_id, std::string_view version,
                          std::optional<std::int64_t> internal_date, bool outside_lookback) {
  const std::string source_ref =
      "gmail:app:gmail:" + std::string(thread_id) + ":" + std::string(message_id);
  bj::object out{{"changeKind", kind},
                 {"dedupeKey", source_ref + ":" + std::string(version)},
                 {"internalDate",
                  internal_date ? bj::value(std::to_string(*internal_date)) : bj::value(nullptr)},
                 {"messageId", message_id},
                 {"messageVersion", version}};
  if (outside_lookback) out["outsideLookback"] = true;
  out["sourceRef"] = source_ref;
  out["threadId"] = thread_id;
  return out;
}

}  // namespace

bool is_gmail_hex_id(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::optional<std::string> normalize_gmail_account_email(std::string_view text) {
  std::string address = lowercase_unicode(trim_unicode(text));
  if (address.size() >= 255 || holds_white_space(address)) return std::nullopt;
  if (std::count(address.begin(), address.end(), '@') != 1 || address.front() == '@' ||
      address.back() == '@') {
    return std::nullopt;
  }
  return address;
}

Result<GmailSyncScope> parse_gmail_sync_scope(const bj::value& input) {
  const auto invalid = [] { return fail("gmail_sync_invalid_scope"); };
  const bj::value* email = member(input, "accountEmail");
  if (!email || !email->is_string()) return invalid();
  GmailSyncScope scope;
  auto address = normalize_gmail_account_email(email->as_string());
  if (!address) return invalid();
  scope.account_email = std::move(*address);
  if (const bj::value* lookback = member(input, "lookbackDays")) {
    if (!is_unsigned_integer(lookback, 7)) return invalid();
  }
  const bj::value* ids = member(input, "threadIds");
  if (!ids || !ids->is_array()) return invalid();
  const bj::array& list = ids->get_array();
  if (list.empty() || list.size() > kMaxThreads) return invalid();
  std::set<std::string> seen;
  for (const bj::value& id : list) {
    if (!id.is_string() || !is_gmail_hex_id(id.as_string())) return invalid();
    std::string text(id.as_string());
    if (seen.insert(text).second) scope.thread_ids.push_back(std::move(text));
  }
  return scope;
}

std::string gmail_sync_scope_digest(const GmailSyncScope& scope) {
  std::vector<std::string> ids = scope.thread_ids;
  std::sort(ids.begin(), ids.end());
  std::string text = scope.account_email + "\n";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += "\n";
    text += ids[i];
  }
  return "sha256:" + sha256_hex_of_bytes(text);
}

std::optional<GmailSyncCheckpoint> parse_gmail_sync_checkpoint(const bj::value& value) {
  if (!value.is_object()) return std::nullopt;
  if (!is_unsigned_integer(member(value, "schemaVersion"), 1)) return std::nullopt;
  const bj::value* mode = member(value, "syncMode");
  if (!mode || !mode->is_string() || mode->as_string() != "gmail_thread_history") {
    return std::nullopt;
  }
  GmailSyncCheckpoint out;
  const bj::value* digest = member(value, "scopeDigest");
  if (!digest || !digest->is_string()) return std::nullopt;
  out.scope_digest = std::string(trim(std::string_view(digest->as_string())));
  if (out.scope_digest.empty()) return std::nullopt;
  auto history = digits_text(member(value, "mailboxHistoryId"), true);
  if (!history) return std::nullopt;
  out.mailbox_history_id = std::move(*history);
  const bj::value* threads = member(value, "threads");
  if (!threads || !threads->is_object()) return std::nullopt;
  for (const auto& thread : threads->get_object()) {
    if (!is_gmail_hex_id(thread.key()) || !thread.value().is_object()) return std::nullopt;
    GmailMessageVersions versions;
    for (const auto& message : thread.value().get_object()) {
      if (!is_gmail_hex_id(message.key())) return std::nullopt;
      auto version = digits_text(&message.value(), false);
      if (!version) return std::nullopt;
      versions[std::string(message.key())] = std::move(*version);
    }
    out.threads[std::string(thread.key())] = std::move(versions);
  }
  return out;
}

bj::object build_gmail_sync_checkpoint(std::string_view scope_digest,
                                       std::string_view mailbox_history_id,
                                       const GmailCapturedThreads& threads) {
  bj::object thread_map;
  for (const auto& [thread, versions] : threads) {
    bj::object messages;
    for (const auto& [message, version] : versions) messages[message] = version;
    thread_map[thread] = std::move(messages);
  }
  return bj::object{{"mailboxHistoryId", mailbox_history_id},
                    {"schemaVersion", 1},
                    {"scopeDigest", scope_digest},
                    {"syncMode", "gmail_thread_history"},
                    {"threads", std::move(thread_map)}};
}

bj::object gmail_sync_issue(std::string_view reason, std::optional<std::string_view> thread_id,
                            std::optional<std::string_view> message_id) {
  bj::object out;
  if (message_id) out["messageId"] = *message_id;
  out["reason"] = reason;
  if (thread_id) out["threadId"] = *thread_id;
  return out;
}

Result<GmailThreadVersions> read_gmail_thread_versions(std::string_view thread_id,
                                                       const bj::value& reply, bj::array& issues) {
  const bj::value* id = member(reply, "id");
  if (!id || !id->is_string() || id->as_string() != thread_id) {
    return fail("gmail_sync_scope_mismatch");
  }
  GmailThreadVersions out;
  const bj::value* messages = member(reply, "messages");
  if (!messages || !messages->is_array()) {
    issues.push_back(gmail_sync_issue("thread_unavailable", thread_id));
    return out;
  }
  struct Read {
    std::string id, version;
    std::optional<std::int64_t> date;
  };
  std::vector<Read> read;
  for (const bj::value& m : messages->get_array()) {
    const bj::value* thread = member(m, "threadId");
    if (!thread || !thread->is_string() || thread->as_string() != thread_id) {
      return fail("gmail_sync_scope_mismatch");
    }
    const bj::value* mid = member(m, "id");
    if (!mid || !mid->is_string() || !is_gmail_hex_id(mid->as_string())) {
      return fail("gmail_sync_scope_mismatch");
    }
    auto version = digits_text(member(m, "historyId"), false);
    if (!version) return fail("gmail_sync_invalid_response");
    read.push_back({std::string(mid->as_string()), std::move(*version), gmail_internal_date_ms(m)});
  }
  std::size_t first = 0;
  if (read.size() > kMaxMessages) {
    issues.push_back(gmail_sync_issue("message_budget", thread_id));
    first = read.size() - kMaxMessages;
  }
  for (std::size_t i = first; i < read.size(); ++i) {
    out.versions[read[i].id] = read[i].version;
    out.dates[read[i].id] = read[i].date;
  }
  return out;
}

bj::object gmail_message_change(std::string_view kind, std::string_view thread_id,
                                std::string_view message_id, std::string_view version,
                                std::optional<std::int64_t> internal_date) {
  return message_change(kind, thread_id, message_id, version, internal_date, false);
}

bj::array baseline_message_changes(std::string_view thread_id, const GmailThreadVersions& current,
                                   std::int64_t reference_ms, bj::array& issues) {
  bj::array out;
  for (const auto& [message, version] : current.versions) {
    const std::optional<std::int64_t> date = current.dates.at(message);
    if (!date) {
      issues.push_back(gmail_sync_issue("message_date_unknown", thread_id, message));
    } else if (*date > reference_ms) {
      issues.push_back(gmail_sync_issue("message_date_future", thread_id, message));
    } else if (*date >= reference_ms - kGmailLookbackMs) {
      out.push_back(gmail_message_change("baseline_message", thread_id, message, version, date));
    }
  }
  return out;
}

bj::array classify_message_changes(std::string_view thread_id, const GmailMessageVersions& stored,
                                   const GmailThreadVersions& current, std::int64_t reference_ms,
                                   bj::array& issues) {
  bj::array out;
  for (const auto& [message, version] : current.versions) {
    const std::optional<std::int64_t> date = current.dates.at(message);
    auto known = stored.find(message);
    if (known != stored.end()) {
      if (known->second != version) {
        out.push_back(
            gmail_message_change("message_version_changed", thread_id, message, version, date));
      }
    } else if (!date) {
      issues.push_back(gmail_sync_issue("message_date_unknown", thread_id, message));
      out.push_back(
          gmail_message_change("message_added", thread_id, message, version, std::nullopt));
    } else if (*date > reference_ms) {
      issues.push_back(gmail_sync_issue("message_date_future", thread_id, message));
    } else {
      out.push_back(message_change("message_added", thread_id, message, version, date,
                                   *date < reference_ms - kGmailLookbackMs));
    }
  }
  for (const auto& [message, version] : stored) {
    if (!current.versions.contains(message)) {
      out.push_back(
          gmail_message_change("message_removed", thread_id, message, version, std::nullopt));
    }
  }
  return out;
}

std::set<std::string> history_record_thread_ids(const bj::value& record) {
  std::set<std::string> out;
  if (!record.is_object()) return out;
  for (std::string_view key :
       {"messagesAdded", "messagesDeleted", "labelsAdded", "labelsRemoved", "messages"}) {
    const bj::value* list = member(record, key);
    if (!list || !list->is_array()) continue;
    for (const bj::value& element : list->get_array()) {
      const bj::value* message = &element;
      if (key != "messages") {
        if (const bj::value* inner = member(element, "message")) message = inner;
      }
      const bj::value* thread = member(*message, "threadId");
      if (thread && thread->is_string()) out.insert(std::string(thread->as_string()));
    }
  }
  return out;
}

}  // namespace nuvra::domain::connectors::service

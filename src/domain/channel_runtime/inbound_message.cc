#include "domain/channel_runtime/inbound_message.h"

#include <charconv>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::channel_runtime {

namespace bj = boost::json;

std::optional<std::string> json_value_id_text(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    std::string_view text = trim(value->as_string());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  if (value->is_int64()) return std::to_string(value->as_int64());
  if (value->is_uint64()) return std::to_string(value->as_uint64());
  return std::nullopt;
}

std::optional<std::int64_t> json_value_integer(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) {
    if (value->as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value->as_uint64());
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = value->as_string();
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::string> trimmed_text(const bj::value* value) {
  if (value == nullptr || !value->is_string() || is_blank(value->as_string())) return std::nullopt;
  return std::string(trim(value->as_string()));
}

std::string cut_message_text(std::string_view text) {
  return std::string(truncate_chars(text, 4000));
}

ChannelInboundMessage channel_inbound_message(std::string_view connector_id,
                                              std::string_view transport,
                                              std::string_view plugin_module,
                                              std::string conversation_key,
                                              std::string message_key) {
  const std::string k(connector_id);
  ChannelInboundMessage m;
  m.source = "app_connection." + k + ".inbound";
  m.connector_id = k;
  m.connection_instance_id = "channel:" + k;
  m.resource_id = conversation_key;
  m.received_event_type = "channel." + k + ".inbound.received";
  m.duplicate_event_type = "channel." + k + ".inbound.duplicate_ignored";
  m.subject_id = "channel:" + k;
  m.channel_kind = k;
  m.metadata = bj::object{{"schemaVersion", 1},
                          {"channelId", k},
                          {"connectorId", k},
                          {"connectionInstanceId", m.connection_instance_id},
                          {"resourceKind", "conversation"},
                          {"transport", transport},
                          {"pluginModule", plugin_module}};
  m.details = bj::object{{"schemaVersion", 1},
                         {"channelId", k},
                         {"connectorId", k},
                         {"connectionInstanceId", m.connection_instance_id},
                         {"resourceKind", "conversation"},
                         {"resourceId", conversation_key},
                         {"source", m.source},
                         {"transport", transport},
                         {"pluginModule", plugin_module}};
  m.source_session_key = std::move(conversation_key);
  m.source_message_id = std::move(message_key);
  return m;
}

std::string join_body_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bj::array media_placeholders_json(const std::vector<ChannelRuntimeMediaPlaceholder>& items) {
  bj::array out;
  for (const ChannelRuntimeMediaPlaceholder& p : items) {
    out.push_back(
        bj::object{{"schemaVersion", 1},
                   {"channelId", p.channel_id},
                   {"messageId", p.message_id},
                   {"mediaKind", p.media_kind},
                   {"fileName", p.file_name ? bj::value(*p.file_name) : bj::value(nullptr)},
                   {"mimeType", p.mime_type ? bj::value(*p.mime_type) : bj::value(nullptr)},
                   {"sizeBytes", p.size_bytes ? bj::value(*p.size_bytes) : bj::value(nullptr)},
                   {"downloadable", true},
                   {"redacted", true}});
  }
  return out;
}

void media_placeholder_lines(std::vector<std::string>& lines,
                             const std::vector<ChannelRuntimeMediaPlaceholder>& items) {
  if (items.empty()) return;
  lines.emplace_back();
  lines.push_back("Media placeholders: " + std::to_string(items.size()) +
                  " item(s), not downloaded yet.");
  for (const ChannelRuntimeMediaPlaceholder& p : items) {
    std::string line = "- " + p.media_kind;
    if (p.file_name) line += " \u00b7 " + *p.file_name;
    if (p.size_bytes) line += " \u00b7 " + std::to_string(*p.size_bytes) + " bytes";
    lines.push_back(std::move(line));
  }
}

}  // namespace nuvra::domain::channel_runtime

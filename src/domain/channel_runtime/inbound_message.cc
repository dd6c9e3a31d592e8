#include "domain/channel_runtime/inbound_message.h"

#include <algorithm>
#include <charconv>

#include <boost/json.hpp>

#include "utils/text.h"
#include "utils/json_helpers.h"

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

const bj::value* member(const bj::value* value, std::string_view key) {
  const bj::object* o = value ? value->if_object() : nullptr;
  return o ? o->if_contains(key) : nullptr;
}

const bj::value* first_present(const bj::value* value,
                               std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const bj::value* found = member(value, key)) return found;
  }
  return nullptr;
}

const bj::value* pointer(const bj::value* value, std::string_view path) {
  if (value == nullptr) return nullptr;
  boost::system::error_code ec;
  const bj::value* found = value->find_pointer(path, ec);
  return ec ? nullptr : found;
}

std::optional<std::string> message_text(const bj::value* value) {
  return trimmed_text(value).transform([](const std::string& t) { return cut_message_text(t); });
}

std::int64_t text_length(const std::optional<std::string>& text) {
  return text ? static_cast<std::int64_t>(char_count(*text)) : 0;
}

void add_message_tail(ChannelInboundMessage& m, std::string_view kind, std::int64_t length) {
  m.details["sourceSessionKey"] = m.source_session_key;
  m.details["sourceMessageId"] = m.source_message_id;
  for (bj::object* o : {&m.metadata, &m.details}) {
    (*o)["messageKind"] = kind;
    (*o)["textLength"] = length;
  }
}

std::optional<std::string> trimmed_text(const bj::value* value) {
  if (value == nullptr || !value->is_string() || is_blank(value->as_string())) return std::nullopt;
  return std::string(trim(value->as_string()));
}

std::string cut_message_text(std::string_view text) {
  return std::string(truncate_chars(text, 4000));
}

std::string channel_instance_id(std::string_view connector_id) {
  return "channel:" + std::string(connector_id);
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
  m.connection_instance_id = channel_instance_id(k);
  m.resource_id = conversation_key;
  m.received_event_type = "channel." + k + ".inbound.received";
  m.duplicate_event_type = "channel." + k + ".inbound.duplicate_ignored";
  m.subject_id = channel_instance_id(k);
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

namespace {

const bj::value* item_at(const bj::value& item, std::string_view candidate) {
  if (candidate.starts_with('/')) {
    boost::system::error_code ec;
    const bj::value* found = item.find_pointer(candidate, ec);
    return ec ? nullptr : found;
  }
  const bj::object* o = item.if_object();
  return o ? o->if_contains(candidate) : nullptr;
}

std::optional<std::string> first_nonblank_text_at(const bj::value& item,
                                                  std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto text = trimmed_text(item_at(item, key))) return text;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_size_at(const bj::value& item,
                                           std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const bj::value* v = item_at(item, key);
    if (v == nullptr) continue;
    if (v->is_uint64()) return v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    if (v->is_string()) {
      std::string_view text = v->as_string();
      if (!text.empty() && text[0] == '+') text.remove_prefix(1);
      std::uint64_t out = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return out;
    }
  }
  return std::nullopt;
}

}  // namespace

void collect_media_placeholders(std::string_view channel, std::string_view message_id,
                                std::string_view hint, const bj::value& value,
                                std::vector<ChannelRuntimeMediaPlaceholder>& out) {
  if (const bj::array* items = value.if_array()) {
    for (const bj::value& item : *items) {
      collect_media_placeholders(channel, message_id, hint, item, out);
    }
    return;
  }
  std::string kind;
  const bj::value* type = item_at(value, "type");
  if (type == nullptr) type = item_at(value, "media_type");
  if (value.is_object() && type != nullptr && type->is_string()) {
    kind = std::string(type->as_string());
  } else if (auto mime = first_nonblank_text_at(
                 value, {"content_type", "contentType", "/file_info/content_type"})) {
    const std::string lower = ascii_lowercase(*mime);
    if (lower.size() > 5 && lower.starts_with("image/")) {
      kind = "image";
    } else if (lower.size() > 5 && lower.starts_with("audio/")) {
      kind = "voice";
    } else if (lower.size() > 5 && lower.starts_with("video/")) {
      kind = "video";
    } else {
      kind = "attachment";
    }
  } else {
    kind = std::string(hint);
  }
  kind = std::string(trim(kind));
  while (!kind.empty() && kind.back() == 's') kind.pop_back();
  kind = ascii_lowercase(kind);
  static constexpr std::string_view kKinds[] = {"image", "voice", "audio",
                                                "video", "file",  "attachment"};
  if (std::ranges::find(kKinds, kind) == std::end(kKinds)) return;
  ChannelRuntimeMediaPlaceholder p;
  p.channel_id = std::string(channel);
  p.message_id = std::string(message_id);
  p.file_name = first_nonblank_text_at(
      value, {"file_name", "filename", "name", "content_name", "/file_item/file_name",
              "/file_item/name", "/image_item/file_name", "/video_item/file_name",
              "/voice_item/file_name", "/file_info/file_name", "/file_info/filename"});
  p.mime_type = first_nonblank_text_at(
      value, {"mime_type", "mimeType", "content_type", "contentType", "/file_item/mime_type",
              "/file_item/mimeType", "/file_item/media/mime_type", "/image_item/mime_type",
              "/image_item/media/mime_type", "/video_item/mime_type", "/voice_item/mime_type",
              "/file_info/content_type", "/file_info/mime_type"});
  if (!p.mime_type) {
    if (kind == "image") p.mime_type = "image/*";
    if (kind == "voice" || kind == "audio") p.mime_type = "audio/*";
    if (kind == "video") p.mime_type = "video/*";
    if ((kind == "file" || kind == "attachment") && p.file_name) {
      const std::size_t dot = p.file_name->rfind('.');
      const std::string ext =
          dot == std::string::npos ? "" : ascii_lowercase(p.file_name->substr(dot + 1));
      static const std::pair<std::string_view, std::string_view> kTypes[] = {
          {"pdf", "application/pdf"}, {"png", "image/png"}, {"jpg", "image/jpeg"},
          {"jpeg", "image/jpeg"},     {"gif", "image/gif"}, {"txt", "text/plain"},
          {"md", "text/plain"}};
      for (const auto& [e, t] : kTypes) {
        if (dot != std::string::npos && e == ext) p.mime_type = std::string(t);
      }
    }
  }
  p.size_bytes = first_size_at(
      value, {"size", "size_bytes", "sizeBytes", "file_size", "fileSize", "/file_item/len",
              "/file_item/size", "/file_item/media/size", "/image_item/size",
              "/image_item/thumb_size", "/image_item/media/size", "/video_item/size",
              "/voice_item/size", "/file_info/size", "/file_info/file_size"});
  p.media_kind = std::move(kind);
  out.push_back(std::move(p));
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

std::vector<std::string_view> split_slash_segments(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t cut = text.find('/');
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return parts;
}

}  // namespace nuvra::domain::channel_runtime

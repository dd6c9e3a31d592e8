// The record a channel's parser makes of one delivered message, and the value rules the
// parsers share: ids from JSON values, the message text cut, and the common members of the
// message's metadata and audit details.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::channel_runtime {

struct ChannelInboundMessage {
  std::string source;  // "app_connection.<k>.inbound"
  std::string connector_id;
  std::string connection_instance_id;  // "channel:<k>"
  std::string resource_kind = "conversation";
  std::optional<std::string> resource_id;
  std::string received_event_type;   // "channel.<k>.inbound.received"
  std::string duplicate_event_type;  // "channel.<k>.inbound.duplicate_ignored"
  std::string actor_kind = "external_channel_user";
  std::string actor_id;
  std::string title;
  std::string body;
  std::string source_session_key;
  std::string source_message_id;
  std::string subject_kind = "app_connection";
  std::string subject_id;
  boost::json::object metadata;
  boost::json::object details;
  std::string channel_kind;
};

// A string's trimmed text (none when empty) or an integer's decimal text; nothing else.
std::optional<std::string> json_value_id_text(const boost::json::value* value);
// A signed 64-bit integer, or a string of decimal digits with one optional sign.
std::optional<std::int64_t> json_value_integer(const boost::json::value* value);
// Lookups every parser makes: an object's member, the first of several keys that is there
// (whatever its value), a JSON pointer; each none for a value that has none.
const boost::json::value* member(const boost::json::value* value, std::string_view key);
const boost::json::value* first_present(const boost::json::value* value,
                                        std::initializer_list<std::string_view> keys);
const boost::json::value* pointer(const boost::json::value* value, std::string_view path);
// The message text: trimmed, not blank, cut to 4,000 characters; and its length in characters.
std::optional<std::string> message_text(const boost::json::value* value);
std::int64_t text_length(const std::optional<std::string>& text);

// A string that is not blank, trimmed; any other value is missing.
std::optional<std::string> trimmed_text(const boost::json::value* value);
// The first 4,000 characters, no marker.
std::string cut_message_text(std::string_view text);

// The connection instance of a channel connector: "channel:" and the connector's id.
std::string channel_instance_id(std::string_view connector_id);

// The record's identity members for connector <k>, with the conversation and message keys;
// metadata and details begin with their common members (the transport and module given).
ChannelInboundMessage channel_inbound_message(std::string_view connector_id,
                                              std::string_view transport,
                                              std::string_view plugin_module,
                                              std::string conversation_key,
                                              std::string message_key);

// The members every message's objects end with: the two keys in the details, then the kind
// and the text length in both.
void add_message_tail(ChannelInboundMessage& message, std::string_view kind,
                      std::int64_t text_length);

// The pieces between "/" separators, empty ones included ("a//b" gives three).
std::vector<std::string_view> split_slash_segments(std::string_view text);

// Lines joined by "\n", no newline at the end.
std::string join_body_lines(const std::vector<std::string>& lines);

// One media item of a message, recorded but not fetched; the interface hands it back whole to
// download it, unknown keys skipped.
struct ChannelRuntimeMediaPlaceholder {
  std::string channel_id;
  std::string message_id;
  std::string media_kind;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size_bytes;
  // Kept last so the parsers' positional initialisers stay as they are.
  std::uint32_t schema_version = 1;
  bool downloadable = true;
  bool redacted = true;
  friend bool operator==(const ChannelRuntimeMediaPlaceholder&,
                         const ChannelRuntimeMediaPlaceholder&) = default;
};
NUVRA_RECORD(ChannelRuntimeMediaPlaceholder, "ChannelRuntimeMediaPlaceholder",
             field("schemaVersion", &T::schema_version), field("channelId", &T::channel_id),
             field("messageId", &T::message_id), field("mediaKind", &T::media_kind),
             field("fileName", &T::file_name), field("mimeType", &T::mime_type),
             field("sizeBytes", &T::size_bytes), field("downloadable", &T::downloadable),
             field("redacted", &T::redacted))
boost::json::array media_placeholders_json(
    const std::vector<ChannelRuntimeMediaPlaceholder>& placeholders);
// Appends the media items found in `value` (an array is walked item by item); the item's own
// type or MIME hint names its kind, else the hint does.
void collect_media_placeholders(std::string_view channel, std::string_view message_id,
                                std::string_view hint, const boost::json::value& value,
                                std::vector<ChannelRuntimeMediaPlaceholder>& out);
// An empty line, the count, then one line per item; nothing without items.
void media_placeholder_lines(std::vector<std::string>& lines,
                             const std::vector<ChannelRuntimeMediaPlaceholder>& placeholders);

}  // namespace nuvra::domain::channel_runtime

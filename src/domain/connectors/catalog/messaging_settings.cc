// The Slack and Telegram settings readers and their configured targets.
#include "domain/connectors/catalog/messaging_settings.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <boost/json.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/catalog/google_resources.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

bool is_channel_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_wrapper(char c) { return c == '<' || c == '>' || c == '#'; }

// The value at a pointer when it is an object.
const bj::value* object_value_at(const bj::value& config, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = config.find_pointer(pointer, ec);
  return found != nullptr && found->is_object() ? found : nullptr;
}

std::optional<std::string> nonempty_field(const bj::value* settings, std::string_view key) {
  if (settings == nullptr) return std::nullopt;
  return json_object_trimmed_string(*settings, key);
}

std::string trimmed_or(const bj::value* text, std::string fallback) {
  if (text != nullptr && text->is_string()) {
    std::string_view t = trim(text->as_string());
    if (!t.empty()) return std::string(t);
  }
  return fallback;
}

}  // namespace

std::string endpoint_setting(const char* variable, std::string_view published) {
  const char* set = std::getenv(variable);
  if (set != nullptr && !is_blank(set)) return std::string(trim(set));
  return std::string(published);
}

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

const bj::value* find_channel_entry(const bj::value& config,
                                    std::initializer_list<std::string_view> keys) {
  const bj::object* root = config.if_object();
  if (root == nullptr) return nullptr;
  const bj::value* channels = root->if_contains("channels");
  if (channels == nullptr || !channels->is_object()) return nullptr;
  for (std::string_view key : keys) {
    if (const bj::value* entry = channels->as_object().if_contains(key)) return entry;
  }
  return nullptr;
}

bool json_object_has_settings(const bj::value* value) {
  const bj::object* o = value ? value->if_object() : nullptr;
  if (!o) return false;
  for (const auto& [key, member] : *o) {
    if (key == "enabled") {
      if (member.is_bool() && member.as_bool()) return true;
      continue;
    }
    if ((member.is_bool() && member.as_bool()) || member.is_number() ||
        (member.is_string() && !is_blank(member.as_string())) ||
        (member.is_array() && !member.as_array().empty()) ||
        (member.is_object() && !member.as_object().empty())) {
      return true;
    }
  }
  return false;
}

const bj::value* find_slack_config(const bj::value& config) {
  if (const bj::value* channel = find_channel_entry(config, {"slack"})) return channel;
  if (const bj::value* app = object_value_at(config, "/appConnections/slack")) return app;
  return object_value_at(config, "/connectors/slack");
}

const bj::value* find_telegram_config(const bj::value& config) {
  if (const bj::value* app = object_value_at(config, "/appConnections/telegram")) return app;
  if (const bj::value* channel = find_channel_entry(config, {"telegram"})) return channel;
  return object_value_at(config, "/connectors/telegram");
}

bool messaging_channel_enabled(const bj::value* settings) {
  const bj::object* o = settings ? settings->if_object() : nullptr;
  const bj::value* enabled = o ? o->if_contains("enabled") : nullptr;
  return enabled != nullptr && enabled->is_bool() && enabled->as_bool();
}

std::string slack_api_base_url(const bj::value* settings) {
  const bj::object* o = settings ? settings->if_object() : nullptr;
  std::string base = trimmed_or(o ? o->if_contains("baseUrl") : nullptr, "");
  if (base.empty()) base = endpoint_setting("NUVRA_ENDPOINT_SLACK_API", kSlackPublicApi);
  return trim_trailing_slashes(base);
}

Result<BotSettings> read_slack_bot_settings(const bj::value* settings) {
  auto token = nonempty_field(settings, "botToken");
  if (!token) token = nonempty_field(settings, "token");
  if (!token) return fail("Slack bot token is missing.");
  return BotSettings{std::move(*token), slack_api_base_url(settings)};
}

Result<BotSettings> read_telegram_bot_settings(const bj::value* settings) {
  auto token = nonempty_field(settings, "botToken");
  if (!token) token = nonempty_field(settings, "token");
  if (!token) return fail("Telegram bot token is missing.");
  std::string base = nonempty_field(settings, "baseUrl").value_or("");
  if (base.empty()) base = endpoint_setting("NUVRA_ENDPOINT_TELEGRAM_API", kTelegramPublicApi);
  return BotSettings{std::move(*token), std::move(base)};
}

std::optional<std::string> normalize_slack_channel_id(std::string_view text) {
  text = trim(text);
  if (text.empty() || text == "manual" || text == "default") return std::nullopt;
  text = trim(text.substr(0, std::min(text.find_first_of("?#"), text.size())));
  while (!text.empty() && is_wrapper(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_wrapper(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_channel_char(c)) return std::nullopt;
  }
  return std::string(text);
}

std::optional<SlackChannelEntry> slack_channel_entry_from_config(
    const bj::value& value, std::optional<std::string_view> key) {
  std::optional<std::string> id;
  std::string label;
  if (value.is_string()) {
    id = normalize_slack_channel_id(value.as_string());
    if (key && !is_blank(*key)) label = std::string(trim(*key));
  } else if (const bj::object* o = value.if_object()) {
    std::optional<std::string_view> text = key;
    for (std::string_view name : {"id", "channelId", "channel_id"}) {
      if (const bj::value* v = o->if_contains(name); v != nullptr && v->is_string()) {
        text = v->as_string();
        break;
      }
    }
    if (text) id = normalize_slack_channel_id(*text);
    const bj::value* name = o->if_contains("name");
    if (name == nullptr || !name->is_string()) name = o->if_contains("title");
    label = trimmed_or(name, "");
  } else if (key) {
    id = normalize_slack_channel_id(*key);
  }
  if (!id) return std::nullopt;
  if (label.empty()) label = "Slack channel " + *id;
  return SlackChannelEntry{std::move(*id), std::move(label), "config.channels"};
}

std::vector<SlackChannelEntry> slack_configured_channels(const bj::value* settings,
                                                         const EnvFileValue& env_value) {
  std::vector<SlackChannelEntry> candidates;
  for (std::string_view key : {"testChannelId", "channelId", "defaultChannelId"}) {
    if (auto id = nonempty_field(settings, key)) {
      candidates.push_back(
          {std::move(*id), "Slack " + std::string(key), "config." + std::string(key)});
    }
  }
  if (env_value) {
    if (auto value = env_value("OPENCLAW_SLACK_TESTCHANNELID")) {
      if (auto id = normalize_slack_channel_id(*value)) {
        candidates.push_back(
            {std::move(*id), "Slack test channel", "env.OPENCLAW_SLACK_TESTCHANNELID"});
      }
    }
  }
  const bj::object* o = settings ? settings->if_object() : nullptr;
  if (o != nullptr) {
    for (std::string_view key : {"allowFrom", "groupAllowFrom", "channelAllowFrom"}) {
      const bj::value* list = o->if_contains(key);
      if (list == nullptr || !list->is_array()) continue;
      for (const bj::value& item : list->as_array()) {
        if (!item.is_string()) continue;
        if (auto id = normalize_slack_channel_id(item.as_string())) {
          candidates.push_back(
              {std::move(*id), "Slack " + std::string(key), "config." + std::string(key)});
        }
      }
    }
    if (const bj::value* channels = o->if_contains("channels")) {
      if (const bj::array* list = channels->if_array()) {
        for (const bj::value& item : *list) {
          if (auto entry = slack_channel_entry_from_config(item, std::nullopt)) {
            candidates.push_back(std::move(*entry));
          }
        }
      } else if (const bj::object* map = channels->if_object()) {
        std::vector<std::string_view> keys;
        for (const auto& member : *map) keys.push_back(member.key());
        std::sort(keys.begin(), keys.end());
        for (std::string_view key : keys) {
          if (auto entry = slack_channel_entry_from_config(map->at(key), key)) {
            candidates.push_back(std::move(*entry));
          }
        }
      }
    }
  }
  std::vector<SlackChannelEntry> out;
  std::set<std::string> seen;
  for (SlackChannelEntry& entry : candidates) {
    if (seen.insert(entry.id).second) out.push_back(std::move(entry));
  }
  return out;
}

records::ResourceHandle slack_channel_resource(std::string_view instance_id,
                                               const SlackChannelEntry& entry) {
  bj::object metadata{
      {"projectionManaged", true},
      {"adapterId", "slack"},
      {"channelId", entry.id},
      {"source", entry.source},
      {"permissions", bj::object{{"requiredOAuthScopes", bj::array{"chat:write"}},
                                 {"riskLevel", "high"},
                                 {"writeOperation", true},
                                 {"approvalRequired", true}}},
  };
  return new_connector_resource_entry(
      std::string(instance_id) + ":conversation:" + slugify_identifier(entry.id), instance_id,
      "slack", "conversation", entry.label, "configured", {"message.send", "message.receive"},
      "slack/channel/" + entry.id, bj::value(std::move(metadata)));
}

std::vector<TelegramChatEntry> telegram_configured_chats(const bj::value* settings) {
  std::vector<TelegramChatEntry> entries;
  for (std::string_view key : {"userId", "chatId", "testChatId"}) {
    if (auto id = nonempty_field(settings, key)) {
      entries.push_back({std::move(*id), "Telegram default chat", "config"});
      break;
    }
  }
  const bj::object* o = settings ? settings->if_object() : nullptr;
  const bj::value* chats = o ? o->if_contains("chats") : nullptr;
  if (chats != nullptr && chats->is_array()) {
    for (const bj::value& item : chats->as_array()) {
      if (item.is_string()) {
        std::string_view id = trim(item.as_string());
        if (id.empty()) continue;
        entries.push_back({std::string(id), "Telegram " + std::string(id), "config.chats"});
      } else if (const bj::object* chat = item.if_object()) {
        const bj::value* id = chat->if_contains("id");
        if (id == nullptr) id = chat->if_contains("chatId");
        if (id == nullptr || !id->is_string() || is_blank(id->as_string())) continue;
        entries.push_back({std::string(trim(id->as_string())),
                           trimmed_or(chat->if_contains("name"), "Telegram chat"), "config.chats"});
      }
    }
  }
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const TelegramChatEntry& a, const TelegramChatEntry& b) { return a.chat_id < b.chat_id; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const TelegramChatEntry& a, const TelegramChatEntry& b) {
                              return a.chat_id == b.chat_id;
                            }),
                entries.end());
  return entries;
}

}  // namespace nuvra::domain::connectors::catalog

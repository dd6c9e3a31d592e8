#include "utils/reply_fields.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

const bj::string* string_member(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  return m ? m->if_string() : nullptr;
}

bool member_is(const bj::value& v, std::string_view key, std::string_view expected) {
  const bj::string* s = string_member(v, key);
  return s && *s == expected;
}

}  // namespace

std::optional<std::string> extract_chat_completion_reply_text(const bj::value& answer) {
  const bj::value* choices = member(answer, "choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) return std::nullopt;
  const bj::value* message = member(choices->get_array().front(), "message");
  if (!message || !message->is_object()) return std::nullopt;
  const bj::string* content = string_member(*message, "content");
  if (!content) return std::nullopt;
  return std::string(trim(*content));
}

std::optional<std::string> extract_messages_reply_text(const bj::value& answer) {
  const bj::value* content = member(answer, "content");
  if (!content || !content->is_array()) return std::nullopt;
  for (const bj::value& block : content->get_array()) {
    if (!member_is(block, "type", "text")) continue;
    if (const bj::string* text = string_member(block, "text")) return std::string(trim(*text));
  }
  return std::nullopt;
}

std::optional<std::string> rich_text_plain_text(const bj::value& item) {
  if (const bj::string* plain = string_member(item, "plain_text")) return std::string(*plain);
  const bj::value* text = member(item, "text");
  if (text && text->is_object()) {
    if (const bj::string* content = string_member(*text, "content")) return std::string(*content);
  }
  return std::nullopt;
}

std::optional<std::string> content_block_text(const bj::value& block) {
  if (const bj::string* text = string_member(block, "text")) return std::string(*text);
  return std::nullopt;
}

bool has_complete_field_mappings(const bj::value* mappings) {
  if (!mappings || !mappings->is_array() || mappings->get_array().empty()) return false;
  for (const bj::value& m : mappings->get_array()) {
    const bj::string* field = string_member(m, "field");
    const bj::string* output = string_member(m, "output");
    if (!field || !output || is_blank(*field) || is_blank(*output)) return false;
  }
  return true;
}

bool is_openai_signed_in_model_entry(std::string_view model_id, const bj::value& entry) {
  if (member_is(entry, "managedBy", "nuvra-provider-auth") &&
      member_is(entry, "nuvraProviderId", "openai")) {
    return true;
  }
  return model_id.starts_with("openai-codex:") && member_is(entry, "provider", "openai-codex") &&
         member_is(entry, "mode", "oauth");
}

}  // namespace nuvra

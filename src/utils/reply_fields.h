// One value picked out of a parsed JSON value: a model answer's reply text (chat-completions
// and messages forms), a rich-text item's or content block's text, whether a list of field
// mappings is complete, and whether a model entry is one the OpenAI sign-in made. None of them
// fails: a value of another shape gives none (or false).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace nuvra {

// choices[0].message.content when it is a string, trimmed; later choices are never used.
std::optional<std::string> extract_chat_completion_reply_text(const boost::json::value& answer);
// The first element of "content" whose "type" is exactly "text" and whose "text" is a string,
// that text trimmed.
std::optional<std::string> extract_messages_reply_text(const boost::json::value& answer);
// "plain_text" when it is a string, else "text"."content" when that is one; not trimmed.
std::optional<std::string> rich_text_plain_text(const boost::json::value& item);
// "text" when it is a string; not trimmed.
std::optional<std::string> content_block_text(const boost::json::value& block);
// A present, non-empty list whose every element has non-blank string "field" and "output".
bool has_complete_field_mappings(const boost::json::value* mappings);
// An entry the provider sign-in wrote for OpenAI, or an "openai-codex:" model in OAuth mode.
bool is_openai_signed_in_model_entry(std::string_view model_id, const boost::json::value& entry);

}  // namespace nuvra

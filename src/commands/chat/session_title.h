// Short session titles from the runtime text model. A model problem never fails the call: the
// answer says "blocked" with a reason code instead.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

struct ChatSessionTitleInput {
  std::string user_text;
  std::optional<std::string> reply_text;
};
// The argument is the two texts only: a key beside them is refused, not passed over.
NUVRA_RECORD(ChatSessionTitleInput, "ChatSessionTitleInput", field("userText", &T::user_text),
             field("replyText", &T::reply_text).defaulted(), deny_unknown_fields())

struct ChatSessionTitleResult {
  std::string status;
  std::optional<std::string> title;
  std::optional<std::string> reason_code;
};
NUVRA_RECORD(ChatSessionTitleResult, "ChatSessionTitleResult", field("status", &T::status),
             field("title", &T::title), field("reasonCode", &T::reason_code))

// The prompt for these texts, or nothing when the user text is blank.
std::optional<std::string> chat_session_title_prompt(std::string_view user_text,
                                                     std::string_view reply_text);
// The characters cut from both ends of a proposed title: Unicode white space, the ASCII marks
// " # ' * `, the typographic quotes ‘ ’ “ ” and the brackets 《 》 「 」.
bool is_title_trim_char(char32_t c);
// The title in the model's text, or nothing when cleaning leaves nothing.
std::optional<std::string> clean_chat_session_title(std::string_view model_text);

// How long the model may take; 30 s unless a test shortens it.
void set_chat_session_title_limit_for_testing(std::chrono::milliseconds limit);

// `chat_session_title`.
Status register_session_title_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat

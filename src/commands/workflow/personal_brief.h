// The private e-mail brief: the bounded mail snapshot it may read, the guard against mail text
// reappearing in the model's analysis, and the cited Markdown brief in English or Chinese.
// Nothing here reads a mailbox, calls a model or stores anything.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/workflow_expressions/node_parameters.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

using BriefLocale = domain::workflow_expressions::PersonalBriefLocale;

// 1 to 128 ASCII hexadecimal digits.
bool is_gmail_hex_id(const boost::json::value& value);
// The scope's `inputMode`; else "transient_selected_threads" for a non-empty `threadIds`.
std::optional<std::string> brief_scope_kind(const boost::json::value& scope);
// Pins the snapshot to the scope and the fixed bounds; the one error is
// "personal_brief_invalid_snapshot", whichever rule failed.
Status validate_mail_snapshot(const boost::json::value& scope, const boost::json::value& snapshot);

struct BriefEchoEvidence {
  std::string rule;  // "complete_body" or "excerpt"
  std::size_t source_index = 0;
  std::size_t source_chars = 0;
  std::size_t matched_chars = 0;
  std::optional<std::size_t> output_field_index;
  bool matches_subject = false;
};
boost::json::value echo_evidence_json(const BriefEchoEvidence& evidence);
// Letters and digits only, each by its full lower-case mapping: what the echo guard compares.
std::u32string normalize_echo_text(std::string_view text);
// The same text appended to `out`.
void append_normalized_echo_text(std::string_view text, std::u32string& out);
// The first message whose text reappears in the analysis' items or uncertainties.
std::optional<BriefEchoEvidence> find_brief_source_echo(const boost::json::value& messages,
                                                        const boost::json::value& analysis);
Status reject_brief_source_echo(const boost::json::value& messages,
                                const boost::json::value& analysis);

// 8 for "standard", 3 for "concise"; else "personal_brief_invalid_preference".
Result<std::size_t> parse_brief_preference(std::string_view preference);
std::string escape_brief_markdown(std::string_view text);
// The same text appended to `out`.
void append_escaped_brief_markdown(std::string& out, std::string_view text);
bool all_messages_complete(const boost::json::value& messages);

struct PrivateEmailBrief {
  std::string markdown;
  boost::json::value items;     // array
  boost::json::value metadata;  // object
};
Result<PrivateEmailBrief> build_private_email_brief(const boost::json::value& snapshot,
                                                    std::string_view analysis_text,
                                                    std::string_view preference,
                                                    BriefLocale locale);

// What a personal agent may keep of a brief built from its item check answer ("concise"):
// coverage facts and items whose sources are only labels; no text, no links.
Result<boost::json::value> build_brief_item_preview(const boost::json::value& snapshot,
                                                    std::string_view analysis_text,
                                                    BriefLocale locale);

// The body sent to the brief's model route: a system prompt that treats mail as untrusted data
// and fixes the answer's shape and bounds, then the snapshot as compact JSON.
Result<boost::json::value> build_private_brief_model_request(const boost::json::value& scope,
                                                             const boost::json::value& snapshot,
                                                             std::string_view preference,
                                                             BriefLocale locale);
// The request that checks one existing brief item against its source mail.
Result<boost::json::value> build_brief_item_verify_request(const boost::json::value& scope,
                                                           const boost::json::value& snapshot,
                                                           const boost::json::value& item,
                                                           BriefLocale locale);

}  // namespace nuvra::commands::workflow

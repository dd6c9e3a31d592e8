// The chat_history_search command body.
#include "commands/chat/chat_history_search.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "domain/chat_store/history_search.h"
#include "storage/app_database.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::commands::chat {

namespace cs = domain::chat_store;

namespace {

// Searches past chat messages for a query and returns short, redacted extracts. The search first
// brings the message index forward, then runs the query on the same connection and cuts each hit
// down around its earliest query token. White space is collapsed before any position is taken, and
// positions pass from the lowered text to the shown text as character counts, because their byte
// offsets can differ.
constexpr std::size_t kSnippetChars = 300;
constexpr std::size_t kLeadChars = 90;

// A gap is written only before a following character, so white space at either end vanishes: " a
// \n b " gives "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// Byte offset of the `n`-th character.
std::size_t byte_of_char(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) next_utf8_scalar(text, i);
  return i;
}

std::string lowercase_per_char(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    mapped.clear();
    append_lowercase(mapped, next_utf8_scalar(text, i));
    std::size_t end = 0;
    // Where Unicode lowers one character to several, only the first is kept: "İ" becomes "i"
    // without its combining dot.
    if (!mapped.empty()) next_utf8_scalar(mapped, end);
    out.append(mapped, 0, end);
  }
  return out;
}

}  // namespace

std::string chat_history_snippet(std::string_view raw, const std::vector<std::string>& tokens) {
  const std::string text = collapse_white_space(raw);
  if (char_count(text) <= kSnippetChars) return text;
  // Tokens are lower case. Each character lowers to the first character of its mapping, so
  // character positions of the lowered text are those of the text.
  const std::string lowered = lowercase_per_char(text);
  std::size_t first = std::string::npos;
  for (const std::string& t : tokens) {
    // npos is the largest value, so an absent token never wins std::min; an empty one would match
    // at 0.
    if (!t.empty()) first = std::min(first, lowered.find(t));
  }
  std::size_t start_char = 0;
  if (first != std::string::npos) {
    const std::size_t at = char_count(std::string_view(lowered).substr(0, first));
    // A match at character 200 gives a window from 110 to 409. At 90 or below the window starts at
    // 0, and the unsigned subtraction cannot wrap.
    if (at > kLeadChars) start_char = at - kLeadChars;
  }
  const std::size_t from = byte_of_char(text, start_char);
  const std::string_view window =
      truncate_chars(std::string_view(text).substr(from), kSnippetChars);
  std::string out;
  if (from > 0) out += "…";
  out += window;
  if (from + window.size() < text.size()) out += "…";
  return out;
}

Result<ChatHistorySearchResult> search_chat_history(const ChatHistorySearchInput& input) {
  const std::string session(trim(input.session_id));
  if (session.empty()) return fail("chat_history_search needs the asking conversation");
  ChatHistorySearchResult result;
  // A blank query succeeds with no snippets, before the database is opened.
  if (is_blank(input.query)) return result;
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_ASSIGN(result.index_complete,
                   cs::index_pending_chat_messages(c, std::chrono::milliseconds(1500)));
  cs::ChatHistorySearchRequest request;
  request.thread_id = session;
  request.query = input.query;
  request.created_from = trimmed_non_blank_owned(input.since);
  request.created_to = trimmed_non_blank_owned(input.until);
  const std::uint32_t limit = input.limit.value_or(5);
  // A missing limit gives 5, 0 gives 1 and 25 gives 10.
  request.limit = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 10);
  request.exclude_recent = input.skip_recent.value_or(0);
  request.rare_terms_only = input.distinctive_only;
  NUVRA_TRY_LET(auto hits, cs::search_chat_history(c, request));
  const std::vector<std::string> tokens = cs::tokenize_mixed_cjk_text(input.query);
  // Any role other than "user" is reported as "assistant".
  for (const cs::ChatHistoryHit& hit : hits) {
    result.snippets.push_back(
        {hit.created_at, hit.role == "user" ? "user" : "assistant",
         redact_secret_patterns(hit.title).text, hit.thread_id == session,
         redact_secret_patterns(chat_history_snippet(hit.text, tokens)).text});
  }
  return result;
}

}  // namespace nuvra::commands::chat

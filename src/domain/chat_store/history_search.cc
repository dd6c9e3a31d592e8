// Chat history search index.
#include "domain/chat_store/history_search.h"

#include <algorithm>
#include <set>

#include <fmt/ranges.h>

#include "domain/chat_store/chat_rows.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/cjk_pieces.h"
#include "utils/json_list_steps.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

using storage::Connection;
using storage::Statement;
using storage::StepResult;

namespace {

// Keeps a full-text index over chat messages and answers searches and quote checks from it.
// Indexing works in batches: it picks up messages whose updated_at differs from the one noted in
// the seen table, replaces their token row and notes the new time. Text and queries pass through
// the same tokenizer, so mixed CJK and Latin text is cut alike on both sides. Searches are limited
// to the threads the asking thread may see. Quote checks use the index only to find candidates and
// then compare the normalized text itself.
constexpr std::string_view kCreateIndex = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS chat_message_search USING fts5(message_id UNINDEXED, tokens,
  tokenize = 'unicode61');
CREATE VIRTUAL TABLE IF NOT EXISTS chat_message_search_vocab
  USING fts5vocab(chat_message_search, 'row');
CREATE TABLE IF NOT EXISTS chat_message_search_seen (
  message_id TEXT PRIMARY KEY,
  updated_at TEXT NOT NULL,
  fts_rowid INTEGER
);
)sql";

// Upper bound on characters taken from one message. search_chat_history cuts hits at the same
// length when it counts their tokens, so both places must use this constant.
constexpr std::size_t kIndexedChars = 4000;

// Covers kana, Hangul syllables and the Han ideograph blocks. Characters for which this holds are
// gathered into runs by the tokenizer; other letters and digits build words.
bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3134F);
}

// The loop has no step of its own because next_utf8_scalar moves i past the character it reads.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next_utf8_scalar(text, i));
  return out;
}

// Quoting makes FTS5 read each token as a plain string, so a word such as AND or NEAR is not taken
// for an operator. Quotes inside a token are dropped because they would end the string early.
// Tokens foo and bar with " OR " give "foo" OR "bar". Callers return beforehand when there are no
// tokens.
std::string match_expression(const std::vector<std::string>& tokens, std::string_view joiner) {
  std::vector<std::string> quoted;
  for (const std::string& t : tokens) {
    std::string bare;
    for (char ch : t) {
      if (ch != '"') bare.push_back(ch);
    }
    quoted.push_back("\"" + bare + "\"");
  }
  return fmt::format("{}", fmt::join(quoted, joiner));
}

// Blank text is skipped for either role, while the automated prompts are looked for only in user
// messages, so an assistant that quotes one stays searchable. The bracketed markers count anywhere
// in the text; the two sentences count only at its start, after leading white space.
bool excluded_from_index(std::string_view role, std::string_view text) {
  if (is_blank(text)) return true;
  if (role != "user") return false;
  if (text.find("[nuvra:job:") != std::string_view::npos ||
      text.find("[nuvra:assistant-kickoff]") != std::string_view::npos) {
    return true;
  }
  const std::string_view start = trim_start(text);
  return start.starts_with("Do your scheduled check now.") ||
         start.starts_with("Review our recent conversation and keep what is worth remembering");
}

// Cuts before tokenizing, so the limit applies to characters of the message and not to tokens. The
// spaces let unicode61 find the same token borders again.
std::string index_tokens(std::string_view text) {
  return fmt::format("{}",
                     fmt::join(tokenize_mixed_cjk_text(truncate_chars(text, kIndexedChars)), " "));
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// White space removed and ASCII letters lowercased, so a quote matches across line breaks.
std::string normalize_for_match(std::string_view text) {
  // "Good\n Morning" becomes "goodmorning". Other characters are copied with their original bytes,
  // so letters outside ASCII still have to match in case.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_white_space(c)) continue;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// The first eight query tokens joined with AND; empty when there are none.
std::string all_terms_expression(std::string_view text) {
  // query_search_tokens returns its tokens sorted, so the eight kept are the first in byte order
  // and not the first in the text. That is enough for narrowing, since callers compare the text
  // afterwards.
  std::vector<std::string> tokens = query_search_tokens(text);
  if (tokens.size() > 8) tokens.resize(8);
  return tokens.empty() ? std::string() : match_expression(tokens, " AND ");
}

// An SQL condition on the thread alias t, and the value search_chat_history binds to ?2 for it.
struct Scope {
  std::string clause;
  std::string value;
};

// Decides which threads a search may see, from the widest case to the narrowest: everything, a
// family of threads, a project without its personal-agent threads, and finally the thread alone.
Scope resolve_history_search_scope(std::string_view thread_id,
                                   const std::optional<std::string>& project_id) {
  // The clause does not mention ?2, but binding it stays valid because the statement numbers its
  // parameters up to ?8.
  if (thread_id.starts_with("personal-agent:personal-role-")) return {"1 = 1", ""};
  for (std::string_view prefix :
       {"personal-agent:resident-role-", "personal-agent:assistant-group-"}) {
    if (!thread_id.starts_with(prefix)) continue;
    const std::string_view rest = thread_id.substr(prefix.size());
    // Cuts the id at the first colon after the prefix: personal-agent:resident-role-x:7 gives the
    // family personal-agent:resident-role-x. Without a colon the whole id is the family. The
    // clause accepts the family itself or ids that continue it with a colon, so resident-role-x2
    // stays out. Comparing with substr avoids LIKE, where an underscore in an id would act as a
    // wildcard.
    const std::string family = std::string(prefix) + std::string(rest.substr(0, rest.find(':')));
    return {"(t.thread_id = ?2 OR substr(t.thread_id, 1, length(?2) + 1) = ?2 || ':')", family};
  }
  if (project_id && !is_blank(*project_id)) {
    return {"(t.project_id = ?2 AND t.thread_id NOT LIKE 'personal-agent:%')",
            std::string(trim(*project_id))};
  }
  // Reached when the thread has no project or only a blank one, or when no thread row was found.
  return {"t.thread_id = ?2", std::string(thread_id)};
}

}  // namespace

// Builds two kinds of token side by side: lowercased words of letters and digits, and pieces cut
// from runs of CJK characters. A character of one kind closes the pending token of the other, and
// anything else closes both, so "v2版本" yields the word v2 apart from the pieces of 版本.
std::vector<std::string> tokenize_mixed_cjk_text(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  std::vector<char32_t> run;
  auto emit_word = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // collected.
    word.clear();
  };
  auto flush_run = [&] { push_char_piece(run, out); };
  for (char32_t c : scalars(text)) {
    if (is_cjk(c)) {
      emit_word();
      run.push_back(c);
    } else if (is_unicode_alphanumeric(c)) {
      flush_run();
      append_lowercase(word, c);
    } else {
      emit_word();
      flush_run();
    }
  }
  // The end of the text closes a pending word or run just as a separator would.
  emit_word();
  flush_run();
  return out;
}

// The set removes duplicates and sorts, so the result does not depend on word order in the query.
// A single character survives only if it is CJK: "a" is dropped, while 猫 can be a whole word.
std::vector<std::string> query_search_tokens(std::string_view query) {
  std::set<std::string> sorted;
  for (std::string& t : tokenize_mixed_cjk_text(query)) sorted.insert(std::move(t));
  std::vector<std::string> out;
  for (const std::string& t : sorted) {
    const auto chars = scalars(t);
    if (chars.size() < 2 && std::none_of(chars.begin(), chars.end(), is_cjk)) continue;
    out.push_back(t);
  }
  return out;
}

// Used for the rare-term search. A token with CJK characters fails as soon as one of them is in
// the list of common ones, so 我猫 is rejected although 猫 alone passes. Other tokens need at least
// three characters: "api" counts, "ok" does not.
bool is_significant_search_token(std::string_view token) {
  static const std::vector<char32_t> kCommon = scalars(
      "的了是我你他她它这那个一下么怎样什有在和就不也都还要会能可以吗呢吧啊把被给让对很来去说看帮想"
      "做到");
  const auto chars = scalars(token);
  if (std::any_of(chars.begin(), chars.end(), is_cjk)) {
    return std::none_of(chars.begin(), chars.end(), [](char32_t c) {
      return std::find(kCommon.begin(), kCommon.end(), c) != kCommon.end();
    });
  }
  return chars.size() >= 3;
}

// Parts that do not parse, or are not an array, give an empty text, which the indexer then treats
// as blank. Parts without text are left out, and the rest are joined by line breaks so that words
// of neighbouring parts do not run together.
std::string message_parts_plain_text(std::string_view parts_json) {
  auto parsed = json::parse(parts_json);
  if (!parsed || !parsed->is_array()) return "";
  std::vector<std::string_view> texts;
  for (const auto& part : parsed->as_array()) {
    if (auto text = content_part_text(part)) texts.push_back(*text);
  }
  return fmt::format("{}", fmt::join(texts, "\n"));
}

// Each statement says IF NOT EXISTS, so repeated calls do no harm. The public queries call it
// first to have tables to query even when nothing has been indexed yet.
Status create_chat_message_search_index(Connection& c) {
  if (Status s = c.exec(kCreateIndex); !s) return fail("准备对话检索索引失败: {}", s.error());
  return ok();
}

// Returns true once nothing is pending and false when the budget ran out with work possibly left.
// The budget is looked at only after a committed batch, so even a budget of zero gets one batch
// done. Finished batches stay committed if a later one fails.
Result<bool> index_pending_chat_messages(Connection& c, std::chrono::milliseconds budget) {
  NUVRA_TRY(create_chat_message_search_index(c));
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    struct Pending {
      std::string message_id;
      std::string role;
      std::string parts_json;
      std::string updated_at;
      // Index row from an earlier pass; empty when the message is new or was left out of the index
      // last time.
      std::optional<std::int64_t> rowid;
    };
    std::vector<Pending> pending;
    {
      auto read = [&]() -> Status {
        // A message is pending when it has no seen row or its updated_at differs from the noted
        // one. The query needs no offset: each handled message gets a matching seen row and so
        // drops out of the next batch of 200.
        NUVRA_TRY_LET(Statement s,
                      c.prepare("SELECT m.message_id, m.role, m.parts_json, m.updated_at, "
                                "seen.fts_rowid FROM chat_messages m LEFT JOIN "
                                "chat_message_search_seen seen ON seen.message_id = "
                                "m.message_id WHERE m.status NOT IN ('pending', 'streaming') AND "
                                "m.role IN ('user', 'assistant') AND (seen.message_id IS NULL OR "
                                "seen.updated_at <> m.updated_at) LIMIT ?1"));
        NUVRA_TRY(s.bind_int64(1, 200));
        while (true) {
          NUVRA_TRY_LET(StepResult r, s.step());
          if (r != StepResult::kRow) break;
          pending.push_back({s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                             storage::optional_int64(s, 4)});
        }
        return ok();
      };
      if (Status s = read(); !s) return fail("读取待索引消息失败: {}", s.error());
    }
    if (pending.empty()) {
      // Runs only once the index has caught up. The order of the two deletes matters: index rows
      // of deleted messages are found through fts_rowid in the seen table, so removing the seen
      // rows first would leave them behind for good.
      if (Status s = c.exec(
              "DELETE FROM chat_message_search WHERE rowid IN (SELECT fts_rowid FROM "
              "chat_message_search_seen seen WHERE fts_rowid IS NOT NULL AND NOT EXISTS (SELECT "
              "1 FROM chat_messages m WHERE m.message_id = seen.message_id)); DELETE FROM "
              "chat_message_search_seen WHERE NOT EXISTS (SELECT 1 FROM chat_messages m WHERE "
              "m.message_id = chat_message_search_seen.message_id);");
          !s) {
        return fail("清理对话检索索引失败: {}", s.error());
      }
      return true;
    }
    // Immediate rather than deferred: a deferred read that turns into a write fails at once
    // under another writer instead of waiting its turn.
    auto tx = storage::Transaction::immediate(c);
    if (!tx) return fail("写入对话检索索引失败: {}", tx.error());
    for (const Pending& p : pending) {
      auto document = [&]() -> Result<std::optional<std::int64_t>> {
        // An edited message loses its old index row before anything else, so it cannot appear
        // twice, and does not stay searchable if its new text is excluded.
        if (p.rowid) {
          NUVRA_TRY_LET(Statement s, c.prepare("DELETE FROM chat_message_search WHERE rowid = ?1"));
          NUVRA_TRY(s.bind_int64(1, *p.rowid));
          NUVRA_TRY(s.run());
        }
        const std::string text = message_parts_plain_text(p.parts_json);
        // An empty result still goes into the seen table below. Without that, excluded messages
        // would come back in each batch and the loop would never find the pending list empty.
        if (excluded_from_index(p.role, text)) return std::optional<std::int64_t>();
        const std::string tokens = index_tokens(text);
        if (tokens.empty()) return std::optional<std::int64_t>();
        NUVRA_TRY(run_with_texts(
            c, "INSERT INTO chat_message_search (message_id, tokens) VALUES (?1, ?2)",
            {p.message_id, tokens}));
        // Must be read before the seen row is written, because that insert may change the
        // connection's last rowid.
        return std::optional<std::int64_t>(c.last_insert_rowid());
      }();
      if (!document) return fail("写入对话检索索引失败: {}", document.error());
      auto seen = [&]() -> Status {
        NUVRA_TRY_LET(Statement s,
                      c.prepare("INSERT INTO chat_message_search_seen (message_id, updated_at, "
                                "fts_rowid) VALUES (?1, ?2, ?3) ON CONFLICT(message_id) DO "
                                "UPDATE SET updated_at = excluded.updated_at, fts_rowid = "
                                "excluded.fts_rowid"));
        // Notes the updated_at from the batch read, not the current one. If the message changed in
        // between, the two differ and the next batch picks it up again.
        NUVRA_TRY(s.bind_text(1, p.message_id));
        NUVRA_TRY(s.bind_text(2, p.updated_at));
        NUVRA_TRY(storage::bind_optional_int64(s, 3, *document));
        return s.run();
      };
      if (Status s = seen(); !s) return fail("写入对话检索进度失败: {}", s.error());
    }
    if (Status s = tx->commit(); !s) return fail("写入对话检索索引失败: {}", s.error());
    if (std::chrono::steady_clock::now() - start >= budget) return false;
  }
}

// Searches what is already indexed and does not bring the index up to date. Any token may match,
// ranked by relevance; in rare-term mode, common tokens are removed first, and with two or more
// left a hit must contain at least two of them.
Result<std::vector<ChatHistoryHit>> search_chat_history(Connection& c,
                                                        const ChatHistorySearchRequest& request) {
  NUVRA_TRY(create_chat_message_search_index(c));
  std::vector<std::string> tokens = query_search_tokens(request.query);
  if (request.rare_terms_only) {
    std::vector<std::string> kept;
    auto filter = [&]() -> Status {
      NUVRA_TRY_LET(auto count, query_text(c, "SELECT COUNT(*) FROM chat_message_search", {}));
      const std::int64_t documents = count ? std::stoll(*count) : 0;
      // A term is rare if it occurs in at most a fiftieth of the indexed messages, but never fewer
      // than 5: 1000 messages allow 20, 300 allow 6, and 299 or fewer allow 5. With the fixed
      // floor, a small index does not reject nearly every term.
      const std::int64_t threshold = documents / 50 >= 6 ? documents / 50 : 5;
      for (const std::string& t : tokens) {
        if (!is_significant_search_token(t)) continue;
        NUVRA_TRY_LET(auto doc, query_text(c,
                                           "SELECT doc FROM chat_message_search_vocab WHERE "
                                           "term = ?1",
                                           {t}));
        // A term missing from the vocabulary is dropped too. It could not match, yet it would
        // count toward the two-token minimum.
        if (doc && std::stoll(*doc) <= threshold) kept.push_back(t);
      }
      return ok();
    };
    if (Status s = filter(); !s) return fail("检索历史对话失败: {}", s.error());
    tokens = std::move(kept);
  }
  if (tokens.empty()) return std::vector<ChatHistoryHit>();
  const std::size_t minimum = request.rare_terms_only && tokens.size() >= 2 ? 2 : 1;
  const std::int64_t cap = std::clamp<std::int64_t>(request.limit, 1, 20);
  // The limit is held between 1 and 20. When hits are filtered afterwards, six times as many are
  // fetched to make up for losses: a limit of 10 reads up to 60 rows.
  const std::int64_t fetch = minimum == 2 ? cap * 6 : cap;

  std::optional<std::string> project;
  std::string exclude_flag = "0";
  std::string cutoff;
  auto scope_reads = [&]() -> Status {
    NUVRA_TRY_ASSIGN(project,
                     query_text(c, "SELECT project_id FROM chat_threads WHERE thread_id = ?1",
                                {request.thread_id}));
    if (request.exclude_recent > 0) {
      exclude_flag = "1";
      // The offset is one less than the count, so excluding 3 reads the time of the third newest
      // message, and the search then skips this thread from that time on. If the thread has fewer
      // messages, the cutoff stays empty; every time compares as later than that, so the whole
      // thread is skipped.
      NUVRA_TRY_LET(auto at,
                    query_text(c,
                               "SELECT created_at FROM chat_messages WHERE thread_id = "
                               "?1 ORDER BY created_at DESC, message_id DESC LIMIT 1 "
                               "OFFSET ?2",
                               {request.thread_id, std::to_string(request.exclude_recent - 1)}));
      cutoff = at.value_or("");
    }
    return ok();
  };
  if (Status s = scope_reads(); !s) return fail("读取对话范围失败: {}", s.error());
  const Scope scope = resolve_history_search_scope(request.thread_id, project);

  std::vector<ChatHistoryHit> hits;
  auto search = [&]() -> Status {
    NUVRA_TRY_LET(
        Statement s,
        c.prepare(fmt::format(
            "SELECT m.message_id, m.thread_id, t.title, m.role, m.created_at, m.parts_json\n"
            "FROM chat_message_search s\n"
            "JOIN chat_messages m ON m.message_id = s.message_id\n"
            "JOIN chat_threads t ON t.thread_id = m.thread_id\n"
            "WHERE chat_message_search MATCH ?1\n"
            "AND t.deleted_at IS NULL AND t.status <> 'deleted'\n"
            "AND {}\n"
            "AND (?3 = '' OR m.created_at >= ?3)\n"
            "AND (?4 = '' OR m.created_at <= ?4)\n"
            "AND NOT (?6 = '1' AND m.thread_id = ?5 AND m.created_at >= ?7)\n"
            "ORDER BY bm25(chat_message_search) ASC, m.created_at DESC\n"
            "LIMIT ?8",
            scope.clause)));
    // Listed in the order of ?1 to ?8. All are bound as text, including the limit, which SQLite
    // converts to an integer. An empty date switches its filter off. Better matches have lower
    // bm25 values, hence the ascending order.
    const std::string values[] = {match_expression(tokens, " OR "),
                                  scope.value,
                                  request.created_from.value_or(""),
                                  request.created_to.value_or(""),
                                  request.thread_id,
                                  exclude_flag,
                                  cutoff,
                                  std::to_string(fetch)};
    for (int i = 0; i < 8; ++i) NUVRA_TRY(s.bind_text(i + 1, values[i]));
    while (true) {
      NUVRA_TRY_LET(StepResult r, s.step());
      if (r != StepResult::kRow) break;
      hits.push_back({s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                      s.column_text(4), message_parts_plain_text(s.column_text(5))});
    }
    return ok();
  };
  if (Status s = search(); !s) return fail("检索历史对话失败: {}", s.error());
  if (minimum == 2) {
    // The OR query lets through hits with a single token, so each text is tokenized again, cut to
    // the indexed length. Collecting its tokens in a set means a repeated word counts once. The
    // ranking order is kept, and the list is then cut to the limit.
    std::erase_if(hits, [&](const ChatHistoryHit& hit) {
      const auto found = tokenize_mixed_cjk_text(truncate_chars(hit.text, kIndexedChars));
      const std::set<std::string> present(found.begin(), found.end());
      return std::count_if(tokens.begin(), tokens.end(),
                           [&](const std::string& t) { return present.contains(t); }) < 2;
    });
    if (hits.size() > static_cast<std::size_t>(cap)) hits.resize(cap);
  }
  return hits;
}

// Tells whether an assistant message no later than created_at already contains this whole text, as
// happens when a user pastes an answer back. Texts under 8 characters after normalizing are too
// short to judge and count as no echo, and so does a failed query. Only the 20 newest matching
// answers are compared.
bool is_assistant_echo(Connection& c, std::string_view text, std::string_view created_at) {
  const std::string normalized = normalize_for_match(text);
  if (scalars(normalized).size() < 8) return false;
  const std::string expression = all_terms_expression(text);
  if (expression.empty()) return false;
  auto echoed = [&]() -> Result<bool> {
    NUVRA_TRY_LET(Statement s, c.prepare("SELECT m.parts_json FROM chat_message_search s\n"
                                         "JOIN chat_messages m ON m.message_id = s.message_id\n"
                                         "WHERE chat_message_search MATCH ?1 AND m.role = "
                                         "'assistant' AND m.created_at <= ?2\n"
                                         "ORDER BY m.created_at DESC\n"
                                         "LIMIT 20"));
    NUVRA_TRY(s.bind_text(1, expression));
    NUVRA_TRY(s.bind_text(2, created_at));
    while (true) {
      NUVRA_TRY_LET(StepResult r, s.step());
      if (r != StepResult::kRow) return false;
      if (normalize_for_match(message_parts_plain_text(s.column_text(0))).find(normalized) !=
          std::string::npos) {
        return true;
      }
    }
  }();
  return echoed.value_or(false);
}

// Returns a match only for quotes found in a user message; the others are simply absent, so the
// result may be shorter than the input. For each quote, the oldest fitting message wins.
Result<std::vector<QuoteMatch>> verify_user_quotes(Connection& c,
                                                   const std::vector<std::string>& quotes) {
  NUVRA_TRY(create_chat_message_search_index(c));
  std::vector<QuoteMatch> matches;
  for (const std::string& quote : quotes) {
    const std::string normalized = normalize_for_match(quote);
    // Counted after white space is removed: under four characters, a quote would turn up in too
    // many messages to prove anything.
    if (scalars(normalized).size() < 4) continue;
    // The index narrows the search to 40 candidates that contain the tokens in any order; the
    // containment test below decides whether the wording really matches.
    const std::string expression = all_terms_expression(quote);
    if (expression.empty()) continue;
    struct Candidate {
      std::string message_id;
      std::string created_at;
      std::string text;
    };
    std::vector<Candidate> candidates;
    auto read = [&]() -> Status {
      NUVRA_TRY_LET(Statement s, c.prepare("SELECT m.message_id, m.created_at, m.parts_json\n"
                                           "FROM chat_message_search s\n"
                                           "JOIN chat_messages m ON m.message_id = s.message_id\n"
                                           "JOIN chat_threads t ON t.thread_id = m.thread_id\n"
                                           "WHERE chat_message_search MATCH ?1\n"
                                           "AND m.role = 'user'\n"
                                           "AND t.deleted_at IS NULL AND t.status <> 'deleted'\n"
                                           "ORDER BY m.created_at ASC\n"
                                           "LIMIT 40"));
      NUVRA_TRY(s.bind_text(1, expression));
      while (true) {
        NUVRA_TRY_LET(StepResult r, s.step());
        if (r != StepResult::kRow) return ok();
        candidates.push_back(
            {s.column_text(0), s.column_text(1), message_parts_plain_text(s.column_text(2))});
      }
    };
    if (Status s = read(); !s) return fail("核对原话失败: {}", s.error());
    for (const Candidate& m : candidates) {
      if (normalize_for_match(m.text).find(normalized) == std::string::npos) continue;
      // Passes the whole message rather than the quote, so a user's own sentence is not rejected
      // merely because an assistant used the same phrase earlier.
      if (is_assistant_echo(c, m.text, m.created_at)) continue;
      // The first ten characters of the timestamp are its date: 2025-01-01T00:00:00+00:00 gives
      // 2025-01-01.
      matches.push_back({quote, m.message_id, m.created_at.substr(0, 10)});
      break;
    }
  }
  return matches;
}

Result<std::vector<QuoteMatch>> verify_user_quotes_with_index(
    const std::vector<std::string>& quotes) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // Only an error stops here. Running out of the 1.5 seconds does not, and quotes from messages
  // not yet indexed then go unmatched.
  NUVRA_TRY(index_pending_chat_messages(c, std::chrono::milliseconds(1500)));
  return verify_user_quotes(c, quotes);
}

}  // namespace nuvra::domain::chat_store

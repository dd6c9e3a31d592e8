// Statement and scope checks.
#include "domain/connectors/database/statement_check.h"

#include <pg_query.h>

#include <algorithm>
#include <set>

#include "domain/connectors/database/database_errors.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {
namespace {

// Decides from a query's text whether it may run as a single read, and which tables it names.
// check_read_only_statement trims the text, limits its size and picks a path by engine: PostgreSQL
// goes through libpg_query and TreeScan, the other engines through tokenize and check_tokens. Both
// paths end in a Walk of relation and CTE names or in an error built by rejected. CTE names are
// then taken out and the rest is returned sorted. find_table_outside_scope is a separate step that
// holds such names against an allowed list.
constexpr std::string_view kOnlyRead =
    "Only a single read query is allowed (SELECT, WITH \xE2\x80\xA6 SELECT, VALUES or EXPLAIN). "
    "This connection is read-only.";
constexpr std::string_view kOneStatement =
    "Send exactly one statement per call; this connection runs one read query at a time.";
constexpr std::string_view kAnalyze =
    "EXPLAIN ANALYZE runs the statement; use EXPLAIN without ANALYZE.";
constexpr std::string_view kExplainQuery = "EXPLAIN is only allowed for a query.";
constexpr std::string_view kLocking = "Locking reads (FOR UPDATE, FOR SHARE) are not allowed.";
constexpr std::string_view kInto =
    "SELECT \xE2\x80\xA6 INTO creates or writes a table; it is not allowed.";

// The code given here shows up in the error text in brackets before the message, as in
// "[database_statement_rejected] The query is empty."
Error rejected(std::string_view message) {
  return Error(database_error("database_statement_rejected", message));
}

// What either path hands to check_read_only_statement. `relations` still holds CTE names, since a
// reference can be read before the WITH entry that defines it; they are matched against the
// lower-case `ctes` at the end. Only TreeScan fills `refusal`, because it keeps scanning after a
// hit; check_tokens returns its error at once.
struct Walk {
  std::vector<RelationName> relations;
  std::set<std::string> ctes;
  std::optional<std::string> refusal;
};

// PostgreSQL: one pass over the parse tree as libpg_query writes it in JSON, with no tree
// built. Keys are the strings followed by ":"; node kinds are keys, and the statement kinds end
// in "Stmt" (of them only SelectStmt reads).
class TreeScan {
 public:
  // Keeps only a view, so the JSON text must live until run() has returned.
  explicit TreeScan(std::string_view json) : j_(json) {}

  // False when the text is not the JSON it should be.
  bool run() {
    while (i_ < j_.size()) {
      const char c = j_[i_];
      if (c == '{' || c == '[') {
        ++depth_;
        ++i_;
      } else if (c == '}' || c == ']') {
        // Both tests below use depth_ before it is lowered, so the closing character still counts
        // at the level of the list or object it ends.
        if (c == ']' && funcname_depth_ == depth_) {
          // A call's name parts are complete; only the last one names the function.
          if (!funcname_parts_.empty()) {
            if (auto violation = blocked_function_violation(funcname_parts_.back())) {
              refuse(*violation);
            }
          }
          funcname_depth_ = 0;
          funcname_parts_.clear();
        }
        if (c == '}' && !ranges_.empty() && ranges_.back().depth == depth_) {
          // A relation is recorded when its object closes, because only then are all its name
          // parts in.
          if (!ranges_.back().name.empty())
            walk.relations.push_back(std::move(ranges_.back().name));
          ranges_.pop_back();
        }
        --depth_;
        ++i_;
      } else if (c == '"') {
        std::string_view raw;
        bool escaped = false;
        if (!read_string(raw, escaped)) return false;
        skip_space();
        // Only a string with a colon behind it is a key. A string value, such as an alias spelled
        // "RangeVar", is read and dropped here, so it is not taken for a node kind.
        if (i_ < j_.size() && j_[i_] == ':') {
          ++i_;
          if (!on_key(raw)) return false;
        }
      } else {
        ++i_;
      }
    }
    // Brackets still open at the end mean the tree is incomplete; check_postgres then refuses the
    // query.
    return depth_ == 0;
  }

  Walk walk;
  int statements = 0;
  // Owned: the parse tree's text is freed before the caller reads it.
  std::string top_kind;
  bool explain_analyze = false;
  bool explain_of_query = false;

 private:
  // A RangeVar object still being read. `depth` is the level of its own keys, so a key of the same
  // name at another level is ignored.
  struct Range {
    int depth;
    RelationName name;
  };

  void skip_space() {
    while (i_ < j_.size() &&
           (j_[i_] == ' ' || j_[i_] == '\n' || j_[i_] == '\t' || j_[i_] == '\r')) {
      ++i_;
    }
  }

  // The raw text between the quotes; i_ ends after the closing quote.
  bool read_string(std::string_view& raw, bool& escaped) {
    const std::size_t start = ++i_;
    while (i_ < j_.size() && j_[i_] != '"') {
      // Stepping over the backslash together with the character behind it keeps an escaped quote
      // from ending the string.
      if (j_[i_] == '\\') {
        escaped = true;
        ++i_;
      }
      ++i_;
    }
    if (i_ >= j_.size()) return false;
    raw = j_.substr(start, i_ - start);
    ++i_;
    return true;
  }

  // The next value as text, when it is a string.
  std::optional<std::string> string_value() {
    skip_space();
    // A value of another type is left where it is, for run() to read on from there.
    if (i_ >= j_.size() || j_[i_] != '"') return std::nullopt;
    std::string_view raw;
    bool escaped = false;
    if (!read_string(raw, escaped)) return std::nullopt;
    if (!escaped) return std::string(raw);
    // The raw text lost its quotes in read_string; the JSON reader needs them back to decode the
    // escapes.
    auto decoded = json::parse("\"" + std::string(raw) + "\"");
    if (!decoded || !decoded->is_string()) return std::nullopt;
    return std::string(decoded->as_string());
  }

  // Called with i_ just behind the colon, so string_value() can take the value. False means that a
  // name part was not a readable string; the scan stops, because going on would check a shorter
  // name than the one in the query.
  bool on_key(std::string_view key) {
    // In {"stmts":[{"stmt":{"SelectStmt":{}}}]} the root object is depth 1, the list 2 and its
    // element 3, so this counts the entries of the outer list.
    if (key == "stmt" && depth_ == 3) {
      ++statements;
    } else if (key.ends_with("Stmt")) {
      // The first kind found is the outer statement. Under EXPLAIN the next kind is the explained
      // statement; it is only noted in explain_of_query, so that EXPLAIN DELETE FROM t gets its
      // own message. Every later kind must be SelectStmt, which stops WITH d AS (DELETE FROM t
      // RETURNING *) SELECT * FROM d.
      if (top_kind.empty()) {
        top_kind = std::string(key);
        if (key != "SelectStmt" && key != "ExplainStmt") refuse(kOnlyRead);
      } else if (top_kind == "ExplainStmt" && !explain_seen_) {
        explain_seen_ = true;
        explain_of_query = key == "SelectStmt";
      } else if (key != "SelectStmt") {
        refuse(kOnlyRead);
      }
    } else if (key == "lockingClause") {
      refuse(kLocking);
    } else if (key == "intoClause") {
      refuse(kInto);
    } else if (key == "ctename") {
      if (auto name = string_value()) walk.ctes.insert(lowercase_unicode(*name));
    } else if (key == "defname" && top_kind == "ExplainStmt") {
      // The option's argument is not looked at, so EXPLAIN (ANALYZE false) is refused too.
      if (auto name = string_value(); name && ascii_lowercase(*name) == "analyze") {
        explain_analyze = true;
      }
    } else if (key == "funcname") {
      // The value is a list that opens one level below this key. For pg_catalog.pg_read_file it
      // yields two parts, and run() looks up the last one at the closing bracket.
      funcname_depth_ = depth_ + 1;
      funcname_parts_.clear();
    } else if (key == "sval" && funcname_depth_ != 0 && depth_ > funcname_depth_) {
      // String constants carry "sval" as well; the depth test above takes it only inside an open
      // name list.
      auto part = string_value();
      if (!part) return false;
      funcname_parts_.push_back(std::move(*part));
    } else if (key == "RangeVar") {
      ranges_.push_back(Range{depth_ + 1, {}});
    } else if (!ranges_.empty() && ranges_.back().depth == depth_ &&
               (key == "catalogname" || key == "schemaname" || key == "relname")) {
      auto part = string_value();
      if (!part) return false;
      // The parts come in this order: catalog, schema, relation.
      ranges_.back().name.push_back(std::move(*part));
    }
    return true;
  }

  // The first refusal stays: SELECT dblink('h', 'q'), lo_import('/x') is refused for dblink.
  void refuse(std::string_view message) {
    if (!walk.refusal) walk.refusal = std::string(message);
  }

  std::string_view j_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::vector<Range> ranges_;
  bool explain_seen_ = false;
  // Level of the open function-name list, or 0 when none is open.
  int funcname_depth_ = 0;
  std::vector<std::string> funcname_parts_;
};

// The parse result is libpg_query's memory, so both ways out free it, but only after the message
// has been copied or the tree scanned.
Result<Walk> check_postgres(const std::string& sql) {
  PgQueryParseResult parsed = pg_query_parse(sql.c_str());
  if (parsed.error != nullptr) {
    std::string message = parsed.error->message != nullptr ? parsed.error->message : "";
    pg_query_free_parse_result(parsed);
    return std::unexpected(
        rejected("The query could not be read: " + std::string(truncate_chars(message, 300))));
  }
  TreeScan scan(parsed.parse_tree != nullptr ? parsed.parse_tree : "");
  const bool read = scan.run();
  pg_query_free_parse_result(parsed);
  // No statement is refused here as well: ";" parses to an empty list and gives 0. A closing
  // semicolon does no harm, since "SELECT 1;" still parses to one statement.
  if (!read || scan.statements != 1) return std::unexpected(rejected(kOneStatement));
  // The order picks the message: EXPLAIN ANALYZE DELETE FROM t is refused for ANALYZE, EXPLAIN
  // DELETE FROM t for not being a query.
  if (scan.top_kind == "ExplainStmt") {
    if (scan.explain_analyze) return std::unexpected(rejected(kAnalyze));
    if (!scan.explain_of_query) return std::unexpected(rejected(kExplainQuery));
  }
  if (scan.walk.refusal) return std::unexpected(rejected(*scan.walk.refusal));
  return std::move(scan.walk);
}

// MariaDB/MySQL and T-SQL: tokens, with strings, quoted identifiers and comments understood.
enum class TokenKind { kWord, kQuoted, kString, kNumber, kSymbol };
// `upper` stays empty for quoted names, strings and numbers, and is_word tests the kind first, so
// neither [select] nor 'DELETE' counts as a keyword.
struct Token {
  TokenKind kind;
  std::string text;  // words upper-cased in `upper`, identifiers without quotes in `text`
  std::string upper;
};

// Makes one pass over the text; blanks and comments leave no token. `tsql` decides what a quote
// means: "x" is read as an identifier in T-SQL and as a string otherwise, brackets quote only in
// T-SQL and backticks only outside it. Text that ends inside a quote or a block comment is
// refused.
Result<std::vector<Token>> tokenize(std::string_view sql, bool tsql) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  const auto unreadable = [](std::string_view why) {
    return std::unexpected(
        rejected(std::string("The query could not be read: ") + std::string(why)));
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if ((c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') || (!tsql && c == '#')) {
      while (i < sql.size() && sql[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return unreadable("unterminated comment");
      // MySQL runs "/*! ... */" as code: read it as part of the statement.
      if (!tsql && i + 2 < sql.size() && sql[i + 2] == '!') {
        return unreadable("executable comments are not supported");
      }
      i = end + 2;
      continue;
    }
    // Reads from the opening quote at i up to `close` and leaves i behind it. A doubled closing
    // character stands for itself: [t]] x] becomes the single token t] x, and 'it''s' becomes
    // it's.
    const auto quoted = [&](char close, TokenKind kind) -> Status {
      std::string text;
      std::size_t j = i + 1;
      for (;;) {
        if (j >= sql.size()) return std::unexpected(Error("unterminated"));
        if (sql[j] == close) {
          if (j + 1 < sql.size() && sql[j + 1] == close) {
            text.push_back(close);
            j += 2;
            continue;
          }
          break;
        }
        // The character behind a backslash cannot close the string. It is stored as it stands, so
        // \n becomes n; the checks do not read the text of string tokens.
        if (!tsql && kind == TokenKind::kString && sql[j] == '\\' && j + 1 < sql.size()) {
          text.push_back(sql[j + 1]);
          j += 2;
          continue;
        }
        text.push_back(sql[j++]);
      }
      tokens.push_back(Token{kind, text, ""});
      i = j + 1;
      return {};
    };
    if (c == '\'') {
      if (!quoted('\'', TokenKind::kString)) return unreadable("unterminated string");
      continue;
    }
    if (c == '"') {
      if (!quoted('"', tsql ? TokenKind::kQuoted : TokenKind::kString)) {
        return unreadable("unterminated quoted text");
      }
      continue;
    }
    if (c == '`' && !tsql) {
      if (!quoted('`', TokenKind::kQuoted)) return unreadable("unterminated quoted identifier");
      continue;
    }
    if (c == '[' && tsql) {
      if (!quoted(']', TokenKind::kQuoted)) return unreadable("unterminated bracketed identifier");
      continue;
    }
    // @a and T-SQL's #tmp become whole words, and accepting bytes from 0x80 up keeps a UTF-8 name
    // in one token.
    const auto word_char = [&](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
             ch == '_' || ch == '$' || ch == '@' || ch == '#' ||
             static_cast<unsigned char>(ch) >= 0x80;
    };
    if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < sql.size() && (word_char(sql[j]) || sql[j] == '.')) ++j;
      tokens.push_back(Token{TokenKind::kNumber, std::string(sql.substr(i, j - i)), ""});
      i = j;
      continue;
    }
    if (word_char(c)) {
      std::size_t j = i;
      while (j < sql.size() && word_char(sql[j])) ++j;
      std::string text(sql.substr(i, j - i));
      std::string upper = text;
      for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      tokens.push_back(Token{TokenKind::kWord, std::move(text), std::move(upper)});
      i = j;
      continue;
    }
    tokens.push_back(Token{TokenKind::kSymbol, std::string(1, c), std::string(1, c)});
    ++i;
  }
  return tokens;
}

// An index past the end gives false, so callers can look ahead without testing the size first.
bool is_word(const std::vector<Token>& t, std::size_t i, std::string_view word) {
  return i < t.size() && t[i].kind == TokenKind::kWord && t[i].upper == word;
}
bool is_symbol(const std::vector<Token>& t, std::size_t i, std::string_view s) {
  return i < t.size() && t[i].kind == TokenKind::kSymbol && t[i].text == s;
}

// Words that end a table list or cannot be a table's alias.
bool clause_word(std::string_view upper) {
  // LEFT is listed so that in "FROM t LEFT JOIN u" it is not taken for the alias of t. AS is
  // listed because check_tokens steps over it before it looks for an alias.
  static const std::set<std::string, std::less<>> words = {
      "WHERE",     "GROUP",  "ORDER",     "HAVING",    "LIMIT",         "UNION",  "EXCEPT",
      "INTERSECT", "ON",     "USING",     "JOIN",      "INNER",         "LEFT",   "RIGHT",
      "FULL",      "CROSS",  "OUTER",     "NATURAL",   "STRAIGHT_JOIN", "WINDOW", "FOR",
      "LOCK",      "INTO",   "OFFSET",    "FETCH",     "OPTION",        "WITH",   "PROCEDURE",
      "SELECT",    "APPLY",  "PIVOT",     "UNPIVOT",   "TABLESAMPLE",   "AS",     "FORCE",
      "USE",       "IGNORE", "PARTITION", "RETURNING", "QUALIFY",       "VALUES", "FROM",
      "SET",       "MINUS"};
  return words.contains(upper);
}

Result<Walk> check_tokens(const std::vector<Token>& t, bool tsql) {
  // Statements split at top-level semicolons; empty pieces count as statements too.
  std::size_t statements = 1;
  // A string is one token, so the semicolon in 'DELETE; FROM x' adds nothing. A closing semicolon
  // does: "SELECT 1;" counts as 2 here and is refused, unlike on the PostgreSQL path.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (is_symbol(t, i, ";")) ++statements;
  }
  if (t.empty() || statements != 1) return std::unexpected(rejected(kOneStatement));
  Walk walk;
  // Skips to the first keyword of a query such as (SELECT a FROM t) UNION (SELECT a FROM u).
  std::size_t start = 0;
  while (is_symbol(t, start, "(")) ++start;
  if (is_word(t, start, "EXPLAIN") || is_word(t, start, "DESCRIBE") || is_word(t, start, "DESC")) {
    // k moves over the options to the explained statement. In EXPLAIN FORMAT=JSON SELECT 1 it is 1
    // at FORMAT, finds "=" at 2 and so lands on SELECT at 4. DESCRIBE t leaves it on t, which
    // opens no query, and is refused.
    std::size_t k = start + 1;
    if (is_word(t, k, "ANALYZE")) return std::unexpected(rejected(kAnalyze));
    while (is_word(t, k, "EXTENDED") || is_word(t, k, "PARTITIONS")) ++k;
    if (is_word(t, k, "FORMAT")) {
      k += is_symbol(t, k + 1, "=") ? 3 : 2;
    }
    while (is_symbol(t, k, "(")) ++k;
    if (!is_word(t, k, "SELECT") && !is_word(t, k, "WITH") && !is_word(t, k, "VALUES") &&
        !is_word(t, k, "TABLE")) {
      return std::unexpected(rejected(kExplainQuery));
    }
    // The passes below start at the query itself, so the T-SQL pass takes this keyword as the
    // opening one.
    start = k;
  } else if (!is_word(t, start, "SELECT") && !is_word(t, start, "WITH") &&
             !is_word(t, start, "VALUES") && !is_word(t, start, "TABLE")) {
    return std::unexpected(rejected(kOnlyRead));
  }
  // Matched at any position, not only at the start, so an unquoted column named BACKUP is refused
  // while a quoted one passes.
  static const std::set<std::string, std::less<>> writes = {
      "INSERT",     "UPDATE",     "DELETE",         "REPLACE", "CREATE",  "DROP",    "ALTER",
      "TRUNCATE",   "GRANT",      "REVOKE",         "SET",     "CALL",    "EXEC",    "EXECUTE",
      "MERGE",      "LOAD",       "HANDLER",        "RENAME",  "DECLARE", "OUTFILE", "DUMPFILE",
      "PREPARE",    "DEALLOCATE", "SHUTDOWN",       "KILL",    "BACKUP",  "RESTORE", "BULK",
      "OPENROWSET", "OPENQUERY",  "OPENDATASOURCE", "WAITFOR", "USE",     "COMMIT",  "ROLLBACK",
      "BEGIN",      "SAVEPOINT"};
  // T-SQL's own statements, reserved words that never name a function or a column unquoted.
  static const std::set<std::string, std::less<>> tsql_statements = {
      "DENY",  "DBCC",     "RECONFIGURE", "CHECKPOINT", "PRINT", "RAISERROR",  "RETURN", "GOTO",
      "WHILE", "IF",       "BREAK",       "CONTINUE",   "SAVE",  "SETUSER",    "REVERT", "OPEN",
      "CLOSE", "READTEXT", "WRITETEXT",   "UPDATETEXT", "TRAN",  "TRANSACTION"};
  if (tsql) {
    // T-SQL needs no semicolon between statements ("SELECT 1 SELECT 2"): a SELECT that neither
    // opens a parenthesis nor follows a set operator starts another statement, except the main
    // query after a WITH list.
    bool with_list = is_word(t, start, "WITH");
    int depth = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (is_symbol(t, i, "(")) ++depth;
      if (is_symbol(t, i, ")")) --depth;
      // Skipping everything up to start also keeps i - 1 below from wrapping around at 0.
      if (i <= start || !is_word(t, i, "SELECT")) continue;
      if (is_symbol(t, i - 1, "(") || is_word(t, i - 1, "UNION") || is_word(t, i - 1, "EXCEPT") ||
          is_word(t, i - 1, "INTERSECT") ||
          (is_word(t, i - 1, "ALL") && i >= 2 && is_word(t, i - 2, "UNION"))) {
        continue;
      }
      if (with_list && depth == 0 && is_symbol(t, i - 1, ")")) {
        with_list = false;
        continue;
      }
      // This pass runs before the word lists, so SELECT 1 DENY SELECT ON t TO public is refused as
      // two statements and not for DENY.
      return std::unexpected(rejected(kOneStatement));
    }
  }
  for (std::size_t i = start; i < t.size(); ++i) {
    if (t[i].kind != TokenKind::kWord) continue;
    const std::string& w = t[i].upper;
    if (tsql && tsql_statements.contains(w)) return std::unexpected(rejected(kOnlyRead));
    const bool call = is_symbol(t, i + 1, "(");
    // Must come before `writes`, where UPDATE would give the general message. FOR JSON PATH goes
    // on, as its next word is neither UPDATE nor SHARE.
    if (w == "FOR" && (is_word(t, i + 1, "UPDATE") || is_word(t, i + 1, "SHARE"))) {
      return std::unexpected(rejected(kLocking));
    }
    if (w == "LOCK" && is_word(t, i + 1, "IN")) return std::unexpected(rejected(kLocking));
    if (tsql && (w == "UPDLOCK" || w == "XLOCK" || w == "HOLDLOCK" || w == "TABLOCKX")) {
      return std::unexpected(rejected(kLocking));
    }
    // INTO is met before the word behind it, so SELECT a INTO OUTFILE '/tmp/x' FROM t gets this
    // message and not the one for OUTFILE.
    if (w == "INTO") return std::unexpected(rejected(kInto));
    // A name followed by "(" is a function call (REPLACE(...), LEFT(...)), not a statement;
    // but the rowset functions that reach other servers or the server's files are calls too.
    const bool remote_rowset = w == "OPENROWSET" || w == "OPENQUERY" || w == "OPENDATASOURCE";
    if ((!call || remote_rowset) && writes.contains(w)) {
      // T-SQL's "FOR XML"/"FOR JSON" and MariaDB's "SET" inside "CHARACTER SET" are reads.
      if (w == "SET" && i > 0 && t[i - 1].kind == TokenKind::kWord &&
          (t[i - 1].upper == "CHARACTER" || t[i - 1].upper == "CHARSET")) {
        continue;
      }
      // USE is listed in `writes` as a statement, but in "FROM t USE INDEX (i)" it is an index
      // hint.
      if ((w == "USE" || w == "FORCE") && i + 1 < t.size() &&
          (is_word(t, i + 1, "INDEX") || is_word(t, i + 1, "KEY"))) {
        continue;
      }
      return std::unexpected(rejected(kOnlyRead));
    }
    if (call) {
      // Looks up the word right before the parenthesis, so sys.get_lock('a', 1) is refused as
      // get_lock.
      if (auto violation = blocked_function_violation(t[i].text)) {
        return std::unexpected(rejected(*violation));
      }
    }
  }
  // Common table expressions: WITH [RECURSIVE] name [(cols)] AS (...), name AS (...)
  const auto skip_parens = [&](std::size_t k) {
    // Expects k at an opening parenthesis and returns the index behind its partner, or t.size() if
    // it is never closed, where is_word and is_symbol give false.
    int depth = 0;
    for (; k < t.size(); ++k) {
      if (is_symbol(t, k, "(")) ++depth;
      if (is_symbol(t, k, ")") && --depth == 0) return k + 1;
    }
    return k;
  };
  for (std::size_t i = start; i < t.size(); ++i) {
    // WITH followed directly by a parenthesis holds T-SQL table hints, as in WITH (NOLOCK), and no
    // CTE names.
    if (!is_word(t, i, "WITH") || is_symbol(t, i + 1, "(")) continue;
    std::size_t k = i + 1;
    if (is_word(t, k, "RECURSIVE")) ++k;
    while (k < t.size() && (t[k].kind == TokenKind::kWord || t[k].kind == TokenKind::kQuoted)) {
      walk.ctes.insert(ascii_lowercase(t[k].text));
      ++k;
      if (is_symbol(t, k, "(")) k = skip_parens(k);
      if (!is_word(t, k, "AS")) break;
      ++k;
      if (is_word(t, k, "MATERIALIZED") || is_word(t, k, "NOT")) {
        while (k < t.size() && !is_symbol(t, k, "(")) ++k;
      }
      if (!is_symbol(t, k, "(")) break;
      // Jumps over the body only to reach the next name; the outer loop still walks through it and
      // finds a WITH nested inside.
      k = skip_parens(k);
      if (!is_symbol(t, k, ",")) break;
      ++k;
    }
  }
  // Table references: the names after FROM (a comma list) and after JOIN/APPLY.
  const auto name_at = [&](std::size_t& k) -> std::optional<RelationName> {
    RelationName name;
    for (;;) {
      if (k >= t.size()) break;
      // Only the first part is held against clause_word. Behind a dot, a word such as order
      // belongs to the name.
      if (t[k].kind == TokenKind::kQuoted ||
          (t[k].kind == TokenKind::kWord && (name.empty() ? !clause_word(t[k].upper) : true))) {
        name.push_back(t[k].text);
        ++k;
      } else if (!name.empty() || !is_symbol(t, k, ".")) {
        break;
      } else {
        name.emplace_back();  // T-SQL "db..table"
        ++k;
        continue;
      }
      if (!is_symbol(t, k, ".")) break;
      ++k;
      // Each further dot stands for a part left out: erp..orders is read as erp, an empty part and
      // orders, and dropping empty parts below leaves erp and orders.
      while (is_symbol(t, k, ".")) {
        name.emplace_back();
        ++k;
      }
    }
    if (name.empty()) return std::nullopt;
    std::erase_if(name, [](const std::string& part) { return part.empty(); });
    return name;
  };
  for (std::size_t i = start; i < t.size(); ++i) {
    const bool from = is_word(t, i, "FROM");
    const bool join = is_word(t, i, "JOIN") || (tsql && is_word(t, i, "APPLY"));
    if (!from && !join) continue;
    std::size_t k = i + 1;
    for (;;) {
      if (is_symbol(t, k, "(")) break;  // a derived table: its own FROM is visited later
      auto name = name_at(k);
      if (!name) break;
      if (is_symbol(t, k, "(")) break;  // a table function
      walk.relations.push_back(std::move(*name));
      // The alias is stepped over so that the comma behind it is seen: FROM a, b AS x, c gives a,
      // b and c.
      if (is_word(t, k, "AS")) ++k;
      if (k < t.size() && (t[k].kind == TokenKind::kQuoted ||
                           (t[k].kind == TokenKind::kWord && !clause_word(t[k].upper)))) {
        ++k;
      }
      // Table hints stand between the table and a possible comma, so they are skipped as well.
      if (tsql && is_word(t, k, "WITH") && is_symbol(t, k + 1, "(")) k = skip_parens(k + 1);
      if (!from || !is_symbol(t, k, ",")) break;
      ++k;
    }
  }
  return walk;
}

}  // namespace

// Parts are joined without quotes, so a dot inside a part looks like a separator.
std::string join_relation_name(const RelationName& name) {
  std::string out;
  for (const std::string& part : name) {
    if (!out.empty()) out.push_back('.');
    out += part;
  }
  return out;
}

Result<std::vector<RelationName>> check_read_only_statement(DatabaseEngine engine,
                                                            std::string_view sql) {
  const std::string_view text = trim(sql);
  if (text.empty()) return std::unexpected(rejected("The query is empty."));
  // Measured after trimming, so blanks around the query do not count; exactly 65536 bytes still
  // pass.
  if (text.size() > 65536) return std::unexpected(rejected("The query is longer than 64 KB."));
  Result<Walk> walked = [&]() -> Result<Walk> {
    // The copy gives pg_query_parse the terminated string it needs; `text` is only a view into
    // `sql`.
    if (engine == DatabaseEngine::kPostgres) return check_postgres(std::string(text));
    const bool tsql = engine == DatabaseEngine::kSqlServer;
    NUVRA_TRY_LET(std::vector<Token> tokens, tokenize(text, tsql));
    return check_tokens(tokens, tsql);
  }();
  if (!walked) return std::unexpected(walked.error());
  std::vector<RelationName> out;
  for (RelationName& name : walked->relations) {
    if (name.size() == 1 && walked->ctes.contains(ascii_lowercase(name[0]))) continue;
    if (engine == DatabaseEngine::kPostgres && name.size() == 1 &&
        walked->ctes.contains(lowercase_unicode(name[0]))) {
      continue;
    }
    out.push_back(std::move(name));
  }
  // std::unique removes only equal neighbours, so the sort has to come first. The comparison keeps
  // case, so Orders and orders remain two entries.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> blocked_function_violation(std::string_view name) {
  // Entries must be in lower case, since the name is lowered before the lookup. The whole name has
  // to match: PG_READ_FILE is refused, pg_read_file_safe is not.
  static const std::set<std::string, std::less<>> blocked = {
      "pg_read_file", "pg_read_binary_file", "pg_ls_dir", "pg_stat_file", "pg_ls_logdir",
      "pg_ls_waldir", "pg_ls_tmpdir", "pg_ls_archive_statusdir", "lo_import", "lo_export",
      "lo_get", "lo_open", "lo_from_bytea", "dblink", "dblink_exec", "dblink_connect",
      "dblink_connect_u", "dblink_send_query", "set_config", "pg_terminate_backend",
      "pg_cancel_backend", "pg_reload_conf", "pg_rotate_logfile", "pg_promote", "pg_switch_wal",
      "pg_create_restore_point", "pg_advisory_lock", "pg_advisory_xact_lock",
      "pg_advisory_lock_shared", "pg_try_advisory_lock", "query_to_xml",
      "query_to_xml_and_xmlschema", "cursor_to_xml", "table_to_xml", "load_file", "sys_exec",
      "sys_eval", "get_lock", "release_lock", "release_all_locks", "openrowset",
      "opendatasource", "openquery", "fn_get_audit_file", "fn_xe_file_target_read_file",
      "fn_trace_gettable"};
  const std::string lowered = lowercase_unicode(name);
  if (!blocked.contains(lowered)) return std::nullopt;
  return lowered +
         "() is not allowed: it reads server files, reaches other servers or changes session "
         "settings.";
}

bool is_system_schema(std::string_view schema) {
  const std::string s = ascii_lowercase(schema);
  // The underscore in the prefix matters: pg_toast is a system schema, pgx is not.
  return s == "information_schema" || s == "pg_catalog" || s == "mysql" ||
         s == "performance_schema" || s == "sys" || s.starts_with("pg_");
}

// Stops at the first name that matches no entry, so with an empty `allowed` the first name comes
// back. A name with too many parts never gets a `table` and fails, as a.b.c.d does.
std::string find_table_outside_scope(DatabaseEngine engine,
                                     const std::vector<RelationName>& relations,
                                     const std::vector<std::string>& allowed,
                                     std::string_view database_name) {
  // PostgreSQL's parser has already folded unquoted names, so an exact comparison keeps a quoted
  // "Orders" apart from orders. The other engines ignore ASCII case.
  const bool folded = engine != DatabaseEngine::kPostgres;
  const auto same = [&](std::string_view a, std::string_view b) {
    return folded ? ascii_lowercase(a) == ascii_lowercase(b) : a == b;
  };
  for (const RelationName& name : relations) {
    bool pass = false;
    if (engine == DatabaseEngine::kMysql || engine == DatabaseEngine::kMariadb) {
      std::optional<std::string_view> table;
      if (name.size() == 1) table = name[0];
      // The part before the table is a database here, so db.orders can pass only if db is
      // database_name. Three parts never pass.
      if (name.size() == 2 && same(name[0], database_name)) table = name[1];
      if (table) {
        for (const std::string& entry : allowed) pass = pass || same(entry, *table);
      }
    } else {
      std::optional<std::string_view> schema;
      std::optional<std::string_view> table;
      if (name.size() == 1) table = name[0];
      if (name.size() == 2) {
        schema = name[0];
        table = name[1];
      }
      if (name.size() == 3 && same(name[0], database_name)) {
        schema = name[1];
        table = name[2];
      }
      // A system schema fails even when the table is listed: pg_catalog.pg_class is refused with
      // "pg_class" in `allowed`.
      if (table && !(schema && is_system_schema(*schema))) {
        for (const std::string& entry : allowed) {
          const std::size_t dot = entry.find('.');
          if (dot == std::string::npos) {
            pass = pass || same(entry, *table);
            continue;
          }
          const std::string_view entry_schema = std::string_view(entry).substr(0, dot);
          const std::string_view entry_table = std::string_view(entry).substr(dot + 1);
          // A name without a schema needs only the table to match. With "public.orders" allowed,
          // orders and public.orders pass, and sales.orders fails.
          pass = pass || (same(entry_table, *table) && (!schema || same(entry_schema, *schema)));
        }
      }
    }
    if (!pass) return join_relation_name(name);
  }
  return {};
}

}  // namespace nuvra::domain::connectors::database

// Statement and scope checks.
#include "domain/connectors/database/statement_check.h"

#include <pg_query.h>

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "domain/connectors/database/database_errors.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;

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

Error rejected(std::string_view message) {
  return Error(database_error("database_statement_rejected", message));
}

struct Walk {
  std::vector<RelationName> relations;
  std::set<std::string> ctes;
  std::optional<std::string_view> refusal;
};

// PostgreSQL: the parse tree as libpg_query gives it in JSON. Statement nodes are the keys
// ending in "Stmt"; of them only SelectStmt is a read.
void walk_node(const bj::value& node, Walk& walk);

void walk_select(const bj::object& select, Walk& walk) {
  if (walk.refusal) return;
  if (const bj::value* locking = select.if_contains("lockingClause");
      locking && locking->is_array() && !locking->as_array().empty()) {
    walk.refusal = kLocking;
    return;
  }
  if (select.contains("intoClause")) {
    walk.refusal = kInto;
    return;
  }
  if (const bj::value* with = select.if_contains("withClause"); with && with->is_object()) {
    if (const bj::value* ctes = with->as_object().if_contains("ctes"); ctes && ctes->is_array()) {
      for (const bj::value& cte : ctes->as_array()) {
        const bj::value* inner =
            cte.is_object() ? cte.as_object().if_contains("CommonTableExpr") : nullptr;
        const bj::value* name =
            inner && inner->is_object() ? inner->as_object().if_contains("ctename") : nullptr;
        if (name && name->is_string()) walk.ctes.insert(lowercase_unicode(name->as_string()));
      }
    }
  }
  // Set operations keep their sides as bare SelectStmt bodies.
  for (std::string_view side : {"larg", "rarg"}) {
    if (const bj::value* s = select.if_contains(side); s && s->is_object()) {
      walk_select(s->as_object(), walk);
    }
  }
  for (const auto& member : select) {
    if (member.key() == "larg" || member.key() == "rarg") continue;
    walk_node(member.value(), walk);
    if (walk.refusal) return;
  }
}

void walk_node(const bj::value& node, Walk& walk) {
  if (walk.refusal) return;
  if (const bj::array* list = node.if_array()) {
    for (const bj::value& item : *list) {
      walk_node(item, walk);
      if (walk.refusal) return;
    }
    return;
  }
  const bj::object* object = node.if_object();
  if (object == nullptr) return;
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    if (key == "SelectStmt" && member.value().is_object()) {
      walk_select(member.value().as_object(), walk);
    } else if (key.ends_with("Stmt")) {
      walk.refusal = kOnlyRead;
    } else if (key == "RangeVar" && member.value().is_object()) {
      const bj::object& range = member.value().as_object();
      RelationName name;
      for (std::string_view part : {"catalogname", "schemaname", "relname"}) {
        if (const bj::value* v = range.if_contains(part); v && v->is_string()) {
          name.emplace_back(v->as_string());
        }
      }
      if (!name.empty()) walk.relations.push_back(std::move(name));
    } else {
      walk_node(member.value(), walk);
    }
    if (walk.refusal) return;
  }
}

Result<Walk> check_postgres(const std::string& sql) {
  PgQueryParseResult parsed = pg_query_parse(sql.c_str());
  if (parsed.error != nullptr) {
    std::string message = parsed.error->message != nullptr ? parsed.error->message : "";
    pg_query_free_parse_result(parsed);
    return std::unexpected(
        rejected("The query could not be read: " + std::string(truncate_chars(message, 300))));
  }
  boost::system::error_code ec;
  const bj::value tree = bj::parse(parsed.parse_tree != nullptr ? parsed.parse_tree : "", ec);
  pg_query_free_parse_result(parsed);
  const bj::value* stmts =
      !ec && tree.is_object() ? tree.as_object().if_contains("stmts") : nullptr;
  if (stmts == nullptr || !stmts->is_array() || stmts->as_array().size() != 1) {
    return std::unexpected(rejected(kOneStatement));
  }
  const bj::value* raw = stmts->as_array()[0].is_object()
                             ? stmts->as_array()[0].as_object().if_contains("stmt")
                             : nullptr;
  const bj::object* top = raw ? raw->if_object() : nullptr;
  if (top == nullptr || top->size() != 1) return std::unexpected(rejected(kOneStatement));
  Walk walk;
  const auto& [kind, body] = *top->begin();
  if (kind == "ExplainStmt" && body.is_object()) {
    const bj::object& explain = body.as_object();
    if (const bj::value* options = explain.if_contains("options"); options && options->is_array()) {
      for (const bj::value& option : options->as_array()) {
        const bj::value* def =
            option.is_object() ? option.as_object().if_contains("DefElem") : nullptr;
        const bj::value* name =
            def && def->is_object() ? def->as_object().if_contains("defname") : nullptr;
        if (name && name->is_string() && ascii_lowercase(name->as_string()) == "analyze") {
          return std::unexpected(rejected(kAnalyze));
        }
      }
    }
    const bj::value* query = explain.if_contains("query");
    const bj::object* inner = query ? query->if_object() : nullptr;
    if (inner == nullptr || !inner->contains("SelectStmt")) {
      return std::unexpected(rejected(kExplainQuery));
    }
    walk_node(*query, walk);
  } else if (kind == "SelectStmt") {
    walk_node(*raw, walk);
  } else {
    return std::unexpected(rejected(kOnlyRead));
  }
  if (walk.refusal) return std::unexpected(rejected(*walk.refusal));
  return walk;
}

// MariaDB/MySQL and T-SQL: tokens, with strings, quoted identifiers and comments understood.
enum class TokenKind { kWord, kQuoted, kString, kNumber, kSymbol };
struct Token {
  TokenKind kind;
  std::string text;  // words upper-cased in `upper`, identifiers without quotes in `text`
  std::string upper;
};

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

bool is_word(const std::vector<Token>& t, std::size_t i, std::string_view word) {
  return i < t.size() && t[i].kind == TokenKind::kWord && t[i].upper == word;
}
bool is_symbol(const std::vector<Token>& t, std::size_t i, std::string_view s) {
  return i < t.size() && t[i].kind == TokenKind::kSymbol && t[i].text == s;
}

// Words that end a table list or cannot be a table's alias.
bool clause_word(std::string_view upper) {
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
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (is_symbol(t, i, ";")) ++statements;
  }
  if (t.empty() || statements != 1) return std::unexpected(rejected(kOneStatement));
  Walk walk;
  std::size_t start = 0;
  while (is_symbol(t, start, "(")) ++start;
  if (is_word(t, start, "EXPLAIN") || is_word(t, start, "DESCRIBE") || is_word(t, start, "DESC")) {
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
    start = k;
  } else if (!is_word(t, start, "SELECT") && !is_word(t, start, "WITH") &&
             !is_word(t, start, "VALUES") && !is_word(t, start, "TABLE")) {
    return std::unexpected(rejected(kOnlyRead));
  }
  static const std::set<std::string, std::less<>> writes = {
      "INSERT",     "UPDATE",     "DELETE",         "REPLACE", "CREATE",  "DROP",    "ALTER",
      "TRUNCATE",   "GRANT",      "REVOKE",         "SET",     "CALL",    "EXEC",    "EXECUTE",
      "MERGE",      "LOAD",       "HANDLER",        "RENAME",  "DECLARE", "OUTFILE", "DUMPFILE",
      "PREPARE",    "DEALLOCATE", "SHUTDOWN",       "KILL",    "BACKUP",  "RESTORE", "BULK",
      "OPENROWSET", "OPENQUERY",  "OPENDATASOURCE", "WAITFOR", "USE",     "COMMIT",  "ROLLBACK",
      "BEGIN",      "SAVEPOINT"};
  for (std::size_t i = start; i < t.size(); ++i) {
    if (t[i].kind != TokenKind::kWord) continue;
    const std::string& w = t[i].upper;
    const bool call = is_symbol(t, i + 1, "(");
    if (w == "FOR" && (is_word(t, i + 1, "UPDATE") || is_word(t, i + 1, "SHARE"))) {
      return std::unexpected(rejected(kLocking));
    }
    if (w == "LOCK" && is_word(t, i + 1, "IN")) return std::unexpected(rejected(kLocking));
    if (tsql && (w == "UPDLOCK" || w == "XLOCK" || w == "HOLDLOCK" || w == "TABLOCKX")) {
      return std::unexpected(rejected(kLocking));
    }
    if (w == "INTO") return std::unexpected(rejected(kInto));
    // A name followed by "(" is a function call (REPLACE(...), LEFT(...)), not a statement.
    if (!call && writes.contains(w)) {
      // T-SQL's "FOR XML"/"FOR JSON" and MariaDB's "SET" inside "CHARACTER SET" are reads.
      if (w == "SET" && i > 0 && t[i - 1].kind == TokenKind::kWord &&
          (t[i - 1].upper == "CHARACTER" || t[i - 1].upper == "CHARSET")) {
        continue;
      }
      if ((w == "USE" || w == "FORCE") && i + 1 < t.size() &&
          (is_word(t, i + 1, "INDEX") || is_word(t, i + 1, "KEY"))) {
        continue;
      }
      return std::unexpected(rejected(kOnlyRead));
    }
  }
  // Common table expressions: WITH [RECURSIVE] name [(cols)] AS (...), name AS (...)
  const auto skip_parens = [&](std::size_t k) {
    int depth = 0;
    for (; k < t.size(); ++k) {
      if (is_symbol(t, k, "(")) ++depth;
      if (is_symbol(t, k, ")") && --depth == 0) return k + 1;
    }
    return k;
  };
  for (std::size_t i = start; i < t.size(); ++i) {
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
      if (is_word(t, k, "AS")) ++k;
      if (k < t.size() && (t[k].kind == TokenKind::kQuoted ||
                           (t[k].kind == TokenKind::kWord && !clause_word(t[k].upper)))) {
        ++k;
      }
      if (tsql && is_word(t, k, "WITH") && is_symbol(t, k + 1, "(")) k = skip_parens(k + 1);
      if (!from || !is_symbol(t, k, ",")) break;
      ++k;
    }
  }
  return walk;
}

}  // namespace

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
  if (text.size() > 65536) return std::unexpected(rejected("The query is longer than 64 KB."));
  Result<Walk> walked = [&]() -> Result<Walk> {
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
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_system_schema(std::string_view schema) {
  const std::string s = ascii_lowercase(schema);
  return s == "information_schema" || s == "pg_catalog" || s == "mysql" ||
         s == "performance_schema" || s == "sys" || s.starts_with("pg_");
}

std::string find_table_outside_scope(DatabaseEngine engine,
                                     const std::vector<RelationName>& relations,
                                     const std::vector<std::string>& allowed,
                                     std::string_view database_name) {
  const bool folded = engine != DatabaseEngine::kPostgres;
  const auto same = [&](std::string_view a, std::string_view b) {
    return folded ? ascii_lowercase(a) == ascii_lowercase(b) : a == b;
  };
  for (const RelationName& name : relations) {
    bool pass = false;
    if (engine == DatabaseEngine::kMysql || engine == DatabaseEngine::kMariadb) {
      std::optional<std::string_view> table;
      if (name.size() == 1) table = name[0];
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
      if (table && !(schema && is_system_schema(*schema))) {
        for (const std::string& entry : allowed) {
          const std::size_t dot = entry.find('.');
          if (dot == std::string::npos) {
            pass = pass || same(entry, *table);
            continue;
          }
          const std::string_view entry_schema = std::string_view(entry).substr(0, dot);
          const std::string_view entry_table = std::string_view(entry).substr(dot + 1);
          pass = pass || (same(entry_table, *table) && (!schema || same(entry_schema, *schema)));
        }
      }
    }
    if (!pass) return join_relation_name(name);
  }
  return {};
}

}  // namespace nuvra::domain::connectors::database

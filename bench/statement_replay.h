// A baseline of "the same statements by hand": the statements one call issues on a connection
// are recorded once with their bound values (SQLite's trace, the expanded text aligned with the
// original), and replayed later through the same prepared-statement cache with the same values,
// only the ids the call generated (a 32-hex or UUID tail) made fresh each time so that inserts
// stay inserts.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace bench_replay {

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

struct Recorded {
  std::string sql;            // as the caller prepared it
  std::vector<Value> values;  // by parameter position
  // Per value: empty, or the prefix of a generated id whose unique tail the replay renews,
  // with the id's number among the recorded ids (the same id, the same number).
  std::vector<std::string> renew;
  std::vector<std::uint64_t> renew_index;
  // Per value: whether its text holds the id of a named row (see mark_named).
  std::vector<std::uint8_t> named;
};

namespace detail {

inline std::size_t skip_quoted(std::string_view s, std::size_t i) {
  const char q = s[i++];
  while (i < s.size()) {
    if (s[i] == q) {
      if (i + 1 < s.size() && s[i + 1] == q) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return i;
}

// Reads the literal sqlite3_expanded_sql wrote for one parameter at `e[j]`.
inline Value read_literal(std::string_view e, std::size_t& j) {
  if (e.substr(j, 4) == "NULL") {
    j += 4;
    return std::monostate{};
  }
  if (e[j] == '\'') {
    std::string out;
    ++j;
    while (j < e.size()) {
      if (e[j] == '\'') {
        if (j + 1 < e.size() && e[j + 1] == '\'') {
          out.push_back('\'');
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      out.push_back(e[j++]);
    }
    return out;
  }
  const std::size_t start = j;
  bool real = false;
  while (j < e.size() && (std::isdigit(static_cast<unsigned char>(e[j])) || e[j] == '-' ||
                          e[j] == '+' || e[j] == '.' || e[j] == 'e' || e[j] == 'E')) {
    real |= e[j] == '.' || e[j] == 'e' || e[j] == 'E';
    ++j;
  }
  const std::string text(e.substr(start, j - start));
  if (real) return std::stod(text);
  return static_cast<std::int64_t>(std::stoll(text));
}

// Walks the original text and the expanded one together; each "?N" of the original stands
// where the expanded text has a literal.
inline bool align(std::string_view u, std::string_view e, std::vector<Value>& values) {
  std::size_t i = 0, j = 0;
  while (i < u.size()) {
    if (u[i] == '\'' || u[i] == '"') {
      const std::size_t end = skip_quoted(u, i);
      if (e.substr(j, end - i) != u.substr(i, end - i)) return false;
      j += end - i;
      i = end;
      continue;
    }
    if (u[i] == '?') {
      ++i;
      std::size_t n = 0;
      bool numbered = false;
      while (i < u.size() && std::isdigit(static_cast<unsigned char>(u[i]))) {
        n = n * 10 + static_cast<std::size_t>(u[i++] - '0');
        numbered = true;
      }
      if (!numbered) n = values.size() + 1;
      Value v = read_literal(e, j);
      if (values.size() < n) values.resize(n);
      values[n - 1] = std::move(v);
      continue;
    }
    if (j >= e.size() || e[j] != u[i]) return false;
    ++i;
    ++j;
  }
  return j == e.size();
}

inline bool is_hex_tail(std::string_view s) {
  if (s.size() < 32) return false;
  for (char c : s.substr(s.size() - 32))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "<prefix><UUID>": the 36 characters 8-4-4-4-12 of hex digits and dashes at the end.
inline bool is_uuid_tail(std::string_view s) {
  if (s.size() < 36) return false;
  const std::string_view u = s.substr(s.size() - 36);
  for (std::size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? u[i] != '-' : !std::isxdigit(static_cast<unsigned char>(u[i]))) return false;
  }
  return true;
}

struct Sink {
  std::vector<Recorded>* out;
  bool failed = false;
};

inline int trace_statement(unsigned, void* ctx, void* p, void* x) {
  auto* s = static_cast<Sink*>(ctx);
  const char* original = static_cast<const char*>(x);
  if (original == nullptr || std::string_view(original).starts_with("--")) return 0;
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  char* expanded = sqlite3_expanded_sql(stmt);
  Recorded r{original, {}, {}};
  if (expanded == nullptr || !align(original, expanded, r.values)) s->failed = true;
  sqlite3_free(expanded);
  s->out->push_back(std::move(r));
  return 0;
}

// Marks the values a replay renews (see record); a text in `kept` stays as it is (an id of a
// row every replay works on, shaped like a generated one).
inline void mark_renewals(std::vector<Recorded>& out, const std::vector<std::string>& ids,
                          const std::vector<std::string>& kept = {}) {
  std::vector<std::string> seen;
  auto index_of = [&](const std::string& text) -> std::uint64_t {
    for (std::size_t k = 0; k < seen.size(); ++k)
      if (seen[k] == text) return k;
    seen.push_back(text);
    return seen.size() - 1;
  };
  for (auto& r : out) {
    r.renew.resize(r.values.size());
    r.renew_index.resize(r.values.size());
    for (std::size_t k = 0; k < r.values.size(); ++k) {
      const auto* text = std::get_if<std::string>(&r.values[k]);
      if (text == nullptr) continue;
      bool named = false;
      // A text that holds a chosen id (an idempotency key made from the run id) is renewed
      // whole, as the id is.
      for (const auto& id : ids) named |= text->find(id) != std::string::npos;
      const bool keep = std::find(kept.begin(), kept.end(), *text) != kept.end();
      if (keep)
        continue;
      else if (named)
        r.renew[k] = *text + "-";
      else if (is_uuid_tail(*text))
        r.renew[k] = text->substr(0, text->size() - 36);
      else if (is_hex_tail(*text))
        r.renew[k] = text->substr(0, text->size() - 32);
      if (!r.renew[k].empty()) r.renew_index[k] = index_of(*text);
    }
  }
}

}  // namespace detail

// Records the top-level statements `call` runs on `c` (trigger bodies are the schema's own
// work and run again by themselves). `ids` names values to renew on replay: texts the caller
// chose (a run id) and texts holding them, besides generated "<prefix><32 hex>" and
// "<prefix><UUID>" ids, found by their shape.
template <class Call>
bool record(nuvra::storage::Connection& c, Call&& call, std::vector<Recorded>& out,
            const std::vector<std::string>& ids) {
  detail::Sink sink{&out};
  sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, detail::trace_statement, &sink);
  const bool ok = call();
  sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
  if (!ok || sink.failed) return false;
  detail::mark_renewals(out, ids);
  return true;
}

// The same for a `call` that opens its own connections to `path` (the engine or runner under
// test does): a few connections are traced and handed back to the process's idle list first,
// so that the call's opens get them. `changes` is the number of rows the call changed on them,
// for the caller to check a replay against: a call that reached past the traced connections
// would leave a recording that changes fewer rows.
template <class Call>
bool record_pooled(const std::filesystem::path& path, Call&& call, std::vector<Recorded>& out,
                   const std::vector<std::string>& ids, std::int64_t& changes,
                   const std::vector<std::string>& kept = {}) {
  constexpr std::size_t kTraced = 4;
  // Lives on if a traced connection cannot be found again, since its trace points here.
  auto* sink = new detail::Sink{&out};
  std::vector<sqlite3*> traced;
  std::vector<std::int64_t> before;
  {
    std::vector<nuvra::storage::Connection> held;
    for (std::size_t i = 0; i < kTraced; ++i) {
      auto c = nuvra::storage::open_configured_database(path);
      if (!c) return false;
      held.push_back(std::move(*c));
    }
    for (auto& c : held) {
      sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, detail::trace_statement, sink);
      traced.push_back(c.handle());
      before.push_back(sqlite3_total_changes64(c.handle()));
    }
  }
  const bool ok = call();
  changes = 0;
  std::size_t found = 0;
  {
    // The pool keeps at most eight idle connections; the traced ones are among them.
    std::vector<nuvra::storage::Connection> held;
    for (int i = 0; i < 12 && found < kTraced; ++i) {
      auto c = nuvra::storage::open_configured_database(path);
      if (!c) break;
      for (std::size_t k = 0; k < traced.size(); ++k) {
        if (traced[k] != c->handle()) continue;
        sqlite3_trace_v2(c->handle(), 0, nullptr, nullptr);
        changes += sqlite3_total_changes64(c->handle()) - before[k];
        traced[k] = nullptr;
        ++found;
      }
      held.push_back(std::move(*c));
    }
  }
  if (found < kTraced) {
    std::fprintf(stderr, "record_pooled: %zu of the traced connections are gone\n",
                 kTraced - found);
    return false;
  }
  const bool sound = ok && !sink->failed;
  delete sink;
  if (!sound) return false;
  detail::mark_renewals(out, ids, kept);
  return true;
}

// Marks the values that hold one of `names`: ids of rows the recorded call worked on (the run it
// finished) that a replay points at rows of its own, given to replay as `fresh` in the same
// order. Such a value is rewritten, not renewed.
inline void mark_named(std::vector<Recorded>& statements, const std::vector<std::string>& names) {
  for (auto& r : statements) {
    r.named.assign(r.values.size(), 0);
    for (std::size_t k = 0; k < r.values.size(); ++k) {
      const auto* text = std::get_if<std::string>(&r.values[k]);
      if (text == nullptr) continue;
      for (const auto& name : names) r.named[k] |= text->find(name) != std::string::npos;
    }
  }
}

namespace detail {

// `text` with every `names[i]` in it replaced by `fresh[i]`.
inline std::string rename(std::string text, const std::vector<std::string>& names,
                          const std::vector<std::string>& fresh) {
  for (std::size_t n = 0; n < names.size(); ++n) {
    for (std::size_t at = text.find(names[n]); at != std::string::npos;
         at = text.find(names[n], at + fresh[n].size())) {
      text.replace(at, names[n].size(), fresh[n]);
    }
  }
  return text;
}

}  // namespace detail

// Rows changed on `c` by `call`.
template <class Call>
std::int64_t changes_of(nuvra::storage::Connection& c, Call&& call) {
  const auto before = sqlite3_total_changes64(c.handle());
  call();
  return sqlite3_total_changes64(c.handle()) - before;
}

// One replay: every recorded statement prepared through the cache, bound and stepped to its
// end; generated ids get the `round`'s tail, the same id the same tail within one replay; a
// value marked by mark_named has `names` in it replaced by the round's `fresh` rows.
inline bool replay(nuvra::storage::Connection& c, const std::vector<Recorded>& statements,
                   std::uint64_t round, const std::vector<std::string>& names = {},
                   const std::vector<std::string>& fresh = {}) {
  for (const auto& r : statements) {
    auto st = c.prepare(r.sql);
    if (!st) return false;
    sqlite3_stmt* h = st->handle();
    for (std::size_t k = 0; k < r.values.size(); ++k) {
      const int at = static_cast<int>(k + 1);
      const Value& v = r.values[k];
      int rc = SQLITE_OK;
      if (!fresh.empty() && k < r.named.size() && r.named[k] != 0) {
        const std::string text = detail::rename(std::get<std::string>(v), names, fresh);
        rc = sqlite3_bind_text(h, at, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
      } else if (!r.renew[k].empty()) {
        const std::string fresh =
            fmt::format("{}{:016x}{:016x}", r.renew[k], round, r.renew_index[k]);
        rc = sqlite3_bind_text(h, at, fresh.data(), static_cast<int>(fresh.size()),
                               SQLITE_TRANSIENT);
      } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(h, at, *i);
      } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(h, at, *d);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text(h, at, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
      } else {
        rc = sqlite3_bind_null(h, at);
      }
      if (rc != SQLITE_OK) return false;
    }
    int rc;
    while ((rc = sqlite3_step(h)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      std::fprintf(stderr, "replay failed: %s: %s\n", sqlite3_errmsg(c.handle()), r.sql.c_str());
      if (!sqlite3_get_autocommit(c.handle())) (void)c.exec("ROLLBACK");
      return false;
    }
  }
  return true;
}

// The floor of a `call` that opens its own connections to `path`: its statements, recorded
// from one call and replayed once on `c` (round 1 of `round`), kept only when that replay
// changed as many rows as the call did; otherwise what differs goes to stderr and nothing is
// returned. `what` names the call in the lines printed.
template <class Call>
std::optional<std::vector<Recorded>> checked_floor(nuvra::storage::Connection& c,
                                                   const std::filesystem::path& path,
                                                   Call&& call, const std::vector<std::string>& ids,
                                                   const char* what, std::uint64_t& round) {
  std::vector<Recorded> statements;
  std::int64_t call_changes = 0;
  if (!record_pooled(path, call, statements, ids, call_changes)) {
    std::fprintf(stderr, "recording one %s failed\n", what);
    return std::nullopt;
  }
  const auto before = sqlite3_total_changes64(c.handle());
  const bool replayed = replay(c, statements, ++round);
  const auto hand_changes = sqlite3_total_changes64(c.handle()) - before;
  if (!replayed || hand_changes != call_changes || call_changes == 0) {
    std::fprintf(stderr, "the replay changed %lld rows, the %s %lld\n",
                 static_cast<long long>(hand_changes), what, static_cast<long long>(call_changes));
    return std::nullopt;
  }
  std::printf("%s: %zu statements, %lld rows changed\n", what, statements.size(),
              static_cast<long long>(call_changes));
  return statements;
}

}  // namespace bench_replay

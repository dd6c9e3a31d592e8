// Binding a statement's parameters ?1.. in order from texts, optional texts (NULL when none)
// and JSON values (their compact text), for the company stores' hand-written statements.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/json_writer.h"

namespace nuvra::domain::company {

struct TextBind {
  std::optional<std::string> text;
  TextBind(std::string_view v) : text(std::string(v)) {}           // NOLINT: implicit
  TextBind(const std::string& v) : text(v) {}                      // NOLINT: implicit
  TextBind(const char* v) : text(std::string(v)) {}                // NOLINT: implicit
  TextBind(const std::optional<std::string>& v) : text(v) {}       // NOLINT: implicit
  TextBind(std::nullopt_t) {}                                      // NOLINT: implicit
  TextBind(const boost::json::value& v) : text(json::write(v)) {}  // NOLINT: implicit
  TextBind(const std::optional<boost::json::value>& v) {           // NOLINT: implicit
    if (v) text = json::write(*v);
  }
};

inline Status bind_texts(storage::Statement& statement, std::initializer_list<TextBind> binds) {
  int index = 1;
  for (const TextBind& b : binds)
    NUVRA_TRY(storage::bind_optional_text(statement, index++, b.text));
  return ok();
}

// Prepares, binds and runs one statement; a failure carries `failure` before its cause.
inline Status run_bound(storage::Connection& c, std::string_view sql,
                        std::initializer_list<TextBind> binds, std::string_view failure) {
  Status done = [&]() -> Status {
    NUVRA_TRY_LET(storage::Statement s, c.prepare(sql));
    NUVRA_TRY(bind_texts(s, binds));
    return s.run();
  }();
  if (!done) return fail(done.error().with_prefix(failure));
  return ok();
}

}  // namespace nuvra::domain::company

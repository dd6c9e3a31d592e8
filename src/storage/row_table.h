// A declarative column table per row type: each column names its SQL column, the struct member
// and how it is stored; the select list, the row reader and the binds all come from the table,
// so a row's fields are written out once.
//
//   const storage::RowTable<Lease> kLeaseRows("execution_leases", {
//       storage::column<&Lease::worker_instance_id>("worker_instance_id"),
//       storage::column<&Lease::pid>("pid"),
//   });
//
// Member types decide the kind: std::string (NULL refused), std::optional<std::string>,
// std::int64_t (integer refused otherwise), std::optional<std::int64_t>, bool (0 or 1),
// boost::json::value and std::optional<boost::json::value> (JSON text, refused when it does not
// parse). json_or_empty_object() and enumerated() add the lenient JSON and stored-name enums.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::storage {

template <class Row>
struct ColumnSpec {
  std::string_view name;
  // Reads column `index` (named `name`) of the current row into the member.
  Status (*read)(const Statement& statement, int index, std::string_view name, Row& row);
  Status (*bind)(Statement& statement, int index, const Row& row);
};

namespace row_detail {

template <class T>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <auto Member>
using RowOf = typename MemberOf<decltype(Member)>::Class;
template <auto Member>
using TypeOf = typename MemberOf<decltype(Member)>::Type;

// Out of line so that the JSON reader and writer stay out of this header.
Result<boost::json::value> read_json(const Statement& statement, int index, std::string_view name);
Result<boost::json::value> read_json_or_empty_object(const Statement& statement, int index,
                                                     std::string_view name);
Status bind_json(Statement& statement, int index, const boost::json::value& value);
void assign_json(boost::json::value& target, boost::json::value&& value);
void assign_json(std::optional<boost::json::value>& target, boost::json::value&& value);

Result<std::string> read_text(const Statement& statement, int index, std::string_view name);
Result<std::int64_t> read_int64(const Statement& statement, int index, std::string_view name);

}  // namespace row_detail

// A column whose kind follows from the member's type (see the file comment).
template <auto Member>
ColumnSpec<row_detail::RowOf<Member>> column(std::string_view name) {
  using Row = row_detail::RowOf<Member>;
  using M = row_detail::TypeOf<Member>;
  ColumnSpec<Row> spec{name, nullptr, nullptr};
  if constexpr (std::is_same_v<M, std::string>) {
    spec.read = [](const Statement& s, int i, std::string_view n, Row& row) -> Status {
      NUVRA_TRY_ASSIGN(row.*Member, row_detail::read_text(s, i, n));
      return ok();
    };
    spec.bind = [](Statement& s, int i, const Row& row) { return s.bind_text(i, row.*Member); };
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    spec.read = [](const Statement& s, int i, std::string_view, Row& row) -> Status {
      row.*Member = optional_text(s, i);
      return ok();
    };
    spec.bind = [](Statement& s, int i, const Row& row) {
      return bind_optional_text(s, i, row.*Member);
    };
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    spec.read = [](const Statement& s, int i, std::string_view n, Row& row) -> Status {
      NUVRA_TRY_ASSIGN(row.*Member, row_detail::read_int64(s, i, n));
      return ok();
    };
    spec.bind = [](Statement& s, int i, const Row& row) { return s.bind_int64(i, row.*Member); };
  } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
    spec.read = [](const Statement& s, int i, std::string_view, Row& row) -> Status {
      row.*Member = optional_int64(s, i);
      return ok();
    };
    spec.bind = [](Statement& s, int i, const Row& row) {
      return bind_optional_int64(s, i, row.*Member);
    };
  } else if constexpr (std::is_same_v<M, bool>) {
    spec.read = [](const Statement& s, int i, std::string_view n, Row& row) -> Status {
      NUVRA_TRY_LET(std::int64_t v, row_detail::read_int64(s, i, n));
      row.*Member = v != 0;
      return ok();
    };
    spec.bind = [](Statement& s, int i, const Row& row) {
      return s.bind_int64(i, row.*Member ? 1 : 0);
    };
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    spec.read = [](const Statement& s, int i, std::string_view n, Row& row) -> Status {
      NUVRA_TRY_LET(auto v, row_detail::read_json(s, i, n));
      row_detail::assign_json(row.*Member, std::move(v));
      return ok();
    };
    spec.bind = [](Statement& s, int i, const Row& row) {
      return row_detail::bind_json(s, i, row.*Member);
    };
  } else if constexpr (std::is_same_v<M, std::optional<boost::json::value>>) {
    spec.read = [](const Statement& s, int i, std::string_view n, Row& row) -> Status {
      if (s.column_is_null(i)) {
        row.*Member = std::nullopt;
        return ok();
      }
      NUVRA_TRY_LET(auto v, row_detail::read_json(s, i, n));
      row_detail::assign_json(row.*Member, std::move(v));
      return ok();
    };
    spec.bind = [](Statement& s, int i, const Row& row) -> Status {
      if (!(row.*Member)) return s.bind_null(i);
      return row_detail::bind_json(s, i, *(row.*Member));
    };
  } else {
    static_assert(sizeof(M) == 0, "no column kind for this member type");
  }
  return spec;
}

// A JSON text column read leniently: text that does not parse reads as an empty object.
template <auto Member>
ColumnSpec<row_detail::RowOf<Member>> json_or_empty_object(std::string_view name) {
  using Row = row_detail::RowOf<Member>;
  return {
      name,
      [](const Statement& s, int i, std::string_view n, Row& row) -> Status {
        NUVRA_TRY_LET(auto v, row_detail::read_json_or_empty_object(s, i, n));
        row_detail::assign_json(row.*Member, std::move(v));
        return ok();
      },
      [](Statement& s, int i, const Row& row) { return row_detail::bind_json(s, i, row.*Member); }};
}

// An enum stored by name: Parse(text) -> Result<E> (its error is the row's), Name(E) -> text.
template <auto Member, auto Parse, auto Name>
ColumnSpec<row_detail::RowOf<Member>> enumerated(std::string_view name) {
  using Row = row_detail::RowOf<Member>;
  return {name,
          [](const Statement& s, int i, std::string_view n, Row& row) -> Status {
            NUVRA_TRY_LET(std::string text, row_detail::read_text(s, i, n));
            NUVRA_TRY_ASSIGN(row.*Member, Parse(text));
            return ok();
          },
          [](Statement& s, int i, const Row& row) { return s.bind_text(i, Name(row.*Member)); }};
}

template <class Row>
class RowTable {
 public:
  RowTable(std::string_view table, std::initializer_list<ColumnSpec<Row>> columns)
      : table_(table), columns_(columns) {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) {
        names_ += ", ";
        placeholders_ += ", ";
      }
      names_ += columns_[i].name;
      placeholders_ += fmt::format("?{}", i + 1);
    }
  }

  std::string_view table() const { return table_; }
  int size() const { return static_cast<int>(columns_.size()); }

  // The columns in table order, each under "<alias>." when an alias is given.
  std::string select_list(std::string_view alias = {}) const {
    if (alias.empty()) return names_;
    std::string out;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("{}.{}", alias, columns_[i].name);
    }
    return out;
  }

  // "INSERT INTO <table> (<columns>) VALUES (?1, ...)" followed by `tail` (an ON CONFLICT).
  std::string insert_sql(std::string_view tail = {}) const {
    std::string out = fmt::format("INSERT INTO {} ({}) VALUES ({})", table_, names_, placeholders_);
    if (!tail.empty()) {
      out += ' ';
      out += tail;
    }
    return out;
  }

  // A row selected with select_list(), its first column at `first`.
  Result<Row> read(const Statement& statement, int first = 0) const {
    Row row;
    NUVRA_TRY(read_into(statement, row, first));
    return row;
  }

  // The same into a row already in place (a list's next element), sparing large rows a move.
  Status read_into(const Statement& statement, Row& row, int first = 0) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const ColumnSpec<Row>& c = columns_[i];
      NUVRA_TRY(c.read(statement, first + static_cast<int>(i), c.name, row));
    }
    return ok();
  }

  // A row whose columns are found by name ("SELECT *"): a missing one fails the row with
  // "Invalid column name: <name>".
  Result<Row> read_named(const Statement& statement) const {
    Row row;
    NUVRA_TRY(read_named_into(statement, row));
    return row;
  }

  // The same into a row already in place.
  Status read_named_into(const Statement& statement, Row& row) const {
    RowReader names(statement);
    for (const ColumnSpec<Row>& c : columns_) {
      NUVRA_TRY_LET(int index, names.index(c.name));
      NUVRA_TRY(c.read(statement, index, c.name, row));
    }
    return ok();
  }

  // Binds every column, the first at ?first, in table order (as insert_sql() expects).
  Status bind(Statement& statement, const Row& row, int first = 1) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      NUVRA_TRY(columns_[i].bind(statement, first + static_cast<int>(i), row));
    }
    return ok();
  }

 private:
  std::string_view table_;
  std::vector<ColumnSpec<Row>> columns_;
  std::string names_;
  std::string placeholders_;
};

}  // namespace nuvra::storage

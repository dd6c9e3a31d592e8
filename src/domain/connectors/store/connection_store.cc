// Row decoding and the reads of the connection store.
#include "domain/connectors/store/connection_store.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>
#include <boost/json/array.hpp>

#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::store {
namespace {

using storage::ColumnType;
using storage::Connection;
using storage::Statement;
using storage::StepResult;

// A text column must hold text: NULL or another storage class fails the row.
Result<std::string> text_column(const Statement& s, int index, std::string_view name) {
  // The type is checked before the read because SQLite converts on request: an integer 5 would
  // otherwise come back as the text "5" and pass unnoticed.
  if (s.column_type(index) != ColumnType::kText) {
    return fail("Invalid column type at index: {}, name: {}", index, name);
  }
  return s.column_text(index);
}

Result<std::optional<std::string>> optional_text_column(const Statement& s, int index,
                                                        std::string_view name) {
  // Only NULL means absent. An empty string stays a present value, and a number still fails the
  // row.
  if (s.column_is_null(index)) return std::optional<std::string>();
  NUVRA_TRY_LET(std::string text, text_column(s, index, name));
  return std::optional<std::string>(std::move(text));
}

// Counts below 1 read as 0; the record holds 32 bits.
Result<std::uint32_t> count_column(const Statement& s, int index, std::string_view name) {
  if (s.column_type(index) != ColumnType::kInteger) {
    return fail("Invalid column type at index: {}, name: {}", index, name);
  }
  const std::int64_t n = s.column_int64(index);
  if (n < 1) return std::uint32_t{0};
  // The cap is applied before narrowing: 5,000,000,000 becomes 4,294,967,295, where a bare cast
  // would wrap to 705,032,704. Negative numbers have already returned as 0.
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// A JSON column read into T; a parse or shape failure names the column.
template <class T>
Result<T> json_column(const Statement& s, int index, std::string_view name) {
  // A NULL or non-text column fails here with the column type message, so the conversion message
  // below is kept for text that does not decode.
  NUVRA_TRY_LET(std::string text, text_column(s, index, name));
  Result<T> value = from_json_text<T>(text);
  if (!value) return fail("Conversion error in column {} ({}): {}", index, name, value.error());
  return value;
}

// For columns without a fixed shape: any valid JSON passes, including a bare number or null
// literal, and only a parse failure is an error.
Result<boost::json::value> free_json_column(const Statement& s, int index, std::string_view name) {
  NUVRA_TRY_LET(std::string text, text_column(s, index, name));
  Result<boost::json::value> value = json::parse(text);
  if (!value) return fail("Conversion error in column {} ({}): {}", index, name, value.error());
  return value;
}

// Trims and then lowercases ASCII letters only, so other letters must match in case. The search
// terms further down use Unicode lowercasing instead.
std::string folded(std::string_view text) { return ascii_lowercase(trim(text)); }

// An absent filter accepts everything. A present but blank filter is still a filter and matches
// only blank values. Both sides are folded, so " Active " accepts "active".
bool passes_folded(const std::optional<std::string>& filter, std::string_view value) {
  return !filter || folded(*filter) == folded(value);
}

}  // namespace

// Columns are read by position, so the select list must deliver these eighteen in exactly this
// order; the names serve only the error messages. The first column that fails ends the row. A
// query that reuses this decoder should therefore select kInstanceColumns, and a change to that
// list must be matched here.
Result<ConnectionInstance> read_connection_instance_row(const Statement& s) {
  ConnectionInstance row;
  // The version is set by the decoder rather than read from a column.
  row.schema_version = 1;
  NUVRA_TRY_ASSIGN(row.id, text_column(s, 0, "id"));
  NUVRA_TRY_ASSIGN(row.connector_id, text_column(s, 1, "connector_id"));
  NUVRA_TRY_ASSIGN(row.kind, text_column(s, 2, "kind"));
  NUVRA_TRY_ASSIGN(row.source_kind, text_column(s, 3, "source_kind"));
  NUVRA_TRY_ASSIGN(row.display_name, text_column(s, 4, "display_name"));
  NUVRA_TRY_ASSIGN(row.status, text_column(s, 5, "status"));
  NUVRA_TRY_ASSIGN(row.auth_kind, text_column(s, 6, "auth_kind"));
  NUVRA_TRY_ASSIGN(row.config_summary, text_column(s, 7, "config_summary"));
  NUVRA_TRY_ASSIGN(row.resource_count, count_column(s, 8, "resource_count"));
  NUVRA_TRY_ASSIGN(row.capability_ids,
                   json_column<std::vector<std::string>>(s, 9, "capability_ids_json"));
  NUVRA_TRY_ASSIGN(row.surfaces,
                   json_column<std::vector<records::ConnectorSurfaceRef>>(s, 10, "surfaces_json"));
  NUVRA_TRY_ASSIGN(row.links,
                   json_column<std::vector<records::ConnectorLink>>(s, 11, "links_json"));
  NUVRA_TRY_ASSIGN(row.metadata_json, free_json_column(s, 12, "metadata_json"));
  NUVRA_TRY_ASSIGN(row.created_at, text_column(s, 13, "created_at"));
  NUVRA_TRY_ASSIGN(row.updated_at, text_column(s, 14, "updated_at"));
  NUVRA_TRY_ASSIGN(row.last_tested_at, optional_text_column(s, 15, "last_tested_at"));
  // NULL is tested here because the JSON reader treats it as an error. An instance without a
  // stored test result keeps the field's default.
  if (!s.column_is_null(16)) {
    NUVRA_TRY_ASSIGN(row.last_test_result,
                     json_column<records::ConnectionTestResult>(s, 16, "last_test_result_json"));
  }
  NUVRA_TRY_ASSIGN(row.grant_count, count_column(s, 17, "grant_count"));
  return row;
}

// Expects the eleven columns of kResourceColumns in order, by position as in the instance decoder.
// Only the source reference may be NULL.
Result<ResourceHandle> read_connection_resource_row(const Statement& s) {
  ResourceHandle row;
  row.schema_version = 1;
  NUVRA_TRY_ASSIGN(row.id, text_column(s, 0, "id"));
  NUVRA_TRY_ASSIGN(row.instance_id, text_column(s, 1, "instance_id"));
  NUVRA_TRY_ASSIGN(row.connector_id, text_column(s, 2, "connector_id"));
  NUVRA_TRY_ASSIGN(row.kind, text_column(s, 3, "kind"));
  NUVRA_TRY_ASSIGN(row.display_name, text_column(s, 4, "display_name"));
  NUVRA_TRY_ASSIGN(row.status, text_column(s, 5, "status"));
  NUVRA_TRY_ASSIGN(row.capability_ids,
                   json_column<std::vector<std::string>>(s, 6, "capability_ids_json"));
  NUVRA_TRY_ASSIGN(row.source_ref, optional_text_column(s, 7, "source_ref"));
  NUVRA_TRY_ASSIGN(row.metadata_json, free_json_column(s, 8, "metadata_json"));
  NUVRA_TRY_ASSIGN(row.created_at, text_column(s, 9, "created_at"));
  NUVRA_TRY_ASSIGN(row.updated_at, text_column(s, 10, "updated_at"));
  return row;
}

// Expects the ten columns of kGrantColumns in order. The resource, capability and grantee label
// may be NULL. Column 1 must stay the instance id, since the listing for many instances also reads
// it directly to group its rows.
Result<ConnectionGrant> read_connection_grant_row(const Statement& s) {
  ConnectionGrant row;
  row.schema_version = 1;
  NUVRA_TRY_ASSIGN(row.id, text_column(s, 0, "id"));
  NUVRA_TRY_ASSIGN(row.instance_id, text_column(s, 1, "instance_id"));
  NUVRA_TRY_ASSIGN(row.resource_id, optional_text_column(s, 2, "resource_id"));
  NUVRA_TRY_ASSIGN(row.capability_id, optional_text_column(s, 3, "capability_id"));
  NUVRA_TRY_ASSIGN(row.scope_kind, text_column(s, 4, "scope_kind"));
  NUVRA_TRY_ASSIGN(row.scope_id, text_column(s, 5, "scope_id"));
  NUVRA_TRY_ASSIGN(row.grantee_label, optional_text_column(s, 6, "grantee_label"));
  NUVRA_TRY_ASSIGN(row.status, text_column(s, 7, "status"));
  NUVRA_TRY_ASSIGN(row.created_at, text_column(s, 8, "created_at"));
  NUVRA_TRY_ASSIGN(row.updated_at, text_column(s, 9, "updated_at"));
  return row;
}

namespace {

// One row by key through `read`; a failure of any step is "<prefix><cause>".
template <class Row, class Read>
Result<std::optional<Row>> one_row(Connection& c, const std::string& sql, std::string_view key,
                                   std::string_view prefix, Read read) {
  auto statement = c.prepare(sql);
  if (!statement) return fail("{}{}", prefix, statement.error());
  if (Status b = statement->bind_text(1, key); !b) return fail("{}{}", prefix, b.error());
  auto step = statement->step();
  if (!step) return fail("{}{}", prefix, step.error());
  // Finding no row is a success with an empty optional, which lets callers tell a missing record
  // from a failed read. Only the first row is read, which fits the lookups by id that use this
  // helper.
  if (*step != StepResult::kRow) return std::optional<Row>();
  auto row = read(*statement);
  if (!row) return fail("{}{}", prefix, row.error());
  return std::optional<Row>(std::move(*row));
}

}  // namespace

Result<std::optional<ConnectionInstance>> get_app_connection_instance(Connection& connection,
                                                                      std::string_view id) {
  // The text is formatted on the first call and shared by later ones, so it must not depend on the
  // arguments.
  static const std::string sql =
      fmt::format("SELECT {} FROM app_connection_instances i WHERE i.id = ?1", kInstanceColumns);
  // The id is trimmed before binding, so " c1 " finds "c1". The resource and grant lookups bind
  // their key exactly as given.
  return one_row<ConnectionInstance>(connection, sql, trim(id),
                                     "读取连接实例失败: ", read_connection_instance_row);
}

namespace {

// The ids of a read of many, trimmed as the single reads trim them: the JSON list to bind, and
// for each trimmed id the ids given for it.
struct TrimmedIds {
  std::string json;
  std::unordered_map<std::string, std::vector<std::string>> given;
};

TrimmedIds trimmed_ids(const std::vector<std::string>& ids) {
  TrimmedIds out;
  boost::json::array list;
  for (const std::string& id : ids) {
    auto& given = out.given[std::string(trim(id))];
    // The emptiness test has to come before the id is added, as it is what lists each trimmed id
    // once. For "a", " a" and "b" the bound list is ["a","b"], and "a" keeps both of its
    // spellings.
    if (given.empty()) list.emplace_back(trim(id));
    given.push_back(id);
  }
  out.json = json::write(list);
  return out;
}

}  // namespace

// Two levels of failure are kept apart: the outer result fails when the statement cannot run,
// while an inner one fails when a single row cannot be decoded. An id with no row has no entry at
// all, so callers must look it up rather than assume it is there.
Result<std::unordered_map<std::string, Result<ConnectionInstance>>> get_app_connection_instances(
    Connection& connection, const std::vector<std::string>& ids) {
  // The ids travel as one JSON array in a single parameter, so the statement text stays the same
  // for any number of them.
  static const std::string sql = fmt::format(
      "SELECT {} FROM app_connection_instances i WHERE i.id IN (SELECT value FROM json_each(?1))",
      kInstanceColumns);
  constexpr std::string_view kPrefix = "读取连接实例失败: ";
  std::unordered_map<std::string, Result<ConnectionInstance>> out;
  // An empty request is answered before any statement is prepared.
  if (ids.empty()) return out;
  const TrimmedIds wanted = trimmed_ids(ids);
  auto statement = connection.prepare(sql);
  if (!statement) return fail("{}{}", kPrefix, statement.error());
  if (Status b = statement->bind_text(1, wanted.json); !b) return fail("{}{}", kPrefix, b.error());
  while (true) {
    auto step = statement->step();
    if (!step) return fail("{}{}", kPrefix, step.error());
    if (*step != StepResult::kRow) break;
    // The id is taken straight from column 0 before the row is decoded, because a row that fails
    // to decode must still be reported under its id.
    auto found = wanted.given.find(statement->column_text(0));
    if (found == wanted.given.end()) continue;
    auto row = read_connection_instance_row(*statement);
    // Each spelling the caller used gets its own entry with a copy of the row or of its error. An
    // id given twice in the same spelling yields one entry, as emplace leaves an existing key
    // alone.
    for (const std::string& id : found->second) {
      if (row) {
        out.emplace(id, *row);
      } else {
        out.emplace(id, fail("{}{}", kPrefix, row.error()));
      }
    }
  }
  return out;
}

// Opens a connection for this one call; a caller that already holds one can use the overload
// above.
Result<std::optional<ConnectionInstance>> get_app_connection_instance(std::string_view id) {
  NUVRA_TRY_LET(Connection connection, storage::open_app_database());
  return get_app_connection_instance(connection, id);
}

Result<std::optional<ResourceHandle>> get_connection_resource(Connection& connection,
                                                              std::string_view id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM app_connection_resources WHERE id = ?1", kResourceColumns);
  return one_row<ResourceHandle>(connection, sql, id,
                                 "读取连接资源失败: ", read_connection_resource_row);
}

Result<std::optional<ConnectionGrant>> get_connection_grant(Connection& connection,
                                                            std::string_view id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM app_connection_grants WHERE id = ?1", kGrantColumns);
  return one_row<ConnectionGrant>(connection, sql, id,
                                  "读取连接授权失败: ", read_connection_grant_row);
}

// Matches both ids exactly as given and ignores the grant's status, so an inactive grant also
// counts. A grant whose capability is NULL is not found, because SQL equality does not match NULL.
Result<bool> app_connection_grant_exists(Connection& connection, std::string_view instance_id,
                                         std::string_view capability_id) {
  NUVRA_TRY_LET(auto s, connection.prepare(
                            "SELECT EXISTS(SELECT 1 FROM app_connection_grants WHERE instance_id "
                            "= ?1 AND capability_id = ?2)"));
  NUVRA_TRY(s.bind_text(1, instance_id));
  NUVRA_TRY(s.bind_text(2, capability_id));
  // EXISTS yields exactly one row, so the answer is in the value 0 or 1 and not in whether a row
  // came back.
  NUVRA_TRY(storage::step_to_row(s));
  return s.column_int64(0) != 0;
}

Result<std::vector<ConnectionGrant>> list_connection_grants(Connection& connection,
                                                            const ConnectionGrantListQuery& query) {
  // The filters go into the statement, each present one as one more equality (the trimmed
  // filter against the stored text): a sync of every connection asks once per connection, and
  // reading every grant each time made it quadratic.
  const std::pair<const char*, const std::optional<std::string>*> filters[] = {
      {"instance_id", &query.instance_id},     {"resource_id", &query.resource_id},
      {"capability_id", &query.capability_id}, {"scope_kind", &query.scope_kind},
      {"scope_id", &query.scope_id},           {"status", &query.status}};
  std::string where;
  std::vector<std::string_view> values;
  for (const auto& [column, filter] : filters) {
    if (!*filter) continue;
    // The value is added before its clause is formatted, so the list's size is the parameter
    // number. With an instance "c1" and status "active" the clause becomes " WHERE instance_id =
    // ?1 AND status = ?2". Column names come from the fixed table above and the values are only
    // bound. The stored views point into the query, which must outlive the binding.
    values.push_back(trim(**filter));
    where += fmt::format("{} {} = ?{}", where.empty() ? " WHERE" : " AND", column, values.size());
  }
  const std::string sql = fmt::format(
      "SELECT {} FROM app_connection_grants{} ORDER BY updated_at DESC, scope_kind ASC, "
      "scope_id ASC",
      kGrantColumns, where);
  auto statement = connection.prepare(sql);
  if (!statement) return fail("准备连接授权查询失败: {}", statement.error());
  // Parameters are numbered from 1 while the vector starts at 0, hence the shift by one.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (Status b = statement->bind_text(static_cast<int>(i + 1), values[i]); !b) {
      return fail("准备连接授权查询失败: {}", b.error());
    }
  }
  return storage::collect_rows(*statement, read_connection_grant_row,
                               "读取连接授权失败: ", "读取连接授权失败: ");
}

Result<std::unordered_map<std::string, Result<std::vector<ConnectionGrant>>>>
list_active_grants_of_instances(Connection& connection,
                                const std::vector<std::string>& instance_ids) {
  // The single listing's filters and order, so each instance's grants come in the same order.
  static const std::string sql = fmt::format(
      "SELECT {} FROM app_connection_grants WHERE instance_id IN (SELECT value FROM "
      "json_each(?1)) AND status = ?2 ORDER BY updated_at DESC, scope_kind ASC, scope_id ASC",
      kGrantColumns);
  constexpr std::string_view kReadFailed = "读取连接授权失败: ";
  std::unordered_map<std::string, Result<std::vector<ConnectionGrant>>> out;
  if (instance_ids.empty()) return out;
  const TrimmedIds wanted = trimmed_ids(instance_ids);
  // Kept by trimmed id while reading, each list given to its ids at the end.
  std::unordered_map<std::string, Result<std::vector<ConnectionGrant>>> lists;
  // Every requested id starts with an empty list, so an instance without active grants is answered
  // with an empty list. This differs from the instance lookup, where an unknown id is left out.
  for (const auto& [id, given] : wanted.given) lists.emplace(id, std::vector<ConnectionGrant>());
  auto statement = connection.prepare(sql);
  if (!statement) return fail("准备连接授权查询失败: {}", statement.error());
  // Both bindings have run by the time the loop starts; the loop only reports the first one that
  // failed.
  for (Status b : {statement->bind_text(1, wanted.json), statement->bind_text(2, "active")}) {
    if (!b) return fail("准备连接授权查询失败: {}", b.error());
  }
  while (true) {
    auto step = statement->step();
    if (!step) return fail("{}{}", kReadFailed, step.error());
    if (*step != StepResult::kRow) break;
    auto found = lists.find(statement->column_text(1));
    // Once an instance's list has failed, its later rows are skipped, so the first error is kept.
    if (found == lists.end() || !found->second) continue;
    auto row = read_connection_grant_row(*statement);
    if (row) {
      found->second->push_back(std::move(*row));
    } else {
      // One undecodable grant replaces the whole list of its instance, including grants already
      // collected, so a partial list is not passed off as complete. The other instances keep
      // theirs.
      found->second = fail("{}{}", kReadFailed, row.error());
    }
  }
  for (const auto& [id, given] : wanted.given) {
    // The lookup cannot miss, because the lists were created from these same trimmed ids. Each
    // spelling receives its own copy, errors included.
    for (const std::string& one : given) out.emplace(one, lists.at(id));
  }
  return out;
}

Result<std::vector<ConnectionGrant>> list_connection_grants(const ConnectionGrantListQuery& query) {
  NUVRA_TRY_LET(Connection connection, storage::open_app_database());
  return list_connection_grants(connection, query);
}

// Lowercases the query and cuts it at white space. "  Foo Bar " becomes "foo bar"; the space at
// byte 3 ends "foo" and the next term starts at byte 4, giving "foo" and "bar". A blank query
// gives no terms.
std::vector<std::string> connection_search_terms(std::string_view query) {
  const std::string lowered = lowercase_unicode(trim(query));
  std::vector<std::string> terms;
  std::size_t i = 0;
  std::size_t term_start = 0;
  auto take = [&](std::size_t end) {
    // The length test drops the empty pieces that lie between consecutive spaces.
    if (end > term_start) terms.emplace_back(lowered.substr(term_start, end - term_start));
  };
  while (i < lowered.size()) {
    // The decoder moves the index past the character it reads, so the old position is saved as the
    // end of the term and the new one starts the next. White space of several bytes, such as
    // U+3000, is thereby skipped whole.
    const std::size_t at = i;
    if (is_unicode_white_space(next_utf8_scalar(lowered, i))) {
      take(at);
      term_start = i;
    }
  }
  // The last term has no white space after it and would be lost without this call.
  take(lowered.size());
  return terms;
}

namespace {

// Every term must occur somewhere in the joined text, though different terms may be found in
// different fields. Terms must already be lowercased, since only the text is lowered here. The
// fields are joined with spaces and split terms contain none, so a term cannot match across a
// field boundary.
bool joined_fields_hold_terms(std::string_view joined, const std::vector<std::string>& terms) {
  if (terms.empty()) return true;
  const std::string text = lowercase_unicode(joined);
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return text.find(t) != std::string::npos; });
}

}  // namespace

bool connection_instance_matches_terms(const ConnectionInstance& instance,
                                       const std::vector<std::string>& terms) {
  return joined_fields_hold_terms(
      fmt::format("{} {} {} {} {} {}", instance.id, instance.connector_id, instance.kind,
                  instance.display_name, instance.config_summary, instance.status),
      terms);
}

bool connection_resource_matches_terms(const ResourceHandle& resource,
                                       const std::vector<std::string>& terms) {
  return joined_fields_hold_terms(
      fmt::format("{} {} {} {} {} {}", resource.id, resource.instance_id, resource.connector_id,
                  resource.kind, resource.display_name, resource.status),
      terms);
}

// An empty capability list means no restriction and supports everything. The comparison is exact,
// without trimming or case folding.
bool resource_supports_capability(const ResourceHandle& resource, std::string_view capability_id) {
  return resource.capability_ids.empty() ||
         std::find(resource.capability_ids.begin(), resource.capability_ids.end(),
                   capability_id) != resource.capability_ids.end();
}

Result<std::vector<ResourceHandle>> list_connection_resources(
    const ConnectionResourceListQuery& query) {
  NUVRA_TRY_LET(Connection connection, storage::open_app_database());
  return list_connection_resources(connection, query);
}

Result<std::vector<ResourceHandle>> list_connection_resources(
    Connection& connection, const ConnectionResourceListQuery& query) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM app_connection_resources ORDER BY connector_id ASC, kind ASC, "
      "display_name ASC",
      kResourceColumns);
  auto statement = connection.prepare(sql);
  if (!statement) return fail("准备连接资源查询失败: {}", statement.error());
  NUVRA_TRY_LET(std::vector<ResourceHandle> rows,
                storage::collect_rows(*statement, read_connection_resource_row,
                                      "读取连接资源失败: ", "读取连接资源失败: "));
  const std::vector<std::string> terms =
      query.search ? connection_search_terms(*query.search) : std::vector<std::string>{};
  // Filtering happens on decoded rows after the SQL ordering, and erase_if keeps the order of the
  // rows that remain.
  std::erase_if(rows, [&](const ResourceHandle& r) {
    if (!passes_folded(query.instance_id, r.instance_id) ||
        !passes_folded(query.connector_id, r.connector_id) || !passes_folded(query.kind, r.kind) ||
        !passes_folded(query.status, r.status)) {
      return true;
    }
    if (query.capability_id) {
      const std::string wanted = folded(*query.capability_id);
      // A resource with an empty capability list fails this filter, although
      // resource_supports_capability would accept it: the filter asks for a capability that is
      // actually listed.
      if (std::none_of(r.capability_ids.begin(), r.capability_ids.end(),
                       [&](const std::string& c) { return folded(c) == wanted; })) {
        return true;
      }
    }
    // A search made only of blanks has no terms and therefore keeps every row.
    if (query.search && !connection_resource_matches_terms(r, terms)) return true;
    return false;
  });
  return rows;
}

namespace {

// The query's filters with its search terms split once for a whole listing.
bool instance_matches(const ConnectionInstance& instance, const ConnectionInstanceListQuery& query,
                      const std::vector<std::string>& terms) {
  if (!passes_folded(query.connector_id, instance.connector_id) ||
      !passes_folded(query.kind, instance.kind) || !passes_folded(query.status, instance.status)) {
    return false;
  }
  if (query.capability_id) {
    const std::string wanted = folded(*query.capability_id);
    // As with resources, an instance that lists no capabilities does not pass a capability filter.
    // Both sides are trimmed and lowercased here.
    if (std::none_of(instance.capability_ids.begin(), instance.capability_ids.end(),
                     [&](const std::string& c) { return folded(c) == wanted; })) {
      return false;
    }
  }
  return !query.search || connection_instance_matches_terms(instance, terms);
}

std::vector<std::string> search_terms_of(const ConnectionInstanceListQuery& query) {
  return query.search ? connection_search_terms(*query.search) : std::vector<std::string>{};
}

}  // namespace

// Splits the search text again on each call, which suits checking a single instance. The listings
// split it once and call the inner function directly.
bool instance_matches_query(const ConnectionInstance& instance,
                            const ConnectionInstanceListQuery& query) {
  return instance_matches(instance, query, search_terms_of(query));
}

Result<std::vector<ConnectionInstance>> query_connection_instances(
    const ConnectionInstanceListQuery& query) {
  NUVRA_TRY_LET(Connection connection, storage::open_app_database());
  return query_connection_instances(connection, query);
}

Result<std::vector<ConnectionInstance>> query_connection_instances(
    Connection& connection, const ConnectionInstanceListQuery& query) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM app_connection_instances i ORDER BY i.kind ASC, "
      "i.display_name ASC",
      kInstanceColumns);
  auto statement = connection.prepare(sql);
  if (!statement) return fail("准备连接实例查询失败: {}", statement.error());
  NUVRA_TRY_LET(std::vector<ConnectionInstance> rows,
                storage::collect_rows(*statement, read_connection_instance_row,
                                      "查询连接实例失败: ", "读取连接实例失败: "));
  std::erase_if(rows,
                [&, terms = search_terms_of(query)](const ConnectionInstance& i) {
                  return !instance_matches(i, query, terms);
                });
  return rows;
}

Result<std::vector<ConnectionInstanceKey>> query_connection_instance_keys(
    Connection& connection, const ConnectionInstanceListQuery& query) {
  // The capability and search filters need the whole row.
  if (query.capability_id || query.search) {
    // This path decodes entire instances, so a malformed JSON column can fail it even though only
    // two fields are returned.
    NUVRA_TRY_LET(std::vector<ConnectionInstance> rows,
                  query_connection_instances(connection, query));
    std::vector<ConnectionInstanceKey> keys;
    for (ConnectionInstance& row : rows) {
      keys.push_back({std::move(row.id), std::move(row.connector_id)});
    }
    // The listing comes ordered by kind and display name, so it is sorted again to give ids in
    // ascending order, as the direct query below does.
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    return keys;
  }
  // These four columns cover the returned key and the three filters that can still be set on this
  // path: connector, kind and status. Stored JSON is not decoded here.
  auto statement = connection.prepare(
      "SELECT id, connector_id, kind, status FROM app_connection_instances ORDER BY id");
  if (!statement) return fail("准备连接实例查询失败: {}", statement.error());
  // One row at a time through the same record, which the filters take.
  const std::vector<std::string> terms = search_terms_of(query);
  std::vector<ConnectionInstanceKey> keys;
  // The record is reused for each row, and its unread fields keep their defaults. That does not
  // affect the filter, which looks at capabilities and search text only for queries that took the
  // other path.
  ConnectionInstance row;
  auto read = [&](const Statement& s) -> Status {
    NUVRA_TRY_ASSIGN(row.id, text_column(s, 0, "id"));
    NUVRA_TRY_ASSIGN(row.connector_id, text_column(s, 1, "connector_id"));
    NUVRA_TRY_ASSIGN(row.kind, text_column(s, 2, "kind"));
    NUVRA_TRY_ASSIGN(row.status, text_column(s, 3, "status"));
    return ok();
  };
  while (true) {
    auto step = statement->step();
    if (!step) return fail("查询连接实例失败: {}", step.error());
    if (*step != StepResult::kRow) break;
    if (Status r = read(*statement); !r) return fail("读取连接实例失败: {}", r.error());
    // The filter must run before the strings are moved into the key. Moving them out is harmless
    // to the next row, because the reader assigns all four fields again before they are used.
    if (!instance_matches(row, query, terms)) continue;
    keys.push_back({std::move(row.id), std::move(row.connector_id)});
  }
  return keys;
}

}  // namespace nuvra::domain::connectors::store

/*
 * Turns parsed table rows into JSON objects, cuts lists into batches and reads a text field out of
 * a JSON value. Both row conversions run through one template and differ only in the cell type and
 * in the value that stands for a missing cell. The functions copy what they return and share no
 * state, so they can be called in any order.
 */
#include "domain/workflow_expressions/row_conversions.h"

#include <algorithm>

#include <boost/json.hpp>

namespace nuvra::domain::workflow_expressions {

namespace bj = boost::json;

namespace {

// The missing argument is called once per absent cell, so each gets a fresh value. A skip at or
// past the row count yields an empty list.
template <class Cell, class Missing>
std::vector<bj::value> records(const std::vector<std::vector<Cell>>& rows,
                               const std::vector<std::string>& headers, std::size_t skip,
                               Missing missing) {
  std::vector<bj::value> out;
  for (std::size_t r = skip; r < rows.size(); ++r) {
    bj::object o;
    // Headers drive the loop, not cells: for headers a, b the row y, z, w loses w, and the row x
    // still gets a b. Assigning through the key is what lets a repeated header overwrite.
    for (std::size_t c = 0; c < headers.size(); ++c)
      o[headers[c]] = c < rows[r].size() ? bj::value(rows[r][c]) : missing();
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace

std::vector<bj::value> rows_to_text_records(const std::vector<std::vector<std::string>>& rows,
                                            const std::vector<std::string>& headers,
                                            std::size_t skip) {
  return records(rows, headers, skip, [] { return bj::value(""); });
}

std::vector<bj::value> rows_to_value_records(const std::vector<std::vector<bj::value>>& rows,
                                             const std::vector<std::string>& headers,
                                             std::size_t skip) {
  return records(rows, headers, skip, [] { return bj::value(nullptr); });
}

std::vector<bj::value> chunk_items(const std::vector<bj::value>& items, std::size_t size) {
  std::vector<bj::value> out;
  // A size of 0 would leave i unchanged in the loop below, which would then never end.
  size = std::max<std::size_t>(size, 1);
  for (std::size_t i = 0; i < items.size(); i += size) {
    bj::array batch;
    for (std::size_t k = i; k < std::min(items.size(), i + size); ++k) batch.push_back(items[k]);
    out.emplace_back(std::move(batch));
  }
  return out;
}

// A value that is no object, an absent field and a field of another type all give nullopt; an
// empty string is returned as a real value.
std::optional<std::string> object_text_field(const bj::value& value, std::string_view field) {
  const bj::object* o = value.if_object();
  const bj::value* v = o ? o->if_contains(field) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace nuvra::domain::workflow_expressions

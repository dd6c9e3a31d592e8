// The provider sign-in enumerations' wire texts.
#include "domain/connectors/provider_pool/provider_auth_wire.h"

#include <exception>

#include <boost/json/value.hpp>

namespace nuvra::domain::connectors::provider_pool {
namespace {

// Converts sign-in enum values to their stored texts. Each public overload forwards to this
// template, which goes through to_json_value and turns both a thrown std::exception and a
// non-string result into an error. provider_auth_state_rows applies the overloads to the four enum
// fields of each record, in order.
template <class E>
Result<std::string> wire_text(E value) {
  boost::json::value json;
  try {
    json = to_json_value(value);
  } catch (const std::exception& e) {
    return fail("序列化 provider auth enum 失败: {}", e.what());
  }
  // A value outside the enumeration can arrive here as null without any exception, so the catch
  // above is not enough.
  if (!json.is_string()) return fail("provider auth enum 未序列化为字符串");
  return std::string(json.as_string());
}

}  // namespace

Result<std::string> provider_auth_enum_wire_text(ProviderAuthMode value) {
  return wire_text(value);
}
Result<std::string> provider_auth_enum_wire_text(ProviderLifecycleState value) {
  return wire_text(value);
}
Result<std::string> provider_auth_enum_wire_text(ProviderRuntimeProjectionState value) {
  return wire_text(value);
}

Result<std::vector<ProviderAuthStateRow>> provider_auth_state_rows(
    const std::vector<ProviderAuthStateRecord>& records) {
  std::vector<ProviderAuthStateRow> rows;
  rows.reserve(records.size());
  for (const ProviderAuthStateRecord& r : records) {
    ProviderAuthStateRow row{r.provider_id, {}, {}, {}, {}};
    // Each of these four steps leaves the function on an error, dropping the rows built so far.
    NUVRA_TRY_LET(row.auth_kind, provider_auth_enum_wire_text(r.auth_kind));
    NUVRA_TRY_LET(row.default_auth_kind, provider_auth_enum_wire_text(r.default_auth_kind));
    NUVRA_TRY_LET(row.lifecycle_state, provider_auth_enum_wire_text(r.lifecycle_state));
    NUVRA_TRY_LET(row.projection_state, provider_auth_enum_wire_text(r.projection_state));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace nuvra::domain::connectors::provider_pool

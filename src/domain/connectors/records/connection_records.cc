// Column readers of the connection records.
#include "domain/connectors/records/connection_records.h"

namespace nuvra::domain::connectors::records {

Result<std::vector<ConnectorSurfaceRef>> read_surfaces_column(std::string_view text) {
  return from_json_text<std::vector<ConnectorSurfaceRef>>(text);
}

Result<std::vector<ConnectorLink>> read_links_column(std::string_view text) {
  return from_json_text<std::vector<ConnectorLink>>(text);
}

Result<std::optional<ConnectionTestResult>> read_test_result_column(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<ConnectionTestResult>();
  NUVRA_TRY_LET(ConnectionTestResult result, from_json_text<ConnectionTestResult>(*text));
  return std::optional<ConnectionTestResult>(std::move(result));
}

}  // namespace nuvra::domain::connectors::records

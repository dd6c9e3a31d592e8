#include "domain/operations/usage_export.h"

namespace nuvra::domain::operations {

Result<boost::json::value> operations_export_usage_report(const std::optional<boost::json::value>&,
                                                          const std::string&) {
  return fail("export_usage_report is not available in this build");
}

}  // namespace nuvra::domain::operations

#include "domain/connectors/service/action_executor.h"
namespace nuvra::domain::connectors::service {
ExecutorOutcome run_mcp_action(const records::ResolvedConnectionRoute& r, const boost::json::value&) { return std::unexpected(plain_failure("x" + r.connector_id)); }
}

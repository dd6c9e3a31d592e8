// How a workflow run's state reads on the four records a Work Pack run settles together: the
// run ("cancelled"), its instance, the run's review and its Inbox task ("canceled").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::commands::opc_templates {

// Trimmed and lower-cased first; an unknown word is "running".
std::string map_workflow_status_to_run_status(std::string_view workflow_status);
// Exact comparison.
std::string map_run_status_to_instance_status(std::string_view run_status);
// The previous review (an object, else {}) with its status set from the run's, unless the user
// already decided "approved" or "rejected".
boost::json::object build_run_review(const std::optional<boost::json::value>& previous,
                                     std::string_view run_status);
// Trimmed and lower-cased first.
std::string map_run_status_to_inbox_status(std::string_view status);
// The trimmed error summary, for a run whose Inbox task shows it blocked or failed.
std::optional<std::string> inbox_failure_detail(std::string_view run_status,
                                                const std::optional<std::string>& error_summary);

}  // namespace nuvra::commands::opc_templates

#include "commands/quick_entry/quick_entry_response.h"
#include "utils/json_helpers.h"

#include <boost/json.hpp>

namespace nuvra::commands::quick_entry {

namespace {

namespace bj = boost::json;

}  // namespace

bj::value ask_handoff_intent(std::string_view question) {
  return bj::object{
      {"source", "quick-entry"}, {"target", "chat"}, {"text", question}, {"focus", true}};
}

bj::value run_confirmation_intent(std::string_view workflow_id,
                                  const std::optional<std::string>& project_id) {
  return bj::object{
      {"source", "quick-entry"},
      {"target", "workspace"},
      {"page", "workflows"},
      {"mode", "run"},
      {"payload", bj::object{{"workflowId", workflow_id}, {"projectId", text_or_null(project_id)}}},
      {"focus", true}};
}

bj::value run_started_intent(std::string_view run_id, std::string_view workflow_id,
                             const std::optional<std::string>& project_id) {
  return bj::object{{"source", "quick-entry"},
                    {"target", "workspace"},
                    {"page", "runs"},
                    {"mode", "detail"},
                    {"payload", bj::object{{"runId", run_id},
                                           {"workflowId", workflow_id},
                                           {"projectId", text_or_null(project_id)}}},
                    {"focus", false}};
}

bj::value approval_desktop_intent(std::string_view approval_id) {
  return bj::object{{"source", "quick-entry"},
                    {"target", "workspace"},
                    {"page", "approvals"},
                    {"mode", "detail"},
                    {"payload", bj::object{{"approvalId", approval_id}}},
                    {"focus", true}};
}

}  // namespace nuvra::commands::quick_entry

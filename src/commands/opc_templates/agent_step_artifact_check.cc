#include "commands/opc_templates/agent_step_artifact_check.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/rows.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

bool text_equals(const bj::value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

const bj::value* at(const bj::value& document, std::string_view pointer) {
  std::error_code ec;
  return document.find_pointer(pointer, ec);
}

struct CompletedStep {
  std::optional<std::string> chat_run_id;
  std::optional<std::string> result_text;
};

Result<std::optional<CompletedStep>> latest_completed_step(std::string_view run_id,
                                                           std::string_view node_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto st, c.prepare("SELECT chat_run_id, result_text FROM workflow_agent_steps "
                                   "WHERE workflow_run_id = ?1 AND node_id = ?2 AND status = "
                                   "'completed' ORDER BY attempt DESC, created_at DESC LIMIT 1"));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY(st.bind_text(2, node_id));
  NUVRA_TRY_LET(auto row, st.step());
  if (row != storage::StepResult::kRow) return std::optional<CompletedStep>();
  return std::optional<CompletedStep>(
      CompletedStep{storage::optional_text(st, 0), storage::optional_text(st, 1)});
}

}  // namespace

Result<bool> verify_agent_step_artifact(std::string_view workflow_run_id,
                                        std::string_view node_id, const bj::value& document,
                                        std::string_view artifact_contract_id) {
  if (!document.is_object()) return false;
  const bj::object& o = document.as_object();
  if (!text_equals(o.if_contains("schemaVersion"), kAgentStepArtifactSchema)) return false;
  if (!text_equals(o.if_contains("artifactContractId"), artifact_contract_id)) return false;
  if (!text_equals(at(document, "/provenance/nodeId"), node_id) ||
      !text_equals(at(document, "/provenance/workflowRunId"), workflow_run_id)) {
    return false;
  }
  NUVRA_TRY_LET(std::optional<CompletedStep> step,
                latest_completed_step(workflow_run_id, node_id));
  if (!step) return false;
  const bj::value* chat = o.if_contains("sourceChatRunId");
  if (chat == nullptr || !chat->is_string() || !step->chat_run_id ||
      chat->as_string() != *step->chat_run_id) {
    return false;
  }
  const bj::value* local = o.if_contains("localPath");
  if (local == nullptr || !local->is_string() || local->as_string().empty()) return false;
  const fs::path path(std::string(local->as_string()));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  // The artifact that carries the step's answer: the step names the one it writes for the
  // contract "<node id>:<contract id>"; "<run id>:<contract id>" is held to the same text.
  const bj::value* id = o.if_contains("id");
  if (!text_equals(id, fmt::format("{}:{}", workflow_run_id, artifact_contract_id)) &&
      !text_equals(id, fmt::format("{}:{}", node_id, artifact_contract_id))) {
    return true;
  }
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("读取 agent step artifact 失败({}): {}", path.string(),
                         text.error().text());
  if (!*text) return false;
  if (!is_valid_utf8(**text)) {
    return fail("读取 agent step artifact 失败({}): stream did not contain valid UTF-8",
                path.string());
  }
  return step->result_text.has_value() && **text == *step->result_text;
}

}  // namespace nuvra::commands::opc_templates

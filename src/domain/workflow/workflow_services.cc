// The services of a process whose capability layers are not wired yet.
#include "domain/workflow/workflow_services.h"

#include <atomic>
#include <mutex>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow/node_predicates.h"
#include "domain/workflow/workflow_validation.h"
#include "utils/installed_hooks.h"

namespace nuvra::domain::workflow {
namespace {

// Stands in for the capability, expression and readiness layers, and keeps the two process-wide
// slots through which real ones are installed. current_validation_services reads an atomic pointer
// and falls back to a static object of this class, whose catalog and parser calls fail with a
// fixed text. The prepared-delegation check has its own slot, a std::function guarded by a mutex,
// and this class consults that slot too. Installing may happen at any time, so readers take one
// snapshot of a slot and work with that.
class UnwiredValidationServices final : public WorkflowValidationServices {
 public:
  Result<CapabilityCatalog> build_capability_catalog() const override {
    return fail("capability_catalog_unavailable: no capability registry is wired in this process");
  }
  Result<ConnectionCapabilityProjection> connection_workflow_capability_projection()
      const override {
    return fail(
        "connection_projection_unavailable: no connection projection is wired in this process");
  }
  // Asks the separately installed check, so the answer can be true even while the other layers are
  // unwired.
  bool is_prepared_personal_delegation_workflow(const WorkflowDefinition& d) const override {
    return is_prepared_delegation_workflow(d);
  }
  Result<std::vector<ExpressionSegment>> parse_expression_path(std::string_view) const override {
    return fail("expression_parser_unavailable");
  }
  bool check_expression_syntax(std::string_view) const override { return false; }
  Result<std::vector<std::string>> parse_condition_references(std::string_view) const override {
    return fail("expression_parser_unavailable");
  }
  Result<std::optional<EachItemSpec>> parse_each_item_spec(
      const WorkflowNode& node) const override {
    // Success with an empty optional, not an error: a node without eachItem needs no parser and
    // must not be blamed for the missing one.
    if (!node.config.each_item.has_value()) return std::optional<EachItemSpec>();
    return fail("expression_parser_unavailable");
  }
  Status parse_data_transform_spec(const boost::json::value&) const override {
    return fail("data_transform_parser_unavailable");
  }
  std::optional<std::string> node_capability_id(const WorkflowNode& node) const override {
    // A delivery node has this fixed capability whatever its own capability_id says; other types
    // pass theirs on, possibly unset.
    if (node.type == "delivery") return std::string("project.delivery.create");
    return node.capability_id;
  }
  std::string node_capability_field_name(const WorkflowNode&) const override {
    return "capabilityId";
  }
  std::optional<std::string> node_plugin_id(const WorkflowNode& node) const override {
    return node.target_id;
  }
  const boost::json::object* plugin_workflow_projection_of_node(
      const WorkflowNode&) const override {
    return nullptr;
  }
  // A database query step, named as such or through its connection projection, writes its
  // SQL in the step.
  std::optional<std::string> check_database_sql_fixed(const WorkflowNode& node) const override {
    bool query = node.capability_id == "database.query";
    if (const boost::json::object* projection = connection_workflow_projection_of_node(node)) {
      const boost::json::value* mapped = projection->if_contains("mappedCapabilityId");
      // The projection can add to the first test but not undo it: a node whose own capability
      // differs is still checked when mappedCapabilityId is "database.query".
      query = query || (mapped != nullptr && mapped->is_string() &&
                        mapped->get_string() == "database.query");
    }
    if (!query) return std::nullopt;
    return database_step_sql_problem(node);
  }
  void check_code_transform_node(const WorkflowNode&, std::string_view,
                                 std::vector<WorkflowValidationIssue>&) const override {}
  void check_code_run_config(const WorkflowNode&, std::string_view,
                             std::vector<WorkflowValidationIssue>&) const override {}
  void check_code_run_metadata(const WorkflowNode&, std::string_view,
                               std::vector<WorkflowValidationIssue>&) const override {}
  // Capability runs are the capability layer's; without it no receipt is known, so a media
  // node is not retried on that ground.
  Result<bool> node_has_media_job_receipt(std::string_view, std::string_view,
                                          std::string_view) const override {
    return false;
  }
};

// Borrowed, not owned; null means nothing is installed.
std::atomic<const WorkflowValidationServices*> g_installed{nullptr};

// Guards g_delegation_check, since a std::function cannot be copied while another thread assigns
// it.
std::mutex g_delegation_mutex;
PreparedDelegationWorkflowCheck g_delegation_check;

}  // namespace

const WorkflowValidationServices& current_validation_services() {
  // Loaded once, so the null test and the dereference see the same pointer even if another thread
  // installs in between.
  const WorkflowValidationServices* installed = g_installed.load();
  return installed != nullptr ? *installed : unwired_validation_services();
}

void install_validation_services(const WorkflowValidationServices* services) {
  // Null takes the services out again and is not noted as an installation.
  if (services) note_hook_installed("validation_services");
  g_installed.store(services);
}

void install_prepared_delegation_workflow_check(PreparedDelegationWorkflowCheck check) {
  // Read before the move below, which leaves check in an unspecified state.
  const bool installed = static_cast<bool>(check);
  std::lock_guard lock(g_delegation_mutex);
  g_delegation_check = std::move(check);
  if (installed) note_hook_installed("prepared_delegation_workflow_check");
}

bool is_prepared_delegation_workflow(const WorkflowDefinition& definition) {
  PreparedDelegationWorkflowCheck check;
  {
    std::lock_guard lock(g_delegation_mutex);
    // Copied under the lock and called after its release, so a slow check holds up no other thread
    // and a check that calls back into these functions does not deadlock.
    check = g_delegation_check;
  }
  // An empty function means no check is installed, and calling it would throw.
  return check && check(definition);
}

const WorkflowValidationServices& unwired_validation_services() {
  // Built on first use, with initialization that the language makes thread-safe, so the returned
  // reference does not depend on the start-up order of other globals.
  static const UnwiredValidationServices services;
  return services;
}

}  // namespace nuvra::domain::workflow

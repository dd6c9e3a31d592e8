// A small program over the scheduled-task store and run entry: "seed N" makes N one-time
// workflow tasks that are already due, "seed-interval V [N]" one (or N) workflow tasks repeating
// every V, "seed-cutout IMAGE" one due task of a workflow whose one node cuts out IMAGE with the
// media generation road, "seed-media" one due task of a workflow whose one node generates an
// image, "seed-mcp" one due task of a workflow whose one node calls the tool of an MCP server
// owned by an enabled plugin whose capability is active, "claim" claims due tasks under its own
// scheduler lock owner and runs each through the run entry until nothing is left to claim.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/scheduled_tasks/run_entry.h"
#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/scheduled_tasks/scheduler_lock.h"
#include "domain/workflow/definitions_store.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"
#include "wiring/workflow_engine.h"

namespace {

using namespace nuvra;
namespace st = domain::scheduled_tasks;
namespace wf = domain::workflow;

// An active workflow of the one node, with the node's default config and policy.
wf::WorkflowDefinition one_node_workflow(std::string id, std::string name, wf::WorkflowNode node) {
  wf::WorkflowDefinition d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.version = 1;
  d.status = "active";
  d.created_at = d.updated_at = now_rfc3339();
  node.config = wf::default_workflow_node_config();
  node.policy = wf::default_workflow_node_policy();
  d.nodes = {std::move(node)};
  return d;
}

// "wf_probe" notes, "wf_media" asks for an image.
Status seed_workflow(std::string_view id) {
  if (auto found = wf::find_workflow_definition(id); found && *found) return ok();
  wf::WorkflowNode node;
  node.id = "note";
  node.type = "design";
  node.name = "note";
  if (id == "wf_media") {
    node.id = node.name = "shot";
    node.type = "capability";
    node.capability_id = "image.generate";
    node.input_map.insert_or_assign("prompt", "\"a lighthouse at dusk\"");
  }
  return wf::insert_workflow_definition(one_node_workflow(
      std::string(id), id == "wf_media" ? "Media probe" : "Probe", std::move(node)));
}

int seed_cutout(std::string_view image) {
  wf::WorkflowNode node;
  node.id = "cut";
  node.type = "capability";
  node.name = "cut";
  node.capability_id = "image.cutout";
  node.input_map.insert_or_assign("imagePath", "$.run.input.imagePath");
  const wf::WorkflowDefinition d = one_node_workflow("wf_cutout", "Cutout", std::move(node));
  st::ScheduledTaskCreateInput in;
  in.title = "Cutout";
  in.prompt = "p";
  in.schedule_type = "once";
  in.schedule_value = "2020-01-01T00:00:00Z";
  in.target_kind = "workflow";
  in.target_ref = "wf_cutout";
  in.execution_payload_json = boost::json::object{{"imagePath", std::string(image)}};
  auto found = wf::find_workflow_definition(d.id);
  if (Status inserted = found && *found ? ok() : wf::insert_workflow_definition(d); !inserted) {
    std::fprintf(stderr, "seed error: %s\n", inserted.error().text().c_str());
    return 1;
  }
  auto made = commands::scheduled_tasks::create_scheduled_task_command(in);
  if (!made) {
    std::fprintf(stderr, "seed error: %s\n", made.error().text().c_str());
    return 1;
  }
  return 0;
}

// The server "plugin:acme.db:db" with its tested tool "lookup", owned by the enabled plugin
// "acme.db" whose capability "db" is active, and "wf_mcp" calling the tool once approved.
int seed_mcp() {
  namespace mcp = domain::mcp;
  mcp::McpToolInfo tool;
  tool.name = "lookup";
  tool.input_schema = boost::json::object{{"type", "object"}};
  tool.schema_completeness = "complete";
  tool.last_validated_at = "2026-02-01T00:00:00+00:00";
  mcp::McpTestResult tested;
  tested.success = true;
  tested.tools = {tool};
  tested.tested_at = "2026-02-03T04:05:06+00:00";
  mcp::McpServer server;
  server.id = server.name = "plugin:acme.db:db";
  server.command = "node";
  server.added_at = "2026-01-01T00:00:00+00:00";
  server.last_test_result = tested;
  mcp::McpRegistry registry;
  registry.servers = {server};
  Status seeded = mcp::save_mcp_registry(registry);
  if (seeded) {
    seeded = domain::plugins::update_plugin_lockfile_status(
        [](domain::plugins::StrictPluginLockfile& lockfile) {
          lockfile.plugins["acme.db"] = boost::json::object{
              {"pluginId", "acme.db"},
              {"version", "1.0.0"},
              {"lifecycleState", "registered-enabled"},
              {"trustLevel", "nuvra-reviewed"},
              {"review", boost::json::object{{"status", "approved"}}},
              {"runtimeCapabilities",
               boost::json::array{boost::json::object{{"capabilityId", "db"},
                                                      {"capabilityKind", "mcp_server"},
                                                      {"sourceId", "db"},
                                                      {"activationState", "active"}}}},
              {"runtimeActivationRecords", boost::json::array()}};
          return ok();
        });
  }
  wf::WorkflowNode node;
  node.id = node.name = "ask";
  node.type = "capability";
  node.capability_id = "mcp.tool.call";
  node.target_id = "mcp-runtime:plugin:acme.db:db:lookup";
  node.metadata =
      boost::json::object{{"mcpWorkflowProjection",
                           boost::json::object{{"serverId", "plugin:acme.db:db"},
                                               {"toolName", "lookup"},
                                               {"targetId", "mcp-runtime:plugin:acme.db:db:lookup"},
                                               {"mappedCapabilityId", "mcp.tool.call"}}}};
  wf::WorkflowDefinition d = one_node_workflow("wf_mcp", "Plugin tool", std::move(node));
  d.nodes[0].policy.requires_approval = true;
  if (seeded) {
    auto found = wf::find_workflow_definition(d.id);
    seeded = found && *found ? ok() : wf::insert_workflow_definition(d);
  }
  if (!seeded) {
    std::fprintf(stderr, "seed error: %s\n", seeded.error().text().c_str());
    return 1;
  }
  st::ScheduledTaskCreateInput in;
  in.title = "Plugin tool";
  in.prompt = "p";
  in.schedule_type = "once";
  in.schedule_value = "2020-01-01T00:00:00Z";
  in.target_kind = "workflow";
  in.target_ref = "wf_mcp";
  auto made = commands::scheduled_tasks::create_scheduled_task_command(in);
  if (!made) {
    std::fprintf(stderr, "seed error: %s\n", made.error().text().c_str());
    return 1;
  }
  return 0;
}

int seed_tasks(int count, std::string_view type, std::string_view value,
               std::string_view workflow = "wf_probe") {
  if (Status s = seed_workflow(workflow); !s) {
    std::fprintf(stderr, "seed error: %s\n", s.error().text().c_str());
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    st::ScheduledTaskCreateInput in;
    in.title = fmt::format("Probe {}", i);
    in.prompt = "p";
    in.schedule_type = std::string(type);
    in.schedule_value = std::string(value);
    in.target_kind = "workflow";
    in.target_ref = std::string(workflow);
    auto made = commands::scheduled_tasks::create_scheduled_task_command(in);
    if (!made) {
      std::fprintf(stderr, "seed error: %s\n", made.error().text().c_str());
      return 1;
    }
  }
  return 0;
}

int claim() {
  const std::string owner = fmt::format("os-daemon:{}", ::getpid());
  while (true) {
    auto claimed = st::acquire_scheduler_lock(8, owner, st::kSchedulerLockSeconds);
    if (!claimed) {
      std::fprintf(stderr, "claim error: %s\n", claimed.error().text().c_str());
      return 1;
    }
    if (claimed->empty()) return 0;
    for (const st::ScheduledTask& task : *claimed) {
      auto run = commands::scheduled_tasks::run_scheduled_task(
          {task, "scheduled", "scheduled_task.daemon_run", std::nullopt, true});
      if (!run) std::fprintf(stderr, "run error: %s\n", run.error().text().c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!wiring::register_all_app_migrations()) return 2;
  wiring::install_workflow_engine_layers();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seed" && argc > 2)
    return seed_tasks(std::atoi(argv[2]), "once", "2020-01-01T00:00:00Z");
  if (mode == "seed-interval" && argc > 2) {
    return seed_tasks(argc > 3 ? std::atoi(argv[3]) : 1, "interval", argv[2]);
  }
  if (mode == "seed-cutout" && argc > 2) return seed_cutout(argv[2]);
  if (mode == "seed-media") return seed_tasks(1, "once", "2020-01-01T00:00:00Z", "wf_media");
  if (mode == "seed-mcp") return seed_mcp();
  if (mode == "claim") return claim();
  std::fprintf(stderr,
               "usage: scheduled_task_probe seed N | seed-interval V [N] | seed-cutout IMAGE | "
               "seed-media | seed-mcp | claim\n");
  return 2;
}

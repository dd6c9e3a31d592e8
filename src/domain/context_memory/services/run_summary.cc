// Workflow run summary records.
#include "domain/context_memory/services/run_summary.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>

#include "domain/context_memory/memory_inputs.h"
#include "domain/context_memory/memory_writes.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;

// Condenses a workflow run into one searchable record: namespaces from its scope ids, a readable
// text of several lines, and the same facts as structured metadata. Failed nodes and artifacts are
// gathered first because both the text and the metadata use them. The record id depends on the run
// id alone, so summarising a run again addresses the same record even when its company, project or
// status has changed. The final put writes the record, and its result, error included, is returned
// as it is.
Result<NuvraContextMemoryRecord> remember_workflow_run_summary(
    const ContextMemoryStore& store, const workflow::WorkflowRunSummaryInput& in) {
  std::vector<std::string> namespaces;
  // The widest scope goes in first because the front of the list becomes the primary namespace:
  // company co gives "org:co", and without company and project it is "workflow:" and the workflow
  // id. Empty ids are skipped so that no bare prefix is filed.
  if (in.company_id && !in.company_id->empty()) namespaces.push_back("org:" + *in.company_id);
  if (in.project_id && !in.project_id->empty()) namespaces.push_back("project:" + *in.project_id);
  namespaces.push_back("workflow:" + in.workflow_id);
  namespaces.push_back("run:" + in.run_id);
  namespaces = normalize_memory_text_list(namespaces);
  // front() on an empty list would be undefined, so the run's own namespace stands in if
  // normalising leaves nothing.
  const std::string primary = namespaces.empty() ? "run:" + in.run_id : namespaces.front();

  std::vector<std::string> failed;
  std::vector<std::string> artifacts;
  for (const workflow::WorkflowRunSummaryNode& n : in.nodes) {
    // Canceled nodes are listed with the failed ones; a skipped node is not.
    if (n.status == "failed" || n.status == "canceled") failed.push_back(n.node_id);
    // Ids are appended without removing repeats, so an artifact named by two nodes counts twice in
    // the text and in the metadata.
    artifacts.insert(artifacts.end(), n.artifact_ids.begin(), n.artifact_ids.end());
  }
  // These four lines are in every summary. The error, failed node and artifact lines below are
  // added only when there is something to show.
  std::vector<std::string> lines{
      fmt::format("Workflow `{}` run `{}` finished with status `{}`.", in.workflow_name, in.run_id,
                  in.status),
      fmt::format("Workflow id: {}, version: {}, public status: {}.", in.workflow_id,
                  in.workflow_version, in.public_status),
      fmt::format("Started at: {}. Finished at: {}.", in.started_at,
                  in.finished_at.value_or("not finished")),
      fmt::format("Node count: {}. Artifact count: {}.", in.nodes.size(), artifacts.size())};
  if (in.error && !in.error->empty()) lines.push_back(fmt::format("Run error: {}.", *in.error));
  if (!failed.empty()) lines.push_back(fmt::format("Failed nodes: {}.", fmt::join(failed, ", ")));
  if (!artifacts.empty())
    lines.push_back(fmt::format("Artifact refs: {}.", fmt::join(artifacts, ", ")));

  bj::object meta;
  meta["workflowId"] = in.workflow_id;
  meta["workflowName"] = in.workflow_name;
  meta["workflowVersion"] = in.workflow_version;
  meta["status"] = in.status;
  meta["publicStatus"] = in.public_status;
  // Absent values are written as null, so the key is there for each run and a reader need not tell
  // a missing key from an unset value.
  meta["inboxTaskId"] = in.inbox_task_id ? bj::value(*in.inbox_task_id) : bj::value(nullptr);
  meta["startedAt"] = in.started_at;
  meta["finishedAt"] = in.finished_at ? bj::value(*in.finished_at) : bj::value(nullptr);
  meta["nodeCount"] = in.nodes.size();
  meta["failedNodes"] = bj::value_from(failed);
  meta["artifactIds"] = bj::value_from(artifacts);

  NuvraContextMemoryPutInput put;
  put.id = "ctxmem-run-" + in.run_id;
  put.primary_namespace = primary;
  put.namespaces = namespaces;
  put.record_kind = "run_summary";
  put.title = "Workflow run " + in.workflow_name + " " + in.status;
  put.summary = fmt::format("{}", fmt::join(lines, "\n"));
  put.keywords = {in.workflow_id, in.workflow_name, in.status, in.public_status};
  NuvraContextMemorySourceRefs refs;
  refs.run_id = in.run_id;
  refs.workflow_id = in.workflow_id;
  refs.workflow_version = in.workflow_version;
  refs.company_id = in.company_id;
  refs.project_id = in.project_id;
  put.source_refs = refs;
  put.metadata = std::move(meta);
  put.searchable = true;
  return put_memory_record(store, put);
}

}  // namespace nuvra::domain::context_memory

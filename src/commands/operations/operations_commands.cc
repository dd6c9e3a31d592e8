// Handlers of the operations system mode, audit event, document binding and document index,
// home manifest, run workspace, usage record and export commands.
#include "commands/operations/operations_commands.h"

#include "commands/operations/audit_sources.h"

#include <optional>
#include <utility>
#include <vector>

#include "domain/operations/audit_timeline.h"
#include "domain/operations/binding_actions.h"
#include "domain/operations/document_index.h"
#include "domain/operations/document_links.h"
#include "domain/operations/migration_report.h"
#include "domain/operations/nuvra_home.h"
#include "domain/operations/run_workspaces.h"
#include "domain/operations/system_mode.h"
#include "domain/operations/usage.h"
#include "domain/operations/usage_export.h"
#include "domain/operations/usage_timeseries.h"
#include "domain/operations/usage_views.h"
#include "domain/workflow/local_document_index.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/time.h"

namespace nuvra::commands::operations {

namespace ops = domain::operations;
using invoke::json_arg;
using invoke::state_arg;

namespace {

// Built anew for each call; nothing is kept between commands.
ops::OperationsLinkSources local_link_sources() {
  return domain::workflow::local_operations_link_sources();
}

// The one place where the document commands get their sources, so that scanning, cached reads,
// single document reads and the background refresh all work from the same set.
ops::DocumentIndexSources document_index_sources() {
  return domain::workflow::local_document_index_sources();
}

// Taking the lock can fail, so the result has to be checked before going on. Handlers keep the
// guard in a named local up to their return; dropped earlier, it would no longer cover the work
// that follows.
Result<ops::OperationsState::Guard> locked(ops::OperationsState& state) { return state.lock(); }

// A scan pairs each entry with its content. Only the entries are copied, in scan order, so the
// document list is sent without the texts.
std::vector<ops::OperationsDocumentEntry> entries_of(const ops::DocumentScan& scan) {
  std::vector<ops::OperationsDocumentEntry> out;
  out.reserve(scan.size());
  for (const auto& [entry, content] : scan) out.push_back(entry);
  return out;
}

// A usage read: the records collected afresh, then `view` over them and the query.
template <class View>
Status add_usage_read(invoke::CommandTable& table, const char* name, View view) {
  // The views return different types, so the handler's result type is worked out from the view
  // itself and wrapped in Result, which gives a failed collection a way out. The view is copied
  // into the handler, which outlives this call.
  return invoke::add_blocking_command(
      table, name, name,
      [view](std::optional<ops::OperationsUsageQuery> query)
          -> Result<decltype(view(std::declval<const ops::OperationsUsageSet&>(),
                                  std::declval<const ops::OperationsUsageQuery&>()))> {
        // Settled once and used for both collecting and viewing. Asking for the default twice
        // would call now() twice, and the two could fall on either side of a month's end.
        const ops::OperationsUsageQuery q = query ? *query : ops::default_usage_query(now());
        // A failed collection returns here, before the view runs.
        NUVRA_TRY_LET(ops::OperationsUsageSet set, ops::collect_usage_records(q));
        return view(set, q);
      },
      json_arg<std::optional<ops::OperationsUsageQuery>>("query"));
}

}  // namespace

// Registration stops at the first command that fails and returns its error, so the commands after
// it are not added. In each entry the arguments after the handler are listed in the order of the
// handler's parameters; changing one list means changing the other. The command names and JSON
// keys are what callers use, so renaming one breaks them.
Status register_operations_commands(invoke::CommandTable& table) {
  // The timeline the audit list and the usage commands read includes the workflow releases
  // and template imports from here on.
  ops::install_operations_audit_sources(local_operations_audit_sources());
  // Reads without the lock, at the path built anew.
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_get_system_mode",
      [](ops::OperationsState&) { return ops::get_operations_system_mode(); },
      state_arg<ops::OperationsState>()));
  // Not guarded, so read-only mode can always be switched off.
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_set_system_mode",
      [](ops::SetOperationsSystemModeInput input, ops::OperationsState& state) {
        // The lock is not taken in this handler; the state itself is handed on to the function
        // that changes the mode.
        return ops::set_operations_system_mode(state, input);
      },
      json_arg<ops::SetOperationsSystemModeInput>("input"), state_arg<ops::OperationsState>()));
  // Unlike the usage commands this one is synchronous and holds the state lock while the timeline
  // is put together from its sources.
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_list_audit_events",
      [](std::optional<ops::OperationsAuditQuery> query,
         ops::OperationsState& state) -> Result<std::vector<ops::OperationsAuditEvent>> {
        Result<ops::OperationsState::Guard> guard = state.lock();
        // Does by hand what NUVRA_TRY_LET with locked() does in the handlers below: a failed lock
        // ends the command before anything is read.
        if (!guard) return fail(guard.error());
        // No query means a default one, which sets no filter of the caller's.
        return ops::list_operations_audit_events(query.value_or(ops::OperationsAuditQuery{}));
      },
      json_arg<std::optional<ops::OperationsAuditQuery>>("query"),
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_list_link_targets",
      [](ops::OperationsState& state) -> Result<std::vector<ops::OperationsLinkTarget>> {
        Result<ops::OperationsState::Guard> guard = state.lock();
        if (!guard) return fail(guard.error());
        // The sources are built while the lock is already held, so the whole listing runs under
        // it.
        return ops::list_operations_link_targets(local_link_sources());
      },
      state_arg<ops::OperationsState>()));
  // The binding actions take the state lock before the read-only guard, as every command
  // that reads or writes the bindings file does.
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_link_document",
      [](ops::CreateOperationsDocumentBindingInput input,
         ops::OperationsState& state) -> Result<ops::OperationsDocumentBinding> {
        // The guard lives until the handler returns, so the binding is made entirely under the
        // lock. It also means that a failed lock is reported ahead of a read-only refusal.
        NUVRA_TRY_LET(auto guard, locked(state));
        return ops::link_document(input);
      },
      json_arg<ops::CreateOperationsDocumentBindingInput>("input"),
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_unlink_document",
      [](std::string binding_id, ops::OperationsState& state) -> Result<bool> {
        // The id is used only after the lock is held, so no other command that takes the lock can
        // change the bindings between finding and removing this one.
        NUVRA_TRY_LET(auto guard, locked(state));
        return ops::unlink_document(binding_id);
      },
      json_arg<std::string>("bindingId"), state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_update_document_binding",
      [](ops::UpdateOperationsDocumentBindingInput input,
         ops::OperationsState& state) -> Result<ops::OperationsDocumentBinding> {
        NUVRA_TRY_LET(auto guard, locked(state));
        return ops::update_document_binding(input);
      },
      json_arg<ops::UpdateOperationsDocumentBindingInput>("input"),
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_bulk_promote_inferred_links",
      [](ops::BulkPromoteOperationsInferredLinksInput input,
         ops::OperationsState& state) -> Result<ops::OperationsBulkActionResult> {
        // One lock covers the whole batch. Locking per item would let another binding command in
        // between two of them.
        NUVRA_TRY_LET(auto guard, locked(state));
        return ops::bulk_promote_inferred_links(input);
      },
      json_arg<ops::BulkPromoteOperationsInferredLinksInput>("input"),
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_bulk_update_document_bindings",
      [](ops::BulkUpdateOperationsDocumentBindingsInput input,
         ops::OperationsState& state) -> Result<ops::OperationsBulkActionResult> {
        // Held for the whole batch, as in the bulk promotion above.
        NUVRA_TRY_LET(auto guard, locked(state));
        return ops::bulk_update_document_bindings(input);
      },
      json_arg<ops::BulkUpdateOperationsDocumentBindingsInput>("input"),
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_list_document_bindings",
      [](std::optional<std::string> document_path,
         ops::OperationsState& state) -> Result<std::vector<ops::OperationsDocumentBinding>> {
        // Listing changes nothing but still takes the lock, so it cannot read the bindings while
        // another of these commands is halfway through a change.
        NUVRA_TRY_LET(auto guard, locked(state));
        // The optional path is handed on as it came, so a missing path stays distinct from an
        // empty one.
        return ops::list_bindings(document_path);
      },
      json_arg<std::optional<std::string>>("documentPath"), state_arg<ops::OperationsState>()));
  // The document index commands: none is guarded, so read-only mode still indexes.
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_scan_documents",
      [](ops::OperationsState& state) -> Result<std::vector<ops::OperationsDocumentEntry>> {
        // The scan runs inside the handler with the lock held, so other commands that need the
        // lock wait until it is done. The refresh command below is the one that does not make its
        // caller wait for a scan.
        NUVRA_TRY_LET(auto guard, locked(state));
        return entries_of(ops::scan_operations_documents(document_index_sources()));
      },
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_cached_documents",
      [](ops::OperationsState& state) -> Result<std::vector<ops::OperationsDocumentEntry>> {
        NUVRA_TRY_LET(auto guard, locked(state));
        // Works from the loaded index instead of a new scan, so the answer can be older than the
        // documents themselves.
        return ops::cached_document_entries(ops::load_document_index(document_index_sources()));
      },
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_scan_tasks",
      [](ops::OperationsState& state) -> Result<std::vector<ops::OperationsTaskEntry>> {
        NUVRA_TRY_LET(auto guard, locked(state));
        // Tasks are drawn from a full document scan, and the scan is passed on whole, contents
        // included, where the document list keeps only the entries. Listing tasks therefore costs
        // a scan of its own, even right after listing documents.
        return ops::scan_task_entries(ops::scan_operations_documents(document_index_sources()));
      },
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_cached_tasks",
      [](ops::OperationsState& state) -> Result<std::vector<ops::OperationsTaskEntry>> {
        NUVRA_TRY_LET(auto guard, locked(state));
        // Loads the same index as the cached documents command, so both lists come from one stored
        // state as long as no refresh falls between the two calls.
        return ops::cached_task_entries(ops::load_document_index(document_index_sources()));
      },
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_read_document",
      [](std::string path, ops::OperationsState& state) -> Result<ops::OperationsDocumentContent> {
        NUVRA_TRY_LET(auto guard, locked(state));
        return ops::read_operations_document(document_index_sources(), path);
      },
      json_arg<std::string>("path"), state_arg<ops::OperationsState>()));
  // Answers at once; the scan runs on its own thread, one at a time.
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_refresh_document_index",
      [](ops::OperationsState& state) -> Result<bool> {
        // This guard covers only the start of the refresh. It is released when the handler returns
        // and does not span the scan.
        NUVRA_TRY_LET(auto guard, locked(state));
        (void)ops::start_document_index_refresh(document_index_sources());
        // The result of the start is dropped, so true means that the request was accepted. It does
        // not tell whether this call began a scan or one was already running.
        return true;
      },
      state_arg<ops::OperationsState>()));
  // The usage commands take no lock and run on the blocking pool under their own names;
  // without a query they answer for this month so far, by day, first page of 50.
  NUVRA_TRY(add_usage_read(table, "operations_get_usage_overview",
                           [](const ops::OperationsUsageSet& set, const ops::OperationsUsageQuery& q) {
                             // By now add_usage_read has filled in a missing query, so q always
                             // holds a usable one and the views need no case for its absence.
                             return ops::usage_overview(set, q);
                           }));
  NUVRA_TRY(add_usage_read(table, "operations_get_usage_timeseries",
                           [](const ops::OperationsUsageSet& set, const ops::OperationsUsageQuery& q) {
                             // Every usage command collects for itself. Two of them called one
                             // after the other may see different records if some were added in
                             // between.
                             return ops::usage_timeseries(set, q);
                           }));
  NUVRA_TRY(add_usage_read(table, "operations_get_usage_breakdown",
                           [](const ops::OperationsUsageSet& set, const ops::OperationsUsageQuery& q) {
                             return ops::usage_breakdown(set, q);
                           }));
  NUVRA_TRY(add_usage_read(table, "operations_list_usage_records",
                           [](const ops::OperationsUsageSet& set, const ops::OperationsUsageQuery& q) {
                             // The query also carries the paging, so asking for another page
                             // collects the records again before that page is taken.
                             return ops::usage_records_page(set, q);
                           }));
  NUVRA_TRY(add_usage_read(table, "operations_get_usage_dashboard",
                           [](const ops::OperationsUsageSet& set, const ops::OperationsUsageQuery& q) {
                             // The whole dashboard is made from a single collected set, so its
                             // parts agree with each other, which separate calls to the commands
                             // above cannot promise.
                             return ops::usage_dashboard(set, q);
                           }));
  // Refused while read-only before the default query is made or anything is read.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "operations_export_usage_report", "operations_export_usage_report",
      [](std::optional<ops::OperationsUsageQuery> query,
         std::optional<std::string> format) -> Result<ops::OperationsUsageExportResult> {
        // The string names the refused operation for the guard and is not the command name; the
        // two differ in form.
        NUVRA_TRY(storage::guard_read_only_write("operations.export_usage_report"));
        // The export receives the query and not a collected set, so it does not go through
        // add_usage_read. It repeats the same default query to cover the same period as the views,
        // and a missing format means "json".
        return ops::export_usage_report(query ? *query : ops::default_usage_query(now()),
                                        format.value_or("json"));
      },
      json_arg<std::optional<ops::OperationsUsageQuery>>("query"),
      json_arg<std::optional<std::string>>("format")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_get_nuvra_home_manifest",
      [](ops::OperationsState& state) -> Result<ops::NuvraHomeManifest> {
        NUVRA_TRY_LET(auto guard, locked(state));
        // Takes no argument from the caller; the lock is the only thing that can fail before the
        // manifest is asked for.
        return ops::get_nuvra_home_manifest();
      },
      state_arg<ops::OperationsState>()));
  // Run workspaces: read and exported for review, never changed; none is guarded.
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_list_run_workspace_bindings",
      [](ops::OperationsState& state) -> Result<std::vector<ops::RunWorkspaceBindingView>> {
        NUVRA_TRY_LET(auto guard, locked(state));
        return ops::list_run_workspace_bindings();
      },
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_list_run_workspace_cleanup_candidates",
      [](ops::OperationsState& state) -> Result<std::vector<ops::RunWorkspaceCleanupCandidate>> {
        NUVRA_TRY_LET(auto guard, locked(state));
        // Candidates are only reported. No command registered here removes a run workspace, so
        // acting on the list is left to the caller.
        return ops::list_run_workspace_cleanup_candidates();
      },
      state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_export_run_workspace_manifest",
      [](std::string run_id,
         ops::OperationsState& state) -> Result<ops::RunWorkspaceManifestExport> {
        NUVRA_TRY_LET(auto guard, locked(state));
        // The run id goes on unchecked by the handler, here and in the two commands below, so an
        // unknown or empty one has to be dealt with by the called function.
        return ops::export_run_workspace_manifest(run_id);
      },
      json_arg<std::string>("runId"), state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_export_run_workspace_evidence_bundle",
      [](std::string run_id,
         ops::OperationsState& state) -> Result<ops::RunWorkspaceEvidenceBundle> {
        NUVRA_TRY_LET(auto guard, locked(state));
        // Like the manifest, the bundle is the command's return value and is built under the lock.
        return ops::export_run_workspace_evidence_bundle(run_id);
      },
      json_arg<std::string>("runId"), state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_get_run_workspace_restore_descriptor",
      [](std::string run_id,
         ops::OperationsState& state) -> Result<ops::RunWorkspaceRestoreDescriptor> {
        NUVRA_TRY_LET(auto guard, locked(state));
        // Returns a description only; nothing is restored by this command.
        return ops::get_run_workspace_restore_descriptor(run_id);
      },
      json_arg<std::string>("runId"), state_arg<ops::OperationsState>()));
  // Information only: the folders are walked, never changed.
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_list_workspace_migration_candidates",
      [](ops::OperationsState& state) -> Result<std::vector<ops::WorkspaceMigrationCandidate>> {
        // The folder walk happens with the lock held, so on large folders the other locking
        // commands wait for it.
        NUVRA_TRY_LET(auto guard, locked(state));
        return ops::list_workspace_migration_candidates();
      },
      state_arg<ops::OperationsState>()));
  // Reached only when every command above has been added.
  return ok();
}

// Ties the commands to the state they share. Every state_arg above asks for ops::OperationsState,
// so its declaration has to stay in this family, and the one declared state is what makes the lock
// common to all handlers that take it.
invoke::CommandFamily operations_command_family() {
  return invoke::CommandFamily{
      .name = "operations",
      .register_commands = register_operations_commands,
      .states = {invoke::declare_state<ops::OperationsState>("OperationsState")},
  };
}

}  // namespace nuvra::commands::operations

// Every store's app.db steps, registered together.
#include "wiring/app_migrations.h"

#include "domain/app_capsules/cloud_workspace_links.h"
#include "domain/audio_assets/audio_asset_store.h"
#include "domain/chat_store/business_links.h"
#include "domain/chat_store/chat_schema.h"
#include "domain/chat_store/snapshot_schema.h"
#include "domain/code_mode/code_session_store.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_schema.h"
#include "domain/company/company_service.h"
#include "domain/company/records.h"
#include "domain/company/founder_program_store.h"
#include "domain/connectors/service/usage_store.h"
#include "domain/connectors/store/store_schema.h"
#include "domain/connectors/store/sync_states.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/scene_asset_store.h"
#include "domain/execution_ledger/ledger_schema.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "domain/image_materials/material_set_store.h"
#include "domain/inbox/inbox_schema.h"
#include "domain/knowledge/knowledge_schema.h"
#include "domain/live_artifacts/store.h"
#include "domain/notes/notes_store.h"
#include "domain/personal_agents/channel_links.h"
#include "domain/personal_agents/job_store.h"
#include "domain/teams/outbox_store.h"
#include "domain/scheduled_tasks/task_schema.h"
#include "domain/teams/team_ledger.h"
#include "domain/workflow/agent_step_store.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "storage/audit_events.h"
#include "storage/cache_store.h"
#include "storage/sqlite/nuvra_note_capture/capture_schema.h"
#include "storage/sqlite/search_corpus/corpus_store.h"
#include "wiring/default_workspace_projection.h"

namespace nuvra::wiring {

namespace {

// Gathers the app.db steps of the stores into one list before the database is first opened. The
// registering function hands the cache store a lookup for the local tenant id, then calls each
// store's own registration in turn and stops at the first one that fails. The lookup is passed as
// a function and not called here, so it resolves no tenant while the list is still being filled.
// The steps themselves apply when a store later opens app.db.
Result<std::string> local_tenant_id() {
  NUVRA_TRY_LET(domain::company::LocalTenantContext tenant,
                domain::company::resolve_local_tenant_context());
  // The context is a local that ends here, so its id is moved out rather than copied.
  return std::move(tenant.tenant_id);
}

}  // namespace

// A store that adds tables to app.db needs its registration in this body; otherwise its steps
// would be missing whenever another store opens the database first. Because positions decide the
// order, a new call may stand anywhere among the others, but its positions must not clash with
// those of another store.
Status register_all_app_migrations() {
  // The cache keys' scope is the local tenant of app.db, so it comes with app.db's steps.
  storage::install_local_tenant_lookup(&local_tenant_id);
  // The order here does not matter: the list is kept sorted by each step's position.
  NUVRA_TRY(storage::register_audit_event_migrations());
  NUVRA_TRY(domain::company::register_company_migrations());
  NUVRA_TRY(domain::chat_store::register_chat_migrations());
  // A store's steps may already be in the list when this runs, since the ledger's and the
  // company's can also be registered alone. Repeating them succeeds and adds nothing.
  NUVRA_TRY(domain::execution_ledger::register_execution_ledger_migrations());
  NUVRA_TRY(runtime::nuvra_runtime::register_route_health_migrations());
  NUVRA_TRY(domain::execution_ledger::register_run_workspace_binding_migrations());
  NUVRA_TRY(domain::workflow::register_agent_step_migrations());
  NUVRA_TRY(domain::workflow_capabilities::register_capability_run_migrations());
  // The chat store registers in three groups, the chat, snapshot and business-link ones, and each
  // needs its own call here.
  NUVRA_TRY(domain::chat_store::register_chat_snapshot_migrations());
  NUVRA_TRY(domain::live_artifacts::register_live_artifact_migrations());
  NUVRA_TRY(domain::chat_store::register_chat_business_link_migrations());
  NUVRA_TRY(domain::scheduled_tasks::register_scheduled_task_migrations());
  NUVRA_TRY(domain::connectors::store::register_connection_store_migrations());
  NUVRA_TRY(domain::inbox::register_inbox_migrations());
  NUVRA_TRY(domain::connectors::service::register_connector_usage_migrations());
  NUVRA_TRY(domain::code_mode::register_code_session_migrations());
  NUVRA_TRY(domain::workflow_capabilities::register_media_job_migrations());
  NUVRA_TRY(domain::connectors::store::register_connection_sync_migrations());
  NUVRA_TRY(domain::audio_assets::register_audio_asset_migrations());
  NUVRA_TRY(domain::app_capsules::register_cloud_workspace_link_migrations());
  NUVRA_TRY(storage::nuvra_note_capture::register_browser_capture_migrations());
  NUVRA_TRY(storage::search_corpus::register_search_corpus_migrations());
  // Approval records and the founder program register apart from the main company steps above, so
  // that call does not cover them.
  NUVRA_TRY(domain::company::register_approval_record_migrations());
  NUVRA_TRY(domain::company::register_founder_program_migrations());
  NUVRA_TRY(domain::image_materials::register_image_material_migrations());
  NUVRA_TRY(domain::design_boards::register_design_board_migrations());
  NUVRA_TRY(domain::design_boards::register_scene_asset_migrations());
  NUVRA_TRY(domain::knowledge::register_knowledge_migrations());
  NUVRA_TRY(register_default_workspace_projection_migration());
  NUVRA_TRY(domain::personal_agents::register_personal_agent_job_migrations());
  NUVRA_TRY(domain::personal_agents::register_channel_link_migrations());
  NUVRA_TRY(domain::notes::register_notes_migrations());
  NUVRA_TRY(domain::teams::register_team_ledger_migrations());
  NUVRA_TRY(domain::teams::register_team_outbox_migrations());
  // Names the tables of the chat, capability, scheduled-task and company stores above.
  NUVRA_TRY(domain::execution_ledger::register_execution_run_delete_guard_migration());
  // Reached only when each registration succeeded; a caller that gets an error must not take the
  // list as complete.
  return ok();
}

}  // namespace nuvra::wiring

// The command bridge's vocabulary: every name the read-only allow-list accepts, by outcome.
#include "aux_bins/tavrel/bridge_table.h"

namespace nuvra::tavrel {

namespace {

using K = BridgeArgumentKind;

// The commands that run: the members each reads, in reading order.
constexpr BridgeArgument k_connector_list_definitions[] = {{"query", K::kRecord, true}};
// Rows here and below read as key, kind, optional: this one asks for a string under "connectorId"
// that has to be present, while a last value of true lets the member be left out. The array's name
// repeats the command's name for the reader only. The link between the two is the row in
// kRunCommands, so a renamed command needs both places edited.
constexpr BridgeArgument k_connector_get_definition[] = {{"connectorId", K::kText, false}};
constexpr BridgeArgument k_connector_list_plugin_contributions[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_connection_list_instances[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_connection_get_instance[] = {{"instanceId", K::kText, false}};
constexpr BridgeArgument k_connection_list_resources[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_connection_list_route_health[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_connection_list_grants[] = {{"query", K::kRecord, true}};
// The row can only say that "input" is a record that must be there. Which capability ids may run
// is not expressible as a kind, so that rule lives in guard_browser_capability_execution, which
// takes the parsed record.
constexpr BridgeArgument k_connection_execute_capability[] = {{"input", K::kRecord, false}};
constexpr BridgeArgument k_knowledge_base_get[] = {{"id", K::kText, false}};
constexpr BridgeArgument k_knowledge_binding_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_knowledge_source_list[] = {{"input", K::kRecord, false}};
// As with the capability command, the table describes just the outer shape. Limits on the fields
// within the record belong to guard_browser_knowledge_query, so a new field in the record needs a
// look at that guard and not at this row.
constexpr BridgeArgument k_knowledge_test_query[] = {{"input", K::kRecord, false}};
// The output path is a field inside the "input" record, under "outputPath", and is therefore not a
// member of its own here. guard_browser_acceptance_report looks at it after the record has been
// read.
constexpr BridgeArgument k_knowledge_acceptance_report[] = {{"input", K::kRecord, false}};
constexpr BridgeArgument k_nuvra_note_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_nuvra_note_get[] = {{"id", K::kText, false}};
constexpr BridgeArgument k_nuvra_note_collection_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_plugin_validate_install_source[] = {{"input", K::kRecord, false}};
constexpr BridgeArgument k_plugin_contribution_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_plugin_local_action_catalog_readonly[] = {{"input", K::kRecord, false}};
// The two evidence lists take their limit as kWholeNumber, the 64-bit kind, while the other limits
// in this table are kWholeNumber32. A limit of 4294967296 is within range here but one past the
// top for scheduled_task_run_list. Keep the kind equal to the integer width the command's body
// takes.
constexpr BridgeArgument k_plugin_action_execution_evidence_list[] = {
    {"limit", K::kWholeNumber, true}};
constexpr BridgeArgument k_plugin_diagnostics_evidence_list[] = {{"limit", K::kWholeNumber, true}};
// The ending "_disabled" is part of the command's name and has no effect in this table: such a
// command has a row in kRunCommands and its members are declared like those of any other.
constexpr BridgeArgument k_plugin_runtime_usage_projection_list_disabled[] = {
    {"input", K::kRecord, false}};
constexpr BridgeArgument k_plugin_runtime_capability_content_read_disabled[] = {
    {"input", K::kRecord, false}};
constexpr BridgeArgument k_plugin_runtime_capability_activation_plan_disabled[] = {
    {"input", K::kRecord, false}};
constexpr BridgeArgument k_hub_catalog_list[] = {{"kind", K::kText, true}};
constexpr BridgeArgument k_hub_catalog_item_get[] = {{"itemId", K::kText, false}};
constexpr BridgeArgument k_hub_release_get[] = {{"releaseId", K::kText, false}};
// The version of a registry package is text, so "1.2.0" fits. Compare workflow_get_version, where
// a member with the same key is a 32-bit number; the key alone does not settle the kind.
constexpr BridgeArgument k_workflow_template_registry_get[] = {{"packageId", K::kText, false},
                                                               {"version", K::kText, false}};
constexpr BridgeArgument k_work_pack_registry_get[] = {{"packageId", K::kText, false},
                                                       {"version", K::kText, false}};
// This "input" may be absent, unlike the "input" of the plugin runtime commands above, so a call
// with no arguments still satisfies the row.
constexpr BridgeArgument k_mcp_runtime_tool_catalog_disabled[] = {{"input", K::kRecord, true}};
constexpr BridgeArgument k_get_skill_detail[] = {{"skillId", K::kText, false}};
constexpr BridgeArgument k_get_external_skill_detail[] = {{"path", K::kText, false},
                                                          {"adapter", K::kText, false}};
constexpr BridgeArgument k_get_skill_template_markdown[] = {{"templateId", K::kText, false}};
constexpr BridgeArgument k_workflow_get[] = {{"workflowId", K::kText, false}};
constexpr BridgeArgument k_workflow_list_versions[] = {{"workflowId", K::kText, false}};
// Here "version" is a number from 0 to 4294967295, so 3 fits and the string "3" does not. Both
// members are required, since a version number means nothing without its workflow.
constexpr BridgeArgument k_workflow_get_version[] = {{"workflowId", K::kText, false},
                                                     {"version", K::kWholeNumber32, false}};
constexpr BridgeArgument k_workflow_list_release_records[] = {{"workflowId", K::kText, false}};
constexpr BridgeArgument k_workflow_validate[] = {{"draft", K::kRecord, false}};
constexpr BridgeArgument k_workflow_run_get[] = {{"runId", K::kText, false}};
// Each of the six filters is optional, so an empty arguments object satisfies the row. The filters
// and the paging numbers are separate top-level members, not fields of a "query" record as in
// capability_run_list. Order counts as well: "page" is read before "status", so with both
// malformed "page" is met first.
constexpr BridgeArgument k_workflow_run_list[] = {
    {"workflowId", K::kText, true},        {"page", K::kWholeNumber32, true},
    {"pageSize", K::kWholeNumber32, true}, {"companyId", K::kText, true},
    {"projectId", K::kText, true},         {"status", K::kText, true}};
// The one use of kTextList in this table. A single id still has to come as an array, ["a"] and not
// "a", and leaving the member out is a different input from sending an empty array.
constexpr BridgeArgument k_workflow_run_latest_by_workflow_ids[] = {
    {"workflowIds", K::kTextList, true}};
constexpr BridgeArgument k_capability_run_get[] = {{"runId", K::kText, false}};
constexpr BridgeArgument k_capability_run_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_capability_run_list_events[] = {{"runId", K::kText, false}};
constexpr BridgeArgument k_durable_execution_ledger_run_get[] = {{"runId", K::kText, false}};
constexpr BridgeArgument k_opc_get_company_profile[] = {{"companyId", K::kText, false}};
constexpr BridgeArgument k_opc_company_role_list[] = {{"query", K::kRecord, true}};
// The company id stands beside the query record instead of inside it. It is required while the
// query is not, so {"companyId": "c1"} is a complete call, but a query that carries the company id
// within itself is not.
constexpr BridgeArgument k_opc_list_roles_by_company[] = {{"companyId", K::kText, false},
                                                          {"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_get_role_runtime_config[] = {{"roleId", K::kText, false}};
// The project narrows the answer and may be left out, while the role may not. The scheduler state
// and asset config resolvers below follow the same pattern, whereas the plain "get" forms of the
// two configs take the role alone.
constexpr BridgeArgument k_opc_resolve_role_runtime_config[] = {{"roleId", K::kText, false},
                                                                {"projectId", K::kText, true}};
constexpr BridgeArgument k_opc_get_role_asset_config[] = {{"roleId", K::kText, false}};
constexpr BridgeArgument k_opc_resolve_role_asset_config[] = {{"roleId", K::kText, false},
                                                              {"projectId", K::kText, true}};
constexpr BridgeArgument k_opc_get_role_scheduler_state[] = {{"roleId", K::kText, false},
                                                             {"projectId", K::kText, true}};
constexpr BridgeArgument k_opc_list_role_scheduler_states[] = {{"companyId", K::kText, false},
                                                               {"projectId", K::kText, true}};
constexpr BridgeArgument k_opc_list_role_skill_bindings[] = {{"roleId", K::kText, false}};
constexpr BridgeArgument k_opc_list_role_workflow_bindings[] = {{"roleId", K::kText, false}};
constexpr BridgeArgument k_opc_project_list[] = {{"query", K::kRecord, true}};
// The only "query" in this table that is required; in the other rows with that key it may be
// omitted. Copying a neighbouring row over this one would let a call through without the record
// the command reads.
constexpr BridgeArgument k_opc_project_role_work_list[] = {{"query", K::kRecord, false}};
constexpr BridgeArgument k_opc_company_setup_draft_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_company_setup_draft_get[] = {{"id", K::kText, false}};
constexpr BridgeArgument k_opc_draft_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_get_company_bootstrap_receipt[] = {{"companyId", K::kText, false}};
constexpr BridgeArgument k_opc_get_company_operating_snapshot[] = {{"companyId", K::kText, false},
                                                                   {"projectId", K::kText, true}};
constexpr BridgeArgument k_opc_list_manager_tasks[] = {{"companyId", K::kText, false},
                                                       {"projectId", K::kText, true}};
// Unlike opc_list_manager_tasks above, the company is optional here, and so is the project. All
// four combinations of the two members satisfy the row, including neither.
constexpr BridgeArgument k_opc_list_deliverables[] = {{"companyId", K::kText, true},
                                                      {"projectId", K::kText, true}};
constexpr BridgeArgument k_opc_get_deliverable_summary[] = {{"companyId", K::kText, true},
                                                            {"projectId", K::kText, true}};
constexpr BridgeArgument k_opc_goal_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_workflow_binding_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_execution_policy_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_agent_assignment_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_budget_policy_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_approval_record_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_audit_event_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_template_list[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_opc_template_get[] = {{"id", K::kText, false}};
constexpr BridgeArgument k_opc_template_import_job_list[] = {{"limit", K::kWholeNumber32, true}};
constexpr BridgeArgument k_opc_template_import_job_get[] = {{"id", K::kText, false}};
// The locale is required for an installed pack, but optional in the two builtin catalog rows that
// follow. A caller that omits it can list and get catalog templates and still fail on this
// command.
constexpr BridgeArgument k_opc_template_pack_installation_get[] = {{"packId", K::kText, false},
                                                                   {"locale", K::kText, false}};
constexpr BridgeArgument k_opc_builtin_template_catalog_list[] = {{"query", K::kRecord, true},
                                                                  {"locale", K::kText, true}};
constexpr BridgeArgument k_opc_builtin_template_catalog_get[] = {{"id", K::kText, false},
                                                                 {"locale", K::kText, true}};
constexpr BridgeArgument k_inbox_list_triage_candidates[] = {{"input", K::kRecord, true}};
constexpr BridgeArgument k_get_dashboard_trends[] = {{"locale", K::kText, true}};
constexpr BridgeArgument k_operations_get_usage_overview[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_operations_list_usage_records[] = {{"query", K::kRecord, true}};
constexpr BridgeArgument k_operations_get_run_workspace_restore_descriptor[] = {
    {"runId", K::kText, false}};
constexpr BridgeArgument k_scheduled_task_list[] = {{"status", K::kText, true}};
// Without "taskId" the call is not tied to one task, so a runner has to handle the missing id as
// well as the missing limit.
constexpr BridgeArgument k_scheduled_task_run_list[] = {{"taskId", K::kText, true},
                                                        {"limit", K::kWholeNumber32, true}};
constexpr BridgeArgument k_list_image_material_sets[] = {{"projectId", K::kText, true}};
// The cursor is text, not a number, so a caller hands it back as it came and does not compute it.
// The limit is a separate 32-bit number. list_scene_assets declares the same three members, so
// keep the two in step when paging changes.
constexpr BridgeArgument k_list_image_material_set_summaries[] = {
    {"projectId", K::kText, true}, {"cursor", K::kText, true}, {"limit", K::kWholeNumber32, true}};
// All three members are required: a revision number is counted within a set, and the set within a
// project. For the newest one there is a separate command, the next row, which has no "revision"
// member; leaving the number out here does not select the latest.
constexpr BridgeArgument k_get_image_material_revision[] = {{"projectId", K::kText, false},
                                                            {"setId", K::kText, false},
                                                            {"revision", K::kWholeNumber32, false}};
constexpr BridgeArgument k_get_latest_image_material_revision[] = {{"projectId", K::kText, false},
                                                                   {"setId", K::kText, false}};
constexpr BridgeArgument k_list_scene_assets[] = {
    {"projectId", K::kText, true}, {"cursor", K::kText, true}, {"limit", K::kWholeNumber32, true}};
// The same shape as get_image_material_revision, with "assetId" in place of "setId". The keys are
// not interchangeable, since each row names the exact member to read.
constexpr BridgeArgument k_get_scene_asset_revision[] = {{"projectId", K::kText, false},
                                                         {"assetId", K::kText, false},
                                                         {"revision", K::kWholeNumber32, false}};
// This record is found under "selection", not under "input" or "query" as elsewhere in the table.
// The preview and the resolve command share the key, so one selection object can be sent to both.
constexpr BridgeArgument k_preview_scene_asset[] = {{"selection", K::kRecord, false}};
constexpr BridgeArgument k_resolve_scene_asset_selection[] = {{"selection", K::kRecord, false}};
constexpr BridgeArgument k_audio_runtime_inspect_artifacts[] = {{"input", K::kRecord, true}};
constexpr BridgeArgument k_chat_v2_load_session_detail[] = {{"sessionId", K::kText, false}};
constexpr BridgeArgument k_chat_v2_list_business_links[] = {{"sourceKind", K::kText, true},
                                                            {"limit", K::kWholeNumber32, true}};
// The daemon status needs its "input", while the iMessage status right below does not. The WeChat
// status takes no members at all and so has no array here, only a row with {} in kRunCommands.
constexpr BridgeArgument k_channel_runtime_daemon_status[] = {{"input", K::kRecord, false}};
constexpr BridgeArgument k_channel_runtime_imessage_local_status[] = {{"input", K::kRecord, true}};
constexpr BridgeArgument k_app_capsule_list[] = {{"query", K::kRecord, true}};
// The capsule id identifies what to fetch and must be present; the workspace may be left out, and
// the runner then sees no workspace rather than an empty string.
constexpr BridgeArgument k_app_capsule_get[] = {{"capsuleId", K::kText, false},
                                                {"workspaceId", K::kText, true}};

// Rows come in three forms. A named array means those members are read one by one:
// workflow_get_version yields a span of two. An empty {} with false means there is nothing to
// read. An empty {} with true hands the whole arguments value to the runner, as for the three
// media job commands and quick_entry_snapshot. The spans point at the arrays above, whose static
// storage keeps them valid for the whole run. Names must be unique, since a lookup stops at the
// first match.
constexpr BridgeRunCommand kRunCommands[] = {
    {"connector_list_definitions", k_connector_list_definitions, false},
    {"connector_get_definition", k_connector_get_definition, false},
    {"connector_list_plugin_contributions", k_connector_list_plugin_contributions, false},
    {"connection_list_instances", k_connection_list_instances, false},
    {"connection_get_instance", k_connection_get_instance, false},
    {"connection_list_resources", k_connection_list_resources, false},
    {"connection_list_route_health", k_connection_list_route_health, false},
    {"connection_list_grants", k_connection_list_grants, false},
    {"connection_workflow_capability_projection_list_disabled", {}, false},
    {"connection_execute_capability", k_connection_execute_capability, false},
    {"knowledge_base_list", {}, false},
    {"knowledge_base_get", k_knowledge_base_get, false},
    {"knowledge_binding_list", k_knowledge_binding_list, false},
    {"knowledge_source_list", k_knowledge_source_list, false},
    {"knowledge_watch_list", {}, false},
    {"knowledge_test_query", k_knowledge_test_query, false},
    {"knowledge_acceptance_report", k_knowledge_acceptance_report, false},
    {"nuvra_note_list", k_nuvra_note_list, false},
    {"nuvra_note_get", k_nuvra_note_get, false},
    {"nuvra_note_facets", {}, false},
    {"nuvra_note_collection_list", k_nuvra_note_collection_list, false},
    {"plugin_installed_list", {}, false},
    {"plugin_installed_list_disabled", {}, false},
    {"plugin_enable_readiness_list", {}, false},
    {"plugin_enable_readiness_list_disabled", {}, false},
    {"plugin_marketplace_catalog_list", {}, false},
    {"plugin_validate_install_source", k_plugin_validate_install_source, false},
    {"plugin_codex_installed_projection_list", {}, false},
    {"plugin_claude_installed_projection_list", {}, false},
    {"plugin_contribution_list", k_plugin_contribution_list, false},
    {"plugin_local_action_catalog_readonly", k_plugin_local_action_catalog_readonly, false},
    {"plugin_action_execution_evidence_list", k_plugin_action_execution_evidence_list, false},
    {"plugin_diagnostics_evidence_list", k_plugin_diagnostics_evidence_list, false},
    {"plugin_runtime_usage_projection_list_disabled",
     k_plugin_runtime_usage_projection_list_disabled, false},
    {"plugin_runtime_capability_content_read_disabled",
     k_plugin_runtime_capability_content_read_disabled, false},
    {"plugin_runtime_capability_activation_plan_disabled",
     k_plugin_runtime_capability_activation_plan_disabled, false},
    {"plugin_workflow_capability_projection_list_disabled", {}, false},
    {"hub_catalog_list", k_hub_catalog_list, false},
    {"hub_catalog_item_get", k_hub_catalog_item_get, false},
    {"hub_release_get", k_hub_release_get, false},
    {"workflow_template_registry_list", {}, false},
    {"workflow_template_registry_get", k_workflow_template_registry_get, false},
    {"work_pack_registry_list", {}, false},
    {"work_pack_registry_get", k_work_pack_registry_get, false},
    {"mcp_list_servers", {}, false},
    {"mcp_get_runtime_registry_status", {}, false},
    {"mcp_runtime_tool_catalog_disabled", k_mcp_runtime_tool_catalog_disabled, false},
    {"mcp_workflow_capability_projection_list_disabled", {}, false},
    {"get_all_skills", {}, false},
    {"refresh_skills", {}, false},
    {"get_skill_templates", {}, false},
    {"sync_skill_templates", {}, false},
    {"get_skill_detail", k_get_skill_detail, false},
    {"get_external_skill_detail", k_get_external_skill_detail, false},
    {"get_skill_template_markdown", k_get_skill_template_markdown, false},
    {"get_skillhub_status", {}, false},
    {"get_skills_sync_status", {}, false},
    {"get_skill_templates_sync_report", {}, false},
    {"sync_skill_templates_report", {}, false},
    {"test_skill_market_connectivity", {}, false},
    {"scan_openclaw_builtin_skills", {}, false},
    {"get_chat_skills_catalog", {}, false},
    {"workflow_list", {}, false},
    {"workflow_get", k_workflow_get, false},
    {"workflow_list_versions", k_workflow_list_versions, false},
    {"workflow_get_version", k_workflow_get_version, false},
    {"workflow_list_release_records", k_workflow_list_release_records, false},
    {"workflow_validate", k_workflow_validate, false},
    {"workflow_run_get", k_workflow_run_get, false},
    {"workflow_run_list", k_workflow_run_list, false},
    {"workflow_run_latest_by_workflow_ids", k_workflow_run_latest_by_workflow_ids, false},
    {"capability_run_get", k_capability_run_get, false},
    {"capability_run_list", k_capability_run_list, false},
    {"capability_run_list_events", k_capability_run_list_events, false},
    {"durable_execution_ledger_run_get", k_durable_execution_ledger_run_get, false},
    {"sqlite_app_db_scope_audit", {}, false},
    {"opc_company_list", {}, false},
    {"opc_get_company_profile", k_opc_get_company_profile, false},
    {"opc_company_role_list", k_opc_company_role_list, false},
    {"opc_list_roles_by_company", k_opc_list_roles_by_company, false},
    {"opc_get_role_runtime_config", k_opc_get_role_runtime_config, false},
    {"opc_resolve_role_runtime_config", k_opc_resolve_role_runtime_config, false},
    {"opc_get_role_asset_config", k_opc_get_role_asset_config, false},
    {"opc_resolve_role_asset_config", k_opc_resolve_role_asset_config, false},
    {"opc_get_role_scheduler_state", k_opc_get_role_scheduler_state, false},
    {"opc_list_role_scheduler_states", k_opc_list_role_scheduler_states, false},
    {"opc_list_role_skill_bindings", k_opc_list_role_skill_bindings, false},
    {"opc_list_role_workflow_bindings", k_opc_list_role_workflow_bindings, false},
    {"opc_project_list", k_opc_project_list, false},
    {"opc_project_manifest_health", {}, false},
    {"opc_project_role_work_list", k_opc_project_role_work_list, false},
    {"opc_company_setup_draft_list", k_opc_company_setup_draft_list, false},
    {"opc_company_setup_draft_get", k_opc_company_setup_draft_get, false},
    {"opc_draft_list", k_opc_draft_list, false},
    {"opc_get_company_bootstrap_receipt", k_opc_get_company_bootstrap_receipt, false},
    {"opc_get_company_operating_snapshot", k_opc_get_company_operating_snapshot, false},
    {"opc_list_manager_tasks", k_opc_list_manager_tasks, false},
    {"opc_list_deliverables", k_opc_list_deliverables, false},
    {"opc_get_deliverable_summary", k_opc_get_deliverable_summary, false},
    {"opc_goal_list", k_opc_goal_list, false},
    {"opc_workflow_binding_list", k_opc_workflow_binding_list, false},
    {"opc_execution_policy_list", k_opc_execution_policy_list, false},
    {"opc_agent_assignment_list", k_opc_agent_assignment_list, false},
    {"opc_budget_policy_list", k_opc_budget_policy_list, false},
    {"opc_approval_record_list", k_opc_approval_record_list, false},
    {"opc_audit_event_list", k_opc_audit_event_list, false},
    {"opc_template_list", k_opc_template_list, false},
    {"opc_template_get", k_opc_template_get, false},
    {"opc_template_import_job_list", k_opc_template_import_job_list, false},
    {"opc_template_import_job_get", k_opc_template_import_job_get, false},
    {"opc_template_pack_registry_get", {}, false},
    {"opc_template_pack_registry_source_get", {}, false},
    {"opc_template_pack_installation_list", {}, false},
    {"opc_template_pack_installation_get", k_opc_template_pack_installation_get, false},
    {"opc_builtin_template_catalog_list", k_opc_builtin_template_catalog_list, false},
    {"opc_builtin_template_catalog_get", k_opc_builtin_template_catalog_get, false},
    {"inbox_list_tasks", {}, false},
    {"inbox_list_triage_candidates", k_inbox_list_triage_candidates, false},
    {"inbox_get_triage_automation_settings", {}, false},
    {"get_dashboard_summary", {}, false},
    {"get_dashboard_trends", k_get_dashboard_trends, false},
    {"get_dashboard_workqueue", {}, false},
    {"get_dashboard_system_health", {}, false},
    {"operations_get_usage_overview", k_operations_get_usage_overview, false},
    {"operations_list_usage_records", k_operations_list_usage_records, false},
    {"operations_get_nuvra_home_manifest", {}, false},
    {"operations_list_workspace_migration_candidates", {}, false},
    {"operations_list_run_workspace_bindings", {}, false},
    {"operations_list_run_workspace_cleanup_candidates", {}, false},
    {"operations_get_run_workspace_restore_descriptor",
     k_operations_get_run_workspace_restore_descriptor, false},
    {"get_identity_settings", {}, false},
    {"get_service_status", {}, false},
    {"scheduled_task_list", k_scheduled_task_list, false},
    {"scheduled_task_run_list", k_scheduled_task_run_list, false},
    {"get_capability_catalog", {}, false},
    {"get_capability_runtime_snapshot", {}, false},
    {"list_media_jobs", {}, true},
    {"get_media_job", {}, true},
    {"get_media_job_recovery", {}, true},
    {"video_editor_get_runtime_status", {}, false},
    {"list_image_material_sets", k_list_image_material_sets, false},
    {"list_image_material_set_summaries", k_list_image_material_set_summaries, false},
    {"get_image_material_revision", k_get_image_material_revision, false},
    {"get_latest_image_material_revision", k_get_latest_image_material_revision, false},
    {"list_scene_assets", k_list_scene_assets, false},
    {"get_scene_asset_revision", k_get_scene_asset_revision, false},
    {"preview_scene_asset", k_preview_scene_asset, false},
    {"resolve_scene_asset_selection", k_resolve_scene_asset_selection, false},
    {"audio_runtime_get_status", {}, false},
    {"audio_runtime_health_check", {}, false},
    {"audio_runtime_inspect_artifacts", k_audio_runtime_inspect_artifacts, false},
    {"chat_v2_load_snapshot", {}, false},
    {"chat_v2_load_snapshot_admission", {}, false},
    {"chat_v2_load_session_detail", k_chat_v2_load_session_detail, false},
    {"chat_v2_list_business_links", k_chat_v2_list_business_links, false},
    {"channel_runtime_capability_catalog", {}, false},
    {"channel_runtime_daemon_status", k_channel_runtime_daemon_status, false},
    {"channel_runtime_wechat_account_status", {}, false},
    {"channel_runtime_imessage_local_status", k_channel_runtime_imessage_local_status, false},
    {"quick_entry_snapshot", {}, true},
    {"app_capsule_list", k_app_capsule_list, false},
    {"app_capsule_get", k_app_capsule_get, false},
};

// These names are in neither kRunCommands nor the refused families, so find_bridge_run_command
// gives nullptr for them and no refusal text belongs to them. Giving one of them an arm means
// moving it to kRunCommands, not listing it twice.
constexpr std::string_view kNoArmCommands[] = {
    "plugin_import_plan_preview", "plugin_import_plan_apply",    "plugin_dsh_profile_candidates",
    "plugin_skill_runtime_info",  "plugin_imported_skills_list", "plugin_managed_package_list",
};

// Complete names are listed, variants such as plugin_install_disabled included. A prefix would not
// do: "plugin_install" is also the start of plugin_installed_list, which runs. A name here must
// stay out of kRunCommands, or it would have two outcomes.
constexpr std::string_view kPluginWrites[] = {
    "plugin_install",
    "plugin_install_disabled",
    "plugin_install_digest_bound_disabled",
    "plugin_review",
    "plugin_review_disabled",
    "plugin_enable",
    "plugin_disable",
    "plugin_uninstall",
    "plugin_resource_grant_disabled",
    "plugin_enable_reference_disabled",
    "plugin_rollback_frozen_update_disabled",
    "plugin_discard_frozen_update_disabled",
    "plugin_import_codex_bundle",
    "plugin_import_codex_projected_skill",
    "plugin_import_claude_bundle",
    "plugin_import_claude_mcp_candidate",
    "plugin_import_claude_projected_skill",
    "plugin_activate_runtime_capability",
    "plugin_deactivate_runtime_capability",
    "plugin_execute_runtime_capability",
    "plugin_dispatch_runtime_lifecycle_event",
    "plugin_execute_reference_debug_echo",
    "plugin_execute_local_json_action_v1",
};

// One family spans three prefixes, because the texts are chosen by kind of action and not by name.
// The reading commands with the same prefixes, such as work_pack_registry_get and hub_release_get,
// are in kRunCommands, so the prefix does not tell whether a command runs.
constexpr std::string_view kHubWrites[] = {
    "hub_release_package_fetch",
    "hub_plugin_release_prepare_install",
    "work_pack_registry_install",
    "work_pack_registry_uninstall",
    "work_pack_registry_mark_instantiation",
    "workflow_template_registry_install",
    "workflow_template_registry_mark_instantiation",
};

// Setting a watch is refused while knowledge_watch_list runs. The test query and the acceptance
// report are not in this list either: they run, with a guard on their input, because only some of
// their uses are ruled out.
constexpr std::string_view kKnowledgeWrites[] = {
    "knowledge_base_create",    "knowledge_base_update",   "knowledge_base_publish",
    "knowledge_base_archive",   "knowledge_base_revoke",   "knowledge_binding_upsert",
    "knowledge_binding_delete", "knowledge_index_ingest",  "knowledge_index_refresh",
    "knowledge_source_refresh", "knowledge_source_delete", "knowledge_eval_dataset_update",
    "knowledge_watch_set",
};

// Covers changes to notes and to their collections, and also promotion to a knowledge draft, which
// is refused with the Notes text and not the Knowledge one. A name takes the text of the family
// whose array holds it.
constexpr std::string_view kNoteWrites[] = {
    "nuvra_note_upsert",
    "nuvra_note_append",
    "nuvra_note_archive",
    "nuvra_note_restore",
    "nuvra_note_delete",
    "nuvra_note_collection_upsert",
    "nuvra_note_import_attachment",
    "nuvra_note_promote_to_knowledge_draft",
};

// Reading a resource is refused together with calling a tool, despite the word "read" in its name:
// both count as runtime execution. Listing tools is another matter, and
// mcp_runtime_tool_catalog_disabled has a row in kRunCommands.
constexpr std::string_view kMcpRuntimeCalls[] = {
    "mcp_runtime_tool_call",
    "mcp_runtime_resource_read",
};

}  // namespace

// Joins each write array to the text shown for it. A new array has no effect until it gets an
// entry here. The list is built on the first call, and the language makes that first
// initialisation safe when several threads arrive together. The vectors copy the string views, not
// the characters, which are literals and live as long as the program.
const std::vector<BridgeFamily>& bridge_refused_families() {
  static const std::vector<BridgeFamily> families = {
      {"tavrel/browser mode is read-only for plugin install, review, grant, enable, recovery, and "
       "execution commands",
       {std::begin(kPluginWrites), std::end(kPluginWrites)}},
      {"tavrel/browser mode is read-only for Hub package fetch and component installation",
       {std::begin(kHubWrites), std::end(kHubWrites)}},
      {"tavrel/browser mode is read-only for Knowledge mutations",
       {std::begin(kKnowledgeWrites), std::end(kKnowledgeWrites)}},
      {"tavrel/browser mode is read-only for Nuvra Notes mutations",
       {std::begin(kNoteWrites), std::end(kNoteWrites)}},
      {"tavrel/browser mode is read-only for MCP runtime execution commands",
       {std::begin(kMcpRuntimeCalls), std::end(kMcpRuntimeCalls)}},
  };
  // The reference is to the one static list, so callers can hold on to it and to the texts inside,
  // and repeated calls cost no copying.
  return families;
}

// The span covers the constexpr table itself, so its length follows the rows and nothing is
// copied. Callers may keep it, or pointers into it, for the life of the program.
std::span<const BridgeRunCommand> bridge_run_table() { return kRunCommands; }

// Derives the plain name list from kRunCommands instead of keeping a second one by hand, so adding
// or removing a row is enough. Names come out in row order: the entry at index 0 is
// connector_list_definitions, the name of row 0.
std::span<const std::string_view> bridge_run_commands() {
  // The vector has to be static because the returned span does not own its elements; over an
  // ordinary local it would dangle on return. The lambda runs once, at the first call, and the
  // list is const from then on.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const BridgeRunCommand& c : kRunCommands) out.push_back(c.name);
    return out;
  }();
  return names;
}

// Scans the rows in order and compares whole names, case included: "workflow_get" does not match
// the row workflow_get_version, and "Workflow_get" matches nothing. An unknown or empty name gives
// nullptr, and so does a refused name or one without an arm, so callers must test the pointer and
// consult the other lists to tell these cases apart. The result points into the static table and
// must not be freed.
const BridgeRunCommand* find_bridge_run_command(std::string_view name) {
  // The loop variable has to be a reference, because its address is returned. With a copy, the
  // pointer would refer to a local that is gone by the time the caller reads it.
  for (const BridgeRunCommand& c : kRunCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}
// The array converts to a span of its own length, so adding a name above needs no change here.
std::span<const std::string_view> bridge_no_arm_commands() { return kNoArmCommands; }

}  // namespace nuvra::tavrel

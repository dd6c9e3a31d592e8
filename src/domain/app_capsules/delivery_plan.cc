/*
 * Works out whether and how a capsule can be delivered and returns that as a plan, without
 * publishing anything. plan_app_capsule_delivery loads the capsule and fills one planning context
 * in order: runtime detection, target, provider, credential, command grant. It then passes the
 * context to the planner of the chosen target and copies the resulting step into the plan. The
 * planners do not look up connections or grants themselves, so the context must be complete first.
 * They may read the source folder or start the Railway CLI to test it. A blocked delivery is a
 * status with a next action; an error result comes only from the capsule look-up.
 */
#include "domain/app_capsules/delivery_plan.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <boost/json.hpp>

#include "domain/app_capsules/cloud_link.h"
#include "domain/app_capsules/provider_tokens.h"
#include "domain/app_capsules/source_package.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/connectors/store/route_resolution.h"
#include "storage/app_database.h"
#include "tool_launch/tool_runners.h"
#include "utils/cloud_deployment.h"
#include "utils/text.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;
namespace store = connectors::store;
namespace auth = connectors::auth;

// Makes a blank input equal to an absent one, so a form field sent as "  " does not override a
// default.
std::optional<std::string> given(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// An unset variable and a blank one both give nothing, which lets callers fall back with value_or.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(raw));
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// False without a registry entry too, so callers that need to tell "unknown provider" from
// "unsupported kind" have to test the entry first.
bool kind_supported(const DeliveryPlanningContext& c) {
  return c.provider_entry &&
         contains(c.provider_entry->supported_source_kinds, c.manifest.source_kind);
}

// The source kind is set in every case. The recipe fields stay unset when the capsule has no
// runtime detection, and the rest of the dry run is still filled.
void fill_recipe_fields(AppCapsuleDeliveryDryRun& d, const DeliveryPlanningContext& c) {
  d.source_kind = c.manifest.source_kind;
  if (!c.runtime_detection) return;
  const AppCapsuleRuntimeRecipe& r = c.runtime_detection->recipe;
  d.runtime_recipe_id = r.recipe_id;
  d.framework = r.framework;
  d.package_manager = r.package_manager;
  d.build_command = r.build_command;
  d.output_dir = r.output_dir;
}

// Narrows to connections of the provider's connector that offer its capability and have the status
// "configured". A failed read and an empty list stay distinct here; some callers report them
// differently, while the default provider choice treats both as "none".
Result<std::vector<connectors::records::ConnectionInstance>> configured_instances(
    const PublishProvider& entry) {
  store::ConnectionInstanceListQuery query;
  query.connector_id = entry.connector_id;
  query.capability_id = entry.capability_id;
  query.status = "configured";
  return store::query_connection_instances(query);
}

// The registry holds no write flag, so no provider adapter claims to write on its own; whether
// a publish may run is the adapter plan's "writeAllowed".
bool entry_writes(const std::optional<PublishProvider>&) { return false; }

// The braced returns follow the field order id, label, runtime kind, provider, adapter kind,
// configured, write capable. Without a registry entry the id is built from the provider: target
// provider_cli with provider "x" gives "provider_cli:x".
RuntimeAdapterDescriptor describe_adapter(std::string_view target,
                                          const std::optional<PublishProvider>& entry,
                                          std::string_view provider) {
  const std::string p(provider);
  const std::string t(target);
  if (target == "local_static") {
    return {"local_static", "Local static preview", t, p, "local", true, true};
  }
  if (target == "provider_api" || target == "provider_mcp") {
    // Both targets share one descriptor and differ only in the runtime kind it carries.
    return provider_api_adapter_descriptor(entry, provider, target);
  }
  if (target == "provider_cli") {
    return {entry ? entry->cli_adapter_id : "provider_cli:" + p,
            entry ? entry->label + " CLI adapter" : "Provider CLI adapter",
            t,
            p,
            "provider_cli",
            false,
            entry_writes(entry)};
  }
  if (target == "browser_extension") {
    return {entry ? entry->browser_adapter_id : "browser:" + p,
            entry ? entry->label + " browser handoff" : "Browser guided adapter",
            t,
            p,
            "browser",
            false,
            entry_writes(entry)};
  }
  // Any target not named above ends here, in line with the fallback of plan_adapter, so an unknown
  // target text still gets a matching descriptor and step.
  return {"human_guided", "Human guided handoff", t, p, "human_guided", true, false};
}

// The detection's own step for this target decides all three flags when there is one; the
// arguments are only the defaults. A planner that must force a flag has to set it after this call,
// or the value is overwritten.
void target_flags(AppCapsuleDeliveryStep& plan, const DeliveryPlanningContext& c, bool auth, bool local,
                  bool browser) {
  plan.requires_auth = c.target_plan ? c.target_plan->requires_credential : auth;
  plan.requires_local_command = c.target_plan ? c.target_plan->requires_local_command : local;
  plan.uses_browser = c.target_plan ? c.target_plan->uses_browser : browser;
}

std::string package_summary(const SourcePackage& package) {
  return fmt::format("Source package check passed: {} files, {} bytes.", package.files.size(),
                     package.total_bytes);
}

}  // namespace

// Shared by the API and MCP targets, which is why the runtime kind is passed in while the adapter
// kind stays "provider_api".
RuntimeAdapterDescriptor provider_api_adapter_descriptor(
    const std::optional<PublishProvider>& entry, std::string_view provider_id,
    std::string_view runtime_kind) {
  RuntimeAdapterDescriptor d;
  // An entry with an empty adapter id is treated like no entry: provider "x" then gets
  // "provider_api:x".
  d.adapter_id = entry && !entry->api_adapter_id.empty()
                     ? entry->api_adapter_id
                     : "provider_api:" + std::string(provider_id);
  d.label = entry ? entry->label + " API adapter" : "Provider API adapter";
  d.runtime_kind = std::string(runtime_kind);
  d.provider_id = std::string(provider_id);
  d.adapter_kind = "provider_api";
  d.configured = false;
  d.write_capable = entry_writes(entry);
  return d;
}

// Needs no provider or connection. The step may run in both states, because when the preview is
// not ready the next action is to prepare it, which is local work as well.
AppCapsuleDeliveryStep plan_local_static_delivery_step(const DeliveryPlanningContext& c) {
  AppCapsuleDeliveryStep plan;
  const bool ready = c.manifest.readiness.local_preview_ready;
  plan.status = ready ? "ready" : "needs_runtime_build";
  plan.next_action = ready ? "open_local_preview" : "prepare_static_preview";
  plan.reason = delivery_target_reason(c);
  target_flags(plan, c, false, false, false);
  // Set after target_flags so that a detected step which asks for a credential cannot make a local
  // preview require sign-in.
  plan.requires_auth = false;
  plan.can_execute_now = plan.write_allowed = true;
  plan.warnings = c.warnings;
  return plan;
}

// Tests the cases in order: no registry entry, Nuvra Link, Railway, Vercel, then any other
// registered provider. Each returns its own step. Running and writing are allowed together, and
// only on the paths that set both flags to true.
AppCapsuleDeliveryStep plan_provider_api_delivery_step(const DeliveryPlanningContext& c) {
  AppCapsuleDeliveryStep plan;
  plan.warnings = c.warnings;
  const std::string& kind = c.manifest.source_kind;
  const std::string label = publish_provider_label(c.provider_entry, c.provider_id);
  // Only adds a warning; the status is decided further down. The Vercel dry run tests the source
  // kind again for its own source check.
  if (c.provider_entry && !kind_supported(c)) {
    plan.warnings.push_back(fmt::format(
        "{} does not advertise first-class support for source kind `{}` yet.", label, kind));
  }
  // Stands before the provider branches because they read fields of the entry without testing it
  // again.
  if (!c.provider_entry) {
    plan.warnings.emplace_back("Provider API adapter is not registered for this provider id yet.");
    plan.status = "blocked_provider_registry_missing";
    plan.reason = delivery_target_reason(c);
    plan.next_action = "connect_provider";
    target_flags(plan, c, true, false, false);
    return plan;
  }
  if (c.provider_id == "nuvra_cloud") {
    plan.reason = delivery_target_reason(c);
    target_flags(plan, c, true, false, false);
    // Registering an address always needs the account; a preview never does.
    plan.requires_auth = kind != "single_html";
    // A single HTML page goes to preview and share instead of an address registration, so neither
    // an account nor an earlier delivery is asked for.
    if (kind == "single_html") {
      plan.warnings.emplace_back(
          "Single HTML apps use Nuvra Preview and Share; App Publish is reserved for code "
          "projects and provider-hosted apps.");
      plan.status = "preview_share_ready";
      plan.reason =
          "This HTML app can be previewed and shared without running the App Publish adapter.";
      plan.next_action = c.manifest.readiness.local_preview_ready ? "open_local_preview"
                                                                  : "prepare_static_preview";
      plan.can_execute_now = plan.write_allowed = true;
      return plan;
    }
    // The latest qualifying delivery names the host whose address is registered.
    std::optional<std::string> external;
    // Has no break, so the last qualifying record wins. With vercel ready, then netlify published,
    // then railway failed, external ends as "netlify".
    for (const DeliveryRecord& r : c.delivery_records) {
      // Links that Nuvra itself registered are not hosts, so they cannot serve as the address to
      // register.
      if (r.provider_id == "nuvra_cloud") continue;
      if (r.status != "ready" && r.status != "published") continue;
      // The url is tested for presence before it is read; an address that is already an app link
      // is skipped as well.
      if (!r.url || is_blank(*r.url) || is_app_link(*r.url)) continue;
      external = r.provider_id;
    }
    // Registering needs an address that already exists, so without one the step stays blocked and
    // carries no permission to run.
    if (external) {
      plan.warnings.push_back(fmt::format(
          "Nuvra Link will register the existing {} URL instead of hosting files on Nuvra Cloud.",
          *external));
      plan.status = "ready";
      plan.reason = "Nuvra Link is ready to register the existing published URL.";
      plan.next_action = "publish_nuvra_cloud";
      plan.can_execute_now = plan.write_allowed = true;
    } else {
      plan.warnings.emplace_back(
          "Nuvra Link only registers an external published URL. Publish this app to Vercel, "
          "Cloudflare, Netlify, or another host first.");
      plan.status = "blocked_external_url_missing";
      plan.reason =
          "Nuvra Link needs an existing external URL before it can create a shareable link.";
      plan.next_action = "review_plan";
    }
    return plan;
  }
  // The folder is examined even when no credential is connected, so the dry run can show both
  // problems at once.
  if (c.provider_id == "railway") {
    const auto folder = capsule_source_directory(c.manifest);
    std::error_code ec;
    bool usable = false, too_large = false;
    std::string source_text;
    // The error_code form makes a path that is missing or cannot be read count as "not a
    // directory" instead of throwing.
    if (!folder || !fs::is_directory(*folder, ec)) {
      source_text = "Railway builds from a source folder, and this app does not have one.";
    } else if (auto package = collect_app_source_package(*folder, kStandardSourcePackageLimits,
                                                         ".railwayignore");
               !package) {
      source_text = package.error().text();
      too_large = true;
    } else if (package->files.empty()) {
      source_text = "The source folder has no files to upload.";
    } else {
      source_text = package_summary(*package);
      usable = true;
    }
    if (!c.credential_configured && c.credential_problem) {
      plan.warnings.push_back(*c.credential_problem);
    }
    if (!usable) plan.warnings.push_back(source_text);
    // One value feeds the dry run, its publish check and the two permission flags, so they cannot
    // disagree.
    const bool ready = c.credential_configured && usable;
    AppCapsuleDeliveryDryRun d;
    d.provider_id = "railway";
    d.adapter_id = c.provider_entry->api_adapter_id;
    d.status = ready ? "ready" : "blocked";
    d.summary = ready ? "Railway publishing is ready. Nuvra uploads the source folder, Railway "
                        "builds it, and Nuvra registers the public address."
                      : "Railway publishing needs a connected token and a source folder that "
                        "fits the upload.";
    fill_recipe_fields(d, c);
    d.target_url = provider_console_address("railway");
    d.checks = {
        delivery_check("credential", "Provider credential",
                       c.credential_configured ? "ready" : "blocked",
                       c.credential_configured ? "A Railway token is connected."
                                               : "Connect Railway in App Connections before "
                                                 "publishing."),
        delivery_check("source", "Source package", usable ? "ready" : "blocked", source_text),
        delivery_check("publish", "Publish execution", ready ? "ready" : "blocked",
                       ready ? "Nuvra can deploy this source folder to Railway."
                             : "Nuvra needs a connected Railway token and a source folder "
                               "before deployment.")};
    plan.dry_run = std::move(d);
    // The credential comes first: with neither a token nor a usable folder, the step asks to
    // connect Railway, while the folder's problem still shows in the warnings and in the source
    // check.
    if (!c.credential_configured) {
      plan.status = "blocked_provider_auth";
      plan.reason = "Connect Railway before publishing.";
      plan.next_action = "connect_provider";
    } else if (!usable) {
      plan.status = too_large ? "blocked_provider_api_package_too_large" : "blocked_source_missing";
      plan.reason = source_text;
      plan.next_action = "review_plan";
    } else {
      plan.status = "ready";
      plan.reason = "Railway is ready to build and run this app from its source folder.";
      plan.next_action = "publish_provider_api";
    }
    // Set straight from the credential; target_flags is not called on this path, so a detected
    // execution step does not influence it.
    plan.requires_auth = !c.credential_configured;
    plan.can_execute_now = plan.write_allowed = ready;
    return plan;
  }
  // Gathers the credential, team and source package findings first, then lets a single chain
  // choose the one that sets the status. The others remain visible as warnings and in the dry run.
  if (c.provider_id == "vercel") {
    plan.warnings.emplace_back(c.credential_configured
                                   ? "Vercel App Connection is configured for provider API "
                                     "publishing."
                                   : "Vercel provider API dry-run is prepared, but App "
                                     "Connection auth is not connected yet.");
    if (!c.credential_configured && c.credential_problem) {
      plan.warnings.push_back(*c.credential_problem);
    }
    // The team matters only where the context says it is required, which is the direct API target
    // and not MCP.
    const bool team_missing = c.provider_team_required && !c.provider_team_id;
    if (team_missing) {
      plan.warnings.emplace_back(
          "Choose the Vercel team that should own this deployment before publishing.");
    }
    // Has three states: not checked, passed and failed. It stays empty when there is no source
    // path or the path is not a folder, and the dry run then raises no objection to the package.
    std::optional<SourcePackageCheck> check;
    std::error_code ec;
    const std::string_view source = c.manifest.source_path ? trim(*c.manifest.source_path) : "";
    if (!source.empty() && fs::is_directory(fs::path(source), ec)) {
      auto package =
          collect_app_source_package(fs::path(source), kStandardSourcePackageLimits, ".vercelignore");
      if (package) {
        check = SourcePackageCheck{true, package_summary(*package)};
      } else {
        check = SourcePackageCheck{false, package.error().text()};
        plan.warnings.push_back(check->message);
      }
    }
    plan.dry_run = plan_vercel_api_delivery(c, *c.provider_entry, c.credential_configured,
                                            !team_missing, check);
    // Called before the chain because several branches below replace single flags, such as
    // requires_auth, with their own values.
    target_flags(plan, c, true, false, false);
    // The order sets which problem is shown first: package, then team, then credential. If all
    // three fail, the user is first told to reduce the upload, and connecting Vercel comes up once
    // the others are solved.
    if (check && !check->ok) {
      plan.status = "blocked_provider_api_package_too_large";
      plan.reason =
          "This project has too much to upload. Leave build output and data folders out with "
          ".gitignore or .vercelignore, or deploy from Vercel's own tools.";
      plan.next_action = "open_browser_handoff";
      // This way out is a handoff in the browser, so the sign-in and local command flags taken
      // from the target are cleared.
      plan.uses_browser = true;
      plan.requires_auth = plan.requires_local_command = false;
    } else if (team_missing) {
      plan.status = "blocked_provider_team";
      plan.reason = "Choose the Vercel team that should own this deployment before publishing.";
      plan.next_action = "select_provider_team";
      // Choosing a team is the next thing to do, so the step does not ask for a sign-in at the
      // same time, even if the credential is missing too.
      plan.requires_auth = false;
    } else if (!c.credential_configured) {
      plan.status = "blocked_provider_auth";
      plan.reason = delivery_target_reason(c);
      plan.next_action = "connect_provider";
      plan.requires_auth = true;
    } else {
      plan.status = "ready";
      plan.reason = delivery_target_reason(c);
      plan.next_action = "publish_provider_api";
      plan.requires_auth = false;
      plan.can_execute_now = plan.write_allowed = true;
    }
    return plan;
  }
  // Reached for registered providers that have no planner of their own here. A connected
  // credential does not change the outcome.
  plan.warnings.push_back(fmt::format(
      "{} publishing is not available yet. Deploy there yourself, then register the public URL "
      "with Nuvra Link.",
      label));
  plan.status = "blocked_provider_adapter_unimplemented";
  plan.reason = delivery_target_reason(c);
  plan.next_action = "connect_provider";
  target_flags(plan, c, true, false, false);
  return plan;
}

namespace {

// Passes a series of gates: the Railway token, the local command grant, an executor for the
// provider, and the installed CLI. The first gate that fails sets the status. A Railway step
// carries a dry run at every exit, so all its open points can be seen together.
AppCapsuleDeliveryStep plan_provider_cli(const DeliveryPlanningContext& c) {
  AppCapsuleDeliveryStep plan;
  plan.warnings = c.warnings;
  plan.reason = delivery_target_reason(c);
  target_flags(plan, c, true, true, false);
  const bool railway = c.provider_id == "railway";
  // Only Railway is held back for a missing token here; other providers go on to the grant test
  // and stop later for want of an executor.
  if (railway && !c.credential_configured) {
    plan.warnings.emplace_back(
        "Railway App Connection is required before Nuvra can publish with Railway CLI.");
    if (c.credential_problem) plan.warnings.push_back(*c.credential_problem);
    plan.status = "blocked_provider_auth";
    plan.next_action = "connect_provider";
    plan.requires_auth = true;
    // Replaces the value from target_flags, since the next step is to connect the provider and no
    // command is run yet.
    plan.requires_local_command = false;
    // The CLI is passed as unavailable without being tested, which avoids starting a process while
    // the token is still missing.
    plan.dry_run = plan_railway_cli_delivery(c, false, false);
    return plan;
  }
  if (!c.grant) {
    plan.warnings.emplace_back("Provider CLI execution requires an explicit local command grant.");
    if (c.local_command_grant_problem) plan.warnings.push_back(*c.local_command_grant_problem);
    plan.status = "blocked_cli_grant_required";
    plan.next_action = "request_cli_grant";
    // The CLI is tested even though the grant is missing, so the dry run can already tell whether
    // it has to be installed.
    if (railway) plan.dry_run = plan_railway_cli_delivery(c, true, railway_cli_available());
    return plan;
  }
  // Asks plan_app_capsule_delivery to copy the grant's id and scope into the plan. It is set only
  // once a grant exists, and stays set when a later gate blocks the step.
  plan.copy_grant = true;
  // A grant alone does not make other providers runnable; the step names the grant but remains
  // blocked.
  if (!railway) {
    plan.warnings.push_back(fmt::format(
        "Local command grant resolved via `{}`; provider CLI executor is not implemented yet.",
        c.grant->grant_id));
    plan.status = "blocked_cli_adapter_unimplemented";
    plan.next_action = "provider_cli_dry_run";
    return plan;
  }
  if (railway_cli_available()) {
    plan.warnings.push_back(
        fmt::format("Railway local command grant resolved via `{}`.", c.grant->grant_id));
    plan.status = "ready";
    plan.next_action = "publish_provider_cli";
    plan.can_execute_now = plan.write_allowed = true;
    plan.dry_run = plan_railway_cli_delivery(c, true, true);
  } else {
    plan.warnings.emplace_back(
        "Railway CLI is not available on this machine. Install Railway CLI before publishing.");
    plan.status = "blocked_cli_missing";
    plan.next_action = "install_provider_cli";
    plan.dry_run = plan_railway_cli_delivery(c, true, false);
  }
  return plan;
}

// Reports the session as missing in every case, because the context holds nothing about paired
// browsers. The user continues through the handoff.
AppCapsuleDeliveryStep plan_browser(const DeliveryPlanningContext& c) {
  AppCapsuleDeliveryStep plan;
  plan.warnings = c.warnings;
  plan.warnings.emplace_back(
      "Browser execution requires a paired browser session and provider UI context.");
  plan.status = "blocked_browser_session";
  plan.reason = delivery_target_reason(c);
  plan.next_action = "open_browser_handoff";
  target_flags(plan, c, true, false, true);
  return plan;
}

// The planner for a target that no other planner claims. It blocks nothing for lack of a
// credential and asks the user to choose a target.
AppCapsuleDeliveryStep plan_human_guided(const DeliveryPlanningContext& c) {
  AppCapsuleDeliveryStep plan;
  plan.warnings = c.warnings;
  plan.status = "needs_user_guidance";
  plan.reason = delivery_target_reason(c);
  plan.next_action = "ask_for_delivery_target";
  target_flags(plan, c, false, false, false);
  return plan;
}

// Must sort the targets as describe_adapter does. Otherwise the plan would pair the label and id
// of one adapter with the status of another.
AppCapsuleDeliveryStep plan_adapter(std::string_view target, const DeliveryPlanningContext& c) {
  if (target == "local_static") return plan_local_static_delivery_step(c);
  if (target == "provider_api" || target == "provider_mcp") return plan_provider_api_delivery_step(c);
  if (target == "provider_cli") return plan_provider_cli(c);
  if (target == "browser_extension") return plan_browser(c);
  return plan_human_guided(c);
}

// The Vercel instance's authorization: a problem text, or none when it can deploy.
std::optional<std::string> vercel_auth_problem(std::string_view instance_id) {
  const auto location = auth::resolve_connection_auth_registry_path();
  auto registry = auth::load_connection_auth_registry(location);
  if (!registry) return registry.error().text();
  const auto entry = registry->connections.find(std::string(instance_id));
  // Tested before the state is loaded, because a sign-in connection can be connected and hold a
  // credential and still be no use for creating deployments.
  if (entry != registry->connections.end() && entry->second.auth_kind == "oauth") {
    return std::string(
        "[vercel_token_required] This Vercel connection is a sign-in, which cannot create "
        "deployments. Save a Vercel access token in App Connections.");
  }
  auto loaded = auth::load_connection_auth_state(location, instance_id);
  if (!loaded) return loaded.error().text();
  // Being connected is not enough: a usable credential must be present too. If either is missing,
  // the tests below find the text that fits.
  if (*loaded && (*loaded)->state.lifecycle_state == auth::ConnectionLifecycleState::kConnected &&
      (*loaded)->state.auth) {
    return std::nullopt;
  }
  // Has to come before the next line, which reads the entry through the iterator; at the end of
  // the map there is nothing to read.
  if (entry == registry->connections.end()) return std::nullopt;
  const auto state = entry->second.lifecycle_state;
  if (state == auth::ConnectionLifecycleState::kTokenExpired) {
    return std::string(
        "Vercel authorization expired. Refresh or reconnect Vercel in App Connections before "
        "publishing.");
  }
  // A connected entry gets this far only when the load above gave no usable credential, so the
  // text speaks of a missing credential and not of a missing connection.
  if (state == auth::ConnectionLifecycleState::kConnected) {
    return std::string(
        "Vercel authorization is missing its usable credential. Reconnect Vercel in App "
        "Connections before publishing.");
  }
  return std::string(
      "Vercel authorization is not connected. Reconnect Vercel in App Connections before "
      "publishing.");
}

}  // namespace

AppCapsuleDeliveryCheck delivery_check(std::string_view id, std::string_view label,
                                       std::string_view status, std::string_view message) {
  return {std::string(id), std::string(label), std::string(status), std::string(message)};
}

// Works from its arguments alone and reads neither the disk nor the connection store, so the
// caller must have settled the credential, team and package beforehand. The overall status is
// strict, while the single checks show which condition is still open.
AppCapsuleDeliveryDryRun plan_vercel_api_delivery(
    const DeliveryPlanningContext& context, const PublishProvider& entry,
    bool credential_configured, bool team_ready, const std::optional<SourcePackageCheck>& package) {
  const AppCapsuleManifest& m = context.manifest;
  const bool supported = contains(entry.supported_source_kinds, m.source_kind);
  // No package check counts as passed; only a check that was made and failed blocks here.
  const bool package_ok = !package || package->ok;
  // A ready local preview qualifies any kind of source. Without one, the listed project kinds
  // qualify by themselves, and a single HTML page does so when it has a source path or an HTML
  // path.
  bool qualifies = m.readiness.local_preview_ready;
  if (!qualifies) {
    for (std::string_view kind :
         {"next_app", "vite_app", "astro_app", "static_dir", "existing_project"}) {
      if (m.source_kind == kind) qualifies = true;
    }
    if (m.source_kind == "single_html" && (m.source_path || m.source_html_path)) qualifies = true;
  }
  // All five must hold. For example, a connected credential with a chosen team and a supported
  // kind is still blocked when the package check failed.
  const bool ready = credential_configured && team_ready && supported && package_ok && qualifies;
  const std::string subject =
      context.runtime_detection ? context.runtime_detection->recipe.label : m.source_kind;
  AppCapsuleDeliveryDryRun d;
  d.provider_id = entry.provider_id;
  d.adapter_id = entry.api_adapter_id;
  d.status = ready ? "ready" : "blocked";
  d.summary = ready ? fmt::format("Vercel API publishing is ready for `{}`.", subject)
                    : fmt::format(
                          "Vercel API dry-run prepared for `{}`, but it is blocked before real "
                          "publishing.",
                          subject);
  fill_recipe_fields(d, context);
  d.target_url = provider_console_address("vercel");
  // A failed package outranks an unsupported kind. The unsupported kind shows as a warning in this
  // check, though it also keeps the overall result from being ready.
  const std::string source_status = !package_ok ? "blocked" : !supported ? "warning" : "ready";
  const std::string source_message =
      !package_ok  ? package->message
      : !supported ? "This source kind is outside the current Vercel provider support list."
                   : "This App Capsule source kind is supported by the Vercel provider registry "
                     "entry.";
  std::string publish_message;
  // Names one obstacle, in the order package, team, then everything else, matching the order in
  // which the delivery step picks its status.
  if (ready) {
    publish_message = "Nuvra can create a Vercel deployment from the configured App Connection.";
  } else if (!package_ok) {
    publish_message = "Leave build output and data folders out of the upload, then check again.";
  } else if (!team_ready) {
    publish_message = "Choose a Vercel team before Nuvra can create a deployment.";
  } else {
    publish_message =
        "Nuvra needs a configured Vercel credential and supported source before deployment.";
  }
  // The runtime check can only be "ready" or "warning": missing recipe metadata is reported but is
  // not one of the conditions for publishing.
  d.checks = {
      delivery_check("credential", "Provider credential",
                     credential_configured ? "ready" : "blocked",
                     credential_configured
                         ? "A configured Vercel App Connection is available for delivery.publish."
                         : "Connect Vercel in App Connections before Nuvra can schedule provider "
                           "API delivery."),
      delivery_check("team", "Vercel team", team_ready ? "ready" : "blocked",
                     team_ready ? "The selected Vercel team will own this deployment."
                                : "Choose the Vercel team that should own this deployment before "
                                  "publishing."),
      delivery_check("source", "Source package", source_status, source_message),
      delivery_check("runtime", "Runtime recipe", context.runtime_detection ? "ready" : "warning",
                     context.runtime_detection
                         ? context.runtime_detection->recipe.label
                         : "Runtime recipe metadata is missing from this capsule."),
      delivery_check("publish", "Publish execution", ready ? "ready" : "blocked", publish_message)};
  return d;
}

// Gives nothing for an unregistered provider or one other than Railway. The two flags come from
// the caller, so no command is started here; the grant and the source folder are read from the
// context.
std::optional<AppCapsuleDeliveryDryRun> plan_railway_cli_delivery(
    const DeliveryPlanningContext& context, bool token_configured, bool cli_available) {
  if (!context.provider_entry || context.provider_entry->provider_id != "railway") {
    return std::nullopt;
  }
  const bool supported = kind_supported(context);
  // Asks only whether the manifest yields a source directory; the contents of the folder are not
  // examined, unlike in the API plan.
  const bool folder = capsule_source_directory(context.manifest).has_value();
  const bool grant = context.grant.has_value();
  // Each of the five is covered by the four checks below. The source check joins two of them, the
  // supported kind and the folder, so either one missing blocks it.
  const bool ready = supported && token_configured && cli_available && grant && folder;
  AppCapsuleDeliveryDryRun d;
  d.provider_id = "railway";
  d.adapter_id = context.provider_entry->cli_adapter_id;
  d.status = ready ? "ready" : "blocked";
  d.summary = ready ? "Railway CLI publish is ready. Nuvra will deploy the local source, wait for "
                      "Railway to become live, then register Nuvra Link."
                    : "Railway publish needs a connected token, local command grant, Railway "
                      "CLI, and a source directory.";
  fill_recipe_fields(d, context);
  d.target_url = provider_console_address("railway");
  auto check = [](std::string_view id, std::string_view label, bool ok, std::string_view yes,
                  std::string_view no) {
    return delivery_check(id, label, ok ? "ready" : "blocked", ok ? yes : no);
  };
  d.checks = {
      check("credential", "Railway token", token_configured,
            "A configured Railway App Connection is available for delivery.publish.",
            "Connect Railway in App Connections before publishing."),
      check("local_command_grant", "Local command grant", grant,
            "A local command grant is available for Railway CLI publish.",
            "Approve local command access before Nuvra can run Railway CLI."),
      check("railway_cli", "Railway CLI", cli_available,
            "Railway CLI is available on this machine.", "Install Railway CLI before publishing."),
      check("source", "Source directory", supported && folder,
            "This Code App can be deployed by Railway CLI.",
            "Railway publish needs a Dockerfile/service source directory.")};
  return d;
}

// The fallback when no connection points elsewhere: sources that need a running server go to
// Railway, all others to Nuvra Link.
std::string default_provider_for_source_kind(std::string_view source_kind) {
  if (source_kind == "go_app" || source_kind == "docker_app" || source_kind == "python_app") {
    return "railway";
  }
  return "nuvra_cloud";
}

// An explicit provider wins, then the target decides, and for the API and MCP targets the
// configured connections are consulted before the default. An explicit provider is not checked
// against the registry here; the planner reports an unknown one.
std::string default_publish_provider(const std::optional<std::string>& explicit_provider,
                                     std::string_view target, std::string_view source_kind) {
  if (const auto p = given(explicit_provider)) {
    // These four are execution targets and not providers, so one sent in the provider field is
    // ignored. "provider_api" with source kind go_app and no configured connection ends at
    // "railway", while "vercel" is returned as given.
    if (*p != "provider_api" && *p != "provider_cli" && *p != "provider_mcp" &&
        *p != "browser_extension") {
      return *p;
    }
  }
  if (target == "browser_extension") return default_provider_for_source_kind(source_kind);
  if (target == "local_static") return "local_static";
  if (target == "provider_cli") return default_provider_for_source_kind(source_kind);
  if (target != "provider_api" && target != "provider_mcp") return "user_defined";
  // Returns before the connection look-up, so a configured Vercel connection does not draw a plain
  // HTML page away from the default.
  if (source_kind == "single_html") return default_provider_for_source_kind(source_kind);
  // Vercel before Railway; only those two deploy from source.
  for (std::string_view id : {"vercel", "railway"}) {
    const auto entry = find_publish_provider(id);
    // A connection is of no use for a kind its provider does not support, so the next candidate is
    // tried.
    if (!entry || !contains(entry->supported_source_kinds, source_kind)) continue;
    auto instances = configured_instances(*entry);
    // A failed read counts as no connection, which lets the choice fall through to the default
    // instead of failing the whole plan.
    if (instances && !instances->empty()) return entry->provider_id;
  }
  return default_provider_for_source_kind(source_kind);
}

// Prefers the reason that runtime detection gave for this target; an empty reason is treated as
// none, so the plan has a text to show either way.
std::string delivery_target_reason(const DeliveryPlanningContext& context) {
  if (context.target_plan && !context.target_plan->reason.empty()) {
    return context.target_plan->reason;
  }
  return "Delivery target was selected from manifest recommendations.";
}

// Falls back to the raw id, so messages about an unregistered provider still name what was asked
// for.
std::string publish_provider_label(const std::optional<PublishProvider>& entry,
                                   std::string_view provider_id) {
  return entry ? entry->label : std::string(provider_id);
}

// The three named hosts get 0, 1 and 2. Every other id shares 9, so the rank alone does not order
// those among themselves.
int deploy_provider_rank(std::string_view provider_id) {
  if (provider_id == "vercel") return 0;
  if (provider_id == "cloudflare") return 1;
  if (provider_id == "railway") return 2;
  return 9;
}

// Gives an address for any id. Providers without a console of their own here get a web search, so
// the result is not empty.
std::string provider_console_address(std::string_view provider_id) {
  if (provider_id == "aws") return "https://console.aws.amazon.com/";
  if (provider_id == "vercel") return "https://vercel.com/new";
  if (provider_id == "railway") return "https://railway.com/new";
  if (provider_id == "cloudflare") return "https://dash.cloudflare.com/";
  if (provider_id == "nuvra_cloud") {
    // Trailing slashes are removed before the path is appended: a base ending in "host//" gives
    // "host/apps/new".
    std::string base = env_text("NUVRA_CLOUD_WEB_BASE_URL").value_or(cloud_origin());
    while (base.ends_with("/")) base.pop_back();
    return base + "/apps/new";
  }
  std::string search = env_text("NUVRA_WEB_SEARCH_BASE_URL").value_or("https://www.google.com");
  while (search.ends_with("/")) search.pop_back();
  return search + "/search?q=deploy%20web%20app";
}

// Without an override this is the bare command name, which leaves finding the program to the
// launcher.
std::string railway_cli_path() {
  return deploy_env_text("NUVRA_RAILWAY_CLI_PATH").value_or("railway");
}

// Returns a pointer into the process environment and not a copy, so it must be read before the
// environment changes. A value that is not valid UTF-8 is reported as unset.
const char* railway_text_env(const char* name) {
  const char* raw = std::getenv(name);
  return raw != nullptr && is_valid_utf8(raw) ? raw : nullptr;
}

// Asks three sources in order: the forced answer, the mock setting, and the program itself. The
// first two avoid starting a process. Nothing is remembered between calls, so each call that
// reaches the end runs the command again.
bool railway_cli_available() {
  // A value that is not text counts as unset, a blank one as set.
  if (const char* forced = railway_text_env("NUVRA_TEST_RAILWAY_CLI_AVAILABLE")) {
    // A set value ends the question either way. " yes " gives true, while a blank value, "no" and
    // "TRUE" give false, since the comparison is case-sensitive.
    const std::string_view t = trim(forced);
    return t == "true" || t == "yes" || t == "1";
  }
  // Only the presence of the mock text counts here; its content is not looked at.
  if (railway_text_env("NUVRA_RAILWAY_CLI_MOCK_JSON") != nullptr) return true;
  // Both a program that cannot be started and one that exits with a failure count as not
  // available.
  auto run = tool_launch::run_tool_output(railway_cli_path(), {"--version"});
  return run && run->status.success();
}

// Fills the context step by step, each step relying on the ones before it, then builds the step
// for the target and copies it into the plan. Problems with connections or grants are kept as
// texts in the context, so the caller still receives a plan that explains them.
Result<std::optional<AppCapsuleDeliveryPlan>> plan_app_capsule_delivery(
    const AppCapsuleDeliveryPlanInput& input) {
  NUVRA_TRY_LET(auto found, find_app_capsule(input.workspace_id, input.capsule_id));
  // An unknown capsule is a successful empty result, which callers can tell apart from a failed
  // read.
  if (!found) return std::optional<AppCapsuleDeliveryPlan>();
  DeliveryPlanningContext c;
  c.manifest = std::move(found->manifest);
  c.delivery_records = std::move(found->delivery_records);
  // A reference into the context, so the changes made below are what the planners see through
  // c.manifest.
  AppCapsuleManifest& m = c.manifest;
  c.runtime_detection = stored_runtime_detection(m);

  // Code projects change under the capsule: detect again, in memory only.
  if (m.capsule_project_route == "code_project_capsule" && given(m.source_path)) {
    const AppCapsuleRuntimeDetectInput detect{
        m.source_path, std::nullopt,
        m.source_html_path ? std::optional<std::string>("html") : std::nullopt};
    const AppCapsuleSourceScan scan = scan_app_capsule_source(m.source_path);
    c.runtime_detection = build_app_capsule_runtime_detection(detect, scan);
    // The order matters: the route is computed from the new source kind, the ownership from the
    // new route, and the signals from all of them. Nothing here writes the manifest back.
    m.source_kind = c.runtime_detection->source_kind;
    m.recommended_execution_targets = c.runtime_detection->recommended_execution_targets;
    m.capsule_project_route =
        app_capsule_project_route(m.project_workspace_mode, m.source_kind, scan);
    m.source_ownership = app_capsule_source_ownership(*m.capsule_project_route);
    // A preview counts when the manifest calls it ready or when the earlier signals already had
    // one, so the new scan does not lose that knowledge.
    m.project_signals = code_project_signals(
        m.source_path, scan, *c.runtime_detection, *m.capsule_project_route,
        m.readiness.local_preview_ready || m.project_signals.has_local_preview);
  }
  // A manifest without a stored route gets one from its ownership: "user_codebase" means a code
  // project, anything else, including no ownership, a managed artifact.
  const std::string route = m.capsule_project_route.value_or(
      m.source_ownership == "user_codebase" ? "code_project_capsule" : "managed_artifact_capsule");
  const std::string ownership = m.source_ownership.value_or(app_capsule_source_ownership(route));

  // Taken from the first source that has one: the request, the detection's first recommendation,
  // the manifest's first recommendation, and last the human guided handoff. A requested target is
  // used as it is, and an unknown one ends in that same handoff.
  std::string target = "human_guided";
  if (const auto t = given(input.execution_target)) {
    target = *t;
  } else if (c.runtime_detection && !c.runtime_detection->recommended_execution_targets.empty()) {
    target = c.runtime_detection->recommended_execution_targets.front();
  } else if (!m.recommended_execution_targets.empty()) {
    target = m.recommended_execution_targets.front();
  }
  // Has to follow the choice of target and the new detection, because it depends on both the
  // target and the current source kind.
  c.provider_id = default_publish_provider(input.provider_id, target, m.source_kind);
  c.provider_entry = find_publish_provider(c.provider_id);
  if (c.runtime_detection) {
    // Takes the first execution step for the target. When none matches, target_plan stays empty
    // and the planners use their own default flags and reason.
    for (const auto& step : c.runtime_detection->execution_plan) {
      if (step.target == target) {
        c.target_plan = step;
        break;
      }
    }
    c.warnings = c.runtime_detection->warnings;
  }
  c.provider_team_id = given(input.provider_team_id);

  std::optional<std::string> instance_id;
  const std::string label = publish_provider_label(c.provider_entry, c.provider_id);
  // Connections are looked up only for targets that act through a provider account; for the others
  // no connection id or credential problem is recorded.
  if (target == "provider_api" || target == "provider_mcp" || target == "provider_cli") {
    if (!c.provider_entry) {
      c.credential_problem = "Provider registry entry is missing.";
    } else if (auto instances = configured_instances(*c.provider_entry); !instances) {
      c.credential_problem =
          fmt::format("Could not read {} App Connection instances for provider API delivery: {}",
                      label, instances.error().text());
    } else {
      if (const auto wanted = given(input.connection_instance_id)) {
        const auto it = std::find_if(instances->begin(), instances->end(),
                                     [&](const auto& i) { return i.id == *wanted; });
        // A connection chosen by the user is not silently replaced by another one: if it is no
        // longer configured, that is reported and no instance is selected.
        if (it == instances->end()) {
          c.credential_problem = fmt::format(
              "The selected {} App Connection is no longer configured for provider API delivery.",
              label);
        } else {
          instance_id = it->id;
        }
      } else if (instances->empty()) {
        c.credential_problem = fmt::format(
            "No configured {} App Connection instance is available for provider API delivery.",
            label);
      } else {
        // With no explicit choice, the first configured connection in the order of the query is
        // used.
        instance_id = instances->front().id;
      }
      // Vercel connections get a further test of their stored authorization. For the other
      // providers a configured instance is taken as sufficient.
      if (instance_id && c.provider_id == "vercel") {
        c.credential_problem = vercel_auth_problem(*instance_id);
      }
      // Needs both a selected instance and no recorded problem, so a Vercel instance can be shown
      // in the plan while its credential does not count as usable.
      c.credential_configured = instance_id && !c.credential_problem;
    }
  }
  if (target == "provider_cli") {
    if (!c.provider_entry) {
      c.local_command_grant_problem =
          "Provider registry entry is missing; cannot resolve local command grant.";
    } else if (auto instances = configured_instances(*c.provider_entry); !instances) {
      c.local_command_grant_problem =
          fmt::format("Could not read {} App Connection instances for CLI delivery: {}", label,
                      instances.error().text());
    } else if (instances->empty()) {
      c.local_command_grant_problem = fmt::format(
          "No configured {} App Connection instance is available for CLI delivery.", label);
    } else {
      // This text stays only if no attempt replaces it; each failed instance overwrites it, so the
      // reported reason is that of the last one tried.
      std::string last_error = "route resolution returned no matching grant";
      for (const auto& instance : *instances) {
        store::ResolveConnectionRouteInput route_input;
        route_input.capability_id = c.provider_entry->capability_id;
        route_input.project_id = m.project_id;
        route_input.target_instance_id = instance.id;
        // Wrapped in a lambda so that a database that cannot be opened counts as a failed attempt
        // for this instance and does not end the whole plan with an error.
        auto resolved = [&]() -> Result<store::ResolvedConnectionRoute> {
          NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
          return store::resolve_connection_route(db, route_input);
        }();
        if (resolved) {
          // The first instance whose route resolves supplies the grant, and the remaining ones are
          // not tried.
          c.grant = DeliveryGrant{resolved->grant.id, resolved->scope_match.scope_kind,
                                  resolved->scope_match.scope_id};
          break;
        }
        last_error = resolved.error().text();
      }
      if (!c.grant) {
        c.local_command_grant_problem = fmt::format(
            "No active local command grant resolved for {} CLI delivery: {}", label, last_error);
      }
    }
  }
  // Set before the planner runs, because the Vercel branch reads it to decide whether a missing
  // team blocks. The provider_mcp target does not require one.
  c.provider_team_required = c.provider_id == "vercel" && target == "provider_api";

  const RuntimeAdapterDescriptor described =
      describe_adapter(target, c.provider_entry, c.provider_id);
  // From here the context is complete and is passed as const; the planner's step supplies the
  // status, flags, warnings and dry run below.
  AppCapsuleDeliveryStep adapter = plan_adapter(target, c);

  AppCapsuleDeliveryPlan plan;
  plan.capsule_id = m.capsule_id;
  plan.project_workspace_mode = m.project_workspace_mode;
  plan.capsule_project_route = route;
  plan.source_ownership = ownership;
  plan.project_signals = m.project_signals;
  plan.provider_id = c.provider_id;
  plan.provider_label = label;
  // An unregistered provider still gets a full set of fields, with its own id as the connector and
  // general values for the rest.
  plan.provider_connector_id = c.provider_entry ? c.provider_entry->connector_id : c.provider_id;
  plan.provider_auth_kind = c.provider_entry ? c.provider_entry->auth_kind : "unknown";
  plan.provider_capability_id =
      c.provider_entry ? c.provider_entry->capability_id : "delivery.publish";
  plan.provider_resource_kind = c.provider_entry ? c.provider_entry->resource_kind : "app_delivery";
  plan.provider_options = list_publish_provider_options();
  plan.provider_connection_instance_id = instance_id;
  plan.provider_team_id = c.provider_team_id;
  plan.provider_team_required = c.provider_team_required;
  plan.execution_target = target;
  plan.adapter_id = described.adapter_id;
  plan.adapter_label = described.label;
  plan.adapter_kind = described.adapter_kind;
  plan.adapter_configured = described.configured;
  plan.adapter_write_capable = described.write_capable;
  plan.status = adapter.status;
  plan.reason = adapter.reason;
  plan.requires_auth = adapter.requires_auth;
  plan.requires_local_command = adapter.requires_local_command;
  plan.uses_browser = adapter.uses_browser;
  plan.can_execute_now = adapter.can_execute_now;
  plan.write_allowed = adapter.write_allowed;
  plan.next_action = adapter.next_action;
  // The grant is shown only when the planner asked for it, so a step blocked earlier, such as one
  // without a Railway token, does not list a grant it has not reached.
  if (adapter.copy_grant && c.grant) {
    plan.local_command_grant_id = c.grant->grant_id;
    plan.local_command_scope_kind = c.grant->scope_kind;
    plan.local_command_scope_id = c.grant->scope_id;
  }
  plan.dry_run = std::move(adapter.dry_run);
  plan.warnings = std::move(adapter.warnings);
  return std::optional<AppCapsuleDeliveryPlan>(std::move(plan));
}

}  // namespace nuvra::domain::app_capsules

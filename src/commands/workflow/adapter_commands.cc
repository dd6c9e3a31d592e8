// Claude Code's state comes from the process-wide adapter detection ("claude_local") and the
// ".claude" folder of the user's home.
#include "commands/workflow/adapter_commands.h"

#include <system_error>

#include <boost/json.hpp>

#include "adapter_detect/adapter_detect.h"
#include "commands/config/managed_catalog_cache.h"
#include "commands/connectors/workflow_capability_projection.h"
#include "domain/media_records/media_offers.h"
#include "invoke/handler_frame.h"
#include "platform/known_folders.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::workflow {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using invoke::json_arg;

// A refresh of true renews the detection cache before the status is read, so the order of these
// two lines matters. With false or no argument, the status rests on what get_or_detect_adapters
// returns.
Result<ClaudeCodeSessionStatus> detect_claude_body(std::optional<bool> refresh) {
  if (refresh.value_or(false)) (void)adapter_detect::refresh_adapter_detect_cache();
  return detect_claude_code_session_status();
}

// Answered as its record, keys in the record's order.
Result<connectors::ConnectionWorkflowCapabilityProjection> capability_projection() {
  NUVRA_TRY_LET(connectors::SharedWorkflowCapabilityProjection projection,
                connectors::rebuild_workflow_capability_projection());
  return *projection;
}

// The envelope in its key order; null without a catalogue.
Result<std::optional<domain::media_records::MediaCapabilityProjectionEnvelope>> media_catalog() {
  NUVRA_TRY_LET(auto catalog, config::get_media_catalog_with_defaults());
  if (!catalog) return std::nullopt;
  // Reading into the record and writing it back settles the key order, drops keys the record
  // lacks, and turns a missing required key into the command's error.
  return from_json_value<domain::media_records::MediaCapabilityProjectionEnvelope>(*catalog);
}

Result<bj::value> adapter_spawn() {
  return fail("这个命令已停用：角色任务现在在对话里运行，定时任务由助理执行。");
}

}  // namespace

ClaudeCodeSessionStatus detect_claude_code_session_status() {
  ClaudeCodeSessionStatus status;
  for (const adapter_detect::CliAdapterInfo& d : adapter_detect::get_or_detect_adapters()) {
    // The first "claude_local" entry decides. Without one the binary fields keep their defaults
    // and the last branch below answers.
    if (d.adapter_type != "claude_local") continue;
    status.binary_installed = d.installed;
    status.binary_version = d.version;
    status.binary_path = d.path;
    break;
  }
  bool folder = false;
  // Without a known profile folder both checks are skipped, so `folder` and has_settings_file stay
  // false.
  if (auto home = platform::known_folders().profile()) {
    // With an error_code these checks answer false on a file system error instead of throwing.
    std::error_code ec;
    folder = fs::is_directory(*home / ".claude", ec);
    status.has_settings_file = fs::is_regular_file(*home / ".claude" / "settings.json", ec);
  }
  if (status.binary_installed && folder) {
    status.lifecycle_state = "connected";
    status.home_dir_initialized = true;
  } else if (status.binary_installed) {
    // Reached with a binary but no folder, so home_dir_initialized keeps its default of false.
    status.lifecycle_state = "disconnected";
    status.diagnostic =
        "claude CLI installed but ~/.claude/ not initialized — run 'claude' once to log in";
  } else {
    status.lifecycle_state = "disconnected";
    status.diagnostic = "claude CLI not found on PATH";
    // The folder can exist without the binary, so it is still reported here, although the state is
    // "disconnected" either way.
    status.home_dir_initialized = folder;
  }
  return status;
}

// The first registration that fails ends the function with its error, and the commands after it
// are not added.
Status register_adapter_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "detect_claude_code_session",
                                         "detect_claude_code_session", detect_claude_body,
                                         json_arg<std::optional<bool>>("refresh")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "connection_workflow_capability_projection_list_disabled",
      "connection_workflow_capability_projection", capability_projection));
  NUVRA_TRY(invoke::add_sync_command(table, "get_managed_media_capability_catalog", media_catalog));
  // The name stays registered, so a caller gets the message of adapter_spawn as the error.
  NUVRA_TRY(invoke::add_sync_command(table, "adapter_spawn", adapter_spawn));
  return ok();
}

}  // namespace nuvra::commands::workflow

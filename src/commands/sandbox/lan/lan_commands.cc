/*
 * Opens, drives and closes a project's desktop on a LAN node, and registers these operations as
 * commands. Opening uses up a selector from an earlier discovery, checks owner, project and node
 * again, records the approval, obtains a lease, then connects and uploads the files; only the
 * finished session enters the registry. Input, frame, status and close work on that one active
 * session and hold the registry lock during their exchange with the node, so they run one at a
 * time. A failed input, frame or close is recorded in the registry before its error is returned.
 */
#include "commands/sandbox/lan/lan_commands.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/json.hpp>

#include "commands/sandbox/desktop/desktop_approvals.h"
#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "commands/sandbox/lan/lan_discovery.h"
#include "commands/sandbox/lan/lan_files.h"
#include "commands/sandbox/lan/lan_run.h"
#include "commands/sandbox/lan/lan_session.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "invoke/handler_frame.h"
#include "utils/hash.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;

// Only input reaches a LAN desktop; screenshots, runs and stops have their own ways.
constexpr std::string_view kInputOps[] = {"move", "click", "drag", "scroll", "type", "key"};

// Looks at "op" alone; the event's other fields are left to validate_desktop_request, which
// sandbox_lan_input calls next.
bool input_event(const bj::value& event) {
  if (!event.is_object()) return false;
  const bj::value* op = event.get_object().if_contains("op");
  return op && op->is_string() &&
         std::ranges::find(kInputOps, op->get_string()) != std::end(kInputOps);
}

// The caller must ensure four bytes from `at`. The casts keep a byte such as 0xFF at 255 where
// char is signed. Bytes 00 00 05 00 give 1,280.
std::uint32_t big_endian_u32(std::string_view b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} << 24 |
         std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// Only the PNG's first 24 bytes are looked at: signature, IHDR and the size it states.
bool frame_matches(const bj::value& data, std::uint32_t width, std::uint32_t height) {
  const bj::object* o = data.if_object();
  const bj::value* png = o ? o->if_contains("png") : nullptr;
  // Base64 turns 24 bytes into exactly 32 characters without padding, so this prefix decodes on
  // its own and the rest of a large image need not be decoded.
  if (!png || !png->is_string() || png->get_string().size() < 32) return false;
  auto head = base64_decode(std::string_view(png->get_string()).substr(0, 32));
  if (!head || head->size() < 24) return false;
  static constexpr std::array<unsigned char, 16> kHead = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 'I', 'H', 'D', 'R'};
  if (!std::equal(kHead.begin(), kHead.end(), head->begin(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    return false;
  }
  // Width and height follow the sixteen fixed bytes, four bytes each. They must equal the size the
  // node stated at launch.
  return big_endian_u32(*head, 16) == width && big_endian_u32(*head, 20) == height;
}

std::mutex& connector_mutex() {
  // Created on first use, so it does not depend on the order in which other files' globals are
  // initialized.
  static std::mutex m;
  return m;
}
LanNodeConnector& connector_slot() {
  // Read and written under connector_mutex only. While it is empty, connect_node uses the real
  // connection.
  static LanNodeConnector c;
  return c;
}

Result<LanConnection> connect_node(const Node& node, const LanTlsConfig& tls) {
  LanNodeConnector connector;
  {
    std::lock_guard hold(connector_mutex());
    // Copied out so that the call below runs without the mutex; a slow connection then does not
    // block set_lan_node_connector_for_testing.
    connector = connector_slot();
  }
  if (connector) return connector(node, tls);
  return connect_lan_node(node, tls, kLanConnectLimit);
}

// What a node must not cross: the limits the user agreed to.
bj::object transfer_approval_payload(const LanProjectSnapshot& snapshot, const Node& node) {
  // Binds the approval to one chat session, project root and node. The node is named by its ids,
  // not by its host or port.
  return bj::object{
      {"lanDesktopSessionApprovalV1", bj::object{{"sessionId", snapshot.session_id},
                                                 {"projectId", snapshot.project_id},
                                                 {"projectRoot", snapshot.root.string()},
                                                 {"organizationId", node.organization_id},
                                                 {"nodeId", node.node_id},
                                                 {"policy", "gitignore-and-secret-exclusions-v1"},
                                                 {"maxFileBytes", kLanMaxFileBytes},
                                                 {"maxFiles", kLanMaxFiles},
                                                 {"maxTotalBytes", kLanMaxTotalBytes}}}};
}

// From "start" to "desktop.launch" on the session being built.
Status stage_on_node(LanSession& session, const LanFileManifest& local) {
  // The caller must have set the connection, lease and project root. The node has to report the
  // project as ready before the first file is written, and the desktop is launched only after the
  // last one.
  NUVRA_TRY_LET(bj::value started,
                lan_request_with_lease(session, "start", bj::object{{"prepareProject", true}}));
  const bj::object* o = started.if_object();
  const bj::value* ready = o ? o->if_contains("projectReady") : nullptr;
  // A missing or non-boolean "projectReady" counts as not ready.
  if (!ready || !ready->is_bool() || !ready->get_bool()) {
    return fail("lan_node_staging_unavailable");
  }
  for (const auto& [path, entry] : local) {
    // The hash taken for the manifest goes to the local read and to the node, so both are held to
    // the content that was listed.
    NUVRA_TRY_LET(std::string bytes,
                  read_lan_upload_file(session.project_root, path, entry.sha256));
    NUVRA_TRY(lan_request_with_lease(
        session, "file.write",
        bj::object{
            {"name", path}, {"data", base64_encode(bytes)}, {"expectedSha256", entry.sha256}}));
    // Entered only after the write succeeded, so the baseline lists just the files the node has
    // accepted.
    session.baseline.insert_or_assign(path, entry);
  }
  NUVRA_TRY_LET(bj::value launched,
                lan_request_with_lease(session, "desktop.launch", bj::object{}));
  NUVRA_TRY_ASSIGN(session.width, lan_display_dimension(launched, "width"));
  NUVRA_TRY_ASSIGN(session.height, lan_display_dimension(launched, "height"));
  return ok();
}

}  // namespace

void set_lan_node_connector_for_testing(LanNodeConnector connector) {
  // Passing an empty connector brings back the real connection.
  std::lock_guard hold(connector_mutex());
  connector_slot() = std::move(connector);
}

Result<std::uint32_t> lan_display_dimension(const bj::value& data, std::string_view key) {
  const bj::object* o = data.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  std::uint64_t n = 0;
  // Boost.JSON parses an integer that fits as signed and uses the unsigned kind for larger ones,
  // while values built in code may be either. A number written as 1280.0 is a double and is
  // refused.
  if (v && v->is_uint64()) {
    n = v->get_uint64();
  } else if (v && v->is_int64() && v->get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v->get_int64());
  } else {
    return fail("lan_display_invalid");
  }
  // With the range at 1 to 8192, the cast below cannot lose bits: 8192 passes, 8193 does not.
  if (n < 1 || n > 8192) return fail("lan_display_invalid");
  return static_cast<std::uint32_t>(n);
}

Result<domain::company::ApprovalRecord> record_lan_transfer_approval(
    const LanProjectSnapshot& snapshot, const Node& node) {
  return create_chat_session_approval(
      snapshot.session_id, snapshot.project_id, "lan_desktop_session",
      "User confirmed project transfer to the named organization node",
      transfer_approval_payload(snapshot, node));
}

Result<bj::value> sandbox_lan_open(const LanOpen& open) {
  if (!open.consent) return fail("lan_project_transfer_consent_required");
  // Taken out whatever happens next: a selector serves one attempt.
  std::optional<LanSelector> selector = take_lan_selector(open.consent_id);
  // A selector that is absent, too old or from another chat gets the same answer. An attempt from
  // the wrong chat has used it up as well, since it was taken out before this test.
  if (!selector || selector->snapshot.session_id != open.session_id ||
      std::chrono::steady_clock::now() - selector->created_at > kLanSelectorLife) {
    return fail("lan_rediscovery_required");
  }
  if (!same_lan_project_root(open.project_root, selector->snapshot.root)) {
    return fail("lan_project_changed");
  }
  const Node* chosen = find_lan_selector_node(selector->nodes, open.node_id);
  if (!chosen) return fail("lan_node_unavailable");
  const Node node = *chosen;
  const LanOwner& owner = selector->owner;
  const LanProjectSnapshot& snapshot = selector->snapshot;

  // Held until the function returns, so a second open cannot pass the check for an active session
  // while this one is still uploading.
  LanSessionRegistryLock registry;
  NUVRA_TRY(refresh_lan_sessions_within(*registry, kLanRefreshLimit));
  if (registry->active) return fail("lan_desktop_already_open");
  NUVRA_TRY(verify_lan_owner(owner));
  NUVRA_TRY(check_lan_project_snapshot(snapshot));
  NUVRA_TRY_LET(std::vector<Node> listed, discover_lan_nodes(owner));
  // The chosen node must equal an entry of a fresh listing by Node's own comparison, not merely
  // share its id.
  if (std::ranges::find(listed, node) == listed.end()) {
    return fail("lan_node_registration_changed");
  }
  NUVRA_TRY_LET(LanProjectRoot root, domain::command_runs::open_lan_project(snapshot.root));
  NUVRA_TRY_LET(LanFileManifest local, lan_project_manifest(root));
  // Checked a second time because the project may have changed while its manifest was being built.
  NUVRA_TRY(check_lan_project_snapshot(snapshot));
  // Comes before the lease and the connection: if the approval cannot be recorded, nothing is sent
  // to the node.
  NUVRA_TRY(
      with_verified_lan_owner(owner, [&] { return record_lan_transfer_approval(snapshot, node); }));
  NUVRA_TRY_LET(Lease lease, request_lan_lease(owner, node, snapshot.project_id, std::nullopt));
  NUVRA_TRY_LET(LanTlsConfig tls, build_lan_tls_config(node));
  NUVRA_TRY_LET(LanConnection connection, connect_node(node, tls));

  // From here a failure drops the session: the connection closes unasked and the lease runs out.
  LanSession session;
  session.connection.emplace(std::move(connection));
  session.owner = owner;
  session.snapshot = snapshot;
  session.chat_session_id = open.session_id;
  session.node = node;
  session.lease = std::move(lease);
  session.project_root = std::move(root);
  session.opened_at = std::chrono::steady_clock::now();
  NUVRA_TRY(stage_on_node(session, local));

  // Copied while the session still owns it; after the move below, session.lease no longer holds a
  // usable run.
  const std::string run = session.lease.run;
  // A failure in any step above returns before this line and leaves the registry without an active
  // session.
  registry->active = std::move(session);
  start_lan_session_task(run);
  return bj::value(build_lan_session_status(*registry->active, "ready"));
}

Result<bj::value> sandbox_lan_close(const LanSelected& selected) {
  LanSessionRegistryLock registry;
  // Only success matters here: close_lan_session works on the registry itself, so the selected
  // session is not kept.
  NUVRA_TRY(select_lan_run(*registry, selected.session_id, selected.run));
  auto closed = close_lan_session(*registry);
  if (!closed) {
    record_lan_session_error(*registry, closed.error().text());
    return std::unexpected(closed.error());
  }
  return bj::value(std::move(*closed));
}

Result<bj::value> sandbox_lan_input(const LanInput& input) {
  // Both checks come before the registry, so an ill-formed event never waits.
  if (!input_event(input.event)) return fail("lan_input_invalid");
  if (!validate_desktop_request(input.event)) return fail("lan_input_invalid");
  LanSessionRegistryLock registry;
  // Points into the registry, so it may be used only while the lock is held and the session stays
  // active.
  NUVRA_TRY_LET(LanSession * session, select_lan_run(*registry, input.session_id, input.run));
  if (session->closing) return fail("lan_desktop_closing");
  auto sent = lan_request_with_lease(*session, "desktop.input", input.event);
  if (!sent) {
    record_lan_session_error(*registry, sent.error().text());
    return std::unexpected(sent.error());
  }
  // The registry is asked again instead of trusting the earlier pointer; without an active session
  // there is no status to build.
  if (!registry->active) return fail("lan_run_ended");
  return bj::value(
      build_lan_session_status(*registry->active, registry->active->closing ? "closing" : "ready"));
}

// Answers from the first source that fits: the active session of this chat, the final status kept
// for this chat, or a plain closed status. While chat A has the desktop open, chat B is told of
// its own last status or "closed", never of A's session.
Result<bj::value> sandbox_lan_status(const LanChat& chat) {
  LanSessionRegistryLock registry;
  NUVRA_TRY(refresh_lan_sessions_within(*registry, kLanRefreshLimit));
  if (registry->active && registry->active->chat_session_id == chat.session_id) {
    return bj::value(build_lan_session_status(*registry->active,
                                              registry->active->closing ? "closing" : "ready"));
  }
  if (registry->final_status && registry->final_status->chat_session_id == chat.session_id) {
    return bj::value(registry->final_status->status);
  }
  return bj::value(lan_closed_status());
}

Result<bj::value> sandbox_lan_frame(const LanSelected& selected) {
  LanSessionRegistryLock registry;
  NUVRA_TRY_LET(LanSession * session, select_lan_run(*registry, selected.session_id, selected.run));
  if (session->closing) return fail("lan_desktop_closing");
  auto frame = lan_request_with_lease(*session, "desktop.frame", bj::object{});
  if (!frame) {
    record_lan_session_error(*registry, frame.error().text());
    return std::unexpected(frame.error());
  }
  const std::uint32_t width = session->width;
  const std::uint32_t height = session->height;
  // A picture of the wrong size or format is treated like a failed request: recorded first, then
  // returned.
  if (!frame_matches(*frame, width, height)) {
    record_lan_session_error(*registry, "lan_frame_invalid");
    return fail("lan_frame_invalid");
  }
  bj::object out;
  out["mimeType"] = "image/png";
  // frame_matches has already shown that the answer is an object with a "png" string, so neither
  // access can throw.
  out["dataBase64"] = frame->get_object().at("png");
  out["width"] = width;
  out["height"] = height;
  return bj::value(std::move(out));
}

// The exit hook is installed before the first command exists. Registration stops at the first
// error, so the commands after it are not added.
Status register_sandbox_lan_commands(invoke::CommandTable& table) {
  // Quitting waits for an open session's last changes.
  domain::shared_helpers::install_lan_desktop_exit_sync([] { (void)close_lan_session_at_exit(); });
  // The input is read from the parsed arguments: a key that its text names twice counts once,
  // with its last value.
  invoke::CommandTable last_value = table.doubled_keys_last_value();
  // Only the input command goes through this view of the table; the other five keep the table's
  // own treatment of doubled keys.
  NUVRA_TRY(invoke::add_blocking_command(
      last_value, "sandbox_lan_input", "sandbox_lan_input",
      [](LanInput input) { return sandbox_lan_input(input); },
      invoke::json_arg<LanInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_lan_nodes", "sandbox_lan_nodes",
      [](LanDiscovery discovery) { return sandbox_lan_nodes(discovery); },
      invoke::json_arg<LanDiscovery>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_lan_open", "sandbox_lan_open",
      [](LanOpen open) { return sandbox_lan_open(open); }, invoke::json_arg<LanOpen>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_lan_close", "sandbox_lan_close",
      [](LanSelected selected) { return sandbox_lan_close(selected); },
      invoke::json_arg<LanSelected>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_lan_status", "sandbox_lan_status",
      [](LanChat chat) { return sandbox_lan_status(chat); }, invoke::json_arg<LanChat>("input")));
  return invoke::add_blocking_command(
      table, "sandbox_lan_frame", "sandbox_lan_frame",
      [](LanSelected selected) { return sandbox_lan_frame(selected); },
      invoke::json_arg<LanSelected>("input"));
}

invoke::CommandFamily sandbox_lan_command_family() {
  // Only hands over the function; no command is added until register_commands is called with a
  // table.
  return invoke::CommandFamily{.name = "sandbox_lan",
                               .register_commands = register_sandbox_lan_commands};
}

}  // namespace nuvra::commands::sandbox

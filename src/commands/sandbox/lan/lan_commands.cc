#include "commands/sandbox/lan/lan_commands.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/json.hpp>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "commands/sandbox/lan/lan_discovery.h"
#include "commands/sandbox/lan/lan_session.h"
#include "invoke/handler_frame.h"
#include "utils/hash.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;

// Only input reaches a LAN desktop; screenshots, runs and stops have their own ways.
constexpr std::string_view kInputOps[] = {"move", "click", "drag", "scroll", "type", "key"};

bool input_event(const bj::value& event) {
  if (!event.is_object()) return false;
  const bj::value* op = event.get_object().if_contains("op");
  return op && op->is_string() &&
         std::ranges::find(kInputOps, op->get_string()) != std::end(kInputOps);
}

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
  if (!png || !png->is_string() || png->get_string().size() < 32) return false;
  auto head = base64_decode(std::string_view(png->get_string()).substr(0, 32));
  if (!head || head->size() < 24) return false;
  static constexpr std::array<unsigned char, 16> kHead = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A,
                                                          0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D,
                                                          'I',  'H',  'D',  'R'};
  if (!std::equal(kHead.begin(), kHead.end(), head->begin(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    return false;
  }
  return big_endian_u32(*head, 16) == width && big_endian_u32(*head, 20) == height;
}

}  // namespace

Result<bj::value> sandbox_lan_input(const LanInput& input) {
  // Both checks come before the registry, so an ill-formed event never waits.
  if (!input_event(input.event)) return fail("lan_input_invalid");
  if (!validate_desktop_request(input.event)) return fail("lan_input_invalid");
  LanSessionRegistryLock registry;
  NUVRA_TRY_LET(LanSession * session, select_lan_run(*registry, input.session_id, input.run));
  if (session->closing) return fail("lan_desktop_closing");
  auto sent = lan_request_with_lease(*session, "desktop.input", input.event);
  if (!sent) {
    record_lan_session_error(*registry, sent.error().text());
    return std::unexpected(sent.error());
  }
  if (!registry->active) return fail("lan_run_ended");
  return bj::value(build_lan_session_status(*registry->active,
                                            registry->active->closing ? "closing" : "ready"));
}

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
  if (!frame_matches(*frame, width, height)) {
    record_lan_session_error(*registry, "lan_frame_invalid");
    return fail("lan_frame_invalid");
  }
  bj::object out;
  out["mimeType"] = "image/png";
  out["dataBase64"] = frame->get_object().at("png");
  out["width"] = width;
  out["height"] = height;
  return bj::value(std::move(out));
}

Status register_sandbox_lan_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_lan_input", "sandbox_lan_input",
      [](LanInput input) { return sandbox_lan_input(input); }, invoke::json_arg<LanInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_lan_nodes", "sandbox_lan_nodes",
      [](LanDiscovery discovery) { return sandbox_lan_nodes(discovery); },
      invoke::json_arg<LanDiscovery>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_lan_status", "sandbox_lan_status",
      [](LanChat chat) { return sandbox_lan_status(chat); }, invoke::json_arg<LanChat>("input")));
  return invoke::add_blocking_command(
      table, "sandbox_lan_frame", "sandbox_lan_frame",
      [](LanSelected selected) { return sandbox_lan_frame(selected); },
      invoke::json_arg<LanSelected>("input"));
}

invoke::CommandFamily sandbox_lan_command_family() {
  return invoke::CommandFamily{.name = "sandbox_lan",
                               .register_commands = register_sandbox_lan_commands};
}

}  // namespace nuvra::commands::sandbox

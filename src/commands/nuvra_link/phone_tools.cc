// phone_tool_call and phone_tools_status. A call waits 20 s for the phone; a late answer is
// dropped by the session.
#include "commands/nuvra_link/phone_tools.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <span>
#include <string_view>

#include <boost/json.hpp>

#include "commands/nuvra_link/link_v2_server.h"
#include "domain/nuvra_link/link_v2_files.h"
#include "domain/shared_helpers/phone_tool_audit.h"
#include "invoke/handler_frame.h"
#include "utils/text.h"

namespace nuvra::commands::nuvra_link {

namespace link = domain::nuvra_link;

namespace {

constexpr auto kPhoneAnswerWait = std::chrono::seconds(20);

struct PhoneToolCallInput {
  std::string method;
  boost::json::value params;
  std::string session_id;
  std::optional<std::string> run_id;
};
NUVRA_RECORD(PhoneToolCallInput, "PhoneToolCallInput", field("method", &T::method),
             field("params", &T::params).defaulted(), field("sessionId", &T::session_id),
             field("runId", &T::run_id));

struct PhoneToolsStatusEntry {
  std::string id;
  std::string name;
  std::string platform;
  bool online = false;
  std::vector<std::string> capabilities;
};
NUVRA_RECORD(PhoneToolsStatusEntry, "PhoneToolsStatusEntry", field("id", &T::id),
             field("name", &T::name), field("platform", &T::platform), field("online", &T::online),
             field("capabilities", &T::capabilities));

struct PhoneToolsStatus {
  std::vector<PhoneToolsStatusEntry> phones;
};
NUVRA_RECORD(PhoneToolsStatus, "PhoneToolsStatus", field("phones", &T::phones));

constexpr std::string_view kChangingTools[] = {
    "phone.calendar.create",  "phone.calendar.update",  "phone.calendar.delete",
    "phone.reminders.create", "phone.reminders.update", "phone.reminders.complete"};
constexpr std::string_view kReadingTools[] = {"phone.calendar.events", "phone.reminders.list"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "succeeded", or the error's code: its text up to the first ":", trimmed, 40 characters.
std::string audit_outcome(const Result<boost::json::value>& outcome) {
  if (outcome) return "succeeded";
  const std::string& text = outcome.error().text();
  return std::string(truncate_chars(trim(std::string_view(text).substr(0, text.find(':'))), 40));
}

Result<boost::json::value> call_tool(const std::string& window, const PhoneToolCallInput& input) {
  if (window != "main" && window != "nuvra-chat-window") {
    return fail("this window cannot use phone tools");
  }
  const bool changing = listed(kChangingTools, input.method);
  if (!changing && !listed(kReadingTools, input.method)) {
    return fail("bad_request: {} is not a phone tool", input.method);
  }
  auto outcome = [&]() -> Result<boost::json::value> {
    auto server = existing_link_server_state();
    if (!server) return fail("phone_offline");
    const std::string capability = *link::phone_tool_capability(input.method);
    auto answer = std::make_shared<std::promise<Result<boost::json::value>>>();
    std::future<Result<boost::json::value>> reply = answer->get_future();
    auto once = std::make_shared<std::once_flag>();
    const bool sent =
        send_phone_tool_request(*server, capability, input.method, input.params,
                                [answer, once](Result<boost::json::value> r) {
                                  std::call_once(*once, [&] { answer->set_value(std::move(r)); });
                                });
    if (!sent) {
      for (const auto& record : link::load_phone_registry()) {
        const auto& caps = record.capabilities;
        if (std::find(caps.begin(), caps.end(), capability) != caps.end()) {
          return fail("phone_offline");
        }
      }
      return fail("phone_tool_off");
    }
    if (reply.wait_for(kPhoneAnswerWait) != std::future_status::ready) return fail("phone_timeout");
    return reply.get();
  }();
  if (changing) {
    domain::shared_helpers::record_phone_tool_audit(
        input.method, audit_outcome(outcome), input.session_id,
        input.run_id ? std::optional<std::string_view>(*input.run_id) : std::nullopt);
  }
  return outcome;
}

Result<PhoneToolsStatus> tools_status() {
  auto server = existing_link_server_state();
  std::vector<PhoneToolsView> entries;
  if (server) entries = phone_tools_entries(*server);
  PhoneToolsStatus out;
  for (const link::PhoneRecord& record : link::load_phone_registry()) {
    PhoneToolsStatusEntry entry{record.id, record.name, record.platform, false, {}};
    bool announced = false;
    for (const PhoneToolsView& view : entries) {
      if (view.phone_id != record.id) continue;
      announced = true;
      for (const std::string& tool : view.tools) {
        if (std::find(entry.capabilities.begin(), entry.capabilities.end(), tool) ==
            entry.capabilities.end()) {
          entry.capabilities.push_back(tool);
        }
      }
    }
    if (!announced) entry.capabilities = record.capabilities;
    entry.online = announced && server && server_core(*server).online(record.id);
    out.phones.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Status register_phone_tool_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "phone_tool_call", "phone_tool_call",
      [](std::string window, PhoneToolCallInput input) -> Result<OrderedJson> {
        NUVRA_TRY_LET(boost::json::value answer, call_tool(window, input));
        return OrderedJson(std::move(answer));
      },
      invoke::window_arg(), invoke::json_arg<PhoneToolCallInput>("input")));
  return invoke::add_blocking_command(table, "phone_tools_status", "nuvra_link_v2_phone_tools",
                                      &tools_status);
}

}  // namespace nuvra::commands::nuvra_link

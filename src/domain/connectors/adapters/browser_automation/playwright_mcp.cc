// Playwright MCP readiness, call plan and tool route.
#include "domain/connectors/adapters/browser_automation/playwright_mcp.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/connectors/adapters/browser_automation/fake_provider.h"
#include "domain/connectors/store/route_resolution.h"
#include "domain/mcp/mcp_registry.h"
#include "storage/atomic_file.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;

namespace {

// Decides whether the Playwright MCP server can serve browser actions and turns one action into a
// prepared tool call. Readiness comes from the registry file on disk and the tools recorded by the
// server's last test, so nothing here contacts the server. A prepared call carries fixed server
// ids, a tool name, arguments and a timeout; the route step then looks up a connection route for
// it. The path ends in a text saying that live invocation is unavailable, built from that route
// and call. No state is kept between calls.
constexpr std::string_view kServerInstanceId = "mcp:server:playwright-mcp";
constexpr std::string_view kServerId = "playwright-mcp";
constexpr std::array<std::string_view, 3> kRequiredTools = {"browser_navigate", "browser_snapshot",
                                                            "browser_take_screenshot"};
constexpr std::uint64_t kDefaultTimeoutMs = 30000;
constexpr std::string_view kFailurePolicy =
    "surface-diagnostic-only; current main branch does not expose direct MCP tool invocation";

// "Playwright MCP", "playwright__mcp" -> "playwright-mcp".
std::string normalized_server_name(std::string_view name) {
  std::string mapped;
  for (char c : trim(name)) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    mapped.push_back(keep ? lower : '-');
  }
  std::string out;
  std::size_t i = 0;
  while (i < mapped.size()) {
    std::size_t j = mapped.find('-', i);
    if (j == std::string::npos) j = mapped.size();
    // An empty piece means a leading or doubled hyphen and is skipped. For "playwright--mcp" the
    // pieces are "playwright", "" and "mcp", which join to "playwright-mcp".
    if (j > i) {
      if (!out.empty()) out.push_back('-');
      out.append(mapped, i, j - i);
    }
    // After the last piece j equals the size, so i passes the end and the loop stops.
    i = j + 1;
  }
  return out;
}

// An absent file is a normal state and gives an empty registry, while a file that fails to read or
// parse is an error. Callers depend on that difference to tell "not set up" from "broken".
Result<mcp::McpRegistryProjection> read_registry() {
  const std::filesystem::path path = mcp::mcp_servers_json_path();
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and goes on to the read.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return mcp::McpRegistryProjection{};
  }
  Result<std::optional<std::string>> text = storage::read_file_if_exists(path);
  if (!text) return fail("读取 MCP 连接投影失败: {}", text.error().text());
  // The file can vanish between the check above and the read, which then yields no text; that is
  // treated like an absent file.
  if (!*text) return mcp::McpRegistryProjection{};
  Result<mcp::McpRegistryProjection> parsed = mcp::parse_mcp_registry_projection(**text);
  if (!parsed) return fail("解析 MCP 连接投影失败: {}", parsed.error().text());
  return parsed;
}

}  // namespace

bool is_playwright_mcp_provider(const bj::value& input) {
  boost::system::error_code ec;
  for (std::string_view pointer : {"/providerId", "/browserProvider", "/runtime/providerId"}) {
    // A missing path or a non-object on the way gives a null pointer and sets ec rather than
    // throwing, so ec need not be looked at.
    const bj::value* v = input.find_pointer(pointer, ec);
    // The value is trimmed but compared exactly, case included. The looser name matching of the
    // readiness check does not apply here.
    if (v != nullptr && v->is_string() && trim(v->get_string()) == kServerId) return true;
  }
  return false;
}

// Pure function of the registry passed in. Ready needs an enabled matching server whose last test
// listed all three required tools. With no match the object still has every key, with
// serverProjected false and all three tools missing.
bj::object playwright_mcp_readiness(const mcp::McpRegistryProjection& registry) {
  const mcp::McpServerProjection* match = nullptr;
  for (const mcp::McpServerProjection& server : registry.servers) {
    // Either the exact id or the normalized name is enough. The first match in registry order
    // decides, even if a later entry also matches.
    if (trim(server.id) == kServerId || normalized_server_name(server.name) == kServerId) {
      match = &server;
      break;
    }
  }
  bj::array discovered;
  // Without a stored test result the discovered list stays empty, so an enabled server that was
  // never tested is not ready.
  if (match != nullptr && match->last_test_result) {
    for (const mcp::McpToolProjection& tool : match->last_test_result->tools) {
      discovered.emplace_back(tool.name);
    }
  }
  bj::array required;
  bj::array missing;
  for (std::string_view tool : kRequiredTools) {
    required.emplace_back(tool);
    bool found = false;
    // The unchecked get_string relies on discovered holding only the tool names added above.
    for (const bj::value& name : discovered) found = found || name.get_string() == tool;
    // If the test listed only browser_navigate and browser_snapshot, missing becomes
    // ["browser_take_screenshot"] and ready is false.
    if (!found) missing.emplace_back(tool);
  }
  const bool enabled = match != nullptr && match->enabled;
  // Braced initializers run left to right, so missing.empty() is read before missing is moved
  // further down. Keep "ready" ahead of "missingTools".
  return bj::object{{"ready", enabled && missing.empty()},
                    {"startupBlocking", false},
                    {"checkedOnAppStartup", false},
                    {"requiredMcpServerInstanceId", kServerInstanceId},
                    {"requiredMcpServerId", kServerId},
                    {"serverProjected", match != nullptr},
                    {"serverEnabled", enabled},
                    {"requiredTools", std::move(required)},
                    {"discoveredTools", std::move(discovered)},
                    {"missingTools", std::move(missing)},
                    {"liveInvokeSupported", false},
                    {"failurePolicy", kFailurePolicy}};
}

Result<bj::object> load_playwright_mcp_readiness() {
  NUVRA_TRY_LET(mcp::McpRegistryProjection registry, read_registry());
  return playwright_mcp_readiness(registry);
}

Result<bj::object> require_playwright_mcp_ready() {
  NUVRA_TRY_LET(bj::object readiness, load_playwright_mcp_readiness());
  const bj::value* ready = readiness.if_contains("ready");
  // The flag is read back from the object, so this gate and the reported readiness cannot
  // disagree.
  if (ready != nullptr && ready->is_bool() && ready->get_bool()) return readiness;
  std::string tools = "[";
  for (std::size_t i = 0; i < kRequiredTools.size(); ++i) {
    if (i > 0) tools += ", ";
    tools += "\"" + std::string(kRequiredTools[i]) + "\"";
  }
  tools += "]";
  // The whole readiness object goes into the message, so the reader sees whether the server is
  // absent, disabled or short of tools.
  return fail(
      "playwright_mcp_not_ready: Playwright MCP provider requires enabled {} with tools "
      "{}; readiness={}",
      kServerInstanceId, tools, json::write(readiness));
}

bj::object playwright_mcp_live_readiness() {
  Result<bj::object> readiness = load_playwright_mcp_readiness();
  if (readiness) return std::move(*readiness);
  // The load error is dropped, and the report then looks the same as for a registry with no
  // servers.
  return playwright_mcp_readiness(mcp::McpRegistryProjection{});
}

// Maps three capability ids to one tool each and fails on others. Readiness is not checked here,
// so a caller that needs it must use require_playwright_mcp_ready.
Result<PlaywrightMcpCall> build_playwright_mcp_call(std::string_view capability_id,
                                                    const bj::value& input) {
  PlaywrightMcpCall call;
  call.server_instance_id = std::string(kServerInstanceId);
  call.server_id = std::string(kServerId);
  call.timeout_ms = kDefaultTimeoutMs;
  if (input.is_object()) {
    if (const bj::value* t = input.get_object().if_contains("timeoutMs")) {
      if (t->is_uint64()) call.timeout_ms = t->get_uint64();
      // Boost.JSON parses ordinary whole numbers as int64, so both integer kinds are handled. A
      // value of 5000 gives 5000 and 0 gives 0, while -1, 2.5 or "5000" leave the default of
      // 30000.
      if (t->is_int64() && t->get_int64() >= 0) {
        call.timeout_ms = static_cast<std::uint64_t>(t->get_int64());
      }
    }
  }
  boost::system::error_code ec;
  if (capability_id == "browser.observe") {
    call.tool_name = "browser_snapshot";
    const bj::value* element = input.find_pointer("/target/elementRef", ec);
    // The top-level reference is used only when the nested one is absent. A nested value that is
    // blank or not a string still blocks this fallback, and the snapshot is then asked for without
    // an element.
    if (element == nullptr) element = input.find_pointer("/elementRef", ec);
    if (element != nullptr && element->is_string() && !is_blank(element->get_string())) {
      call.arguments["element"] = std::string(trim(element->get_string()));
    }
  } else if (capability_id == "browser.screenshot") {
    call.tool_name = "browser_take_screenshot";
    if (input.is_object()) {
      const bj::value* full = input.get_object().if_contains("fullPage");
      // A fullPage that is not a boolean is left out of the arguments rather than rejected.
      if (full != nullptr && full->is_bool()) call.arguments["fullPage"] = full->get_bool();
    }
  } else if (capability_id == "browser.navigate") {
    call.tool_name = "browser_navigate";
    std::optional<std::string> url = browser_target_url(input);
    if (!url) return fail("browser.navigate 需要 url");
    call.arguments["url"] = *url;
  } else {
    return fail("Playwright MCP Browser provider 不支持 capability {}", capability_id);
  }
  // Gives for example "playwright-mcp/tools/browser_snapshot", the same shape as the source
  // reference the MCP catalog gives a tool.
  call.tool_path = call.server_id + "/tools/" + call.tool_name;
  return call;
}

// Keeps the scope of the browser route but asks for the tool.invoke capability on the MCP server
// instance, so the browser route alone does not cover the tool call.
Result<records::ResolvedConnectionRoute> resolve_playwright_tool_route(
    const records::ResolvedConnectionRoute& route, const PlaywrightMcpCall& call) {
  store::ResolveConnectionRouteInput request;
  request.capability_id = "tool.invoke";
  request.scope_kind = route.scope_match.scope_kind;
  request.scope_id = route.scope_match.scope_id;
  request.target_instance_id = call.server_instance_id;
  // The tool is named three ways: by server instance, by full path and by bare tool name.
  request.resource_refs =
      std::vector<std::string>{call.server_instance_id, call.tool_path, call.tool_name};
  return store::resolve_connection_route(request);
}

std::string playwright_mcp_live_invoke_unavailable(
    const records::ResolvedConnectionRoute& tool_route, const PlaywrightMcpCall& call) {
  return fmt::format(
      "playwright_mcp_live_invoke_unavailable: current main branch no longer exposes direct MCP "
      "tool invocation; route={} grant={} server={} tool={} timeoutMs={} arguments={}",
      tool_route.route_id, tool_route.grant.id, call.server_id, call.tool_name, call.timeout_ms,
      json::write(bj::value(call.arguments)));
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation

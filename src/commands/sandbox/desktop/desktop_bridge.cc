/*
 * Relays HTTP requests that the VM desktop's browser leaves as files in the mailbox to the manager
 * service, and writes the answers back as files. A poller runs short passes on the shared runtime;
 * a pass lists the request files, removes them and hands them to the blocking pool, where route
 * and origin are checked, the request is forwarded and the answer is written under the same id.
 * Passes share one in-flight counter, and the control flags shared with the caller decide when the
 * poller ends and whether it resets the pairing.
 */
#include "commands/sandbox/desktop/desktop_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "utils/blocking.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/runtime.h"

namespace nuvra::commands::sandbox {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace sh = domain::shared_helpers;
namespace http = utils::http_client;

// Bounds the whole request file, JSON and base64 included, so a raw body must stay below 4,718,592
// bytes, three quarters of the limit.
constexpr std::size_t kRequestLimit = 6'291'456;
// Counted on the raw answer before base64, which grows a full 8,388,608 bytes to 11,184,812
// characters.
constexpr std::size_t kResponseLimit = 8'388'608;
constexpr std::size_t kHeaderLimit = 4096;
constexpr std::uint32_t kMaxInFlight = 8;
constexpr auto kPass = std::chrono::milliseconds(30);

// Pads to the 16 digits the parser asks for: 42 becomes 14 zeros and "42". The file name rebuilt
// from a parsed id is therefore the name that was listed.
std::string id_text(std::uint64_t id) {
  std::string digits = std::to_string(id);
  if (digits.size() < 16) digits.insert(0, 16 - digits.size(), '0');
  return digits;
}

// A CR or LF inside a value would end the header line and start another, so such a value fails, as
// does an absent one.
bool header_value_ok(const std::optional<std::string>& value) {
  return value && value->size() <= kHeaderLimit &&
         value->find_first_of("\r\n") == std::string::npos;
}

bool printable_or_tab(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// lstat does not follow a link, so a link put in the mailbox's place fails here even when it leads
// to a folder.
bool plain_folder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::uint64_t> parse_vm_bridge_request_id(std::string_view name) {
  // 5 + 16 + 5 characters make 26; with the length fixed, the cut below covers exactly the digits.
  if (name.size() != 26 || !name.starts_with("http-") || !name.ends_with(".json")) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(5, 16);
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Sixteen digits reach at most 9,999,999,999,999,999, well inside 64 bits, so the conversion
  // cannot overflow.
  return std::stoull(std::string(digits));
}

bool vm_bridge_route_allowed(std::string_view method, std::string_view path) {
  // Just the part before the query is matched; the query travels on with the request. Dot pairs,
  // double slashes and percent signs are refused because a server may resolve them to another path
  // than the one compared here.
  path = path.substr(0, path.find('?'));
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos ||
      path.find('%') != std::string_view::npos) {
    return false;
  }
  if (method == "GET") {
    return path == "/extension/health" || path == "/extension/agent-bootstrap" ||
           path == "/extension/invocations/poll";
  }
  if (method != "POST") return false;
  if (path == "/extension/pair" || path == "/extension/unpair" || path == "/extension/heartbeat") {
    return true;
  }
  constexpr std::string_view kInvocations = "/extension/invocations/";
  if (!path.starts_with(kInvocations)) return false;
  // "inv-1/ack" splits at the first slash into id "inv-1" and action "ack"; in "inv-1/result/x"
  // the action is "result/x", which matches none.
  const std::string_view rest = path.substr(kInvocations.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view id = rest.substr(0, slash);
  const std::string_view action = rest.substr(slash + 1);
  const bool id_ok = !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-';
  });
  return id_ok && (action == "ack" || action == "error" || action == "result");
}

BridgeResponse vm_bridge_json_response(int status, std::string_view code) {
  // In this key order, as the extension reads it.
  const std::string body =
      bj::serialize(bj::object{{"ok", false}, {"error", bj::object{{"code", code}}}});
  return BridgeResponse{static_cast<std::uint16_t>(status), "application/json", base64_encode(body)};
}

BridgeResponse forward_vm_bridge_request(const BridgeRequest& request, std::string_view base_url) {
  if (!vm_bridge_route_allowed(request.method, request.path)) {
    return vm_bridge_json_response(403, "vm_bridge_route_forbidden");
  }
  // A missing origin passes; one that is present must be an extension's.
  if (request.origin && !request.origin->starts_with("chrome-extension://")) {
    return vm_bridge_json_response(403, "origin_not_allowed");
  }
  std::string body;
  if (!request.body.empty()) {
    auto decoded = base64_decode(request.body);
    if (!decoded) return vm_bridge_json_response(400, "vm_bridge_request_invalid");
    body = std::move(*decoded);
  }
  http::HttpRequest out;
  out.url = std::string(base_url) + request.path;
  out.timeout = std::chrono::seconds(60);
  out.no_proxy = "*";
  if (request.method == "GET") {
    out.method = "GET";
  } else {
    out.method = "POST";
    out.body = std::move(body);
  }
  // A value that fails the check is left out and the request still goes, without that header.
  if (header_value_ok(request.authorization)) out.headers.emplace_back("authorization", *request.authorization);
  if (header_value_ok(request.content_type)) out.headers.emplace_back("content-type", *request.content_type);
  if (header_value_ok(request.origin)) out.headers.emplace_back("origin", *request.origin);
  http::HttpExchange exchange(std::move(out));
  if (!exchange.start()) return vm_bridge_json_response(502, "bridge_not_reachable");
  std::string received;
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) return vm_bridge_json_response(502, "vm_bridge_response_too_large");
    if (!*piece) break;
    received += **piece;
    // Checked after each piece, so an endless answer is cut off once it passes the limit; exactly
    // 8,388,608 bytes still pass.
    if (received.size() > kResponseLimit) {
      return vm_bridge_json_response(502, "vm_bridge_response_too_large");
    }
  }
  const auto type = exchange.header("content-type");
  return BridgeResponse{
      static_cast<std::uint16_t>(exchange.status()),
      type && printable_or_tab(*type) ? std::string(*type) : std::string("application/octet-stream"),
      base64_encode(received)};
}

void write_vm_bridge_response(const fs::path& mailbox, std::uint64_t id,
                              const BridgeResponse& response) {
  auto held = sh::validate_sandbox_storage_folder(mailbox);
  if (!held) return;
  // The write goes through the checked folder that `held` keeps, so `held` has to outlive it.
  const int dir = held->last();
  const std::string name = "httpres-" + id_text(id) + ".json";
  (void)write_mailbox_file_whole(dir, name, to_json_text(response));
}

void serve_vm_bridge_mailbox(const fs::path& mailbox, const std::string& base_url,
                             const std::shared_ptr<std::atomic<std::uint32_t>>& in_flight) {
  auto held = sh::validate_sandbox_storage_folder(mailbox);
  if (!held) return;
  std::vector<std::uint64_t> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(mailbox, ec)) {
    if (auto id = parse_vm_bridge_request_id(entry.path().filename().string())) ids.push_back(*id);
  }
  // A folder is listed in no fixed order and the files are removed below, so the ids are gathered
  // first and then sorted.
  std::ranges::sort(ids);
  for (std::uint64_t id : ids) {
    // At the limit the remaining files stay in the mailbox for a later pass.
    if (in_flight->load() >= kMaxInFlight) return;
    const fs::path file = mailbox / ("http-" + id_text(id) + ".json");
    auto bytes = sh::read_regular_file_bounded(file, kRequestLimit);
    // Removed before the answer is worked out, and even when unreadable: otherwise the next pass
    // would take the same request again.
    sh::remove_file_no_follow(file);
    std::optional<BridgeRequest> request;
    if (bytes) {
      if (auto parsed = from_json_text<BridgeRequest>(*bytes)) request = std::move(*parsed);
    }
    // Counted here rather than inside the task, so the check above already sees requests that are
    // queued but not yet running.
    ++*in_flight;
    // On the runtime's blocking pool, so the program's stop waits for an answer under way
    // instead of leaving it to run into the destruction of static objects.
    (void)run_blocking(
        "sandbox_vm_bridge_request",
        [request = std::move(request), base_url, mailbox, id] {
          const BridgeResponse answer =
              request ? forward_vm_bridge_request(*request, base_url)
                      : vm_bridge_json_response(400, "vm_bridge_request_invalid");
          write_vm_bridge_response(mailbox, id, answer);
        },
        [in_flight](Status) { --*in_flight; });
  }
}

namespace {

struct VmBridgePoller {
  fs::path mailbox;
  std::string base_url;
  std::string desktop_session;
  std::shared_ptr<VmBridgeControl> control;
  std::shared_ptr<std::atomic<std::uint32_t>> in_flight =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

// One pass; false once the poller has ended.
bool run_vm_bridge_pass(const VmBridgePoller& poller) {
  if (!poller.control->stop && plain_folder(poller.mailbox) &&
      read_sandbox_desktop_state(poller.mailbox).state != "ended") {
    serve_vm_bridge_mailbox(poller.mailbox, poller.base_url, poller.in_flight);
    return true;
  }
  // A newer poller of this desktop has just issued its own pairing code: that one stays good.
  if (!poller.control->replaced) (void)domain::browser_extension::reset_vm_browser_instance();
  // The control goes along because the session name alone cannot tell this poller from a newer one
  // of the same desktop.
  release_sandbox_desktop_bridge(poller.desktop_session, poller.control);
  return false;
}

// The next pass is scheduled from the end of this one, so passes of one poller do not overlap and
// the 30 ms are a pause, not a fixed rate. Requests handed to the pool may outlast several passes.
void schedule_vm_bridge_pass(std::shared_ptr<VmBridgePoller> poller,
                             std::chrono::nanoseconds delay) {
  (void)runtime::Runtime::shared().run_after(delay, [poller]() mutable {
    (void)run_blocking(
        "sandbox_vm_browser_bridge", [poller] { return run_vm_bridge_pass(*poller); },
        [poller](Result<bool> go_on) {
          // A pass the runtime's stop dropped ends the poller with the program.
          if (go_on && *go_on) schedule_vm_bridge_pass(poller, kPass);
        });
  });
}

}  // namespace

void start_vm_browser_bridge(fs::path mailbox, std::string base_url, std::string desktop_session,
                             std::shared_ptr<VmBridgeControl> control) {
  schedule_vm_bridge_pass(
      std::make_shared<VmBridgePoller>(VmBridgePoller{std::move(mailbox), std::move(base_url),
                                                      std::move(desktop_session),
                                                      std::move(control)}),
      std::chrono::nanoseconds::zero());
}

}  // namespace nuvra::commands::sandbox

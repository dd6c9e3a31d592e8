#include "aux_bins/work_bar/quick_entry.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "aux_bins/work_bar/config.h"
#include "platform/environment.h"
#include "platform/second_launch.h"
#include "platform/shell_open.h"
#include "platform/wait.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::work_bar {
namespace bj = boost::json;

namespace {

// The descriptor's members the work bar uses, each of any type (the reader checks them itself):
// reading it refuses one given twice and skips the other keys, as the descriptor's do.
struct DescriptorMembers {
  std::optional<bj::value> schema_version, base_url, token;
};
NUVRA_RECORD(DescriptorMembers, "BridgeDescriptor", field("schemaVersion", &T::schema_version),
             field("baseURL", &T::base_url), field("token", &T::token))

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // Only the text is lowered, so the prefix passed in must already be lowercase: "/RUN x" matches
  // "/run ".
  return ascii_lowercase(text.substr(0, prefix.size())) == prefix;
}

// Null stands for both a missing value and one that is not an object, so lookups can be chained
// without a check between them.
const bj::object* object_of(const bj::value* v) { return v ? v->if_object() : nullptr; }

std::optional<std::string> text_field(const bj::value* v,
                                      std::initializer_list<std::string_view> keys) {
  const bj::object* o = object_of(v);
  if (o == nullptr) return std::nullopt;
  return first_text_field(*o, keys);
}

// The pointer leads into v itself, so it is good only while v lives and is not changed.
const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// Tools come before suggestions, and the order matters because callers cut the list from the end.
// An entry present in both lists appears twice.
std::vector<WorkBarSuggestion> suggestions_of(const bj::value& snapshot) {
  std::vector<WorkBarSuggestion> out;
  for (std::string_view key : {"surfaceTools", "suggestions"}) {
    const bj::value* list = member(snapshot, key);
    if (list == nullptr || !list->is_array()) continue;
    for (const bj::value& item : list->as_array()) {
      if (const bj::object* o = item.if_object()) {
        // An item that cannot be read is dropped alone; the rest of the list still counts.
        if (auto s = read_suggestion(*o)) out.push_back(std::move(*s));
      }
    }
  }
  return out;
}

std::string errno_text(int e) { return std::strerror(e); }

constexpr std::string_view kBridgeStopped = "bridge_stopped";
// A reply that sends nothing for this long fails, as a socket receive limit would.
constexpr std::chrono::seconds kBridgeReadIdle{180};

// Never destroyed: a call may look at it while the program ends.
platform::WakeEvent& bridge_stop() {
  // C++ runs this initialization once even when several threads make the first call together.
  static auto* stop = new platform::WakeEvent();
  return *stop;
}

// run_quick_entry_job replaces the fourth value, the detail, with the notice of the failure view,
// so the card and the notice say the same.
QuickEntryResult failure_result(const std::string& error) {
  return {"handoff",
          "Open Nuvra Desktop",
          "Nuvra bridge could not complete this action from Work Bar.",
          status_text_from_error(error),
          "Open Desktop / Retry",
          std::nullopt};
}

std::variant<QuickEntryResult, std::string> call_operation(std::string_view base,
                                                           std::string_view route,
                                                           const bj::value& body,
                                                           std::string_view title) {
  auto reply = call_bridge(base, route, body);
  // The error goes up unchanged because describe_bridge_failure later picks its view from the
  // prefix of this text.
  if (auto* e = std::get_if<std::string>(&reply)) return *e;
  return build_quick_entry_result(std::get<bj::value>(reply), title);
}

std::variant<QuickEntryResult, std::string> find_quick_entry_work(std::string_view base,
                                                                  std::string_view query) {
  auto snapshot = fetch_quick_entry_snapshot(base, std::nullopt);
  if (auto* e = std::get_if<std::string>(&snapshot)) return *e;
  const std::string q = ascii_lowercase(query);
  std::string summary;
  int selected = 0;
  for (const WorkBarSuggestion& s : suggestions_of(std::get<bj::value>(snapshot))) {
    // Matches, not rows looked at, are counted, so the summary joins the first four that fit, as
    // in "A · run  |  B · project".
    if (selected == 4) break;
    if (!suggestion_matches(q, s)) continue;
    if (selected++ > 0) summary += "  |  ";
    summary += s.title + " \xC2\xB7 " + s.badge;
  }
  // Finding nothing is still a success: the caller gets a normal card and the bridge is shown as
  // ready.
  if (selected == 0) summary = "No matching projects, runs, approvals, or artifacts.";
  return QuickEntryResult{
      "find_work", "Work found", summary, "Snapshot from Nuvra Desktop", "Open Desktop / Refine",
      std::nullopt};
}

}  // namespace

// The input is trimmed before any prefix is tried, so "/run " with nothing after it becomes
// "/run", matches no prefix and is treated as a question.
QuickEntryCommand parse_quick_entry_command(std::string_view input) {
  const std::string_view t = trim(input);
  QuickEntryCommand c;
  if (t.empty()) return c;
  struct Prefix {
    std::string_view text;
    QuickEntryCommand::Kind kind;
  };
  // The space at the end of each prefix keeps a longer word such as "/runner" from being taken for
  // "/run".
  for (const Prefix& p : {Prefix{"/capture ", QuickEntryCommand::Kind::kCapture},
                          Prefix{"/image ", QuickEntryCommand::Kind::kImage},
                          Prefix{"/find ", QuickEntryCommand::Kind::kFind},
                          Prefix{"/run ", QuickEntryCommand::Kind::kRun}}) {
    if (starts_with_ascii_ci(t, p.text)) {
      c.kind = p.kind;
      // This is not empty: the trimmed line does not end in white space while the prefix does, so
      // something must follow the prefix.
      c.text = std::string(trim(t.substr(p.text.size())));
      return c;
    }
  }
  if (starts_with_ascii_ci(t, "/approve ")) {
    c.kind = QuickEntryCommand::Kind::kApprove;
    // 9 is the length of "/approve ". For "/approve a7 deny too late" the loop below yields "a7",
    // "deny" and "too late": the id, a rejection and the note.
    std::string_view rest = trim(t.substr(9));
    std::vector<std::string_view> fields;
    // At most three fields, empty ones counting; the third is the unsplit remainder.
    while (fields.size() < 2) {
      std::size_t i = 0;
      bool found = false;
      while (i < rest.size()) {
        // The start of the character stays in i while j moves past it, so the field ends before
        // the white space and the remainder starts after it, even when that space takes several
        // bytes.
        std::size_t j = i;
        const char32_t ch = next_utf8_scalar(rest, j);
        if (is_unicode_white_space(ch)) {
          fields.push_back(rest.substr(0, i));
          rest.remove_prefix(j);
          found = true;
          break;
        }
        i = j;
      }
      // Without white space left there is nothing more to split; what remains becomes the last
      // field below.
      if (!found) break;
    }
    fields.push_back(rest);
    const std::size_t limit = std::min<std::size_t>(fields.size(), 3);
    std::string_view id, word, note;
    std::size_t slot = 0;
    // Empty fields use up one of the three places but take none of the roles.
    for (std::size_t i = 0; i < limit; ++i) {
      if (fields[i].empty()) continue;
      ++slot;
      if (slot == 1)
        id = fields[i];
      else if (slot == 2)
        word = fields[i];
      else
        note = fields[i];
    }
    c.text = std::string(id);
    const std::string w = ascii_lowercase(word);
    // Only these four words reject. A different second word, or none at all, gives "approved", and
    // that word is not added to the note.
    c.decision = (w == "rejected" || w == "reject" || w == "denied" || w == "deny") ? "rejected"
                                                                                    : "approved";
    // A blank note leaves the member unset, which run_quick_entry_job sends as a null comment.
    if (!trim(note).empty()) c.note = std::string(trim(note));
    return c;
  }
  // An unknown slash command lands here too and keeps its slash in the text.
  c.kind = QuickEntryCommand::Kind::kAsk;
  c.text = std::string(t);
  return c;
}

// Folds three access values into one line, the most restrictive first: ready, ready and
// needs_permission give "needs permission".
std::string access_summary_text(const bj::value& snapshot) {
  const std::string prefix = "Desktop Control via Nuvra Desktop: ";
  const bj::value* access = member(snapshot, "accessSummary");
  if (access == nullptr) return prefix + "unavailable";
  std::vector<std::string> values;
  for (std::string_view key : {"computerRead", "computerWrite", "screenCapture"}) {
    const bj::value* v = member(*access, key);
    // A missing or non-text value becomes "unavailable", which loses to the three words tested
    // below: one "ready" and two missing values still give "ready".
    values.push_back(v && v->is_string() ? std::string(trim(std::string_view(v->as_string())))
                                         : std::string("unavailable"));
  }
  auto any = [&](std::string_view w) {
    for (const auto& v : values)
      if (v == w) return true;
    return false;
  };
  if (any("blocked")) return prefix + "blocked";
  if (any("needs_permission")) return prefix + "needs permission";
  if (any("ready")) return prefix + "ready";
  return prefix + "unavailable";
}

// Everything is worked out before the lock is taken, so others wait only for the assignments. The
// notice and the result card are not touched, so a card stays through a status refresh.
void apply_quick_entry_snapshot(const bj::value& snapshot) {
  std::string status = "Nuvra bridge ready";
  if (const bj::value* runtime = member(snapshot, "runtime")) {
    const bj::value* found = member(*runtime, "label");
    // The status is looked at only when there is no label; a label that is not a string leaves the
    // default text.
    if (found == nullptr) found = member(*runtime, "status");
    if (found && found->is_string()) status = std::string(found->as_string());
  }
  const std::string access = access_summary_text(snapshot);
  std::vector<WorkBarSuggestion> rows = suggestions_of(snapshot);
  if (rows.size() > 5) rows.resize(5);
  // Checked after the cut to five, so a snapshot with no readable rows shows the built-in
  // suggestions instead.
  if (rows.empty()) rows = default_ui_state().suggestions;
  SharedUiState& shared = shared_ui_state();
  std::lock_guard lock(shared.mutex);
  shared.state.bridge_status = std::move(status);
  shared.state.bridge_dot = BridgeDot::kReady;
  shared.state.bridge_hint = std::string(kDefaultBridgeHint);
  shared.state.access_summary = access;
  shared.state.suggestions = std::move(rows);
}

// Chooses the view from the error text alone, by the prefixes call_bridge writes. Changing one of
// those texts there changes what the panel shows here.
BridgeFailureView describe_bridge_failure(std::string_view error, std::string_view bridge_url,
                                          bool started_by_desktop) {
  const std::string_view e = trim(error);
  // This prefix covers failures up to the connection: no socket, a refused connection or the
  // connect timeout. Nothing was sent yet, so the only question is whether a desktop is already
  // starting.
  if (e.starts_with("bridge_unavailable:")) {
    if (started_by_desktop) {
      return {"Nuvra bridge warming", std::string(kDefaultBridgeHint),
              "Nuvra Desktop is still starting its bridge; try again shortly", BridgeDot::kWaiting};
    }
    // Enter hands the line to Nuvra Desktop through its link, which starts it.
    return {"Nuvra Desktop is not running", "Enter starts it with your text",
            "Type your request and press Enter to start Nuvra Desktop with it"};
  }
  // These two codes mean the bridge answered but refused the caller, so waiting for it to start
  // would not help.
  for (std::string_view refused : {" 401", " 403"}) {
    for (std::string_view version : {"bridge_http_HTTP/1.1", "bridge_http_HTTP/1.0"}) {
      if (!e.starts_with(version)) continue;
      const std::string_view code = e.substr(version.size());
      // The code must end after its three digits. "bridge_http_HTTP/1.1 401 Unauthorized" leaves "
      // 401 Unauthorized", where position 4 is a space; " 4010" would not match.
      if (!code.starts_with(refused) || (code.size() > 4 && code[4] != ' ')) continue;
      std::string_view address = trim(bridge_url);
      if (address.starts_with("http://")) address.remove_prefix(7);
      address = address.substr(0, address.find('/'));
      return {"Not your Nuvra Desktop's bridge", "Start your own Nuvra Desktop",
              status_text_from_error("The bridge at " + std::string(address) +
                                     " belongs to another Nuvra Desktop"),
              BridgeDot::kDown};
    }
  }
  // The remaining errors, such as a broken read or invalid JSON, are shown as waiting, with their
  // own text as the notice.
  return {"Nuvra bridge warming", std::string(kDefaultBridgeHint), status_text_from_error(e),
          BridgeDot::kWaiting};
}

namespace {

// The failure as the panel shows it, for the bridge this bar calls.
BridgeFailureView failure_view(std::string_view error, std::string_view bridge_url) {
  // The descriptor may override the configured address, so it is resolved here to name the bridge
  // that calls go to.
  return describe_bridge_failure(error, effective_bridge_url(bridge_url),
                                 resolve_work_bar_config().started_by_nuvra);
}

}  // namespace

// Blocks on the network, so the fetch comes before any lock. On failure the old suggestions and
// access summary stay on show, and the refresh is posted either way.
void refresh_bridge_status(std::string bridge_url, WindowPoster post) {
  auto snapshot = fetch_quick_entry_snapshot(bridge_url, std::nullopt);
  if (auto* value = std::get_if<bj::value>(&snapshot)) {
    apply_quick_entry_snapshot(*value);
  } else {
    BridgeFailureView view = failure_view(std::get<std::string>(snapshot), bridge_url);
    SharedUiState& shared = shared_ui_state();
    std::lock_guard lock(shared.mutex);
    shared.state.bridge_status = std::move(view.status);
    shared.state.bridge_dot = view.dot;
    shared.state.bridge_hint = std::move(view.hint);
    shared.state.notice = std::move(view.notice);
  }
  post(WindowMessage::kRefresh);
}

namespace {

constexpr const char* kDescriptorVariable = "NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR";
constexpr const char* kBridgeUrlVariable = "NUVRA_WORK_BAR_BRIDGE_URL";

// The descriptor the desktop handed this bar; a bar started by hand with no bridge given reads
// the one its data directory's tavrel publishes, which names the port tavrel really took.
struct DescriptorPlace {
  std::string path;
  bool from_data_dir = false;
};
std::optional<DescriptorPlace> bridge_descriptor_place() {
  if (auto path = platform::env_text(kDescriptorVariable)) return DescriptorPlace{*path};
  // A descriptor beats the caller's address in call_bridge, so the data directory must not be
  // consulted when an address was given; it would override that choice.
  if (platform::env_text(kBridgeUrlVariable)) return std::nullopt;
  if (!storage_plane::resolve_data_dir()) return std::nullopt;
  return DescriptorPlace{storage_plane::work_bar_bridge_descriptor_file().string(), true};
}

// A single failed check discards the whole descriptor, so callers get either a complete address
// and token or nothing and fall back to the configured address.
std::optional<BridgeDescriptor> read_bridge_descriptor_at(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than is allowed: a file of 4096 bytes reads as 4096 and passes, a larger one
  // fills all 4097 and is refused below.
  std::string bytes(4097, '\0');
  in.read(bytes.data(), 4097);
  // A file shorter than the buffer sets the end and fail bits, which is normal here; only a real
  // stream error sets bad.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > 4096) return std::nullopt;
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The parsed descriptor kept only the last value of a key given twice, which fails it.
  if (json::names_a_key_twice(bytes) && !from_json_text<DescriptorMembers>(bytes)) {
    return std::nullopt;
  }
  const bj::object& o = parsed->as_object();
  const bj::value* version = o.if_contains("schemaVersion");
  // The number 1 may be held as signed or unsigned, so both are accepted; a floating-point number
  // or a string is not.
  const bool version_ok = version && ((version->is_uint64() && version->as_uint64() == 1) ||
                                      (version->is_int64() && version->as_int64() == 1));
  if (!version_ok) return std::nullopt;
  const bj::value* base = o.if_contains("baseURL");
  if (base == nullptr || !base->is_string()) return std::nullopt;
  std::string url(base->as_string());
  while (!url.empty() && url.back() == '/') url.pop_back();
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  // Needs the loopback prefix and at least one character after it. call_bridge sends the token to
  // this address, so the limit keeps the token on this machine.
  if (url.size() <= kPrefix.size() || url.compare(0, kPrefix.size(), kPrefix) != 0)
    return std::nullopt;
  // Only digits may follow, which rules out a path or a user part. The upper bound of the port is
  // checked later, in call_bridge.
  for (std::size_t i = kPrefix.size(); i < url.size(); ++i)
    if (url[i] < '0' || url[i] > '9') return std::nullopt;
  const bj::value* token = o.if_contains("token");
  if (token == nullptr || !token->is_string()) return std::nullopt;
  const std::string_view t = token->as_string();
  // With hex digits and dashes as the only characters, a 36-character UUID passes, and the token
  // cannot hold a line break that would split the header it is put in.
  if (t.size() < 32 || t.size() > 128) return std::nullopt;
  for (char c : t) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return std::nullopt;
  }
  return BridgeDescriptor{url, std::string(t)};
}

}  // namespace

// Nothing is cached, so a descriptor the desktop rewrites takes effect at the next call without a
// restart.
std::optional<BridgeDescriptor> read_bridge_descriptor() {
  const auto place = bridge_descriptor_place();
  if (!place) return std::nullopt;
  return read_bridge_descriptor_at(place->path);
}

std::string effective_bridge_url(std::string_view caller_base) {
  const auto descriptor = read_bridge_descriptor();
  return descriptor ? descriptor->base_url : std::string(caller_base);
}

// Makes the same choice as call_bridge but also tells where the address came from. The two must
// stay in step, or the log would name an address that calls do not use.
BridgeAddress resolve_bridge_address(std::string_view configured) {
  const auto place = bridge_descriptor_place();
  std::string unread;
  if (place) {
    if (auto descriptor = read_bridge_descriptor_at(place->path)) {
      return {descriptor->base_url,
              place->from_data_dir
                  ? "the bridge descriptor of the data directory's tavrel, " + place->path +
                        " (neither " + kDescriptorVariable + " nor " + kBridgeUrlVariable +
                        " is set)"
                  : "the bridge descriptor " + place->path + " named by " + kDescriptorVariable};
    }
    // Kept for the fallback's source text, so the log shows that a descriptor was expected and
    // could not be used.
    unread = "; no valid bridge descriptor at " + place->path;
  }
  // This decides only the wording. The address is the caller's in both cases, so the caller must
  // already have applied the variable or the default.
  const bool given = platform::env_text(kBridgeUrlVariable).has_value();
  return {std::string(configured),
          (given ? std::string(kBridgeUrlVariable) : std::string("the built-in default")) + unread};
}

std::string bridge_address_note(std::string_view configured) {
  const BridgeAddress address = resolve_bridge_address(configured);
  return std::string(kLogPrefix) + "bridge calls go to " + address.url + ", from " +
         address.source + "\n";
}

std::string bridge_address_help() {
  const std::string prefix(kLogPrefix);
  // The order told here is coded in bridge_descriptor_place and resolve_bridge_address; a change
  // to that order needs a change to this text.
  return prefix + "The bridge address: the one in the bridge descriptor " + kDescriptorVariable +
         " names; with neither that nor " + kBridgeUrlVariable +
         " set (a bar started by hand), the one in the descriptor the data directory's tavrel "
         "writes, <data directory>/state/runtime/native-work-bar-bridge.json; else " +
         kBridgeUrlVariable + ", else " + std::string(kDefaultBridgeUrl) +
         ". --probe says which address calls go to and where it came from.\n";
}

// Sends one request on its own connection and blocks until the reply ends. It returns the parsed
// JSON of a 200 reply, or an error text whose prefix names the step that failed.
std::variant<bj::value, std::string> call_bridge(std::string_view caller_base,
                                                 std::string_view route, const bj::value& body) {
  const auto descriptor = read_bridge_descriptor();
  // An owned copy, because the views taken below point into it for the rest of the call.
  std::string base = descriptor ? descriptor->base_url : std::string(caller_base);
  const std::string_view b = trim(base);
  // Once the stop is set, new calls end here without opening a connection.
  if (bridge_stop().is_set()) return std::string(kBridgeStopped);
  if (b.size() < 7 || b.substr(0, 7) != "http://") return std::string("only_http_bridge_supported");
  std::string_view rest = b.substr(7);
  // Cut at the first slash, so a path in the base address is dropped; the request path comes from
  // the route alone.
  const std::string host(trim(rest.substr(0, rest.find('/'))));
  if (host.empty()) return std::string("missing_bridge_host");
  const std::string payload = json::write(body);
  // host:port with a bracketed IPv6 literal allowed; no default port.
  std::string name, port;
  // The last colon splits off the port, but only if it stands after a closing bracket.
  // "[::1]:4100" gives "::1" and "4100", while "[::1]" has its last colon inside the brackets and
  // is refused.
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
    return std::string("resolve_failed:invalid socket address");
  name = host.substr(0, colon);
  port = host.substr(colon + 1);
  // The resolver wants the bare IPv6 literal; host keeps its brackets for the Host header.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // Checked before the lookup because getaddrinfo also takes service names such as "http" as a
  // port.
  const auto port_number = parse_decimal_u32(port);
  if (!port_number || *port_number > 65535) return std::string("resolve_failed:invalid port value");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found); rc != 0)
    return "resolve_failed:" + std::string(gai_strerror(rc));
  if (found == nullptr) return std::string("resolve_empty");
  // Only the first address found is tried. The socket starts non-blocking so that the connect can
  // have a time limit, and fcntl makes it blocking again once connected; close-on-exec keeps it
  // out of child processes.
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          found->ai_protocol);
  if (fd < 0) {
    // Saved first, since freeing the address list may change errno.
    const int e = errno;
    ::freeaddrinfo(found);
    return "bridge_unavailable:" + errno_text(e);
  }
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Waits at most 850 milliseconds for the connection; zero means the time ran out.
    rc = ::poll(&p, 1, 850);
    if (rc == 0) {
      ::close(fd);
      return std::string("bridge_unavailable:connection timed out");
    }
    // A writable socket says only that the attempt ended. SO_ERROR tells whether it succeeded or,
    // for example, was refused.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (rc < 0 || err != 0) {
      ::close(fd);
      return "bridge_unavailable:" + errno_text(rc < 0 ? errno : err);
    }
  } else if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return "bridge_unavailable:" + errno_text(e);
  }
  ::fcntl(fd, F_SETFL, 0);
  // Native routes sit at the root and the others under /__api/: "quick_entry_snapshot" becomes
  // "/__api/quick_entry_snapshot".
  const std::string path = (route.substr(0, 7) == "native/" ? "/" : "/__api/") + std::string(route);
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  // With a descriptor, base is the descriptor's own address, so the token is not sent to an
  // address the caller supplied.
  if (descriptor) request += "Authorization: Bearer " + descriptor->token + "\r\n";
  // The length counts bytes, not characters. "Connection: close" is what lets the read loop take
  // the end of the stream as the end of the reply.
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
             "\r\nConnection: close\r\n\r\n" + payload;
  for (std::size_t sent = 0; sent < request.size();) {
    // One send may take only part of the request, so the loop goes on from the offset.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // program.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return "bridge_write_failed:" + errno_text(e);
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[8192];
  // Each wait for more of the answer also watches the stop, so the exit can join this call.
  const platform::NativeHandle waited[] = {fd, bridge_stop().handle()};
  for (;;) {
    // The deadline is set anew each round, so it limits silence, not the whole reply: an answer
    // that keeps trickling in may take longer than 180 seconds.
    const auto ready = platform::wait_any(waited, platform::deadline_after(kBridgeReadIdle));
    // Tested before the data, so a stop wins even when more of the reply is ready.
    if (bridge_stop().is_set()) {
      ::close(fd);
      return std::string(kBridgeStopped);
    }
    if (!ready) {
      ::close(fd);
      return "bridge_read_failed:" + errno_text(EAGAIN);
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return "bridge_read_failed:" + errno_text(e);
    }
    // Zero bytes mean the peer closed its side, which ends the reply.
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t split = reply.find("\r\n\r\n");
  if (split == std::string::npos) return std::string("invalid_http_response");
  const std::string head = reply.substr(0, split);
  const std::string_view content = std::string_view(reply).substr(split + 4);
  // 12 is the length of "HTTP/1.1 200", so the comparisons stay within the text. Other success
  // codes, such as 204, count as errors here.
  if (head.size() >= 12 &&
      (head.compare(0, 8, "HTTP/1.1") == 0 || head.compare(0, 8, "HTTP/1.0") == 0) &&
      head.compare(8, 4, " 200") == 0) {
    auto parsed = json::parse(trim(content));
    if (!parsed) return "invalid_json:" + parsed.error().text();
    return std::move(*parsed);
  }
  // The error keeps the whole status line without its line end, as in "bridge_http_HTTP/1.1 403
  // Forbidden", the form describe_bridge_failure looks for.
  std::string status = head.substr(0, head.find('\n'));
  if (!status.empty() && status.back() == '\r') status.pop_back();
  if (head.empty()) status = "unknown_status";
  return "bridge_http_" + status;
}

// Wakes calls waiting for a reply and makes later ones fail at once. A call still connecting
// notices it when it reaches the reply wait.
void stop_bridge_calls() { bridge_stop().set(); }

void reopen_bridge_calls_for_testing() { bridge_stop().reset(); }

// Fills each field of the card through a chain of fallbacks, so a sparse reply still gives a full
// card: {"status":"queued"} alone yields the default title, with "queued" as both summary and
// detail.
QuickEntryResult build_quick_entry_result(const bj::value& reply, std::string_view default_title) {
  const std::string status = text_field(&reply, {"status"}).value_or("ready");
  const std::string message = text_field(&reply, {"message"}).value_or(status);
  // May be null; text_field accepts that and finds nothing, so the fallbacks apply.
  const bj::value* inline_result = member(reply, "inlineResult");
  QuickEntryResult r;
  r.kind = text_field(inline_result, {"kind"}).value_or("run_receipt");
  r.title = text_field(inline_result, {"title"}).value_or(std::string(default_title));
  r.summary = text_field(inline_result, {"content", "previewUrl", "filePath"}).value_or(message);
  if (auto p = text_field(inline_result, {"previewUrl", "filePath"})) {
    // A web address is not a local file, so the image path stays unset and the link can appear
    // only in the summary.
    if (p->rfind("http://", 0) == 0 || p->rfind("https://", 0) == 0) {
    } else if (p->rfind("file://", 0) == 0) {
      const std::string rest = p->substr(7);
      std::string decoded;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        auto hex = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        // Decodes only a percent sign with two hex digits after it: "%20" gives 2 * 16 + 0 = 32, a
        // space, while the sign in "100%" is kept as it is.
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 &&
            hex(rest[i + 2]) >= 0) {
          decoded.push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
          i += 2;
        } else {
          decoded.push_back(rest[i]);
        }
      }
      // If the decoded bytes are not valid UTF-8, the undecoded text is used.
      std::string path = is_valid_utf8(decoded) ? decoded : rest;
      // A file link puts a slash before a drive letter: "/C:/a.png" becomes "C:/a.png".
      if (path.size() >= 4 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
      r.image_path = path;
    } else {
      r.image_path = *p;
    }
  }
  // The most specific identifier wins: the artifact, then the run, then the inner status, then the
  // outer one.
  r.detail = text_field(inline_result, {"artifactId"})
                 .or_else([&] { return text_field(inline_result, {"runId"}); })
                 .or_else([&] { return text_field(inline_result, {"status"}); })
                 .value_or(status);
  std::string actions;
  if (const bj::value* list = inline_result ? member(*inline_result, "actions") : nullptr;
      list && list->is_array()) {
    int taken = 0;
    for (const bj::value& a : list->as_array()) {
      if (!a.is_string()) continue;
      // Tested after non-text items are skipped, so those do not use up one of the four places.
      if (taken == 4) break;
      if (taken++ > 0) actions += " / ";
      actions += std::string(a.as_string());
    }
  }
  r.actions = actions.empty() ? "Save to Project / Open Desktop / Copy" : actions;
  return r;
}

std::variant<bj::value, std::string> fetch_quick_entry_snapshot(
    std::string_view base_url, const std::optional<std::string>& locale) {
  // An empty locale is sent as null, the same as an absent one.
  bj::object input{
      {"limit", 6},
      {"locale", locale && !locale->empty() ? bj::value(*locale) : bj::value(nullptr)}};
  return call_bridge(base_url, "quick_entry_snapshot", bj::object{{"input", std::move(input)}});
}

// Blocks for as long as the bridge call takes, and touches the shared state only once the outcome
// is known.
void run_quick_entry_job(std::string text, std::string bridge_url, WindowPoster post) {
  const QuickEntryCommand c = parse_quick_entry_command(text);
  // This starting value is what an empty line reports, since its case makes no call.
  std::variant<QuickEntryResult, std::string> outcome = std::string("empty_input");
  using K = QuickEntryCommand::Kind;
  switch (c.kind) {
    case K::kNone:
      break;
    // A question makes no bridge call in this job; it travels by the link that
    // open_desktop_handoff opens.
    case K::kAsk:
      outcome = std::string("handed_off_on_ui_thread");
      break;
    case K::kCapture:
      outcome = call_operation(
          bridge_url, "native/work-bar/capture-context",
          bj::object{{"input", bj::object{{"metadata", bj::object{{"origin", "nuvra_work_bar"},
                                                                  {"source", "windows_work_bar"}}},
                                          {"sourceKind", "typed_text"},
                                          {"text", c.text},
                                          {"title", "Nuvra Work Bar capture"}}}},
          "Captured context");
      break;
    case K::kImage:
      outcome = call_operation(bridge_url, "native/work-bar/generate-image",
                               bj::object{{"input", bj::object{{"prompt", c.text},
                                                               {"quality", "standard"},
                                                               {"size", "1024x1024"}}}},
                               "Generated image");
      break;
    case K::kApprove:
      outcome = call_operation(
          bridge_url, "quick_entry_approval_decision",
          bj::object{{"input", bj::object{{"approvalId", c.text},
                                          {"decisionComment",
                                           c.note ? bj::value(*c.note) : bj::value(nullptr)},
                                          {"status", c.decision}}}},
          "Approval updated");
      break;
    case K::kFind:
      outcome = find_quick_entry_work(bridge_url, c.text);
      break;
    case K::kRun:
      // The typed text is a query for the bridge to find the target by; the inner input is empty,
      // so no arguments go with it.
      outcome = call_operation(
          bridge_url, "quick_entry_run_target",
          bj::object{{"input",
                      bj::object{{"confirmed", true}, {"input", bj::object{}}, {"query", c.text}}}},
          "Run target");
      break;
  }
  {
    // The braces around this block release the mutex before the refresh is posted, so a window
    // that reacts at once need not wait for it.
    SharedUiState& shared = shared_ui_state();
    std::lock_guard lock(shared.mutex);
    if (auto* r = std::get_if<QuickEntryResult>(&outcome)) {
      shared.state.bridge_status = "Nuvra bridge ready";
      shared.state.bridge_dot = BridgeDot::kReady;
      shared.state.bridge_hint = std::string(kDefaultBridgeHint);
      shared.state.notice = "Result ready";
      shared.state.result = *r;
    } else {
      const std::string& e = std::get<std::string>(outcome);
      BridgeFailureView view = failure_view(e, bridge_url);
      QuickEntryResult card = failure_result(e);
      card.detail = view.notice;
      shared.state.bridge_status = std::move(view.status);
      shared.state.bridge_dot = view.dot;
      shared.state.bridge_hint = std::move(view.hint);
      shared.state.notice = std::move(view.notice);
      // Both branches set a card, so the one from the previous command does not stay on show.
      shared.state.result = std::move(card);
    }
  }
  post(WindowMessage::kRefresh);
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a signed byte above 127 would be negative and give a bad index
  // into kHex. "é" is C3 A9 in UTF-8 and becomes "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Both values are encoded so that their characters cannot end a parameter or start another: "a&b"
// is sent as "a%26b".
std::string desktop_handoff_link(std::string_view text, std::string_view handoff_id) {
  return "nuvra://workspace/personalAgent?mode=compose&text=" +
         percent_encode_component(trim(text)) +
         "&handoffId=" + percent_encode_component(handoff_id);
}

// Looks only for the socket's path and does not connect. With the error code passed in, a failed
// lookup gives false instead of throwing.
bool desktop_instance_listening() {
  std::error_code ec;
  return std::filesystem::exists(
      platform::single_instance_dir() / platform::kSingleInstanceSocketName, ec);
}

// Blocks for up to two minutes, looking every 100 milliseconds, and posts the quit message at most
// once. A stop ends it by the next round, and the steady clock keeps the limit unaffected by
// changes to the system time.
void quit_once_a_desktop_listens(WindowPoster post) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!bridge_stop().is_set() && std::chrono::steady_clock::now() < end) {
    if (desktop_instance_listening()) {
      post(WindowMessage::kQuit);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool open_desktop_handoff(std::string_view text) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch would give a negative count, so the id uses 0 then.
  const long long nanos =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The process id tells bars apart and the time tells one bar's handoffs apart.
  const std::string id = "workbar-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
  auto result = platform::shell_execute_open(desktop_handoff_link(text, id));
  // By the ShellExecute convention, values of 32 and below are error codes.
  return result && *result > 32;
}

}  // namespace nuvra::work_bar

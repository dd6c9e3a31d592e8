// Window list and window activation over the work bar's driver.
#include "commands/computer_use/work_bar_windows.h"

#include <charconv>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/computer_use/action_receipts.h"
#include "utils/text.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;

// Written into each inventory entry and parsed back from a request's bundle id, so an id from the
// list, such as "windows:pid:412", can be used for activation. Both directions have to change
// together.
constexpr std::string_view kPidPrefix = "windows:pid:";

template <class T>
bj::value or_null(const std::optional<T>& v) {
  // Both arms are made a bj::value to give the conditional one type. The explicit null keeps the
  // key in the output instead of dropping it.
  return v ? bj::value(*v) : bj::value(nullptr);
}

// Null for a missing key and also for a value that is no object, so lookups need no check
// beforehand. The pointer refers into `v`, which has to outlive it.
const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// A whole JSON number within signed 32 bits; a fractional one is no process id.
std::optional<std::int32_t> int32_of(const bj::value* v) {
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    // Compared while still unsigned: cast first, 18446744073709551615 would become -1 and pass the
    // range check below.
    if (v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::nullopt;
    n = static_cast<std::int64_t>(v->get_uint64());
  } else {
    return std::nullopt;
  }
  // Rejected, not wrapped: 2147483648 gives nothing, where a bare cast would give a negative id.
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(n);
}

// The result is trimmed, and a blank text counts as missing, so callers never get an empty string.
std::optional<std::string> non_blank_text(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view t = trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<bool> bool_of(const bj::value* v) {
  // Only a JSON boolean counts. The text "true" or the number 1 gives nothing, which keeps "not
  // reported" apart from false.
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// "windows:pid:" and an optionally signed decimal integer.
std::optional<std::int64_t> target_pid_of(const std::optional<std::string>& bundle_id) {
  if (!bundle_id) return std::nullopt;
  std::string_view t = trim(*bundle_id);
  if (!t.starts_with(kPidPrefix)) return std::nullopt;
  t.remove_prefix(kPidPrefix.size());
  // std::from_chars accepts a minus sign but no plus, so the plus is removed by hand.
  const bool plus = t.starts_with('+');
  if (plus) t.remove_prefix(1);
  // Without the second condition "+-5" would be read as -5 once its plus is gone.
  if (t.empty() || (plus && t.front() == '-')) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The number must fill the rest of the text and fit 64 bits, so "12a", an inner space or an
  // overflowing value gives no target.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// Shared by activation and recovery, which differ only in `label`. A driver error is passed on
// unchanged and nothing is retried here.
DriverResult<WorkBarWindowActivation> send_activation(const WorkBarWindowRequest& request,
                                                      const std::optional<std::string>& label) {
  auto reply = connect_work_bar_driver("desktop.window.activate",
                                       build_window_activation_payload(request));
  if (!reply) return std::unexpected(reply.error());
  return read_window_activation(*reply, request, label);
}

}  // namespace

bj::object app_inventory_entry_json(const ComputerUseAppListEntry& e) {
  return std::move(to_json_value(e).as_object());
}

// An empty window array is a valid, empty inventory; only a missing or non-array "windows" is an
// error.
DriverResult<std::vector<ComputerUseAppListEntry>> inventory_from_window_list(const bj::value& reply) {
  const bj::value* windows = member(reply, "windows");
  if (!windows || !windows->is_array()) {
    // Although the driver did answer, the kind is kChannel, so callers see this as the service
    // being unavailable and not as a refusal with a code.
    return std::unexpected(WorkBarDriverError{
        WorkBarDriverError::Kind::kChannel,
        {},
        "Windows Work Bar did not return its running window list",
        false});
  }
  std::vector<ComputerUseAppListEntry> out;
  std::set<std::int32_t> seen;
  for (const bj::value& w : windows->get_array()) {
    auto name = non_blank_text(member(w, "processName"));
    auto pid = int32_of(member(w, "processId"));
    // A window without a usable name or a positive process id is skipped, so one bad entry does
    // not fail the list.
    if (!name || !pid || *pid <= 0) continue;
    // This Windows process hosts the frames of packaged apps, so its name and id would not
    // identify the app shown inside.
    if (ascii_lowercase(*name) == "applicationframehost.exe") continue;
    // The first window of a process wins: windows of processes 40, 52, 40 give two entries, 40
    // then 52.
    if (!seen.insert(*pid).second) continue;
    out.push_back(ComputerUseAppListEntry{*name, fmt::format("{}{}", kPidPrefix, *pid), std::nullopt,
                                    true, *pid});
  }
  return out;
}

DriverResult<std::vector<ComputerUseAppListEntry>> list_work_bar_windows() {
  auto reply = connect_work_bar_driver("desktop.window.list", nullptr);
  if (!reply) return std::unexpected(reply.error());
  return inventory_from_window_list(*reply);
}

bj::object build_window_activation_payload(const WorkBarWindowRequest& request) {
  bj::object payload{{"source", "nuvra-desktop"}};
  // The hint is the canonical name, so " calc " is sent as "Calculator".
  if (request.app_name && !is_blank(*request.app_name)) {
    payload["windowTitleHint"] = window_title_hint(*request.app_name);
  }
  // A bundle id in another form is left out without an error, and the driver then has only the
  // title hint, if there is one. The request's path is not sent at all.
  if (auto pid = target_pid_of(request.bundle_id)) payload["targetPid"] = *pid;
  if (request.reason && !is_blank(*request.reason)) {
    payload["reason"] = std::string(trim(*request.reason));
  }
  return payload;
}

WorkBarWindowActivation read_window_activation(const bj::value& reply,
                                               const WorkBarWindowRequest& request,
                                               const std::optional<std::string>& label) {
  const bj::value* a = member(reply, "activation");
  // Replies may nest these fields or keep them at the top level; when the sub-object is missing or
  // of another type, the reply itself is searched. The references point into `reply` and copy
  // nothing.
  const bj::value& activation = a && a->is_object() ? *a : reply;
  const bj::value* r = member(reply, "receipt");
  const bj::value& receipt = r && r->is_object() ? *r : reply;
  WorkBarWindowActivation out;
  if (label) {
    out.status = *label;
  } else if (const bj::value* s = member(activation, "status"); s && s->is_string()) {
    out.status = std::string(s->get_string());
  } else {
    out.status = "activated";
  }
  out.strategy = "windows_work_bar_window_activate";
  // The activation's strategy comes first, then the receipt's, then the default above. A value
  // that is not text is passed over, so the next source still gets its turn.
  if (const bj::value* s = member(activation, "strategy"); s && s->is_string()) {
    out.strategy = std::string(s->get_string());
  } else if (const bj::value* s2 = member(receipt, "strategy"); s2 && s2->is_string()) {
    out.strategy = std::string(s2->get_string());
  }
  if (const bj::value* w = member(reply, "window"); w && w->is_object()) {
    out.window_title = non_blank_text(member(*w, "title"));
    out.window_class = non_blank_text(member(*w, "className"));
    out.process_name = non_blank_text(member(*w, "processName"));
    out.process_id = int32_of(member(*w, "processId"));
    if (const bj::value* rect = member(*w, "rect")) out.window_rect = read_json_rect(*rect);
  }
  // Runs from the process name to the weaker signs, window class and title. The requested name is
  // used only when the reply identifies no window.
  if (out.process_name) {
    out.app_name = out.process_name;
  } else if (out.window_class) {
    out.app_name = out.window_class;
  } else if (out.window_title) {
    out.app_name = out.window_title;
  } else {
    out.app_name = request.app_name;
  }
  // The process that was actually reached replaces the requested id: asked for "windows:pid:12"
  // and answered with process 34, the result says "windows:pid:34".
  out.app_bundle_id = out.process_id
                          ? std::optional<std::string>(fmt::format("{}{}", kPidPrefix, *out.process_id))
                          : request.bundle_id;
  // Flags the driver left out stay unset and become null in the JSON, so they cannot be mistaken
  // for a reported false.
  out.target_matched = bool_of(member(receipt, "targetMatched"));
  out.hit_test_passed = bool_of(member(receipt, "hitTestPassed"));
  out.action_performed = bool_of(member(receipt, "actionPerformed"));
  out.verified = bool_of(member(receipt, "verified"));
  out.blocker_code = non_blank_text(member(receipt, "blockerCode"));
  out.target_summary = non_blank_text(member(receipt, "targetSummary"));
  return out;
}

bj::object window_activation_json(const WorkBarWindowActivation& a) {
  // An activation carries no path, so the key is always null; it is kept so that the object has
  // the same keys as an inventory entry.
  bj::object app{{"name", or_null(a.app_name)},
                 {"bundleId", or_null(a.app_bundle_id)},
                 {"path", nullptr},
                 {"running", true},
                 {"pid", or_null(a.process_id)}};
  bj::object window{{"title", or_null(a.window_title)},
                    {"className", or_null(a.window_class)},
                    {"rect", a.window_rect ? bj::value(rect_json(*a.window_rect)) : nullptr},
                    {"kind", "window"}};
  return bj::object{{"status", a.status},
                    {"strategy", a.strategy},
                    {"app", std::move(app)},
                    {"window", std::move(window)},
                    {"targetMatched", or_null(a.target_matched)},
                    {"hitTestPassed", or_null(a.hit_test_passed)},
                    {"actionPerformed", or_null(a.action_performed)},
                    {"verified", or_null(a.verified)},
                    {"blockerCode", or_null(a.blocker_code)},
                    {"targetSummary", or_null(a.target_summary)}};
}

DriverResult<WorkBarWindowActivation> activate_work_bar_window(const WorkBarWindowRequest& request) {
  return send_activation(request, std::nullopt);
}

DriverResult<WorkBarWindowActivation> recover_work_bar_window(const WorkBarWindowRequest& request) {
  // The label is set for every reply that is not an error, whatever its receipt says. Whether the
  // window really came forward has to be read from the receipt flags.
  return send_activation(request, std::string("recovered"));
}

}  // namespace nuvra::commands::computer_use

// Window lookup, observation and screenshots through the work bar's driver, and the app state
// command.
#include "commands/computer_use/app_observation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/computer_use/active_control.h"
#include "desktop_lifecycle/work_bar.h"
#include "domain/command_runs/command_results.h"
#include "domain/computer_use/action_inputs.h"
#include "domain/computer_use/chess_board.h"
#include "domain/computer_use/screen_ocr.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cu = domain::computer_use;
using caps::ComputerUseRequestEnvelope;

constexpr std::string_view kLog = "nuvra::commands::computer_use";

// A capture made to read a chess board carries the board's occupied squares; an image the
// reading cannot use leaves them unknown.
std::optional<cu::ChessBoardAnalysis> chess_board_of(const std::optional<std::string>& purpose,
                                                     std::string_view image) {
  if (purpose != "chess_board_state") return std::nullopt;
  auto analysis = cu::decode_chess_board_screenshot(image);
  if (!analysis) return std::nullopt;
  return std::move(*analysis);
}

WorkBarDriverError refuse(std::string code, std::string message) {
  return {WorkBarDriverError::Kind::kRefusal, std::move(code), std::move(message), false};
}
WorkBarDriverError not_found() {
  return refuse("window_not_found",
                "Windows Work Bar could not find a window for the requested app and title.");
}

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  std::string s(trim(*t));
  if (s.empty()) return std::nullopt;
  return s;
}

const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}
std::optional<std::string> text_of(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}
std::optional<std::int64_t> integer_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}
std::optional<bool> bool_of(const bj::value* v) {
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}
std::optional<cu::AppStateFrameResult> frame_of(const bj::value* v) {
  if (auto r = v ? read_json_rect(*v) : std::nullopt) {
    return cu::AppStateFrameResult{r->x, r->y, r->width, r->height};
  }
  return std::nullopt;
}

std::optional<std::int32_t> parse_windows_pid_target(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string_view t = trim(*id);
  constexpr std::string_view kPrefix = "windows:pid:";
  if (!t.starts_with(kPrefix)) return std::nullopt;
  t.remove_prefix(kPrefix.size());
  std::int32_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return pid;
}

// Lower-cased, the part after the last separator (one trailing separator ignored), ".exe" cut.
std::string exe_stem(std::string text) {
  text = ascii_lowercase(text);
  if (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  if (auto slash = text.find_last_of("\\/"); slash != std::string::npos) {
    text = text.substr(slash + 1);
  }
  if (text.size() > 3 && text.ends_with(".exe")) text.resize(text.size() - 4);
  return text;
}

bool stems_match(const std::string& wanted, const std::string& process) {
  if (process.empty()) return false;
  if (wanted == process) return true;
  struct Alias {
    std::initializer_list<std::string_view> wanted, process;
  };
  static const Alias kAliases[] = {
      {{"calc", "calculator"}, {"calc", "calculator", "calculatorapp"}},
      {{"settings", "ms-settings:"}, {"systemsettings"}},
      {{"wt", "terminal", "windows terminal"}, {"windowsterminal"}},
      {{"windows powershell"}, {"powershell"}},
  };
  for (const Alias& a : kAliases) {
    if (std::find(a.wanted.begin(), a.wanted.end(), wanted) != a.wanted.end() &&
        std::find(a.process.begin(), a.process.end(), process) != a.process.end()) {
      return true;
    }
  }
  return false;
}

std::string debug_form(const std::optional<std::string>& t) {
  return t ? fmt::format("Some({})", bj::serialize(bj::value(*t))) : std::string("None");
}
std::string debug_form(const std::optional<std::uint32_t>& n) {
  return n ? fmt::format("Some({})", *n) : std::string("None");
}

std::uint32_t clamp_dim(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<double>(std::round(v), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

bool work_bar_window_matches(const bj::value& window, const std::optional<std::string>& app_name,
                             std::optional<std::int64_t> pid,
                             const std::optional<std::string>& title) {
  if (app_name) {
    auto process = text_of(member(window, "processName"));
    if (!process) return false;
    std::string stem = ascii_lowercase(trim(*process));
    if (stem.size() > 3 && stem.ends_with(".exe")) stem.resize(stem.size() - 4);
    if (!stems_match(exe_stem(window_title_hint(*app_name)), stem)) return false;
  }
  if (pid && integer_of(member(window, "processId")) != *pid) return false;
  if (title) {
    auto shown = text_of(member(window, "title"));
    if (!shown || ascii_lowercase(*shown).find(ascii_lowercase(*title)) == std::string::npos) {
      return false;
    }
  }
  return true;
}

std::optional<cu::AppStateElementResult> work_bar_element_to_app_state_element(
    const bj::value& e) {
  auto id = text_of(member(e, "elementId"));
  if (!e.is_object() || !id || trim(*id).empty()) return std::nullopt;
  cu::AppStateElementResult out;
  out.element_id = *id;
  const bj::value* role = member(e, "localizedControlType");
  if (!role) role = member(e, "controlType");
  out.role = "uia_element";
  if (role && role->is_string()) {
    out.role = std::string(role->get_string());
  } else if (auto n = role && !role->is_double() ? integer_of(role) : std::nullopt) {
    out.role = fmt::format("uia_control_{}", *n);
  }
  const auto non_blank = [](std::optional<std::string> t) {
    return t && !trim(*t).empty() ? t : std::nullopt;
  };
  out.label = non_blank(text_of(member(e, "name")));
  out.identifier = non_blank(text_of(member(e, "automationId")));
  const bj::value* value = member(e, "valueSummary");
  if (!value) value = member(e, "automationId");
  out.value_summary = non_blank(text_of(value));
  out.frame = frame_of(member(e, "rect"));
  const bj::value* patterns = member(e, "supportedPatterns");
  for (auto [key, action] : {std::pair{"invoke", "press"}, std::pair{"value", "set_value"},
                             std::pair{"selectionItem", "select"}, std::pair{"scroll", "scroll"}}) {
    if (patterns && bool_of(member(*patterns, key)) == true) out.actions.emplace_back(action);
  }
  if (bool_of(member(e, "keyboardFocusable")) == true) out.actions.emplace_back("focus");
  out.enabled = bool_of(member(e, "enabled"));
  out.focused = bool_of(member(e, "hasKeyboardFocus"));
  out.selected = bool_of(member(e, "selected"));
  return out;
}

DriverResult<cu::AppStateResult> observe_window_via_work_bar(const WindowObservationRequest& r) {
  const auto app = non_blank_trimmed(r.app_name);
  const auto title = non_blank_trimmed(r.window_title);
  const auto target_pid = parse_windows_pid_target(r.target_id);
  const auto session = non_blank_trimmed(r.session_id);
  if (r.process_id && target_pid && *r.process_id != *target_pid) {
    return std::unexpected(not_found());
  }
  const std::optional<std::int32_t> pid = r.process_id ? r.process_id : target_pid;
  bj::object payload{{"source", "nuvra-desktop"}};
  std::optional<std::string> hwnd;
  std::optional<std::int64_t> listed_pid;
  if (!app && !pid) {
    if (r.target_id && !trim(*r.target_id).empty()) return std::unexpected(not_found());
    if (title) payload["windowTitleHint"] = window_title_hint(*title);
  } else {
    auto list = connect_work_bar_driver("desktop.window.list", nullptr);
    if (!list) return std::unexpected(list.error());
    const bj::value* windows = member(*list, "windows");
    if (!windows || !windows->is_array() || windows->get_array().empty()) {
      return std::unexpected(not_found());
    }
    const bj::value* found = nullptr;
    for (const bj::value& w : windows->get_array()) {
      if (work_bar_window_matches(w, app, pid, title)) {
        found = &w;
        break;
      }
    }
    if (!found) return std::unexpected(not_found());
    hwnd = text_of(member(*found, "hwnd"));
    if (!hwnd) return std::unexpected(not_found());
    payload["hwnd"] = *hwnd;
    listed_pid = integer_of(member(*found, "processId"));
  }
  if (session) payload["sessionId"] = *session;
  auto reply = connect_work_bar_driver("desktop.window.observe", payload);
  if (!reply) return std::unexpected(reply.error());
  if (hwnd) {
    const bj::value* observation = member(*reply, "observation");
    const bj::value* w = observation ? member(*observation, "window") : nullptr;
    if (!w || !w->is_object()) return std::unexpected(not_found());
    const bj::value* seen = member(*w, "hwnd");
    if (seen && text_of(seen) != hwnd) return std::unexpected(not_found());
    if (seen && !seen->is_string()) return std::unexpected(not_found());
    if (!work_bar_window_matches(*w, app, listed_pid, title)) return std::unexpected(not_found());
  }
  const bj::value* o = member(*reply, "observation");
  if (!o) {
    return std::unexpected(refuse("windows_observation_missing",
                                  "Windows Work Bar response did not include an observation."));
  }
  const bj::value* w = o->is_object() ? member(*o, "window") : nullptr;
  if (!w) {
    return std::unexpected(refuse("windows_observation_window_missing",
                                  "Windows Work Bar observation did not include target window "
                                  "metadata."));
  }
  static const bj::value kNone = nullptr;
  const bj::value& win = w->is_object() ? *w : kNone;
  cu::AppStateResult s;
  s.window_signature =
      text_of(member(win, "windowSignature")).value_or("windows:foreground:unknown");
  s.state_id = "win-uia:" + s.window_signature;
  s.window.frame = frame_of(member(win, "rect"));
  if (auto t = text_of(member(win, "title")); t && !trim(*t).empty()) s.window.title = t;
  std::optional<std::int32_t> window_pid;
  if (auto n = integer_of(member(win, "processId"));
      n && *n >= INT32_MIN && *n <= INT32_MAX) {
    window_pid = static_cast<std::int32_t>(*n);
  }
  const bj::value* name = member(win, "processName");
  if (!name) name = member(win, "className");
  if (auto t = text_of(name); t && !trim(*t).empty()) {
    s.app.app_name = t;
  } else {
    s.app.app_name = s.window.title;
  }
  if (window_pid) s.app.bundle_id = fmt::format("windows:pid:{}", *window_pid);
  s.app.pid = window_pid;
  if (const bj::value* root = member(*o, "uiaRoot")) {
    if (auto e = work_bar_element_to_app_state_element(*root)) s.elements.push_back(std::move(*e));
  }
  if (const bj::value* children = member(*o, "uiaChildren"); children && children->is_array()) {
    for (const bj::value& c : children->get_array()) {
      if (auto e = work_bar_element_to_app_state_element(c)) s.elements.push_back(std::move(*e));
    }
  }
  auto& red = s.redaction;
  red.rules = {"windows_work_bar_uia_summary_only", "raw_uia_payload_private"};
  if (bool_of(member(*o, "uiaTreeAvailable")) != true) red.rules.emplace_back("uia_tree_unavailable");
  if (auto err = text_of(member(*o, "uiaError")); err && !trim(*err).empty()) {
    red.rules.emplace_back("uia_error_redacted");
  }
  if (const bj::value* safety = member(win, "driverSafety"); safety && safety->is_object()) {
    bj::object diag;
    for (const char* key :
         {"elevatedIntegrityTarget", "integrityLevel", "integrityLevelAvailable",
          "processNameAvailable", "processQueryLimitedAvailable", "risk", "riskReasons",
          "sensitiveTarget", "windowRectAvailable"}) {
      if (const bj::value* v = safety->get_object().if_contains(key)) diag[key] = *v;
    }
    if (!diag.empty()) {
      diag["source"] = "windows_work_bar_driver_safety";
      bj::object sorted;
      std::vector<std::string> keys;
      for (const auto& kv : diag) keys.emplace_back(kv.key());
      std::sort(keys.begin(), keys.end());
      for (const auto& k : keys) sorted[k] = diag.at(k);
      red.driver_diagnostics = bj::value(std::move(sorted));
      red.rules.emplace_back("windows_driver_safety_diagnostics");
    }
  }
  red.redacted = true;
  red.truncated = false;
  red.element_budget = 97;
  red.max_depth = 4;
  if (auto visited = integer_of(member(*o, "uiaChildCount")); visited && *visited >= 0) {
    red.elements_visited = static_cast<std::uint32_t>(
        std::min<std::int64_t>(*visited, std::numeric_limits<std::uint32_t>::max()));
  } else {
    red.elements_visited = static_cast<std::uint32_t>(s.elements.size());
  }
  s.window.role = "window";
  s.window.subrole = text_of(member(*o, "kind"));
  return s;
}

DriverResult<fs::path> capture_window_screenshot_via_work_bar(const ScreenshotCaptureRequest& r) {
  bj::object payload{{"source", "nuvra-desktop"}};
  if (auto hint = non_blank_trimmed(r.title_hint)) payload["windowTitleHint"] = window_title_hint(*hint);
  if (r.target_pid) payload["targetPid"] = *r.target_pid;
  if (auto session = non_blank_trimmed(r.session_id)) payload["sessionId"] = *session;
  auto reply = connect_work_bar_driver("desktop.screenshot.capture", payload);
  if (!reply) return std::unexpected(reply.error());
  const bj::value* shot = member(*reply, "screenshot");
  if (!shot) {
    return std::unexpected(refuse("windows_screenshot_missing",
                                  "Windows Work Bar response did not include screenshot "
                                  "metadata."));
  }
  auto file = non_blank_trimmed(text_of(member(*shot, "filePath")));
  if (!file) {
    return std::unexpected(refuse("windows_screenshot_file_ref_missing",
                                  "Windows Work Bar screenshot response did not include a private "
                                  "file ref."));
  }
  return fs::path(*file);
}

Result<std::string> stage_screenshot_evidence_bytes(const fs::path& destination,
                                                    const ScreenshotCaptureRequest& request) {
  auto captured = capture_window_screenshot_via_work_bar(request);
  if (!captured) return fail(captured.error().text());
  const fs::path& file = *captured;
  std::error_code ec;
  // The path comes from the peer: only a plain file is read and removed, never a link or a
  // folder it names.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
    return fail("Failed to read window screenshot bytes from {}: not a regular file",
                file.string());
  }
  auto read = storage::read_file_if_exists(file);
  if (!fs::equivalent(file, destination, ec)) fs::remove(file, ec);
  if (!read || !*read) {
    return fail("Failed to read window screenshot bytes from {}: {}", file.string(),
                read ? std::string("No such file or directory") : read.error().text());
  }
  std::string bytes = std::move(**read);
  if (bytes.empty()) return fail("Window screenshot capture returned an empty image.");
  if (Status written = storage::write_file_atomic(destination, bytes); !written) {
    return fail("Failed to stage screenshot evidence bytes at {}: {}", destination.string(),
                written.error().text());
  }
  return bytes;
}

Result<bj::object> computer_use_observe_app_state(invoke::AppHandle& app,
                                                  const ComputerUseRequestEnvelope& request) {
  namespace cr = domain::command_runs;
  (void)app;
  if (request.capability_id != "computer.app.state") {
    return cr::computer_use_blocked_result(
        request, "capability_mismatch",
        "computer_use_observe_app_state only accepts computer.app.state.");
  }
  auto checked = run_request_checks(request, "Computer Use app state observation was not allowed by preflight.");
  if (!checked) return std::move(checked.error());
  const auto& report = *checked;
  cu::ComputerUseAppStateInput input;
  if (auto read = from_json_value<cu::ComputerUseAppStateInput>(request.input)) input = *read;
  const auto& b = request.interaction_boundary;
  std::optional<caps::ComputerUseActionTarget> foreground;
  if (!input.app_name && !input.bundle_id && !input.window_title &&
      !(b && (b->app_name || b->bundle_id))) {
    foreground = observe_foreground_target();
  }
  const auto pick = [&](const std::optional<std::string>& mine,
                        const std::optional<std::string>* boundary,
                        const std::optional<std::string>* fg) -> std::optional<std::string> {
    if (mine) return mine;
    if (boundary && *boundary) return *boundary;
    if (fg && *fg) return *fg;
    return std::nullopt;
  };
  WindowObservationRequest read;
  read.app_name = pick(input.app_name, b ? &b->app_name : nullptr,
                       foreground ? &foreground->app_name : nullptr);
  read.target_id = pick(input.bundle_id, b ? &b->bundle_id : nullptr,
                        foreground ? &foreground->bundle_id : nullptr);
  read.window_title = pick(input.window_title, b ? &b->window_title : nullptr,
                           foreground ? &foreground->window_title : nullptr);
  if (input.target_pid) {
    read.process_id = input.target_pid;
  } else if (b) {
    if (auto pid = boundary_target_pid(*b)) read.process_id = static_cast<std::int32_t>(*pid);
  }
  if (b) read.session_id = b->session_id;
  auto state = observe_window_with_retry<cu::AppStateResult>(
      [&] { return observe_window_via_work_bar(read); });
  if (!state) {
    const auto& e = state.error();
    const std::optional<std::uint32_t> pid =
        read.process_id ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*read.process_id))
                        : std::nullopt;
    constexpr std::string_view kOther =
        "Computer Use could not read desktop app state. Try screen observation or choose a "
        "target app/window.";
    if (e.kind == WorkBarDriverError::Kind::kRefusal) {
      NUVRA_LOG_WARN(kLog,
                     "[computer_use] observe_app_state remote_failed request_id={} code={} "
                     "target_pid={} app={} bundle={} window={} message={}",
                     request.request_id, e.code, debug_form(pid), debug_form(read.app_name),
                     debug_form(read.target_id), debug_form(read.window_title), e.message);
      std::string_view message = kOther;
      if (e.code == "ax_denied" || e.code == "permission_missing") {
        message = "Computer Use needs Accessibility permission before it can read desktop app "
                  "state.";
      } else if (e.code == "app_not_found") {
        message = "Computer Use could not find the target app. Open the app/window first, or ask "
                  "Nuvra to observe the current screen.";
      } else if (e.code == "window_missing") {
        message = "Computer Use found the app but not a readable window. Bring the target window "
                  "to the front and try again.";
      }
      return computer_use_intercepted_result(request, e.code, message, e.message);
    }
    NUVRA_LOG_WARN(kLog,
                   "[computer_use] observe_app_state failed request_id={} target_pid={} app={} "
                   "bundle={} window={} message={}",
                   request.request_id, debug_form(pid), debug_form(read.app_name),
                   debug_form(read.target_id), debug_form(read.window_title), e.text());
    return computer_use_intercepted_result(request, "app_state_failed", kOther, e.text());
  }
  bj::value state_json = cu::app_state_json(*state);
  std::optional<bj::object> evidence;
  if (!input.skip_screenshot_evidence) {
    std::optional<cu::AppStateFrameResult> capture_rect = state->window.frame;
    if (b && b->rect) capture_rect = cu::AppStateFrameResult{b->rect->x, b->rect->y,
                                                             b->rect->width, b->rect->height};
    const fs::path staging = computer_use_screenshot_temp_path(request.request_id);
    ScreenshotCaptureRequest shot;
    if (b) {
      shot.session_id = b->session_id;
      shot.title_hint = b->window_title;
      if (auto pid = boundary_target_pid(*b)) shot.target_pid = static_cast<std::int32_t>(*pid);
    }
    if (!shot.title_hint) shot.title_hint = state->window.title;
    if (!shot.target_pid) shot.target_pid = state->app.pid;
    if (auto bytes = stage_screenshot_evidence_bytes(staging, shot)) {
      caps::ComputerUseActionTarget named;
      named.app_name = state->app.app_name;
      named.bundle_id = state->app.bundle_id;
      named.window_title = state->window.title;
      bj::object payload{
          {"schemaVersion", 1},
          {"platform", "windows"},
          {"target", gui_target_to_json(named)},
          {"stateId", state->state_id},
          {"windowSignature", state->window_signature},
          {"relatedWindowCount", state->related_windows.size()},
          {"captureRect", capture_rect ? to_json_value(*capture_rect) : bj::value(nullptr)},
          {"mimeType", "image/png"},
          {"byteLength", bytes->size()},
          {"encoding", "base64"},
          {"data", base64_encode(std::string_view(*bytes))},
      };
      auto stored = cr::prepare_private_evidence_dir(request, "app_state_screenshot",
                                                     to_json_value(report.sensitivity).as_string(),
                                                     payload);
      std::error_code ec;
      fs::remove(staging, ec);
      if (!stored) return fail(stored.error());
      if (state_json.is_object()) state_json.as_object()["screenshotEvidenceId"] = stored->at("evidenceId");
      evidence = std::move(*stored);
    }
  }
  caps::ComputerUseObservationUpdate update;
  update.observation_ref = evidence ? std::string(evidence->at("evidenceId").as_string())
                                    : "app-state:" + state->state_id;
  update.kind = "app_state";
  if (b) update.session_id = b->session_id;
  update.window_signature = state->window_signature;
  update.driver_diagnostics = state->redaction.driver_diagnostics;
  if (state->window.frame) {
    update.screenshot_dims = caps::ScreenshotDims{clamp_dim(state->window.frame->width),
                                                  clamp_dim(state->window.frame->height)};
  }
  (void)caps::record_session_observation(update);
  const std::string summary =
      fmt::format("stateId={}; elements={}; relatedWindows={}", state->state_id,
                  state->elements.size(), state->related_windows.size());
  caps::ComputerUseActionTarget named;
  named.app_name = state->app.app_name;
  named.bundle_id = state->app.bundle_id;
  named.window_title = state->window.title;
  bj::array refs;
  if (evidence) refs.push_back(*evidence);
  return computer_use_result(request, "completed", gui_target_to_json(named),
                             build_gui_action_receipt(request, "app_state",
                                                      input.skip_screenshot_evidence
                                                          ? "Observed redacted app state."
                                                          : "Observed redacted app state and "
                                                            "stored private screenshot evidence.",
                                                      summary, bj::object{}),
                             std::move(refs), nullptr, std::move(state_json));
}

Result<bj::object> observe_app_state_with_work_bar(invoke::AppHandle& app,
                                                   const ComputerUseRequestEnvelope& request) {
  if (auto started = desktop_lifecycle::start_work_bar_helper(&app); !started) {
    NUVRA_LOG_WARN(kLog,
                   "[computer_use] failed to ensure Windows Work Bar driver request_id={} error={}",
                   request.request_id, started.error().text());
    return computer_use_intercepted_result(request, "windows_work_bar_unavailable",
                                           "Computer Use could not start the Windows desktop "
                                           "driver.",
                                           started.error().text());
  }
  return computer_use_observe_app_state(app, request);
}

bj::object screenshot_ocr_object(std::size_t png_bytes) {
  cu::ScreenshotOcrResult ocr{.status = "unavailable", .engine = "macos_vision"};
  if (png_bytes > kMaxOcrImageBytes) {
    ocr.status = "skipped";
    ocr.error = cu::OcrFailure{"ocr_image_too_large",
                               "Screenshot is too large for bounded OCR IPC."};
    ocr.redaction.max_regions = 32;
    ocr.redaction.max_text_length = 160;
  } else {
    ocr.error = cu::OcrFailure{"ocr_unavailable",
                               "computer-use service is unavailable: computer-use service is "
                               "only supported on macOS"};
  }
  return to_json_value(ocr).as_object();
}

Result<bj::object> computer_use_observe_window_for_visual_fallback(
    invoke::AppHandle& app, const ComputerUseRequestEnvelope& request) {
  namespace cr = domain::command_runs;
  if (request.capability_id != "computer.window.screenshot") {
    return cr::computer_use_blocked_result(
        request, "capability_mismatch",
        "computer_use_observe_window_for_visual_fallback only accepts "
        "computer.window.screenshot.");
  }
  auto checked = run_request_checks(request, "Computer Use screenshot evidence capture was not allowed by preflight.");
  if (!checked) return std::move(checked.error());
  const auto& report = *checked;
  cu::ComputerUseScreenshotInput input;
  if (auto read = from_json_value<cu::ComputerUseScreenshotInput>(request.input)) input = *read;
  const fs::path staging = computer_use_screenshot_temp_path(request.request_id);
  const auto session = caps::read_computer_use_session();
  park_overlay_for_capture(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(220));
  const auto& b = request.interaction_boundary;
  std::optional<caps::ComputerUseBoundaryRect> capture_rect;
  if (input.crop_to_interaction_boundary && b && b->rect && b->rect->width > 0 &&
      b->rect->height > 0) {
    capture_rect = b->rect;
  }
  ScreenshotCaptureRequest shot;
  if (b) {
    shot.session_id = b->session_id;
    shot.title_hint = b->window_title;
    if (auto pid = boundary_target_pid(*b)) shot.target_pid = static_cast<std::int32_t>(*pid);
  }
  auto bytes = stage_screenshot_evidence_bytes(staging, shot);
  if (session) restore_overlay_after_action(app, session, "screenshot capture");
  std::error_code ec;
  if (!bytes) {
    fs::remove(staging, ec);
    return computer_use_result(
        request, "failed", nullptr,
        build_gui_action_receipt(request, "capture_screenshot_failed",
                                 "Failed to capture screenshot evidence.", std::nullopt,
                                 bj::object{}),
        bj::array{},
        bj::object{{"code", "screenshot_capture_failed"},
                   {"message", bytes.error().text()},
                   {"recoverable", true}});
  }
  const auto target = observe_foreground_target();
  const bj::value rect_json = capture_rect ? bj::value(bj::object{{"x", capture_rect->x},
                                                                  {"y", capture_rect->y},
                                                                  {"width", capture_rect->width},
                                                                  {"height", capture_rect->height}})
                                           : bj::value(nullptr);
  const bj::object ocr = screenshot_ocr_object(bytes->size());
  const bool restored = session.has_value();
  const std::optional<cu::ChessBoardAnalysis> board = chess_board_of(input.purpose, *bytes);
  bj::object payload{
      {"schemaVersion", 1},
      {"platform", "windows"},
      {"target", gui_target_to_json(target)},
      {"purpose", input.purpose ? bj::value(*input.purpose) : bj::value(nullptr)},
      {"interactionBoundary", b ? bj::value(caps::boundary_to_json(*b)) : bj::value(nullptr)},
      {"captureRect", rect_json},
      {"captureTargetMode", "target_window_visual_fallback"},
      {"targetWindowId", nullptr},
      {"captureStrategy", "window_capture"},
      {"overlayHiddenDuringCapture", true},
      {"overlayParkedOffscreenDuringCapture", true},
      {"overlayRestoredAfterCapture", restored},
      {"overlayHideDelayMs", 220},
      {"debug", input.debug ? *input.debug : bj::value(nullptr)},
      {"chessBoardAnalysis", board ? cu::chess_board_analysis_json(*board) : bj::value(nullptr)},
      {"ocr", ocr},
      {"mimeType", "image/png"},
      {"byteLength", bytes->size()},
      {"encoding", "base64"},
      {"data", base64_encode(std::string_view(*bytes))},
  };
  auto stored = cr::prepare_private_evidence_dir(
      request, "screenshot", to_json_value(report.sensitivity).as_string(), payload);
  fs::remove(staging, ec);
  if (!stored) return fail(stored.error());
  caps::ComputerUseObservationUpdate update;
  update.observation_ref = std::string(stored->at("evidenceId").as_string());
  update.kind = "window_screenshot";
  if (b) {
    update.session_id = b->session_id;
    update.window_signature = caps::computer_use_target_signature(*b);
  }
  if (capture_rect) {
    update.screenshot_dims =
        caps::ScreenshotDims{clamp_dim(capture_rect->width), clamp_dim(capture_rect->height)};
  }
  (void)caps::record_session_observation(update);
  // A board reading is the summary the agent needs; without one, the capture's own.
  const std::string summary = board ? cu::write_chess_board_analysis(*board) : bj::serialize(bj::object{
      {"kind", "screenshot_observation"},
      {"schemaVersion", 1},
      {"byteLength", bytes->size()},
      {"captureRect", rect_json},
      {"captureTargetMode", "target_window_visual_fallback"},
      {"targetWindowId", nullptr},
      {"captureStrategy", "window_capture"},
      {"overlayHiddenDuringCapture", true},
      {"overlayParkedOffscreenDuringCapture", true},
      {"overlayRestoredAfterCapture", restored},
      {"overlayHideDelayMs", 220},
      {"ocr", ocr},
      {"redaction", {{"rawImageIncluded", false},
                     {"rawOcrPayloadIncluded", false},
                     {"secretRedactionApplied", true}}},
  });
  return computer_use_result(request, "completed", gui_target_to_json(target),
                             build_gui_action_receipt(request, "capture_screenshot",
                                                      "Captured screenshot evidence in local "
                                                      "private storage.",
                                                      summary, bj::object{}),
                             bj::array{*stored}, nullptr);
}

}  // namespace nuvra::commands::computer_use

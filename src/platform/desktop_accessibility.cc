// The accessibility stand-in over AT-SPI. Every AT-SPI call runs under one lock: the library
// keeps process-wide state and its synchronous calls are not safe from several threads.
#include "platform/desktop_accessibility.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/override.h"
#include "platform/process.h"
#include "utils/text.h"

namespace nuvra::platform {
namespace {

constexpr std::size_t kMaxElements = 2000;
constexpr int kMaxDepth = 32;
// How long a started program may take to show its window (a bound, not a pace).
constexpr std::chrono::seconds kOpenWait{30};
constexpr std::chrono::milliseconds kOpenPoll{100};

std::mutex& atspi_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::unexpected<DesktopAccessError> fail(std::string code, std::string message) {
  return std::unexpected(DesktopAccessError{std::move(code), std::move(message)});
}

// Owned AT-SPI objects and strings.
struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

std::string take_string(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

void clear_error(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

std::expected<void, DesktopAccessError> ensure_session() {
  const auto display = env_text("DISPLAY");
  if (!display || display->empty())
    return fail("display_unavailable", "No graphical display is available (DISPLAY is not set).");
  static const bool ready = [] {
    const int rc = atspi_init();
    return rc == 0 || rc == 1;  // 1: already initialised
  }();
  if (!ready)
    return fail("accessibility_unavailable", "The accessibility bus could not be reached.");
  return {};
}

std::string lower(std::string_view text) { return ascii_lowercase(text); }

bool name_matches(const std::string& candidate, const std::optional<std::string>& wanted) {
  if (!wanted) return false;
  const std::string stem = std::filesystem::path(*wanted).filename().string();
  return lower(candidate) == lower(*wanted) || lower(candidate) == lower(stem);
}

bool is_window_role(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

// The application that matches the target: by process when known, else by name or id.
Owned<AtspiAccessible> find_application(const DesktopTarget& target) {
  GError* error = nullptr;
  // No main loop runs here, so the library's cached view of the desktop is never told of new
  // applications: drain pending events and read the tree afresh.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  atspi_accessible_clear_cache(desktop.get());
  const int count = atspi_accessible_get_child_count(desktop.get(), &error);
  clear_error(error);
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
    clear_error(error);
    if (!app) continue;
    const auto pid = static_cast<std::int64_t>(atspi_accessible_get_process_id(app.get(), &error));
    clear_error(error);
    if (target.pid && *target.pid > 0) {
      if (pid == *target.pid) return app;
      continue;
    }
    const std::string name = take_string(atspi_accessible_get_name(app.get(), &error));
    clear_error(error);
    if (name_matches(name, target.app_name) || name_matches(name, target.bundle_id)) return app;
  }
  return {};
}

Owned<AtspiAccessible> find_window(AtspiAccessible* app, const DesktopTarget& target,
                                   std::size_t* others) {
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(app, &error);
  clear_error(error);
  Owned<AtspiAccessible> chosen;
  std::size_t windows = 0;
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(app, i, &error));
    clear_error(error);
    if (!child) continue;
    const AtspiRole role = atspi_accessible_get_role(child.get(), &error);
    clear_error(error);
    if (!is_window_role(role)) continue;
    ++windows;
    if (chosen) continue;
    if (target.window_title) {
      const std::string title = take_string(atspi_accessible_get_name(child.get(), &error));
      clear_error(error);
      if (title != *target.window_title) continue;
    }
    chosen = std::move(child);
  }
  if (others) *others = windows > 0 && chosen ? windows - 1 : windows;
  return chosen;
}

std::optional<AccessibleFrame> frame_of(AtspiAccessible* object) {
  GError* error = nullptr;
  Owned<AtspiComponent> component(atspi_accessible_get_component_iface(object));
  if (!component) return std::nullopt;
  AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
  clear_error(error);
  if (!rect) return std::nullopt;
  AccessibleFrame frame{double(rect->x), double(rect->y), double(rect->width),
                        double(rect->height)};
  g_free(rect);
  return frame;
}

std::string text_of(AtspiAccessible* object) {
  GError* error = nullptr;
  Owned<AtspiText> text(atspi_accessible_get_text_iface(object));
  if (!text) return {};
  std::string out = take_string(atspi_text_get_text(text.get(), 0, -1, &error));
  clear_error(error);
  return out;
}

AccessibleElement read_element(AtspiAccessible* object, const std::string& id, int depth,
                               std::size_t& budget) {
  GError* error = nullptr;
  AccessibleElement element;
  element.element_id = id;
  element.role = take_string(atspi_accessible_get_role_name(object, &error));
  clear_error(error);
  const AtspiRole role = atspi_accessible_get_role(object, &error);
  clear_error(error);
  if (auto label = take_string(atspi_accessible_get_name(object, &error)); !label.empty())
    element.label = std::move(label);
  clear_error(error);
  if (auto ident = take_string(atspi_accessible_get_accessible_id(object, &error)); !ident.empty())
    element.identifier = std::move(ident);
  clear_error(error);
  element.frame = frame_of(object);
  if (Owned<AtspiStateSet> states{atspi_accessible_get_state_set(object)}) {
    element.enabled = atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED) &&
                      atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE);
    element.focused = atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED);
    element.selected = atspi_state_set_contains(states.get(), ATSPI_STATE_SELECTED);
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE)) {
      if (Owned<AtspiEditableText> editable{atspi_accessible_get_editable_text_iface(object)})
        element.actions.emplace_back("set_value");
    }
  }
  if (!element.actions.empty())
    element.value_summary =
        summarize_element_value(text_of(object), role == ATSPI_ROLE_PASSWORD_TEXT);
  if (Owned<AtspiAction> action{atspi_accessible_get_action_iface(object)}) {
    const int n = atspi_action_get_n_actions(action.get(), &error);
    clear_error(error);
    for (int i = 0; i < n; ++i) {
      std::string name = take_string(atspi_action_get_action_name(action.get(), i, &error));
      clear_error(error);
      if (!name.empty()) element.actions.push_back(std::move(name));
    }
  }
  if (depth >= kMaxDepth) return element;
  const int count = atspi_accessible_get_child_count(object, &error);
  clear_error(error);
  for (int i = 0; i < count && budget > 0; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, i, &error));
    clear_error(error);
    if (!child) continue;
    --budget;
    element.children.push_back(
        read_element(child.get(), fmt::format("{}.{}", id, i), depth + 1, budget));
  }
  return element;
}

std::expected<std::pair<Owned<AtspiAccessible>, Owned<AtspiAccessible>>, DesktopAccessError> locate(
    const DesktopTarget& target) {
  Owned<AtspiAccessible> app = find_application(target);
  if (!app) return fail("target_app_not_found", "The target application is not running.");
  Owned<AtspiAccessible> window = find_window(app.get(), target, nullptr);
  if (!window) return fail("target_window_not_found", "The target window is not showing.");
  return std::pair{std::move(app), std::move(window)};
}

class AtspiDesktop final : public DesktopAccessibility {};

}  // namespace

std::expected<std::int64_t, DesktopAccessError> DesktopAccessibility::open_application(
    const DesktopTarget& target) const {
  {
    std::lock_guard guard(atspi_lock());
    if (auto ready = ensure_session(); !ready) return std::unexpected(ready.error());
    if (auto app = find_application(target); app && find_window(app.get(), target, nullptr)) {
      GError* error = nullptr;
      const auto pid =
          static_cast<std::int64_t>(atspi_accessible_get_process_id(app.get(), &error));
      clear_error(error);
      return pid;
    }
  }
  const std::optional<std::string>& program = target.app_name ? target.app_name : target.bundle_id;
  const auto path = program ? find_program(*program, env_text("PATH").value_or("")) : std::nullopt;
  if (!path) return fail("target_app_missing", "The target application is not installed.");
  SpawnRequest request;
  request.program = path->string();
  request.capture_output = false;
  request.outlives_starter = true;
  auto child = spawn_process(request);
  if (!child) return fail("target_app_start_failed", child.error().text());
  const auto pid = static_cast<std::int64_t>((*child)->pid());
  // The program outlives this call; its handle is kept so it is never reaped as a zombie
  // behind our back.
  static auto* started = new std::vector<std::unique_ptr<ChildProcess>>();
  {
    std::lock_guard guard(atspi_lock());
    started->push_back(std::move(*child));
  }
  DesktopTarget by_pid = target;
  by_pid.pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard guard(atspi_lock());
      if (auto app = find_application(by_pid); app && find_window(app.get(), by_pid, nullptr))
        return pid;
    }
    if (!process_alive(static_cast<std::uint32_t>(pid)))
      return fail("target_app_exited", "The target application ended before showing a window.");
    std::this_thread::sleep_for(kOpenPoll);
  }
  return fail("target_app_timeout", "The target application did not show a window in time.");
}

std::expected<AccessibleWindow, DesktopAccessError> DesktopAccessibility::read_window(
    const DesktopTarget& target) const {
  std::lock_guard guard(atspi_lock());
  if (auto ready = ensure_session(); !ready) return std::unexpected(ready.error());
  Owned<AtspiAccessible> app = find_application(target);
  if (!app) return fail("target_app_not_found", "The target application is not running.");
  std::size_t others = 0;
  Owned<AtspiAccessible> window = find_window(app.get(), target, &others);
  if (!window) return fail("target_window_not_found", "The target window is not showing.");
  GError* error = nullptr;
  AccessibleWindow out;
  out.app_name = take_string(atspi_accessible_get_name(app.get(), &error));
  clear_error(error);
  out.pid = static_cast<std::int64_t>(atspi_accessible_get_process_id(app.get(), &error));
  clear_error(error);
  if (auto title = take_string(atspi_accessible_get_name(window.get(), &error)); !title.empty())
    out.title = std::move(title);
  clear_error(error);
  out.frame = frame_of(window.get());
  out.related_window_count = others;
  std::size_t budget = kMaxElements;
  const int count = atspi_accessible_get_child_count(window.get(), &error);
  clear_error(error);
  for (int i = 0; i < count && budget > 0; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(window.get(), i, &error));
    clear_error(error);
    if (!child) continue;
    --budget;
    out.elements.push_back(read_element(child.get(), fmt::format("e{}", i), 1, budget));
  }
  return out;
}

namespace {

// Depth first through the application's tree for the element whose state says it has the
// keyboard focus; `budget` bounds the walk over a large tree.
Owned<AtspiAccessible> find_focused(AtspiAccessible* object, const std::string& id,
                                    std::size_t& budget, std::string& found_id) {
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(object, &error);
  clear_error(error);
  for (int i = 0; i < count && budget > 0; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, i, &error));
    clear_error(error);
    if (!child) continue;
    --budget;
    const std::string child_id =
        id.size() == 1 ? fmt::format("{}{}", id, i) : fmt::format("{}.{}", id, i);
    if (Owned<AtspiStateSet> states{atspi_accessible_get_state_set(child.get())};
        states && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) {
      found_id = child_id;
      return child;
    }
    if (auto deeper = find_focused(child.get(), child_id, budget, found_id)) return deeper;
  }
  return {};
}

}  // namespace

std::optional<FocusedTextElement> focused_text_element(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::lock_guard guard(atspi_lock());
  if (!ensure_session()) return std::nullopt;
  Owned<AtspiAccessible> app = find_application(DesktopTarget{.pid = pid});
  if (!app) return std::nullopt;
  std::size_t budget = 5000;
  FocusedTextElement out;
  Owned<AtspiAccessible> element = find_focused(app.get(), "f", budget, out.element_id);
  if (!element) return std::nullopt;
  GError* error = nullptr;
  out.pid = pid;
  out.password = atspi_accessible_get_role(element.get(), &error) == ATSPI_ROLE_PASSWORD_TEXT;
  clear_error(error);
  if (Owned<AtspiStateSet> states{atspi_accessible_get_state_set(element.get())}) {
    out.enabled = atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED) &&
                  atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE);
    out.focused = atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED);
    out.editable = atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE);
  }
  if (Owned<AtspiText> text{atspi_accessible_get_text_iface(element.get())}) {
    out.has_text = true;
    const int n = atspi_text_get_n_selections(text.get(), &error);
    clear_error(error);
    for (int i = 0; i < n; ++i) {
      AtspiRange* range = atspi_text_get_selection(text.get(), i, &error);
      clear_error(error);
      if (range == nullptr) return std::nullopt;
      out.selection.emplace_back(range->start_offset, range->end_offset);
      g_free(range);
    }
    if (out.selection.empty()) {
      const int caret = atspi_text_get_caret_offset(text.get(), &error);
      if (error != nullptr || caret < 0) {
        clear_error(error);
        return std::nullopt;
      }
      out.selection.emplace_back(caret, caret);
    }
  }
  return out;
}

std::expected<void, DesktopAccessError> DesktopAccessibility::set_element_text(
    const DesktopTarget& target, const std::string& element_id, const std::string& value) const {
  std::lock_guard guard(atspi_lock());
  if (auto ready = ensure_session(); !ready) return std::unexpected(ready.error());
  auto found = locate(target);
  if (!found) return std::unexpected(found.error());
  if (element_id.size() < 2 || element_id[0] != 'e')
    return fail("element_not_found", "The element is not in the target window.");
  Owned<AtspiAccessible> current(static_cast<AtspiAccessible*>(g_object_ref(found->second.get())));
  GError* error = nullptr;
  for (std::string_view rest = std::string_view(element_id).substr(1); !rest.empty();) {
    const auto dot = rest.find('.');
    const auto index = parse_decimal_u32(rest.substr(0, dot));
    if (!index) return fail("element_not_found", "The element is not in the target window.");
    Owned<AtspiAccessible> child(
        atspi_accessible_get_child_at_index(current.get(), static_cast<gint>(*index), &error));
    clear_error(error);
    if (!child) return fail("element_not_found", "The element is not in the target window.");
    current = std::move(child);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  Owned<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(current.get()));
  if (!editable) return fail("element_not_editable", "The element does not take text.");
  const gboolean ok = atspi_editable_text_set_text_contents(editable.get(), value.c_str(), &error);
  std::string cause = error ? error->message : "";
  clear_error(error);
  if (!ok) return fail("set_value_failed", cause.empty() ? "The value was not accepted." : cause);
  return {};
}


namespace {

// The error detail of a failed call: its text and an HRESULT-like code (E_FAIL for a call that
// failed, 0 for one that handed back nothing).
std::string call_detail(GError* error) {
  if (error != nullptr && error->message != nullptr && *error->message != '\0')
    return fmt::format("{} (0x80004005)", error->message);
  if (error != nullptr) return "0x80004005";
  return "0x00000000";
}

std::shared_ptr<void> share(gpointer object) {
  return std::shared_ptr<void>(object, [](void* p) {
    if (p) {
      std::lock_guard guard(atspi_lock());
      g_object_unref(p);
    }
  });
}

AtspiAccessible* accessible(const AutomationNode& node) {
  return static_cast<AtspiAccessible*>(node.object.get());
}

std::int32_t control_type_of(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return 50000;
    case ATSPI_ROLE_CHECK_BOX: return 50002;
    case ATSPI_ROLE_COMBO_BOX: return 50003;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT: return 50004;
    case ATSPI_ROLE_LINK: return 50005;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return 50006;
    case ATSPI_ROLE_LIST_ITEM: return 50007;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return 50008;
    case ATSPI_ROLE_MENU: return 50009;
    case ATSPI_ROLE_MENU_BAR: return 50010;
    case ATSPI_ROLE_MENU_ITEM: return 50011;
    case ATSPI_ROLE_PROGRESS_BAR: return 50012;
    case ATSPI_ROLE_RADIO_BUTTON: return 50013;
    case ATSPI_ROLE_SCROLL_BAR: return 50014;
    case ATSPI_ROLE_SLIDER: return 50015;
    case ATSPI_ROLE_SPIN_BUTTON: return 50016;
    case ATSPI_ROLE_STATUS_BAR: return 50017;
    case ATSPI_ROLE_PAGE_TAB_LIST: return 50018;
    case ATSPI_ROLE_PAGE_TAB: return 50019;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return 50020;
    case ATSPI_ROLE_TOOL_BAR: return 50021;
    case ATSPI_ROLE_TOOL_TIP: return 50022;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return 50023;
    case ATSPI_ROLE_TREE_ITEM: return 50024;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER: return 50026;
    case ATSPI_ROLE_TABLE_CELL: return 50029;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT: return 50030;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return 50032;
    case ATSPI_ROLE_SCROLL_PANE: return 50033;
    case ATSPI_ROLE_TABLE: return 50036;
    case ATSPI_ROLE_SEPARATOR: return 50038;
    default: return 50025;
  }
}

std::optional<int> invoke_action_index(AtspiAccessible* object, AtspiRole role) {
  Owned<AtspiAction> action{atspi_accessible_get_action_iface(object)};
  if (!action) return std::nullopt;
  GError* error = nullptr;
  const int n = atspi_action_get_n_actions(action.get(), &error);
  clear_error(error);
  const bool text_role = control_type_of(role) == 50004;
  for (int i = 0; i < n; ++i) {
    const std::string name = take_string(atspi_action_get_action_name(action.get(), i, &error));
    clear_error(error);
    // An entry's "activate" is its Enter key, not a press of the element.
    if (name == "click" || name == "press" || (name == "activate" && !text_role)) return i;
  }
  return std::nullopt;
}

bool parent_offers_selection(const AutomationNode& node) {
  if (!node.parent) return false;
  Owned<AtspiSelection> selection{
      atspi_accessible_get_selection_iface(static_cast<AtspiAccessible*>(node.parent.get()))};
  return static_cast<bool>(selection);
}

Owned<AtspiStateSet> states_of(AtspiAccessible* object) {
  return Owned<AtspiStateSet>{atspi_accessible_get_state_set(object)};
}

}  // namespace

std::expected<AutomationNode, std::string> automation_element_from_window(
    std::int64_t hwnd, std::uint32_t pid, const std::string& title) {
  std::lock_guard guard(atspi_lock());
  if (auto ready = ensure_session(); !ready)
    return std::unexpected(ready.error().message + " (0x80004005)");
  DesktopTarget target;
  target.pid = pid;
  if (pid == 0) return std::unexpected(std::string("0x80070490"));
  Owned<AtspiAccessible> app = find_application(target);
  if (!app) return std::unexpected(std::string("The window's process has no accessible application. (0x80070490)"));
  DesktopTarget by_title = target;
  by_title.window_title = title;
  Owned<AtspiAccessible> window = find_window(app.get(), by_title, nullptr);
  if (!window) window = find_window(app.get(), target, nullptr);
  if (!window) return std::unexpected(std::string("The window has no accessible element. (0x80070490)"));
  AutomationNode node;
  node.object = share(window.release());
  node.window = hwnd;
  return node;
}

std::optional<std::vector<std::optional<AutomationNode>>> automation_children(
    const AutomationNode& node) {
  std::lock_guard guard(atspi_lock());
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(accessible(node), &error);
  if (error != nullptr) {
    clear_error(error);
    return std::nullopt;
  }
  std::vector<std::optional<AutomationNode>> out;
  for (int i = 0; i < std::max(count, 0); ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible(node), i, &error);
    clear_error(error);
    if (child == nullptr) {
      out.emplace_back(std::nullopt);
      continue;
    }
    AutomationNode c;
    c.object = share(child);
    c.parent = node.object;
    c.index_in_parent = i;
    out.emplace_back(std::move(c));
  }
  return out;
}

AutomationFacts automation_facts(const AutomationNode& node) {
  std::lock_guard guard(atspi_lock());
  AtspiAccessible* object = accessible(node);
  GError* error = nullptr;
  AutomationFacts f;
  f.name = take_string(atspi_accessible_get_name(object, &error));
  clear_error(error);
  f.automation_id = take_string(atspi_accessible_get_accessible_id(object, &error));
  clear_error(error);
  const AtspiRole role = atspi_accessible_get_role(object, &error);
  const bool role_read = error == nullptr;
  clear_error(error);
  if (role_read) f.control_type = control_type_of(role);
  f.localized_control_type = take_string(atspi_accessible_get_localized_role_name(object, &error));
  clear_error(error);
  f.class_name = take_string(atspi_accessible_get_role_name(object, &error));
  clear_error(error);
  f.framework_id = take_string(atspi_accessible_get_toolkit_name(object, &error));
  clear_error(error);
  f.process_id = static_cast<std::int32_t>(atspi_accessible_get_process_id(object, &error));
  clear_error(error);
  if (node.parent == nullptr) f.native_window = node.window;
  if (auto frame = frame_of(object)) {
    f.rect = AutomationRect{static_cast<std::int32_t>(frame->x), static_cast<std::int32_t>(frame->y),
                            static_cast<std::int32_t>(frame->width),
                            static_cast<std::int32_t>(frame->height)};
  }
  if (Owned<AtspiStateSet> states = states_of(object)) {
    f.enabled = atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED) &&
                atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE);
    f.keyboard_focusable = atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSABLE) != 0;
    f.has_keyboard_focus = atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED) != 0;
    f.offscreen = !(atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING) &&
                    atspi_state_set_contains(states.get(), ATSPI_STATE_VISIBLE));
    f.selection_item = atspi_state_set_contains(states.get(), ATSPI_STATE_SELECTABLE) &&
                       parent_offers_selection(node);
    if (role_read && control_type_of(role) == 50004) {
      Owned<AtspiText> text{atspi_accessible_get_text_iface(object)};
      f.value = static_cast<bool>(text);
    }
  }
  if (role_read) {
    f.invoke = invoke_action_index(object, role).has_value();
    f.scroll = role == ATSPI_ROLE_SCROLL_PANE;
  }
  return f;
}

std::optional<std::string> automation_value_text(const AutomationNode& node) {
  std::lock_guard guard(atspi_lock());
  Owned<AtspiText> text{atspi_accessible_get_text_iface(accessible(node))};
  if (!text) return std::nullopt;
  GError* error = nullptr;
  gchar* value = atspi_text_get_text(text.get(), 0, -1, &error);
  if (error != nullptr) {
    clear_error(error);
    g_free(value);
    return std::nullopt;
  }
  return take_string(value);
}

std::optional<bool> automation_is_selected(const AutomationNode& node) {
  std::lock_guard guard(atspi_lock());
  Owned<AtspiStateSet> states = states_of(accessible(node));
  if (!states) return std::nullopt;
  return atspi_state_set_contains(states.get(), ATSPI_STATE_SELECTED) != 0;
}

std::optional<bool> automation_value_read_only(const AutomationNode& node) {
  std::lock_guard guard(atspi_lock());
  Owned<AtspiStateSet> states = states_of(accessible(node));
  if (!states) return std::nullopt;
  return atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE) == 0;
}

std::optional<std::string> automation_invoke(const AutomationNode& node) {
  std::lock_guard guard(atspi_lock());
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(accessible(node), &error);
  clear_error(error);
  auto index = invoke_action_index(accessible(node), role);
  Owned<AtspiAction> action{atspi_accessible_get_action_iface(accessible(node))};
  if (!index || !action) return call_detail(nullptr);
  const gboolean ok = atspi_action_do_action(action.get(), *index, &error);
  if (ok && error == nullptr) return std::nullopt;
  std::string detail = call_detail(error);
  clear_error(error);
  return detail;
}

std::optional<std::string> automation_set_focus(const AutomationNode& node) {
  std::lock_guard guard(atspi_lock());
  Owned<AtspiComponent> component{atspi_accessible_get_component_iface(accessible(node))};
  if (!component) return call_detail(nullptr);
  GError* error = nullptr;
  const gboolean ok = atspi_component_grab_focus(component.get(), &error);
  if (ok && error == nullptr) return std::nullopt;
  std::string detail = ok ? call_detail(error) : (error ? call_detail(error) : "0x80004005");
  clear_error(error);
  return detail;
}

std::optional<std::string> automation_select(const AutomationNode& node) {
  std::lock_guard guard(atspi_lock());
  if (!node.parent) return call_detail(nullptr);
  Owned<AtspiSelection> selection{
      atspi_accessible_get_selection_iface(static_cast<AtspiAccessible*>(node.parent.get()))};
  if (!selection) return call_detail(nullptr);
  GError* error = nullptr;
  const gboolean ok = atspi_selection_select_child(selection.get(), node.index_in_parent, &error);
  if (ok && error == nullptr) return std::nullopt;
  std::string detail = error ? call_detail(error) : "0x80004005";
  clear_error(error);
  return detail;
}

std::optional<std::string> automation_set_value(const AutomationNode& node,
                                                const std::string& value) {
  std::lock_guard guard(atspi_lock());
  Owned<AtspiEditableText> editable{atspi_accessible_get_editable_text_iface(accessible(node))};
  if (!editable) return call_detail(nullptr);
  GError* error = nullptr;
  const gboolean ok = atspi_editable_text_set_text_contents(editable.get(), value.c_str(), &error);
  if (ok && error == nullptr) return std::nullopt;
  std::string detail = error ? call_detail(error) : "0x80004005";
  clear_error(error);
  return detail;
}

std::optional<std::string> automation_scroll(const AutomationNode& node, ScrollAmount horizontal,
                                             ScrollAmount vertical) {
  std::lock_guard guard(atspi_lock());
  GError* error = nullptr;
  // A scroll pane moves through the value of its scroll bars.
  const int count = atspi_accessible_get_child_count(accessible(node), &error);
  clear_error(error);
  bool moved_any = false;
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(accessible(node), i, &error));
    clear_error(error);
    if (!child) continue;
    if (atspi_accessible_get_role(child.get(), &error) != ATSPI_ROLE_SCROLL_BAR) {
      clear_error(error);
      continue;
    }
    Owned<AtspiStateSet> states = states_of(child.get());
    const bool vertical_bar = states && atspi_state_set_contains(states.get(), ATSPI_STATE_VERTICAL);
    const ScrollAmount amount = vertical_bar ? vertical : horizontal;
    if (amount == ScrollAmount::kNoAmount) continue;
    Owned<AtspiValue> value{atspi_accessible_get_value_iface(child.get())};
    if (!value) continue;
    const double min = atspi_value_get_minimum_value(value.get(), &error);
    const double max = atspi_value_get_maximum_value(value.get(), &error);
    const double now = atspi_value_get_current_value(value.get(), &error);
    clear_error(error);
    const double span = max - min;
    double step = 0;
    switch (amount) {
      case ScrollAmount::kSmallIncrement: step = span / 20; break;
      case ScrollAmount::kSmallDecrement: step = -span / 20; break;
      case ScrollAmount::kLargeIncrement: step = span / 5; break;
      case ScrollAmount::kLargeDecrement: step = -span / 5; break;
      case ScrollAmount::kNoAmount: break;
    }
    const double next = std::clamp(now + step, min, max);
    if (!atspi_value_set_current_value(value.get(), next, &error) || error != nullptr) {
      std::string detail = call_detail(error);
      clear_error(error);
      return detail;
    }
    moved_any = true;
  }
  if (!moved_any) return std::string("The element has no scroll bar for that direction. (0x80004005)");
  return std::nullopt;
}

const DesktopAccessibility& desktop_accessibility() {
  static const AtspiDesktop kStandin;
  return current_or<const DesktopAccessibility>(kStandin);
}

bool value_looks_secret(const std::string& value) {
  const std::string lowered = ascii_lowercase(value);
  for (std::string_view word : {"password", "token=", "apikey", "secret", "bearer "})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

std::optional<std::string> summarize_element_value(const std::string& value, bool secret_field) {
  if (value.empty()) return std::nullopt;
  if (secret_field || value_looks_secret(value)) return std::string("redacted");
  const std::size_t chars = char_count(value);
  if (chars <= 16) return value;
  return fmt::format("text_length:{}", chars);
}

}  // namespace nuvra::platform

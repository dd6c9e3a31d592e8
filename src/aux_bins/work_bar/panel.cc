#include "aux_bins/work_bar/panel.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "aux_bins/work_bar/driver.h"

#include "aux_bins/work_bar/channel.h"
#include "aux_bins/work_bar/config.h"
#include "aux_bins/work_bar/quick_entry.h"
#include "aux_bins/work_bar/ui_state.h"
#include "platform/executable.h"
#include "platform/session_bus.h"
#include "platform/tray_icon/tray_icon.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/kept_threads.h"
#include "utils/text.h"

namespace nuvra::work_bar {

namespace {

constexpr int kWidth = 760;
constexpr int kHeight = 440;

GtkWidget* g_window = nullptr;
// Started by the user while no desktop ran.
bool g_lone = false;

// The panel's threads (the command listener, status refreshes, quick-entry jobs) are kept and
// joined at the program's end, so none still runs while the exit tears down what it uses.
// Never destroyed: the end joins them.
KeptThreads& panel_threads() {
  static auto* threads = new KeptThreads();
  return *threads;
}

void start_panel_thread(std::function<void()> body) {
  (void)panel_threads().start(std::move(body));
}

// The end, once the main loop has returned: the bridge calls and the listener are stopped and
// every kept thread joined. A driver request still waiting for the window thread is served
// meanwhile, so the listener serving it can end.
void join_panel_threads() {
  stop_bridge_calls();
  stop_command_listener();
  panel_threads().close_and_join([] {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

void set_rgb(cairo_t* cr, unsigned rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                       (rgb & 0xFF) / 255.0);
}
void fill(cairo_t* cr, int l, int t, int r, int b, unsigned rgb) {
  set_rgb(cr, rgb);
  cairo_rectangle(cr, l, t, r - l, b - t);
  cairo_fill(cr);
}
void use_font(cairo_t* cr, double size) {
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}
void text(cairo_t* cr, int x, int y, const std::string& s, unsigned rgb, double size = 13) {
  set_rgb(cr, rgb);
  use_font(cr, size);
  cairo_move_to(cr, x, y + 13);  // the point names the text's top-left corner
  cairo_show_text(cr, s.c_str());
}

// The notice in its dark pill on the footer. White text past the pill would stand on the light
// footer and could not be read, so the pill grows around a longer text within the panel, and
// only a text too wide even then is set smaller.
void notice_pill(cairo_t* cr, const std::string& notice) {
  constexpr int kLeft = 250, kRight = 510, kPad = 26, kMinX = 24, kMaxX = 736;
  double size = 13;
  auto width = [&] {
    use_font(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, notice.c_str(), &e);
    return static_cast<int>(std::ceil(std::max(e.x_advance, e.x_bearing + e.width)));
  };
  int w = width();
  while (w + 2 * kPad > kMaxX - kMinX && size > 8) {
    size -= 1;
    w = width();
  }
  int right = std::max(kRight, kLeft + kPad + w + kPad);
  int left = kLeft;
  if (right > kMaxX) {
    left = std::max(kMinX, left - (right - kMaxX));
    right = kMaxX;
  }
  fill(cr, left, 390, right, 426, 0x404448);
  cairo_save(cr);
  cairo_rectangle(cr, left, 390, right - left, 36);
  cairo_clip(cr);
  text(cr, left + kPad, 401, notice, 0xFFFFFF, size);
  cairo_restore(cr);
}

// The thumbnail of an image result, fitted into 96 x 58 at (48, 282); false when it cannot
// be drawn.
bool draw_thumbnail(cairo_t* cr, const std::string& path) {
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &bytes, &size, nullptr)) return false;
  auto image = image_codec::decode_rgba(
      {reinterpret_cast<const std::uint8_t*>(bytes), size},
      [](std::uint64_t w, std::uint64_t h) { return w * h <= 64ull * 1024 * 1024; });
  g_free(bytes);
  if (!image || image->width == 0 || image->height == 0) return false;
  const float s =
      std::min(96.0f / static_cast<float>(image->width), 58.0f / static_cast<float>(image->height));
  const int dw = std::max(1, static_cast<int>(std::round(image->width * s)));
  const int dh = std::max(1, static_cast<int>(std::round(image->height * s)));
  const int stride =
      cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(image->width));
  std::vector<unsigned char> bgra(static_cast<std::size_t>(stride) * image->height);
  for (std::uint32_t y = 0; y < image->height; ++y) {
    for (std::uint32_t x = 0; x < image->width; ++x) {
      const std::uint8_t* p = &image->pixels[(static_cast<std::size_t>(y) * image->width + x) * 4];
      unsigned char* q = &bgra[static_cast<std::size_t>(y) * stride + x * 4];
      const unsigned a = p[3];
      q[0] = static_cast<unsigned char>(p[2] * a / 255);
      q[1] = static_cast<unsigned char>(p[1] * a / 255);
      q[2] = static_cast<unsigned char>(p[0] * a / 255);
      q[3] = static_cast<unsigned char>(a);
    }
  }
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      bgra.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(image->width),
      static_cast<int>(image->height), stride);
  cairo_save(cr);
  cairo_translate(cr, 48 + (96 - dw) / 2, 282 + (58 - dh) / 2);
  cairo_scale(cr, static_cast<double>(dw) / image->width, static_cast<double>(dh) / image->height);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(surface);
  return true;
}

std::uint32_t bridge_dot_colour(BridgeDot dot) {
  switch (dot) {
    case BridgeDot::kReady:
      return 0x00C496;
    case BridgeDot::kWaiting:
      return 0xE0A100;
    case BridgeDot::kDown:
      break;
  }
  return 0xD64545;
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer) {
  WorkBarUiState s;
  {
    SharedUiState& shared = shared_ui_state();
    std::lock_guard lock(shared.mutex);
    s = shared.state;
  }
  fill(cr, 0, 0, kWidth, kHeight, 0xE9F3F5);
  fill(cr, 24, 24, 736, 92, 0xF8FCFC);
  text(cr, 48, 46, "Ask Nuvra or hand off work", 0x5C6268);
  text(cr, 636, 48, "Ask AI   Tab", 0x585F65);
  fill(cr, 24, 112, 736, 166, 0xF6FBFA);
  text(cr, 48, 126, "\xE2\x97\x8F", bridge_dot_colour(s.bridge_dot));
  text(cr, 72, 126, s.bridge_status, 0x585F65);
  text(cr, 456, 126, s.bridge_hint, 0x868E94);
  text(cr, 48, 156, s.access_summary, 0x767E84);
  fill(cr, 24, 176, 736, 230, 0xD8E2E4);
  text(cr, 48, 194, "\xE2\x86\xB3", 0x5C6268);
  if (s.input.empty()) {
    text(cr, 82, 194, "Ask, capture, run, or find work", 0x5E646A);
  } else if (s.input_selected) {
    // A selected line is shown as selected text is: light on a highlight as wide as the text.
    use_font(cr, 13);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.input.c_str(), &e);
    const int w = static_cast<int>(std::ceil(std::max(e.x_advance, e.x_bearing + e.width)));
    fill(cr, 80, 190, std::min(84 + w, 640), 214, 0x3584E4);
    text(cr, 82, 194, s.input, 0xFFFFFF);
  } else {
    text(cr, 82, 194, s.input, 0x1C2024);
  }
  text(cr, 656, 194, "Start", 0x585F65);
  int ys = 254;
  if (s.result) {
    const QuickEntryResult& r = *s.result;
    const bool image = r.kind == "image_asset" && r.image_path && !r.image_path->empty();
    const int b = image ? 354 : 326;
    fill(cr, 24, 248, 736, b, 0xF8FCFC);
    const int x = image ? 164 : 48;
    if (image && !draw_thumbnail(cr, *r.image_path)) text(cr, 72, 306, "image", 0x767E84);
    text(cr, x, 264, r.title, 0x1C2024);
    text(cr, 584, 264, r.kind, 0x5C6268);
    text(cr, x, 288, r.summary, 0x4A5258);
    text(cr, x, 310, r.detail, 0x767E84);
    text(cr, 442, image ? 332 : 310, r.actions, 0x585F65);
    ys = b + 18;
  }
  text(cr, 32, ys, "Suggestions", 0x5C6268);
  const int y0 = ys + 30;
  for (std::size_t i = 0; i < s.suggestions.size() && i < 3; ++i) {
    const int y = y0 + 34 * static_cast<int>(i);
    if (i == 0) fill(cr, 24, y0 - 8, 736, y0 + 26, 0xE2EBEC);
    text(cr, 48, y, s.suggestions[i].title, 0x1C2024);
    text(cr, 242, y, s.suggestions[i].detail, 0x5C6268);
    text(cr, 590, y, s.suggestions[i].badge, 0x5C6268);
    text(cr, 664, y, "Command", 0x5C6268);
  }
  fill(cr, 0, 382, 760, 440, 0xDEECEE);
  text(cr, 32, 404, "Send   Enter  |  Actions  Ctrl K", 0x262C32);
  text(cr, 510, 404, "Nuvra Work Bar", 0x585F65);
  if (s.notice) notice_pill(cr, *s.notice);
  return TRUE;
}

void repaint() {
  if (g_window) gtk_widget_queue_draw(g_window);
}

void show_operation();

void post_message(WindowMessage message) {
  auto* boxed = new WindowMessage(message);
  g_idle_add(
      [](gpointer data) -> gboolean {
        const WindowMessage m = *static_cast<WindowMessage*>(data);
        delete static_cast<WindowMessage*>(data);
        switch (m) {
          case WindowMessage::kShow:
            show_operation();
            break;
          case WindowMessage::kHide:
            if (g_window) gtk_widget_hide(g_window);
            break;
          case WindowMessage::kQuit:
            if (g_window) gtk_widget_destroy(g_window);
            break;
          case WindowMessage::kRefresh:
            repaint();
            break;
        }
        return G_SOURCE_REMOVE;
      },
      boxed);
}

void show_operation() {
  if (!g_window) return;
  gtk_widget_show_all(g_window);
  gtk_window_present(GTK_WINDOW(g_window));
  repaint();
  std::string url;
  {
    SharedUiState& shared = shared_ui_state();
    std::lock_guard lock(shared.mutex);
    url = shared.state.bridge_url;
  }
  start_panel_thread([url] { refresh_bridge_status(url, WindowPoster(post_message)); });
}

// Runs one accessibility request of the driver on the window thread and waits for its reply.
std::string run_driver_on_window_thread(std::string_view kind, const boost::json::value& payload) {
  struct Call {
    std::string kind;
    boost::json::value payload;
    std::string reply;
    bool done = false;
    std::mutex mutex;
    std::condition_variable cv;
  } call{std::string(kind), payload, {}, false, {}, {}};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        std::string reply = handle_driver_request(c->kind, c->payload);
        std::lock_guard lock(c->mutex);
        c->reply = std::move(reply);
        c->done = true;
        c->cv.notify_one();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mutex);
  call.cv.wait(lock, [&] { return call.done; });
  return call.reply;
}

void handle_outcome(const KeyOutcome& outcome) {
  switch (outcome.next) {
    case PanelAfterKey::kRepaint:
      repaint();
      break;
    case PanelAfterKey::kHide:
      gtk_widget_hide(g_window);
      break;
    case PanelAfterKey::kSubmitHandoff: {
      const bool opened = open_desktop_handoff(outcome.text);
      finish_panel_handoff(opened);
      if (opened) {
        gtk_widget_hide(g_window);
        // The desktop the hand-off reached starts a work bar of its own; a bar started while
        // none ran then ends, so the user has one.
        if (g_lone) {
          start_panel_thread([] { quit_once_a_desktop_listens(WindowPoster(post_message)); });
        }
      } else
        gtk_widget_show_all(g_window);
      repaint();
      break;
    }
    case PanelAfterKey::kStartJob:
      repaint();
      start_panel_thread([text = outcome.text, url = outcome.bridge_url] {
        run_quick_entry_job(text, url, WindowPoster(post_message));
      });
      break;
  }
}

// The clipboard's text arrives later, on the window thread.
void request_paste() {
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer) {
        if (text != nullptr) paste_into_panel(text);
        repaint();
      },
      nullptr);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  char16_t unit = 0;
  switch (event->keyval) {
    case GDK_KEY_BackSpace:
      unit = 8;
      break;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      unit = 13;
      break;
    case GDK_KEY_Escape:
      unit = 27;
      break;
    case GDK_KEY_Tab:
      unit = 9;
      break;
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert:
      if ((event->state & GDK_SHIFT_MASK) != 0 && (event->state & GDK_CONTROL_MASK) == 0) {
        request_paste();
        return TRUE;
      }
      return FALSE;
    default: {
      if (event->state & GDK_CONTROL_MASK) {
        // Ctrl+A and Ctrl+V do what they do in any line of text; other Ctrl chords are control
        // characters: nothing typed.
        const guint key = gdk_keyval_to_lower(event->keyval);
        if (key == GDK_KEY_a) {
          select_panel_input();
        } else if (key == GDK_KEY_v) {
          request_paste();
          return TRUE;
        }
        repaint();
        return TRUE;
      }
      const guint32 c = gdk_keyval_to_unicode(event->keyval);
      if (c == 0) return FALSE;     // a modifier or another key without a character
      if (c > 0xFFFF) return TRUE;  // outside the first plane: nothing typed
      unit = static_cast<char16_t>(c);
    }
  }
  handle_outcome(apply_panel_char(unit));
  return TRUE;
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_widget_hide(w);  // closing hides; only "quit" destroys
  return TRUE;
}

// The application's icon, as the desktop's own tray icon shows it, from the resources beside
// the program; a theme's icon only where they are missing.
platform::TrayIconOptions work_bar_tray_options() {
  platform::TrayIconOptions options{
      .id = "nuvra-work-bar", .title = "Nuvra Work Bar", .icon_name = "applications-system"};
  if (auto program = platform::current_executable_path()) {
    const std::filesystem::path icon = program->parent_path() / "resources" / "icons" / "nuvra.png";
    std::error_code ec;
    if (std::filesystem::is_regular_file(icon, ec)) {
      options.icon_name = icon.stem().string();
      options.icon_folder = icon.parent_path().string();
    }
  }
  return options;
}

}  // namespace

std::optional<int> panel_left_edge(int screen_width) {
  if (screen_width >= kWidth + 1) return (screen_width - kWidth) / 2;
  return std::nullopt;
}

KeyOutcome apply_panel_char(char16_t unit) {
  SharedUiState& shared = shared_ui_state();
  std::lock_guard lock(shared.mutex);
  WorkBarUiState& s = shared.state;
  KeyOutcome out;
  // A selected line goes as a whole with the next character or Backspace; any other key only
  // ends the selection.
  const bool replace = std::exchange(s.input_selected, false);
  if (replace && (unit == 8 || (unit >= 32 && (unit < 0xD800 || unit > 0xDFFF)))) {
    s.input.clear();
    s.notice.reset();
    s.result.reset();
    if (unit == 8) return out;
  }
  if (unit == 8) {
    if (!s.input.empty()) {
      std::size_t cut = s.input.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(s.input[cut]) & 0xC0) == 0x80) --cut;
      s.input.erase(cut);
    }
    s.notice.reset();
    s.result.reset();
    return out;
  }
  if (unit == 27) {
    out.next = PanelAfterKey::kHide;
    return out;
  }
  if (unit == 13) {
    const std::string t(trim(s.input));
    if (t.empty()) {
      s.notice = "Type a prompt or /capture text";
      return out;
    }
    s.notice = "Working with Nuvra bridge";
    s.result.reset();
    out.text = t;
    out.bridge_url = s.bridge_url;
    out.next = parse_quick_entry_command(t).kind == QuickEntryCommand::Kind::kAsk
                   ? PanelAfterKey::kSubmitHandoff
                   : PanelAfterKey::kStartJob;
    if (out.next == PanelAfterKey::kSubmitHandoff) {
      const QuickEntryCommand c = parse_quick_entry_command(t);
      out.text = c.text;
    }
    return out;
  }
  if (unit < 32) return out;
  if (unit >= 0xD800 && unit <= 0xDFFF) return out;
  append_utf8(s.input, unit);
  s.notice.reset();
  s.result.reset();
  return out;
}

void select_panel_input() {
  SharedUiState& shared = shared_ui_state();
  std::lock_guard lock(shared.mutex);
  shared.state.input_selected = !shared.state.input.empty();
}

void paste_into_panel(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r' || c == '\t') {
      line += ' ';
    } else if (c >= 0x20 && c != 0x7F) {
      line += static_cast<char>(c);
    }
  }
  if (line.empty()) return;
  SharedUiState& shared = shared_ui_state();
  std::lock_guard lock(shared.mutex);
  WorkBarUiState& s = shared.state;
  if (std::exchange(s.input_selected, false)) s.input.clear();
  s.input += line;
  s.notice.reset();
  s.result.reset();
}

void finish_panel_handoff(bool opened) {
  SharedUiState& shared = shared_ui_state();
  std::lock_guard lock(shared.mutex);
  if (opened) {
    shared.state.notice.reset();
    shared.state.input.clear();
  } else {
    shared.state.notice = "Could not open Nuvra Desktop. Your text is kept; press Enter to retry.";
  }
}

std::optional<std::string> run_work_bar_window(WorkBarConfig config, bool show) {
  {
    SharedUiState& shared = shared_ui_state();
    std::lock_guard lock(shared.mutex);
    shared.state.bridge_url = config.bridge_url;
  }
  g_lone = !config.started_by_nuvra && !desktop_instance_listening();
  // The panel is not offered to accessibility clients: the driver in this process is one,
  // and a bridge here would answer its own queries on the window thread.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  platform::keep_from_starting_a_session_bus();
  if (!gtk_init_check(nullptr, nullptr)) return std::string("CreateWindowExW failed");
  g_window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_title(GTK_WINDOW(g_window), "Nuvra Work Bar");
  gtk_window_set_default_size(GTK_WINDOW(g_window), kWidth, kHeight);
  gtk_widget_set_size_request(g_window, kWidth, kHeight);
  gtk_window_set_keep_above(GTK_WINDOW(g_window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(g_window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(g_window), FALSE);
  int width = 0;
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle geometry;
      gdk_monitor_get_geometry(monitor, &geometry);
      width = geometry.width;
    }
  }
  gtk_window_move(GTK_WINDOW(g_window), panel_left_edge(width).value_or(0), 96);
  gtk_widget_set_can_focus(g_window, TRUE);
  gtk_widget_add_events(g_window, GDK_KEY_PRESS_MASK);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(g_window), area);
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect(g_window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(g_window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(g_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_window = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);
  // The tray icon has no menu: a left click, on its release, shows the panel; nothing else
  // does anything.
  auto tray = std::make_unique<platform::TrayIcon>(
      work_bar_tray_options(), [](const platform::TrayClick& click) {
        if (click.button == platform::TrayButton::kLeft && click.press == platform::TrayPress::kUp)
          show_operation();
      });
  set_accessibility_driver_runner(run_driver_on_window_thread);
  start_panel_thread(
      [addr = config.ipc_addr] { run_command_listener(addr, WindowPoster(post_message)); });
  if (show) show_operation();
  gtk_main();
  tray.reset();
  join_panel_threads();
  return std::nullopt;
}

}  // namespace nuvra::work_bar

/*
 * Loads and saves the desktop's background settings as JSON and keeps process-wide copies of them
 * and of the shortcut status behind one mutex. A read goes from a metadata check through the text
 * and a UTF-8 check to the parser. Reading and writing the file leave the cached copy alone, so a
 * caller must store new settings there itself before the tray label can reflect them.
 */
#include "desktop_lifecycle/background_settings.h"

#include <mutex>
#include <system_error>

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace fs = std::filesystem;

namespace {

// An empty optional means nothing was stored yet, and the getters then return the defaults.
struct Caches {
  std::mutex mutex;
  std::optional<DesktopBackgroundSettings> settings;
  std::optional<GlobalShortcutStatus> status;
};

Caches& caches() {
  static Caches c;
  return c;
}

}  // namespace

fs::path desktop_background_settings_path() {
  return storage_plane::state_dir() / "desktop" / "desktop-background.json";
}

Result<DesktopBackgroundSettings> parse_desktop_background_settings(std::string_view text) {
  auto parsed = from_json_text<DesktopBackgroundSettings>(text);
  if (!parsed) return fail("failed to parse desktop background settings: {}", parsed.error());
  return parsed;
}

Result<DesktopBackgroundSettings> read_desktop_background_settings() {
  const fs::path path = desktop_background_settings_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  // Any metadata error gives the defaults, but a failure to read the contents afterwards is
  // reported.
  if (ec) return DesktopBackgroundSettings{};
  auto text = storage::read_file_if_exists(path);
  // The outer result carries a read error, the inner optional a missing file.
  if (!text) return fail("failed to read desktop background settings: {}", text.error());
  // Gone between the two looks: as if it had never been there.
  if (!*text) return DesktopBackgroundSettings{};
  // Checked before parsing so that bad bytes are reported as a read failure, not as a parse
  // failure.
  if (!is_valid_utf8(**text)) {
    return fail("failed to read desktop background settings: stream did not contain valid UTF-8");
  }
  return parse_desktop_background_settings(**text);
}

std::string serialize_desktop_background_settings(const DesktopBackgroundSettings& settings) {
  return to_json_text(settings, json::Style::kPretty);
}

Status write_desktop_background_settings(const DesktopBackgroundSettings& settings) {
  const fs::path path = desktop_background_settings_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The error code is tested, not the return value, which is also false when the folder already
  // exists.
  if (ec) return fail("failed to create Nuvra settings directory: {}", ec.message());
  if (Status written =
          storage::write_file_atomic(path, serialize_desktop_background_settings(settings));
      !written) {
    return fail("failed to write desktop background settings: {}", written.error());
  }
  return ok();
}

DesktopBackgroundSettings cached_desktop_background_settings() {
  std::lock_guard lock(caches().mutex);
  // The copy is made before the lock is released.
  return caches().settings.value_or(DesktopBackgroundSettings{});
}

void set_cached_desktop_background_settings(const DesktopBackgroundSettings& settings) {
  std::lock_guard lock(caches().mutex);
  caches().settings = settings;
}

GlobalShortcutStatus cached_global_shortcut_status() {
  std::lock_guard lock(caches().mutex);
  return caches().status.value_or(GlobalShortcutStatus{});
}

void set_cached_global_shortcut_status(const GlobalShortcutStatus& status) {
  std::lock_guard lock(caches().mutex);
  caches().status = status;
}

void reset_desktop_background_caches() {
  std::lock_guard lock(caches().mutex);
  caches().settings.reset();
  caches().status.reset();
}

namespace {

bool present(const std::optional<std::string>& text) { return text && !is_blank(*text); }

std::string with(std::string_view label, const std::string& value) {
  return std::string(label) + " \u00b7 " + value;
}

}  // namespace

// The first matching state wins: disabled, conflict, registered, not ready. A conflict with a
// blank error and the shortcut Ctrl+Shift+Space gives the conflict label, the dot and that
// shortcut.
std::string quick_entry_shortcut_label(const QuickEntryStatusLabels& labels,
                                       const DesktopBackgroundSettings& settings,
                                       const GlobalShortcutStatus& status) {
  if (!settings.quick_entry_enabled) return std::string(labels.disabled);
  if (status.conflict) {
    if (present(status.error)) return with(labels.conflict, *status.error);
    if (present(status.shortcut)) return with(labels.conflict, *status.shortcut);
    return std::string(labels.conflict);
  }
  if (status.registered) {
    if (present(status.shortcut)) return with(labels.ready, *status.shortcut);
    return std::string(labels.ready);
  }
  // Only an error is added here; the shortcut is not shown while it is unregistered.
  if (present(status.error)) return with(labels.not_ready, *status.error);
  return std::string(labels.not_ready);
}

std::string quick_entry_shortcut_label(const QuickEntryStatusLabels& labels) {
  // The two getters lock one after the other, so a change in between can pair older settings with
  // a newer status or the reverse.
  return quick_entry_shortcut_label(labels, cached_desktop_background_settings(),
                                    cached_global_shortcut_status());
}

}  // namespace nuvra::desktop_lifecycle

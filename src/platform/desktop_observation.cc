#include "platform/desktop_observation.h"

#include <filesystem>
#include <utility>

#include "platform/foreground_window.h"
#include "utils/time.h"

namespace nuvra::platform {

namespace {

constexpr std::pair<std::string_view, std::string_view> kPrograms[] = {
    {"brave", "browser"},           {"brave-browser", "browser"},
    {"chrome", "browser"},          {"chromium", "browser"},
    {"chromium-browser", "browser"}, {"epiphany", "browser"},
    {"firefox", "browser"},         {"firefox-esr", "browser"},
    {"msedge", "browser"},          {"opera", "browser"},
    {"vivaldi-bin", "browser"},     {"code", "editor"},
    {"codium", "editor"},           {"emacs", "editor"},
    {"gedit", "editor"},            {"gnome-text-editor", "editor"},
    {"gvim", "editor"},             {"kate", "editor"},
    {"mousepad", "editor"},         {"sublime_text", "editor"},
    {"zed", "editor"},              {"alacritty", "terminal"},
    {"foot", "terminal"},           {"gnome-terminal-server", "terminal"},
    {"kitty", "terminal"},          {"konsole", "terminal"},
    {"terminator", "terminal"},     {"tilix", "terminal"},
    {"urxvt", "terminal"},          {"wezterm-gui", "terminal"},
    {"xfce4-terminal", "terminal"}, {"xterm", "terminal"},
    {"caja", "finder"},             {"dolphin", "finder"},
    {"nautilus", "finder"},         {"nemo", "finder"},
    {"pcmanfm", "finder"},          {"thunar", "finder"},
    {"evolution", "mail"},          {"geary", "mail"},
    {"kmail", "mail"},              {"thunderbird", "mail"},
};

}  // namespace

std::string desktop_surface_of(std::string_view program) {
  for (const auto& [name, surface] : kPrograms) {
    if (name == program) return std::string(surface);
  }
  return "unknown";
}

Result<DesktopObservation> query_desktop_observation() {
  const std::optional<ForegroundWindow> window = foreground_windows().foreground();
  if (!window) return fail("no foreground window");
  DesktopObservation o;
  if (window->image_path) {
    const std::string program = std::filesystem::path(*window->image_path).filename().string();
    if (!program.empty()) o.foreground_app = program;
  }
  o.foreground_window_title = window->title;
  o.active_surface = desktop_surface_of(o.foreground_app.value_or(""));
  o.captured_at = now_rfc3339();
  o.evidence_policy = "metadata_only";
  return o;
}

}  // namespace nuvra::platform

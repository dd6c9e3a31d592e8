// An icon in the desktop's notification area that reports its clicks: a StatusNotifierItem on
// the session bus while a tray host watches for one (its menu exported as a DBus menu), else an
// icon in the X11 system tray. Both GTK programs with a tray use it, on their GTK main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace nuvra::platform {

enum class TrayButton { kLeft, kMiddle, kRight };
enum class TrayPress { kDown, kUp, kDouble };

struct TrayClick {
  TrayButton button = TrayButton::kLeft;
  TrayPress press = TrayPress::kUp;
};

struct TrayIconOptions {
  // The item's id on the bus; the same for every start of the program.
  std::string id;
  // Title and tool tip.
  std::string title;
  // An icon name, looked up in `icon_folder` when that is given, else in the icon theme. Empty:
  // no image.
  std::string icon_name;
  std::string icon_folder;
  // Whether a left click opens the menu rather than being reported.
  bool menu_on_left_click = false;
};

class TrayIcon {
 public:
  using ClickHandler = std::function<void(const TrayClick& click)>;

  // Shown at once; `on_click` is called on the main thread for every click on the icon
  // itself (a StatusNotifierItem's Activate is a left click released, SecondaryActivate a
  // middle one).
  TrayIcon(TrayIconOptions options, ClickHandler on_click);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The menu a right click (or the host's menu) shows; null for none. A reference is kept.
  void set_menu(GtkMenu* menu);
  // Hidden stays registered with the host, as "Passive".
  void set_visible(bool visible);

  // Whether a tray host took the item on the bus (else the icon is in the X11 tray, if one).
  bool on_bus() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nuvra::platform

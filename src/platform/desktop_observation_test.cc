// Tests for the desktop observation built from the focused window.
#include "platform/desktop_observation.h"

#include <optional>

#include <gtest/gtest.h>

#include "platform/foreground_window.h"
#include "platform/override.h"
#include "utils/time.h"

namespace nuvra::platform {
namespace {

class FixedForeground : public ForegroundWindows {
 public:
  explicit FixedForeground(std::optional<ForegroundWindow> window) : window_(std::move(window)) {}
  std::optional<ForegroundWindow> foreground() const override { return window_; }

 private:
  std::optional<ForegroundWindow> window_;
};

TEST(DesktopObservationTest, NamesTheProgramItsSurfaceAndTheTitle) {
  struct Case {
    const char* name;
    std::optional<std::string> image;
    std::optional<std::string> title;
    std::optional<std::string> app;
    std::string surface;
  };
  const Case cases[] = {
      {"browser", "/usr/lib/firefox-esr/firefox-esr", "News - Firefox", "firefox-esr", "browser"},
      {"terminal", "/usr/libexec/gnome-terminal-server", "~/src", "gnome-terminal-server",
       "terminal"},
      {"editor", "/usr/share/code/code", "main.cc - Code", "code", "editor"},
      {"file manager", "/usr/bin/nautilus", std::nullopt, "nautilus", "finder"},
      {"mail", "/usr/lib/thunderbird/thunderbird", "Inbox", "thunderbird", "mail"},
      {"names are exact", "/usr/bin/Firefox", "x", "Firefox", "unknown"},
      {"other program", "/usr/bin/gimp", "Untitled", "gimp", "unknown"},
      {"unreadable executable", std::nullopt, "Untitled", std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedForeground fake(ForegroundWindow{c.title, 7, c.image, std::nullopt});
    ScopedOverride<const ForegroundWindows> installed(fake);
    const Result<DesktopObservation> o = query_desktop_observation();
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->foreground_app, c.app);
    EXPECT_EQ(o->foreground_bundle_id, std::nullopt);
    EXPECT_EQ(o->foreground_window_title, c.title);
    EXPECT_EQ(o->active_surface, c.surface);
    EXPECT_TRUE(o->selected_files.empty());
    EXPECT_EQ(o->evidence_policy, "metadata_only");
    EXPECT_TRUE(parse_rfc3339(o->captured_at)) << o->captured_at;
  }
}

TEST(DesktopObservationTest, NoFocusedWindowIsNoObservation) {
  FixedForeground fake(std::nullopt);
  ScopedOverride<const ForegroundWindows> installed(fake);
  const Result<DesktopObservation> o = query_desktop_observation();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "no foreground window");
}

}  // namespace
}  // namespace nuvra::platform

// Which window a boundary follows, for each mode and each set of windows its process shows,
// and what element and coordinate actions then use.
#include "commands/computer_use/target_window.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/computer_use/foreground_test_fake.h"
#include "platform/override.h"

namespace nuvra::commands::computer_use {
namespace {

namespace caps = domain::workflow_capabilities;
using platform::ForegroundWindowRect;

constexpr std::uint32_t kPid = 4100;

caps::ComputerUseInteractionBoundary boundary(std::string mode, std::optional<std::int64_t> pid,
                                              bool with_rect = true) {
  caps::ComputerUseInteractionBoundary b;
  b.session_id = "cus-1";
  b.mode = std::move(mode);
  b.app_name = "gedit";
  b.target_pid = pid;
  if (with_rect) b.rect = caps::ComputerUseBoundaryRect{100, 50, 800, 600};
  return b;
}

TEST(TargetWindowTest, KindsOfResolutionAndWhatActionsUse) {
  FakeForeground windows;
  platform::ScopedOverride<const platform::ForegroundWindows> use{windows};
  const caps::ComputerUseBoundaryRect rect{100, 50, 800, 600};
  struct Case {
    const char* name;
    caps::ComputerUseInteractionBoundary boundary;
    std::vector<ForegroundWindowRect> frames;
    TargetWindowKind kind;
    std::optional<caps::ComputerUseBoundaryRect> element_rect;  // what element actions use
    std::optional<caps::ComputerUseBoundaryRect> coordinate_rect;  // none: refused as resized
  };
  const std::vector<Case> cases = {
      {"rect mode", boundary("target_rect", kPid), {{300, 200, 800, 600}},
       TargetWindowKind::kNotApplicable, rect, rect},
      {"program surface", boundary("nuvra_surface", kPid), {{300, 200, 800, 600}},
       TargetWindowKind::kNotApplicable, rect, rect},
      {"no rect", boundary("target_window", kPid, false), {{300, 200, 800, 600}},
       TargetWindowKind::kNotApplicable, std::nullopt, std::nullopt},
      {"no process", boundary("target_window", std::nullopt), {{300, 200, 800, 600}},
       TargetWindowKind::kNotApplicable, rect, rect},
      {"own process", boundary("target_app", ::getpid()), {{300, 200, 800, 600}},
       TargetWindowKind::kNotApplicable, rect, rect},
      {"moved, 2 wider", boundary("target_window", kPid), {{300, 200, 802, 598}},
       TargetWindowKind::kSameSizeWindow, caps::ComputerUseBoundaryRect{300, 200, 802, 598},
       caps::ComputerUseBoundaryRect{300, 200, 802, 598}},
      {"3 wider", boundary("target_app", kPid), {{300, 200, 803, 600}},
       TargetWindowKind::kResizedOnlyWindow, caps::ComputerUseBoundaryRect{300, 200, 803, 600},
       std::nullopt},
      {"one of the size among others", boundary("target_app", kPid),
       {{0, 0, 200, 100}, {10, 20, 800, 600}}, TargetWindowKind::kSameSizeWindow,
       caps::ComputerUseBoundaryRect{10, 20, 800, 600}, caps::ComputerUseBoundaryRect{10, 20, 800, 600}},
      {"two of the size", boundary("target_app", kPid), {{0, 0, 800, 600}, {10, 20, 800, 600}},
       TargetWindowKind::kAmbiguous, rect, rect},
      {"two of other sizes", boundary("target_app", kPid), {{0, 0, 200, 100}, {10, 20, 300, 300}},
       TargetWindowKind::kAmbiguous, rect, rect},
      {"no window", boundary("target_window", kPid), {}, TargetWindowKind::kNoWindow, rect, rect},
  };
  for (const Case& c : cases) {
    windows.set_process_windows(kPid, c.frames);
    windows.set_process_windows(static_cast<std::uint32_t>(::getpid()), c.frames);
    const TargetWindowResolution r = resolve_target_window(c.boundary);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(resolve_session_boundary(c.boundary).rect, c.element_rect) << c.name;
    const auto coordinate = boundary_for_coordinate_action(c.boundary);
    if (c.kind == TargetWindowKind::kResizedOnlyWindow) {
      EXPECT_EQ(coordinate, std::unexpected(std::string("target_window_resized"))) << c.name;
    } else {
      ASSERT_TRUE(coordinate) << c.name;
      EXPECT_EQ(coordinate->rect, c.coordinate_rect) << c.name;
      // Only the rect ever changes.
      EXPECT_EQ(with_window_rect(*coordinate, rect), with_window_rect(c.boundary, rect)) << c.name;
    }
  }
}

}  // namespace
}  // namespace nuvra::commands::computer_use

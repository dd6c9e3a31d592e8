// A target window's picture as a PNG file in the per-user temporary folder; the reply names
// the file and never carries pixels.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "aux_bins/work_bar/actions.h"
#include "platform/private_files.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/text.h"

namespace nuvra::work_bar {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKind = "desktop.screenshot.capture";
constexpr std::uint64_t kMaxPixels = 8000000;

std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string screenshot_label(std::string_view token) {
  std::string label;
  for (char c : token) {
    if (label.size() >= 32) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
      label.push_back(c);
  }
  return label.empty() ? "window" : label;
}

// A folder of the temporary tree that only this user can open. The temporary folder may be
// shared by every user, so a folder found there must be a real folder of ours.
Status ensure_own_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("could not create {}: {}", folder.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return fail("could not inspect {}: {}", folder.string(), std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", folder.string());
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another user", folder.string());
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail("could not restrict {}: {}", folder.string(), std::strerror(errno));
  }
  return ok();
}

}  // namespace

Status ensure_private_screenshot_folder(const fs::path& path) {
  NUVRA_TRY(ensure_own_folder(path.parent_path().parent_path()));
  return ensure_own_folder(path.parent_path());
}

Status save_private_screenshot(const fs::path& path, std::string_view png) {
  // Written under a temporary name of its own and renamed, so a reader never sees half a
  // picture; the file is the user's alone from its first byte.
  return platform::write_private_file_atomic(path, png);
}

fs::path screenshot_file_path(const TargetWindow& target) {
  const std::string label = screenshot_label(window_title_token(target.title));
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "Nuvra" / "work-bar-screenshots" /
         ("nuvra-window-" + std::to_string(target.process_id) + "-" + label + "-" +
          std::to_string(unix_millis()) + ".png");
}

DriverReceipt capture_target_window_screenshot(const bj::value& arguments) {
  auto target = resolve_screenshot_target_window(arguments);
  if (!target)
    return blocked_receipt(kKind, "window_not_found",
                           "Windows Work Bar could not resolve a target window for screenshot "
                           "capture.");
  if (target->hwnd == 0 || !platform::is_window(target->hwnd))
    return blocked_receipt(kKind, "target_not_matched",
                           "Windows Work Bar screenshot target window is no longer available.");
  if (!target->rect)
    return blocked_receipt(kKind, "target_rect_unavailable",
                           "Windows Work Bar screenshot target has no resolved window rectangle.");
  const platform::ScreenRect rect = *target->rect;
  if (rect.width < 2 || rect.height < 2)
    return blocked_receipt(kKind, "target_rect_unavailable",
                           "Windows Work Bar screenshot target window rectangle is too small.");
  if (static_cast<std::uint64_t>(rect.width) * static_cast<std::uint64_t>(rect.height) > kMaxPixels)
    return blocked_receipt(kKind, "screenshot_too_large",
                           "Windows Work Bar screenshot target exceeds the bounded capture limit.");
  auto image = platform::capture_screen_rect(rect);
  if (!image)
    return blocked_receipt(kKind, "screenshot_capture_failed",
                           "Windows Work Bar could not capture the target window bitmap.");
  if (image->pixels.size() <
      static_cast<std::size_t>(image->width) * image->height * 4)
    return blocked_receipt(kKind, "screenshot_encode_failed",
                           "Windows Work Bar could not create an RGBA screenshot buffer.");
  const fs::path path = screenshot_file_path(*target);
  if (Status folder = ensure_private_screenshot_folder(path); !folder)
    return blocked_receipt(
        kKind, "screenshot_write_failed",
        "Windows Work Bar could not create screenshot directory: " + folder.error().text());
  auto png = image_codec::encode_png(*image);
  if (!png)
    return blocked_receipt(kKind, "screenshot_write_failed",
                           "Windows Work Bar could not write screenshot PNG: " + png.error().text());
  if (Status saved = save_private_screenshot(
          path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
      !saved)
    return blocked_receipt(
        kKind, "screenshot_write_failed",
        "Windows Work Bar could not write screenshot PNG: " + saved.error().text());
  std::error_code ec;
  const std::uint64_t bytes = fs::file_size(path, ec);
  const std::string file_path = utf8_lossy(path.string());
  DriverReceipt r = receipt_base(true, "captured");
  r["screenshot"] = bj::object{{"kind", "target_window_png"},
                               {"strategy", "gdi_target_window_blt"},
                               {"filePath", file_path},
                               {"width", rect.width},
                               {"height", rect.height},
                               {"byteCount", ec ? 0 : bytes},
                               {"targetWindow", target_window_summary(*target)},
                               {"rawPayloadPrivate", true},
                               {"occlusionSensitive", true}};
  r["receipt"] = action_receipt({.target_matched = true,
                                 .hit_test_passed = true,
                                 .action_performed = false,
                                 .verified = true,
                                 .strategy = "target_window_screenshot_capture",
                                 .target_summary = std::string(kKind),
                                 .post_observation_ref = file_path});
  return r;
}

}  // namespace nuvra::work_bar

/*
 * Finds the Android SDK, its emulator and the configured AVDs, and starts one AVD on approval. The
 * inspection picks an SDK folder from the environment, asks the emulator binary for its AVD names,
 * checks each AVD's config against the image folders on disk, and condenses the result into a
 * report with one status and a list of missing parts. Starting runs the same inspection first and
 * goes on only from the status "ready", then rewrites that report with the outcome. No state is
 * kept between calls, so each report reflects the disk and environment at that moment.
 */
#include "commands/process/android_emulator.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/environment.h"
#include "platform/process.h"
#include "tool_launch/extended_path.h"
#include "utils/listing_text.h"
#include "utils/text.h"

namespace nuvra::commands::process {
namespace {

namespace fs = std::filesystem;

// The emulator answers -list-avds at once; a hung one must not hold the blocking pool forever.
constexpr std::chrono::seconds kListTimeout{20};

// The first variable that yields a value decides, even if its folder does not exist; there is no
// fallback to the next one. The caller checks the folder and reports it as missing.
std::optional<fs::path> sdk_folder() {
  if (auto root = platform::env_text("ANDROID_SDK_ROOT")) return fs::path(*root);
  if (auto home = platform::env_text("ANDROID_HOME")) return fs::path(*home);
  if (auto home = platform::env_text("HOME"))
    return fs::path(*home) / "Library" / "Android" / "sdk";
  return std::nullopt;
}

// ANDROID_AVD_HOME names the AVD folder itself, while ANDROID_USER_HOME names its parent and so
// gets "avd" appended.
fs::path avd_home() {
  if (auto dir = platform::env_text("ANDROID_AVD_HOME")) return fs::path(*dir);
  if (auto dir = platform::env_text("ANDROID_USER_HOME")) return fs::path(*dir) / "avd";
  return fs::path(platform::env_text("HOME").value_or("")) / ".android" / "avd";
}

// The system image folders an AVD's config.ini names; none known when it cannot be read.
std::vector<std::string> avd_image_dirs(std::string_view name) {
  std::vector<std::string> dirs;
  std::ifstream config(avd_home() / (std::string(name) + ".avd") / "config.ini");
  std::string line;
  while (std::getline(config, line)) {
    const std::string_view text = trim(line);
    // Keys carry a numeric suffix and may occur more than once. A line "image.sysdir.1 =
    // system-images/x/" gives "system-images/x/", which the caller joins to the SDK folder.
    if (!text.starts_with("image.sysdir.")) continue;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view dir = trim(text.substr(eq + 1));
    if (!dir.empty()) dirs.emplace_back(dir);
  }
  return dirs;
}

// Both variables are set to the one chosen folder, so the emulator works with the SDK that was
// inspected even where the program's own two variables disagree.
std::map<std::string, std::optional<std::string>> emulator_env(const std::optional<fs::path>& sdk) {
  std::map<std::string, std::optional<std::string>> env{
      {"PATH", tool_launch::get_shell_extended_path()}};
  if (sdk) {
    env["ANDROID_SDK_ROOT"] = sdk->string();
    env["ANDROID_HOME"] = sdk->string();
  }
  return env;
}

// Names the emulator lists; its log lines ("INFO    | ...") are no names.
std::vector<std::string> list_avds(const fs::path& emulator, const fs::path& sdk) {
  platform::SpawnRequest request;
  request.program = emulator.string();
  request.args = {"-list-avds"};
  request.env = emulator_env(sdk);
  auto run = platform::run_captured(request, kListTimeout);
  std::vector<std::string> names;
  // A run without a result counts as no AVDs, so the report then lists "avd" as missing instead of
  // carrying an error.
  if (!run) return names;
  std::size_t start = 0;
  const std::string& out = run->out;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // The last line may lack a newline: `end` becomes the size, `start` then passes it and the
    // loop stops.
    if (end == std::string::npos) end = out.size();
    const std::string_view line = trim(std::string_view(out).substr(start, end - start));
    // "Pixel_7" passes, while "INFO    | text" fails on its spaces and bar. An AVD name with a
    // blank in it would be dropped too.
    const bool name_like = !line.empty() && std::ranges::none_of(line, [](char c) {
      return c == ' ' || c == '\t' || c == '|';
    });
    if (name_like && std::ranges::find(names, line) == names.end()) names.emplace_back(line);
    start = end + 1;
  }
  return names;
}

void add_missing(AndroidEmulatorReport& report, std::string_view part) {
  if (std::ranges::find(report.missing, part) == report.missing.end()) {
    report.missing.emplace_back(part);
  }
}

}  // namespace

AndroidEmulatorReport inspect_android_emulator(const std::optional<std::string>& requested_avd) {
  AndroidEmulatorReport report;
  // Reported as found in the environment, next to `sdk_root`, which holds the folder actually
  // chosen.
  report.android_home = platform::env_raw_text("ANDROID_HOME");
  report.android_sdk_root = platform::env_raw_text("ANDROID_SDK_ROOT");
  const std::optional<fs::path> sdk = sdk_folder();
  const bool sdk_present = sdk && path_exists(*sdk);
  bool emulator_present = false;
  bool images_present = false;
  if (sdk) {
    report.sdk_root = sdk->string();
    const fs::path emulator = *sdk / "emulator" / platform::host_executable_name("emulator");
    // Filled in even when no file is there, so the report shows where the emulator was expected.
    // Its presence is told by `missing` and the status.
    report.emulator_path = emulator.string();
    emulator_present = sdk_present && path_exists(emulator);
    images_present = sdk_present && path_exists(*sdk / "system-images");
    if (emulator_present) {
      for (std::string& name : list_avds(emulator, *sdk)) {
        const std::vector<std::string> dirs = avd_image_dirs(name);
        // An image counts as missing only when the config names folders and none of them exists.
        // With two named and one present the AVD is available; an unreadable config names none and
        // leaves it available as well.
        const bool image_missing = !dirs.empty() && std::ranges::none_of(dirs, [&](auto& d) {
          return path_exists(*sdk / d);
        });
        report.avds.push_back({.name = std::move(name),
                               .available = !image_missing,
                               .missing_system_image = image_missing});
      }
    }
  }
  // These tests are independent, so the list can hold several parts: without an SDK folder all
  // four are added, because the other three checks depend on it.
  if (!sdk_present) add_missing(report, "android-sdk");
  if (!emulator_present) add_missing(report, "emulator");
  if (!images_present) add_missing(report, "system-images");
  if (report.avds.empty()) add_missing(report, "avd");

  const std::string requested(trim(requested_avd.value_or("")));
  if (!requested.empty()) {
    // A requested name is taken unchecked and never swapped for another AVD; if it is not in the
    // list, the lookup below finds nothing and the status becomes "avd_unavailable".
    report.selected_avd = requested;
  } else if (auto first = std::ranges::find_if(report.avds, &AndroidEmulatorAvd::available);
             first != report.avds.end()) {
    report.selected_avd = first->name;
  } else if (!report.avds.empty()) {
    // No AVD is available, so the first one is named to give the report something concrete to
    // show.
    report.selected_avd = report.avds.front().name;
  }
  const auto selected = std::ranges::find_if(report.avds, [&](const AndroidEmulatorAvd& a) {
    return report.selected_avd && a.name == *report.selected_avd;
  });
  const bool selected_ready = selected != report.avds.end() && selected->available;
  // Ordered from the base upwards, since each part needs the ones before it. The status names the
  // first obstacle only, while `missing` holds them all.
  if (!sdk_present) {
    report.status = "missing_sdk";
    report.message = "Android SDK was not found.";
  } else if (!emulator_present) {
    report.status = "missing_emulator";
    report.message = "Android SDK is present, but the emulator binary is missing.";
  } else if (!images_present) {
    report.status = "missing_system_image";
    report.message = "Android SDK is present, but no emulator system image is installed.";
  } else if (report.avds.empty()) {
    report.status = "missing_avd";
    report.message = "Android emulator is installed, but no AVD is configured.";
  } else if (!selected_ready) {
    report.status = "avd_unavailable";
    report.message = "Requested Android AVD is not available.";
  } else {
    // Reached only with an emulator file present and a selected AVD that is listed and available,
    // which start_android_emulator relies on.
    report.status = "ready";
    report.message = "Android emulator is ready to start through Nuvra scoped runner.";
  }
  return report;
}

AndroidEmulatorReport start_android_emulator(const ChatV2AndroidEmulatorStartInput& input) {
  // Inspects again instead of accepting an earlier report, as files may have changed since.
  // Obstacles are returned before approval is considered, so approval is asked for only when a
  // start could follow.
  AndroidEmulatorReport report = inspect_android_emulator(input.avd_name);
  if (report.status != "ready") return report;
  // Anything but an explicit true, an absent value included, counts as not approved.
  if (input.approved != true) {
    report.status = "requires_approval";
    report.message = "Android emulator is ready, but starting it requires Nuvra approval.";
    return report;
  }
  // Guards the dereferences below; a "ready" report has both values set.
  if (!report.emulator_path || !report.selected_avd) return report;
  const std::string avd = *report.selected_avd;
  platform::SpawnRequest request;
  request.program = *report.emulator_path;
  request.args = {"-avd", avd};
  request.env =
      emulator_env(report.sdk_root ? std::optional<fs::path>(*report.sdk_root) : std::nullopt);
  // Nothing here reads the emulator's output, so none is captured.
  request.capture_output = false;
  // The emulator is the user's device window, kept when the program ends.
  request.outlives_starter = true;
  auto child = platform::spawn_process(request);
  if (!child) {
    // Only status and message change; the inspection's findings stay in the report.
    report.status = "start_failed";
    report.message = "Unable to start Android emulator " + avd + ": " + child.error().text();
    return report;
  }
  // Means the process was launched, not that the device has finished booting; nothing here waits
  // for it.
  report.status = "started";
  report.pid = static_cast<std::uint32_t>((*child)->pid());
  report.message = "Android emulator " + avd + " start requested.";
  return report;
}

}  // namespace nuvra::commands::process

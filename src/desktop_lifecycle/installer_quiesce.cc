/*
 * Clears an installation folder of its running helper programs so that an installer can replace
 * the files. The folder is checked first and turned into a canonical root with the exact helper
 * and desktop paths found in it, and those paths decide which processes count. A process is picked
 * by image path from a snapshot, then checked again by its own image, user and session before it
 * is ended. An error part-way leaves the helpers already stopped as they are, without a report.
 */
#include "desktop_lifecycle/installer_quiesce.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/process_control.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace fs = std::filesystem;

namespace {

// Takes both separators and drops empty parts: "a//b/" gives "a" and "b". An empty text gives no
// parts.
std::vector<std::string> split_relative(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) parts.emplace_back(relative.substr(start, end - start));
    // Moving one past the separator is also what ends the loop: after the last part `start` is
    // size + 1.
    start = end + 1;
  }
  return parts;
}

// This process may itself be the folder's desktop program in its quiesce mode: it never waits
// for itself.
bool desktop_running(const InstallerTarget& target) {
  // A folder without a desktop program has nothing to wait for.
  if (!target.desktop) return false;
  const std::uint32_t self = platform::current_process_id();
  for (const platform::ProcessImage& p : platform::process_image_snapshot()) {
    if (p.exe == *target.desktop && p.pid != self) return true;
  }
  return false;
}

// Compares whole paths, so a program of the same name elsewhere in the folder is not a helper.
bool is_helper(const InstallerTarget& target, const fs::path& image) {
  return std::find(target.helpers.begin(), target.helpers.end(), image) != target.helpers.end();
}

}  // namespace

std::optional<fs::path> find_ignoring_ascii_case(const fs::path& base, std::string_view relative) {
  fs::path current = base;
  for (const std::string& part : split_relative(relative)) {
    std::error_code ec;
    const fs::path exact = current / part;
    // The link itself is looked at, so a dangling link counts as found here; the caller's
    // `fs::status` then treats it as absent.
    if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found && !ec) {
      current = exact;
      continue;
    }
    std::optional<fs::path> found;
    const std::string wanted = ascii_lowercase(part);
    std::vector<fs::path> names;
    // A folder that cannot be opened gives no names, as the error goes to `ec`, and the part then
    // counts as missing.
    for (const auto& entry : fs::directory_iterator(current, ec)) names.push_back(entry.path());
    // The same choice whatever order the folder lists its entries in.
    std::sort(names.begin(), names.end());
    // If "Tavrel.exe" and "TAVREL.exe" both exist and "tavrel.exe" is wanted, "TAVREL.exe" wins,
    // since capitals sort first.
    for (const fs::path& name : names) {
      if (ascii_lowercase(name.filename().string()) == wanted) {
        found = name;
        break;
      }
    }
    if (!found) return std::nullopt;
    current = *found;
  }
  return current;
}

bool relative_path_matches(const fs::path& base, const fs::path& path, std::string_view expected) {
  if (!path_is_under(base, path)) return false;
  std::string relative = path.lexically_relative(base).generic_string();
  // `generic_string` converts only separators of the platform, so a backslash within a name is
  // turned here. `expected` is not converted and must already use "/".
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return ascii_lowercase(relative) == ascii_lowercase(expected);
}

// Gives nothing for an absent helper, a path for a good one and an error for one that exists but
// is not what its name says. `root` must be canonical, because canonical paths are compared with
// it.
Result<std::optional<fs::path>> resolve_installer_helper(const fs::path& root,
                                                         std::string_view relative) {
  std::optional<fs::path> joined = find_ignoring_ascii_case(root, relative);
  std::error_code ec;
  if (!joined) return std::optional<fs::path>();
  // Metadata that cannot be read (links followed), for whatever reason, is an absent helper.
  if (const fs::file_status status = fs::status(*joined, ec); ec || !fs::exists(status)) {
    return std::optional<fs::path>();
  }
  auto canonical = platform::canonical_path(*joined);
  if (!canonical) return fail(canonical.error());
  // Links are resolved by now, so a helper that links out of the folder shows its real place.
  if (!path_is_under(root, *canonical)) return fail("Installer helper escapes target root");
  // Catches a link that stays inside the folder: "tavrel.exe" pointing at "other.exe" resolves to
  // "other.exe" and no longer matches. A directory of that name is refused too.
  if (!fs::is_regular_file(*canonical, ec) || !relative_path_matches(root, *canonical, relative)) {
    return fail("Installer helper aliases another path or escapes its exact allowlist");
  }
  return std::optional<fs::path>(*canonical);
}

Result<std::optional<InstallerTarget>> inspect_installer_target(const fs::path& folder) {
  bool parent_step = false;
  // Checked on the text alone, before the disk is touched, since resolving the path would make
  // ".." disappear.
  for (const fs::path& part : folder) parent_step = parent_step || part == "..";
  if (!folder.is_absolute() || parent_step) {
    return fail("Installer target must be an absolute path without parent traversal");
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  // Comes before the `ec` test because a missing folder may set `ec` as well, and it is an empty
  // result rather than an error.
  if (status.type() == fs::file_type::not_found) return std::optional<InstallerTarget>();
  if (ec) return fail("Cannot inspect installer target: {}", ec.message());
  if (status.type() != fs::file_type::directory) {
    return fail("Installer target cannot be a file, symlink, or junction");
  }
  auto canonical = platform::canonical_path(folder);
  if (!canonical) return fail(canonical.error());
  if (!canonical->has_relative_path()) return fail("Installer target cannot be a filesystem root");
  InstallerTarget target{*canonical, {}, std::nullopt};
  // Absent helpers are skipped, but one refused helper refuses the whole folder.
  for (std::string_view helper : kInstallerHelpers) {
    std::optional<fs::path> found;
    NUVRA_TRY_ASSIGN(found, resolve_installer_helper(target.root, helper));
    if (found) target.helpers.push_back(*found);
  }
  NUVRA_TRY_ASSIGN(target.desktop, resolve_installer_helper(target.root, kInstallerDesktopProgram));
  return std::optional<InstallerTarget>(std::move(target));
}

ComponentDecision classify_component_process(const InstallerTarget& target, const fs::path& image,
                                             bool same_user, bool same_session) {
  // Without helpers in the folder nothing is ever a component.
  if (!path_is_under(target.root, image) || target.helpers.empty()) {
    return ComponentDecision::kNotAComponent;
  }
  if (is_helper(target, image)) {
    return same_user && same_session ? ComponentDecision::kStop : ComponentDecision::kRefuse;
  }
  return ComponentDecision::kNotAComponent;
}

Result<QuiesceReport> quiesce_installation(const fs::path& folder, std::chrono::milliseconds grace,
                                           std::chrono::milliseconds exit_wait) {
  std::optional<InstallerTarget> inspected;
  NUVRA_TRY_ASSIGN(inspected, inspect_installer_target(folder));
  // `existing_target` stays false, which tells a fresh installation from a folder where nothing
  // had to be stopped.
  if (!inspected) return QuiesceReport{};
  const InstallerTarget& target = *inspected;

  const auto started = std::chrono::steady_clock::now();
  // The desktop program is looked for before the clock is read, so a grace of zero still passes
  // when it is not running.
  while (desktop_running(target)) {
    if (std::chrono::steady_clock::now() - started >= grace) {
      return fail("Close Nuvra in this installation folder before retrying the installer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  platform::ProcessOwner self;
  NUVRA_TRY_ASSIGN(self, platform::current_process_owner());
  QuiesceReport report{{}, true};
  for (const platform::ProcessImage& entry : platform::process_image_snapshot()) {
    // The owner is not known yet, so both answers are given as true; this only picks out helper
    // images.
    if (classify_component_process(target, entry.exe, true, true) != ComponentDecision::kStop) {
      continue;
    }
    auto opened = platform::OpenedProcess::open(entry.pid);
    // A failed open may only mean that the process has just ended. It is an error if a new
    // snapshot still has the same id with the same image; the id alone could have been reused.
    if (!opened) {
      for (const platform::ProcessImage& again : platform::process_image_snapshot()) {
        if (again.pid == entry.pid && again.exe == entry.exe) {
          return fail("Cannot open target component {}: {}", entry.pid, opened.error());
        }
      }
      continue;
    }
    platform::OpenedProcess& process = **opened;
    if (auto gone = process.exited(); gone && *gone) continue;
    // The image is asked again of the opened process, as the id may have passed to another program
    // since the snapshot.
    auto image = process.image_name();
    if (!image) return fail("Cannot verify component image: {}", image.error());
    auto canonical = platform::canonical_path(*image);
    if (!canonical) return fail("Cannot resolve component image: {}", canonical.error());
    platform::ProcessOwner owner;
    NUVRA_TRY_ASSIGN(owner, platform::process_owner(entry.pid));
    // `continue` goes on to the next process, while `break` only leaves the switch and leads to
    // the stop below.
    switch (classify_component_process(target, *canonical, owner.sid == self.sid,
                                       owner.session == self.session)) {
      case ComponentDecision::kNotAComponent:
        continue;
      case ComponentDecision::kRefuse:
        return fail("Another user or session is using components in this installation folder");
      case ComponentDecision::kStop:
        break;
    }
    if (Status killed = process.terminate(); !killed) {
      return fail("Cannot stop target component {}: {}", entry.pid, killed.error());
    }
    auto ended = process.wait_for_exit(exit_wait);
    // A failed wait counts like a timeout: the files may still be in use.
    if (!ended || !*ended) {
      return fail("Target component {} has not exited; installation was stopped", entry.pid);
    }
    report.stopped_pids.push_back(entry.pid);
  }

  // Looks afresh, since a helper stopped early may have been started again while later ones were
  // ending. Any user's helper counts here.
  bool restarted = desktop_running(target);
  for (const platform::ProcessImage& entry : platform::process_image_snapshot()) {
    restarted = restarted || is_helper(target, entry.exe);
  }
  if (restarted)
    return fail("A target component restarted; close Nuvra before retrying the installer");
  return report;
}

}  // namespace nuvra::desktop_lifecycle

/*
 * Reports on and installs the launcher that starts the bundled CLI from a terminal. Both public
 * operations first look for a Windows package identity; with one, they only report on the
 * execution alias and write nothing. Without one, resolve_cli_locations names the paths,
 * launcher_content renders the launcher, and the install writes it before it touches the user PATH
 * and the shell profile, then answers with a fresh status. No record of an install is kept: a
 * marker on the launcher's second line and two markers around the profile block show what belongs
 * to the program.
 */
#include "commands/installer/cli_install.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "invoke/handler_frame.h"
#include "platform/cli_launcher.h"
#include "platform/executable.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "tool_launch/tool_runners.h"
#include "utils/listing_text.h"
#include "utils/product_version.h"
#include "utils/text.h"

namespace nuvra::commands::installer {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kEnvironmentKey = "Environment";
// Largest file that can count as a managed launcher: 16383 bytes pass, 16384 do not.
constexpr std::uintmax_t kMaxLauncherBytes = 16383;

// Looks at the link itself, so a dangling link still counts as something in the way of an install.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Follows links, so a dangling one counts as absent, and so does a path whose lookup fails.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The length 4 is given because the set contains a NUL, at which a plain C string would end and
// lose the double quote behind it.
bool has_unsafe_char(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0\"", 4)) != std::string_view::npos;
}

// Binary mode keeps CR and LF as they are, so launchers compare byte for byte and a rewritten
// profile keeps its line ends. An empty file gives an empty string: streaming nothing marks `text`
// as failed, but only `in` is tested.
Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return text.str();
}

// Counts matches that do not overlap. The needle must not be empty, or `at` would never advance.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::optional<fs::path> current_portable_root() { return storage_plane::portable_root(); }

// Lists the commands a terminal could find, in PATH order; unpackaged_status takes the front one
// as the detected command. Within a folder the program name is tried before the launcher name.
std::vector<std::string> detect_commands(const fs::path& home, const fs::path& launcher) {
  std::vector<std::string> found;
  const std::string program = platform::cli_program_name();
  const std::string launcher_name = platform::cli_launcher_name();
  // Every hit on PATH is kept in order, a folder listed twice included; the two fallbacks
  // only when PATH did not already give them.
  auto add = [&](const fs::path& candidate, bool once) {
    const std::string text = candidate.string();
    if (!file_exists(candidate)) return;
    if (once && std::ranges::find(found, text) != found.end()) return;
    found.push_back(text);
  };
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (true) {
      // With no separator left, `sep` is npos, so substr takes the remaining text and the loop
      // ends after it. Empty entries are skipped and do not stand for the current folder.
      const std::size_t sep = rest.find(platform::kPathListSeparator);
      const std::string_view dir = rest.substr(0, sep);
      if (!dir.empty()) {
        add(fs::path(dir) / program, false);
        // Where both names are the same, a second add would list the same file twice.
        if (launcher_name != program) add(fs::path(dir) / launcher_name, false);
      }
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  add(launcher, true);
  add(home / ".cargo" / "bin" / launcher_name, true);
  return found;
}

// Both sides failing counts as equal: nothing an install could write differs from the file.
// A launcher the shell cannot run is not installed, whatever it holds.
bool launcher_is_current(const fs::path& launcher, const fs::path& cli_path,
                         const std::optional<fs::path>& portable) {
  // Comes first, so a link or a foreign file is not current even if its text would match.
  if (!is_managed_launcher(launcher)) return false;
  std::error_code ec;
  const fs::perms needed = platform::cli_launcher_permissions();
  // A failed status reports its permissions as unknown, a value with all these bits set, so the
  // mask alone would pass and `ec` has to be tested too.
  if ((fs::status(launcher, ec).permissions() & needed) != needed || ec) return false;
  Result<std::string> on_disk = read_text(launcher);
  Result<std::string> wanted = launcher_content(cli_path, portable);
  if (on_disk.has_value() != wanted.has_value()) return false;
  return !on_disk.has_value() || *on_disk == *wanted;
}

// Null means the process has no package identity and the launcher applies. A failed identity query
// is an error, so it is not mistaken for an unpackaged program.
Result<std::optional<fs::path>> execution_alias_path() {
  NUVRA_TRY_LET(auto family, storage_plane::windows_package_identity());
  if (!family) return std::optional<fs::path>{};
  Result<fs::path> local = platform::known_folders().local_app_data_unredirected();
  if (!local) return fail("Cannot resolve package execution alias");
  return std::optional<fs::path>(*local / "Microsoft" / "WindowsApps" / "nuvra-store.exe");
}

// Here the existence of the alias answers three questions at once: installed, managed and
// registered on PATH.
Result<CliInstallationStatus> packaged_status(const fs::path& alias) {
  NUVRA_TRY_LET(auto locations, resolve_cli_locations());
  const bool alias_exists = file_exists(alias);
  CliInstallationStatus status;
  status.desktop_version = std::string(kProductVersion);
  status.bundle_path = locations.cli_path.string();
  status.bundle_available = file_exists(locations.cli_path);
  if (status.bundle_available) status.bundle_version = cli_version(locations.cli_path);
  status.launcher_path = alias.string();
  status.installed = alias_exists;
  if (alias_exists) status.detected_path = alias.string();
  // The alias itself is not run; the version of the bundled CLI stands for it.
  status.detected_version = status.bundle_version;
  status.detected_managed = alias_exists;
  status.path_candidates = {alias.string()};
  status.path_instruction = fmt::format(
      "Windows manages {} through App execution aliases. No launcher or user PATH changes are "
      "needed.",
      alias.string());
  status.path_registered = alias_exists;
  return status;
}

// Gathers the state without writing anything. A missing bundle or an unknown version shows up in
// the fields and does not make the call fail.
Result<CliInstallationStatus> unpackaged_status() {
  NUVRA_TRY_LET(auto locations, resolve_cli_locations());
  CliInstallationStatus status;
  status.desktop_version = std::string(kProductVersion);
  status.bundle_path = locations.cli_path.string();
  status.bundle_available = file_exists(locations.cli_path);
  if (status.bundle_available) status.bundle_version = cli_version(locations.cli_path);
  const fs::path bin_dir = locations.launcher_path.parent_path();
  if (bin_dir.empty()) return fail("Invalid launcher path");
  for (const fs::path& candidate : locations.cli_candidates) {
    status.path_candidates.push_back(candidate.string());
  }
  const std::vector<std::string> commands =
      detect_commands(locations.home, locations.launcher_path);
  // Only the first hit is examined, since that is the one a shell would run; later ones are
  // shadowed by it.
  if (!commands.empty()) {
    const fs::path detected(commands.front());
    status.detected_path = detected.string();
    status.detected_version = cli_version(detected);
    status.detected_managed = is_managed_launcher(detected);
  }
  // Null asks for the current value only, so a status query leaves the registry alone.
  NUVRA_TRY_LET(auto user_path, register_user_path(std::nullopt));
  // Only the first entry counts as registered, because a folder further back could be shadowed by
  // another command of the same name. For "C:\a;D:\bin" the entry is "C:\a".
  const std::string_view first = std::string_view(user_path).substr(0, user_path.find(';'));
  status.path_registered = equals_ignoring_ascii_case(first, bin_dir.string());
  const std::optional<fs::path> portable = current_portable_root();
  status.installed = launcher_is_current(locations.launcher_path, locations.cli_path, portable);
  // A managed launcher with outdated text is neither installed nor a conflict, so an install may
  // replace it. A link or an unmarked file is a conflict, and install_launcher refuses it.
  status.conflict =
      exists_no_follow(locations.launcher_path) && !is_managed_launcher(locations.launcher_path);
  status.launcher_path = locations.launcher_path.string();
  status.portable = portable.has_value();
  status.path_instruction = fmt::format(
      "Add {} to the beginning of your user PATH, then open a new terminal.", bin_dir.string());
  return status;
}

}  // namespace

// Works out where things belong without requiring the CLI to exist. Without a home or a resource
// folder there is no answer, while an unknown executable path only drops the first candidate.
Result<CliLocations> resolve_cli_locations() {
  Result<fs::path> home = platform::known_folders().profile();
  if (!home || home->empty()) return fail("User home is unavailable");
  std::optional<fs::path> exe_dir;
  if (Result<fs::path> exe = platform::current_executable_path();
      exe && !exe->parent_path().empty()) {
    exe_dir = exe->parent_path();
  }
  Result<fs::path> resources_dir = platform::app_resource_dir();
  if (!resources_dir) return fail(resources_dir.error());
  const fs::path& resources = *resources_dir;
  std::vector<fs::path> candidates;
  const std::string program = platform::cli_program_name();
  if (exe_dir) candidates.push_back(*exe_dir / program);
  candidates.push_back(resources / "runtime-helpers" / "nuvra-cli" / "bin" / program);
  candidates.push_back(resources / "resources" / "runtime-helpers" / "nuvra-cli" / "bin" / program);
  // Stays in place when no candidate exists, so `cli_path` is always set and callers have to test
  // for the file themselves.
  fs::path cli = candidates.front();
  for (const fs::path& candidate : candidates) {
    if (file_exists(candidate)) {
      cli = candidate;
      break;
    }
  }
  return CliLocations{.home = *home,
                      .launcher_path = *home / ".local" / "bin" / platform::cli_launcher_name(),
                      .cli_path = cli,
                      .cli_candidates = std::move(candidates)};
}

// Runs the program and reads the "version" string from its JSON answer. A failed run, output that
// is not JSON, or a missing or non-string field gives null, so callers cannot tell these cases
// apart.
std::optional<std::string> cli_version(const fs::path& program) {
  const std::string text = program.string();
  if (!is_valid_utf8(text)) return std::nullopt;
  Result<std::string> out =
      tool_launch::run_command_capture_text(text, {"version", "--json"}, kCliVersionLimit);
  if (!out) return std::nullopt;
  bj::error_code ec;
  bj::value parsed = bj::parse(trim(*out), ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const bj::value* version = parsed.as_object().if_contains("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return std::string(version->as_string());
}

// Chooses by the file name of SHELL, so "/usr/bin/zsh" means zsh. Null, for an unset variable or
// another shell, makes the install skip the profile step.
std::optional<fs::path> shell_profile_path(const fs::path& home) {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr) return std::nullopt;
  const std::string name = fs::path(shell).filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  if (name == "bash") return home / ".bashrc";
  if (name == "zsh") {
    // zsh reads its startup files from ZDOTDIR when that is set, so a block in the home folder
    // would have no effect there.
    if (const char* zdot = std::getenv("ZDOTDIR"); zdot != nullptr) {
      return fs::path(zdot) / ".zshrc";
    }
    return home / ".zshrc";
  }
  return std::nullopt;
}

// Builds the marked block that puts the folder in front of PATH. It ends without a line break, so
// replacing a block does not add an empty line each time.
std::string shell_profile_block(const fs::path& bin_dir) {
  std::string quoted;
  for (char c : bin_dir.string()) {
    if (c == '\'') {
      // Inside single quotes the shell has no escape, so the quoting is closed, a double-quoted
      // apostrophe added and the quoting opened again: o'neil becomes o'"'"'neil.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  return fmt::format("{}\nexport PATH='{}':\"$PATH\"\n{}", kProfileBlockBegin, quoted,
                     kProfileBlockEnd);
}

// Returns the new text and writes nothing, so the caller can refuse a profile before any change.
// Running it again on its own result with the same block gives the same text.
Result<std::string> profile_with_block(std::string_view old_text, std::string_view block) {
  const std::size_t begin = old_text.find(kProfileBlockBegin);
  const std::size_t end = old_text.find(kProfileBlockEnd);
  if (begin == std::string_view::npos && end == std::string_view::npos) {
    std::string out(old_text);
    // Keeps the begin marker on a line of its own when the old text lacks a final line break: "a"
    // becomes "a", the block, then a line break.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += block;
    out += '\n';
    return out;
  }
  // Replacing is allowed only for one begin marker followed by one end marker. With a lone,
  // doubled or reversed marker, the cut could take the user's own lines with it.
  if (begin == std::string_view::npos || end == std::string_view::npos ||
      end < begin + kProfileBlockBegin.size() || count_of(old_text, kProfileBlockBegin) != 1 ||
      count_of(old_text, kProfileBlockEnd) != 1) {
    return fail(kIncompleteProfileBlock);
  }
  // Text before the begin marker and after the end marker is carried over unchanged.
  std::string out(old_text.substr(0, begin));
  out += block;
  out += old_text.substr(end + kProfileBlockEnd.size());
  return out;
}

// Validates both paths before they go into the launcher text. A null root means the program is not
// portable and is passed on as null.
Result<std::string> launcher_content(const fs::path& cli_path,
                                     const std::optional<fs::path>& portable_root) {
  const std::string cli = cli_path.string();
  if (!is_valid_utf8(cli)) return fail("CLI path must be valid Unicode");
  if (has_unsafe_char(cli)) return fail("CLI path contains unsupported characters");
  std::optional<std::string> root;
  if (portable_root) {
    root = portable_root->string();
    if (!is_valid_utf8(*root)) return fail("Portable root must be valid Unicode");
    if (has_unsafe_char(*root)) return fail("Portable root contains unsupported characters");
  }
  return platform::cli_launcher_text(kManagedLauncherMark, cli, root);
}

// Decides whether the program may overwrite a file. Each doubt, such as a lookup error, excess
// size, invalid UTF-8 or a missing second line, answers no, so the file is kept.
bool is_managed_launcher(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Only a plain file: a link or a device could point the check at something else.
  if (ec || status.type() != fs::file_type::regular) return false;
  // The size is tested before reading, so a large unrelated file is not loaded into memory.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxLauncherBytes) return false;
  Result<std::string> text = read_text(path);
  if (!text || !is_valid_utf8(*text)) return false;
  const std::size_t first_end = text->find('\n');
  if (first_end == std::string::npos) return false;
  std::string_view second = std::string_view(*text).substr(first_end + 1);
  second = second.substr(0, second.find('\n'));
  // A launcher with CRLF line ends leaves a CR on the cut-out line, which would spoil the
  // comparison with the marker.
  if (!second.empty() && second.back() == '\r') second.remove_suffix(1);
  return second == platform::cli_launcher_marker_line(kManagedLauncherMark);
}

// All checks come before the first write, so a missing CLI, an unusable path or a foreign file
// leaves the disk as it was.
Status install_launcher(const fs::path& launcher_path, const fs::path& cli_path,
                        const std::optional<fs::path>& portable_root) {
  if (!file_exists(cli_path)) return fail("Bundled CLI is missing. Reinstall Nuvra Desktop.");
  NUVRA_TRY_LET(auto content, launcher_content(cli_path, portable_root));
  if (exists_no_follow(launcher_path) && !is_managed_launcher(launcher_path)) {
    return fail(fmt::format("An unmanaged file already exists at {}. Move it before installing.",
                            launcher_path.string()));
  }
  const fs::path parent = launcher_path.parent_path();
  if (parent.empty()) return fail("Invalid launcher path");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  // Replaces the file in one step, so a terminal starting the command does not meet a half-written
  // launcher.
  NUVRA_TRY(storage::write_file_atomic(launcher_path, content));
  // The shell runs the launcher itself.
  fs::permissions(launcher_path, platform::cli_launcher_permissions(), fs::perm_options::add, ec);
  if (ec) return fail(ec.message());
  return ok();
}

// Moves or adds the folder to the front and drops its other copies, ignoring ASCII case. Folder
// "D:\bin" with "C:\a;d:\BIN;C:\b" gives "D:\bin;C:\a;C:\b"; with an empty old value it gives
// "D:\bin;".
std::string path_with_folder_first(std::string_view old_value, std::string_view folder) {
  std::string out(folder);
  out += ';';
  bool first = true;
  std::string_view rest = old_value;
  while (true) {
    const std::size_t sep = rest.find(';');
    const std::string_view piece = rest.substr(0, sep);
    if (differs_ignoring_ascii_case(piece, folder)) {
      // `first` and not the output length decides on the separator, because the folder and its
      // semicolon are already in `out`. Empty entries of the old value are kept.
      if (!first) out += ';';
      out += piece;
      first = false;
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return out;
}

// With null it only returns the stored user PATH; with a folder it writes the new value and
// returns that.
Result<std::string> register_user_path(const std::optional<fs::path>& folder) {
  std::string old_value;
  // Every Windows profile has the key; the stand-in hive may not have it yet.
  if (Result<platform::RegistryKey> key =
          platform::open_registry_key(platform::RegistryHive::kCurrentUser, kEnvironmentKey)) {
    if (std::optional<platform::RegistryValue> value = key->query("Path")) {
      old_value = value->text;
    }
  }
  if (!folder) return old_value;
  const std::string dir = folder->string();
  if (!is_valid_utf8(dir)) return fail("Invalid user bin path");
  std::string next = path_with_folder_first(old_value, dir);
  // Written as an expandable string, so entries such as %USERPROFILE%\bin still resolve.
  NUVRA_TRY(platform::set_registry_value(
      platform::RegistryHive::kCurrentUser, kEnvironmentKey, "Path",
      platform::RegistryValue{.type = platform::RegistryValue::Type::kExpandSz, .text = next}));
  // Tells running programs that the environment changed, so terminals opened from the desktop
  // afterwards can get the new PATH without a new sign-in.
  platform::broadcast_setting_change("Environment");
  return next;
}

Result<CliInstallationStatus> cli_installation_status() {
  NUVRA_TRY_LET(auto alias, execution_alias_path());
  if (alias) return packaged_status(*alias);
  return unpackaged_status();
}

// The steps run from checks to writes: read-only guard, version, profile text, then launcher, user
// PATH and profile. A new check belongs before install_launcher, as nothing here undoes an earlier
// write.
Result<CliInstallationStatus> perform_cli_install() {
  NUVRA_TRY_LET(auto alias, execution_alias_path());
  if (alias) return packaged_status(*alias);
  // Stands after the packaged branch, which writes nothing and so also answers in read-only mode.
  NUVRA_TRY(storage::guard_read_only_write("cli.install"));
  NUVRA_TRY_LET(auto locations, resolve_cli_locations());
  // An unreadable version is null and never equals the product version, so a missing or broken CLI
  // also ends here, with the mismatch text.
  if (cli_version(locations.cli_path) != std::optional<std::string>(kProductVersion)) {
    return fail(kVersionMismatch);
  }
  const fs::path bin_dir = locations.launcher_path.parent_path();
  if (bin_dir.empty()) return fail("Invalid launcher path");
  // The profile is checked before anything changes, so a broken block leaves all untouched.
  const std::optional<fs::path> profile = shell_profile_path(locations.home);
  std::string profile_text;
  if (profile) {
    std::string old_text;
    // A profile that does not exist yet counts as empty text and will be created with the block
    // alone.
    if (file_exists(*profile)) {
      NUVRA_TRY_ASSIGN(old_text, read_text(*profile));
    }
    NUVRA_TRY_ASSIGN(profile_text, profile_with_block(old_text, shell_profile_block(bin_dir)));
  }
  // The launcher goes first, so PATH is not pointed at the folder for a command that could not be
  // installed.
  NUVRA_TRY(install_launcher(locations.launcher_path, locations.cli_path, current_portable_root()));
  NUVRA_TRY(register_user_path(bin_dir));
  if (profile) {
    std::error_code ec;
    fs::create_directories(profile->parent_path(), ec);
    // A profile kept as a link into a dotfiles folder stays a link: its target is replaced.
    fs::path target = *profile;
    // An atomic write to the link's own path would put a plain file in its place, so the write
    // goes to the resolved path.
    if (fs::is_symlink(target, ec)) {
      if (fs::path resolved = fs::canonical(target, ec); !ec) target = resolved;
    }
    // The message says that the launcher is already installed, since that step is not taken back.
    if (Status written = storage::write_file_atomic(target, profile_text); !written) {
      return fail(
          fmt::format("Launcher installed; PATH registration failed: {}", written.error().text()));
    }
  }
  // Reads the state again from disk and registry, so the caller sees what the install achieved and
  // not what it intended.
  return cli_installation_status();
}

// Both commands are registered as blocking ones: they touch files and the registry and run the CLI
// to ask for its version.
Status register_cli_install_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "get_cli_installation_status",
                                         "installer.get_cli_installation_status",
                                         [] { return cli_installation_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "install_desktop_cli",
                                         "installer.install_desktop_cli",
                                         [] { return perform_cli_install(); }));
  return ok();
}

}  // namespace nuvra::commands::installer

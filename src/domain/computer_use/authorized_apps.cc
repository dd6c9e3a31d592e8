// Computer-use authorized apps.
#include "domain/computer_use/authorized_apps.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/json.hpp>

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::computer_use {
namespace {

namespace bj = boost::json;

std::optional<std::string_view> present(const std::optional<std::string>& v) {
  if (!v || is_blank(*v)) return std::nullopt;
  return std::string_view(*v);
}

std::optional<std::string_view> string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

}  // namespace

std::filesystem::path computer_use_authorized_apps_path() {
  return storage_plane::state_dir() / "computer-use" / "authorized-apps.json";
}

std::string computer_use_app_key(std::optional<std::string_view> bundle_id,
                                 std::optional<std::string_view> name,
                                 std::optional<std::string_view> path) {
  if (bundle_id && !is_blank(*bundle_id)) return "bundle:" + lowercase_unicode(trim(*bundle_id));
  if (path && !is_blank(*path)) return "path:" + lowercase_unicode(trim(*path));
  const std::string_view n = name ? trim(*name) : std::string_view();
  return "name:" + lowercase_unicode(name ? n : std::string_view("unknown"));
}

ComputerUseAuthorizedApps normalize_computer_use_authorized_apps(ComputerUseAuthorizedApps apps) {
  // Ordered by key; a later entry for the same app replaces the earlier one.
  std::map<std::string, ComputerUseAuthorizedApp> by_key;
  for (ComputerUseAuthorizedApp& app : apps.apps) {
    app.app_name = std::string(trim(app.app_name));
    for (std::optional<std::string>* v : {&app.bundle_id, &app.path, &app.authorized_at}) {
      if (!*v) continue;
      if (is_blank(**v)) {
        v->reset();
      } else {
        **v = std::string(trim(**v));
      }
    }
    if (app.app_name.empty() && !app.bundle_id && !app.path) continue;
    if (app.app_name.empty()) app.app_name = app.bundle_id ? *app.bundle_id : *app.path;
    std::string key = computer_use_app_key(app.bundle_id, app.app_name, app.path);
    by_key.insert_or_assign(std::move(key), std::move(app));
  }
  ComputerUseAuthorizedApps out;
  for (auto& [key, app] : by_key) out.apps.push_back(std::move(app));
  return out;
}

Result<ComputerUseAuthorizedApps> save_computer_use_authorized_apps(
    std::vector<ComputerUseAuthorizedApp> apps) {
  ComputerUseAuthorizedApps record =
      normalize_computer_use_authorized_apps(ComputerUseAuthorizedApps{1, std::move(apps)});
  const std::filesystem::path path = computer_use_authorized_apps_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("computer_use_authorized_apps_dir_failed: {}", ec.message());
  const std::string bytes = to_json_text(record, json::Style::kPretty);
  if (Status written = storage::write_file_atomic(path, bytes); !written) {
    return fail("computer_use_authorized_apps_write_failed: {}", written.error().text());
  }
  return record;
}

ComputerUseAuthorizedApps load_computer_use_authorized_apps() {
  std::ifstream in(computer_use_authorized_apps_path(), std::ios::binary);
  if (!in) return {1, {}};
  std::ostringstream text;
  text << in.rdbuf();
  // Neither a read nor a parse failure is shown: the list is then empty. It is read from its
  // text, so a key named twice in it fails the read as any malformed file does.
  auto decoded = from_json_text<ComputerUseAuthorizedApps>(std::move(text).str());
  if (!decoded) return {1, {}};
  return normalize_computer_use_authorized_apps(std::move(*decoded));
}

bool is_computer_use_app_authorized(std::string_view key,
                                    std::optional<std::string_view> app_name) {
  // A bundle id made from a process number names no application by itself: the name must agree.
  const bool process_bound = key.size() > 18 && key.starts_with("bundle:windows:pid:");
  for (const ComputerUseAuthorizedApp& app : load_computer_use_authorized_apps().apps) {
    if (!app.authorized) continue;
    if (process_bound &&
        (!app_name || ascii_lowercase(trim(app.app_name)) != ascii_lowercase(trim(*app_name))))
      continue;
    if (computer_use_app_key(app.bundle_id, app.app_name, app.path) == key) return true;
  }
  return false;
}

bool is_computer_use_target_authorized(const ComputerUseTarget& target) {
  if (target.has_owner_application &&
      (present(target.owner_bundle_id) || present(target.owner_app_name))) {
    const std::optional<std::string_view> name =
        target.owner_app_name ? std::optional<std::string_view>(*target.owner_app_name)
                              : std::nullopt;
    const std::optional<std::string_view> bundle =
        target.owner_bundle_id ? std::optional<std::string_view>(*target.owner_bundle_id)
                               : std::nullopt;
    return is_computer_use_app_authorized(computer_use_app_key(bundle, name, std::nullopt), name);
  }
  if (!target.metadata.is_object()) return false;
  const bj::object& m = target.metadata.get_object();
  const auto bundle = string_member(m, "bundleId");
  auto name = string_member(m, "appName");
  if (!name) name = string_member(m, "app");
  const auto path = string_member(m, "path");
  if (!bundle && !name && !path) return false;
  return is_computer_use_app_authorized(computer_use_app_key(bundle, name, path), name);
}

}  // namespace nuvra::domain::computer_use

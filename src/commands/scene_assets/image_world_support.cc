// The task id and world members are checked here once, so neither handler can put an id that
// is not a plain token into a URL or a run.
#include "commands/scene_assets/image_world_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "commands/config/media_model_defaults.h"
#include "domain/design_boards/store_paths.h"
#include "platform/file_handle.h"
#include "utils/ids.h"

namespace nuvra::commands::scene_assets {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;
namespace db = domain::design_boards;

std::string new_scene_world_run_id() { return "scene-" + new_uuid_v4(); }

// Packs the arguments into one transition input. The status text is not checked here, and an
// absent output or error is passed on as absent.
Result<wc::CapabilityRunRecord> record_scene_world_transition(storage::Connection& c,
                                                              std::string_view run_id,
                                                              std::string_view status,
                                                              std::optional<bj::value> output,
                                                              std::optional<std::string> error) {
  wc::CapabilityRunTransitionInput input;
  input.run_id = std::string(run_id);
  input.status = std::string(status);
  input.output = std::move(output);
  input.error_message = std::move(error);
  return wc::transition_capability_run(c, input);
}

// Defaults that cannot be read are treated like a missing entry: the caller gets the built-in
// model and no error.
std::string resolve_image_to_world_model() {
  auto defaults = config::read_default_media_models();
  if (defaults) {
    auto it = defaults->find(std::string(kImageWorldCapability));
    constexpr std::string_view kPrefix = "velkora/";
    // A default of another provider falls through to the built-in model. The match guarantees at
    // least the 8 prefix characters, so substr stays in range; a bare "velkora/" therefore gives
    // an empty name, not the fallback.
    if (it != defaults->end() && std::string_view(it->second).starts_with(kPrefix)) {
      return it->second.substr(kPrefix.size());
    }
  }
  return "marble-1.1";
}

// Sets the method, URL, timeout and pool and nothing else, so whatever more a request needs is up
// to the caller.
utils::http_client::HttpRequest SceneGatewayClient::request(std::string method,
                                                            std::string url) const {
  utils::http_client::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  r.pool = pool;
  return r;
}

Result<SceneGatewayClient> build_scene_gateway_client() {
  auto pool = utils::http_client::HttpConnectionPool::create({});
  if (!pool) return fail("Scene gateway client unavailable");
  return SceneGatewayClient{std::move(*pool)};
}

// There are two kinds of refusal. A response that is no object, has no "id", or has one that is
// not a string (such as 7) counts as omitted; a string of the wrong length or characters counts as
// invalid.
Result<std::string> parse_scene_gateway_task_id(const bj::value& response) {
  const auto* o = response.if_object();
  const auto* id = o ? o->if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string()) return fail("Scene gateway omitted task id");
  const std::string_view text = id->as_string();
  // The ranges are spelled out so that the locale has no say. An id of 100 characters passes and
  // one of 101 fails; "a.b" fails because of its dot.
  if (text.empty() || text.size() > 100 || !std::all_of(text.begin(), text.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '_';
      })) {
    return fail("Scene gateway returned an invalid task id");
  }
  return std::string(text);
}

// Joins the parts as they are: a base ending in "/gw" and the world "w-1" give
// "/gw/worldlabs/v1/worlds/w-1", while a base ending in "/gw/" keeps its slash and gets two in a
// row.
std::string scene_world_url(std::string_view gateway_base, std::string_view world_id) {
  return std::string(gateway_base) + "/worldlabs/v1/worlds/" + std::string(world_id);
}

// Entries without a string key are skipped, not reported, and the others keep their order and
// duplicates. An empty result can thus mean no artifacts or a value of another shape.
std::vector<std::string> list_world_artifact_keys(const bj::value& world) {
  std::vector<std::string> keys;
  const auto* o = world.if_object();
  const auto* artifacts = o ? o->if_contains("artifacts") : nullptr;
  if (artifacts == nullptr || !artifacts->is_array()) return keys;
  for (const auto& a : artifacts->as_array()) {
    const auto* entry = a.if_object();
    const auto* key = entry ? entry->if_contains("key") : nullptr;
    if (key && key->is_string()) keys.emplace_back(key->as_string());
  }
  return keys;
}

Result<db::SceneSpatialResourceV2> stage_and_import_spatial_resource(const fs::path& root,
                                                                     std::string_view bytes,
                                                                     std::string_view format) {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) return fail("Scene staging unavailable");
  fs::path staged;
  int fd = -1;
  // A name that is already taken (EEXIST) gets a new suffix, for at most 16 attempts; any other
  // open error ends the staging at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto suffix = db::random_name_suffix();
    if (!suffix) return fail("Scene staging unavailable");
    staged = folder / (".tmp" + *suffix);
    // O_EXCL makes the open fail on an existing name, so this call never writes into a file it did
    // not create. Mode 0600 limits access to the owner.
    fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail("Scene staging unavailable");
  }
  if (fd < 0) return fail("Scene staging unavailable");
  // Built only after the open succeeded, so it removes only a file made here. From this point each
  // return, including a failed write or import, deletes the staged file, and the result of the
  // removal is ignored.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{staged};
  {
    // The inner scope ends the handle's life before the import gets the path, so the import works
    // on a file that has been fully written and flushed.
    platform::FileHandle file(fd);
    if (!file.write_all(bytes) || !file.flush()) return fail("Scene staging failed");
  }
  return db::import_spatial_resource(root, staged, format);
}

// A storage error is passed on as it is, an unknown id is "not found", and a mismatch has its own
// text.
Result<wc::CapabilityRunRecord> load_owned_scene_world_run(storage::Connection& c,
                                                           std::string_view project_id,
                                                           std::string_view run_id) {
  NUVRA_TRY_LET(auto run, wc::get_capability_run(c, run_id));
  if (!run) return fail("Scene generation not found");
  // The project alone is not enough: a run of the same project made by another capability or
  // provider is refused too.
  if (run->project_id != project_id || run->capability_id != kImageWorldCapability ||
      run->provider_id != kImageWorldProvider) {
    return fail("Scene generation does not belong to this project");
  }
  return std::move(*run);
}

}  // namespace nuvra::commands::scene_assets

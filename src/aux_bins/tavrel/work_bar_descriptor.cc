// Writing the work-bar descriptor: compact, keys in byte order, through its own temporary file.
#include "aux_bins/tavrel/work_bar_descriptor.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <boost/json/value.hpp>

#include "aux_bins/tavrel/service_config.h"
#include "platform/file_system.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "utils/ids.h"
#include "utils/json_writer.h"

namespace nuvra::tavrel {

std::string bound_address_text(const BoundAddress& address) {
  if (address.v6) return fmt::format("[{}]:{}", address.ip, address.port);
  return fmt::format("{}:{}", address.ip, address.port);
}

Result<std::optional<std::string>> write_work_bar_bridge_descriptor(
    const BoundAddress& local, const std::optional<std::string>& owner_instance) {
  if (!owner_instance || !is_loopback_ip(local.ip)) return std::optional<std::string>();
  std::string token = new_uuid_v4();
  const std::filesystem::path folder = storage_plane::runtime_state_dir();
  // The descriptor carries a bearer token: its folder and the file are the user's alone.
  NUVRA_TRY(storage::ensure_private_data_folder(folder));
  NUVRA_TRY_LET(auto data_directory, platform::canonical_path(storage_plane::data_dir()));
  boost::json::value descriptor = boost::json::object{
      {"baseURL", "http://" + bound_address_text(local)},
      {"dataDirectory", data_directory.string()},
      {"managerPid", static_cast<std::int64_t>(::getpid())},
      {"ownerInstance", *owner_instance},
      {"schemaVersion", 1},
      {"token", token},
  };
  const std::filesystem::path temporary = folder / (".work-bar-bridge-" + new_uuid_v4() + ".tmp");
  NUVRA_TRY(storage::write_file_atomic_via(temporary,
                                           storage_plane::work_bar_bridge_descriptor_file(),
                                           json::write(descriptor), /*user_only=*/true));
  return std::optional<std::string>(std::move(token));
}

}  // namespace nuvra::tavrel

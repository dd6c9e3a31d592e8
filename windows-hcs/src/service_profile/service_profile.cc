#include "service_profile/service_profile.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "confined/confined.h"
#include "platform/volume_info.h"
#include "proto/setup_request.h"
#include "utils/text.h"

namespace nuvra::sandbox_vm {

namespace bj = boost::json;
using platform::io_fail;

IoResult<VolumeProfile> build_storage_profile(const bj::value& request) {
  const auto invalid = [] {
    return io_fail(
        IoError::with_message(IoErrorKind::kInvalidInput, "invalid sandbox image location"));
  };
  const bj::object empty;
  const bj::object& o = request.is_object() ? request.as_object() : empty;
  const auto* root = o.if_contains("sandbox_image_store_root");
  if (!root || !root->is_string()) return refuse("missing sandbox_image_store_root");
  const auto* digest = o.if_contains("image_digest");
  if (!digest || !digest->is_string()) return refuse("missing image_digest");
  if (!proto::is_lower_hex_digest(digest->as_string())) return invalid();
  const std::string store(root->as_string());
  // The components after the root separator; repeated and trailing separators do not count
  // and "." is dropped, as in the ordinary form of a path.
  std::vector<std::string> names;
  for (std::size_t i = store.starts_with('/') ? 1 : 0; i <= store.size();) {
    const std::size_t end = std::min(store.find('/', i), store.size());
    std::string name = store.substr(i, end - i);
    i = end + 1;
    if (!name.empty() && name != ".") names.push_back(std::move(name));
  }
  const auto ends_with = [&](std::initializer_list<std::string_view> tail) {
    if (names.size() < tail.size()) return false;
    std::size_t k = names.size() - tail.size();
    for (std::string_view t : tail)
      if (names[k++] != t) return false;
    return true;
  };
  if (!ends_with({"runtime", "sandbox-vm"})) return invalid();
  // The stand-in's drive prefix and root separator are the file system root "/": a relative
  // path has no drive, and "//" begins the network form.
  if (!store.starts_with('/') || store.starts_with("//")) return invalid();
  const auto drive = platform::volume_info().facts(platform::drive_root_of(store));
  if (!drive || (drive->drive_type != platform::kDriveRemovable &&
                 drive->drive_type != platform::kDriveFixed))
    return invalid();
  const std::string file_system = ascii_lowercase(drive->file_system_name);
  if (file_system != "ntfs" && file_system != "refs") return invalid();
  // The volume's name, as final_volume_path spells it in the stand-in, is its root "/".
  std::string volume_image;
  for (const auto& name : names) {
    if (name == ".." || !is_valid_utf8(name) || !check_entry_name(name)) return invalid();
    volume_image += "/" + name;
  }
  volume_image += "/images/x86_64/" + std::string(digest->as_string());
  VolumeProfile out;
  out.profile["store"] = store;
  out.profile["identity"] = digest->as_string();
  out.profile["volumeImage"] = volume_image;
  out.desktop_store = ends_with({"runtime", "sandbox-vm", "desktop", "runtime", "sandbox-vm"});
  return out;
}

}  // namespace nuvra::sandbox_vm

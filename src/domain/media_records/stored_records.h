// Small records other subsystems receive or keep: the file list a LAN peer answers with and
// its manifest checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::media_records {

struct LanFileEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const LanFileEntry&, const LanFileEntry&) = default;
};
NUVRA_RECORD(LanFileEntry, "Entry", field("path", &T::path), field("sha256", &T::sha256),
             field("size", &T::size))

// A LAN peer's answer to "file.list".
struct LanFileList {
  std::vector<LanFileEntry> files;
  friend bool operator==(const LanFileList&, const LanFileList&) = default;
};
NUVRA_RECORD(LanFileList, "List", field("files", &T::files))

// Reads a peer's answer and accepts it as the run's manifest, failing with
// "lan_manifest_invalid", "lan_manifest_limit" or "lan_manifest_path_alias".
Result<LanFileList> read_lan_manifest(const boost::json::value& reply);
Status check_lan_manifest(const LanFileList& list);
// A relative path of 1 to 1,024 bytes whose "/"-separated parts are neither empty, "." nor
// "..", without backslashes or control characters.
bool lan_path_valid(std::string_view path);

// One connection a plugin's extension manifest needs. Strict: an unknown key fails; an absent
// "deliverAs" is left out of the written form, and the array form may stop before it.
struct NuvraConnectionDeclaration {
  std::string connector_id;
  std::vector<std::string> capabilities;
  std::optional<std::string> deliver_as;  // "env:" and a variable name
  friend bool operator==(const NuvraConnectionDeclaration&,
                         const NuvraConnectionDeclaration&) = default;
};
NUVRA_RECORD(NuvraConnectionDeclaration, "NuvraConnectionDeclaration",
             field("connectorId", &T::connector_id), field("capabilities", &T::capabilities),
             field("deliverAs", &T::deliver_as).omit_if_none(), deny_unknown_fields(),
             optional_tail())

}  // namespace nuvra::domain::media_records

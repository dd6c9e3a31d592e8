// A plugin package's native extension manifest ".nuvra-plugin/nuvra.json": its fields, the rules
// every field is held to (the first broken rule is the error), and its guarded read from an
// unpacked package folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/media_records/stored_records.h"
#include "utils/error.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

inline constexpr std::uint64_t kNuvraManifestLimit = 65536;
inline constexpr std::string_view kNuvraManifestInvalid = "plugin_nuvra_manifest_invalid";

// The nested records refuse keys they do not define, as the whole document does.
struct NuvraPublisher {
  std::string id;
  std::string display_name;
  friend bool operator==(const NuvraPublisher&, const NuvraPublisher&) = default;
};
NUVRA_RECORD(NuvraPublisher, "NuvraPublisher", field("id", &T::id),
             field("displayName", &T::display_name), deny_unknown_fields())

enum class NuvraToolEffect : std::uint8_t { kRead, kWrite, kDestructive };
NUVRA_STRING_ENUM(NuvraToolEffect, "NuvraToolEffect", value(NuvraToolEffect::kRead, "read"),
                  value(NuvraToolEffect::kWrite, "write"),
                  value(NuvraToolEffect::kDestructive, "destructive"))

// What "approval" and "idempotency" hold when asked for: "required", or true; null, false or
// missing means not asked for. Written back as "required".
enum class NuvraRequirement : std::uint8_t { kRequired };
NUVRA_STRING_ENUM(NuvraRequirement, "NuvraRequirement",
                  value(NuvraRequirement::kRequired, "required"))

}  // namespace nuvra::domain::plugins

namespace nuvra::record {
template <>
struct Codec<std::optional<domain::plugins::NuvraRequirement>> {
  using Value = std::optional<domain::plugins::NuvraRequirement>;
  static bool read(json::TextReader& r, Value& out);
  static bool read(ValueReader& r, const boost::json::value& v, Value& out);
  static void write(json::Writer& w, const Value& v);
  static void to_value(boost::json::value& out, const Value& v);
};
}  // namespace nuvra::record

namespace nuvra::domain::plugins {

struct NuvraToolDeclaration {
  NuvraToolEffect effect = NuvraToolEffect::kRead;
  std::optional<NuvraRequirement> approval;
  std::optional<NuvraRequirement> idempotency;
  friend bool operator==(const NuvraToolDeclaration&, const NuvraToolDeclaration&) = default;
};
NUVRA_RECORD(NuvraToolDeclaration, "NuvraToolDeclaration", field("effect", &T::effect),
             field("approval", &T::approval).omit_if_none(),
             field("idempotency", &T::idempotency).omit_if_none(), deny_unknown_fields())

// The connections the package needs, in the media records' one form.
using media_records::NuvraConnectionDeclaration;

struct NuvraContributes {
  std::vector<std::string> workflows;
  std::vector<std::string> roles;
  friend bool operator==(const NuvraContributes&, const NuvraContributes&) = default;
};
NUVRA_RECORD(NuvraContributes, "NuvraContributes", field("workflows", &T::workflows).defaulted(),
             field("roles", &T::roles).defaulted(), deny_unknown_fields())

struct NuvraExtension {
  std::uint32_t schema_version = 0;
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  std::optional<NuvraPublisher> publisher;
  std::map<std::string, NuvraToolDeclaration> tools;
  std::vector<NuvraConnectionDeclaration> connections;
  NuvraContributes contributes;
};
// Read with its version and id required; everything after them may be left out, also from the
// end of the array form, and is left out on writing when it holds nothing.
NUVRA_RECORD(NuvraExtension, "NuvraExtension", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("displayName", &T::display_name).defaulted().omit_if_none(),
             field("version", &T::version).defaulted().omit_if_none(),
             field("publisher", &T::publisher).defaulted().omit_if_none(),
             field("tools", &T::tools).defaulted(),
             field("connections", &T::connections).defaulted(),
             field("contributes", &T::contributes).defaulted(), deny_unknown_fields())

// Ok, or "plugin_nuvra_manifest_invalid: <the first rule broken>". `package_root` is the
// unpacked package the contributed files must lie in; `mcp_servers` names the package's own MCP
// servers, which tool keys ("<server>/<tool>") must name.
Status validate_nuvra_extension_manifest(const NuvraExtension& manifest,
                                         const std::filesystem::path& package_root,
                                         const std::set<std::string>& mcp_servers);

// The folder's ".nuvra-plugin/nuvra.json", validated; none when the package has none. Links on
// the way, a file above 64 KiB or one that does not parse are refused with the manifest code.
Result<std::optional<NuvraExtension>> read_nuvra_native_manifest(
    const std::filesystem::path& package_root, const std::set<std::string>& mcp_servers);

}  // namespace nuvra::domain::plugins

#include "platform/windows_host.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <boost/json.hpp>

#include "platform/standin_root.h"
#include "utils/json_reader.h"

namespace nuvra::platform {
namespace {

// A file that is absent, does not parse or holds no object gives an empty object, so the queries
// then answer with their defaults rather than fail.
boost::json::object host_settings() {
  std::ifstream in(standin_root() / "windows-host.json", std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_object()) return {};
  return parsed->as_object();
}

// Accepts both integer forms the parser may produce; a negative number, a fraction or a string
// gives `otherwise`.
std::uint32_t setting(const boost::json::object& o, const char* key, std::uint32_t otherwise) {
  const auto* v = o.if_contains(key);
  if (v && v->is_uint64()) return static_cast<std::uint32_t>(v->as_uint64());
  if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint32_t>(v->as_int64());
  return otherwise;
}

bool failing(const boost::json::object& o, std::string_view query) {
  const auto* list = o.if_contains("failing");
  if (!list || !list->is_array()) return false;
  for (const auto& item : list->as_array())
    if (item.is_string() && item.as_string() == query) return true;
  return false;
}

}  // namespace

IoResult<WindowsVersion> windows_version() {
  const auto o = host_settings();
  if (failing(o, "version")) return io_fail(IoError::os(win32::kInvalidParameter));
  return WindowsVersion{setting(o, "majorVersion", 10), setting(o, "minorVersion", 0),
                        setting(o, "buildNumber", 22631)};
}

IoResult<std::uint16_t> native_processor_machine() {
  const auto o = host_settings();
  if (failing(o, "processor")) return io_fail(IoError::os(win32::kInvalidParameter));
  return static_cast<std::uint16_t>(setting(o, "nativeMachine", kImageFileMachineAmd64));
}

// The version passed in has no effect on the answer.
IoResult<std::uint32_t> windows_product_type(std::uint32_t, std::uint32_t) {
  const auto o = host_settings();
  if (failing(o, "product")) return io_fail(IoError::os(win32::kInvalidParameter));
  return setting(o, "productType", 48);
}

bool firmware_virtualization_enabled() {
  const auto o = host_settings();
  const auto* v = o.if_contains("virtualizationFirmwareEnabled");
  // Only an explicit false turns it off; an absent key or a value of another type counts as on.
  return !(v && v->is_bool() && !v->as_bool());
}

IoResult<std::filesystem::path> windows_system_directory() {
  return standin_root() / "Windows" / "System32";
}

}  // namespace nuvra::platform

// The Windows registry as the system reads it: a key opened under a hive, then typed values.
// Stand-in: file-backed hives <stand-in root>/registry/HKCU.json and HKLM.json, each an object
// of key paths to objects of values {"type": "REG_DWORD" | "REG_SZ" | ..., "data": ...}. Key
// paths and value names are compared ignoring ASCII case, as Windows does; both registry views
// read the same hive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "utils/error.h"

namespace nuvra::platform {

enum class RegistryHive { kCurrentUser, kLocalMachine };

struct RegistryValue {
  enum class Type { kSz, kExpandSz, kMultiSz, kDword, kQword, kBinary };
  Type type = Type::kSz;
  std::string text;          // REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (entries joined by NUL)
  std::uint64_t number = 0;  // REG_DWORD, REG_QWORD
};

class RegistryKey {
 public:
  // Nothing when the key holds no value of that name.
  std::optional<RegistryValue> query(std::string_view name) const;

 private:
  friend Result<RegistryKey> open_registry_key(RegistryHive, std::string_view);
  std::map<std::string, RegistryValue> values_;
};

// An error when the key does not exist (or the hive cannot be read).
Result<RegistryKey> open_registry_key(RegistryHive hive, std::string_view path);

// RegGetValueW of a REG_SZ value (64-bit view) into a buffer of `buffer_bytes`: the value's
// UTF-16 units with their terminating zero. Errors carry the Windows codes: 2 for a missing key
// or value, 1630 (ERROR_UNSUPPORTED_TYPE) for another type, 234 (ERROR_MORE_DATA) when the
// value does not fit the buffer.
IoResult<std::u16string> read_registry_sz(RegistryHive hive, std::string_view key_path,
                                          std::string_view value_name, std::size_t buffer_bytes);

// Tests seed a value (the hive file is written through).
Status set_registry_value(RegistryHive hive, std::string_view path, std::string_view name,
                          const RegistryValue& value);

// WM_SETTINGCHANGE to every top-level window with `area` ("Environment") as its text,
// SMTO_ABORTIFHUNG, at most 2000 ms; the outcome is not examined. Stand-in: appends `area` and
// a line end to <stand-in root>/registry/settingchange.log so tests can see the broadcast.
void broadcast_setting_change(std::string_view area);

}  // namespace nuvra::platform

/*
 * Keeps each registry hive as one JSON file and answers key and value lookups from it. Nothing is
 * cached between calls: a read parses the hive file again, and a write loads the whole hive,
 * replaces one value and stores everything back. Callers either take a snapshot of a key with
 * open_registry_key and query it, or fetch a single string with read_registry_sz, which reports
 * Windows error codes. Both routes find the key by the same case-blind search, and a snapshot does
 * not see later writes.
 */
#include "platform/registry.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/standin_root.h"
#include "utils/text.h"

namespace nuvra::platform {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

fs::path hive_file(RegistryHive hive) {
  return standin_root() / "registry" /
         (hive == RegistryHive::kCurrentUser ? "HKCU.json" : "HKLM.json");
}

Result<bj::object> read_hive(RegistryHive hive) {
  std::ifstream in(hive_file(hive), std::ios::binary);
  // A hive file that cannot be opened counts as an empty hive, so lookups end in "not found" and
  // the first set_registry_value can start from nothing.
  if (!in) return bj::object{};
  std::stringstream text;
  text << in.rdbuf();
  bj::error_code ec;
  bj::value parsed = bj::parse(text.str(), ec);
  // Bad JSON is an error and not an empty hive: set_registry_value then returns before it
  // truncates the file, so the old content stays.
  if (ec || !parsed.is_object()) return fail("the registry stand-in hive cannot be read");
  return parsed.as_object();
}

// Turns one JSON entry into a typed value, or nothing when the type is unknown or the data does
// not match it. A REG_DWORD holding "5" as a string, for instance, yields nothing.
std::optional<RegistryValue> value_of(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const bj::object& o = v.as_object();
  const bj::value* type = o.if_contains("type");
  const bj::value* data = o.if_contains("data");
  if (type == nullptr || !type->is_string() || data == nullptr) return std::nullopt;
  RegistryValue out;
  const std::string_view t = type->as_string();
  if (t == "REG_DWORD" || t == "REG_QWORD") {
    // The parser gives int64 for integers that fit it and uint64 for larger ones, so a big
    // REG_QWORD arrives as the second kind. A number written as 1.0 parses as a double and is
    // refused.
    if (!data->is_int64() && !data->is_uint64()) return std::nullopt;
    out.type = t == "REG_DWORD" ? RegistryValue::Type::kDword : RegistryValue::Type::kQword;
    out.number = data->to_number<std::uint64_t>();
  } else if (t == "REG_SZ" || t == "REG_EXPAND_SZ" || t == "REG_MULTI_SZ" || t == "REG_BINARY") {
    if (!data->is_string()) return std::nullopt;
    out.type = t == "REG_SZ"          ? RegistryValue::Type::kSz
               : t == "REG_EXPAND_SZ" ? RegistryValue::Type::kExpandSz
               : t == "REG_MULTI_SZ"  ? RegistryValue::Type::kMultiSz
                                      : RegistryValue::Type::kBinary;
    out.text = std::string(data->as_string());
  } else {
    return std::nullopt;
  }
  return out;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded ('S' is 83, plus 32 gives 115, 's'); bytes of non-ASCII characters
    // must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const bj::value* find_ignoring_case(const bj::object& o, std::string_view name) {
  // The exact spelling wins, so if two names differ only in case, the one asked for is returned
  // and not merely the first in the file.
  if (const bj::value* exact = o.if_contains(name)) return exact;
  for (const auto& entry : o) {
    if (same_ignoring_ascii_case(entry.key(), name)) return &entry.value();
  }
  return nullptr;
}

std::string_view type_name(RegistryValue::Type type) {
  switch (type) {
    case RegistryValue::Type::kSz:
      return "REG_SZ";
    case RegistryValue::Type::kExpandSz:
      return "REG_EXPAND_SZ";
    case RegistryValue::Type::kMultiSz:
      return "REG_MULTI_SZ";
    case RegistryValue::Type::kDword:
      return "REG_DWORD";
    case RegistryValue::Type::kQword:
      return "REG_QWORD";
    case RegistryValue::Type::kBinary:
      return "REG_BINARY";
  }
  return "REG_SZ";
}

}  // namespace

// Tries the map's own lookup first and scans all values only when the spelling differs. The result
// is a copy, independent of the key object.
std::optional<RegistryValue> RegistryKey::query(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it != values_.end()) return it->second;
  for (const auto& [value_name, value] : values_) {
    if (same_ignoring_ascii_case(value_name, name)) return value;
  }
  return std::nullopt;
}

IoResult<std::u16string> read_registry_sz(RegistryHive hive, std::string_view key_path,
                                          std::string_view value_name, std::size_t buffer_bytes) {
  auto root = read_hive(hive);
  // An unreadable hive is reported with the same code as a missing key, so the caller cannot tell
  // the two apart.
  if (!root) return io_fail(IoError::os(win32::kFileNotFound));
  const bj::value* key = find_ignoring_case(*root, key_path);
  if (key == nullptr || !key->is_object()) return io_fail(IoError::os(win32::kFileNotFound));
  const bj::value* entry = find_ignoring_case(key->as_object(), value_name);
  if (entry == nullptr || !entry->is_object()) return io_fail(IoError::os(win32::kFileNotFound));
  const bj::value* type = entry->as_object().if_contains("type");
  const bj::value* data = entry->as_object().if_contains("data");
  if (type == nullptr || !type->is_string() || type->as_string() != "REG_SZ" || data == nullptr ||
      !data->is_string())
    return io_fail(IoError::os(win32::kUnsupportedType));
  auto units = utf8_to_utf16(data->as_string());
  // Text that has no UTF-16 form is reported like a value of the wrong type.
  if (!units) return io_fail(IoError::os(win32::kUnsupportedType));
  units->push_back(u'\0');
  // The limit is in bytes and includes the terminator added above: "abc" becomes 4 units and needs
  // 8 bytes. A value that does not fit is refused whole, not cut.
  if (units->size() * 2 > buffer_bytes) return io_fail(IoError::os(win32::kMoreData));
  return *units;
}

Result<RegistryKey> open_registry_key(RegistryHive hive, std::string_view path) {
  bj::object root;
  NUVRA_TRY_ASSIGN(root, read_hive(hive));
  const bj::value* key = find_ignoring_case(root, path);
  if (key == nullptr || !key->is_object())
    return fail("The system cannot find the file specified.");
  RegistryKey out;
  for (const auto& entry : key->as_object()) {
    // Entries that value_of rejects are left out without an error, so query() later reports them
    // as absent.
    if (auto value = value_of(entry.value())) out.values_[std::string(entry.key())] = *value;
  }
  return out;
}

Status set_registry_value(RegistryHive hive, std::string_view path, std::string_view name,
                          const RegistryValue& value) {
  bj::object root;
  NUVRA_TRY_ASSIGN(root, read_hive(hive));
  // Indexing inserts a null when the path is new; the next line turns that null, or anything else
  // that is not an object, into an empty key.
  bj::value& key = root[path];
  if (!key.is_object()) key = bj::object{};
  bj::object entry{{"type", type_name(value.type)}};
  if (value.type == RegistryValue::Type::kDword || value.type == RegistryValue::Type::kQword) {
    entry["data"] = value.number;
  } else {
    entry["data"] = value.text;
  }
  // An existing value of this name is replaced together with its type, while the key's other
  // values stay.
  key.as_object()[name] = std::move(entry);
  std::error_code ec;
  // The folder error is not examined here: if the folder is missing, the stream below fails to
  // open and the check after the write reports it.
  fs::create_directories(hive_file(hive).parent_path(), ec);
  std::ofstream out(hive_file(hive), std::ios::binary | std::ios::trunc);
  out << bj::serialize(root);
  if (!out) return fail("cannot write the registry stand-in hive");
  return ok();
}

void broadcast_setting_change(std::string_view area) {
  std::error_code ec;
  const fs::path log = standin_root() / "registry" / "settingchange.log";
  fs::create_directories(log.parent_path(), ec);
  // Append mode adds one line per broadcast, so earlier ones stay in the log.
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << area << '\n';
}

}  // namespace nuvra::platform

// Link v2 state files. Every registry change is one load-change-save under a process-wide
// lock, so that two phones pairing at once cannot lose one another.
#include "domain/nuvra_link/link_v2_files.h"

#include <openssl/crypto.h>

#include <mutex>

#include <fmt/core.h>

#include "domain/nuvra_link/link_files.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "nuvra_link_desktop::server";

// The private key is stored as unpadded base64url text, so its 32 bytes take 43 characters.
struct KeyFile {
  std::uint32_t schema_version = 1;
  std::string private_key;
};
NUVRA_RECORD(KeyFile, "KeyFile", field("schemaVersion", &T::schema_version),
             field("private", &T::private_key));

struct RegistryFile {
  std::uint32_t schema_version = 1;
  std::vector<PhoneRecord> phones;
};
NUVRA_RECORD(RegistryFile, "RegistryFile", field("schemaVersion", &T::schema_version),
             field("phones", &T::phones));

struct PortFile {
  std::uint16_t port = 0;
};
NUVRA_RECORD(PortFile, "PortFile", field("port", &T::port));

// The mutex is not recursive: a function that holds it must not call another that takes it, such
// as add_phone_record from within touch_phone_record.
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}

fs::path registry_path() { return link_v2_state_dir() / "phones.json"; }

// A missing file is an ordinary empty registry, while an unreadable one may still hold phones, so
// a change must tell them apart.
enum class RegistryRead { kMissing, kRead, kUnreadable };

// The list is cleared first and filled only after a full parse, so it is empty unless the result
// is kRead. A failed read, bytes that are not UTF-8 and JSON that does not fit all give
// kUnreadable.
RegistryRead read_registry(std::vector<PhoneRecord>& out) {
  out.clear();
  auto text = storage::read_file_if_exists(registry_path());
  if (!text) return RegistryRead::kUnreadable;
  if (!*text) return RegistryRead::kMissing;
  if (!is_valid_utf8(**text)) return RegistryRead::kUnreadable;
  auto file = from_json_text<RegistryFile>(**text);
  if (!file) return RegistryRead::kUnreadable;
  out = std::move(file->phones);
  return RegistryRead::kRead;
}

// A damaged registry is kept beside the new one rather than written over: it still names
// every phone that was paired, and one bad byte must not unpair them all.
Status set_damaged_registry_aside() {
  const fs::path path = registry_path();
  // The new name is in the same directory, so this is a plain rename, and the time in it keeps
  // files set aside at different moments apart.
  const fs::path aside =
      path.parent_path() / fmt::format("phones.unreadable-{}.json", now_epoch_millis());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return fail("nuvra_link_v2_state: {}", ec.message());
  NUVRA_LOG_WARN(kLogTarget, "[NuvraLinkV2] unreadable phone registry kept as {}",
                 aside.filename().string());
  return {};
}

// Loads for a change: a damaged file is moved aside first, so the save cannot replace it.
Result<std::vector<PhoneRecord>> load_for_change() {
  std::vector<PhoneRecord> phones;
  if (read_registry(phones) == RegistryRead::kUnreadable) {
    // The second read separates the two causes of kUnreadable: if the file cannot be read at all,
    // the change fails and the file stays where it is; only content that was read but not
    // understood is moved aside.
    auto exists = storage::read_file_if_exists(registry_path());
    if (!exists) return fail("nuvra_link_v2_state: {}", exists.error().text());
    NUVRA_TRY(set_damaged_registry_aside());
  }
  return phones;
}

// The caller holds registry_lock. The whole list is written each time, so it must contain the
// phones that did not change.
Status save_locked(const std::vector<PhoneRecord>& phones) {
  return write_link_state_file(registry_path(),
                               to_json_text(RegistryFile{1, phones}, json::Style::kPretty));
}

}  // namespace

fs::path link_v2_state_dir() { return link_files_dir() / "v2"; }

Status write_link_state_file(const fs::path& path, std::string_view bytes, bool secret) {
  auto failed = [](const std::string& cause) { return fail("nuvra_link_v2_state: {}", cause); };
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return failed(ec.message());
  // The temporary file is beside the target so that the rename stays within one file system and
  // can replace the old file in one step.
  const fs::path temporary = storage::unused_temporary_beside(path);
  if (secret) {
    // The private key never sits in a file others can read, not even for a moment.
    if (auto written = storage::write_file_atomic_via(temporary, path, bytes, true); !written) {
      return failed(written.error().text());
    }
    return {};
  }
  // The bytes are synced before the rename, so the real name is not given to a file whose content
  // has yet to reach the disk.
  if (auto written = storage::write_file_synced(temporary, bytes); !written) {
    return failed(written.error().text());
  }
  fs::rename(temporary, path, ec);
  if (ec) return failed(ec.message());
  return {};
}

// Only a missing file leads to a new key. A damaged one is an error and is left alone, because the
// desktop's id is derived from the key and a new key would make this a different desktop.
Result<StaticKeyPair> load_or_create_link_static_key() {
  const fs::path path = link_v2_state_dir() / "static.key";
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail(std::string(kKeyUnreadable));
  if (!*text) {
    NUVRA_TRY_LET(StaticKeyPair pair, generate_static_keypair());
    KeyFile file{1, base64url_encode_unpadded(std::string_view(
                        reinterpret_cast<const char*>(pair.private_key.data()), 32))};
    Status written = write_link_state_file(path, to_json_text(file), true);
    // The encoded copy is wiped before the result is checked, so it is cleared when the write
    // fails too.
    OPENSSL_cleanse(file.private_key.data(), file.private_key.size());
    if (!written) return std::unexpected(written.error());
    return pair;
  }
  auto file = from_json_text<KeyFile>(**text);
  // The file's text is wiped as soon as it is parsed, before the early return for a bad file.
  OPENSSL_cleanse((*text)->data(), (*text)->size());
  if (!file) return fail(std::string(kKeyUnreadable));
  auto bytes = base64url_decode_unpadded(file->private_key);
  OPENSSL_cleanse(file->private_key.data(), file->private_key.size());
  if (!bytes || bytes->size() != 32) return fail(std::string(kKeyUnreadable));
  auto pair = static_keypair_from_private(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!pair) return fail(std::string(kKeyUnreadable));
  return pair;
}

// No lock is taken: saves replace the file by rename, so a reader gets the old list or the new
// one. Missing and unreadable files both come back as an empty list, and nothing is moved aside.
std::vector<PhoneRecord> load_phone_registry() {
  std::vector<PhoneRecord> phones;
  (void)read_registry(phones);
  return phones;
}

Status save_phone_registry(const std::vector<PhoneRecord>& phones) {
  std::lock_guard<std::mutex> lock(registry_lock());
  // The loaded list is not used; the call is there to set a damaged file aside, or to stop the
  // save if the file cannot be read.
  NUVRA_TRY(load_for_change());
  return save_locked(phones);
}

std::optional<PhoneRecord> find_phone_by_public_key(const X25519Key& public_key) {
  const std::string text = key_text(public_key);
  for (PhoneRecord& record : load_phone_registry()) {
    // The records belong to a list that lives only for this loop, so the match can be moved out.
    if (record.public_key == text) return std::move(record);
  }
  return std::nullopt;
}

// Trimming comes before the cut, so leading spaces do not use up the 80 characters.
std::string stored_phone_name(std::string_view name) {
  return std::string(truncate_chars(trim(name), 80));
}
std::string stored_app_version(std::string_view version) {
  return std::string(truncate_chars(version, 40));
}

Status touch_phone_record(std::string_view phone_id, std::string_view name,
                          std::string_view app_version, std::uint64_t now) {
  std::lock_guard<std::mutex> lock(registry_lock());
  NUVRA_TRY_LET(auto phones, load_for_change());
  auto it = std::find_if(phones.begin(), phones.end(),
                         [&](const PhoneRecord& r) { return r.id == phone_id; });
  // An unknown id counts as success and writes nothing, so a phone removed in the meantime is not
  // brought back.
  if (it == phones.end()) return {};
  it->last_seen_at = now;
  // A blank name keeps the stored one, while the app version is replaced whatever it is.
  if (std::string stored = stored_phone_name(name); !stored.empty()) it->name = std::move(stored);
  it->app_version = stored_app_version(app_version);
  return save_locked(phones);
}

Status add_phone_record(const PhoneRecord& record) {
  std::lock_guard<std::mutex> lock(registry_lock());
  NUVRA_TRY_LET(auto phones, load_for_change());
  // Dropping the old record first keeps one record per id; a phone that pairs again moves to the
  // end of the list.
  std::erase_if(phones, [&](const PhoneRecord& r) { return r.id == record.id; });
  phones.push_back(record);
  return save_locked(phones);
}

// False means that no such phone was stored and nothing was written; an error means that the load
// or the save failed.
Result<bool> remove_phone_record(std::string_view phone_id) {
  std::lock_guard<std::mutex> lock(registry_lock());
  NUVRA_TRY_LET(auto phones, load_for_change());
  if (std::erase_if(phones, [&](const PhoneRecord& r) { return r.id == phone_id; }) == 0) {
    return false;
  }
  NUVRA_TRY(save_locked(phones));
  return true;
}

Status set_phone_capabilities(std::string_view phone_id, const std::vector<std::string>& caps) {
  std::lock_guard<std::mutex> lock(registry_lock());
  NUVRA_TRY_LET(auto phones, load_for_change());
  auto it = std::find_if(phones.begin(), phones.end(),
                         [&](const PhoneRecord& r) { return r.id == phone_id; });
  // An unchanged list saves a disk write. The comparison follows order, so the same capabilities
  // in another order are written again.
  if (it == phones.end() || it->capabilities == caps) return {};
  it->capabilities = caps;
  return save_locked(phones);
}

void save_link_listener_port(std::uint16_t port) {
  (void)write_link_state_file(link_v2_state_dir() / "listener.json", to_json_text(PortFile{port}));
}

// The port is optional knowledge: a missing, unreadable or malformed file and a stored 0 all give
// no port, so the caller needs no error path.
std::optional<std::uint16_t> load_link_listener_port() {
  auto text = storage::read_file_if_exists(link_v2_state_dir() / "listener.json");
  if (!text || !*text) return std::nullopt;
  auto file = from_json_text<PortFile>(**text);
  if (!file || file->port == 0) return std::nullopt;
  return file->port;
}

}  // namespace nuvra::domain::nuvra_link

// The file-backed generic credential store of the stand-in root.
#include "platform/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json/object.hpp>

#include "platform/private_files.h"
#include "platform/standin_root.h"
#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// CRED_MAX_GENERIC_TARGET_NAME_LENGTH, CRED_MAX_USERNAME_LENGTH (UTF-16 units) and
// CRED_MAX_CREDENTIAL_BLOB_SIZE (bytes).
constexpr std::size_t kMaxTargetName = 32767;
constexpr std::size_t kMaxUserName = 513;
constexpr std::size_t kMaxBlobBytes = 5 * 512;
constexpr std::string_view kClientComment = "nuvra-credential-standin/1";

using Error = CredentialStoreError;

fs::path store_dir() { return standin_root() / "credential-store"; }
fs::path entries_dir() { return store_dir() / "entries"; }
fs::path store_key_path() { return store_dir() / "store.key"; }
fs::path entry_path(std::string_view target) {
  return entries_dir() / (sha256_hex_of_bytes(target) + ".cred");
}
// Where the first stand-in kept each entry, blob in the clear; moved on first read.
fs::path plain_entry_path(std::string_view target) {
  return store_dir() / (sha256_hex_of_bytes(target) + ".json");
}

struct FaultCell {
  std::mutex mutex;
  std::shared_ptr<const CredentialStoreFaults> faults;
};
FaultCell& fault_cell() {
  // Never destroyed: key reads run on detached threads that may outlive static teardown.
  static auto* cell = new FaultCell();
  return *cell;
}
std::shared_ptr<const CredentialStoreFaults> current_faults() {
  std::lock_guard lock(fault_cell().mutex);
  return fault_cell().faults;
}
std::optional<Error> injected(CredentialOperation op, std::string_view target) {
  auto faults = current_faults();
  if (!faults) return std::nullopt;
  if (op == CredentialOperation::kRead && faults->read_delay.count() > 0) {
    std::this_thread::sleep_for(faults->read_delay);
  }
  return faults->fail ? faults->fail(op, target) : std::nullopt;
}

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) units += next_utf8_scalar(utf8, i) > 0xFFFF ? 2 : 1;
  return units;
}

void put_unit(std::string& out, std::uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

std::string to_utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = next_utf8_scalar(utf8, i);
    if (c > 0xFFFF) {
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      put_unit(out, 0xD800 + (v >> 10));
      put_unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      put_unit(out, static_cast<std::uint32_t>(c));
    }
  }
  return out;
}

// Nothing for an odd length or an unpaired surrogate.
std::optional<std::string> from_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit_at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t unit = unit_at(i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    append_utf8(out, unit);
  }
  return out;
}

// The store key: a regular file of this user that nobody else may open, exactly 32 bytes.
CredentialResult<std::optional<std::string>> read_store_key() {
  const int fd = ::open(store_key_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP || errno == EACCES) return std::unexpected(Error::kNoStorageAccess);
    return std::unexpected(Error::kPlatformFailure);
  }
  FileHandle handle(fd);
  struct stat info {};
  if (::fstat(handle.fd(), &info) != 0) return std::unexpected(Error::kPlatformFailure);
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(Error::kNoStorageAccess);
  }
  std::string key(kAes256KeyBytes + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(handle.fd(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::kPlatformFailure);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kAes256KeyBytes) return std::unexpected(Error::kPlatformFailure);
  key.resize(kAes256KeyBytes);
  return std::optional<std::string>(std::move(key));
}

// The key, made once: written whole to a private temporary file and linked into place, so no
// process ever sees a short key and two first writers agree on one.
CredentialResult<std::string> ensure_store_key() {
  if (!ensure_private_directory(store_dir())) return std::unexpected(Error::kPlatformFailure);
  auto existing = read_store_key();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  auto key = secure_random_bytes(kAes256KeyBytes);
  if (!key) return std::unexpected(Error::kPlatformFailure);
  const fs::path temporary = store_dir() / ("store.key." + new_uuid_v4() + ".tmp");
  {
    auto file = create_private_file(temporary);
    if (!file || !write_all_and_sync(*file, *key)) {
      ::unlink(temporary.c_str());
      return std::unexpected(Error::kPlatformFailure);
    }
  }
  const bool linked = ::link(temporary.c_str(), store_key_path().c_str()) == 0;
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (!linked && link_error != EEXIST) return std::unexpected(Error::kPlatformFailure);
  (void)sync_directory(store_dir());
  auto stored = read_store_key();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(Error::kPlatformFailure);
  return std::move(**stored);
}

CredentialResult<void> write_entry(const std::string& target, const std::string& user,
                                   std::string_view blob) {
  if (blob.size() > kMaxBlobBytes) return std::unexpected(Error::kInvalidAttribute);
  auto key = ensure_store_key();
  if (!key) return std::unexpected(key.error());
  auto nonce = secure_random_bytes(kGcmNonceBytes);
  if (!nonce) return std::unexpected(Error::kPlatformFailure);
  auto sealed = aes256_gcm_seal(*key, *nonce, target, blob);
  if (!sealed) return std::unexpected(Error::kPlatformFailure);
  bj::object entry;
  entry["version"] = 1;
  entry["type"] = kCredTypeGeneric;
  entry["targetName"] = target;
  entry["userName"] = user;
  entry["targetAlias"] = "";
  entry["comment"] = kClientComment;
  entry["persist"] = kCredPersistEnterprise;
  entry["attributes"] = bj::array();
  entry["nonce"] = base64_encode(*nonce);
  entry["blob"] = base64_encode(*sealed);
  if (!ensure_private_directory(store_dir()) || !ensure_private_directory(entries_dir()) ||
      !write_private_file_atomic(entry_path(target), json::write(entry, json::Style::kPretty))) {
    return std::unexpected(Error::kPlatformFailure);
  }
  return {};
}

const bj::string* string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Moves an entry of the first stand-in (blob in the clear) into the sealed form; nothing when
// there is none.
CredentialResult<std::optional<std::string>> take_plain_entry(const std::string& target,
                                                              const std::string& user) {
  const fs::path path = plain_entry_path(target);
  auto text = read_private_file(path);
  if (!text) return std::unexpected(Error::kPlatformFailure);
  if (!*text) return std::optional<std::string>();
  auto parsed = json::parse(**text);
  if (!parsed || !parsed->is_object()) return std::unexpected(Error::kPlatformFailure);
  const bj::string* name = string_member(parsed->as_object(), "targetName");
  const bj::string* blob = string_member(parsed->as_object(), "blob");
  if (name == nullptr || *name != target) return std::unexpected(Error::kAmbiguousEntry);
  if (blob == nullptr) return std::unexpected(Error::kBadEncoding);
  auto raw = base64_decode(std::string_view(*blob));
  if (!raw) return std::unexpected(Error::kBadEncoding);
  if (auto written = write_entry(target, user, *raw); !written) {
    return std::unexpected(written.error());
  }
  ::unlink(path.c_str());
  return std::optional<std::string>(std::move(*raw));
}

CredentialResult<std::string> read_blob(const std::string& target, const std::string& user) {
  // Folders an older stand-in left open to others are narrowed on use, as its files are.
  if (!restrict_to_user(store_dir()) || !restrict_to_user(entries_dir())) {
    return std::unexpected(Error::kPlatformFailure);
  }
  auto text = read_private_file(entry_path(target));
  if (!text) return std::unexpected(Error::kPlatformFailure);
  if (!*text) {
    auto plain = take_plain_entry(target, user);
    if (!plain) return std::unexpected(plain.error());
    if (!*plain) return std::unexpected(Error::kNoEntry);
    return std::move(**plain);
  }
  auto parsed = json::parse(**text);
  if (!parsed || !parsed->is_object()) return std::unexpected(Error::kPlatformFailure);
  const bj::object& entry = parsed->as_object();
  const bj::string* name = string_member(entry, "targetName");
  if (name == nullptr || *name != target) return std::unexpected(Error::kAmbiguousEntry);
  const bj::string* nonce_text = string_member(entry, "nonce");
  const bj::string* blob_text = string_member(entry, "blob");
  if (nonce_text == nullptr || blob_text == nullptr) {
    return std::unexpected(Error::kPlatformFailure);
  }
  auto nonce = base64_decode(std::string_view(*nonce_text));
  auto sealed = base64_decode(std::string_view(*blob_text));
  if (!nonce || !sealed) return std::unexpected(Error::kPlatformFailure);
  auto key = read_store_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(Error::kPlatformFailure);
  AeadOpened opened = aes256_gcm_open(**key, *nonce, target, *sealed);
  if (!opened.plaintext) return std::unexpected(Error::kPlatformFailure);
  return std::move(*opened.plaintext);
}

}  // namespace

CredentialResult<CredentialEntry> CredentialEntry::open(std::string_view service,
                                                        std::string_view account) {
  std::string target = std::string(account) + "." + std::string(service);
  if (account.empty() || service.empty() || !is_valid_utf8(target) ||
      utf16_units(target) > kMaxTargetName || utf16_units(account) > kMaxUserName) {
    return std::unexpected(Error::kInvalidAttribute);
  }
  return CredentialEntry(std::move(target), std::string(account));
}

CredentialResult<std::string> CredentialEntry::get_secret_text() const {
  if (auto fault = injected(CredentialOperation::kRead, target_name_)) {
    return std::unexpected(*fault);
  }
  auto blob = read_blob(target_name_, user_name_);
  if (!blob) return std::unexpected(blob.error());
  auto text = from_utf16le(*blob);
  if (!text) return std::unexpected(Error::kBadEncoding);
  return std::move(*text);
}

CredentialResult<void> CredentialEntry::set_secret_text(std::string_view text) const {
  if (auto fault = injected(CredentialOperation::kWrite, target_name_)) {
    return std::unexpected(*fault);
  }
  if (!is_valid_utf8(text)) return std::unexpected(Error::kBadEncoding);
  return write_entry(target_name_, user_name_, to_utf16le(text));
}

CredentialResult<void> CredentialEntry::delete_credential() const {
  if (auto fault = injected(CredentialOperation::kDelete, target_name_)) {
    return std::unexpected(*fault);
  }
  bool found = false;
  for (const fs::path& path : {entry_path(target_name_), plain_entry_path(target_name_)}) {
    if (::unlink(path.c_str()) == 0) {
      found = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(Error::kPlatformFailure);
    }
  }
  if (!found) return std::unexpected(Error::kNoEntry);
  return {};
}

void set_credential_store_faults_for_testing(std::optional<CredentialStoreFaults> faults) {
  std::lock_guard lock(fault_cell().mutex);
  fault_cell().faults =
      faults ? std::make_shared<const CredentialStoreFaults>(std::move(*faults)) : nullptr;
}

Status write_raw_credential_blob_for_testing(std::string_view service, std::string_view account,
                                             std::string_view blob) {
  auto entry = CredentialEntry::open(service, account);
  if (!entry) return fail("invalid credential attribute");
  if (!write_entry(entry->target_name(), entry->user_name(), blob)) {
    return fail("credential store write failed");
  }
  return ok();
}

}  // namespace nuvra::platform

// The file-backed generic credential store of the stand-in root.
#include "platform/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/json/object.hpp>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/standin_root.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr int kCredTypeGeneric = 1;
constexpr int kCredPersistEnterprise = 3;

std::string errno_text() { return std::strerror(errno); }

bool keychain_disabled() {
  auto value = env_text("NUVRA_DOGFOOD_DISABLE_KEYCHAIN");
  return value && *value == "1";
}

std::string target_name(std::string_view service, std::string_view account) {
  return std::string(account) + "." + std::string(service);
}

fs::path store_dir() { return standin_root() / "credential-store"; }

fs::path entry_path(std::string_view target) {
  return store_dir() / (sha256_hex_of_bytes(target) + ".json");
}

// Windows keeps the blob as UTF-16LE; the secrets here are ASCII (base64 and hex texts), so a
// byte that is not ASCII is refused rather than mis-encoded.
Result<std::string> to_utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail("invalid credential attribute");
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

Result<std::string> from_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return fail("bad encoding");
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = static_cast<unsigned char>(bytes[i + 1]);
    if (hi != 0 || lo >= 0x80) return fail("bad encoding");
    out.push_back(static_cast<char>(lo));
  }
  return out;
}

Status ensure_store_dir() {
  if (Status made = ensure_user_only_directory(store_dir()); !made) {
    return fail("platform failure: {}", made.error());
  }
  return ok();
}

Status write_private_file(const fs::path& target, std::string_view bytes) {
  const fs::path temporary =
      target.parent_path() / (target.filename().string() + "." + new_uuid_v4() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("platform failure: {}", errno_text());
  std::size_t done = 0;
  bool written = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written && ::fsync(fd) != 0) written = false;
  const std::string error = written ? std::string() : errno_text();
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string why = written ? errno_text() : error;
    ::unlink(temporary.c_str());
    return fail("platform failure: {}", why);
  }
  return ok();
}

}  // namespace

Result<std::optional<std::string>> read_generic_credential(std::string_view service,
                                                           std::string_view account) {
  if (keychain_disabled()) return fail("storage_access_denied");
  const std::string target = target_name(service, account);
  // Entries an older version left readable by others become the user's alone.
  (void)restrict_to_user(store_dir());
  (void)restrict_to_user(entry_path(target));
  const int fd = ::open(entry_path(target).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("platform failure: {}", errno_text());
  }
  std::string text;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = errno_text();
      ::close(fd);
      return fail("platform failure: {}", why);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return fail("bad encoding");
  const bj::object& entry = parsed->as_object();
  const bj::value* name = entry.if_contains("targetName");
  const bj::value* blob = entry.if_contains("blob");
  if (name == nullptr || !name->is_string() || name->as_string() != target) {
    return fail("ambiguous credential entry");
  }
  if (blob == nullptr || !blob->is_string()) return fail("bad encoding");
  auto raw = base64_decode(std::string_view(blob->as_string()));
  if (!raw) return fail("bad encoding");
  NUVRA_TRY_LET(std::string secret, from_utf16le(*raw));
  return std::optional<std::string>(std::move(secret));
}

Status write_generic_credential(std::string_view service, std::string_view account,
                                std::string_view secret) {
  if (keychain_disabled()) return fail("storage_access_denied");
  NUVRA_TRY_LET(std::string blob, to_utf16le(secret));
  NUVRA_TRY(ensure_store_dir());
  const std::string target = target_name(service, account);
  bj::object entry;
  entry["type"] = kCredTypeGeneric;
  entry["targetName"] = target;
  entry["userName"] = account;
  entry["comment"] = nullptr;
  entry["persist"] = kCredPersistEnterprise;
  entry["blob"] = base64_encode(blob);
  return write_private_file(entry_path(target), json::write(entry, json::Style::kPretty));
}

Status delete_generic_credential(std::string_view service, std::string_view account) {
  if (keychain_disabled()) return fail("storage_access_denied");
  const fs::path path = entry_path(target_name(service, account));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("platform failure: {}", errno_text());
  }
  return ok();
}

}  // namespace nuvra::platform

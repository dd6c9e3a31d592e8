/*
 * Builds a throwaway sandbox installation on disk for tests, together with the JSON requests that
 * use it. An environment makes its own root directory and points process-wide variables at it, so
 * environments that overlap must be destroyed in reverse order of creation. Image files are
 * staged, hashed into a manifest, signed, and moved to a directory named by the manifest's digest.
 * That digest is the handle a test passes on to the request builders and to the persistent
 * machine.
 */
#include "sandbox_fixture.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "platform/security.h"
#include "platform/service_manager.h"
#include "proto/sandbox_protocol.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox_vm::testing {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Takes two digits per byte, so "4f0a" gives the two bytes 0x4f and 0x0a. The bound i + 1 drops an
// odd last digit: "abc" gives only 0xab.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Creates the parent directories first, because std::ofstream does not. An existing file is
// replaced, and the stream closes on return, so a later read_file sees the bytes.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Digest and size come from one read, so they describe the same bytes. The path is recorded
// relative to image_dir, and mode is only recorded, not applied to the file on disk.
bj::object file_entry(const fs::path& image_dir, const char* kind, const char* path, int mode) {
  const std::string bytes = read_file(image_dir / path);
  return bj::object{{"kind", kind},
                    {"path", path},
                    {"sha256", sha256_hex_bytes(bytes)},
                    {"size", bytes.size()},
                    {"mode", mode}};
}

}  // namespace

// Returns the raw 64-byte Ed25519 signature. It covers a label, a zero byte and then the manifest,
// not the manifest alone, so a verifier has to build the same message.
std::string sign_manifest(std::string_view manifest_bytes) {
  const std::string key = unhex(NUVRA_SANDBOX_TEST_PRIVATE_KEY);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  std::string message("nuvra.sandbox-image.manifest.v1");
  // Appended separately because constructing a std::string from a literal stops at its terminator,
  // which would leave label and manifest without a separator.
  message.push_back('\0');
  message.append(manifest_bytes);
  std::string signature(64, '\0');
  // Goes in as the buffer's capacity and comes out as the bytes written. Ed25519 signatures are 64
  // bytes long, so the string needs no trimming.
  std::size_t length = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The null checks come first, so a missing key or context never reaches OpenSSL. Ed25519 takes
  // no separate digest, hence the null digest argument, and it signs the whole message in one
  // call.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("cannot sign the test manifest");
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return signature;
}

// The six image files must already be in image_dir, since their digests and sizes are computed
// here.
bj::object manifest_for(const fs::path& image_dir, std::uint64_t release_sequence) {
  // Fills the source, recipe and archive digests with 64 valid hex digits. Only the digests under
  // "files" are computed from content.
  const std::string digest(64, 'a');
  // The modes are decimal: 493 is octal 0755, for the executable runner, and 420 is octal 0644.
  bj::array files{file_entry(image_dir, "guest_runner", "image/nuvra-guest-command-runner", 493),
                  file_entry(image_dir, "initrd", "image/initrd", 420),
                  file_entry(image_dir, "kernel", "image/kernel", 420),
                  file_entry(image_dir, "license_bundle", "image/licenses.tar", 420),
                  file_entry(image_dir, "root_disk", "image/root-disk.vhdx", 420),
                  file_entry(image_dir, "sbom", "image/sbom.spdx.json", 420)};
  bj::array tools;
  const std::pair<const char*, const char*> tool_paths[] = {
      {"git", "/usr/bin/git"},           {"node", "/usr/local/bin/node"},
      {"npm", "/usr/local/bin/npm"},     {"corepack", "/usr/local/bin/corepack"},
      {"pnpm", "/usr/local/bin/pnpm"},   {"yarn", "/usr/local/bin/yarn"},
      {"bun", "/usr/local/bin/bun"},     {"python", "/usr/bin/python3"},
      {"uv", "/usr/local/bin/uv"},       {"cargo", "/usr/local/bin/cargo"},
      {"rustc", "/usr/local/bin/rustc"}, {"go", "/usr/local/go/bin/go"}};
  for (const auto& [key, path] : tool_paths)
    tools.push_back(bj::object{{"key", key}, {"version", "1.0.0"}, {"path", path}});
  return bj::object{{"schemaVersion", 2},
                    {"guestContractVersion", 1},
                    {"architecture", "x86_64"},
                    {"releaseSequence", release_sequence},
                    {"hostPlatform", "windows"},
                    {"backend", "hyperv"},
                    {"diskFormat", "vhdx"},
                    {"minimumNuvraSandboxContractVersion", 1},
                    {"maximumNuvraSandboxContractVersion", 1},
                    {"sourceDateEpoch", 1700000000},
                    {"sourceDigest", digest},
                    {"buildRecipeDigest", digest},
                    {"createdAt", "2026-01-02T03:04:05Z"},
                    {"archive", bj::object{{"format", "tar.gz"},
                                           {"sha256", digest},
                                           {"compressedSize", 10},
                                           {"uncompressedSha256", digest},
                                           {"uncompressedSize", 20}}},
                    {"files", std::move(files)},
                    {"tools", std::move(tools)}};
}

// Works in a staging directory because the final name is the manifest's digest, which is known
// only once the files are hashed. Returns that digest.
std::string write_signed_image(const fs::path& store_root, bool desktop,
                               std::uint64_t release_sequence,
                               const std::function<void(bj::object&)>& edit) {
  const fs::path staging = store_root / "images" / "x86_64" / ".staging";
  // Clears what an interrupted earlier call may have left, so that no stray file ends up in the
  // image.
  fs::remove_all(staging);
  write_file(staging / "image" / "kernel", "kernel of the test image");
  write_file(staging / "image" / "initrd", "initrd of the test image");
  write_file(staging / "image" / "root-disk.vhdx", std::string(4096, 'r'));
  write_file(staging / "image" / "nuvra-guest-command-runner", "runner");
  write_file(staging / "image" / "licenses.tar", "licenses");
  write_file(staging / "image" / "sbom.spdx.json",
             desktop ? R"({"name":"nuvra-sandbox-vm-desktop-x86_64"})"
                     : R"({"name":"nuvra-sandbox-vm-x86_64"})");
  bj::object manifest = manifest_for(staging, release_sequence);
  // Runs before serialising, so an edited manifest still gets a matching signature and directory
  // name. A test can thus change a field without breaking either.
  if (edit) edit(manifest);
  // The same string is stored, signed and hashed. Any difference between the three would make the
  // signature or the directory name disagree with manifest.json.
  const std::string bytes = json::write(manifest);
  write_file(staging / "manifest.json", bytes);
  write_file(staging / "manifest.sig", sign_manifest(bytes));
  const std::string digest = sha256_hex_bytes(bytes);
  const fs::path final_dir = store_root / "images" / "x86_64" / digest;
  // Equal content gives an equal digest and so the same directory, and a rename cannot replace a
  // directory that has files in it.
  fs::remove_all(final_dir);
  fs::rename(staging, final_dir);
  return digest;
}

// The device takes 16 hex digits and the file id 32, of which the upper 16 are zero. Device 0x2a
// and inode 0x1f give "windows:000000000000002a:", 16 zeros, then "000000000000001f".
std::string workspace_identity_of(const fs::path& folder) {
  struct stat st {};
  ::stat(folder.c_str(), &st);
  return fmt::format("windows:{:016x}:{:016x}{:016x}", static_cast<std::uint64_t>(st.st_dev), 0,
                     static_cast<std::uint64_t>(st.st_ino));
}

fs::path built_service() { return NUVRA_SANDBOX_SERVICE_PATH; }
fs::path built_guest() { return NUVRA_SANDBOX_GUEST_PATH; }

SandboxEnvironment::SandboxEnvironment() {
  // Unix socket paths below the root are limited to 107 bytes: the suite's own short TMPDIR
  // serves (so a case ended by its time-out leaves nothing in /tmp), a long one does not.
  const char* temp = std::getenv("TMPDIR");
  // The suffix adds 11 characters, so a 32-character TMPDIR gives a root of 43 and leaves 64 of
  // the 107 for socket paths. An unset, empty or longer one falls back to /tmp.
  std::string tmpl = std::string(temp != nullptr && *temp != '\0' && std::strlen(temp) <= 32
                                     ? temp
                                     : "/tmp") +
                     "/nsv-XXXXXX";
  // mkdtemp creates the directory and overwrites the X's in place, so tmpl holds the real path
  // only after this call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  const auto set = [this](const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable is kept as nullopt, distinct from one set to empty.
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  };
  fs::create_directories(root_ / "x");
  fs::create_directories(workspace());
  set("NUVRA_STANDIN_ROOT", standin().string());
  set("XDG_RUNTIME_DIR", (root_ / "x").string());
  set("NUVRA_STANDIN_GUEST_PROGRAM", built_guest().string());
  // The store lives under /tmp, which may be a RAM file system; the profile needs a disk.
  set("NUVRA_STANDIN_RAM_DISK_FIXED", "1");
  // Values inherited from the calling shell would otherwise carry into the test. They are saved
  // like the others, so the destructor restores them.
  for (const char* name :
       {"NUVRA_STANDIN_SERVICE", "NUVRA_STANDIN_ELEVATED", "NUVRA_GUEST_STANDIN_MODE"}) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(name);
  }
  owner_sid_ = platform::current_user_sid();
}

SandboxEnvironment::~SandboxEnvironment() {
  // Newest first, so a name saved more than once would end with its earliest value.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the process.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Replaces the whole registry file, so other values in it are lost. After install_service, this
// changes the registry value but not the SID in the registered command line.
void SandboxEnvironment::set_owner_sid(const std::string& sid) {
  owner_sid_ = sid;
  write_file(standin() / "registry" / "HKLM.json",
             json::write(bj::object{
                 {"SOFTWARE\\Nuvra\\SandboxVM",
                  bj::object{{"OwnerSid", bj::object{{"type", "REG_SZ"}, {"data", sid}}}}}}));
}

// Uses the current owner_sid_ for both the registry and the command line, so a different owner has
// to be set beforehand. The quotes keep a service path with spaces as one argument.
void SandboxEnvironment::install_service() {
  fs::create_directories(install());
  fs::copy_file(built_service(), service(), fs::copy_options::overwrite_existing);
  // Both files are emptied again on a repeated install.
  write_file(install() / "project-sessions.jsonl", "");
  write_file(install() / "project-errors.log", "");
  fs::create_directories(runs());
  write_file(install() / "scratch.vhdx", std::string(8192, 's'));
  set_owner_sid(owner_sid_);
  // Registered as its installer registers it; it runs once a test starts it.
  (void)platform::register_service(
      "NuvraSandboxVMService",
      platform::ServiceConfig{platform::kServiceAutoStart,
                              "\"" + service().string() + "\" " + owner_sid_ + " --service-v1",
                              "LocalSystem"});
}

// The desktop flag picks both the store and the name in the SBOM, so pass the same flag to
// chat_request with the returned digest.
std::string SandboxEnvironment::add_image(bool desktop, std::uint64_t release_sequence) {
  return write_signed_image(desktop ? desktop_store() : store(), desktop, release_sequence);
}

// The command goes through the shell with the path in single quotes, so the path must not contain
// one. A missing qemu-img also gives a non-zero status and throws.
void make_vhdx(const fs::path& path, const std::string& size, const std::string& subformat) {
  const std::string command = "qemu-img create -q -f vhdx -o subformat=" + subformat + " '" +
                              path.string() + "' " + size;
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("qemu-img (scripts/packages.txt: qemu-utils) failed: " + command);
}

void SandboxEnvironment::add_persistent_machine(const std::string& digest) {
  const fs::path machine = desktop_store() / "machines" / "my-computer";
  // Writing the lock file also creates the machine directory, which qemu-img needs for the disks
  // below.
  write_file(machine / "lock", "");
  write_file(
      machine / "machine.json",
      json::write(bj::object{{"schemaVersion", 1}, {"imageIdentity", digest}, {"identity", "m"}}));
  make_vhdx(machine / "system.vhdx", "64G");
  make_vhdx(machine / "home.vhdx", "128G");
}

// The workspace identity is read from the folder at the time of the call, so a request built
// before the folder is recreated may carry an outdated one. The script becomes the single argument
// after "-lc".
bj::object SandboxEnvironment::chat_request(const std::string& digest, const std::string& script,
                                            bool desktop) const {
  return bj::object{{"kind", "setup"},
                    {"version", 2},
                    {"run_ref", "run-0123456789abcdef"},
                    {"image_digest", digest},
                    {"architecture", "x86_64"},
                    {"sandbox_image_store_root", (desktop ? desktop_store() : store()).string()},
                    {"host_workspace_path", workspace().string()},
                    {"workspace_identity", workspace_identity_of(workspace())},
                    {"policy_id", "chat-shell-v1"},
                    {"guest_command", bj::object{{"workspace_root", "/workspace"},
                                                 {"cwd", "."},
                                                 {"executable", "shell"},
                                                 {"argv", bj::array{"-lc", script}},
                                                 {"timeout_ms", 60000},
                                                 {"output_budget_bytes", 1048576}}},
                    {"readonly_dependency_roots", bj::array()},
                    {"readonly_hardlinked_files", bj::array()}};
}

// Starts from a chat request and replaces the policy and the whole guest_command, so the "unused"
// script never remains. The limits are tighter: 30 seconds and 4 KiB of output, against 60 seconds
// and 1 MiB.
bj::object SandboxEnvironment::project_request(const std::string& digest,
                                               const std::string& executable,
                                               const std::vector<std::string>& argv) const {
  bj::object request = chat_request(digest, "unused");
  request["policy_id"] = "project-command-v1";
  bj::array args;
  for (const auto& a : argv) args.emplace_back(a);
  request["guest_command"] = bj::object{
      {"workspace_root", "/workspace"}, {"cwd", "."},          {"executable", executable},
      {"argv", std::move(args)},        {"timeout_ms", 30000}, {"output_budget_bytes", 4096}};
  return request;
}

std::string request_frame(const bj::object& request) {
  return proto::frame_bytes(json::write(request));
}

}  // namespace nuvra::sandbox_vm::testing

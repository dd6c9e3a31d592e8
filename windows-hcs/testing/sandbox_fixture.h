// Test support for the sandbox service: a short temporary root with the stand-in folders, an
// install folder holding a copy of the service, signed images in an image store (signed with
// the tests' own publisher key), a workspace, the persistent machine, and setup requests that
// pass every check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace nuvra::sandbox_vm::testing {

// Ed25519 over the manifest context, with the tests' private key: 64 raw bytes.
std::string sign_manifest(std::string_view manifest_bytes);

// Writes a complete image below <store root>/images/x86_64/<digest> and returns the digest
// (the manifest's SHA-256). `edit` may change the manifest before it is signed.
std::string write_signed_image(const std::filesystem::path& store_root, bool desktop,
                               std::uint64_t release_sequence = 5,
                               const std::function<void(boost::json::object&)>& edit = {});
// The manifest of an image whose files are in `image_dir`/image.
boost::json::object manifest_for(const std::filesystem::path& image_dir,
                                 std::uint64_t release_sequence);

// "windows:<16 hex>:<32 hex>" of a folder.
std::string workspace_identity_of(const std::filesystem::path& folder);

// The service binary and the guest stand-in as built.
// A VHDX disk made by qemu-img: `size` as qemu-img reads it ("64G"), dynamic or fixed.
void make_vhdx(const std::filesystem::path& path, const std::string& size,
               const std::string& subformat = "dynamic");

std::filesystem::path built_service();
std::filesystem::path built_guest();

// A fresh root under /tmp (socket paths stay short), with NUVRA_STANDIN_ROOT, XDG_RUNTIME_DIR,
// the guest program and RAM file systems counted as fixed disks set for this process and its
// children; removed with its content.
class SandboxEnvironment {
 public:
  SandboxEnvironment();
  ~SandboxEnvironment();
  SandboxEnvironment(const SandboxEnvironment&) = delete;
  SandboxEnvironment& operator=(const SandboxEnvironment&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Where the installer puts the service: the Program Files folder of the stand-in root.
  std::filesystem::path install() const {
    return standin() / "Program Files" / "Nuvra Sandbox VM";
  }
  std::filesystem::path service() const { return install() / "NuvraSandboxVMService"; }
  std::filesystem::path store() const { return root_ / "store" / "runtime" / "sandbox-vm"; }
  std::filesystem::path desktop_store() const {
    return store() / "desktop" / "runtime" / "sandbox-vm";
  }
  std::filesystem::path workspace() const { return root_ / "workspace"; }
  std::filesystem::path standin() const { return root_ / "s"; }
  std::filesystem::path runs() const { return install() / "project-runs"; }

  // The install folder with the service copied in, its journals, "project-runs" and the
  // scratch disk template, the owner SID in the registry, and the service registered.
  void install_service();
  void set_owner_sid(const std::string& sid);
  const std::string& owner_sid() const { return owner_sid_; }
  // An image in the project store (or the desktop store); its digest.
  std::string add_image(bool desktop = false, std::uint64_t release_sequence = 5);
  // The persistent machine "my-computer" in the desktop store, for the image `digest`.
  void add_persistent_machine(const std::string& digest);

  // A chat-shell request for `script` (policy "chat-shell-v1").
  boost::json::object chat_request(const std::string& digest, const std::string& script,
                                   bool desktop = false) const;
  // A project-command request running `executable` with `argv`.
  boost::json::object project_request(const std::string& digest, const std::string& executable,
                                      const std::vector<std::string>& argv) const;

 private:
  std::filesystem::path root_;
  std::string owner_sid_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// The frame of a request: 4-byte big-endian length and the JSON.
std::string request_frame(const boost::json::object& request);

}  // namespace nuvra::sandbox_vm::testing

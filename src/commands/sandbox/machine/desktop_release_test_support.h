// Test support: a signed sandbox VM release (the desktop component's by default) laid out as the download host serves it
// (the release index, and manifest, signature and archive under the manifest's digest), for
// a loopback file site.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/sandbox/image_test_archives.h"
#include "sandbox_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::commands::sandbox::release_fixture {

struct Published {
  std::string identity;  // the manifest's digest
  std::filesystem::path folder;  // where its three files are below the site
  std::string archive;
};

// Publishes release `sequence` (whose kernel is `kernel`) of the release line `line` below
// `site`, its index naming URLs under `base`; `scratch` holds the image's source files. The
// image's SBOM names the line's image unless `sbom_name` says otherwise.
inline Published publish_desktop_release(const std::filesystem::path& site,
                                         const std::filesystem::path& scratch,
                                         std::string_view base, std::uint64_t sequence,
                                         const std::string& kernel = "kernel",
                                         std::string_view line_name = "sandbox-vm-windows-desktop",
                                         std::optional<std::string> sbom_name = std::nullopt) {
  namespace bj = boost::json;
  namespace fs = std::filesystem;
  using namespace nuvra::sandbox::test_archives;
  const fs::path source = scratch / (std::string(line_name) + "-" + std::to_string(sequence));
  if (!sbom_name)
    sbom_name = line_name == "sandbox-vm-windows-desktop" ? "nuvra-sandbox-vm-desktop-x86_64"
                                                          : "nuvra-sandbox-vm-x86_64";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"initrd", "initrd"},       {"kernel", kernel},
      {"licenses.tar", "licenses"}, {"nuvra-guest-command-runner", "runner"},
      {"root-disk.vhdx", std::string(3000, 'r')}, {"sbom.spdx.json", bj::serialize(bj::object{{"name", *sbom_name}})}};
  std::vector<Entry> list = {{"image/", "", '5', 0755}};
  for (const auto& [name, data] : files) {
    nuvra::testing::write_file(source / "image" / name, data);
    list.push_back({"image/" + name, data, '0', name == "nuvra-guest-command-runner" ? 0755u : 0644u});
  }
  const std::string tar = tar_of(list);
  const std::string archive = gzip_of(tar);
  bj::object m = nuvra::sandbox_vm::testing::manifest_for(source, sequence);
  m["archive"] = bj::object{{"format", "tar.gz"},
                            {"sha256", sha256_hex_bytes(archive)},
                            {"compressedSize", archive.size()},
                            {"uncompressedSha256", sha256_hex_bytes(tar)},
                            {"uncompressedSize", tar.size()}};
  const std::string manifest = bj::serialize(m);
  const std::string digest = sha256_hex_bytes(manifest);
  const std::string line = "/" + std::string(line_name);
  const fs::path folder = site / std::string(line_name) / "sha256" / digest;
  nuvra::testing::write_file(folder / "manifest.json", manifest);
  nuvra::testing::write_file(folder / "manifest.sig",
                             nuvra::sandbox_vm::testing::sign_manifest(manifest));
  nuvra::testing::write_file(folder / "image.tar.gz", archive);
  const std::string at = std::string(base) + line + "/sha256/" + digest + "/";
  const bj::object index{
      {"schemaVersion", 1},
      {"architectures",
       bj::object{{"x86_64", bj::object{{"manifestUrl", at + "manifest.json"},
                                        {"manifestSha256", digest},
                                        {"manifestSignatureUrl", at + "manifest.sig"},
                                        {"bundleUrl", at + "image.tar.gz"}}}}}};
  nuvra::testing::write_file(site / std::string(line_name) / "release-index.v1.json",
                             bj::serialize(index));
  return {digest, folder, archive};
}

}  // namespace nuvra::commands::sandbox::release_fixture

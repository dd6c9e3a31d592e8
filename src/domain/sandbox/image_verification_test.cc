// Signed images as the desktop checks them: a new manifest with its signature, an installed
// image folder against every kind of drift, and the runner's tool and attestation checks.
#include "domain/sandbox/image_verification.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "sandbox_fixture.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace fixture = nuvra::sandbox_vm::testing;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Gives a result as text, "ok" or the name of its error kind, so that one EXPECT_EQ covers success
// and every failure and prints a readable difference. It takes the status-only checks as well as
// those that return a value.
template <class T>
std::string verdict(const ImageResult<T>& r) {
  return r ? "ok" : std::string(image_error_kind_name(r.error()));
}

// Gives each test a store under the temporary path and the built-in verifier. A test writes an
// image with add(), which returns the id, and image() turns that id into the folder the checks
// read.
class ImageVerificationTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // canonical() resolves links in the temporary path and needs a path that exists, so "store" is
    // appended only afterwards.
    store = fs::canonical(temp_path()) / "store";
    auto v = sandbox_image_verifier();
    // A fatal failure here also keeps the test body from running, and it guards the dereference
    // below.
    ASSERT_TRUE(v.has_value());
    verifier = *v;
  }
  fs::path image(const std::string& id) const { return store / "images" / "x86_64" / id; }
  // The edit changes the manifest before it is signed, so an edited image still carries a
  // signature that fits its bytes.
  std::string add(std::uint64_t sequence = 5,
                  const std::function<void(bj::object&)>& edit = {}) {
    return fixture::write_signed_image(store, false, sequence, edit);
  }
  ImageStatus verify(const std::string& id, std::uint64_t sequence = 5) {
    return verify_installed_sandbox_image(verifier, id, SandboxImageArchitecture::kX86_64,
                                          sequence, image(id));
  }
  fs::path store;
  SandboxImageVerifier verifier;
};

// Each case starts from an image that verifies, so the refusal afterwards can only come from its
// one change. The two size cases go one byte past the limits: 1,048,577 against 1,048,576 for the
// manifest and 4,097 against 4,096 for the signature.
TEST_F(ImageVerificationTest, AnyDriftOfAnInstalledImageIsRefused) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> drift;
  } cases[] = {
      {"one byte changed",
       [](const fs::path& d) {
         std::string k = read_file(d / "image" / "kernel");
         // Flipping one bit leaves the file size as listed, so only the digest can show this
         // change.
         k[0] ^= 1;
         write_file(d / "image" / "kernel", k);
       }},
      {"one byte appended",
       [](const fs::path& d) { std::ofstream(d / "image" / "initrd", std::ios::app) << "x"; }},
      {"an extra file", [](const fs::path& d) { write_file(d / "image" / "extra", "x"); }},
      {"an empty extra folder", [](const fs::path& d) { fs::create_directory(d / "spare"); }},
      {"a link", [](const fs::path& d) { fs::create_symlink("kernel", d / "image" / "k2"); }},
      {"a listed file as a link",
       [](const fs::path& d) {
         // The link leads to the right bytes, so reading through it would find the listed size and
         // digest. The moved file is also a name the manifest does not list.
         fs::rename(d / "image" / "licenses.tar", d / "licenses.real");
         fs::create_symlink(d / "licenses.real", d / "image" / "licenses.tar");
       }},
      {"a second hard link",
       [](const fs::path& d) { fs::create_hard_link(d / "image" / "kernel", d / "kernel-too"); }},
      {"manifest whitespace",
       [](const fs::path& d) { std::ofstream(d / "manifest.json", std::ios::app) << " "; }},
      {"manifest too large",
       [](const fs::path& d) { write_file(d / "manifest.json", std::string(1'048'577, ' ')); }},
      {"signature too large",
       [](const fs::path& d) { write_file(d / "manifest.sig", std::string(4'097, 'A')); }},
      {"signature of other bytes",
       [](const fs::path& d) { write_file(d / "manifest.sig", fixture::sign_manifest("{}")); }},
      {"a file missing", [](const fs::path& d) { fs::remove(d / "image" / "sbom.spdx.json"); }},
  };
  for (const auto& c : cases) {
    const std::string id = add();
    // Without this check a fixture that never verified would make every drift case pass.
    ASSERT_EQ(verdict(verify(id)), "ok") << c.name;
    c.drift(image(id));
    EXPECT_EQ(verdict(verify(id)), "StoreStateInvalid") << c.name;
    // Removes the drifted files, so that the next case does not start with them.
    fs::remove_all(image(id));
  }
  const std::string id = add();
  // The image is intact from here on and only the expectation is wrong: sequence 6 against the
  // signed 5, then another architecture.
  EXPECT_EQ(verdict(verify(id, 6)), "StoreStateInvalid");
  EXPECT_EQ(verdict(verify_installed_sandbox_image(verifier, id, SandboxImageArchitecture::kArm64,
                                                   5, image(id))),
            "StoreStateInvalid");
  // The folder is built from the id as well, so this one does not exist, and that too reads as
  // StoreStateInvalid.
  EXPECT_EQ(verdict(verify(std::string(64, '0'))), "StoreStateInvalid");
  EXPECT_EQ(verify_sandbox_image_package({id, SandboxImageArchitecture::kX86_64, 5}, image(id)),
            std::nullopt);
  // The sequence must match exactly: expecting 4 fails although the image's 5 is newer. Only the
  // check of a new manifest treats the number as a minimum.
  EXPECT_EQ(verify_sandbox_image_package({id, SandboxImageArchitecture::kX86_64, 4}, image(id)),
            "sandbox_image_verify_failed");
}

// A Linux image: a valid signature, but not an image for this host.
TEST_F(ImageVerificationTest, ImagesForAnotherHostAreRefused) {
  const std::string id = add(5, [](bj::object& m) {
    m["schemaVersion"] = 3;
    m["hostPlatform"] = "linux";
    m["backend"] = "kvm";
    m["diskFormat"] = "raw";
    for (auto& f : m["files"].as_array())
      if (f.at("kind") == "root_disk") f.as_object()["path"] = "image/root-disk.raw";
  });
  EXPECT_EQ(verdict(load_installed_image_manifest(verifier, image(id), id,
                                                  SandboxImageArchitecture::kX86_64, 5)),
            "StoreStateInvalid");
  // The same bytes now go through the check for new images, which names the host as the reason,
  // where the installed check reports plain drift. The minimum of 1 lies below the image's 5, so
  // the sequence cannot be what refuses it.
  const std::string bytes = read_file(image(id) / "manifest.json");
  EXPECT_EQ(verdict(verify_sandbox_image_manifest(verifier, bytes,
                                                  read_file(image(id) / "manifest.sig"), 1)),
            "HostIncompatible");
}

TEST_F(ImageVerificationTest, NewManifestsAndTheirReleaseSequence) {
  const std::string id = add(5);
  const std::string bytes = read_file(image(id) / "manifest.json");
  const std::string sig = read_file(image(id) / "manifest.sig");
  // The minimum is inclusive: an image of sequence 5 passes a minimum of 5, and 6 is refused
  // below.
  auto verified = verify_sandbox_image_manifest(verifier, bytes, sig, 5);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->identity, id);
  EXPECT_EQ(verified->identity, sandbox_image_identity(bytes));
  EXPECT_EQ(verified->manifest_bytes, bytes);
  EXPECT_EQ(verified->signature_bytes, sig);
  EXPECT_EQ(verdict(verify_sandbox_image_manifest(verifier, bytes, sig, 6)), "DowngradeRejected");
  // The added space leaves the JSON's meaning alone, but the signature covers the exact bytes.
  EXPECT_EQ(verdict(verify_sandbox_image_manifest(verifier, bytes + " ", sig, 1)),
            "SignatureInvalid");
  // The signature is accepted as the file holds it and also as base64 text of that with a line
  // end.
  EXPECT_EQ(verdict(verify_sandbox_image_manifest(verifier, bytes, base64_encode(sig) + "\n", 1)),
            "ok");
}

TEST_F(ImageVerificationTest, TheRunnerNeedsItsNodeAndTheAttestedRelay) {
  // Builds an edit that sets the version of the "node" tool and leaves the other tools alone. The
  // version is captured by value because the edit outlives this call.
  const auto with_node = [](std::string version) {
    return [version](bj::object& m) {
      for (auto& t : m["tools"].as_array())
        if (t.at("key") == "node") t.as_object()["version"] = version;
    };
  };
  const auto check = [&](const std::string& id) {
    return verdict(check_image_tool_versions(verifier, image(id), id,
                                             SandboxImageArchitecture::kX86_64, 5));
  };
  EXPECT_EQ(check(add(5, with_node("24.15.0"))), "ok");
  // A later patch release is refused too, since the version is compared for equality and not as a
  // minimum.
  EXPECT_EQ(check(add(5, with_node("24.15.1"))), "ContractIncompatible");
  // The fixture's own node version is not the required one, which is why attested() below sets it
  // as well.
  EXPECT_EQ(check(add(5)), "ContractIncompatible");

  // An SBOM that attests the egress relay, written before the manifest is signed.
  const auto attested = [&](std::string sbom) {
    return [this, sbom, node = with_node("24.15.0")](bj::object& m) {
      node(m);
      // The edit runs while the image is still in the staging folder. Its final folder is named
      // after the manifest's identity, which is not settled until the edit is done.
      write_file(store / "images" / "x86_64" / ".staging" / "image" / "sbom.spdx.json", sbom);
      for (auto& f : m["files"].as_array()) {
        if (f.at("kind") != "sbom") continue;
        // Digest and size must follow the new text, because the check holds the SBOM to both and
        // would otherwise refuse it before its content counts.
        f.as_object()["sha256"] = sha256_hex_bytes(sbom);
        f.as_object()["size"] = sbom.size();
      }
    };
  };
  const auto attest = [&](const std::string& id) {
    return verdict(check_image_root_attestation(verifier, image(id), id,
                                                SandboxImageArchitecture::kX86_64, 5));
  };
  // Only the form of the digest matters here, so 64 times 'e' will do as lower-case hex.
  const std::string relay =
      R"({"nuvraRootAttestation":{"fixedBinaries":[{"path":"/usr/libexec/nuvra-egress-relay","sha256":")" +
      std::string(64, 'e') + "\"}]}}";
  EXPECT_EQ(attest(add(5, attested(relay))), "ok");
  EXPECT_EQ(attest(add(5, attested(R"({"name":"nuvra-sandbox-vm-x86_64"})"))),
            "ContractIncompatible");
  EXPECT_EQ(attest(add(5, attested(R"({"nuvraRootAttestation":{"fixedBinaries":[{"path":"/usr/libexec/nuvra-egress-relay","sha256":"ABC"}]}})"))),
            "ContractIncompatible");
  // The unedited image already fails the tool check, which comes before the SBOM.
  EXPECT_EQ(attest(add(5)), "ContractIncompatible");
}

}  // namespace
}  // namespace nuvra::sandbox

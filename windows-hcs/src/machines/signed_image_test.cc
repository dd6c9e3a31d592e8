// Signed images: the manifest's reader and content rules, the signature forms, and the image
// folder checked file by file.
#include "machines/signed_image.h"

#include <fstream>

#include <functional>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "sandbox_fixture.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox_vm {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class SignedImageTest : public ::testing::Test {
 protected:
  testing::SandboxEnvironment env;
  bj::object manifest() {
    const std::string digest = testing::write_signed_image(env.store(), false);
    image_dir = env.store() / "images" / "x86_64" / digest;
    std::ifstream in(image_dir / "manifest.json");
    return bj::parse(std::string(std::istreambuf_iterator<char>(in), {})).as_object();
  }
  std::optional<SandboxImageError> contents(const bj::value& m) {
    auto read = read_sandbox_image_manifest(bj::serialize(m));
    if (!read) return SandboxImageError::kManifestInvalid;
    return check_manifest_contents(*read);
  }
  fs::path image_dir;
};

TEST_F(SignedImageTest, ContentRules) {
  const bj::object good = manifest();
  using E = SandboxImageError;
  auto files = [](bj::object& m) -> bj::array& { return m["files"].as_array(); };
  const struct {
    const char* name;
    std::function<void(bj::object&)> edit;
    std::optional<E> expected;
  } cases[] = {
      {"valid", [](bj::object&) {}, std::nullopt},
      {"extra key", [](bj::object& m) { m["extra"] = 1; }, E::kManifestInvalid},
      {"extra archive key", [](bj::object& m) { m["archive"].as_object()["x"] = 1; },
       E::kManifestInvalid},
      {"null optional", [](bj::object& m) { m["minimumMacosVersion"] = nullptr; },
       E::kManifestInvalid},
      {"schema float", [](bj::object& m) { m["schemaVersion"] = 2.0; }, E::kManifestInvalid},
      {"schema 4", [](bj::object& m) { m["schemaVersion"] = 4; }, E::kManifestInvalid},
      {"arm64 profile 2", [](bj::object& m) { m["architecture"] = "arm64"; }, E::kManifestInvalid},
      {"contract range", [](bj::object& m) { m["minimumNuvraSandboxContractVersion"] = 2; },
       E::kContractIncompatible},
      {"upper digest",
       [&](bj::object& m) { files(m)[0].as_object()["sha256"] = std::string(64, 'A'); },
       E::kManifestInvalid},
      {"mode 644", [&](bj::object& m) { files(m)[0].as_object()["mode"] = 644; },
       E::kManifestInvalid},
      {"size 0", [&](bj::object& m) { files(m)[0].as_object()["size"] = 0; }, E::kManifestInvalid},
      {"double slash", [&](bj::object& m) { files(m)[1].as_object()["path"] = "image//initrd"; },
       E::kArchiveLayoutInvalid},
      {"dot dot", [&](bj::object& m) { files(m)[1].as_object()["path"] = "../image/initrd"; },
       E::kArchiveLayoutInvalid},
      {"dot component", [&](bj::object& m) { files(m)[1].as_object()["path"] = "image/./initrd"; },
       E::kManifestInvalid},
      {"raw root disk",
       [&](bj::object& m) { files(m)[4].as_object()["path"] = "image/root-disk.raw"; },
       E::kManifestInvalid},
      {"tool padded", [](bj::object& m) { m["tools"].as_array()[0].as_object()["version"] = " 1"; },
       E::kManifestInvalid},
      {"tool path",
       [](bj::object& m) {
         m["tools"].as_array()[7].as_object()["path"] = "/usr/local/bin/python3";
       },
       E::kManifestInvalid},
      {"eleven tools", [](bj::object& m) { m["tools"].as_array().pop_back(); },
       E::kManifestInvalid},
      {"bad time", [](bj::object& m) { m["createdAt"] = "2026-02-30T00:00:00Z"; },
       E::kManifestInvalid},
      {"offset time", [](bj::object& m) { m["createdAt"] = "2026-01-02 03:04:05.25+01:30"; },
       std::nullopt},
      {"enum object",
       [](bj::object& m) {
         m["architecture"] = bj::object{{"x86_64", nullptr}};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    bj::object m = good;
    c.edit(m);
    EXPECT_EQ(contents(m), c.expected) << c.name;
  }
}

TEST_F(SignedImageTest, SignatureForms) {
  const auto key = image_signing_key();
  ASSERT_TRUE(key.has_value());
  const std::string bytes = R"({"x":1})";
  const std::string raw = testing::sign_manifest(bytes);
  EXPECT_TRUE(verify_manifest_signature(*key, bytes, raw));
  EXPECT_TRUE(verify_manifest_signature(*key, bytes, base64_encode(raw) + "\n"));
  EXPECT_FALSE(verify_manifest_signature(*key, bytes, base64_encode(raw) + "\r\n"));
  EXPECT_FALSE(verify_manifest_signature(*key, bytes + " ", raw));
  std::string flipped = raw;
  flipped[40] ^= 1;
  EXPECT_FALSE(verify_manifest_signature(*key, bytes, flipped));
  std::string small_order_r = raw;
  std::fill(small_order_r.begin(), small_order_r.begin() + 32, '\0');
  small_order_r[0] = 1;
  EXPECT_FALSE(verify_manifest_signature(*key, bytes, small_order_r));
}

TEST_F(SignedImageTest, OpensAndPinsAVerifiedImage) {
  manifest();
  auto image = open_signed_image(image_dir, 5);
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->identity, image_dir.filename().string());
  EXPECT_FALSE(image->desktop_image);
  EXPECT_EQ(image->runner_sha256, sha256_hex_bytes("runner"));
  EXPECT_EQ(open_signed_image(image_dir, 6).error().display(), "sandbox image downgrade rejected");
}

TEST_F(SignedImageTest, RefusesWhatDiffersFromTheSignedManifest) {
  manifest();
  std::ofstream(image_dir / "image" / "kernel") << "kernel of the test imagE";
  EXPECT_EQ(open_signed_image(image_dir, 1).error().display(), "attachment digest mismatch");
  std::ofstream(image_dir / "image" / "kernel") << "short";
  EXPECT_EQ(open_signed_image(image_dir, 1).error().display(), "attachment length mismatch");
  std::ofstream(image_dir / "image" / "kernel") << "kernel of the test image";
  fs::create_hard_link(image_dir / "image" / "kernel", env.root() / "second-link");
  EXPECT_EQ(open_signed_image(image_dir, 1).error().display(),
            "boot attachment must have one link");
  fs::remove(env.root() / "second-link");
  fs::rename(image_dir / "image" / "initrd", env.root() / "initrd");
  fs::create_symlink(env.root() / "initrd", image_dir / "image" / "initrd");
  EXPECT_EQ(open_signed_image(image_dir, 1).error().display(), "unexpected boot path type");
  std::ofstream(image_dir / "manifest.sig") << "not a signature";
  EXPECT_EQ(open_signed_image(image_dir, 1).error().display(), "sandbox image signature invalid");
}

TEST_F(SignedImageTest, TheSbomNamesTheRole) {
  const std::string digest = testing::write_signed_image(env.desktop_store(), true);
  auto image = open_signed_image(env.desktop_store() / "images" / "x86_64" / digest, 1);
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_TRUE(image->desktop_image);
}

}  // namespace
}  // namespace nuvra::sandbox_vm

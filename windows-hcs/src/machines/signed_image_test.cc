// Signed images: the manifest's reader and content rules, the signature forms, and the image
// folder checked file by file.
#include "machines/signed_image.h"

#include <fstream>

#include <functional>
#include <optional>
#include <string>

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
  // Writes a signed image and points image_dir at its folder, which is named by the digest. Tests
  // that need just the folder call it and drop the returned object.
  bj::object manifest() {
    const std::string digest = testing::write_signed_image(env.store(), false);
    image_dir = env.store() / "images" / "x86_64" / digest;
    std::ifstream in(image_dir / "manifest.json");
    return bj::parse(std::string(std::istreambuf_iterator<char>(in), {})).as_object();
  }
  // Sends the value through its text form, as the reader takes text. A reader failure is folded
  // into kManifestInvalid, so the cases do not tell it from a content rule giving the same error;
  // nullopt means accepted.
  std::optional<SandboxImageError> contents(const bj::value& m) {
    auto read = read_sandbox_image_manifest(bj::serialize(m));
    if (!read) return SandboxImageError::kManifestInvalid;
    return check_manifest_contents(*read);
  }
  fs::path image_dir;
};

// No signature takes part here: each case changes one thing in a valid manifest, so the result
// follows from that change.
TEST_F(SignedImageTest, ContentRules) {
  const bj::object good = manifest();
  using E = SandboxImageError;
  // The spelled-out return type keeps the reference; with a deduced one the lambda would return a
  // copy and the edits would be lost.
  auto files = [](bj::object& m) -> bj::array& { return m["files"].as_array(); };
  // Some values miss by their form: 2.0 equals an integer but arrives as a floating-point number,
  // and 644 in decimal is not octal 0644, which is 420. 30 February is refused, while a time with
  // a space, a fraction and an offset passes.
  const struct {
    const char* name;
    std::function<void(bj::object&)> edit;
    // Path faults split in two: an empty component or ".." is a layout error, a "." component a
    // manifest error.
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
         // The name and version of the eighth tool stay as they were, so the refusal rests on its
         // path.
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
         // An enum value may also be written as an object with the value's name as its key and
         // null beside it.
         m["architecture"] = bj::object{{"x86_64", nullptr}};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so no change carries over to the next.
    bj::object m = good;
    c.edit(m);
    EXPECT_EQ(contents(m), c.expected) << c.name;
  }
}

// The verifier works on plain bytes, so the signed text need not be a valid manifest.
TEST_F(SignedImageTest, SignatureForms) {
  const auto key = image_signing_key();
  ASSERT_TRUE(key.has_value());
  const std::string bytes = R"({"x":1})";
  const std::string raw = testing::sign_manifest(bytes);
  EXPECT_TRUE(verify_manifest_signature(*key, bytes, raw));
  // The base64 form may end in one line feed; a carriage return before it is refused, as the next
  // check shows.
  EXPECT_TRUE(verify_manifest_signature(*key, bytes, base64_encode(raw) + "\n"));
  EXPECT_FALSE(verify_manifest_signature(*key, bytes, base64_encode(raw) + "\r\n"));
  // An added space leaves the JSON meaning alone but changes the signed bytes, and that is enough
  // to fail.
  EXPECT_FALSE(verify_manifest_signature(*key, bytes + " ", raw));
  std::string flipped = raw;
  // Byte 40 lies past the first 32, so this damages the second part of the signature; the last
  // case replaces the first part instead. XOR with 1 is sure to change the byte.
  flipped[40] ^= 1;
  EXPECT_FALSE(verify_manifest_signature(*key, bytes, flipped));
  std::string small_order_r = raw;
  // The first 32 bytes become a 1 followed by 31 zeros, while the rest of the signature stays as
  // it was.
  std::fill(small_order_r.begin(), small_order_r.begin() + 32, '\0');
  small_order_r[0] = 1;
  EXPECT_FALSE(verify_manifest_signature(*key, bytes, small_order_r));
}

// Sizes are judged before the signature, the signature before the contents, the host and the
// release sequence last; what was verified comes back as it came.
TEST_F(SignedImageTest, TheManifestChecksInTheirOrder) {
  // Called for its effect: it writes the image and sets image_dir.
  manifest();
  const auto key = image_signing_key();
  ASSERT_TRUE(key.has_value());
  const auto read = [](const fs::path& p) {
    // Binary mode, because the signature covers exact bytes and its file may hold any byte value.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string bytes = read(image_dir / "manifest.json");
  const std::string signature = read(image_dir / "manifest.sig");
  using E = SandboxImageError;
  // The image's release sequence is 5, so a minimum of 5 passes and 6 is a downgrade. The overlong
  // manifest also has a useless signature, yet the size error is the one reported. "{}" is
  // properly signed, so it gets as far as the content rules.
  const struct {
    const char* name;
    std::string manifest, signature;
    std::uint64_t minimum;
    std::optional<E> expected;
  } cases[] = {
      {"signed", bytes, signature, 5, std::nullopt},
      {"release sequence one above", bytes, signature, 6, E::kDowngradeRejected},
      {"manifest too long, unsigned", std::string(1'048'577, ' '), "x", 0, E::kManifestInvalid},
      {"signature too long", bytes, std::string(4'097, 'A'), 0, E::kSignatureInvalid},
      {"signed bytes changed", bytes + " ", signature, 0, E::kSignatureInvalid},
      {"signed, not a manifest", "{}", testing::sign_manifest("{}"), 0, E::kManifestInvalid},
  };
  for (const auto& c : cases) {
    auto verified = verify_signed_manifest(*key, c.manifest, c.signature, 1, c.minimum);
    if (c.expected) {
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_EQ(verified.error(), *c.expected) << c.name;
      // A refused case has no verified data to compare.
      continue;
    }
    ASSERT_TRUE(verified.has_value()) << c.name;
    // The digest is checked twice: against the folder name the image was written under, and
    // against a fresh digest of the same bytes.
    EXPECT_EQ(verified->manifest_digest, image_dir.filename().string());
    EXPECT_EQ(verified->manifest_digest, manifest_digest_hex(bytes));
    EXPECT_EQ(verified->manifest_bytes, bytes);
    EXPECT_EQ(verified->signature_bytes, signature);
  }
  // The contract version of the service must lie in the manifest's range.
  EXPECT_EQ(verify_signed_manifest(*key, bytes, signature, 0, 0).error(), E::kContractIncompatible);
}

TEST_F(SignedImageTest, OpensAndPinsAVerifiedImage) {
  manifest();
  // A minimum equal to the image's own sequence is the highest that still loads; the last check
  // raises it by one.
  auto image = load_boot_attachments(image_dir.string(), 5);
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->manifest_digest, image_dir.filename().string());
  EXPECT_FALSE(image->desktop_role);
  // The expected digest is that of the runner's content, and the loader copies its value from the
  // manifest entry.
  EXPECT_EQ(image->runner_sha256, sha256_hex_bytes("runner"));
  EXPECT_EQ(load_boot_attachments(image_dir.string(), 6).error().display(),
            "sandbox image downgrade rejected");
}

// The damage is laid on in steps, and each expected message shows which check comes first.
TEST_F(SignedImageTest, RefusesWhatDiffersFromTheSignedManifest) {
  manifest();
  // Only the last letter differs, so the length still matches and the digest has to catch it.
  std::ofstream(image_dir / "image" / "kernel") << "kernel of the test imagE";
  EXPECT_EQ(load_boot_attachments(image_dir.string(), 1).error().display(),
            "attachment digest mismatch");
  // Five bytes instead of 24: the length is judged before the digest.
  std::ofstream(image_dir / "image" / "kernel") << "short";
  EXPECT_EQ(load_boot_attachments(image_dir.string(), 1).error().display(),
            "attachment length mismatch");
  // Puts the right bytes back, so the second link is the kernel's one fault in the next step.
  std::ofstream(image_dir / "image" / "kernel") << "kernel of the test image";
  fs::create_hard_link(image_dir / "image" / "kernel", env.root() / "second-link");
  EXPECT_EQ(load_boot_attachments(image_dir.string(), 1).error().display(),
            "boot attachment must have one link");
  // Brings the link count back to one, so the kernel passes and the loader gets as far as the
  // initrd.
  fs::remove(env.root() / "second-link");
  fs::rename(image_dir / "image" / "initrd", env.root() / "initrd");
  // The link leads to the right bytes, but the type check refuses it before anything is read.
  fs::create_symlink(env.root() / "initrd", image_dir / "image" / "initrd");
  EXPECT_EQ(load_boot_attachments(image_dir.string(), 1).error().display(),
            "unexpected boot path type");
  // The initrd is still a link, yet the signature error is reported, because the manifest is
  // verified before a boot file is opened.
  std::ofstream(image_dir / "manifest.sig") << "not a signature";
  EXPECT_EQ(load_boot_attachments(image_dir.string(), 1).error().display(),
            "sandbox image signature invalid");
}

// The image folder's path is checked as a whole before anything below the volume root opens.
TEST_F(SignedImageTest, TheImagePathIsAPlainLocalVolumePath) {
  manifest();
  const std::string dir = image_dir.string();
  const struct {
    std::string path;
    // nullptr marks the path that is well formed but absent: it passes the text check and fails
    // when its last folder is opened.
    const char* expected;
  } cases[] = {
      {"", "local volume GUID required"},
      {"relative/runtime/sandbox-vm", "local volume GUID required"},
      {"//server/share" + dir, "local volume GUID required"},
      {dir + "/..", "invalid store name"},
      {dir + "/.", "invalid store name"},
      {dir + "/manifest.json:stream", "invalid store name"},
      {dir + "/a\\b", "invalid store name"},
      {dir + "/\xff", "invalid store name"},
      {dir + "/missing", nullptr},
  };
  for (const auto& c : cases) {
    auto loaded = load_boot_attachments(c.path, 1);
    ASSERT_FALSE(loaded.has_value()) << c.path;
    if (c.expected)
      EXPECT_EQ(loaded.error().display(), c.expected) << c.path;
    else
      EXPECT_EQ(loaded.error().kind(), IoErrorKind::kNotFound) << c.path;
  }
  // Repeated and trailing separators do not count.
  std::string doubled = dir;
  // Doubles the second separator, so "/tmp/x" would become "/tmp//x". Doubling the first would
  // make the network form, which is refused.
  doubled.insert(doubled.find('/', 1), "/");
  auto spelt = load_boot_attachments(doubled + "//", 1);
  ASSERT_TRUE(spelt.has_value()) << spelt.error().display();
  // The paths are rebuilt from the folder names, so the doubled separators do not show up in them.
  EXPECT_EQ(spelt->kernel_path, dir + "/image/kernel");
  EXPECT_EQ(spelt->initrd_path, dir + "/image/initrd");
  EXPECT_EQ(spelt->root_disk_path, dir + "/image/root-disk.vhdx");
  // One handle per folder below the root, then "image" and the three boot files.
  std::size_t folders = 0;
  // Iterating an absolute path gives "/" first and then the names, so the root is left out. "/a/b"
  // would count 2 folders and expect 6 handles.
  for (const auto& part : image_dir) folders += part != "/" && !part.empty();
  EXPECT_EQ(spelt->held_handles.size(), folders + 4);
}

// A link is refused wherever it stands: a folder on the way, the image folder or a boot file.
TEST_F(SignedImageTest, ALinkAnywhereBelowTheRootIsRefused) {
  // Each part puts a link in place of one folder, checks the refusal and puts the real folder
  // back, so one link at a time is under test.
  manifest();
  const fs::path digest_dir = image_dir;
  fs::rename(digest_dir, env.root() / "real-image");
  fs::create_directory_symlink(env.root() / "real-image", digest_dir);
  EXPECT_EQ(load_boot_attachments(digest_dir.string(), 1).error().display(),
            "unexpected boot path type");
  // Removing a symbolic link leaves its target alone, so the real folder can then move back.
  fs::remove(digest_dir);
  fs::rename(env.root() / "real-image", digest_dir);
  // A folder further up, reached through a link.
  const fs::path images = digest_dir.parent_path().parent_path();
  fs::rename(images, env.root() / "real-images");
  fs::create_directory_symlink(env.root() / "real-images", images);
  EXPECT_EQ(load_boot_attachments(digest_dir.string(), 1).error().display(),
            "unexpected boot path type");
  fs::remove(images);
  fs::rename(env.root() / "real-images", images);
  // Here the manifest lies behind no link and verifies, so the refusal comes from opening "image"
  // afterwards.
  fs::rename(digest_dir / "image", env.root() / "real-files");
  fs::create_directory_symlink(env.root() / "real-files", digest_dir / "image");
  EXPECT_EQ(load_boot_attachments(digest_dir.string(), 1).error().display(),
            "unexpected boot path type");
  fs::remove(digest_dir / "image");
  fs::rename(env.root() / "real-files", digest_dir / "image");
  // Loading works again once the real folders are back, so the refusals above came from the links.
  EXPECT_TRUE(load_boot_attachments(digest_dir.string(), 1).has_value());
}

TEST_F(SignedImageTest, SmallFilesAreReadUpToTheirLimit) {
  manifest();
  const fs::path manifest_path = image_dir / "manifest.json";
  // Exactly the limit of 1 MiB, all spaces.
  std::ofstream(manifest_path, std::ios::binary | std::ios::trunc) << std::string(1'048'576, ' ');
  // Read whole, then refused as unsigned.
  EXPECT_EQ(load_boot_attachments(image_dir.string(), 1).error().display(),
            "sandbox image signature invalid");
  // One byte more changes the error: the read itself refuses, before the signature is looked at.
  std::ofstream(manifest_path, std::ios::binary | std::ios::trunc) << std::string(1'048'577, ' ');
  EXPECT_EQ(load_boot_attachments(image_dir.string(), 1).error().display(), "receipt too large");
  fs::remove(manifest_path);
  // A folder under the manifest's name is refused by its type, not as a failed read.
  fs::create_directory(manifest_path);
  EXPECT_EQ(load_boot_attachments(image_dir.string(), 1).error().display(),
            "unexpected boot path type");
}

TEST_F(SignedImageTest, ASmallFileIsReadWholeOrRefusedPastItsLimit) {
  const fs::path path = env.root() / "receipt";
  const struct {
    std::size_t size;
    std::size_t limit;
    bool read;
  } cases[] = {
      {0, 0, true},           {1, 0, false},           {3, 3, true},         {4, 3, false},
      {70'000, 70'000, true}, {70'001, 70'000, false}, {200'000, 16, false},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, 'x');
    // A pattern instead of one repeated letter, so misplaced pieces show. 65,536 leaves 16 when
    // divided by 26, so the second buffer starts at "q" and differs from the first.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto got = read_small_file(path.string(), c.limit);
    if (c.read) {
      ASSERT_TRUE(got.has_value()) << c.size << ": " << got.error().display();
      EXPECT_EQ(*got, bytes) << c.size;
    } else {
      ASSERT_FALSE(got.has_value()) << c.size;
      EXPECT_EQ(got.error().display(), "receipt too large") << c.size;
    }
  }
  // A folder is refused by its type before the limit matters.
  EXPECT_EQ(read_small_file(env.root().string(), 10).error().display(),
            "unexpected boot path type");
  EXPECT_EQ(read_small_file((env.root() / "absent").string(), 10).error().kind(),
            IoErrorKind::kNotFound);
}

// boot stays alive through the whole test, so its handles are open while the paths are swapped.
TEST_F(SignedImageTest, TheBootPathsMustStillLeadToTheVerifiedFiles) {
  manifest();
  auto boot = load_boot_attachments(image_dir.string(), 1);
  ASSERT_TRUE(boot.has_value()) << boot.error().display();
  auto same = check_boot_inputs_unchanged(*boot);
  ASSERT_TRUE(same.has_value()) << same.error().display();
  // Unchanged paths give back the identities recorded at loading, in the same order.
  EXPECT_EQ(*same, boot->identities);
  const struct {
    const char* file;
    bool as_link;
    const char* expected;
  } cases[] = {
      {"kernel", false, "HCS input object changed"},
      {"initrd", false, "HCS input object changed"},
      {"root-disk.vhdx", false, "HCS input object changed"},
      {"kernel", true, "unexpected boot path type"},
  };
  for (const auto& c : cases) {
    const fs::path path = image_dir / "image" / c.file;
    const fs::path aside = env.root() / (std::string(c.file) + ".verified");
    // A rename moves the name and not the file, so the verified file keeps its identity while it
    // is aside.
    fs::rename(path, aside);
    if (c.as_link) {
      // The link leads to the verified file itself and is still refused, as the type is checked
      // before the identity.
      fs::create_symlink(aside, path);
    } else {
      fs::copy_file(aside, path);  // the same bytes in another file
    }
    auto changed = check_boot_inputs_unchanged(*boot);
    ASSERT_FALSE(changed.has_value()) << c.file;
    EXPECT_EQ(changed.error().display(), c.expected) << c.file;
    fs::remove(path);
    fs::rename(aside, path);
    // With the verified file back under its name the check passes again, which also makes the next
    // case start clean.
    EXPECT_TRUE(check_boot_inputs_unchanged(*boot).has_value()) << c.file;
  }
}

TEST_F(SignedImageTest, TheSbomNamesTheRole) {
  // The second argument selects the desktop image; the fixture's manifest() passes false for the
  // plain one.
  const std::string digest = testing::write_signed_image(env.desktop_store(), true);
  auto image =
      load_boot_attachments((env.desktop_store() / "images" / "x86_64" / digest).string(), 1);
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_TRUE(image->desktop_role);
}

// The SBOM is listed, read, compared and read for its "name", which alone decides the role.
TEST_F(SignedImageTest, OnlyTheTwoSbomNamesGiveARole) {
  manifest();
  const auto write = [&](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  // The SBOM as given, with the manifest listing it signed again (or left as it was).
  const auto sbom = [&](const std::string& text, bool sign) {
    write(image_dir / "image" / "sbom.spdx.json", text);
    // Leaves the old manifest in place, so it still lists the SBOM that was there before.
    if (!sign) return;
    // Comes after the SBOM is written, because the new manifest has to list the new text. The
    // folder keeps its old name, which the loader does not compare with the manifest's digest. The
    // 5 is the release sequence.
    const std::string bytes = json::write(testing::manifest_for(image_dir, 5));
    write(image_dir / "manifest.json", bytes);
    write(image_dir / "manifest.sig", testing::sign_manifest(bytes));
  };
  const struct {
    const char* text;
    bool sign;
    const char* expected;  // nullptr: loads, as the desktop role when `desktop`
    bool desktop;
  } cases[] = {
      {R"({"name":"nuvra-sandbox-vm-x86_64"})", true, nullptr, false},
      {R"({"spdxVersion":"SPDX-2.3","name":"nuvra-sandbox-vm-desktop-x86_64"})", true, nullptr,
       true},
      {R"({"name":"nuvra-sandbox-vm-arm64"})", true, "unrecognized signed image role", false},
      {R"({"name":"Nuvra-sandbox-vm-x86_64"})", true, "unrecognized signed image role", false},
      {R"({"name":1})", true, "unrecognized signed image role", false},
      {R"({"title":"nuvra-sandbox-vm-x86_64"})", true, "unrecognized signed image role", false},
      {R"(["nuvra-sandbox-vm-x86_64"])", true, "unrecognized signed image role", false},
      // Changed after signing: the listed digest no longer matches, whatever the name.
      {R"({"name":"nuvra-sandbox-vm-desktop-x86_64"})", false, "image SBOM digest mismatch", false},
  };
  // The order matters for the unsigned case at the end: it runs against the manifest signed for
  // the case before it.
  for (const auto& c : cases) {
    sbom(c.text, c.sign);
    auto loaded = load_boot_attachments(image_dir.string(), 1);
    if (c.expected) {
      ASSERT_FALSE(loaded.has_value()) << c.text;
      EXPECT_EQ(loaded.error().display(), c.expected) << c.text;
    } else {
      ASSERT_TRUE(loaded.has_value()) << c.text << ": " << loaded.error().display();
      EXPECT_EQ(loaded->desktop_role, c.desktop) << c.text;
    }
  }
  // Text that is not JSON is refused with the reader's own error.
  sbom("{\"name\":", true);
  auto unread = load_boot_attachments(image_dir.string(), 1);
  ASSERT_FALSE(unread.has_value());
  EXPECT_NE(unread.error().display(), "unrecognized signed image role");
  // Looks for just a part of the message, as the rest of the wording belongs to the JSON reader.
  EXPECT_NE(unread.error().display().find("EOF"), std::string::npos) << unread.error().display();
}

}  // namespace
}  // namespace nuvra::sandbox_vm

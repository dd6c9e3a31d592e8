// Packages signed by the real minisign program, checked by the update signature check.
#include "commands/app_update/update_signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::app_update {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Works with real keys and files in the test's temporary folder and needs the minisign program to
// be installed. make_key has to run before sign for the same name, because sign looks for the
// secret key file that make_key leaves there.
class UpdateSignatureTest : public nuvra::testing::TestEnvironment {
 protected:
  // A fresh key pair under `name`; the public key as the configured base64 text.
  std::string make_key(const std::string& name) {
    const fs::path pub = temp_path() / (name + ".pub");
    const fs::path sec = temp_path() / (name + ".key");
    // The -W option creates the key without a password, so the command does not stop at a prompt;
    // -f allows an existing file to be overwritten.
    const std::string command = "minisign -G -W -f -p '" + pub.string() + "' -s '" +
                                sec.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "minisign must be installed";
    return base64_encode(read_file(pub));
  }
  // The base64 signature text of `package` signed with `name`'s key, the legacy form on request.
  std::string sign(const std::string& name, const std::string& package, bool legacy) {
    // Both file names are the same for each call, so a later call replaces the earlier signature.
    // That is harmless because the text is read back before returning.
    const fs::path file = temp_path() / "package.bin";
    const fs::path sig = temp_path() / "package.minisig";
    write_file(file, package);
    // The -t text becomes the trusted comment, and the edited-comment case below searches for
    // exactly this wording. With -l the signature covers the package bytes, otherwise their
    // digest.
    const std::string command = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                                (temp_path() / (name + ".key")).string() + "' -m '" +
                                file.string() + "' -x '" + sig.string() +
                                "' -t 'release 9.9.9' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return base64_encode(read_file(sig));
  }
};

// The two calls take the two branches of the verifier: first the digest form, then the legacy form
// over the 100000 bytes themselves.
TEST_F(UpdateSignatureTest, BothSignatureFormsOfTheRightKeyPass) {
  const std::string key = make_key("release");
  const std::string package(100000, 'p');
  EXPECT_TRUE(verify_update_signature(package, sign("release", package, false), key));
  EXPECT_TRUE(verify_update_signature(package, sign("release", package, true), key));
}

TEST_F(UpdateSignatureTest, RefusalsCarryTheVerifierText) {
  const std::string key = make_key("release");
  const std::string other = make_key("other");
  const std::string package = "the installer bytes";
  const std::string good = sign("release", package, false);
  // This signature is sound in itself but carries the other key's id, so it is refused before any
  // Ed25519 check.
  const std::string from_other = sign("other", package, false);
  // The trusted comment edited after signing: only the global signature notices.
  std::string file = *base64_decode(good);
  // The replacement has the same 13 characters' length and leaves the signature line alone, so the
  // package check still passes and the second check fails.
  file.replace(file.find("release 9.9.9"), 13, "release 9.9.8");
  const std::string edited_comment = base64_encode(file);
  std::string changed = package;
  // Flips the lowest bit of the space after "the" (0x20 becomes 0x21), leaving the length
  // unchanged.
  changed[3] ^= 1;
  struct Case {
    std::string name, package, signature, key, message;
  };
  // Each case spoils one input and leaves the others good, so the message shows which check
  // refused. In the garbled key, "AAAA" decodes to 3 bytes where 42 are needed.
  const std::vector<Case> cases = {
      {"other key", package, from_other, key,
       "The signature was created with a different key than the one provided"},
      {"one byte changed", changed, good, key, "The signature verification failed"},
      {"trusted comment edited", package, edited_comment, key,
       "The signature verification failed"},
      {"key line garbled", package, good, base64_encode("untrusted comment: x\nAAAA\n"),
       "Invalid encoding in minisign data"},
  };
  for (const Case& c : cases) {
    Status result = verify_update_signature(c.package, c.signature, c.key);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.message) << c.name;
  }
  // An empty or undecodable key, or a signature that is not base64 text, refuses everything.
  EXPECT_FALSE(verify_update_signature(package, good, ""));
  EXPECT_FALSE(verify_update_signature(package, good, "not base64!"));
  EXPECT_FALSE(verify_update_signature(package, "@@@@", key));
  // Valid base64 this time, but the decoded bytes are not UTF-8, so the refusal comes before any
  // line is parsed.
  EXPECT_FALSE(verify_update_signature(package, base64_encode("\xff\xfe\n"), key));
}

// The second value is seen without a restart because the variable is read at each call.
TEST_F(UpdateSignatureTest, ConfiguredKeyComesFromTheDeploymentSetting) {
  env_.unset("NUVRA_UPDATER_PUBKEY");
  EXPECT_EQ(updater_public_key(), "");
  env_.set("NUVRA_UPDATER_PUBKEY", "abc=");
  EXPECT_EQ(updater_public_key(), "abc=");
}

TEST_F(UpdateSignatureTest, PackageReaderKeepsOrDiscardsByCause) {
  const fs::path file = temp_path() / "pkg";
  write_file(file, "12345");
  // Each read needs its own descriptor: the reader closes the one it gets, and a fresh one starts
  // at the first byte.
  const auto open_file = [&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); };
  auto whole = read_update_package(open_file(), 5);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "12345");
  struct Case {
    std::uint64_t size;
    std::string text;
  };
  // Sizes 0 and limit + 1 are refused before anything is read. Size 4 fills its buffer and then
  // finds a fifth byte.
  for (const Case& c : std::vector<Case>{{0, "Invalid update package size"},
                                         {kMaxUpdatePackageBytes + 1, "Invalid update package size"},
                                         {4, "Update package size changed"}}) {
    auto read = read_update_package(open_file(), c.size);
    ASSERT_FALSE(read) << c.size;
    EXPECT_TRUE(read.error().discard);
    EXPECT_EQ(read.error().text, c.text);
  }
  // Asking for 6 bytes of a 5-byte file meets the end too early, which also marks the file for
  // discarding.
  auto short_file = read_update_package(open_file(), 6);
  ASSERT_FALSE(short_file);
  EXPECT_TRUE(short_file.error().discard);
}

}  // namespace
}  // namespace nuvra::commands::app_update

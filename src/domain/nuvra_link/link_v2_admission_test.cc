// Admission: protocol range, known phones, the invite's code with its attempts and expiry,
// and the name the phone is shown.
#include "domain/nuvra_link/link_v2_admission.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::nuvra_link {
namespace {

class LinkAdmissionTest : public nuvra::testing::TestEnvironment {
 protected:
  // The registry functions work on real files, so the data directory is redirected before a test
  // body runs.
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_DATA_DIR", data_dir().string());
  }
  // The key pair is built from fixed bytes in memory, so no key file is read or created.
  LinkServerCore core_{*static_keypair_from_private(std::string(32, 'd'))};
  std::array<std::uint8_t, 16> code_{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  // The same seed gives the same key, which is how a test brings back a phone it has already
  // paired; another seed is another phone.
  static X25519Key phone_key(char seed) {
    return static_keypair_from_private(std::string(32, seed))->public_key;
  }
  std::string code_text() const {
    return base64url_encode_unpadded(
        std::string_view(reinterpret_cast<const char*>(code_.data()), code_.size()));
  }
  AdmissionRequest request(char seed, std::optional<std::string> code, std::uint32_t protocol = 2,
                           std::uint32_t min = 2) const {
    AdmissionRequest r;
    r.hello.protocol = protocol;
    r.hello.min_protocol = min;
    r.hello.app = {"2.0", "77"};
    // The spaces around the name and the 24-character platform are there to show the trimming and
    // the cut to 20 characters.
    r.hello.device = {"  Anna's phone  ", "android-with-a-long-name"};
    r.hello.pairing_code = std::move(code);
    r.phone_key = phone_key(seed);
    return r;
  }
  HandshakeOutcome admit(const AdmissionRequest& r, std::int64_t now = 1000) {
    return decide_link_admission(core_, r, now).outcome;
  }
};

// One code admits one phone: "b" fails with the code "a" has used, "a" returns without a code, and
// "c" without a code is unknown. The second visit of "a" also moves last_seen_at to 2000.
TEST_F(LinkAdmissionTest, PairsOnceThenKnowsThePhone) {
  core_.open_invite(code_, 1000);
  auto paired = decide_link_admission(core_, request('a', code_text()), 1000);
  EXPECT_EQ(paired.outcome, HandshakeOutcome::kPaired);
  ASSERT_TRUE(paired.paired);
  EXPECT_EQ(paired.paired->name, "Anna's phone");
  EXPECT_EQ(paired.paired->platform, "android-with-a-long-");
  EXPECT_FALSE(core_.pending_invite());
  EXPECT_EQ(admit(request('b', code_text())), HandshakeOutcome::kPairingCodeInvalid);
  EXPECT_EQ(admit(request('a', std::nullopt), 2000), HandshakeOutcome::kOk);
  EXPECT_EQ(load_phone_registry().at(0).last_seen_at, 2000u);
  EXPECT_EQ(admit(request('c', std::nullopt)), HandshakeOutcome::kUnknownDevice);
}

// Ranges 1 to 1 and 3 to 3 miss protocol 2 and leave both invite and registry untouched, so the
// same code still pairs a phone offering 2 to 3.
TEST_F(LinkAdmissionTest, ProtocolRangeIsCheckedFirst) {
  core_.open_invite(code_, 1000);
  EXPECT_EQ(admit(request('a', code_text(), 1, 1)), HandshakeOutcome::kProtocolUnsupported);
  EXPECT_EQ(admit(request('a', code_text(), 3, 3)), HandshakeOutcome::kProtocolUnsupported);
  EXPECT_TRUE(core_.pending_invite());
  EXPECT_TRUE(load_phone_registry().empty());
  EXPECT_EQ(admit(request('a', code_text(), 3, 2)), HandshakeOutcome::kPaired);
}

TEST_F(LinkAdmissionTest, KnownPhoneWithACodeLeavesTheInviteOpen) {
  core_.open_invite(code_, 1000);
  ASSERT_EQ(admit(request('a', code_text())), HandshakeOutcome::kPaired);
  // The first pairing used up the invite, so a second one is opened to see whether the known phone
  // spends it.
  core_.open_invite(code_, 1000);
  EXPECT_EQ(admit(request('a', code_text())), HandshakeOutcome::kOk);
  EXPECT_TRUE(core_.pending_invite());
}

TEST_F(LinkAdmissionTest, WrongCodesAndTheAttemptsLimit) {
  core_.open_invite(code_, 1000);
  EXPECT_EQ(admit(request('a', "not base64!")), HandshakeOutcome::kUnknownDevice);
  EXPECT_EQ(core_.pending_invite()->attempts, 0u) << "an undecodable code is no attempt";
  // One short code here and four wrong ones in the loop make the five attempts; the right code
  // then comes sixth, is refused, and closes the invite.
  std::string short_code(15, '\x01');
  EXPECT_EQ(admit(request('a', base64url_encode_unpadded(short_code))),
            HandshakeOutcome::kPairingCodeInvalid);
  for (int i = 0; i < 4; ++i) {
    auto wrong = code_;
    // Only the last byte differs, so a comparison that stopped early would take this code for the
    // right one.
    wrong[15] ^= 0xff;
    EXPECT_EQ(admit(request('a', base64url_encode_unpadded(std::string_view(
                                     reinterpret_cast<const char*>(wrong.data()), 16)))),
              HandshakeOutcome::kPairingCodeInvalid);
  }
  EXPECT_EQ(core_.pending_invite()->attempts, 5u);
  EXPECT_EQ(admit(request('a', code_text())), HandshakeOutcome::kPairingCodeInvalid);
  EXPECT_FALSE(core_.pending_invite());
}

// Opened at 0, the invite ends at 300000: one millisecond later is refused and removes it, while
// exactly 300000 still pairs.
TEST_F(LinkAdmissionTest, InviteExpiresAfterItsLastMillisecond) {
  core_.open_invite(code_, 0);
  EXPECT_EQ(admit(request('a', code_text()), 300'001), HandshakeOutcome::kPairingCodeInvalid);
  EXPECT_FALSE(core_.pending_invite());
  core_.open_invite(code_, 0);
  EXPECT_EQ(admit(request('a', code_text()), 300'000), HandshakeOutcome::kPaired);
}

// Each of the twelve threads uses its own key, so a second winner would show up as a second record
// and not merely replace the first.
TEST_F(LinkAdmissionTest, OneOfManySimultaneousPairingsWins) {
  core_.open_invite(code_, 1000);
  std::atomic<int> paired{0};
  std::vector<std::thread> threads;
  for (char seed = 'a'; seed < 'a' + 12; ++seed) {
    threads.emplace_back([&, seed] {
      if (admit(request(seed, code_text())) == HandshakeOutcome::kPaired) ++paired;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(paired.load(), 1);
  EXPECT_EQ(load_phone_registry().size(), 1u);
}

// The order of the calls matters: "Nuvra" can be seen only before a machine name is recorded, and
// "box" stays after "other" is offered.
TEST_F(LinkAdmissionTest, DesktopNameFallbacks) {
  EXPECT_EQ(desktop_info_for_phone(core_, "Desk", "1.0").name, "Desk");
  EXPECT_EQ(desktop_info_for_phone(core_, "Nuvra Desktop", "1.0").name, "Nuvra");
  core_.record_machine_name("box");
  core_.record_machine_name("other");
  EXPECT_EQ(desktop_info_for_phone(core_, "  ", "1.0").name, "box");
  EXPECT_EQ(desktop_info_for_phone(core_, std::nullopt, "1.0").name, "box");
  EXPECT_EQ(desktop_info_for_phone(core_, " Nuvra Desktop", "1.0").name, " Nuvra Desktop");
  EXPECT_EQ(desktop_info_for_phone(core_, "x", "1.0").id, core_.desktop_id());
}

TEST_F(LinkAdmissionTest, PresenceCountsSessions) {
  core_.add_presence("ph_a");
  core_.add_presence("ph_a");
  core_.drop_presence("ph_a");
  EXPECT_TRUE(core_.online("ph_a"));
  // The second drop ends the last session; the third must be harmless, since the entry is already
  // gone.
  core_.drop_presence("ph_a");
  core_.drop_presence("ph_a");
  EXPECT_FALSE(core_.online("ph_a"));
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link

// The link's files: identity replacement rules, the paired-phone list and its writers, the
// LAN address choice and the time text.
#include "domain/nuvra_link/link_files.h"

#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/link_state.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {
namespace {

namespace fs = std::filesystem;

// Runs the link's file functions against real files and checks both what they return and the bytes
// left on disk. The fixture points the data directory at a test directory and fixes the computer
// name; a test then plants a file's text or lets a writer create it, and calls the loaders and
// writers on it. Nothing is handed from call to call except through those files, so the order of
// calls inside a test matters. The suites at the end cover address choice, time text and answer
// shapes, and use neither the fixture nor files.
class LinkFilesTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_DATA_DIR", data_dir().string());
    // Fixed so that the default desktop name is "Nuvra on PC-7" on whatever machine runs the
    // tests.
    env_.set("COMPUTERNAME", "PC-7");
  }
  // Creates the parent directory first, because a test may plant its file before any link function
  // has made the directory.
  static void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    nuvra::testing::write_file(path, std::string(text));
  }
  static std::string slurp(const fs::path& path) { return nuvra::testing::read_file(path); }

  // Only the fingerprint is filled in: registration copies it from the session into the record,
  // while the completion below leaves its own fingerprint empty.
  static PairingInvite session() {
    PairingInvite s;
    s.fingerprint = "abcd efgh ijkl mn";
    return s;
  }
  // `at` is the completion time the phone reports. The default 0 lies in the past, and
  // registration then records the present time instead.
  static PairingCompletionPayload completion(std::string id, std::uint64_t at = 0) {
    PairingCompletionPayload p;
    p.mobile_device_id = std::move(id);
    p.mobile_label = "Phone";
    p.mobile_public_key = "key";
    p.request_id = "req";
    p.nonce = "nonce_1";
    p.completed_at_millis = at;
    return p;
  }
};

TEST_F(LinkFilesTest, StoredIdentityIsKeptOrReplacedByItsContent) {
  struct Case {
    const char* content;
    bool kept;
  };
  // An identity is kept only if the text parses, the version is 1, both keys are there and the id
  // is not blank. A blank name or an unknown key does not cost the desktop its id.
  const Case cases[] = {
      {R"({"schemaVersion":1,"payload":{"desktopId":"desktop_a","desktopName":"Mine"}})", true},
      {R"({"schemaVersion":1,"payload":{"desktopId":"desktop_a","desktopName":"  "},"x":1})", true},
      {R"({"schemaVersion":2,"payload":{"desktopId":"desktop_a","desktopName":"Mine"}})", false},
      {R"({"schemaVersion":1,"payload":{"desktopId":"   ","desktopName":"Mine"}})", false},
      {R"({"schemaVersion":1,"payload":{"desktopId":"desktop_a"}})", false},
      {"not json", false},
  };
  // The cases share one path, each overwriting the last, so the loader has to look at the file on
  // every call; an identity remembered from the first case would fail the third.
  for (const Case& c : cases) {
    put(desktop_identity_path(), c.content);
    auto identity = load_or_create_desktop_identity();
    ASSERT_TRUE(identity) << identity.error().text();
    EXPECT_EQ(identity->desktop_id == "desktop_a", c.kept) << c.content;
    if (!c.kept) {
      // "desktop_" is 8 characters, followed by 32 generated ones.
      EXPECT_EQ(identity->desktop_id.size(), 8u + 32u);
      EXPECT_EQ(identity->desktop_name, "Nuvra on PC-7");
      // The replacement must already be on disk when the call returns, or the next call would make
      // up yet another id.
      auto file = from_json_text<DesktopIdentityFile>(slurp(desktop_identity_path()));
      ASSERT_TRUE(file);
      EXPECT_EQ(file->schema_version, 1u);
      EXPECT_EQ(file->payload, *identity);
    }
  }
}

TEST_F(LinkFilesTest, CreatedIdentityIsWrittenPrettyAndStable) {
  auto first = load_or_create_desktop_identity();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->desktop_id.starts_with("desktop_"));
  const std::string text = slurp(desktop_identity_path());
  // Pins the exact bytes: two-space indent, keys in declared order and no newline at the end.
  EXPECT_EQ(text, "{\n  \"schemaVersion\": 1,\n  \"payload\": {\n    \"desktopId\": \"" +
                      first->desktop_id + "\",\n    \"desktopName\": \"Nuvra on PC-7\"\n  }\n}");
  EXPECT_EQ(load_or_create_desktop_identity()->desktop_id, first->desktop_id);
}

TEST_F(LinkFilesTest, ConcurrentFirstUsesAgreeOnOneIdentity) {
  // Sized before the threads start, so each one writes its own element and the vector does not
  // reallocate under them.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it. Without exclusion around
    // "look, then create", two threads could both find no file and return different ids.
    threads.emplace_back([&ids, i] { ids[i] = load_or_create_desktop_identity()->desktop_id; });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST_F(LinkFilesTest, DefaultNameComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> computer;
    std::optional<std::string> host;
    std::string name;
  };
  // COMPUTERNAME comes first and is trimmed; HOSTNAME counts only when COMPUTERNAME is unset. One
  // that is set but blank does not fall through: "   " with host "box" gives "Nuvra Desktop".
  const Case cases[] = {
      {"  PC-7 ", "box", "Nuvra on PC-7"},
      {std::nullopt, "box", "Nuvra on box"},
      {std::nullopt, std::nullopt, "Nuvra Desktop"},
      {"   ", "box", "Nuvra Desktop"},
  };
  for (const Case& c : cases) {
    // Both variables are set or unset in every round, since a value from the previous case would
    // otherwise carry over.
    if (c.computer)
      env_.set("COMPUTERNAME", *c.computer);
    else
      env_.unset("COMPUTERNAME");
    if (c.host)
      env_.set("HOSTNAME", *c.host);
    else
      env_.unset("HOSTNAME");
    // With the file still there, the stored name would come back and the environment would not be
    // consulted.
    fs::remove(desktop_identity_path());
    auto identity = load_or_create_desktop_identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->desktop_name, c.name);
  }
}

TEST_F(LinkFilesTest, RenameTrimsAndRefusesBlankWithNothingWritten) {
  const std::string id = load_or_create_desktop_identity()->desktop_id;
  const std::string before = slurp(desktop_identity_path());
  auto blank = update_desktop_name("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Device name cannot be empty.");
  EXPECT_EQ(slurp(desktop_identity_path()), before);
  auto renamed = update_desktop_name(" Office ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, (LinkOutcome{"updated", "Device name updated."}));
  auto identity = load_or_create_desktop_identity();
  EXPECT_EQ(identity->desktop_name, "Office");
  // A rename changes the name alone; the id stays the one first created.
  EXPECT_EQ(identity->desktop_id, id);
}

TEST_F(LinkFilesTest, MissingRegistryIsEmptyAndForgetAnswersMissing) {
  EXPECT_TRUE(load_mobile_device_registry()->empty());
  EXPECT_EQ(forget_mobile_device("abc")->status, "missing");
  // Forgetting on a missing list must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(mobile_devices_path()));
}

TEST_F(LinkFilesTest, RecordWithoutOptionalKeysRoundTrips) {
  put(mobile_devices_path(), R"({"schemaVersion":1,"payload":{"devices":[{"mobileDeviceId":"abc",
    "mobileLabel":"L","mobilePublicKey":"k","requestId":"r","nonce":"n","fingerprint":"f",
    "desktopRegistryId":"abc","pairedAtMillis":5,"extra":true}]}})");
  auto devices = load_mobile_device_registry();
  ASSERT_TRUE(devices) << devices.error().text();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_FALSE((*devices)[0].mobile_signing_public_key);
  // Ids are compared exactly, without trimming: " abc" does not match "abc".
  EXPECT_EQ(forget_mobile_device(" abc")->status, "missing");
  // Touching an unknown id succeeds and still rewrites the file, which is what makes the written
  // form below observable.
  ASSERT_TRUE(touch_mobile_device("nobody"));
  const std::string text = slurp(mobile_devices_path());
  // The two absent optionals are written differently: the signing key is left out, the last-seen
  // time appears as null.
  EXPECT_EQ(text.find("mobileSigningPublicKey"), std::string::npos);
  EXPECT_NE(text.find("\"lastSeenAtMillis\": null"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"payload\": {\n    \"devices\": ["));
  EXPECT_EQ(forget_mobile_device("abc")->status, "forgotten");
  EXPECT_TRUE(load_mobile_device_registry()->empty());
}

TEST_F(LinkFilesTest, RegistrationReplacesTheSameIdAndKeepsNewestFirst) {
  // One hour ahead, so the reported time is later than the desktop's clock and is kept as the
  // pairing time.
  const std::uint64_t future = now_epoch_millis() + 3'600'000;
  ASSERT_TRUE(register_mobile_device(completion("a", future), session()));
  ASSERT_TRUE(register_mobile_device(completion("b", future), session()));
  auto c = register_mobile_device(completion("c", 1), session());
  ASSERT_TRUE(c);
  // The reported time of 1 is long past, so the present time replaces it. The minute of slack
  // allows for the time between registration and this check.
  EXPECT_GE(c->paired_at_millis, now_epoch_millis() - 60'000);
  EXPECT_EQ(c->fingerprint, "abcd efgh ijkl mn");
  EXPECT_EQ(c->desktop_registry_id, "c");
  auto devices = load_mobile_device_registry();
  ASSERT_EQ(devices->size(), 3u);
  // a and b share a future time and keep their order; c was paired now.
  EXPECT_EQ((*devices)[0].mobile_device_id, "a");
  EXPECT_EQ((*devices)[0].paired_at_millis, future);
  EXPECT_EQ((*devices)[1].mobile_device_id, "b");
  EXPECT_EQ((*devices)[2].mobile_device_id, "c");
  ASSERT_TRUE(register_mobile_device(completion("a", 2), session()));
  devices = load_mobile_device_registry();
  ASSERT_EQ(devices->size(), 3u);
  // Pairing a again replaces its record, now paired at the present time: b leads.
  EXPECT_EQ((*devices)[0].mobile_device_id, "b");
  // Only the count of a is checked, not its place relative to c: both were paired at the present
  // time, and their milliseconds may coincide.
  EXPECT_EQ(std::count_if(devices->begin(), devices->end(),
                          [](const auto& d) { return d.mobile_device_id == "a"; }),
            1);
  for (const auto& d : *devices) {
    if (d.mobile_device_id == "a") {
      EXPECT_LT(d.paired_at_millis, future);
    }
  }
}

TEST_F(LinkFilesTest, UnreadableRegistryIsNeverOverwritten) {
  // Valid JSON, but the id is a number where a string is required, so the list cannot be read.
  const std::string damaged = R"({"schemaVersion":1,"payload":{"devices":[{"mobileDeviceId":1}]}})";
  put(mobile_devices_path(), damaged);
  auto read = load_mobile_device_registry();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with("Failed to parse mobile device list: "));
  EXPECT_FALSE(touch_mobile_device("a"));
  EXPECT_FALSE(forget_mobile_device("a"));
  EXPECT_FALSE(register_mobile_device(completion("a"), session()));
  // Every writer reads the list first and must stop when that fails. Treating the failure as an
  // empty list would wipe out the paired phones on the next save.
  EXPECT_EQ(slurp(mobile_devices_path()), damaged);
  put(mobile_devices_path(), R"({"schemaVersion":3,"payload":{"devices":[]}})");
  EXPECT_EQ(load_mobile_device_registry().error().text(),
            "Mobile device list version is not supported.");
}

TEST_F(LinkFilesTest, ConcurrentWritersLoseNoChange) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      for (int j = 0; j < 5; ++j) {
        // Gives 8 * 5 = 40 distinct ids. Each change reads and rewrites the whole list, so two
        // overlapping changes without a lock would drop one of them. A failed ASSERT here leaves
        // only this thread's lambda.
        ASSERT_TRUE(register_mobile_device(completion(fmt::format("p{}-{}", i, j)), session()));
        // The first pass has already registered "p{i}-0", so the touch finds its record in every
        // pass.
        ASSERT_TRUE(touch_mobile_device(fmt::format("p{}-0", i)));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto devices = load_mobile_device_registry();
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 40u);
  for (const auto& d : *devices) {
    // Exactly the touched devices carry a last-seen time, so later registrations by other threads
    // must preserve it.
    EXPECT_EQ(d.last_seen_at_millis.has_value(), d.mobile_device_id.ends_with("-0"))
        << d.mobile_device_id;
  }
}

TEST_F(LinkFilesTest, RegistryTimesAndRequiredKeysDecideTheWholeFile) {
  const auto file_with = [](std::string_view device) {
    return fmt::format(R"({{"schemaVersion":1,"payload":{{"devices":[{}]}}}})", device);
  };
  // `paired` goes in as a raw JSON token without quotes, which lets a case try a number, a
  // fraction or a quoted string.
  const auto device_with = [](std::string_view paired, std::string_view tail = "") {
    return fmt::format(
        R"({{"mobileDeviceId":"a","mobileLabel":"L","mobilePublicKey":"k","requestId":"r",)"
        R"("nonce":"n","fingerprint":"f","desktopRegistryId":"a","pairedAtMillis":{}{}}})",
        paired, tail);
  };
  struct Case {
    std::string text;
    bool reads;
  };
  // The first number is 2^128 - 1, the largest Uint128; one more is refused. 1.7e12 and 5.0 are
  // refused although their values are whole. One bad device fails the whole file, and a present
  // but empty file is an error, unlike a missing one.
  const Case cases[] = {
      {file_with(device_with("340282366920938463463374607431768211455")), true},
      {file_with(device_with("5", R"(,"lastSeenAtMillis":null,"mobileSigningPublicKey":null)")),
       true},
      {file_with(device_with("340282366920938463463374607431768211456")), false},
      {file_with(device_with("-1")), false},
      {file_with(device_with("1.7e12")), false},
      {file_with(device_with(R"("5")")), false},
      {file_with(device_with("5", R"(,"lastSeenAtMillis":5.0)")), false},
      {file_with(R"({"mobileDeviceId":"a","mobileLabel":"L","mobilePublicKey":"k","nonce":"n",)"
                 R"("fingerprint":"f","desktopRegistryId":"a","pairedAtMillis":1})"),
       false},
      {R"({"schemaVersion":1,"payload":{"devices":[]}})", true},
      {"", false},
      {" \n ", false},
  };
  for (const Case& c : cases) {
    put(mobile_devices_path(), c.text);
    auto devices = load_mobile_device_registry();
    EXPECT_EQ(devices.has_value(), c.reads) << c.text;
    if (!devices) {
      EXPECT_TRUE(devices.error().text().starts_with("Failed to parse mobile device list: "))
          << devices.error().text();
    }
  }
  // Planted again because the last case left only whitespace in the file.
  put(mobile_devices_path(), file_with(device_with("340282366920938463463374607431768211455")));
  ASSERT_TRUE(touch_mobile_device("nobody"));
  // The largest time is written back digit for digit.
  EXPECT_NE(slurp(mobile_devices_path())
                .find("\"pairedAtMillis\": 340282366920938463463374607431768211455,\n"),
            std::string::npos);
  put(mobile_devices_path(), R"({"schemaVersion":0,"payload":{"devices":[]}})");
  EXPECT_EQ(load_mobile_device_registry().error().text(),
            "Mobile device list version is not supported.");
}

TEST_F(LinkFilesTest, BytesThatAreNotUtf8MakeAFileUnreadableNotMalformed) {
  // The byte 0xff cannot occur in UTF-8. It sits under an unknown key, which would otherwise be
  // ignored, so the encoding check covers the whole text before parsing.
  const std::string registry =
      "{\"schemaVersion\":1,\"payload\":{\"devices\":[],\"note\":\"\xff\"}}";
  put(mobile_devices_path(), registry);
  EXPECT_EQ(load_mobile_device_registry().error().text(),
            "Failed to read mobile device list: stream did not contain valid UTF-8");
  EXPECT_FALSE(forget_mobile_device("a"));
  EXPECT_EQ(slurp(mobile_devices_path()), registry);

  // An unreadable identity fails rather than being replaced by a new one.
  const std::string identity =
      "{\"schemaVersion\":1,\"payload\":{\"desktopId\":\"desktop_a\",\"desktopName\":\"\xc3\"}}";
  // 0xc3 opens a two-byte sequence that the closing quote cuts short. Contrast this with malformed
  // JSON, which does get a new identity.
  put(desktop_identity_path(), identity);
  auto loaded = load_or_create_desktop_identity();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "Failed to read Nuvra Link identity: stream did not contain valid UTF-8");
  EXPECT_FALSE(update_desktop_name("Office"));
  EXPECT_EQ(slurp(desktop_identity_path()), identity);

  // The port itself is legible, yet the bad byte elsewhere voids the file; the reader reports this
  // as no saved port, having no error to return.
  put(listener_port_path(), "{\"port\":8080,\"x\":\"\xff\"}");
  EXPECT_EQ(read_saved_listener_port(), std::nullopt);
}

TEST_F(LinkFilesTest, SavedListenerPort) {
  EXPECT_EQ(read_saved_listener_port(), std::nullopt);
  // An array is read by position, so [65535] yields the largest port. 70000 does not fit 16 bits,
  // and text after the value spoils the file, though a final newline does not.
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"{\"port\":8080}\n", 8080},          {R"([65535])", 65535},
      {R"({"port":0})", std::nullopt},      {R"({"port":70000})", std::nullopt},
      {R"({"port":"8080"})", std::nullopt}, {R"({})", std::nullopt},
      {R"({"port":8080} 1)", std::nullopt},
  };
  for (const auto& c : cases) {
    put(listener_port_path(), c.text);
    EXPECT_EQ(read_saved_listener_port(), c.port) << c.text;
  }
  // With the directory gone, saving has to create it again.
  fs::remove_all(link_files_dir());
  save_listener_port(4321);
  EXPECT_EQ(slurp(listener_port_path()), R"({"port":4321})");
  EXPECT_EQ(read_saved_listener_port(), 4321);
}

std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(LinkLanAddress, ScoresAndChoice) {
  struct Score {
    std::uint32_t address;
    int score;
  };
  const Score scores[] = {
      {ip(0, 0, 0, 0), 0},     {ip(127, 0, 0, 1), 0},       {ip(10, 0, 0, 5), 4},
      {ip(172, 16, 0, 1), 4},  {ip(172, 31, 9, 9), 4},      {ip(172, 32, 0, 1), 1},
      {ip(192, 168, 1, 7), 4}, {ip(100, 127, 255, 255), 3}, {ip(100, 128, 0, 1), 1},
      {ip(100, 64, 0, 0), 3},  {ip(169, 254, 3, 4), 2},     {ip(8, 8, 8, 8), 1},
  };
  for (const Score& s : scores) {
    EXPECT_EQ(lan_address_score(s.address), s.score) << ipv4_text(s.address);
  }
  // Both score 4, so the later one wins; in the next check the later one scores only 1 and loses.
  EXPECT_EQ(best_lan_address({ip(10, 0, 0, 5), ip(192, 168, 1, 7)}), ip(192, 168, 1, 7));
  EXPECT_EQ(best_lan_address({ip(192, 168, 1, 7), ip(8, 8, 8, 8)}), ip(192, 168, 1, 7));
  EXPECT_EQ(best_lan_address({ip(169, 254, 3, 4)}), ip(169, 254, 3, 4));
  EXPECT_EQ(best_lan_address({ip(127, 0, 0, 1)}), std::nullopt);
  EXPECT_EQ(best_lan_address({}), std::nullopt);
}

TEST(LinkTimeText, MillisAsRfc3339) {
  // Milliseconds show as three digits, and the fraction disappears entirely when they are zero.
  EXPECT_EQ(millis_to_rfc3339(1'700'000'000'123), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(millis_to_rfc3339(1'700'000'000'000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(millis_to_rfc3339(0), "1970-01-01T00:00:00+00:00");
  // Beyond what the calendar holds: the current time, never an overflowed one.
  EXPECT_TRUE(millis_to_rfc3339(UINT64_MAX).starts_with("20"));
}

TEST(LinkAnswers, ErrorAndFailureShapes) {
  auto refused = link_error_answer("invalidJson", "Request body could not be read.");
  EXPECT_EQ(refused.status, 400);
  // A free value: written with its keys sorted, as the listener sends it.
  EXPECT_EQ(to_json_text(refused.body),
            R"({"reason":"Request body could not be read.","status":"invalidJson"})");
  auto failed = link_failure_answer("boom");
  EXPECT_EQ(failed.status, 500);
  // The body's "status" is a word apart from the HTTP status: "failed" for a failure, the given
  // code for an error answer.
  EXPECT_EQ(failed.body.at("status"), "failed");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link

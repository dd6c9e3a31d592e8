// Link v2 files: the static key kept and never replaced, the registry's changes, a damaged
// registry kept aside instead of written over, and the saved port.
#include "domain/nuvra_link/link_v2_files.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::nuvra_link {
namespace {

namespace fs = std::filesystem;

// Exercises the stored key, registry and port through their public functions. The fixture points
// NUVRA_DATA_DIR at the environment's data directory, so what those functions write can be
// inspected under "state/nuvra-link/v2". Tests either let the functions create a file and read its
// raw bytes, or plant a body with put() and see how the loader takes it. The registry tests build
// on their own earlier calls, so the order of the steps inside a test matters.
class LinkV2FilesTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    // The base set-up comes first because data_dir() and env_ belong to it.
    TestEnvironment::SetUp();
    env_.set("NUVRA_DATA_DIR", data_dir().string());
  }
  fs::path dir() const { return data_dir() / "state" / "nuvra-link" / "v2"; }
  // Creates the directory itself, since a test may plant a file before any call has written one.
  void put(std::string_view name, std::string_view text) {
    fs::create_directories(dir());
    nuvra::testing::write_file(dir() / name, std::string(text));
  }
  // The key is derived from the id, so different ids never share a key. One value fills both
  // times, and capabilities stay empty.
  static PhoneRecord phone(std::string id, std::uint64_t at = 1) {
    PhoneRecord r;
    r.id = std::move(id);
    r.public_key = "key-" + r.id;
    r.name = "Phone";
    r.platform = "ios";
    r.app_version = "1.0";
    r.paired_at = at;
    r.last_seen_at = at;
    return r;
  }
};

TEST_F(LinkV2FilesTest, StaticKeyIsCreatedOnceAndKept) {
  auto first = load_or_create_link_static_key();
  ASSERT_TRUE(first) << first.error().text();
  const std::string text = nuvra::testing::read_file(dir() / "static.key");
  EXPECT_TRUE(text.starts_with(R"({"schemaVersion":1,"private":")")) << text;
  // 32 key bytes are 43 base64url characters without padding: 30 bytes give 40, the last 2 give 3.
  // The exact size also rules out a trailing newline.
  EXPECT_EQ(text.size(), std::string(R"({"schemaVersion":1,"private":""})").size() + 43);
  auto second = load_or_create_link_static_key();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_FALSE(fs::exists(dir() / "static.tmp"));
  // The mask leaves the nine read, write and execute bits, which must come to 0600.
  EXPECT_EQ(fs::status(dir() / "static.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << "the private key is the user's alone";
}

TEST_F(LinkV2FilesTest, DamagedStaticKeyIsAnErrorAndStaysAsItIs) {
  const std::string good(43, 'A');
  // In order: one character short, one too many, padding, a stray bit, no schemaVersion, no JSON.
  // 43 characters carry 258 bits for a 256-bit key, so the last two must be zero; a final "B" sets
  // one of them.
  const std::vector<std::string> bodies = {
      R"({"schemaVersion":1,"private":")" + std::string(42, 'A') + "\"}",
      R"({"schemaVersion":1,"private":")" + std::string(44, 'A') + "\"}",
      R"({"schemaVersion":1,"private":")" + good + "=\"}",
      R"({"schemaVersion":1,"private":")" + std::string(42, 'A') + "B\"}",
      R"({"private":")" + good + "\"}",
      "not json"};
  for (const std::string& body : bodies) {
    put("static.key", body);
    auto loaded = load_or_create_link_static_key();
    ASSERT_FALSE(loaded) << body;
    EXPECT_EQ(loaded.error().text(), "nuvra_link_v2_key_unreadable");
    // The refusal must leave the bytes alone: a fresh key in their place would give the desktop
    // another identity.
    EXPECT_EQ(nuvra::testing::read_file(dir() / "static.key"), body);
  }
  // schemaVersion has to be present, but its value is not compared: 7 loads like 1.
  put("static.key", R"({"schemaVersion":7,"private":")" + good + "\"}");
  EXPECT_TRUE(load_or_create_link_static_key());
}

TEST_F(LinkV2FilesTest, RegistryChanges) {
  ASSERT_TRUE(add_phone_record(phone("ph_a")));
  ASSERT_TRUE(add_phone_record(phone("ph_b")));
  // Adding a known id replaces its record and moves it to the end, so a, b becomes b, a.
  ASSERT_TRUE(add_phone_record(phone("ph_a", 5)));
  auto phones = load_phone_registry();
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].id, "ph_b");
  EXPECT_EQ(phones[1].paired_at, 5u);

  // A blank name keeps the stored one, while an empty version does overwrite "1.0".
  ASSERT_TRUE(touch_phone_record("ph_b", "   ", "", 99));
  ASSERT_TRUE(touch_phone_record("ph_a", std::string(100, 'n'), std::string(50, 'v'), 7));
  // 90 characters of 4 bytes each. The cut counts characters, so 80 of them, 320 bytes, must
  // survive.
  const std::string emoji = [] {
    std::string s;
    for (int i = 0; i < 90; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  phones = load_phone_registry();
  EXPECT_EQ(phones[0].name, "Phone");
  EXPECT_EQ(phones[0].app_version, "");
  EXPECT_EQ(phones[0].last_seen_at, 99u);
  EXPECT_EQ(phones[1].name, std::string(80, 'n'));
  EXPECT_EQ(phones[1].app_version, std::string(40, 'v'));
  ASSERT_TRUE(touch_phone_record("ph_a", emoji, "1", 8));
  EXPECT_EQ(load_phone_registry()[1].name, emoji.substr(0, 80 * 4));

  ASSERT_TRUE(set_phone_capabilities("ph_a", {"calendar"}));
  EXPECT_EQ(load_phone_registry()[1].capabilities, std::vector<std::string>{"calendar"});
  // Removing an unknown id must not rewrite the file. The pause makes a rewrite visible as a later
  // time.
  const auto before = fs::last_write_time(dir() / "phones.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(remove_phone_record("ph_zz").value());
  EXPECT_EQ(fs::last_write_time(dir() / "phones.json"), before);
  EXPECT_TRUE(remove_phone_record("ph_a").value());
  EXPECT_EQ(load_phone_registry().size(), 1u);
  const std::string text = nuvra::testing::read_file(dir() / "phones.json");
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"phones\": [\n")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST_F(LinkV2FilesTest, RegistryReadingRules) {
  put("phones.json", R"({"schemaVersion":1,"phones":[{"id":"ph_a","publicKey":"k","name":"n",)"
                     R"("platform":"p","appVersion":"v","pairedAt":1,"lastSeenAt":2}]})");
  auto phones = load_phone_registry();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_TRUE(phones[0].capabilities.empty());
  put("phones.json", R"({"phones":[]})");
  EXPECT_TRUE(load_phone_registry().empty());
  // The times are unsigned, so -1 fails the record, and one failed record empties the whole list.
  put("phones.json", R"({"schemaVersion":1,"phones":[{"id":"ph_a","publicKey":"k","name":"n",)"
                     R"("platform":"p","appVersion":"v","pairedAt":-1,"lastSeenAt":2}]})");
  EXPECT_TRUE(load_phone_registry().empty());
}

// One damaged byte must not unpair every phone: the next change keeps the old file aside.
TEST_F(LinkV2FilesTest, DamagedRegistryIsKeptAsideBeforeTheNextWrite) {
  ASSERT_TRUE(add_phone_record(phone("ph_a")));
  std::string text = nuvra::testing::read_file(dir() / "phones.json");
  // The file has no trailing newline, so the last byte is the closing brace and the text stops
  // being JSON.
  text[text.size() - 1] = '#';
  put("phones.json", text);
  EXPECT_TRUE(load_phone_registry().empty());
  // The damaged list counts as empty for this change, so the new file holds ph_b alone.
  ASSERT_TRUE(add_phone_record(phone("ph_b")));
  EXPECT_EQ(load_phone_registry().size(), 1u);
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("phones.unreadable-")) {
      ++kept;
      EXPECT_EQ(nuvra::testing::read_file(entry.path()), text);
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(LinkV2FilesTest, ListenerPort) {
  EXPECT_FALSE(load_link_listener_port());
  save_link_listener_port(4321);
  EXPECT_EQ(load_link_listener_port(), 4321);
  EXPECT_EQ(nuvra::testing::read_file(dir() / "listener.json"), R"({"port":4321})");
  // Port 0 is refused although it fits the type; 70000 is past the 16-bit maximum of 65535.
  put("listener.json", R"({"port":0})");
  EXPECT_FALSE(load_link_listener_port());
  put("listener.json", R"({"port":70000})");
  EXPECT_FALSE(load_link_listener_port());
}

// Concurrent changes are serialised: none of them is lost.
TEST_F(LinkV2FilesTest, ConcurrentAddsAreAllKept) {
  // Each add reads the list, changes it and writes it back. Without serialisation two threads
  // could start from the same list and the later write would drop the other's phone.
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i] { ASSERT_TRUE(add_phone_record(phone("ph_" + std::to_string(i)))); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_phone_registry().size(), 16u);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link

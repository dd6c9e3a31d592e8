// The sandbox settings as the window reads and changes them: files that load as the defaults,
// changes stored byte for byte, refusals that leave the file alone, and two windows changing
// them at once; the image store's overview and prune; the chat image install refused by the
// sandbox's readiness.
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr const char* kDefaults =
    R"({"schemaVersion":1,"defaultNetwork":"allowlist","maxCommandMinutes":60,"userHosts":[],)"
    R"("keepToolCache":true,"desktopIdleMinutes":30,"desktopMaxHours":8,"desktopResolution":"1080p"})";

class SandboxSettingsChannelTest : public testing::DesktopChannelTest {
 protected:
  SandboxSettingsChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  fs::path file() const { return data_dir() / "state" / "sandbox-settings.json"; }
  static bj::object settings(std::initializer_list<std::pair<bj::string_view, bj::value>> edits) {
    bj::object s = bj::parse(kDefaults).as_object();
    for (const auto& [k, v] : edits) s[k] = v;
    return s;
  }
};

TEST_F(SandboxSettingsChannelTest, FilesThatLoadAsTheDefaults) {
  start_desktop();
  EXPECT_EQ(bj::serialize(ok("sandbox_settings_get", bj::object{})), kDefaults);
  const char* files[] = {
      "",
      R"({"schemaVersion":1,"defaultNetwork":"none"})",
      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":45})",
      R"({"schemaVersion":1,"defaultNetwork":"wide","maxCommandMinutes":10})",
      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":10,"userHosts":["A.example.com"]})",
      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":10,"storageRoot":"vm"})",
  };
  for (const char* text : files) {
    testing::write_file(file(), text);
    EXPECT_EQ(bj::serialize(ok("sandbox_settings_get", bj::object{})), kDefaults) << text;
  }
  testing::write_file(file(),
                      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":10,)"
                      R"("previousStorageRoot":"/old"})");
  const bj::value read = ok("sandbox_settings_get", bj::object{});
  EXPECT_EQ(read.at("previousStorageRoots"), bj::array{"/old"});
  EXPECT_EQ(read.at("maxCommandMinutes"), 10);
}

TEST_F(SandboxSettingsChannelTest, ChangesAreStoredByteForByte) {
  start_desktop();
  testing::write_file(file(), R"({"schemaVersion":1,"defaultNetwork":"allowlist",)"
                              R"("maxCommandMinutes":60,"storageRoot":"/vm"})");
  const struct {
    const char* name;
    bj::object settings;
    std::string expected;  // the file after the call, or the error
  } cases[] = {
      {"hosts lowered and de-duplicated, storage kept",
       settings({{"userHosts", bj::array{" Mirror.Example.COM.", "mirror.example.com", "b.example.org"}},
                 {"storageRoot", "/elsewhere"},
                 {"desktopResolution", "720p"},
                 {"maxCommandMinutes", 30}}),
       "{\n  \"schemaVersion\": 1,\n  \"defaultNetwork\": \"allowlist\",\n"
       "  \"maxCommandMinutes\": 30,\n  \"userHosts\": [\n    \"mirror.example.com\",\n"
       "    \"b.example.org\"\n  ],\n  \"keepToolCache\": true,\n  \"desktopIdleMinutes\": 30,\n"
       "  \"desktopMaxHours\": 8,\n  \"desktopResolution\": \"720p\",\n"
       "  \"storageRoot\": \"/vm\"\n}"},
      {"private host", settings({{"userHosts", bj::array{"  printer.local "}}}),
       "[sandbox_host_private] printer.local"},
      {"single label", settings({{"userHosts", bj::array{"intranet"}}}),
       "[sandbox_host_invalid] intranet"},
      {"minutes", settings({{"maxCommandMinutes", 45}}),
       "[sandbox_settings_invalid] maxCommandMinutes must be one of [10, 30, 60]."},
      {"desktop", settings({{"desktopIdleMinutes", 5}}),
       "[sandbox_settings_invalid] desktopIdleMinutes must be one of [15, 30, 60, 120] and "
       "desktopMaxHours one of [2, 4, 8, 12]."},
  };
  std::string stored;
  for (const auto& c : cases) {
    auto answer = call(0, "sandbox_settings_set", bj::object{{"settings", c.settings}});
    ASSERT_TRUE(answer) << c.name;
    const auto& o = answer->as_object();
    if (o.at("ok").as_bool()) {
      stored = testing::read_file(file());
      EXPECT_EQ(stored, c.expected) << c.name;
      EXPECT_EQ(o.at("value"), bj::parse(stored)) << c.name;
    } else {
      EXPECT_EQ(o.at("error"), bj::value(c.expected)) << c.name;
      EXPECT_EQ(testing::read_file(file()), stored) << c.name;
    }
  }
  bj::array fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one.emplace_back("h" + std::to_string(i) + ".example.com");
  EXPECT_EQ(refused("sandbox_settings_set",
                    bj::object{{"settings", settings({{"userHosts", fifty_one}})}}),
            "[sandbox_hosts_too_many] At most 50 hosts can be added.");
  fifty_one.pop_back();
  ok("sandbox_settings_set", bj::object{{"settings", settings({{"userHosts", fifty_one}})}});
  EXPECT_EQ(ok("sandbox_settings_get", bj::object{}).at("userHosts").as_array().size(), 50u);
  EXPECT_NE(refused("sandbox_settings_set", bj::object{}), "<ok>");
}

// Two windows storing at once, 50 rounds: the file always parses and holds one of the two.
TEST_F(SandboxSettingsChannelTest, TwoWritersAtOnce) {
  start_desktop(2);
  const bj::object one = settings({{"userHosts", bj::array{"one.example.com"}}});
  const bj::object two = settings({{"userHosts", bj::array{"two.example.com"}}, {"maxCommandMinutes", 10}});
  for (int round = 0; round < 50; ++round) {
    std::thread a([&] { ok(0, "sandbox_settings_set", bj::object{{"settings", one}}); });
    std::thread b([&] { ok(1, "sandbox_settings_set", bj::object{{"settings", two}}); });
    a.join();
    b.join();
    boost::system::error_code ec;
    const bj::value now = bj::parse(testing::read_file(file()), ec);
    ASSERT_FALSE(ec) << round;
    EXPECT_TRUE(now == bj::value(one) || now == bj::value(two)) << bj::serialize(now);
  }
  EXPECT_EQ(testing::names_in(file().parent_path()).count("sandbox-settings.json.tmp"), 0u);
}

// A fabricated image store: one current image, one old one with a link to a large folder, a
// download and a run folder; the overview, then the prune.
TEST_F(SandboxSettingsChannelTest, OverviewAndPruneOverAFabricatedStore) {
  const fs::path store = data_dir() / "runtime" / "sandbox-vm";
  const std::string current(64, 'c');
  const std::string old(64, 'a');
  testing::write_file(store / "images" / "x86_64" / current / "image" / "kernel", "12345");
  testing::write_file(store / "images" / "x86_64" / old / "image" / "kernel", "123");
  testing::write_file(temp_path() / "big" / "file", std::string(10000, 'b'));
  fs::create_directory_symlink(temp_path() / "big", store / "images" / "x86_64" / old / "big");
  testing::write_file(store / "downloads" / "x86_64" / "stray.partial", "1234567");
  testing::write_file(store / "runs" / "run-1" / "log", "12");
  testing::write_file(store / "state.json",
                      R"({"schemaVersion":1,"current":{"architecture":"x86_64","identity":")" +
                          current + R"(","releaseSequence":4},"currentBootFailures":0})");
  start_desktop();
  EXPECT_EQ(bj::serialize(ok("sandbox_vm_overview", bj::object{})),
            R"({"images":[{"identity":")" + current +
                R"(","role":"current","releaseSequence":4,"bytes":5},{"identity":")" + old +
                R"(","role":"old","releaseSequence":null,"bytes":3}],"downloadsBytes":7,)"
                R"("runsBytes":2,"runsCount":1,"reclaimableBytes":10,"totalBytes":17,"partial":false})");
  EXPECT_EQ(bj::serialize(ok("sandbox_vm_prune_images", bj::object{})),
            R"({"images":[{"identity":")" + current +
                R"(","role":"current","releaseSequence":4,"bytes":5}],"downloadsBytes":0,)"
                R"("runsBytes":2,"runsCount":1,"reclaimableBytes":0,"totalBytes":7,"partial":false})");
  EXPECT_TRUE(fs::exists(temp_path() / "big" / "file"));
  EXPECT_FALSE(fs::exists(store / "images" / "x86_64" / old));

  testing::write_file(store / "state.json", "{broken");
  const bj::value unknown = ok("sandbox_vm_overview", bj::object{});
  EXPECT_EQ(unknown.at("images").at(0).at("role"), "unknown");
  EXPECT_EQ(unknown.at("reclaimableBytes"), 0);
  EXPECT_EQ(refused("sandbox_vm_prune_images", bj::object{}),
            "[sandbox_prune_failed] StoreStateInvalid");
}

// On a host whose sandbox service is not there the chat image install stops at the readiness
// check: nothing is fetched from the download host and no image store is made.
TEST_F(SandboxSettingsChannelTest, TheChatImageInstallStopsAtTheSandboxReadiness) {
  env_.set("NUVRA_ENDPOINT_SANDBOX_DOWNLOAD", "http://127.0.0.1:1");
  start_desktop();
  EXPECT_EQ(refused("sandbox_chat_image_install", bj::object{}), "sandbox_windows_service_missing");
  EXPECT_FALSE(fs::exists(data_dir() / "runtime" / "sandbox-vm" / "downloads"));
  EXPECT_FALSE(fs::exists(data_dir() / "runtime" / "sandbox-vm" / "state.json"));
}

// Tool caches of fabricated projects: listed by size, cleared, and refused with their messages.
TEST_F(SandboxSettingsChannelTest, ToolCachesListAndClear) {
  const fs::path one = temp_path() / "p1";
  const fs::path two = temp_path() / "p2";
  testing::write_file(one / ".nuvra" / "vm-cache" / "a", std::string(30, 'a'));
  testing::write_file(two / ".nuvra" / "vm-cache" / "b", std::string(70, 'b'));
  testing::write_file(data_dir() / "state" / "sandbox-tool-caches.json",
                      R"({"roots":[")" + one.string() + R"(",")" + two.string() + R"("]})");
  start_desktop();
  EXPECT_EQ(bj::serialize(ok("sandbox_tool_caches_list", bj::object{})),
            R"([{"root":")" + two.string() + R"(","bytes":70},{"root":")" + one.string() +
                R"(","bytes":30}])");
  EXPECT_EQ(refused("sandbox_tool_cache_clear", bj::object{{"root", "/elsewhere"}}),
            "[sandbox_tool_cache_unknown] That folder has no VM tool cache.");
  testing::write_file(data_dir() / "runtime" / "sandbox-vm" / "runs" / "run-1" / "x", "");
  EXPECT_EQ(refused("sandbox_tool_cache_clear", bj::object{{"root", two.string()}}),
            "[sandbox_storage_busy] A command is running in the VM.");
  fs::remove_all(data_dir() / "runtime" / "sandbox-vm" / "runs");
  EXPECT_EQ(bj::serialize(ok("sandbox_tool_cache_clear", bj::object{{"root", two.string()}})),
            R"([{"root":")" + one.string() + R"(","bytes":30}])");
  EXPECT_FALSE(fs::exists(two / ".nuvra" / "vm-cache"));
}

}  // namespace
}  // namespace nuvra

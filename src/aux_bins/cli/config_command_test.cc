// Dotted paths, value parsing, flattening and the command bodies on captured streams over a
// real data directory, with the read-only guard and the provider entry check in the way.
#include "aux_bins/cli/config_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/config/app_config.h"
#include "commands/config/config_paths.h"
#include "storage/read_only_guard.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// EXPECT does not stop the test, so text that fails to parse is reported with its content and the
// caller goes on with a JSON null.
bj::value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : bj::value();
}

TEST(ConfigPath, SegmentsAndRefusals) {
  struct Case {
    std::string key;
    std::vector<std::string> segments;
    std::string error;
  };
  // Spaces are part of a segment and are not trimmed. The refusals put the empty segment in the
  // middle, at the start and at the end.
  const std::vector<Case> cases = {
      {"a", {"a"}, ""},
      {"agents.defaults.model", {"agents", "defaults", "model"}, ""},
      {" a . b ", {" a ", " b "}, ""},
      {"", {}, "配置路径不能为空"},
      {"a..b", {}, "配置路径包含空段: a..b"},
      {".a", {}, "配置路径包含空段: .a"},
      {"a.", {}, "配置路径包含空段: a."},
  };
  for (const Case& c : cases) {
    auto r = parse_config_path(c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.key;
      EXPECT_EQ(*r, c.segments);
    } else {
      ASSERT_FALSE(r.has_value()) << c.key;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ConfigPath, SettingReplacesWhatStandsInTheWay) {
  struct Case {
    std::string before, key, value, after;
  };
  // In order: a string in the way gives way to an object, missing levels are created, a sibling
  // keeps its value, and an array is replaced too. The last row also shows that null is stored as
  // a value and does not remove the key.
  const std::vector<Case> cases = {
      {R"({"a":"x"})", "a.b", "1", R"({"a":{"b":1}})"},
      {R"({})", "a.b.c", "true", R"({"a":{"b":{"c":true}}})"},
      {R"({"a":{"b":1,"c":2}})", "a.b", "[1,2]", R"({"a":{"b":[1,2],"c":2}})"},
      {R"({"a":[1]})", "a.x", "null", R"({"a":{"x":null}})"},
  };
  for (const Case& c : cases) {
    auto r = set_config_path(parsed(c.before), c.key, parsed(c.value));
    ASSERT_TRUE(r.has_value()) << c.key << ": " << r.error().text();
    EXPECT_EQ(*r, parsed(c.after)) << c.key;
  }
}

TEST(ConfigValue, JsonWhenItParsesElseTheText) {
  EXPECT_EQ(parse_config_value("true"), bj::value(true));
  EXPECT_EQ(parse_config_value("42"), bj::value(42));
  // Quotes that belong to the argument make it a JSON string, so they are gone from the result.
  EXPECT_EQ(parse_config_value("\"q\""), bj::value("q"));
  EXPECT_EQ(parse_config_value("provider/model"), bj::value("provider/model"));
  EXPECT_EQ(parse_config_value("{\"a\":1}"), parsed(R"({"a":1})"));
  // Text that merely starts like JSON is kept whole, brace included, and is not refused.
  EXPECT_EQ(parse_config_value("{broken"), bj::value("{broken"));
}

// The empty object under b.x leaves no entry, and the object inside the array is not descended
// into, so two entries remain although the document names five keys.
TEST(ConfigFlatten, LeavesOnlyInKeyOrderAndEmptyObjectsGiveNothing) {
  const auto entries = flatten_config(parsed(R"({"b":{"y":[1,{"k":1}],"x":{}},"a":null})"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(entries[1].first, "b.y");
  EXPECT_EQ(entries[1].second, parsed(R"([1,{"k":1}])"));
}

// Starts at run_config_command with arguments built by hand, so these tests cover the command
// bodies and not the command-line parsing.
class ConfigCommandTest : public testing::TestEnvironment {
 protected:
  struct Run {
    int code;
    std::string out, err;
  };
  // Both streams are captured apart, which lets a test check that errors land on the error stream
  // and results on the output stream.
  Run run(ConfigArgs args, bool json) {
    std::ostringstream out, err;
    const OutputContext ctx{json, false, true, &out, &err};
    const int code = run_config_command(args, ctx);
    return {code, out.str(), err.str()};
  }
  static ConfigArgs get(std::string key) {
    ConfigArgs a;
    a.variant = ConfigArgs::Variant::kGet;
    a.key = std::move(key);
    return a;
  }
  static ConfigArgs set(std::string key, std::string value, bool dry_run = false) {
    ConfigArgs a;
    a.variant = ConfigArgs::Variant::kSet;
    a.key = std::move(key);
    a.value = std::move(value);
    a.dry_run = dry_run;
    return a;
  }
  // A missing file gives an empty string, because a stream that failed to open yields no
  // characters.
  std::string stored() {
    std::ifstream in(commands::config::nuvra_runtime_config_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An output stream does not create folders, so the parent has to exist before the mode file is
  // written. Tests call this after their ordinary writes, which would otherwise be refused.
  void set_read_only() {
    fs::create_directories(storage::state_system_mode_path().parent_path());
    std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  }
};

TEST_F(ConfigCommandTest, SetThenGetShowsTheStoredValueAndTheTypedText) {
  auto r = run(set("agents.defaults.model.primary", "provider/model"), false);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "agents.defaults.model.primary = provider/model\n");
  // The answer to a set repeats the typed text, hence "true" in quotes here, while the get below
  // returns the parsed boolean.
  r = run(set("feature.flag", "true"), true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"key\": \"feature.flag\",\n  \"ok\": true,\n  \"value\": \"true\"\n}\n");

  r = run(get("feature.flag"), true);
  EXPECT_EQ(r.out, "{\n  \"key\": \"feature.flag\",\n  \"value\": true\n}\n");
  r = run(get("agents.defaults.model.primary"), false);
  EXPECT_EQ(r.out, "provider/model\n");
  r = run(get("agents.defaults.model"), false);
  EXPECT_EQ(r.out, "{\n  \"primary\": \"provider/model\"\n}\n");
  // Looks in the file itself to show that the boolean was stored as one and is not converted on
  // reading.
  EXPECT_NE(stored().find("\"flag\": true"), std::string::npos) << stored();
}

TEST_F(ConfigCommandTest, GetOfAMissingPathNamesTheKeyWithHintAndExample) {
  // Stores a string at `a`, so that `a.b` below runs into a value that has no members. It must
  // give the same error as `nope`, which is missing at the root.
  ASSERT_EQ(run(set("a", "\"x\""), false).code, 0);
  for (const std::string key : {"nope", "a.b"}) {
    auto r = run(get(key), true);
    EXPECT_EQ(r.code, 1);
    const bj::value e = parsed(r.err).at("error");
    EXPECT_EQ(e.at("code"), "config_key_not_found");
    EXPECT_EQ(e.at("message"), bj::value("Config key not found: " + key));
    EXPECT_EQ(e.at("hint"), "Run `nuvra config list --json` to inspect available keys.");
    EXPECT_EQ(e.at("example"), "nuvra config get agents.defaults.model.primary");
  }
}

TEST_F(ConfigCommandTest, DryRunWritesNothingAndShowsTheParsedValue) {
  auto r = run(set("a.b", "42", true), true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(parsed(r.out),
            parsed(R"({"dryRun":true,"operation":"config.set","key":"a.b","value":42})"));
  // Nothing in this test has written before, so the mere existence of the file would mean that the
  // dry run saved something.
  EXPECT_FALSE(fs::exists(commands::config::nuvra_runtime_config_file()));
  // A bad path under dry run takes the preview's own error code, not the command_failed of a real
  // write.
  r = run(set("a..b", "1", true), true);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(parsed(r.err).at("error").at("code"), "invalid_config_change");
}

TEST_F(ConfigCommandTest, ReadOnlyModeRefusesBothFormsBeforeAnyWrite) {
  // Writes once while that is still allowed, so the final comparison is with real content and not
  // with a missing file.
  ASSERT_EQ(run(set("a", "1"), false).code, 0);
  const std::string before = stored();
  set_read_only();
  auto dry = run(set("a", "2", true), true);
  EXPECT_EQ(dry.code, 1);
  EXPECT_EQ(parsed(dry.err).at("error").at("code"), "invalid_config_change");
  // The refusal names the operation passed to the guard, so a user can tell what was blocked.
  EXPECT_NE(dry.err.find("config.save"), std::string::npos);
  auto real = run(set("a", "2"), true);
  EXPECT_EQ(real.code, 1);
  EXPECT_EQ(parsed(real.err).at("error").at("code"), "command_failed");
  EXPECT_EQ(stored(), before);
}

TEST_F(ConfigCommandTest, ListAlignsValuesAndHidesTheManagedProviderSecrets) {
  // The file is written directly because the provider entry has to be there before the first set;
  // the two sets that follow also show that ordinary keys can be changed beside it.
  fs::create_directories(commands::config::nuvra_runtime_config_file().parent_path());
  std::ofstream(commands::config::nuvra_runtime_config_file())
      << R"({"models":{"providers":{"velkora":{"apiKey":"sk-x","credentialRef":"r",)"
      << R"("baseUrl":"https://example.invalid/v1","models":[]}}}})";
  ASSERT_EQ(run(set("a", "[1,2]"), false).code, 0);
  ASSERT_EQ(run(set("longer.path", "text"), false).code, 0);
  auto r = run(ConfigArgs{}, false);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("sk-x"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("credentialRef"), std::string::npos) << r.out;
  // Two spaces before and one after pick out the row whose path is exactly `a`.
  const std::size_t at_a = r.out.find("  a ");
  ASSERT_NE(at_a, std::string::npos) << r.out;
  const std::string line_a = r.out.substr(at_a, r.out.find('\n', at_a) - at_a);
  const std::size_t at_l = r.out.find("  longer.path");
  const std::string line_l = r.out.substr(at_l, r.out.find('\n', at_l) - at_l);
  // Both offsets count from the start of their own row, so equal numbers mean the values line up
  // although the paths differ in length.
  EXPECT_EQ(line_a.find("[1,2]"), line_l.find("text")) << r.out;
  auto j = run(ConfigArgs{}, true);
  EXPECT_EQ(parsed(j.out).at("a"), parsed("[1,2]"));
  EXPECT_EQ(get("x").key, "x");
  // Asking for the key by its full path fails as well, rather than printing the value or a masked
  // form of it.
  auto g = run(get("models.providers.velkora.apiKey"), true);
  EXPECT_EQ(g.code, 1);
}

TEST_F(ConfigCommandTest, TheLockIsReentrantWithinAThreadAndExclusiveAcrossHolders) {
  auto outer = commands::config::lock_app_config();
  ASSERT_TRUE(outer.has_value()) << outer.error().text();
  // A nested load and save in the same thread does not wait on itself.
  ASSERT_TRUE(commands::config::save_app_config(parsed(R"({"k":1})")).has_value());
  // Written by the second thread and read by this one while both run, so it has to be atomic.
  std::atomic<bool> second_in{false};
  std::thread other([&] {
    // Waits here for as long as the first thread holds the lock; the flag is set after the wait is
    // over.
    auto inner = commands::config::lock_app_config();
    second_in = inner.has_value();
  });
  // Gives the other thread time to start and reach the lock. Without the pause, the check below
  // could pass just because that thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_in.load());
  { auto drop = std::move(*outer); }
  // The lock moved into the inner block is released at its closing brace. Joining before that
  // release would hang, as the other thread would still be waiting for it.
  other.join();
  EXPECT_TRUE(second_in.load());
}

}  // namespace
}  // namespace nuvra::aux_bins::cli

// `nuvra config`, `logs` and `support bundle` as processes on one data directory: the parse
// errors that name a mistyped word, writers from two processes beside this process saving
// providers the way the desktop does, and SIGKILL at random moments.
#include <signal.h>
#include <zip.h>

#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "commands/config/app_config.h"
#include "commands/config/config_paths.h"
#include "commands/config/provider_commands.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra_cli_test::Child;
using nuvra_cli_test::run_nuvra;

class ConfigProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  std::optional<bj::value> stored() {
    auto text =
        nuvra::storage::read_file_if_exists(nuvra::commands::config::nuvra_runtime_config_file());
    if (!text || !*text) return std::nullopt;
    auto value = nuvra::json::parse(**text);
    if (!value) return std::nullopt;
    return *value;
  }
};

bj::value parsed(const std::string& text) {
  auto v = nuvra::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : bj::value();
}

TEST_F(ConfigProcessTest, AMistypedSubcommandIsNamedInTheParseError) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  const std::vector<Case> cases = {
      {{"nosuch"}, "nosuch"},
      {{"confg", "list"}, "confg"},
      {{"config", "lst"}, "lst"},
      {{"support", "bundel"}, "bundel"},
      {{"live-artifacts", "lis"}, "lis"},
      {{"runtime", "doctr"}, "doctr"},
      {{"--no-input", "video", "short", "x"}, "short"},
      // Global flags take no value: the word after one is still where a subcommand stands.
      {{"--json", "frobnicate"}, "frobnicate"},
      {{"--verbose", "--no-color", "config", "lst"}, "lst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    auto text = run_nuvra(c.args);
    EXPECT_EQ(text.exit_code, 2);
    EXPECT_NE(text.err.find("Unknown subcommand: " + c.word), std::string::npos) << text.err;
    std::vector<std::string> with_json = c.args;
    with_json.push_back("--json");
    auto json = run_nuvra(with_json);
    EXPECT_EQ(json.exit_code, 2);
    const bj::value error = parsed(json.err).at("error");
    EXPECT_EQ(error.at("code"), "invalid_arguments");
    EXPECT_NE(std::string(error.at("message").as_string()).find(c.word), std::string::npos);
  }
  // A family named alone still asks for its subcommand.
  auto bare = run_nuvra({"config", "--json"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("A subcommand is required"), std::string::npos) << bare.err;
}

TEST_F(ConfigProcessTest, EveryHelpExampleOfTheNewFamiliesRuns) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"config", "list", "--json"},
           {"config", "set", "agents.defaults.model.primary", "provider/model", "--dry-run"},
           {"logs", "-n", "100"},
           {"logs", "--limit", "200", "--json"},
           {"support", "bundle"},
           {"support", "bundle", "--output", (temp_path() / "nuvra-support.zip").string(),
            "--json"}}) {
    auto r = run_nuvra(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << " " << args[1] << ": " << r.err;
  }
  auto missing = run_nuvra({"config", "get", "agents.defaults.model.primary", "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(parsed(missing.err).at("error").at("code"), "config_key_not_found");
}

// Only regular files of the log folder are read: a log name that is a link to a file elsewhere, or
// a folder, shows nothing, while a real log beside them still does.
TEST_F(ConfigProcessTest, LogsReadNoLinkedFileOutsideTheDataDirectory) {
  const fs::path logs = nuvra::storage_plane::observability_dir() / "logs";
  fs::create_directories(logs / "stdout.log");
  const fs::path outside = temp_path() / "outside-secret.txt";
  std::ofstream(outside) << "outside line one\noutside line two\n";
  fs::create_symlink(outside, logs / "nuvra-runtime.log");
  std::ofstream(logs / "stderr.log") << "own line\n";
  auto r = run_nuvra({"logs", "-n", "50", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(parsed(r.out).at("lines"), (bj::array{"own line"})) << r.out;
}

// A stored token is masked in every form that shows it: read alone or with its parents, listed,
// as text or as JSON.
TEST_F(ConfigProcessTest, NoReadingOrListingShowsAStoredToken) {
  const std::string token = "xoxb-4471-5150-abcdefghij";
  ASSERT_EQ(run_nuvra({"config", "set", "appConnections.slack.botToken", token}).exit_code, 0);
  ASSERT_EQ(
      run_nuvra({"config", "set", "appConnections.slack.channels", R"(["general"])"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    bool with_channels;  // the output shows the other member too
  };
  const std::vector<Case> cases = {
      {{"config", "get", "appConnections.slack.botToken"}, false},
      {{"config", "get", "appConnections.slack.botToken", "--json"}, false},
      {{"config", "get", "appConnections.slack"}, true},
      {{"config", "get", "appConnections", "--json"}, true},
      {{"config", "list"}, true},
      {{"config", "list", "--json"}, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    auto r = run_nuvra(c.args);
    ASSERT_EQ(r.exit_code, 0) << shown << ": " << r.err;
    EXPECT_EQ(r.out.find(token), std::string::npos) << shown << ":\n" << r.out;
    EXPECT_NE(r.out.find("[REDACTED_SECRET]"), std::string::npos) << shown << ":\n" << r.out;
    EXPECT_EQ(r.out.find("general") != std::string::npos, c.with_channels) << shown << ":\n"
                                                                           << r.out;
  }
}

// Two processes set four keys each while this process saves providers through the desktop's
// own code: every change is in the final document.
TEST_F(ConfigProcessTest, ConcurrentWritersLoseNoChange) {
  ASSERT_EQ(run_nuvra({"config", "set", "seed", "0"}).exit_code, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> provider_saves{0};
  std::vector<std::string> provider_failures;
  std::thread desktop([&] {
    for (int i = 0; !stop && i < 200; ++i) {
      nuvra::commands::config::SaveProviderInput input;
      input.provider_name = "custom-" + std::to_string(i % 3);
      input.base_url = "https://api.example.com/v1";
      input.api_type = "openai-completions";
      nuvra::commands::config::ModelConfig model;
      model.id = "m" + std::to_string(i);
      model.name = "M";
      input.models.push_back(model);
      auto saved = nuvra::commands::config::save_provider(input);
      if (saved) {
        ++provider_saves;
      } else if (provider_failures.size() < 3) {
        provider_failures.push_back(saved.error().text());
      }
    }
  });
  std::vector<std::thread> writers;
  for (int process = 0; process < 2; ++process) {
    writers.emplace_back([process] {
      for (int k = 0; k < 4; ++k) {
        const std::string key = "concurrent.p" + std::to_string(process) + "k" + std::to_string(k);
        auto r = run_nuvra({"config", "set", key, std::to_string(k + 1)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  desktop.join();
  EXPECT_GT(provider_saves.load(), 0) << (provider_failures.empty() ? "" : provider_failures[0]);
  const auto doc = stored();
  ASSERT_TRUE(doc.has_value());
  for (int process = 0; process < 2; ++process) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(doc->at("concurrent").at("p" + std::to_string(process) + "k" + std::to_string(k)),
                bj::value(k + 1));
    }
  }
  EXPECT_TRUE(doc->at("models").at("providers").as_object().contains("custom-0"));
}

TEST_F(ConfigProcessTest, KilledSetsLeaveTheDocumentWholeOldOrNew) {
  ASSERT_EQ(run_nuvra({"config", "set", "round", "0"}).exit_code, 0);
  std::mt19937 random(60);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  int last_confirmed = 0;
  for (int round = 1; round <= 30; ++round) {
    Child child({"config", "set", "round", std::to_string(round)});
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child.pid(), SIGKILL);
    child.finish();
    const auto doc = stored();
    ASSERT_TRUE(doc.has_value()) << "round " << round;
    const auto value = doc->at("round").to_number<std::int64_t>();
    EXPECT_TRUE(value == last_confirmed || value == round) << value << " in round " << round;
    last_confirmed = static_cast<int>(value);
  }
  // A killed writer leaves its lock free for the next one.
  ASSERT_EQ(run_nuvra({"config", "set", "round", "99"}).exit_code, 0);
  EXPECT_EQ(stored()->at("round"), bj::value(99));
}

std::optional<std::size_t> archive_entries(const fs::path& path) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (z == nullptr) return std::nullopt;
  const auto n = static_cast<std::size_t>(zip_get_num_entries(z, 0));
  zip_close(z);
  return n;
}

TEST_F(ConfigProcessTest, KilledBundlesNeverLeaveAPartialArchive) {
  const fs::path out = temp_path() / "bundle.zip";
  std::mt19937 random(61);
  std::uniform_int_distribution<int> delay_us(0, 400000);
  bool seen = false;
  for (int round = 0; round < 30; ++round) {
    Child child({"support", "bundle", "--output", out.string()});
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child.pid(), SIGKILL);
    child.finish();
    if (!fs::exists(out)) {
      EXPECT_FALSE(seen) << "an archive went away in round " << round;
      continue;
    }
    seen = true;
    EXPECT_EQ(archive_entries(out), std::optional<std::size_t>(8)) << "round " << round;
  }
  auto r = run_nuvra({"support", "bundle", "--output", out.string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(archive_entries(out), std::optional<std::size_t>(8));
}

}  // namespace

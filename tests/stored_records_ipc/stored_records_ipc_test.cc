// Stored records from outside: the assistant's permission policy and the template pack pointer
// (head-less nuvra_desktop on its test channel, the files it leaves, SIGKILL in the middle of
// saves), the ComfyUI workflow list over the recipes of the AI configuration, and the usage
// export's stored query read back through its replay event.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr const char* kDefault =
    R"({"mode":"execute","allowTerminal":true,"allowFileRead":true,"allowFileWrite":true,"requireConfirmation":true})";

class StoredRecordsIpcTest : public testing::DesktopChannelTest {
 protected:
  StoredRecordsIpcTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("HOME", (temp_path() / "home").string());
  }
  void stop_desktop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)testing::wait_exit_code(pid_);
      pid_ = -1;
    }
  }
  fs::path policy_file() const { return data_dir() / "assistant-policy.json"; }
  fs::path locale_dir() const { return data_dir() / "template-packs" / "packs" / "studio" / "en"; }
  static bj::value policy(std::string mode, bool terminal) {
    return bj::object{{"mode", mode},
                      {"allowTerminal", terminal},
                      {"allowFileRead", true},
                      {"allowFileWrite", !terminal},
                      {"requireConfirmation", false}};
  }
  // The policy as the program answers it, written back as a free value (keys sorted).
  static std::string answered(std::string mode, bool terminal) {
    return sorted(R"({"mode":")" + mode + R"(","allowTerminal":)" + (terminal ? "true" : "false") +
                  R"(,"allowFileRead":true,"allowFileWrite":)" + (terminal ? "false" : "true") +
                  R"(,"requireConfirmation":false})");
  }
  static std::string sorted(std::string_view text) {
    return json::write(json::parse(text).value());
  }
  std::string policy_answer() {
    auto answer = call(0, "get_assistant_control_policy", bj::object{});
    if (!answer || !answer->as_object().at("ok").as_bool()) return "<failed>";
    return json::write(answer->as_object().at("value"));
  }
};

TEST_F(StoredRecordsIpcTest, DefaultRefusalsSaveAndRestart) {
  start_desktop();
  auto first = ok("get_assistant_control_policy", bj::object{});
  EXPECT_EQ(json::write(first), json::write(json::parse(kDefault).value()));
  EXPECT_FALSE(fs::exists(policy_file())) << "a read writes nothing";

  bj::object missing = policy("plan", true).as_object();
  missing.erase("requireConfirmation");
  EXPECT_EQ(refused("save_assistant_control_policy", bj::object{{"policy", missing}}),
            "invalid args `policy` for command `save_assistant_control_policy`: missing field "
            "`requireConfirmation`");
  bj::object yes = policy("plan", true).as_object();
  yes["allowTerminal"] = "yes";
  EXPECT_EQ(refused("save_assistant_control_policy", bj::object{{"policy", yes}}),
            "invalid args `policy` for command `save_assistant_control_policy`: invalid type: "
            "string \"yes\", expected a boolean");
  EXPECT_FALSE(fs::exists(policy_file()));

  EXPECT_EQ(ok("save_assistant_control_policy", bj::object{{"policy", policy("", false)}}),
            bj::value("助手权限策略已保存"));
  EXPECT_EQ(ok("save_assistant_control_policy",
               bj::object{{"policy", bj::array{"review", true, true, false, false}}}),
            bj::value("助手权限策略已保存"));
  EXPECT_EQ(testing::read_file(policy_file()),
            "{\n  \"mode\": \"review\",\n  \"allowTerminal\": true,\n  \"allowFileRead\": true,\n"
            "  \"allowFileWrite\": false,\n  \"requireConfirmation\": false\n}");
  const std::string audit =
      testing::read_file(data_dir() / "observability" / "logs" / "manager-audit.log");
  EXPECT_NE(
      audit.find(
          R"([assistant.policy.save] {"allowFileRead":true,"allowFileWrite":true,"allowTerminal":false,"mode":"","requireConfirmation":false})"),
      std::string::npos)
      << audit;
  EXPECT_NE(
      audit.find(
          R"([assistant.policy.save] {"allowFileRead":true,"allowFileWrite":false,"allowTerminal":true,"mode":"review","requireConfirmation":false})"),
      std::string::npos)
      << audit;

  stop_desktop();
  start_desktop();
  EXPECT_EQ(policy_answer(), answered("review", true));

  // A broken file fails the read and stays as it was.
  testing::write_file(policy_file(), R"({"mode":"execute","allowTerminal":"yes"})");
  EXPECT_EQ(refused("get_assistant_control_policy", bj::object{}),
            "解析助手策略失败: invalid type: string \"yes\", expected a boolean at line 1 column "
            "39");
  EXPECT_EQ(testing::read_file(policy_file()), R"({"mode":"execute","allowTerminal":"yes"})");
  // A save mends it.
  ok("save_assistant_control_policy", bj::object{{"policy", policy("execute", false)}});
  EXPECT_EQ(policy_answer(), answered("execute", false));
}

TEST_F(StoredRecordsIpcTest, TemplatePointerRefusalAndWrite) {
  fs::create_directories(locale_dir() / "1.0.0");
  start_desktop();
  EXPECT_EQ(refused("opc_template_pack_set_current",
                    bj::object{{"packId", "studio"}, {"locale", "en"}, {"version", "9.9.9"}}),
            "目标模板包版本不存在: studio / en / 9.9.9");
  EXPECT_EQ(refused("opc_template_pack_set_current",
                    bj::object{{"packId", "studio"}, {"locale", "en"}, {"version", "../en"}}),
            "目标模板包版本不存在: studio / en / ../en");
  EXPECT_FALSE(fs::exists(locale_dir() / "current.json"));
  // The answer is the installation the pointer now makes current.
  EXPECT_EQ(bj::serialize(ok("opc_template_pack_set_current",
                           bj::object{{"packId", "studio"}, {"locale", "en"}, {"version", "1.0.0"}})),
            R"({"packId":"studio","locale":"en","installedVersion":"1.0.0","latestVersion":null,)"
            R"("state":"installed","lastError":null,"installedAt":null,"current":true})");
  auto stored = json::parse(testing::read_file(locale_dir() / "current.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("version"), bj::value("1.0.0"));
  EXPECT_TRUE(stored->at("updatedAt").as_string().ends_with("+00:00"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(locale_dir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.0.0", "current.json"}));

  // The listing takes the pointer while its folder exists, then falls back to the greatest.
  fs::create_directories(locale_dir() / "2.0.0");
  auto current = [&] {
    const bj::value listed = ok("opc_template_pack_installation_list", bj::object{});
    return listed.as_array().at(0).at("installedVersion");
  };
  EXPECT_EQ(current(), bj::value("1.0.0"));
  fs::remove_all(locale_dir() / "1.0.0");
  EXPECT_EQ(current(), bj::value("2.0.0"));
  testing::write_file(locale_dir() / "current.json", R"({"version":"2.0.0"})");
  EXPECT_EQ(refused("opc_template_pack_installation_list", bj::object{}).rfind("解析 ", 0), 0u);
}

// A stored installation list that does not read fails the listing with the reader's message
// and its place in the file; a state given as its one-key object form reads.
TEST_F(StoredRecordsIpcTest, InstallationListReadsStatesStrictly) {
  const fs::path installed = data_dir() / "template-packs" / "installed.json";
  const std::string prefix = "解析 " + installed.string() + " 失败: ";
  const struct {
    const char* text;
    const char* error;  // empty: the listing answers
  } cases[] = {
      {"[{\"packId\":\"studio\",\"locale\":\"en\",\"state\":\"Installed\",\"current\":true}]",
       "unknown variant `Installed`, expected one of `not_installed`, `installed`, "
       "`update_available`, `installing`, `failed` at line 1 column 53"},
      {"[\n  {\n    \"packId\": \"studio\",\n    \"locale\": \"en\",\n    \"state\": \"bogus\"",
       "unknown variant `bogus`, expected one of `not_installed`, `installed`, "
       "`update_available`, `installing`, `failed` at line 5 column 20"},
      {"[{\"packId\":\"studio\",\"locale\":\"en\",\"state\":\"failed\",\"current\":\"true\"}]",
       "invalid type: string \"true\", expected a boolean at line 1 column 67"},
      {"[{\"packId\":\"studio\",\"locale\":\"en\",\"state\":\"failed\"}]",
       "missing field `current` at line 1 column 51"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[{\"packId\":\"studio\",\"locale\":\"en\",\"state\":{\"installed\":null},\"current\":true}"
       "]",
       ""},
  };
  start_desktop();
  for (const auto& c : cases) {
    testing::write_file(installed, c.text);
    if (*c.error == '\0') {
      const bj::value listed = ok("opc_template_pack_installation_list", bj::object{});
      ASSERT_EQ(listed.as_array().size(), 1u) << c.text;
      EXPECT_EQ(listed.as_array().at(0).at("packId"), bj::value("studio"));
      continue;
    }
    EXPECT_EQ(refused("opc_template_pack_installation_list", bj::object{}), prefix + c.error)
        << c.text;
  }
}

// Each round kills the program while two clients keep saving; every file left behind reads
// as one of the values written, never torn.
TEST_F(StoredRecordsIpcTest, SavesCutBySigkillLeaveWholeFiles) {
  fs::create_directories(locale_dir() / "1.0.0");
  fs::create_directories(locale_dir() / "2.0.0");
  std::mt19937 random(93);
  const std::set<std::string> modes = {"alpha", "bravo"};
  for (int round = 0; round < 30; ++round) {
    start_desktop(2);
    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    clients.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        (void)channel(0).call(10 * i + 1, "main", "save_assistant_control_policy",
                              bj::object{{"policy", policy(i % 2 ? "alpha" : "bravo", i % 2)}});
      }
    });
    clients.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        (void)channel(1).call(
            10 * i + 2, "main", "opc_template_pack_set_current",
            bj::object{
                {"packId", "studio"}, {"locale", "en"}, {"version", i % 2 ? "1.0.0" : "2.0.0"}});
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 150));
    stop_desktop();
    stop = true;
    for (auto& c : clients) c.join();

    if (auto text = testing::read_file_if_present(policy_file())) {
      auto v = json::parse(*text);
      ASSERT_TRUE(v) << "round " << round << ": " << *text;
      EXPECT_TRUE(modes.count(std::string(v->at("mode").as_string()))) << *text;
      EXPECT_EQ(v->as_object().size(), 5u) << *text;
    }
    if (auto text = testing::read_file_if_present(locale_dir() / "current.json")) {
      auto v = json::parse(*text);
      ASSERT_TRUE(v) << "round " << round << ": " << *text;
      const std::string version(v->at("version").as_string());
      EXPECT_TRUE(version == "1.0.0" || version == "2.0.0") << *text;
    }
  }
  // After the last kill the program still reads what was left.
  start_desktop();
  const std::string last = policy_answer();
  EXPECT_TRUE(last == answered("alpha", true) || last == answered("bravo", false) ||
              last == sorted(kDefault))
      << last;
}

// Entries that do not read as a recipe, or fail the recipe check (the digest is 64 hex digits,
// the id names the image count), are skipped without a word.
TEST_F(StoredRecordsIpcTest, ComfyUiWorkflowListSkipsEntriesThatDoNotRead) {
  const auto workflow = [](std::string slug, std::string extra) {
    return R"({"kind":"user_workflow_v1","workflow":{"slug":")" + slug + R"(","name":"Flow )" +
           slug +
           R"(","digest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","slots":{"output":"9"},"nodeTypes":[],"modelFiles":[])" +
           extra + "}}";
  };
  const std::string document =
      R"({"models":{"providers":{"comfyui":{"baseUrl":"http://127.0.0.1:8188","models":[],)"
      R"("media":{"image":{"modelSpecs":{"workflow-image-0:good":)" +
      workflow("good", "") + R"(,"workflow-image-0:array":)" +
      R"(["user_workflow_v1","","","",null,null,["array","Flow array","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",[null,null,[],[],null,"9"],[],[]]])" +
      R"(,"workflow-image-2:extra":)" + workflow("extra", R"(,"number":2)") +
      R"(,"workflow-image-3:nullvae":{"kind":"user_workflow_v1","vae":null})" +
      R"(,"workflow-image-4:bare":{"kind":"user_workflow_v1"}}}}}}}})";
  testing::write_file(data_dir() / "state" / "runtime" / "nuvra-runtime-config.json", document);
  start_desktop();
  EXPECT_EQ(
      json::write(ok("comfyui_workflow_list", bj::object{})),
      R"([{"id":"workflow-image-0:array","name":"Flow array"},{"id":"workflow-image-0:good","name":"Flow good"}])");
}

// The export keeps its query in its audit event; a later listing names that event and is held
// to the stored query and, with onlyAffected, to the records the export covered.
TEST_F(StoredRecordsIpcTest, UsageExportQueryReadsBackThroughItsReplayEvent) {
  std::string lines;
  for (int day = 1; day <= 4; ++day) {
    lines += R"({"id":"e)" + std::to_string(day) +
             R"(","source":"skill","level":"info","action":"skill.install","summary":"s",)"
             R"("occurredAt":"2025-03-0)" +
             std::to_string(day) + R"(T10:00:00Z"})" + "\n";
  }
  testing::write_file(data_dir() / "observability" / "operations" / "audit-events.jsonl", lines);
  start_desktop();
  const bj::value query = bj::object{{"startAt", "2025-03-02 00:00:00"},
                                     {"endAt", "2025-03-03T23:59:59Z"},
                                     {"granularity", "week"},
                                     {"page", 1},
                                     {"pageSize", 0}};
  EXPECT_EQ(refused("operations_export_usage_report",
                    bj::object{{"query", bj::object{{"granularity", "month"}}}}),
            "invalid args `query` for command `operations_export_usage_report`: unknown variant "
            "`month`, expected `day` or `week`");
  const bj::value exported =
      ok("operations_export_usage_report", bj::object{{"query", query}, {"format", "json"}});
  ASSERT_TRUE(exported.is_object()) << json::write(exported);
  EXPECT_EQ(exported.at("recordCount"), 2);
  const std::string event_id(exported.at("auditEventId").as_string());

  const auto ids = [&](bj::object q) {
    std::vector<std::string> out;
    const bj::value listed = ok("operations_list_usage_records", bj::object{{"query", q}});
    for (const auto& r : listed.as_array()) out.emplace_back(r.at("id").as_string());
    return out;
  };
  // Its own window and page size (pageSize 0 is a page of one) come from this query; the stored
  // one narrows it to the third and second of March.
  EXPECT_EQ(ids({{"replayEventId", event_id}, {"pageSize", 10}}),
            (std::vector<std::string>{"usage:e3", "usage:e2"}));
  EXPECT_EQ(
      ids({{"replayEventId", event_id}, {"onlyAffected", true}, {"page", 2}, {"pageSize", 1}}),
      std::vector<std::string>{"usage:e2"});
  // An event that does not exist restricts nothing: the export's own event counts as well.
  EXPECT_EQ(ids({{"replayEventId", "no-such-event"}, {"startAt", "2025-01-01T00:00:00Z"}}).size(),
            5u);
}

}  // namespace
}  // namespace nuvra

// The runtime status commands of head-less nuvra_desktop on its outside test channel: the
// worker's model environment without its key, the live readiness stages, the chat doctor zip
// (read back with Python's zipfile), the data folder shown in the file manager, and the
// Android emulator against a fake SDK whose emulator script records how it was started.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/runtime_model_env.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/error.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace rt = runtime::nuvra_runtime;
using namespace std::chrono_literals;

// Each test puts its settings into env_ first and then calls start_desktop() or restart(), since a
// process keeps the environment it was started with. Files under data_dir() or the fake SDK, by
// contrast, are changed while the desktop runs, and the next command has to notice them.
class RuntimeStatusTest : public testing::DesktopChannelTest {
 protected:
  RuntimeStatusTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("HOME", (temp_path() / "home").string());
    // Model or Android settings of the machine running the tests would otherwise reach the desktop
    // and change answers that are compared exactly.
    for (const char* name :
         {"ANDROID_SDK_ROOT", "ANDROID_HOME", "ANDROID_AVD_HOME", "ANDROID_USER_HOME",
          "NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_MODEL",
          "NUVRA_RUNTIME_TEXT_MODEL_CONTEXT_WINDOW"}) {
      env_.unset(name);
    }
  }
  // Ends the desktop with SIGKILL, so it gets no chance to tidy up, reaps it, and starts another
  // with whatever env_ holds by then. Nothing here clears the data directory.
  void restart() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // Once the child is reaped, the system may give its number to another process, so the old
    // value must not stay around to be signalled.
    pid_ = -1;
    start_desktop();
  }
  // Python's view of a zip: entry names, compression types, and each entry's text.
  bj::value read_zip(const fs::path& zip) {
    const fs::path out = temp_path() / "zip.json";
    // Each entry becomes [name, compression type, text], so at(1).at(2) of the result is the
    // second entry's text. Reading an entry also checks its CRC, and decode() refuses invalid
    // UTF-8: a damaged archive makes Python exit with an error.
    const std::string script =
        "import json,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "json.dump([[i.filename,i.compress_type,z.read(i).decode()] for i in z.infolist()],"
        "open(sys.argv[2],'w'))\n";
    const fs::path py = temp_path() / "readzip.py";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before Python opens it.
    std::ofstream(py) << script;
    const int code = std::system(
        ("python3 " + py.string() + " '" + zip.string() + "' '" + out.string() + "'").c_str());
    // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(code, 0);
    return bj::parse(testing::read_file(out));
  }
};

TEST_F(RuntimeStatusTest, ModelEnvironmentShowsTheNineNamesAndNeverTheKey) {
  const std::string model = "deepseek-chat";
  // The window comes from the program's own table, so a changed number there does not break this
  // test. A model without an entry gives no value, and the member is then expected to be absent.
  const auto window = commands::config::builtin_model_context_window(model);
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-secret-value");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", model);
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", "https://models.example/v1");
  // A value of blanks counts as unset: the expected object below has no protocol member.
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_PROTOCOL", "   ");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_EXTRA", "dropped");
  start_desktop();
  const bj::value env = ok("get_nuvra_runtime_model_env", bj::object{});
  ASSERT_TRUE(env.is_object()) << bj::serialize(env);
  bj::object expected{{"NUVRA_RUNTIME_TEXT_MODEL_MODEL", model},
                      {"NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", "https://models.example/v1"}};
  if (window) expected["NUVRA_RUNTIME_TEXT_MODEL_CONTEXT_WINDOW"] = std::to_string(*window);
  // Equality of JSON objects ignores member order but not extra members, so the key, the blank
  // protocol and the unknown EXTRA name must all be missing.
  EXPECT_EQ(env.as_object(), expected);
  // Searches the whole text, so the key would be found under whatever member name it came back.
  EXPECT_EQ(bj::serialize(env).find("sk-secret"), std::string::npos);

  // Without the key the environment is no model of its own, and nothing is configured.
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", " ");
  // The running desktop still has the old key in its environment; a new process is needed to see
  // the blank one.
  restart();
  EXPECT_TRUE(ok("get_nuvra_runtime_model_env", bj::object{}).is_null());
}

TEST_F(RuntimeStatusTest, LiveReadinessHasSevenFixedStagesAndFollowsTheConnection) {
  start_desktop();
  // Checks the parts that must hold at each call and returns a copy of the stages, which outlives
  // the answer. The overall status is expected to be "blocked" even after provider_auth turns
  // ready, as the other stages still hold it back.
  auto stages = [&] {
    const bj::value r = ok("get_live_model_readiness", bj::object{});
    EXPECT_EQ(r.at("schemaVersion"), 1);
    EXPECT_EQ(r.at("platform"), "windows");
    EXPECT_EQ(r.at("architecture"), "x86_64");
    EXPECT_EQ(r.at("status"), "blocked");
    std::vector<std::string> ids;
    for (const bj::value& s : r.at("stages").as_array()) ids.emplace_back(s.at("id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"provider_auth", "image", "h2_readiness", "bridge",
                                             "actual_request", "five_pass_streak", "admission"}));
    return r.at("stages").as_array();
  };
  const bj::array before = stages();
  // Comparing the text also fixes the order of the members and rules out further ones. Index 0 is
  // provider_auth and index 5 is five_pass_streak, as in the list of ids above.
  EXPECT_EQ(
      bj::serialize(before[0]),
      R"({"id":"provider_auth","status":"blocked","reasonCode":"provider_auth_not_connected",)"
      R"("detail":"DeepSeek Official 尚未以受管 API Key 连接"})");
  EXPECT_EQ(bj::serialize(before[5]),
            R"({"id":"five_pass_streak","status":"not_run","reasonCode":"no_terminal_receipts",)"
            R"("detail":"0 / 5 次通过"})");

  const fs::path registry = data_dir() / "state" / "provider-auth" / "registry.json";
  fs::create_directories(registry.parent_path());
  // The desktop's start-up sync saves this document too, so the test saves it as every writer
  // must: under its lock, over the revision it read, again when another save came first.
  auto write_registry = [&](std::string_view base_url) {
    // The address is spliced into the JSON unescaped, so it must hold no quotes or backslashes.
    // Parsing it as the real record type makes a misspelt document fail here and not later as a
    // missing connection.
    auto state = from_json_text<rt::ProviderCapabilityState>(
        R"({"providerId":"deepseek-official","authMode":"api_key","lifecycleState":"connected",)"
        R"("generation":1,"auth":{"baseUrl":")" +
        std::string(base_url) + R"("},"updatedAt":"2026-01-01T00:00:00Z"})");
    ASSERT_TRUE(state) << state.error().text();
    // Starts out as a failure so that the loop runs at least once; it ends at the first successful
    // save or after 20 attempts.
    Status saved = fail("not saved");
    for (int attempt = 0; attempt < 20 && !saved; ++attempt) {
      // Read again on each attempt, so the save carries the newest revision. Replacing one
      // provider's entry keeps whatever the desktop stored for others.
      auto current = rt::read_provider_auth_registry_locked(registry);
      ASSERT_TRUE(current) << current.error().text();
      current->providers.insert_or_assign("deepseek-official", *state);
      saved = rt::save_provider_auth_registry(registry, *current);
    }
    // A fatal failure here leaves the lambda but not the test, so the stage checks after the call
    // still run.
    ASSERT_TRUE(saved) << saved.error().text();
  };
  // The trailing slash is deliberate input: this spelling must still count as the official
  // endpoint.
  write_registry("https://api.deepseek.com/");
  const bj::array connected = stages();
  EXPECT_EQ(connected[0].at("status"), "ready");
  EXPECT_TRUE(connected[0].at("reasonCode").is_null());
  EXPECT_EQ(connected[0].at("detail"), "DeepSeek Official 已通过 Nuvra Provider Auth 连接");
  // A key for some other endpoint is not the managed connection.
  write_registry("https://proxy.example");
  // The record still says "connected" with an API key; the base URL is the one thing that changed.
  // No restart came between, so the registry has to be read anew for each answer.
  EXPECT_EQ(stages()[0].at("reasonCode"), "provider_auth_not_connected");
}

TEST_F(RuntimeStatusTest, ChatDoctorBundleHoldsTwoEntriesAndRefusesOtherPayloads) {
  start_desktop();
  const std::string kind_error =
      "Invalid chat doctor export payload: kind must be chat_doctor_export";
  // A non-object, the right word as a bare string, another kind and no kind at all must give the
  // same refusal.
  for (const bj::value& payload :
       {bj::value(bj::array{1}), bj::value("chat_doctor_export"),
        bj::value(bj::object{{"kind", "chat_doctor_bundle"}}), bj::value(bj::object{})}) {
    EXPECT_EQ(refused("write_chat_doctor_export_bundle", bj::object{{"chatDoctorExport", payload}}),
              kind_error)
        << bj::serialize(payload);
  }
  // The refusals must come before anything is created on disk, the folder included.
  EXPECT_FALSE(fs::exists(data_dir() / "support"));
  // A missing argument is refused while the arguments are decoded, so its message differs from the
  // one for a bad payload.
  EXPECT_EQ(refused("write_chat_doctor_export_bundle", bj::object{}),
            "invalid args `chatDoctorExport` for command `write_chat_doctor_export_bundle`: "
            "command write_chat_doctor_export_bundle missing required key chatDoctorExport");

  const bj::value payload = bj::object{
      {"kind", "chat_doctor_export"}, {"b", bj::object{{"z", 1}, {"a", "中文"}}}, {"a", true}};
  const bj::value result = ok("write_chat_doctor_export_bundle",
                              bj::object{{"chatDoctorExport", payload}, {"output", nullptr}});
  ASSERT_TRUE(result.is_object()) << bj::serialize(result);
  const fs::path zip(std::string(result.at("path").as_string()));
  EXPECT_EQ(zip.parent_path(), data_dir() / "support");
  EXPECT_TRUE(
      std::regex_match(zip.filename().string(), std::regex(R"(nuvra-chat-doctor-\d{14}\.zip)")))
      << zip;
  EXPECT_EQ(result.at("files"), (bj::array{"manifest.json", "chat-doctor-export.json"}));
  EXPECT_EQ(result.at("chatDoctorBundle"), true);
  EXPECT_EQ(result.at("schemaVersion"), 1);
  // Nothing but the archive is left in the folder: no temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data_dir() / "support")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{zip.filename().string()});

  const bj::value entries = read_zip(zip);
  // Fatal on a wrong count, because the at() calls that follow throw on an index that does not
  // exist.
  ASSERT_EQ(entries.as_array().size(), 2u);
  EXPECT_EQ(entries.at(0).at(0), "manifest.json");
  EXPECT_EQ(entries.at(1).at(0), "chat-doctor-export.json");
  EXPECT_EQ(entries.at(0).at(1), 8);  // deflate
  EXPECT_EQ(entries.at(1).at(1), 8);
  EXPECT_EQ(entries.at(1).at(2),
            "{\n  \"a\": true,\n  \"b\": {\n    \"a\": \"中文\",\n    \"z\": 1\n  },\n"
            "  \"kind\": \"chat_doctor_export\"\n}");
  const bj::value manifest = bj::parse(std::string(entries.at(0).at(2).as_string()));
  EXPECT_EQ(manifest.at("product"), "Nuvra");
  EXPECT_EQ(manifest.at("kind"), "chat_doctor_bundle");
  // The time has to be taken once and used for both; two clock readings could differ between the
  // answer and the manifest.
  EXPECT_EQ(manifest.at("generatedAt"), result.at("generatedAt"));
  EXPECT_EQ(manifest.at("entries"), result.at("files"));
  // Both the answer and the manifest are laid out in their own order, not sorted.
  const auto keys = [](const bj::value& object) {
    std::vector<std::string> out;
    for (const auto& member : object.as_object()) out.emplace_back(member.key());
    return out;
  };
  EXPECT_EQ(keys(result), (std::vector<std::string>{"chatDoctorBundle", "path", "files",
                                                    "generatedAt", "schemaVersion"}));
  EXPECT_EQ(keys(manifest),
            (std::vector<std::string>{"product", "kind", "schemaVersion", "generatedAt", "version",
                                      "redaction", "entries"}));
  EXPECT_TRUE(entries.at(0).at(2).as_string().starts_with("{\n  \"product\": \"Nuvra\",\n"));

  // A named output replaces a file already there.
  const fs::path named = temp_path() / "out" / "doctor.zip";
  fs::create_directories(named.parent_path());
  std::ofstream(named) << "old";
  const bj::value again = ok("write_chat_doctor_export_bundle",
                             bj::object{{"chatDoctorExport", payload}, {"output", named.string()}});
  EXPECT_EQ(again.at("path"), bj::value(named.string()));
  EXPECT_EQ(read_zip(named).as_array().size(), 2u);
}

TEST_F(RuntimeStatusTest, AKillDuringTheBundleWriteLeavesNoCutZip) {
  // A payload large enough that the write is still going when the program is killed.
  std::string big;
  // Builds at least 24 MiB of changing digits, "0,7919,15838,...", and not one repeated character,
  // which would compress to almost nothing.
  for (std::uint64_t i = 0; big.size() < (24u << 20); ++i) big += std::to_string(i * 7919) + ",";
  const bj::value payload = bj::object{{"kind", "chat_doctor_export"}, {"blob", big}};
  // The delays spread the kill from before the command is handled to well into the write or past
  // it. All rounds share one data directory, so archives from earlier rounds are checked again.
  for (const int delay_ms : {0, 20, 60, 150, 400}) {
    start_desktop();
    // Sent without waiting for the answer; waiting would put the kill after the write had
    // finished.
    ASSERT_TRUE(channel().send(bj::object{{"id", 700},
                                          {"window", "main"},
                                          {"command", "write_chat_doctor_export_bundle"},
                                          {"args", bj::object{{"chatDoctorExport", payload}}}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
    // The kill came before the folder was made, so this round has nothing to check.
    if (!fs::exists(data_dir() / "support")) continue;
    for (const auto& e : fs::directory_iterator(data_dir() / "support")) {
      // A leftover under another extension is accepted after a kill. What carries the .zip name
      // must be whole.
      if (e.path().extension() != ".zip") continue;
      const bj::value entries = read_zip(e.path());
      ASSERT_EQ(entries.as_array().size(), 2u) << e.path() << " after " << delay_ms << " ms";
      // Compares lengths, so a failure does not print megabytes of text. The order of the keys
      // does not affect the length.
      EXPECT_EQ(entries.at(1).at(2).as_string().size(),
                json::write(payload, json::Style::kPretty).size());
    }
  }
}

TEST_F(RuntimeStatusTest, TheDataFolderIsCreatedAndShownInTheFileManager) {
  start_desktop();
  const bj::value shown = ok("reveal_nuvra_local_system_dir", bj::object{});
  EXPECT_EQ(shown, bj::value(data_dir().string()));
  const std::string log = testing::read_file(standin_root() / "shell" / "opened.jsonl");
  // Looks for the whole one-element array, brackets included, so a longer path or a second
  // argument would not match. The log is read at once: the opening must be recorded before the
  // command answers.
  EXPECT_NE(log.find(bj::serialize(bj::array{data_dir().string()})), std::string::npos) << log;
}

// Builds the SDK up piece by piece under one running desktop. The status moves from missing_sdk
// through missing_emulator, missing_system_image and missing_avd to ready, so each inspection has
// to look at the disk again.
TEST_F(RuntimeStatusTest, AndroidEmulatorAgainstAFakeSdk) {
  const fs::path sdk = temp_path() / "sdk";
  const fs::path calls = temp_path() / "emulator-calls.txt";
  const fs::path avd_list = temp_path() / "avds.txt";
  env_.set("ANDROID_SDK_ROOT", sdk.string());
  env_.set("ANDROID_AVD_HOME", (temp_path() / "avd").string());
  start_desktop();
  auto inspect = [&] { return ok("chat_v2_android_emulator_inspect", bj::object{}); };
  auto start = [&](bj::object in) {
    return ok("chat_v2_android_emulator_start", bj::object{{"input", std::move(in)}});
  };

  bj::value none = inspect();
  EXPECT_EQ(none.at("status"), "missing_sdk");
  EXPECT_EQ(none.at("missing"), (bj::array{"android-sdk", "emulator", "system-images", "avd"}));
  EXPECT_EQ(none.at("avds"), bj::array());
  EXPECT_TRUE(none.at("selectedAvd").is_null());
  EXPECT_EQ(none.at("androidSdkRoot"), bj::value(sdk.string()));
  EXPECT_TRUE(none.at("androidHome").is_null());

  fs::create_directories(sdk / "emulator");
  // Sent without approval, yet the answer names the missing emulator: the state of the SDK is
  // reported ahead of the approval.
  const bj::value no_emulator = start({});
  EXPECT_EQ(no_emulator.at("status"), "missing_emulator");
  EXPECT_EQ(no_emulator.at("message"),
            "Android SDK is present, but the emulator binary is missing.");

  const fs::path emulator = sdk / "emulator" / "emulator";
  // Each call appends "sdk root|android home|arguments". With -list-avds it prints the list, or
  // nothing while that file does not exist; otherwise it becomes a sleep under the same pid, so
  // killing the reported pid ends it.
  std::ofstream(emulator) << "#!/bin/sh\necho \"$ANDROID_SDK_ROOT|$ANDROID_HOME|$*\" >> '"
                          << calls.string() << "'\n"
                          << "if [ \"$1\" = -list-avds ]; then cat '" << avd_list.string()
                          << "' 2>/dev/null; exit 0; fi\nexec sleep 30\n";
  fs::permissions(emulator, fs::perms::owner_all);
  EXPECT_EQ(inspect().at("status"), "missing_system_image");
  fs::create_directories(sdk / "system-images" / "android-34");
  EXPECT_EQ(inspect().at("status"), "missing_avd");

  // One AVD whose image folder is gone, one that is whole; log lines are no names.
  std::ofstream(avd_list) << "INFO    | Storing crashdata in: /tmp\nBroken\nPixel_8\n";
  // The image folders are relative to the SDK. Only android-34 was created above, so Pixel_8 finds
  // its image and Broken does not.
  for (const auto& [name, image] : {std::pair{"Broken", "system-images/android-99/x86_64/"},
                                    std::pair{"Pixel_8", "system-images/android-34/"}}) {
    fs::create_directories(temp_path() / "avd" / (std::string(name) + ".avd"));
    std::ofstream(temp_path() / "avd" / (std::string(name) + ".avd") / "config.ini")
        << "hw.cpu.arch=x86_64\nimage.sysdir.1=" << image << "\n";
  }
  const bj::value ready = inspect();
  EXPECT_EQ(ready.at("status"), "ready");
  EXPECT_EQ(bj::serialize(ready.at("avds")),
            R"([{"name":"Broken","available":false,"missingSystemImage":true},)"
            R"({"name":"Pixel_8","available":true,"missingSystemImage":false}])");
  // Broken is listed first, but the choice has to pass over an AVD that cannot start.
  EXPECT_EQ(ready.at("selectedAvd"), "Pixel_8");
  EXPECT_EQ(ready.at("missing"), bj::array());
  EXPECT_TRUE(ready.at("pid").is_null());

  struct Case {
    bj::object in;
    std::string status;
  };
  // Leaving out the approval is the same as refusing it. With approval given, Nexus is not in the
  // list and Broken is listed without its image; both are unavailable.
  const Case refusals[] = {
      {{{"approved", false}}, "requires_approval"},
      {{}, "requires_approval"},
      {{{"avdName", "Nexus"}, {"approved", true}}, "avd_unavailable"},
      {{{"avdName", " Broken "}, {"approved", true}}, "avd_unavailable"},
  };
  for (const Case& c : refusals) {
    const bj::value r = start(c.in);
    EXPECT_EQ(r.at("status"), bj::value(c.status)) << bj::serialize(c.in);
    EXPECT_TRUE(r.at("pid").is_null());
  }
  const std::string listed_only = testing::read_file(calls);
  // The trailing space matters: "-list-avds" contains "-avd" followed by an s, so the listing
  // calls do not match.
  EXPECT_EQ(listed_only.find("-avd "), std::string::npos) << listed_only;

  // A blank name counts as no choice, so the selected AVD, Pixel_8, is started.
  const bj::value started = start({{"avdName", "  "}, {"approved", true}});
  EXPECT_EQ(started.at("status"), "started");
  EXPECT_EQ(started.at("message"), "Android emulator Pixel_8 start requested.");
  EXPECT_TRUE(started.at("pid").is_uint64() || started.at("pid").is_int64());
  std::string log;
  // The answer may come before the script has written its line, so the log is polled for up to 3
  // seconds (300 times 10 ms).
  for (int i = 0; i < 300 && log.find("-avd Pixel_8") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = testing::read_file(calls);
  }
  // Only ANDROID_SDK_ROOT was set for the desktop, but the emulator must receive the same folder
  // under both names.
  EXPECT_NE(log.find(sdk.string() + "|" + sdk.string() + "|-avd Pixel_8"), std::string::npos)
      << log;
  ::kill(static_cast<pid_t>(started.at("pid").to_number<std::int64_t>()), SIGKILL);

  EXPECT_EQ(refused("chat_v2_android_emulator_start", bj::object{{"input", "x"}}),
            "invalid args `input` for command `chat_v2_android_emulator_start`: invalid type: "
            "string \"x\", expected struct ChatV2AndroidEmulatorStartInput");
}

}  // namespace
}  // namespace nuvra

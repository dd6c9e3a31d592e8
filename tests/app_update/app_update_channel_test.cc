// The self-update commands on the outside test channel of head-less nuvra_desktop.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/process.h"
#include "release_server.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/ipc_channel.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "testing/test_ports.h"
#include "testing/time_scale.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class AppUpdateChannelTest : public testing::DesktopChannelTest {
 protected:
  AppUpdateChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_ENDPOINT_UPDATE_GLOBAL", global_.origin());
    env_.set("NUVRA_ENDPOINT_UPDATE_CN", cn_.origin());
    env_.set("NUVRA_ENDPOINT_NUVRA_CLOUD", global_.origin());
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      env_.unset(name);
    }
  }
  void publish(testing::FakeOAuthServer& server, const std::string& version) {
    server.route("/desktop/update/latest.json",
                 {200, "application/json",
                  R"({"version":")" + version +
                      R"(","notes":"fixes","platforms":{"windows-x86_64":{"url":)"
                      R"("https://dl/desktop/update/)" +
                      version + R"(/Nuvra.exe","signature":"c2ln"}}})"});
  }
  // The payloads of "app-self-update-state" events seen on channel 0 so far and up to the
  // one whose revision is `revision`.
  bj::object state_event(std::uint64_t revision) {
    auto matches = [&](const bj::object& o) {
      const bj::value* event = o.if_contains("event");
      const bj::value* raw = o.if_contains("payload");
      if (!event || !raw || *event != "app-self-update-state") return false;
      boost::system::error_code ec;
      bj::value p = raw->is_string() ? bj::parse(raw->as_string(), ec) : *raw;
      return !ec && p.is_object() && p.at("revision").to_number<std::uint64_t>() == revision;
    };
    auto line = channel().next_from(scanned_, matches);
    if (!line) return {};
    const bj::value& raw = line->as_object().at("payload");
    return raw.is_string() ? bj::parse(raw.as_string()).as_object() : raw.as_object();
  }
  testing::FakeOAuthServer global_;
  testing::FakeOAuthServer cn_;
  std::size_t scanned_ = 0;
};

TEST_F(AppUpdateChannelTest, CheckFollowsTheStateAndTheReminderSurvivesARestart) {
  publish(global_, "3.0.0");
  start_desktop();
  const bj::value before = ok("get_app_self_update_state", bj::object{});
  const std::uint64_t revision = before.at("revision").to_number<std::uint64_t>();
  // The ten keys in their order.
  std::vector<std::string> keys;
  for (const auto& member : before.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "revision", "info", "candidateKey",
                                            "announcement", "checking", "lastCheckedAt",
                                            "checkError", "notice", "download"}));

  const bj::value info = ok("check_app_self_update", bj::object{{"reason", "manual"}});
  EXPECT_EQ(info.at("updateAvailable"), true);
  EXPECT_EQ(info.at("latestVersion"), "3.0.0");
  EXPECT_EQ(info.at("updateSource"), "global");
  EXPECT_EQ(info.at("installSupported"), true);
  // One change sets "checking", the next records the outcome.
  EXPECT_EQ(state_event(revision + 1).at("checking"), true);
  const bj::object recorded = state_event(revision + 2);
  EXPECT_EQ(recorded.at("checking"), false);
  EXPECT_TRUE(recorded.at("candidateKey").is_string());
  EXPECT_EQ(recorded.at("notice").at("version"), "3.0.0");

  EXPECT_EQ(
      refused("ack_app_self_update_notice", bj::object{{"version", "2.0.0"}, {"action", "later"}}),
      "The update reminder has changed. Refresh it and try again.");
  EXPECT_EQ(refused("check_app_self_update", bj::object{{"reason", "sometime"}}).empty(), false);
  const bj::value later =
      ok("ack_app_self_update_notice", bj::object{{"version", "3.0.0"}, {"action", "later"}});
  // The check also starts the background preparation, whose changes may come first.
  EXPECT_GE(later.at("revision").to_number<std::uint64_t>(), revision + 3);
  EXPECT_TRUE(later.at("notice").at("remindAfter").is_number());

  // The receipt keeps the offer and the reminder, never the check flag.
  const std::string receipt =
      testing::read_file(data_dir() / "state" / "runtime" / "app-update" / "notice.json");
  EXPECT_NE(receipt.find("\"remindAfter\""), std::string::npos);
  EXPECT_EQ(receipt.find("\"checking\":true"), std::string::npos);
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  scanned_ = 0;
  start_desktop();
  const bj::value restored = ok("get_app_self_update_state", bj::object{});
  EXPECT_EQ(restored.at("info").at("latestVersion"), "3.0.0");
  EXPECT_EQ(restored.at("notice").at("remindAfter"), later.at("notice").at("remindAfter"));
}

TEST_F(AppUpdateChannelTest, TheCoordinatorSweepsAndChecksOnItsOwnAtStart) {
  env_.unset("NUVRA_UPDATE_COORDINATOR");
  publish(global_, "3.0.0");
  const std::filesystem::path folder = data_dir() / "state" / "runtime" / "app-update";
  std::filesystem::create_directories(folder);
  testing::write_file(folder / ".tmpAb12Cd", "cut short");
  testing::write_file(folder / "keep.txt", "mine");
  start_desktop();
  bj::value state;
  // The outcome is in the state a moment before the receipt that follows it is on disk.
  for (int i = 0; i < 500; ++i) {
    state = ok("get_app_self_update_state", bj::object{});
    if (state.at("lastCheckedAt").is_number() && std::filesystem::exists(folder / "notice.json")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(state.at("lastCheckedAt").is_number()) << bj::serialize(state);
  EXPECT_EQ(state.at("info").at("latestVersion"), "3.0.0");
  EXPECT_FALSE(std::filesystem::exists(folder / ".tmpAb12Cd"));
  EXPECT_TRUE(std::filesystem::exists(folder / "keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder / "notice.json"));
  EXPECT_FALSE(global_.requests_to("/desktop/update/latest.json").empty());
}

TEST_F(AppUpdateChannelTest, UnreachableChannelsShowAsTheCheckError) {
  testing::write_file(data_dir() / "state" / "install-settings.json",
                      R"({"regionHintMainlandChina":true,"proxy":"http://127.0.0.1:9"})");
  global_.route("/desktop/update/latest.json", {502, "text/plain", "bad gateway"});
  cn_.route("/desktop/update/latest.json", {404, "text/plain", "missing"});
  start_desktop();
  const bj::value info = ok("check_app_self_update", bj::object{});
  EXPECT_EQ(info.at("configured"), false);
  EXPECT_EQ(info.at("updateAvailable"), false);
  const bj::value state = ok("get_app_self_update_state", bj::object{});
  EXPECT_EQ(state.at("checkError"),
            "Update check failed: all update endpoints were unreachable. Configure HTTP/HTTPS "
            "proxy and try again.");
  // Global first, then the mirror; both were asked.
  EXPECT_EQ(global_.requests_to("/desktop/update/latest.json").size(), 1u);
  EXPECT_EQ(cn_.requests_to("/desktop/update/latest.json").size(), 1u);
}

// A newer release this copy cannot take (no entry for its platform, an entry without its
// signature) is a failed source, never "up to date"; an older one answers no update whatever its
// entries hold.
TEST_F(AppUpdateChannelTest, ABrokenNewerReleaseFailsTheCheck) {
  const std::string package = R"("url":"https://dl/desktop/update/3.0.0/Nuvra.exe")";
  struct Case {
    std::string manifest;
    bool fails;
  };
  const Case cases[] = {
      {R"({"version":"3.0.0","platforms":{"linux-x86_64":{)" + package +
           R"(,"signature":"c2ln"}}})",
       true},
      {R"({"version":"3.0.0","platforms":{"windows-x86_64":{)" + package + "}}}", true},
      {R"({"version":"3.0.0",)" + package + "}", true},
      {R"({"version":"3.0.0","platforms":{"windows-x86_64":{"signature":"c2ln"}}})", true},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{)" + package +
           R"(,"signature":"c2ln"}}})",
       false},
  };
  start_desktop();
  for (const Case& c : cases) {
    global_.route("/desktop/update/latest.json", {200, "application/json", c.manifest});
    const bj::value info = ok("check_app_self_update", bj::object{{"reason", "manual"}});
    EXPECT_EQ(info.at("updateAvailable"), false) << c.manifest;
    const bj::value state = ok("get_app_self_update_state", bj::object{});
    // The receipt on disk was written before the answer, with the same outcome.
    const bj::value receipt = bj::parse(
        testing::read_file(data_dir() / "state" / "runtime" / "app-update" / "notice.json"));
    EXPECT_EQ(receipt.at("state").at("checkError"), state.at("checkError")) << c.manifest;
    EXPECT_EQ(receipt.at("state").at("revision"), state.at("revision")) << c.manifest;
    if (c.fails) {
      EXPECT_EQ(info.at("configured"), false) << c.manifest;
      EXPECT_EQ(state.at("checkError"),
                "Update check failed: all update endpoints were unreachable. Configure "
                "HTTP/HTTPS proxy and try again.")
          << c.manifest;
      EXPECT_TRUE(state.at("candidateKey").is_null()) << c.manifest;
    } else {
      EXPECT_EQ(info.at("configured"), true) << c.manifest;
      EXPECT_EQ(info.at("updateSource"), "global") << c.manifest;
      EXPECT_TRUE(state.at("checkError").is_null()) << c.manifest;
    }
  }
  // After an answer of no update, a broken newer release still shows as the check's error; the
  // earlier answer stays beside it.
  global_.route("/desktop/update/latest.json", {200, "application/json", cases[0].manifest});
  ok("check_app_self_update", bj::object{{"reason", "manual"}});
  const bj::value state = ok("get_app_self_update_state", bj::object{});
  EXPECT_EQ(state.at("checkError"),
            "Update check failed: all update endpoints were unreachable. Configure HTTP/HTTPS "
            "proxy and try again.");
  EXPECT_EQ(state.at("info").at("configured"), true);
}

TEST_F(AppUpdateChannelTest, PortableCopyReadsThePortableManifest) {
  std::filesystem::create_directories(temp_path() / "portable");
  env_.set("NUVRA_PORTABLE_ROOT", (temp_path() / "portable").string());
  global_.route("/portable/latest-windows-x64.json",
                {200, "application/json",
                 R"({"version":"v3.0.0","file":"Nuvra-3.0.0-portable.zip","notes":"n"})"});
  start_desktop();
  const bj::value info = ok("check_app_self_update", bj::object{});
  EXPECT_EQ(info.at("portableMode"), true);
  EXPECT_EQ(info.at("installSupported"), false);
  EXPECT_EQ(info.at("latestVersion"), "v3.0.0");
  EXPECT_EQ(info.at("downloadUrl").as_string(),
            global_.origin() + "/portable/Nuvra-3.0.0-portable.zip");
  const bj::value state = ok("get_app_self_update_state", bj::object{});
  EXPECT_EQ(state.at("candidateKey"), "portable:v3.0.0");
}

// Signs with the real minisign program; the public key as the deployment setting's text.
class SignedRelease {
 public:
  explicit SignedRelease(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string keys = "minisign -G -W -f -p '" + (dir / "k.pub").string() + "' -s '" +
                             (dir / "k.key").string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(keys.c_str()), 0) << "minisign must be installed";
    public_key = base64_encode(testing::read_file(dir / "k.pub"));
  }
  std::string sign(const std::string& package) {
    testing::write_file(dir_ / "p.bin", package);
    const std::string command = "minisign -S -s '" + (dir_ / "k.key").string() + "' -m '" +
                                (dir_ / "p.bin").string() + "' -x '" + (dir_ / "p.sig").string() +
                                "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return base64_encode(testing::read_file(dir_ / "p.sig"));
  }
  std::string public_key;

 private:
  std::filesystem::path dir_;
};

// A download asked for on a thread of its own while the server holds its body back. The waits
// are for events, not for a time a loaded machine could outlast: the request reaching the
// server, or the call ending without it (bounded by the channel's own answer limit). A check
// that stops the test early still lets the body go and joins the thread.
class HeldDownload {
 public:
  HeldDownload(testing::ReleaseServer& server, std::function<std::optional<bj::value>()> ask)
      : server_(server) {
    thread_ = std::thread([this, ask = std::move(ask)] {
      answer_ = ask();
      answered_ = true;
    });
  }
  HeldDownload(const HeldDownload&) = delete;
  HeldDownload& operator=(const HeldDownload&) = delete;
  ~HeldDownload() { (void)finish(); }

  // True once the server has the request; false when the call ended before it got there.
  bool reached_server() const {
    while (server_.seen().empty() && !answered_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !server_.seen().empty();
  }
  // Lets the body go and waits for the call; its answer.
  const std::optional<bj::value>& finish() {
    server_.release_bodies();
    if (thread_.joinable()) thread_.join();
    return answer_;
  }

 private:
  testing::ReleaseServer& server_;
  std::atomic<bool> answered_{false};
  std::optional<bj::value> answer_;
  std::thread thread_;
};

class AppUpdateDownloadTest : public AppUpdateChannelTest {
 protected:
  void SetUp() override {
    AppUpdateChannelTest::SetUp();
    release_.emplace(temp_path() / "keys");
    env_.set("NUVRA_UPDATER_PUBKEY", release_->public_key);
  }
  void publish_package(const std::string& signature) {
    global_.route("/desktop/update/latest.json",
                  {200, "application/json",
                   bj::serialize(bj::object{
                       {"version", "3.0.0"},
                       {"platforms",
                        bj::object{{"windows-x86_64", bj::object{{"url", server_.url()},
                                                                 {"signature", signature}}}}}})});
  }
  std::filesystem::path folder() const { return data_dir() / "state" / "runtime" / "app-update"; }
  static std::string make_package() {
    std::string p(6 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 2654435761u) >> 13);
    // A Windows executable, as the installer is.
    p[0] = 'M';
    p[1] = 'Z';
    return p;
  }
  std::optional<SignedRelease> release_;
  std::string package_ = make_package();
  testing::ReleaseServer server_{package_};
};

TEST_F(AppUpdateDownloadTest, CutBodyResumesWithRangeAndIfRangeIntoTheCache) {
  publish_package(release_->sign(package_));
  server_.cut_next_after(5 * 1024 * 1024);
  start_desktop();
  EXPECT_EQ(refused("download_app_self_update", bj::object{}),
            "Unable to download or verify the update package. Try downloading again.");
  EXPECT_EQ(ok("get_app_self_update_state", bj::object{}).at("download").at("phase"), "failed");
  // The first 4 MiB at least are kept for the next attempt, across a restart.
  ASSERT_TRUE(std::filesystem::exists(folder() / "package.part.json"));
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  const bj::value state = ok("download_app_self_update", bj::object{});
  EXPECT_EQ(state.at("download").at("phase"), "downloaded");
  EXPECT_EQ(state.at("download").at("downloadedBytes").to_number<std::uint64_t>(), package_.size());
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].range.empty());
  ASSERT_TRUE(seen[1].range.starts_with("bytes="));
  const std::uint64_t resumed_at = std::stoull(seen[1].range.substr(6));
  EXPECT_GE(resumed_at, 4u * 1024 * 1024);
  EXPECT_LE(resumed_at, 5u * 1024 * 1024);
  EXPECT_EQ(seen[1].if_range, "\"pkg-1\"");
  EXPECT_TRUE(std::filesystem::exists(folder() / "package.cache"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "package.part"));
  // The cache holds exactly the published bytes after its header.
  const std::string cache = testing::read_file(folder() / "package.cache");
  ASSERT_GT(cache.size(), package_.size());
  EXPECT_EQ(cache.substr(cache.size() - package_.size()), package_);
  // Downloaded already: a second call sends nothing.
  ok("download_app_self_update", bj::object{});
  EXPECT_EQ(server_.seen().size(), 2u);
}

TEST_F(AppUpdateDownloadTest, AKeptPackageIsReusedAfterARestartAndADamagedOneIsDropped) {
  publish_package(release_->sign(package_));
  start_desktop();
  EXPECT_EQ(ok("download_app_self_update", bj::object{}).at("download").at("phase"), "downloaded");
  ASSERT_EQ(server_.seen().size(), 1u);
  const auto restart = [this] {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
    start_desktop();
  };
  // A restart forgets the prepared package; the kept one serves without a request.
  restart();
  EXPECT_EQ(ok("download_app_self_update", bj::object{}).at("download").at("phase"), "downloaded");
  EXPECT_EQ(server_.seen().size(), 1u);
  std::string kept = testing::read_file(folder() / "package.cache");
  kept.back() = static_cast<char>(kept.back() ^ 0x5a);
  testing::write_file(folder() / "package.cache", kept);
  restart();
  EXPECT_EQ(ok("download_app_self_update", bj::object{}).at("download").at("phase"), "downloaded");
  EXPECT_EQ(server_.seen().size(), 2u);
  const std::string again = testing::read_file(folder() / "package.cache");
  EXPECT_EQ(again.substr(again.size() - package_.size()), package_);
}

TEST_F(AppUpdateDownloadTest, KilledMidTransferResumesFromTheLastCheckpoint) {
  publish_package(release_->sign(package_));
  server_.stall_next_after(5 * 1024 * 1024 + 17);  // see `arrived`
  start_desktop();
  ASSERT_TRUE(channel().send(bj::object{{"id", 9100},
                                        {"window", "main"},
                                        {"command", "download_app_self_update"},
                                        {"args", bj::object{}}}));
  // Killed while the answer hangs after its first 5 MiB, once a checkpoint past 4 MiB is on disk.
  const std::size_t arrived = 5 * 1024 * 1024 + 17;
  const auto checkpoint = folder() / "package.part.json";
  const auto checkpointed = [&]() -> std::uint64_t {
    if (!std::filesystem::exists(checkpoint)) return 0;
    boost::system::error_code ec;
    const bj::value doc = bj::parse(testing::read_file(checkpoint), ec);
    return ec ? 0 : doc.at("size").to_number<std::uint64_t>();
  };
  for (int i = 0; i < 1000 * testing::time_scale() && checkpointed() < 4u * 1024 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(checkpointed(), 4u * 1024 * 1024);
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  const bj::value state = ok("download_app_self_update", bj::object{});
  EXPECT_EQ(state.at("download").at("phase"), "downloaded");
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[1].range.starts_with("bytes="));
  // Resumed no more than 4 MiB - 1 behind what had arrived.
  const std::uint64_t resumed_at = std::stoull(seen[1].range.substr(6));
  EXPECT_LE(resumed_at, arrived);
  EXPECT_LE(arrived - resumed_at, 4u * 1024 * 1024 - 1);
  EXPECT_EQ(seen[1].if_range, "\"pkg-1\"");
  const std::string cache = testing::read_file(folder() / "package.cache");
  EXPECT_EQ(cache.substr(cache.size() - package_.size()), package_);
}

// The program's stop ends a background download under way: the exit neither waits for a
// stalled server nor leaves the transfer running into it, and everything that had arrived is
// kept for the resume.
TEST_F(AppUpdateDownloadTest, AStopEndsTheBackgroundDownloadAndKeepsWhatHadArrived) {
  publish_package(release_->sign(package_));
  const std::uint64_t arrived = 5 * 1024 * 1024 + 17;
  server_.stall_next_after(arrived);
  start_desktop();
  // The check starts the background preparation.
  ok("check_app_self_update", bj::object{{"reason", "manual"}});
  const auto part = folder() / "package.part";
  const auto checkpointed = [&]() -> std::uint64_t {
    const auto text = testing::read_file_if_present(folder() / "package.part.json");
    if (!text) return 0;
    boost::system::error_code ec;
    const bj::value doc = bj::parse(*text, ec);
    return ec ? 0 : doc.at("size").to_number<std::uint64_t>();
  };
  const auto written = [&]() -> std::uint64_t {
    std::error_code ec;
    const auto size = std::filesystem::file_size(part, ec);
    return ec ? 0 : size;
  };
  // Stopped while the server holds the rest back, with every byte that came written but the
  // last checkpoint (every 4 MiB) behind them.
  for (int i = 0; i < 1000 * testing::time_scale() && written() < arrived; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(written(), arrived);
  ASSERT_LT(checkpointed(), arrived);
  EXPECT_EQ(testing::stop_program(pid_, std::chrono::seconds(10)), 0);
  pid_ = -1;
  EXPECT_EQ(checkpointed(), arrived);
  // The next download asks only for the rest.
  start_desktop();
  EXPECT_EQ(ok("download_app_self_update", bj::object{}).at("download").at("phase"), "downloaded");
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(arrived) + "-");
  const std::string cache = testing::read_file(folder() / "package.cache");
  EXPECT_EQ(cache.substr(cache.size() - package_.size()), package_);
}

TEST_F(AppUpdateDownloadTest, PackageWhoseSignatureDoesNotHoldIsRefusedAndDropped) {
  std::string other = package_;
  other[100] ^= 1;
  publish_package(release_->sign(other));
  start_desktop();
  EXPECT_EQ(refused("download_app_self_update", bj::object{}),
            "Unable to download or verify the update package. Try downloading again.");
  EXPECT_FALSE(std::filesystem::exists(folder() / "package.part"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "package.part.json"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "package.cache"));
  EXPECT_EQ(ok("get_app_self_update_state", bj::object{}).at("download").at("phase"), "failed");
}

TEST_F(AppUpdateDownloadTest, OneTransferAtATimeTheOthersRefused) {
  publish_package(release_->sign(package_));
  server_.hold_bodies();
  start_desktop(2);
  HeldDownload first(server_, [&] { return call(0, "download_app_self_update", bj::object{}); });
  // The second asks while the first one's body is still held back by the server.
  ASSERT_TRUE(first.reached_server());
  EXPECT_EQ(refused("download_app_self_update", bj::object{}, 1),
            "An update operation is already running.");
  // Reading the state and checking never wait for the operation.
  ok(1, "get_app_self_update_state", bj::object{});
  const std::optional<bj::value>& answer = first.finish();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("ok"), true) << bj::serialize(*answer);
  EXPECT_EQ(server_.seen().size(), 1u);
}

TEST_F(AppUpdateDownloadTest, ApplyHandsTheVerifiedInstallerOverAndEndsTheProgram) {
  env_.set("NUVRA_STANDIN_ROOT", (temp_path() / "standin").string());
  publish_package(release_->sign(package_));
  start_desktop();
  EXPECT_EQ(refused("apply_app_self_update", bj::object{}),
            "Download and verify an update before installing.");
  ok("download_app_self_update", bj::object{});
  ASSERT_TRUE(channel().send(bj::object{{"id", 9000},
                                        {"window", "main"},
                                        {"command", "apply_app_self_update"},
                                        {"args", bj::object{}}}));
  EXPECT_EQ(testing::wait_exit_code(pid_), 0);
  pid_ = -1;
  EXPECT_FALSE(std::filesystem::exists(folder() / "package.cache"));
  const std::string record =
      testing::read_file(temp_path() / "standin" / "installer" / "started.jsonl");
  const bj::value started = bj::parse(record.substr(0, record.find('\n')));
  const std::filesystem::path installer(std::string(started.at("path").as_string()));
  EXPECT_EQ(installer.extension(), ".exe");
  // Started from exactly the verified bytes, in a file only this user can touch.
  EXPECT_EQ(testing::read_file(installer), package_);
  const auto perms = std::filesystem::status(installer).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto folder_perms = std::filesystem::status(installer.parent_path()).permissions();
  EXPECT_EQ(folder_perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  std::filesystem::remove_all(installer.parent_path());
}

// The installer takes over with the desktop's helpers stopped: the work bar is ended without
// the "quit" command, and it is gone when the program has ended.
TEST_F(AppUpdateDownloadTest, TheWorkBarIsEndedWithoutQuitBeforeTheInstallerStarts) {
  namespace fs = std::filesystem;
  env_.set("NUVRA_STANDIN_ROOT", (temp_path() / "standin").string());
  // The stand-in becomes the work bar of the development folder the desktop runs in.
  const fs::path cwd = temp_path() / "cwd";
  const fs::path dist = cwd / "native" / "windows-work-bar" / "dist";
  fs::create_directories(dist);
  fs::copy_file(NUVRA_FAKE_WORK_BAR, dist / "NuvraWorkBarNative.exe");
  const fs::path bar_log = temp_path() / "work-bar.log";
  env_.set("FAKE_WORK_BAR_LOG", bar_log.string());
  env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(testing::free_loopback_port()));
  publish_package(release_->sign(package_));
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  start_desktop();
  fs::current_path(previous);
  const auto bar_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(bar_log) ? testing::read_file(bar_log) : std::string());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const auto bar_lines_with = [&](std::string_view text) {
    std::size_t n = 0;
    for (const std::string& line : bar_lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(testing::eventually([&] { return bar_lines_with(" listening") > 0; }))
      << testing::read_file(temp_path() / "desktop-1.log");
  const int bar = std::stoi(bar_lines().front());

  ok("download_app_self_update", bj::object{});
  ASSERT_TRUE(channel().send(bj::object{{"id", 9000},
                                        {"window", "main"},
                                        {"command", "apply_app_self_update"},
                                        {"args", bj::object{}}}));
  EXPECT_EQ(testing::wait_exit_code(pid_), 0);
  pid_ = -1;
  EXPECT_EQ(bar_lines_with(R"("command":"quit")"), 0u) << testing::read_file(bar_log);
  EXPECT_FALSE(platform::process_alive(static_cast<std::uint32_t>(bar)));
  if (platform::process_alive(static_cast<std::uint32_t>(bar))) ::kill(bar, SIGKILL);
  const std::string record =
      testing::read_file(temp_path() / "standin" / "installer" / "started.jsonl");
  const bj::value started = bj::parse(record.substr(0, record.find('\n')));
  fs::remove_all(fs::path(std::string(started.at("path").as_string())).parent_path());
}

TEST_F(AppUpdateDownloadTest, CachedPackageChangedAfterTheDownloadIsNotInstalled) {
  env_.set("NUVRA_STANDIN_ROOT", (temp_path() / "standin").string());
  publish_package(release_->sign(package_));
  start_desktop();
  ok("download_app_self_update", bj::object{});
  // One byte of the cached package flipped behind the program's back.
  std::string cache = testing::read_file(folder() / "package.cache");
  cache[cache.size() - 10] ^= 1;
  testing::write_file(folder() / "package.cache", cache);
  EXPECT_EQ(refused("apply_app_self_update", bj::object{}),
            "The update package did not pass its final check. Download it again.");
  EXPECT_EQ(ok("get_app_self_update_state", bj::object{}).at("download").at("phase"), "failed");
  EXPECT_FALSE(std::filesystem::exists(temp_path() / "standin" / "installer" / "started.jsonl"));
  // The cause is logged in the cache's own words, and a read that failed leaves the file.
  const std::string log = testing::read_file(temp_path() / "desktop-1.log");
  EXPECT_NE(log.find("[AppUpdate] prepared package failed its final check: Cached update "
                     "checksum changed"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::filesystem::exists(folder() / "package.cache"));
  // Nothing is prepared any more until a new download.
  EXPECT_EQ(refused("apply_app_self_update", bj::object{}),
            "Download and verify an update before installing.");
}

TEST_F(AppUpdateDownloadTest, InstallAnswersWhenThereIsNothingToInstall) {
  global_.route("/desktop/update/latest.json", {204, "text/plain", ""});
  start_desktop();
  const bj::value latest = ok("install_app_self_update", bj::object{});
  EXPECT_EQ(latest.at("success"), true);
  EXPECT_EQ(latest.at("message"), "Already on the latest version.");
  EXPECT_EQ(latest.at("restartRequired"), false);
  EXPECT_TRUE(latest.at("error").is_null());
  EXPECT_EQ(ok("get_app_self_update_state", bj::object{}).at("download").at("phase"), "idle");
}

TEST_F(AppUpdateChannelTest, PortableCopyCannotInstallInPlace) {
  std::filesystem::create_directories(temp_path() / "portable");
  env_.set("NUVRA_PORTABLE_ROOT", (temp_path() / "portable").string());
  start_desktop();
  const bj::value result = ok("install_app_self_update", bj::object{});
  EXPECT_EQ(result.at("success"), false);
  EXPECT_EQ(result.at("portableMode"), true);
  EXPECT_EQ(result.at("message"),
            "Portable mode detected. Download the latest Nuvra portable package and replace the "
            "current folder.");
  EXPECT_TRUE(global_.requests().empty());
  EXPECT_EQ(refused("download_app_self_update", bj::object{}),
            "Portable mode detected. Download the latest Nuvra portable package and replace the "
            "current folder.");
}

TEST_F(AppUpdateDownloadTest, WithoutAKeyNothingPasses) {
  env_.set("NUVRA_UPDATER_PUBKEY", "");
  publish_package(release_->sign(package_));
  start_desktop();
  EXPECT_EQ(refused("download_app_self_update", bj::object{}),
            "Unable to download or verify the update package. Try downloading again.");
  EXPECT_FALSE(std::filesystem::exists(folder() / "package.cache"));
}

TEST_F(AppUpdateDownloadTest, ASecondProcessOnTheSameDataIsRefusedWhileOneDownloads) {
  publish_package(release_->sign(package_));
  // The first transfer must still be running when the second program has started and asks,
  // however long that start takes: its body is held until then.
  server_.hold_bodies();
  start_desktop();
  HeldDownload first(server_, [&] { return call(0, "download_app_self_update", bj::object{}); });
  ASSERT_TRUE(first.reached_server());
  // Another program instance: its own single-instance place, the same data folder.
  env_.set("XDG_RUNTIME_DIR", (temp_path() / "runtime-2").string());
  const std::string socket = (temp_path() / "second.sock").string();
  const pid_t second = testing::spawn_program_logged(
      NUVRA_DESKTOP_PROGRAM, {"--standin-ipc", socket}, (temp_path() / "second.log").string());
  ASSERT_GT(second, 0);
  for (int i = 0; i < 2000 * testing::time_scale() && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  testing::IpcChannel other(socket);
  ASSERT_TRUE(other.connected()) << testing::read_file(temp_path() / "second.log");
  const auto answer = other.call(1, "main", "download_app_self_update", bj::object{});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("ok"), false) << bj::serialize(*answer);
  EXPECT_EQ(answer->at("error"), "Another process is downloading this update");
  ::kill(second, SIGKILL);
  (void)testing::wait_exit_code(second);
  const std::optional<bj::value>& first_answer = first.finish();
  ASSERT_TRUE(first_answer);
  EXPECT_EQ(first_answer->at("ok"), true) << bj::serialize(*first_answer);
  // The refused process sent no request of its own for the package.
  EXPECT_EQ(server_.seen().size(), 1u);
}

TEST_F(AppUpdateChannelTest, AReceiptWriteCutShortLeavesTheOldReceipt) {
  publish(global_, "3.0.0");
  start_desktop();
  ok("check_app_self_update", bj::object{{"reason", "manual"}});
  ok("ack_app_self_update_notice", bj::object{{"version", "3.0.0"}, {"action", "later"}});
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  const std::filesystem::path folder = data_dir() / "state" / "runtime" / "app-update";
  const std::string receipt = testing::read_file(folder / "notice.json");
  // What a kill in the middle of the next write leaves: half a temporary file beside it.
  testing::write_file(folder / ".tmpcut123", receipt.substr(0, receipt.size() / 2));
  scanned_ = 0;
  start_desktop();
  const bj::value restored = ok("get_app_self_update_state", bj::object{});
  EXPECT_EQ(restored.at("info").at("latestVersion"), "3.0.0");
  EXPECT_TRUE(restored.at("notice").at("remindAfter").is_number());
  EXPECT_EQ(testing::read_file(folder / "notice.json"), receipt);
}

// The receipt's folder taken by a file or by a link to a folder: every save is refused with its
// own text (logged by the check, the answer of the reminder's acknowledgement), the desktop
// carries on, and nothing lands in or through what is there.
TEST_F(AppUpdateChannelTest, AReceiptFolderThatIsNoRealFolderIsRefusedByName) {
  publish(global_, "3.0.0");
  const fs::path runtime = data_dir() / "state" / "runtime";
  const fs::path folder = runtime / "app-update";
  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(runtime);
  fs::create_directories(elsewhere);
  const std::string placeholder = "not a folder";
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "link to a folder" : "regular file");
    fs::remove_all(folder);
    if (as_link) {
      fs::create_directory_symlink(elsewhere, folder);
    } else {
      testing::write_file(folder, placeholder);
    }
    scanned_ = 0;
    start_desktop();
    ok("check_app_self_update", bj::object{{"reason", "manual"}});
    EXPECT_EQ(refused("ack_app_self_update_notice",
                      bj::object{{"version", "3.0.0"}, {"action", "later"}}),
              "Invalid update receipt directory");
    // Nothing was stored, so the reminder stays as it was.
    EXPECT_FALSE(
        ok("get_app_self_update_state", bj::object{}).at("notice").at("remindAfter").is_number());
    const std::string expected =
        "[AppUpdate] could not persist reminder receipt: Invalid update receipt directory";
    EXPECT_TRUE(testing::eventually([&] {
      return testing::read_file(log_).find(expected) != std::string::npos;
    })) << testing::read_file(log_);
    EXPECT_EQ(testing::read_file(log_).find("reminder receipt: Not a directory"), std::string::npos)
        << testing::read_file(log_);
    if (as_link) {
      EXPECT_TRUE(fs::is_symlink(folder));
      EXPECT_TRUE(fs::is_empty(elsewhere));
    } else {
      EXPECT_TRUE(fs::is_regular_file(folder));
      EXPECT_EQ(testing::read_file(folder), placeholder);
    }
    (void)testing::stop_program(pid_, std::chrono::seconds(10));
    pid_ = -1;
  }
}

}  // namespace
}  // namespace nuvra

// The helper's own rules: output chunks, the release sequence argument, the project setup
// checks, and the relay of the service's bytes against a service played by the test.
#include "helper/helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/stream_socket.h"
#include "proto/sandbox_protocol.h"
#include "sandbox_fixture.h"

namespace nuvra::sandbox_vm {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// 40,000 bytes split into 16,384, 16,384 and 7,232. In the second text the two-byte character
// straddles the limit, so the first chunk gives up one byte. Empty text yields no chunk, and so no
// output event in the helper.
TEST(HelperOutputChunks, CutsAtSixteenKibOnCharacterBoundaries) {
  const std::string ascii(40'000, 'a');
  auto chunks = output_chunks(ascii);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 16'384u);
  EXPECT_EQ(chunks[1].size(), 16'384u);
  EXPECT_EQ(chunks[2].size(), 7'232u);
  std::string wide(16'383, 'a');
  wide += "é";  // bytes 16,383 and 16,384
  wide += "b";
  chunks = output_chunks(wide);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 16'383u);
  EXPECT_EQ(chunks[1], "éb");
  EXPECT_TRUE(output_chunks("").empty());
}

TEST(HelperArguments, MinimumReleaseSequence) {
  using Args = std::vector<std::string>;
  // A case expects either the parsed number as text or the refusal text. The cases fix that the
  // first option wins, that a plus sign is allowed and a minus is not, and that 2^64 - 1 passes
  // while 2^64 does not.
  const struct {
    Args args;
    std::string expected;
  } cases[] = {
      {{"--max-timeout-ms", "1", "--minimum-release-sequence", "7"}, "7"},
      {{"--minimum-release-sequence", "+7", "--minimum-release-sequence", "9"}, "7"},
      {{"--max-timeout-ms", "1"}, std::string(kGeneralRefusal)},
      {{"--minimum-release-sequence"}, std::string(kGeneralRefusal)},
      {{"--minimum-release-sequence", "0"}, std::string(kGeneralRefusal)},
      {{"--minimum-release-sequence", ""}, "cannot parse integer from empty string"},
      {{"--minimum-release-sequence", "-7"}, "invalid digit found in string"},
      {{"--minimum-release-sequence", "+"}, "invalid digit found in string"},
      {{"--minimum-release-sequence", "18446744073709551616"},
       "number too large to fit in target type"},
      {{"--minimum-release-sequence", "18446744073709551615"}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto v = minimum_release_sequence(c.args);
    EXPECT_EQ(v ? std::to_string(*v) : v.error().display(), c.expected);
  }
}

class ProjectSetupTest : public ::testing::Test {
 protected:
  testing::SandboxEnvironment env;
  // The same shape service_capabilities returns, kept as a member so a test can switch a
  // capability off.
  bj::object caps{{"sid", env.owner_sid()}, {"machine", true}, {"chatEgress", true}};
  // Sends the request through real framing and reduces the answer to "ok" or its refusal text, so
  // the tables can compare strings.
  std::string outcome(const bj::object& request) {
    auto check = check_project_setup_request(testing::request_frame(request), caps);
    return check ? "ok" : check.error().display();
  }
};

TEST_F(ProjectSetupTest, TheSignedProjectProfile) {
  // The stores exist but hold no image, and the digest below is a made-up one, since the setup
  // check does not open the image.
  fs::create_directories(env.store());
  fs::create_directories(env.desktop_store());
  const std::string digest(64, 'd');
  const std::string refusal(kGeneralRefusal);
  // Apart from the broken frame, which brings the decoder's own text, refusals here share the
  // general text; the case name printed on failure tells them apart.
  const struct {
    const char* name;
    std::function<void(bj::object&)> edit;
    std::string expected;
  } cases[] = {
      {"chat request", [](bj::object&) {}, "ok"},
      {"null optional", [](bj::object& o) { o["git_trust_bundle"] = nullptr; }, refusal},
      {"containment policy",
       [](bj::object& o) {
         o["containment_policy"] =
             bj::array{"read_only_capsule", 1, 100000, 1000, 1, 1, 1, 1, 1, 1};
       },
       refusal},
      {"upper case run_ref", [](bj::object& o) { o["run_ref"] = "run-0123456789ABCDEF"; }, "ok"},
      {"run_ref letter beyond f", [](bj::object& o) { o["run_ref"] = "run-0123456789abcdeg"; },
       refusal},
      {"run_ref 19", [](bj::object& o) { o["run_ref"] = "run-0123456789abcde"; }, refusal},
      {"other persistent machine",
       [](bj::object& o) { o["persistent_machine"] = "other-computer"; }, refusal},
      {"dependency roots", [](bj::object& o) { o["readonly_dependency_roots"] = bj::array{"a"}; },
       refusal},
      {"fixture executable",
       [](bj::object& o) {
         o["policy_id"] = "project-command-v1";
         o["guest_command"].as_object()["executable"] = "native_harness_containment_fixture";
         o["guest_command"].as_object()["argv"] = bj::array{"x"};
       },
       refusal},
      {"arm64", [](bj::object& o) { o["architecture"] = "arm64"; }, refusal},
      {"unknown policy",
       [](bj::object& o) {
         o["policy_id"] = "other-v1";
         o["guest_command"].as_object()["executable"] = "git";
         o["guest_command"].as_object()["argv"] = bj::array{"x"};
       },
       refusal},
      {"egress path",
       [](bj::object& o) { o["egress_socket_path"] = "/nuvra-egress/77-" + std::string(32, 'a'); },
       "ok"},
      {"egress other path", [](bj::object& o) { o["egress_socket_path"] = "/tmp/egress"; },
       refusal},
      {"broken frame", [](bj::object& o) { o["version"] = "2"; }, "sandbox_helper_protocol_failed"},
      // The profile only reads the request and the drive; the missing image is met when the
      // boot image is opened.
      {"store elsewhere",
       [](bj::object& o) { o["sandbox_image_store_root"] = "/nowhere/runtime/sandbox-vm"; }, "ok"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the edit changes it in place.
    bj::object request = env.chat_request(digest, "echo hi");
    c.edit(request);
    EXPECT_EQ(outcome(request), c.expected) << c.name;
  }
  bj::object desktop = env.chat_request(digest, "echo hi", true);
  desktop["persistent_machine"] = "my-computer";
  EXPECT_EQ(outcome(desktop), "ok");
  // Differs from the accepted request above in not asking for the desktop store, which is enough
  // to refuse the persistent machine.
  bj::object project_store = env.chat_request(digest, "echo hi");
  project_store["persistent_machine"] = "my-computer";
  EXPECT_EQ(outcome(project_store), refusal);
  // outcome reads the fixture's record at the time of the call, so the request accepted earlier is
  // now refused for the missing capability alone.
  caps["machine"] = false;
  EXPECT_EQ(outcome(desktop), refusal);
}

TEST_F(ProjectSetupTest, WorkspaceAndImageMustBeTheNamedOnes) {
  const std::string digest = env.add_image();
  bj::object request = env.chat_request(digest, "true");
  auto check = check_project_setup_request(testing::request_frame(request), caps);
  ASSERT_TRUE(check.has_value()) << check.error().display();
  // The request returned by the check is used rather than the one sent, as the helper does.
  EXPECT_TRUE(open_project_workspace(check->request).has_value());
  EXPECT_TRUE(open_boot_image(check->profile, 1, check->desktop_store).has_value());
  // Same image and same profile; the role expected by the caller is the difference that refuses
  // it.
  EXPECT_EQ(open_boot_image(check->profile, 1, true).error().display(), kGeneralRefusal);
  bj::object elsewhere = request;
  elsewhere["sandbox_image_store_root"] = "/nowhere/runtime/sandbox-vm";
  // A store that does not exist passes the setup check, and the failure shows up as the system's
  // file error when the image is opened.
  auto moved = check_project_setup_request(testing::request_frame(elsewhere), caps);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(open_boot_image(moved->profile, 1, moved->desktop_store).error().display(),
            "The system cannot find the file specified. (os error 2)");
  // The path is still right here, so the refusal comes from comparing identities; with the member
  // erased, the reader names what is missing before any comparison.
  request["workspace_identity"] = "windows:0:0";
  EXPECT_EQ(open_project_workspace(request).error().display(), kGeneralRefusal);
  request.erase("workspace_identity");
  EXPECT_EQ(open_project_workspace(request).error().display(), "missing workspace_identity");
}

// The image opened is the one the profile names: its folder, its digest and its role.
TEST_F(ProjectSetupTest, TheBootImageIsTheOneTheProfileNames) {
  const std::string digest = env.add_image();
  // A second real image in the same store, so the mix-up cases below fail on the comparison and
  // not on a missing folder.
  const std::string other = env.add_image(false, 6);
  auto check =
      check_project_setup_request(testing::request_frame(env.chat_request(digest, "true")), caps);
  ASSERT_TRUE(check.has_value()) << check.error().display();
  const bj::object profile = check->profile;
  using Edit = std::function<void(bj::object&)>;
  // A wrong or absent identity gives the general refusal because the comparison answers false for
  // both, while volumeImage is read as a required text and its absence is named.
  const struct {
    const char* name;
    Edit edit;
    std::optional<std::string_view> expected;  // none: opened
  } cases[] = {
      {"as built", [](bj::object&) {}, std::nullopt},
      {"identity of another image", [&](bj::object& p) { p["identity"] = other; }, kGeneralRefusal},
      {"no identity", [](bj::object& p) { p.erase("identity"); }, kGeneralRefusal},
      {"no volumeImage", [](bj::object& p) { p.erase("volumeImage"); }, "missing volumeImage"},
      {"volumeImage not a text", [](bj::object& p) { p["volumeImage"] = 1; },
       "missing volumeImage"},
      // The other image's folder, verified, but not the one the identity names.
      {"folder of another image",
       [&](bj::object& p) {
         // Keeps everything up to the last slash and swaps the final folder name for the other
         // digest, leaving the identity untouched.
         std::string path(p["volumeImage"].as_string());
         p["volumeImage"] = path.substr(0, path.rfind('/') + 1) + other;
       },
       kGeneralRefusal},
  };
  for (const auto& c : cases) {
    // A copy, so one case's edit does not reach the next.
    bj::object p = profile;
    c.edit(p);
    auto image = open_boot_image(p, 1, false);
    if (!c.expected) {
      ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().display();
      EXPECT_EQ(image->manifest_digest, digest) << c.name;
    } else {
      ASSERT_FALSE(image.has_value()) << c.name;
      EXPECT_EQ(image.error().display(), *c.expected) << c.name;
    }
  }
}

// A relay against bytes the test writes as the service would.
class RelayTest : public ::testing::Test {
 protected:
  // A connected socket pair stands for the service pipe, and an ordinary pipe captures what the
  // helper would write to standard output. HelperOutput takes over the pipe's write end, while the
  // fixture keeps and closes the read end.
  void SetUp() override {
    auto pair = platform::stream_socket_pair().value();
    helper_end = std::move(pair.first);
    service_end = std::move(pair.second);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out_read = fds[0];
    out = std::make_unique<HelperOutput>(platform::FileHandle(fds[1]));
  }
  void TearDown() override { ::close(out_read); }
  // An event as the service sends it: a marker byte and then the same frame the helper writes to
  // its output.
  std::string event_bytes(const proto::SandboxVmHelperEvent& e) {
    return std::string(1, '\x0a') + proto::encode_helper_event_frame(e).value();
  }
  // The result has its own marker, followed by a length header and the JSON text.
  std::string result_bytes(const std::string& json) {
    return std::string(1, '\x01') + proto::frame_bytes(json);
  }
  IoResult<bj::value> relay() {
    // The buffer lives for one call, so bytes read past the result frame are gone when relay
    // returns.
    BufferedPipe pipe(helper_end);
    return relay_service_events(pipe, *out, cancel);
  }
  std::string written() {
    // The write end is closed first, because the read loop stops at the end of the pipe and would
    // block while a writer remained. No event can be written after this call.
    out->handle().close();
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_read, buffer, sizeof buffer)) > 0)
      all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }
  StreamSocket helper_end;
  StreamSocket service_end;
  int out_read = -1;
  std::unique_ptr<HelperOutput> out;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RelayTest, RelaysEventsUntilTheResult) {
  // Everything is queued before the relay starts, so this test needs no second thread; the relay
  // meets the three frames one after another.
  ASSERT_TRUE(service_end
                  .write_all(event_bytes(proto::EventGuestReady{}) +
                             event_bytes(proto::EventStdout{"hi"}) +
                             result_bytes(R"({"run":"r","exit":0})"))
                  .has_value());
  auto result = relay();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->at("run").as_string(), "r");
  // The output holds the two event frames without their marker bytes and nothing of the result,
  // which goes back to the caller.
  EXPECT_EQ(written(), proto::encode_helper_event_frame(proto::EventGuestReady{}).value() +
                           proto::encode_helper_event_frame(proto::EventStdout{"hi"}).value());
  char ready;
  ASSERT_TRUE(service_end.read_exact(&ready, 1).has_value());
  EXPECT_EQ(ready, kHelperReadyByte);
}

TEST_F(RelayTest, RefusesWhatTheServiceMayNotSend) {
  // In order: an event kind the service may not send, an unknown marker, an event of length 0, and
  // a result announcing 0x00601001 = 6,295,553 bytes. The last two consist of marker and length
  // alone, so they must be refused before any payload is awaited.
  const std::string cases[] = {
      event_bytes(proto::EventCommandExited{0}),
      std::string(1, '\0'),
      std::string("\x0a\0\0\0\0", 5),
      std::string("\x01\0\x60\x10\x01", 5),
  };
  for (const auto& bytes : cases) {
    SetUp();
    ASSERT_TRUE(service_end.write_all(bytes).has_value());
    auto result = relay();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), kGeneralRefusal);
    TearDown();
  }
}

TEST_F(RelayTest, CancelIsSentOnce) {
  // Set before the relay starts, so the cancel byte is expected directly after the ready byte,
  // with no event in between.
  cancel->store(true);
  std::thread service([this] {
    char got[2];
    ASSERT_TRUE(service_end.read_exact(got, 2).has_value());
    EXPECT_EQ(got[0], kHelperReadyByte);
    EXPECT_EQ(got[1], kCancelByte);
    // Spans several of the relay's 10 ms waits with the flag still set, time in which a repeated
    // cancel byte would be sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The relay returns this object although it has no "run"; comparing the run is left to
    // run_sandbox_helper.
    EXPECT_TRUE(service_end.write_all(result_bytes(R"({"cancelled":true})")).has_value());
  });
  auto result = relay();
  service.join();
  ASSERT_TRUE(result.has_value());
  // The service has read two bytes, so anything left over would be a second cancel.
  EXPECT_EQ(service_end.available().value(), 0u);
}

}  // namespace
}  // namespace nuvra::sandbox_vm

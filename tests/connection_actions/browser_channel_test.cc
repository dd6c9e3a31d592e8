// Browser actions through head-less nuvra_desktop's outside test channel: the built-in headless
// lane driving Debian's Chromium through Playwright against a loopback site, and a web read
// that the HTTP reader refuses because loopback is not a public address.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json.hpp>

#include "runtime_payload/paths.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

const fs::path kBrowserTools = NUVRA_TOOLS_DIR;

class BrowserDesktopTest : public testing::DesktopChannelTest {
 protected:
  BrowserDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    site_.respond_with([](const testing::RecordedModelRequest&) {
      testing::FakeModelReply reply;
      reply.content_type = "text/html";
      reply.pieces = {
          "<html><head><title>Loopback Shop</title></head><body><h1>Shop</h1>"
          "<a href=\"/cart\">Cart</a><p>Everything on sale.</p></body></html>"};
      return reply;
    });
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  bool install_browser_runtime() {
    if (!fs::exists(kBrowserTools / "node-24.15.0" / "bin" / "node") ||
        !fs::exists(kBrowserTools / "browser-runtime" / "node_modules" / "playwright") ||
        !fs::exists("/usr/bin/chromium")) {
      return false;
    }
    const fs::path root = runtime_payload::runtime_root();
    fs::create_directories(root / "core_tools");
    fs::create_directory_symlink(kBrowserTools / "browser-runtime",
                                 root / "core_tools" / "browser-runtime");
    fs::create_directories(runtime_payload::node_runtime_dir());
    fs::create_symlink(kBrowserTools / "node-24.15.0" / "bin" / "node",
                       runtime_payload::bundled_node_executable());
    return true;
  }
  bj::value action(std::string capability, bj::object input) {
    return bj::object{
        {"input", bj::object{{"capabilityId", std::move(capability)},
                             {"inputJson", std::move(input)},
                             {"invocationContext", bj::object{{"caller", "workflow"},
                                                              {"idempotencyKey", "browser-1"}}}}}};
  }
  std::string site_url() { return "http://127.0.0.1:" + std::to_string(site_.port()) + "/"; }
  testing::FakeModelServer site_;
};

TEST_F(BrowserDesktopTest, HeadlessLaneObservesALoopbackPage) {
  if (!install_browser_runtime()) GTEST_SKIP() << "Node 24.15.0, Playwright or Chromium missing";
  start_desktop();
  const bj::value result = ok(
      "connection_execute_capability",
      action("browser.observe", bj::object{{"providerId", "nuvra-headless"}, {"url", site_url()}}));
  EXPECT_EQ(result.at("status"), "completed");
  EXPECT_EQ(result.at_pointer("/outputJson/observation/title"), "Loopback Shop");
  EXPECT_EQ(result.at_pointer("/outputJson/providerId"), "nuvra-headless");
  EXPECT_EQ(result.at_pointer("/route/connectorId"), "browser_automation");
  // No page body in the output: only the observation's summary and elements.
  EXPECT_EQ(bj::serialize(result).find("<html>"), std::string::npos);
  EXPECT_EQ(site_.requests().size(), 1u);
}

TEST_F(BrowserDesktopTest, WebReadOfLoopbackIsRefusedBeforeAnyRequest) {
  start_desktop();
  const std::string error =
      refused("connection_execute_capability", action("web.read", bj::object{{"url", site_url()}}));
  EXPECT_NE(error.find("web_http_private_address: Only public websites can be read"),
            std::string::npos)
      << error;
  EXPECT_TRUE(site_.requests().empty());
}

}  // namespace
}  // namespace nuvra

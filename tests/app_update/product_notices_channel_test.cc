// The product notice commands on the outside test channel of head-less nuvra_desktop, against a
// loopback product cloud that publishes the feed.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/processes.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kFeedPath = "/api/notices/v1/feed";

class ProductNoticesChannelTest : public testing::DesktopChannelTest {
 protected:
  ProductNoticesChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_ENDPOINT_NUVRA_CLOUD", cloud_.origin());
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      env_.unset(name);
    }
  }
  void publish(int status, const std::string& body) {
    cloud_.route(std::string(kFeedPath), {status, "application/json", body});
  }
  std::size_t feed_requests() const { return cloud_.requests_to(kFeedPath).size(); }
  fs::path state_file() const { return data_dir() / "state" / "notices" / "state.json"; }
  static std::vector<std::string> ids(const bj::value& list) {
    std::vector<std::string> out;
    for (const bj::value& v : list.at("notices").as_array()) {
      out.emplace_back(v.at("id").as_string());
    }
    return out;
  }
  testing::FakeOAuthServer cloud_;
};

// Only "agents" and "later" show on Windows: the others are for another platform or version,
// have a bad id, or name a key twice in the notice or in a copy, which drops it as unread.
const char* kFeed = R"({"schemaVersion":1,"notices":[
  {"id":"agents","kind":"feature","startsAt":"2026-01-02","platforms":["windows"],
   "image":"https://cdn.nuvra.app/a.png","action":{"page":"settings","tab":"ai"},
   "locales":{"en":{"title":"Agents","items":[{"icon":"rocket","title":"Faster"}]},
              "zh-CN":{"title":"智能体"}}},
  {"id":"mac-only","platforms":["macos"],"locales":{"en":{"title":"Mac"}}},
  {"id":"too-new","minVersion":"2.10","locales":{"en":{"title":"Later"}}},
  {"id":"BAD","locales":{"en":{"title":"Bad id"}}},
  {"id":"kind-twice","kind":"event","kind":"feature","locales":{"en":{"title":"Twice"}}},
  {"id":"title-twice","locales":{"en":{"title":"One","title":"Two"}}},
  {"id":"later","startsAt":"2026-03-01T00:00:00+08:00","kind":"event",
   "locales":{"en":{"title":"Event"}}}
]})";

TEST_F(ProductNoticesChannelTest, RefreshFiltersCachesAndDismisses) {
  publish(200, kFeed);
  start_desktop();
  // Without refresh the network is never touched.
  const bj::value empty = ok("product_notices_list", bj::object{{"locale", "en"}});
  EXPECT_EQ(bj::serialize(empty), R"({"enabled":true,"notices":[],"dismissedIds":[]})");
  EXPECT_EQ(feed_requests(), 0u);

  const bj::value list =
      ok("product_notices_list", bj::object{{"locale", "zh-TW"}, {"refresh", true}});
  EXPECT_EQ(ids(list), (std::vector<std::string>{"later", "agents"}));
  const bj::value& agents = list.at("notices").at(1);
  EXPECT_EQ(agents.at("title"), bj::value("智能体"));
  EXPECT_EQ(agents.at("imageUrl"), bj::value("https://cdn.nuvra.app/a.png"));
  EXPECT_EQ(bj::serialize(agents.at("action")), R"({"page":"settings","tab":"ai"})");
  EXPECT_EQ(agents.at("publishedAt"), bj::value(1767312000));
  const auto requests = cloud_.requests_to(kFeedPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_NE(requests[0].target.find("version=2.9.30"), std::string::npos);

  // Fresh for six hours: a second refresh answers from the cache.
  EXPECT_EQ(ids(ok("product_notices_list", bj::object{{"locale", "en"}, {"refresh", true}})),
            (std::vector<std::string>{"later", "agents"}));
  EXPECT_EQ(feed_requests(), 1u);

  EXPECT_TRUE(ok("product_notices_dismiss", bj::object{{"ids", bj::array{"agents", "AGENTS", ""}}})
                  .is_null());
  EXPECT_EQ(bj::parse(testing::read_file(state_file())).at("dismissed"),
            bj::value(bj::array{"agents"}));
  const std::string stored = testing::read_file(state_file());
  EXPECT_TRUE(ok("product_notices_dismiss", bj::object{{"ids", bj::array{"NOPE"}}}).is_null());
  EXPECT_EQ(testing::read_file(state_file()), stored);

  EXPECT_TRUE(ok("product_notices_set_enabled", bj::object{{"enabled", false}}).is_null());
  const bj::value off = ok("product_notices_list", bj::object{{"locale", "en"}});
  EXPECT_EQ(off.at("enabled"), bj::value(false));
  EXPECT_EQ(off.at("dismissedIds"), bj::value(bj::array{"agents"}));
  EXPECT_EQ(off.at("notices").at(1).at("dismissed"), bj::value(true));

  // The cache outlives the process.
  ::kill(pid_, SIGKILL);
  (void)nuvra::testing::wait_exit_code(pid_);
  pid_ = 0;
  start_desktop();
  EXPECT_EQ(ids(ok("product_notices_list", bj::object{{"locale", "en"}})),
            (std::vector<std::string>{"later", "agents"}));
  EXPECT_NE(refused("product_notices_set_enabled", bj::object{}), "<ok>");
}

TEST_F(ProductNoticesChannelTest, FailedRefreshKeepsTheCacheAndWaits) {
  start_desktop();
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {503, "{}"},
      {200, R"({"schemaVersion":2,"notices":[]})"},
      {200, "not json"},
      {200, std::string(262145, ' ')},
  };
  // Each failure holds back the next attempt for 30 minutes in this process, so every case
  // runs in a fresh desktop.
  for (const Case& c : cases) {
    publish(c.status, c.body);
    const std::size_t before = feed_requests();
    const bj::value list =
        ok("product_notices_list", bj::object{{"locale", "en"}, {"refresh", true}});
    EXPECT_TRUE(list.at("notices").as_array().empty()) << c.status;
    EXPECT_EQ(feed_requests(), before + 1) << c.status;
    publish(200, kFeed);
    ok("product_notices_list", bj::object{{"locale", "en"}, {"refresh", true}});
    EXPECT_EQ(feed_requests(), before + 1) << "no new attempt within 30 minutes";
    EXPECT_FALSE(fs::exists(data_dir() / "state" / "notices" / "feed.json"));
    ::kill(pid_, SIGKILL);
    (void)nuvra::testing::wait_exit_code(pid_);
    pid_ = 0;
    start_desktop();
  }
}

TEST_F(ProductNoticesChannelTest, TheStateFileKeepsTheNewestDismissalsAndMendsACorruptFile) {
  start_desktop();
  // Switching off on a machine without a file writes the whole default document.
  EXPECT_TRUE(ok("product_notices_set_enabled", bj::object{{"enabled", false}}).is_null());
  EXPECT_EQ(testing::read_file(state_file()), "{\n  \"enabled\": false,\n  \"dismissed\": []\n}");

  // 201 distinct ids over two calls, one repeated inside a call: the newest 200 stay, oldest
  // first.
  bj::array first;
  for (int i = 0; i < 150; ++i) first.push_back(bj::value(fmt::format("n-{}", i)));
  first.push_back("n-3");
  bj::array second;
  for (int i = 150; i < 201; ++i) second.push_back(bj::value(fmt::format("n-{}", i)));
  second.push_back("Bad-Id");
  ok("product_notices_dismiss", bj::object{{"ids", first}});
  ok("product_notices_dismiss", bj::object{{"ids", second}});
  const bj::value state = bj::parse(testing::read_file(state_file()));
  const bj::array& dismissed = state.at("dismissed").as_array();
  ASSERT_EQ(dismissed.size(), 200u);
  EXPECT_EQ(dismissed.front(), "n-1");
  EXPECT_EQ(dismissed.back(), "n-200");
  EXPECT_EQ(state.at("enabled"), false);
  for (const bj::value& id : dismissed) EXPECT_NE(id, "Bad-Id");
  // No temporary file is left beside the state.
  for (const auto& entry : fs::directory_iterator(state_file().parent_path()))
    EXPECT_TRUE(entry.path().filename() == "state.json" || entry.path().filename() == "feed.json")
        << entry.path();

  // A corrupt file reads as switched off with nothing dismissed; the next write mends it.
  testing::write_file(state_file(), "{not json");
  const bj::value list = ok("product_notices_list", bj::object{{"locale", "en"}});
  EXPECT_EQ(list.at("enabled"), false);
  EXPECT_EQ(list.at("dismissedIds"), bj::array{});
  EXPECT_TRUE(ok("product_notices_set_enabled", bj::object{{"enabled", true}}).is_null());
  EXPECT_EQ(testing::read_file(state_file()), "{\n  \"enabled\": true,\n  \"dismissed\": []\n}");
  EXPECT_EQ(refused("product_notices_dismiss", bj::object{{"ids", "n-1"}}),
            "invalid args `ids` for command `product_notices_dismiss`: invalid type: string "
            "\"n-1\", expected a sequence");
}

}  // namespace
}  // namespace nuvra

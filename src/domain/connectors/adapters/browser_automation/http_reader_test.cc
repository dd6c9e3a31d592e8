// The HTTP reader against a server on a public test address: the reader refuses loopback, so
// these cases run in a private network namespace whose loopback carries 198.18.0.7. The outer
// test starts this program again under `unshare -n` for them.
#include "domain/connectors/adapters/browser_automation/http_reader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "testing/fake_model_server.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using nuvra::testing::RecordedModelRequest;

// Set by the outer test for the program it starts; its mere presence counts, whatever the value.
constexpr const char* kInsideFlag = "NUVRA_READER_TEST_NETNS";
// SetUpTestSuite repeats this address in its shell command, so the two must change together.
constexpr const char* kPublicAddress = "198.18.0.7";

bool inside_namespace() { return std::getenv(kInsideFlag) != nullptr; }

TEST(HttpReaderUrlTest, OnlyPublicHttpUrls) {
  // In order: a wrong scheme, no scheme, a user name, a user name with password, an empty host,
  // and nothing but spaces.
  for (const char* url : {"ftp://a.example/", "a.example/page", "https://user@a.example/",
                          "https://u:p@a.example/", "http:///x", "  "}) {
    auto checked = validate_reader_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error().code + ": " + checked.error().message,
              "web_http_url_invalid: Only public http(s) URLs can be read.");
  }
  // Covers trimming, lower-casing of scheme and host, and the added "/" in one value; the next
  // line shows that a path and query pass through unchanged.
  EXPECT_EQ(validate_reader_url(" HTTPS://A.Example ").value_or(""), "https://a.example/");
  EXPECT_EQ(validate_reader_url("http://a.example/p?q=1").value_or(""), "http://a.example/p?q=1");
  for (const char* ct : {"", "text/html; charset=utf-8", "application/xhtml+xml",
                         "application/json", "application/xml"}) {
    EXPECT_TRUE(is_readable_content_type(ct)) << ct;
  }
  for (const char* ct : {"application/pdf", "application/ld+json; charset=utf-8", "image/png"}) {
    EXPECT_FALSE(is_readable_content_type(ct)) << ct;
  }
}

// Needs no namespace, since each target must be refused before a connection is made. The server
// really listens on loopback, so a request that got through to it would be recorded.
TEST(HttpReaderUrlTest, LoopbackAndPrivateTargetsAreRefusedBeforeAnyRequest) {
  FakeModelServer server;
  records::ResolvedConnectionRoute route;
  route.capability_id = "browser.observe";
  int fallbacks = 0;
  auto headless = [&](const records::ResolvedConnectionRoute&, const bj::value&) {
    ++fallbacks;
    return service::ExecutorOutcome(std::unexpected(service::ExecutorFailure{"no"}));
  };
  // The loopback address with a live port, the name localhost, the IPv6 loopback literal and a
  // link-local address.
  for (std::string url :
       {"http://127.0.0.1:" + std::to_string(server.port()) + "/", std::string("http://localhost/"),
        std::string("http://[::1]/"), std::string("http://169.254.169.254/latest/meta-data/")}) {
    service::ExecutorOutcome out = read_public_page(route, url, bj::object{}, headless);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message,
              "web_http_private_address: Only public websites can be read; local and private "
              "network addresses are refused.")
        << url;
  }
  // A refused address must not reach the browser either, as that would open the same target by
  // another way.
  EXPECT_EQ(fallbacks, 0);
  EXPECT_TRUE(server.requests().empty());
}

// Runs the namespace cases in a fresh network namespace.
TEST(HttpReaderTest, PublicAddressCasesInPrivateNetwork) {
  // The inner run's filter already leaves this test out; the check also stops it from starting
  // another process when the flag is set by hand.
  if (inside_namespace()) GTEST_SKIP() << "already inside";
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of our own needs root here";
  // The link is resolved here because within the command /proc/self/exe would name the shell or
  // unshare, not this program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The process id keeps the logs of test runs going on at the same time apart.
  const std::filesystem::path log_path = std::filesystem::temp_directory_path() /
                                         ("nuvra-reader-ns-" + std::to_string(getpid()) + ".log");
  const std::string command = std::string("env ") + kInsideFlag + "=1 unshare -n " + self +
                              " --gtest_filter='HttpReaderInNamespace.*' >" + log_path.string() +
                              " 2>&1";
  // Blocks until the inner run has ended, so the log is complete when it is read. The text is then
  // used as the failure message of the checks below.
  const int status = std::system(command.c_str());
  std::ifstream log(log_path);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::filesystem::remove(log_path);
  // The exit status has a meaning only if the command ended normally, so this is asserted first.
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("[  PASSED  ]"), std::string::npos) << text;
  // GoogleTest also exits with 0 when tests are skipped. Without this check the inner cases could
  // all be skipped, for instance if the flag got lost, and the outer test would still pass.
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

// Every test gets its own server, route and fallback counter, while the network set-up is shared
// by the suite. Outside the namespace each case is skipped.
class HttpReaderInNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Outside the namespace the commands below would change the machine's real network, so nothing
    // is done.
    if (!inside_namespace()) return;
    // A new network namespace starts with its loopback down and without this address, so both
    // steps must succeed before a server can bind to it.
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 198.18.0.7/32 dev lo"), 0);
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can rely on server_ being
    // set.
    if (!inside_namespace()) GTEST_SKIP() << "runs under unshare -n only";
    server_ = std::make_unique<FakeModelServer>(kPublicAddress);
    route_.capability_id = "browser.observe";
    route_.instance.id = "app:browser_automation";
  }
  // The limit is global to the process, so a test that shortens it would otherwise affect the ones
  // after it. The value equals the reader's initial 15000 ms.
  void TearDown() override { set_reader_timeout_for_testing(std::chrono::seconds(15)); }

  std::string url(std::string_view path) const {
    return "http://" + std::string(kPublicAddress) + ":" + std::to_string(server_->port()) +
           std::string(path);
  }
  static FakeModelReply page(std::string body, std::string type = "text/html", int status = 200) {
    FakeModelReply r;
    r.status = status;
    r.content_type = std::move(type);
    r.pieces = {std::move(body)};
    return r;
  }
  static FakeModelReply redirect(std::string location) {
    FakeModelReply r = page("", "", 302);
    r.headers = {{"Location", std::move(location)}};
    return r;
  }
  service::ExecutorOutcome read(const std::string& target, bj::value input = bj::object{}) {
    return read_public_page(route_, target, input,
                            [this](const records::ResolvedConnectionRoute&, const bj::value&) {
                              ++fallbacks_;
                              return service::ExecutorOutcome(
                                  std::unexpected(service::ExecutorFailure{fallback_text_}));
                            });
  }
  // Adds five characters at a time until the length is reached, so article(400) holds 80 words.
  // The cases that expect success need enough text to avoid the error for a nearly empty page.
  static std::string article(std::size_t chars) {
    std::string text;
    while (text.size() < chars) text += "word ";
    return "<html><head><title>Public page</title></head><body><article>" + text +
           "</article></body></html>";
  }

  std::unique_ptr<FakeModelServer> server_;
  records::ResolvedConnectionRoute route_;
  int fallbacks_ = 0;
  // Holds one of the two codes the reader looks for, so by default a failed fallback gives the
  // "not installed" message.
  std::string fallback_text_ = "browser_headless_chromium_missing: no browser";
};

TEST_F(HttpReaderInNamespace, ReadsPageWithItsRequestValues) {
  // The reply is queued before the read, as the server has to answer while read is still waiting.
  server_->push(page(article(400), "text/html; charset=utf-8"));
  service::ExecutorOutcome out = read(url("/a"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->message, "Read " + url("/a") + " over HTTP.");
  const bj::object& o = out->output_json.at("observation").as_object();
  EXPECT_EQ(o.at("title").as_string(), "Public page");
  EXPECT_FALSE(o.at("contentTruncated").as_bool());
  // The article fits in one part, so there is no next offset; json is null because the page is
  // HTML and bodyAsJson was not given.
  EXPECT_TRUE(o.at("nextOffset").is_null());
  EXPECT_TRUE(o.at("json").is_null());
  EXPECT_EQ(out->output_json.at("providerId").as_string(), "nuvra-http-reader");
  EXPECT_EQ(out->detail_json.at("fallbackProvider").as_string(), "nuvra-headless");
  const RecordedModelRequest request = server_->requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_NE(request.header("user-agent").find("Nuvra/3"), std::string::npos);
  EXPECT_EQ(request.header("accept-language"), "en,zh;q=0.8");
}

TEST_F(HttpReaderInNamespace, RedirectChains) {
  // Five redirects are followed, the last one relative.
  server_->respond_with([this](const RecordedModelRequest& r) {
    // Must come before the prefix test, which "/r5" would match too and be sent on to "/r6".
    if (r.target == "/r5") return redirect("/done");
    if (r.target.starts_with("/r")) {
      // The digit after "/r" goes up by one: for "/r1", '1' - '0' + 1 is 2, so the reply points to
      // "/r2".
      return redirect(url("/r" + std::to_string(r.target[2] - '0' + 1)));
    }
    if (r.target == "/done") return page(article(300));
    // Nothing needs to listen there: the address check refuses the hop before a connection is
    // tried.
    if (r.target == "/private") return redirect("http://127.0.0.1:9/");
    // A 302 with no Location header, unlike the replies made by redirect().
    if (r.target == "/nowhere") return page("", "", 302);
    return page("", "", 404);
  });
  service::ExecutorOutcome out = read(url("/r1"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->output_json.at("requestedUrl").as_string(), url("/done"));
  // Five requests for /r1 to /r5 and one for /done. The count is taken before the next read
  // because the server keeps adding to the same list.
  EXPECT_EQ(server_->requests().size(), 6u);

  // Starting one step earlier makes /done the sixth redirect, which is over the limit, so the
  // chain fails although every hop in it is valid.
  service::ExecutorOutcome too_many = read(url("/r0"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "web_http_redirect_invalid: Too many redirects.");

  service::ExecutorOutcome private_hop = read(url("/private"));
  ASSERT_FALSE(private_hop);
  EXPECT_TRUE(private_hop.error().message.starts_with("web_http_private_address: "));
  service::ExecutorOutcome no_location = read(url("/nowhere"));
  ASSERT_FALSE(no_location);
  EXPECT_EQ(no_location.error().message, "web_http_redirect_invalid: Redirect without a location.");
  // Redirect errors and refused addresses are final, so none of the reads above may have called
  // the browser.
  EXPECT_EQ(fallbacks_, 0);
}

// Each case gives the full message and the number of browser calls. 404 and the PDF are final,
// while 403 and the nearly empty page are flagged and so also show the "not installed" ending.
TEST_F(HttpReaderInNamespace, StatusesContentAndFallback) {
  struct Case {
    FakeModelReply reply;
    std::string expected;
    int fallbacks;
  } cases[] = {
      {page("gone", "text/html", 404), "web_http_status: The site answered HTTP 404.", 0},
      {page("no", "text/html", 403),
       "web_http_status: The site answered HTTP 403. Reading it needs Nuvra's browser component, "
       "which is not installed (browser_headless_chromium_missing).",
       1},
      {page("%PDF-1.4", "application/pdf"),
       "web_http_unsupported_content: The URL returns application/pdf rather than a web page; "
       "download it with a command instead.",
       0},
      {page("<html><body>tiny</body></html>"),
       "web_http_page_needs_browser: The page has almost no text without JavaScript. Reading it "
       "needs Nuvra's browser component, which is not installed "
       "(browser_headless_chromium_missing).",
       1},
  };
  for (Case& c : cases) {
    // The counter belongs to the fixture and would otherwise add up over the cases.
    fallbacks_ = 0;
    server_->push(c.reply);
    service::ExecutorOutcome out = read(url("/x"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.expected);
    EXPECT_EQ(fallbacks_, c.fallbacks) << c.expected;
  }
  // Without either of the missing-component codes in the text, the reader reports both failures
  // one after the other.
  fallback_text_ = "browser_headless_runner_failed: crashed";
  server_->push(page("busy", "text/html", 503));
  service::ExecutorOutcome other = read(url("/x"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "web_http_status: The site answered HTTP 503. The browser could not read it either: "
            "browser_headless_runner_failed: crashed");
}

TEST_F(HttpReaderInNamespace, BodyCappedAtThreeMebibytes) {
  FakeModelReply big = page("", "text/plain");
  big.pieces.clear();
  // Each piece is exactly 1 MiB, 1048575 letters and a newline, so the server offers 5 MiB and the
  // cap falls right at the end of the third piece.
  for (int i = 0; i < 5; ++i) big.pieces.push_back(std::string(1024 * 1024 - 1, 'a') + "\n");
  server_->push(big);
  service::ExecutorOutcome out = read(url("/big"), bj::object{{"bodyAsJson", true}});
  ASSERT_TRUE(out) << out.error().message;
  const bj::object& o = out->output_json.at("observation").as_object();
  // The three pieces kept hold 3145725 letters and three newlines. The last newline is not part of
  // the extracted text, which leaves 3145727 characters, one less than the limit.
  EXPECT_EQ(o.at("contentTotalChars").to_number<std::uint64_t>(), kReaderBodyLimit - 1);
  EXPECT_TRUE(o.at("contentTruncated").as_bool());
  // Plain text has no JSON of its own, so bodyAsJson wraps the same truncated part that content
  // holds.
  EXPECT_EQ(o.at("json").at("data").as_string(), o.at("content").as_string());
}

TEST_F(HttpReaderInNamespace, StalledBodyTimesOutThenTriesTheBrowser) {
  set_reader_timeout_for_testing(std::chrono::milliseconds(1500));
  // The first 60 characters are just the markup up to and including the article tag. The held
  // reply then leaves the reader waiting for the rest of the body until the 1500 ms are over.
  FakeModelReply stall = page(article(50).substr(0, 60));
  stall.hold = true;
  server_->push(stall);
  fallback_text_ = "browser_headless_runner_failed: x";
  service::ExecutorOutcome out = read(url("/slow"));
  ASSERT_FALSE(out);
  // The words "The page could not be fetched" are absent, which shows that the time-out came while
  // reading the body and not while starting the request.
  EXPECT_EQ(out.error().message,
            "web_http_failed: the request timed out The browser could not read it either: "
            "browser_headless_runner_failed: x");
  EXPECT_EQ(fallbacks_, 1);
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation

// Fetching a public website's page from a loopback HTTPS server standing in for it: the
// address screen, the redirects followed hop by hop, the answers refused and the size limit.
#include "domain/image_materials/website_page.h"

#include <gtest/gtest.h>

#include <map>

#include "domain/image_materials/website_test_fixture.h"

namespace nuvra::domain::image_materials {
namespace {

const std::string kPage = "<html><title>Shop</title></html>";

std::string html_page(std::string_view body = kPage) {
  return http_answer("200 OK", "Content-Type: text/html\r\n", body);
}

// The location is sent exactly as given, so a test can pass a relative name, a space or a raw
// byte.
std::string redirect(std::string_view location) {
  return http_answer("302 Found", fmt::format("Location: {}\r\n", location), "");
}

TEST(PublicWebsiteAddressTest, OnlyThePublicAddressesOfAHostAreKept) {
  LoopbackWebsite site("shop.example.com");
  auto kept = resolve_public_website_addresses("https://shop.example.com/");
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].ip, "93.184.216.34");
  // The port follows from the https scheme, as the address names none.
  EXPECT_EQ((*kept)[0].port, 443);
}

TEST(PublicWebsitePageTest, ThePageIsReadFromTheScreenedHost) {
  LoopbackWebsite site("shop.example.com");
  // Another declared character set is still read as UTF-8, a stray byte replaced.
  site.server.set_answer(
      http_answer("200 OK", "Content-Type: text/html; charset=iso-8859-1\r\n", "<p>caf\xe9</p>"));
  // Typed without a scheme, in mixed case, with outer spaces and a fragment; what remains is the
  // plain https address with the path "/".
  auto page = fetch_public_website_page("  Shop.Example.com/#top ");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->url, "https://shop.example.com/");
  // The lone byte E9 is no valid UTF-8 sequence, so it comes out as EF BF BD, which is U+FFFD.
  EXPECT_EQ(page->html, "<p>caf\xef\xbf\xbd</p>");
  ASSERT_EQ(site.server.requests().size(), 1u);
  const std::string request = site.server.requests()[0];
  EXPECT_TRUE(request.starts_with("GET / HTTP/1.1\r\n")) << request;
  for (const char* header :
       {"Host: shop.example.com", "Accept: text/html,application/xhtml+xml",
        "Accept-Encoding: identity", "User-Agent: Nuvra Brand Kit Import/1.0"}) {
    EXPECT_NE(request.find(header), std::string::npos) << header;
  }
}

// The chain tries different forms of Location: a path, a full address with a space, which is
// requested as /r%203, and a relative name with a fragment, which resolves to /page?x=1.
TEST(PublicWebsitePageTest, RedirectsAreFollowedUpToThree) {
  LoopbackWebsite site("shop.example.com");
  auto& server = site.server;
  server.set_answer_for("/r1", redirect("/r2"));
  server.set_answer_for("/r2", redirect("https://shop.example.com/r 3"));
  server.set_answer_for("/r%203", redirect("page?x=1#part"));
  server.set_answer_for("/page?x=1", html_page());
  auto page = fetch_public_website_page("shop.example.com/r1");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->url, "https://shop.example.com/page?x=1");
  EXPECT_EQ(page->html, kPage);
  // Three redirects make four requests, the last of which brings the page.
  EXPECT_EQ(server.requests().size(), 4u);

  // A fourth redirect is one too many, wherever it points.
  server.set_answer_for("/page?x=1", redirect("/done"));
  // /done would return a good page, so only the number of redirects can cause the failure. The
  // answers for /r1, /r2 and /r%203 are still in place from above.
  server.set_answer_for("/done", html_page());
  EXPECT_EQ(fetch_public_website_page("shop.example.com/r1").error().text(),
            "The website redirected too many times");
}

TEST(PublicWebsitePageTest, RefusedAddressesAndAnswers) {
  LoopbackWebsite site("shop.example.com");
  struct Case {
    const char* name;
    std::string typed;
    std::string answer;
    std::string error;
  };
  // One byte over the limit; the test of accepted answers uses exactly 1,000,000.
  const std::string big(1'000'001, 'a');
  // Rows with an empty answer must fail on the address alone. The eleven others cost one request
  // each, because a refused redirect target is not contacted, and that total is checked after the
  // loop. Upper-case TEXT/HTML is refused because the type is compared with its case. The last row
  // declares 2,000,000 bytes but sends two, so the declared length alone leads to the refusal.
  const std::vector<Case> cases = {
      {"plain HTTP", "http://shop.example.com", "", "Enter a valid public HTTPS website"},
      {"another port", "shop.example.com:8443", "", "Enter a valid public HTTPS website"},
      {"a tab inside", "shop.\texample.com", "", "Enter a valid public HTTPS website"},
      {"too long", std::string(2049, 'a'), "", "Enter a valid public HTTPS website"},
      {"localhost", "https://LocalHost/", "", "The website must be publicly reachable"},
      {".local", "printer.local", "", "The website must be publicly reachable"},
      {"loopback literal", "127.0.0.1", "", "The website must resolve to a public address"},
      {"private literal", "10.1.2.3", "", "The website must resolve to a public address"},
      {"private host", "private.example.com", "", "The website must resolve to a public address"},
      {"unresolved host", "unknown.example.com", "", "The website could not be resolved"},
      {"redirect to HTTP", "shop.example.com", redirect("http://shop.example.com/"),
       "Enter a valid public HTTPS website"},
      {"redirect to another port", "shop.example.com", redirect("https://shop.example.com:444/"),
       "Enter a valid public HTTPS website"},
      {"redirect to a private host", "shop.example.com", redirect("https://private.example.com/"),
       "The website must resolve to a public address"},
      {"not modified", "shop.example.com", http_answer("304 Not Modified", "", ""),
       "The website redirect is invalid"},
      {"location with a raw byte", "shop.example.com", redirect("/caf\xc3\xa9"),
       "The website redirect is invalid"},
      {"missing page", "shop.example.com", http_answer("404 Not Found", "", "gone"),
       "Could not read the website (HTTP 404)"},
      {"server error", "shop.example.com", http_answer("503 Busy", "", ""),
       "Could not read the website (HTTP 503)"},
      {"upper-case type", "shop.example.com",
       http_answer("200 OK", "Content-Type: TEXT/HTML\r\n", "x"),
       "The website did not return an HTML page"},
      {"a picture", "shop.example.com", http_answer("200 OK", "Content-Type: image/png\r\n", "x"),
       "The website did not return an HTML page"},
      {"one byte too many", "shop.example.com", html_page(big),
       "The website page is too large to import"},
      {"declared too large", "shop.example.com",
       "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\nxx",
       "The website page is too large to import"},
  };
  for (const Case& c : cases) {
    // An empty answer becomes a good page, so an address that got past the screen would succeed
    // and trip the assertion below.
    site.server.set_answer(c.answer.empty() ? html_page() : c.answer);
    auto page = fetch_public_website_page(c.typed);
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().text(), c.error) << c.name;
  }
  // Nothing but the answers that needed the server reached it.
  EXPECT_EQ(site.server.requests().size(), 11u);
}

TEST(PublicWebsitePageTest, AnswersThatAreRead) {
  LoopbackWebsite site("shop.example.com");
  const std::string limit(1'000'000, 'a');
  // Each entry lies just inside a rule: an absent Content-Type is no reason to refuse, XHTML
  // counts as HTML, and a body of exactly 1,000,000 bytes is not too large. The keys serve only as
  // names in failure messages, and the order has no effect because each answer replaces the one
  // before.
  const std::map<std::string, std::string> answers = {
      {"no type", http_answer("200 OK", "", "<p>x</p>")},
      {"XHTML", http_answer("200 OK", "Content-Type: application/xhtml+xml\r\n", "<p>x</p>")},
      {"exactly the limit", html_page(limit)},
  };
  for (const auto& [name, answer] : answers) {
    site.server.set_answer(answer);
    auto page = fetch_public_website_page("shop.example.com");
    ASSERT_TRUE(page) << name << ": " << page.error().text();
  }
  // A server that answers no HTTP at all.
  site.server.set_answer("garbage\r\n\r\n");
  auto broken = fetch_public_website_page("shop.example.com");
  ASSERT_FALSE(broken);
  // Only the prefix is compared, since the text after it describes the particular failure.
  EXPECT_TRUE(broken.error().text().starts_with("Could not read the website: "))
      << broken.error().text();
}

}  // namespace
}  // namespace nuvra::domain::image_materials

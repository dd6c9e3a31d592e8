// Result pages read from a loopback site: schemes, feed wrappers, the address policy, status
// codes and the body cut before a huge page fills memory.
#include "domain/nuvra_search/page_fetch.h"

#include <gtest/gtest.h>

#include "testing/file_site.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::nuvra_search {
namespace {

// The loopback switch is set by a free function and belongs to no client, so a test that turns it
// on would leave it on for the tests that follow. Turning it off after each test lets the next one
// start with loopback refused.
class PageFetchTest : public testing::TestEnvironment {
 protected:
  void TearDown() override {
    allow_loopback_pages_for_testing(false);
    TestEnvironment::TearDown();
  }
  // Stays at its defaults, a null pool and a 4000 ms timeout, so the tests also show that a page
  // can be fetched without a shared pool.
  SearchPageClient client_;
};

// No server runs for these rows. The exact error text shows that the refusal came from a rule: an
// attempted connection that broke down would read "fetch failed: " instead. The upper-case HTTP
// row pins down that the scheme is matched by case.
TEST_F(PageFetchTest, PagesThatAreNeverRequested) {
  struct Case {
    const char* url;
    const char* status;
    const char* error;
  } cases[] = {
      {"ftp://example.com/x", "skipped", "unsupported URL scheme"},
      {"HTTP://example.com/x", "skipped", "unsupported URL scheme"},
      {"https://news.google.com/rss/articles/abc", "skipped",
       "feed wrapper keeps its published snippet as evidence"},
      {"http://127.0.0.1:9/x", "skipped", "non-public address"},
      {"http://localhost:9/x", "skipped", "non-public address"},
      {"http://10.1.2.3/x", "skipped", "non-public address"},
      {"http://169.254.169.254/latest/meta-data", "skipped", "non-public address"},
      {"http://[::1]:9/x", "skipped", "non-public address"},
  };
  for (const Case& c : cases) {
    ResearchPageExtraction page = fetch_search_page(c.url, client_);
    EXPECT_EQ(page.status, c.status) << c.url;
    EXPECT_EQ(page.error, c.error) << c.url;
    EXPECT_FALSE(page.preview) << c.url;
  }
}

TEST_F(PageFetchTest, LoopbackPagesWhenTestsAllowThem) {
  const auto site_dir = temp_path() / "site";
  testing::write_file(site_dir / "page.html",
                      "<title>Solar</title><meta name=\"author\" content=\"Ann\"><p>Panels</p>");
  // A 5 MB page: what lies past 768,000 bytes is never read.
  std::string huge = "<meta name=\"description\" content=\"early\">" + std::string(5000000, 'x') +
                     "<meta name=\"author\" content=\"late\">";
  testing::write_file(site_dir / "huge.html", huge);
  testing::FileSite site(site_dir);
  const std::string base = "http://127.0.0.1:" + std::to_string(site.port());
  EXPECT_EQ(fetch_search_page(base + "/page.html", client_).error, "non-public address");
  // Zero requests at the site proves that the address was refused before any connection, not after
  // a reply was thrown away.
  EXPECT_EQ(site.requests(), 0);

  allow_loopback_pages_for_testing(true);
  ResearchPageExtraction page = fetch_search_page(base + "/page.html", client_);
  EXPECT_EQ(page.status, "ready") << page.error.value_or("");
  EXPECT_EQ(page.title, "Solar");
  EXPECT_EQ(page.author, "Ann");
  // The title's words count as page text too, and the tags between them and the paragraph shrink
  // to one space.
  EXPECT_EQ(page.preview, "Solar Panels");

  ResearchPageExtraction cut = fetch_search_page(base + "/huge.html", client_);
  EXPECT_EQ(cut.status, "ready");
  EXPECT_EQ(cut.description, "early");
  // The author tag sits behind 5,000,000 filler bytes, far past the 768,000-byte cut, while the
  // description stands ahead of them.
  EXPECT_FALSE(cut.author);
  EXPECT_EQ(cut.preview->size(), 1799u);

  EXPECT_EQ(fetch_search_page(base + "/missing.html", client_).error, "HTTP 404");
  // Port 1 is expected to have no listener. The wording after the prefix depends on the failure,
  // so rfind with position 0 checks just the start of the error.
  ResearchPageExtraction refused = fetch_search_page("http://127.0.0.1:1/x", client_);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.error->rfind("fetch failed: ", 0), 0u);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search

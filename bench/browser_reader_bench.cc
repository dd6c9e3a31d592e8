// A 1 MiB page through the HTTP reader (public-address check, pinned request, body cap, text
// extraction, the result record) against a bare libcurl GET followed by the same extraction.
// The reader refuses loopback, so the program moves itself into a network namespace of its
// own whose loopback also carries 198.18.0.7, a public address (needs root).
#include <curl/curl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "bare_http.h"
#include "domain/connectors/adapters/browser_automation/http_reader.h"
#include "domain/connectors/adapters/browser_automation/page_text.h"
#include "paired.h"
#include "testing/fake_model_server.h"

namespace {

namespace ba = nuvra::domain::connectors::adapters::browser_automation;

void bare_read(const std::string& url) {
  const std::string body = nuvra_bench::bare_http(url);
  auto page = ba::extract_page_text(url, "text/html", body, std::nullopt, std::nullopt);
  if (!page) std::abort();
  benchmark::DoNotOptimize(page->content.size());
}

void reader_read(const std::string& url) {
  nuvra::domain::connectors::records::ResolvedConnectionRoute route;
  route.capability_id = "browser.observe";
  auto out = ba::read_public_page(route, url, boost::json::object{}, {});
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message.c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(out->output_json);
}

std::string mebibyte_page() {
  std::string page = "<html><head><title>Bench</title></head><body><article>";
  while (page.size() < 1024 * 1024)
    page += "<p>Paragraph of public page text, linked <a href=\"/x\">here</a>.</p>";
  return page + "</article></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  if (geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip addr add 198.18.0.7/32 dev lo") != 0) {
    std::printf("browser_reader_bench: needs root for a network namespace of its own; skipped\n");
    return 0;
  }
  nuvra::testing::FakeModelServer server("198.18.0.7");
  nuvra::testing::FakeModelReply reply;
  reply.content_type = "text/html";
  reply.pieces = {mebibyte_page()};
  server.push(reply);
  const std::string url = "http://198.18.0.7:" + std::to_string(server.port()) + "/page";
  // A read takes seconds on either side (the extraction of 1 MiB): one call of each a round.
  const auto ratio =
      bench_paired::paired_ratio_each([&] { reader_read(url); }, [&] { bare_read(url); }, [] {}, 9);
  bench_paired::print_ratio("1 MiB HTTP read vs bare libcurl GET + extraction", ratio);
  return 0;
}

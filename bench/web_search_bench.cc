// The built-in search's feed parser on a 500-item feed against pugixml alone reading the same
// items' link, title and description (goal: at most 2x the baseline's time). Prints the
// paired ratio (baseline time / ours) after the run.
#include <string>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "domain/connectors/web_search/web_search.h"
#include "paired.h"

namespace {

const std::string& feed() {
  // Built on the first call and reused, so later calls cost only the reference and both parsers
  // read the same bytes.
  static const std::string text = [] {
    std::string s = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Bing</title>";
    for (int i = 0; i < 500; ++i) {
      const std::string n = std::to_string(i);
      // The escaped ampersand and bold tags make each parser decode entities instead of only
      // copying plain text.
      s += "<item><title>Result " + n +
           " about rust &amp; async runtimes</title><link>https://site" + n + ".example/path/" + n +
           "</link><description>&lt;b&gt;Rust&lt;/b&gt; async " + "runtime number " + n +
           " compared with others in depth.</description><pubDate>Mon, 0" +
           std::to_string(i % 9 + 1) + " Jan 2026 10:00:00 GMT</pubDate></item>";
    }
    s += "</channel></rss>";
    return s;
  }();
  return text;
}

void BM_ParseBingFeed(benchmark::State& state) {
  for (auto _ : state) {
    auto hits = nuvra::domain::connectors::web_search::parse_bing_feed(feed(), "bing-news-rss");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_ParseBingFeed);

// Owns its strings, because pugixml's text pointers lead into the document, which is gone when
// pugixml_items() returns.
struct Item {
  std::string link, title, description;
};

std::vector<Item> pugixml_items() {
  pugi::xml_document doc;
  doc.load_buffer(feed().data(), feed().size());
  std::vector<Item> items;
  // The XPath finds items at any depth. A missing child would give an empty string, not a null
  // pointer.
  for (const pugi::xpath_node& n : doc.select_nodes("//item")) {
    items.push_back(Item{n.node().child("link").text().get(), n.node().child("title").text().get(),
                         n.node().child("description").text().get()});
  }
  return items;
}

void BM_PugixmlAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto items = pugixml_items();
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_PugixmlAlone);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  auto ours = [] {
    auto hits = nuvra::domain::connectors::web_search::parse_bing_feed(feed(), "bing-news-rss");
    benchmark::DoNotOptimize(hits);
  };
  auto baseline = [] {
    auto items = pugixml_items();
    benchmark::DoNotOptimize(items);
  };
  // Ours is passed first and the baseline second. The goal of at most twice the baseline's time
  // means a ratio of 0.5 or more: 1 ms against 2 ms gives exactly 0.5.
  bench_paired::print_ratio("500-item feed parse vs pugixml alone",
                            bench_paired::paired_ratio(ours, baseline));
  return 0;
}

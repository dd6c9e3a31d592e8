// Search over many bases: which are searched, the merged order and limit, and the statuses.
#include "commands/knowledge/search_command.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/knowledge/knowledge_command_test_fixture.h"
#include "domain/knowledge/knowledge_records.h"
#include "storage/app_db_test_fixture.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::knowledge {
namespace {

namespace bj = boost::json;

// Drives the search command against a database that the tests fill through the ingest command,
// then reads the hits and per-base statuses out of the JSON reply. The class's helpers shape the
// arguments for both commands and reduce a reply to short strings, so one comparison covers ids,
// statuses and their order. Bases have to be ingested before a search names them, or they come
// back as unavailable. The last two tests need no database: they call the excerpt and citation
// conversion functions directly.
class KnowledgeSearchTest : public KnowledgeCommandTest {
 protected:
  // Every passage contains "refund policy", the fixed query in search(), so the number of matching
  // passages equals the number ingested. With id "kb1" and two passages the sources are kb1-s0 and
  // kb1-s1, and the title is "Base kb1".
  void base(std::string id, int passages = 1) {
    bj::array sources;
    for (int i = 0; i < passages; ++i) {
      sources.push_back(bj::object{{"sourceId", fmt::format("{}-s{}", id, i)},
                                   {"title", fmt::format("Passage {}", i)},
                                   {"text", fmt::format("refund policy {} words {}", id, i)}});
    }
    ok("knowledge_index_ingest",
       bj::object{{"input", bj::object{{"knowledgeBaseId", id},
                                       {"title", "Base " + id},
                                       {"sources", std::move(sources)}}}});
  }
  bj::value search(bj::array ids, std::optional<int> top_k = std::nullopt) {
    bj::object in{{"query", "refund policy"}, {"knowledgeBaseIds", std::move(ids)}};
    // Tests presence, not value: a limit of 0 is still sent, while nullopt leaves the member out
    // so that the command's default applies.
    if (top_k) in["topK"] = *top_k;
    return ok("knowledge_search", bj::object{{"input", std::move(in)}});
  }
  // Keeps the reply's order, so comparing the returned list also checks how the bases were sorted.
  static std::vector<std::string> statuses(const bj::value& result) {
    std::vector<std::string> out;
    for (const auto& b : result.at("bases").as_array()) {
      out.push_back(fmt::format("{}:{}", std::string(b.at("id").as_string()),
                                std::string(b.at("status").as_string())));
    }
    return out;
  }
};

TEST_F(KnowledgeSearchTest, IdsAreNormalisedIntoAscendingOrder) {
  base("A");
  base("B");
  // Four inputs come down to two ids: the first is trimmed and loses its prefix to give B, the
  // next two both become A, and the blank one is dropped.
  const bj::value r = search(bj::array{"  knowledge:B ", "A", "nuvra:knowledge:A", "   "});
  EXPECT_EQ(statuses(r), (std::vector<std::string>{"A:searched", "B:searched"}));
  // One passage per base gives two hits; searching A twice would have given three.
  EXPECT_EQ(r.at("hits").as_array().size(), 2u);
  const bj::value& hit = r.at("hits").as_array()[0];
  // Which base comes first depends on the scores, so only the part both titles share is checked.
  EXPECT_EQ(hit.at("knowledgeBaseTitle").as_string().starts_with("Base "), true);
  std::vector<std::string> keys;
  for (const auto& kv : hit.as_object()) keys.emplace_back(kv.key());
  // Boost.JSON objects keep insertion order, so this pins the order of the members. It also shows
  // that uri is written although the ingested sources gave none.
  EXPECT_EQ(keys, (std::vector<std::string>{"knowledgeBaseId", "knowledgeBaseTitle", "sourceId",
                                            "title", "snippet", "uri", "score"}));
}

TEST_F(KnowledgeSearchTest, TenBasesSearchEightAndNameTheRest) {
  bj::array ids;
  // Single-digit suffixes sort as text in the same order as they count, so entry i of the reply is
  // base kb{i}.
  for (int i = 0; i < 10; ++i) {
    base(fmt::format("kb{}", i));
    ids.emplace_back(fmt::format("kb{}", i));
  }
  const bj::value r = search(ids);
  const bj::array& bases = r.at("bases").as_array();
  ASSERT_EQ(bases.size(), 10u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bases[i].at("status"), "searched") << i;
  for (int i = 8; i < 10; ++i) {
    EXPECT_EQ(bases[i].at("status"), "unavailable");
    EXPECT_EQ(bases[i].at("detail"), "at most 8 Knowledge Bases per search");
    // A base beyond the limit still gets its title, unlike an unknown id, whose title is null.
    EXPECT_EQ(bases[i].at("title"), bj::value(fmt::format("Base kb{}", i)));
  }
  // Eight searched bases offer eight matching passages, so six hits show a cut made after merging.
  EXPECT_EQ(r.at("hits").as_array().size(), 6u);  // the default top-K over the merged list
}

TEST_F(KnowledgeSearchTest, NineIdsWithAnUnknownFirstStillStopAtThePositionEight) {
  // This id sorts ahead of the kb ids and takes position 0. Positions 1 to 7 are kb1 to kb7, which
  // makes seven searched bases, and kb8 at position 8 is turned away. The limit therefore counts
  // ids, not successful searches.
  bj::array ids{"a-unknown"};
  for (int i = 1; i < 9; ++i) {
    base(fmt::format("kb{}", i));
    ids.emplace_back(fmt::format("kb{}", i));
  }
  const bj::value r = search(ids, 12);
  const bj::array& bases = r.at("bases").as_array();
  ASSERT_EQ(bases.size(), 9u);
  EXPECT_EQ(bases[0].at("status"), "unavailable");
  EXPECT_TRUE(bases[0].at("title").is_null());
  EXPECT_EQ(bases[0].at("detail"), "not found, archived, or not indexed yet");
  int searched = 0;
  for (const auto& b : bases) searched += b.at("status") == "searched";
  EXPECT_EQ(searched, 7);
  EXPECT_EQ(bases[8].at("detail"), "at most 8 Knowledge Bases per search");
}

TEST_F(KnowledgeSearchTest, MergedHitsAreCutToTopKAndUnsearchableBasesAreUnavailable) {
  base("kb1", 8);
  base("kb2", 8);
  base("kb3");
  ok("knowledge_base_archive", bj::object{{"id", "kb3"}});
  // Sixteen passages match in kb1 and kb2, so the limit alone decides the count: 6 when unset, 0
  // raised to 1, and 50 lowered to 12.
  for (auto [top_k, expected] : std::vector<std::pair<std::optional<int>, std::size_t>>{
           {std::nullopt, 6}, {0, 1}, {50, 12}}) {
    const bj::value r = search(bj::array{"kb1", "kb2", "kb3"}, top_k);
    EXPECT_EQ(r.at("hits").as_array().size(), expected);
    EXPECT_EQ(r.at("bases").as_array()[2].at("status"), "unavailable");
    // Starts far above the scores so the first hit passes; after that no score may exceed the one
    // before it, though equal scores are allowed.
    double last = 1e9;
    for (const auto& h : r.at("hits").as_array()) {
      EXPECT_LE(h.at("score").to_number<double>(), last);
      last = h.at("score").to_number<double>();
    }
  }
  // Nothing is recorded: no test run, no status change.
  EXPECT_EQ(storage::first_column_text("SELECT COUNT(*) FROM knowledge_test_runs"), "0");
  // A recorded test query would have moved this base on to "tested".
  EXPECT_EQ(
      storage::first_column_text("SELECT lifecycle_status FROM knowledge_bases WHERE id = 'kb1'"),
      "indexed");
}

TEST_F(KnowledgeSearchTest, WorksInReadOnlyMode) {
  // Ingested before the mode file is written, so the search has something to find once writes are
  // refused.
  base("kb1");
  std::filesystem::create_directories(data_dir() / "state" / "operations");
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  // Proves that the mode is really on; without this refusal, a working search would show nothing.
  EXPECT_FALSE(call("knowledge_base_create", R"({"input":{"title":"t"}})").ok);
  const bj::value r = search(bj::array{"kb1"});
  EXPECT_EQ(statuses(r), std::vector<std::string>{"kb1:searched"});
}

TEST(KnowledgeSearchText, KnowledgeExcerpt) {
  EXPECT_EQ(domain::knowledge::knowledge_excerpt(" a\n\tb  c ", 10), "a b c");
  // The ellipsis comes on top of the limit: 500 characters cut at 200 leave 201.
  const std::string cut = domain::knowledge::knowledge_excerpt(std::string(500, 'e'), 200);
  EXPECT_EQ(cut, std::string(200, 'e') + "…");
}

TEST(KnowledgeSearchText, HitsOfEachBaseFollowTheHitsBeforeThem) {
  auto cite = [](std::string id, std::string snippet, std::optional<std::string> uri,
                 double score) {
    domain::knowledge::KnowledgeCitation c;
    c.source_id = std::move(id);
    c.title = "T " + c.source_id;
    c.snippet = std::move(snippet);
    c.uri = std::move(uri);
    c.score = score;
    // The chunk index and connector id have no counterpart in a hit, and the expected JSON below
    // shows that they are dropped.
    c.chunk_index = 4;
    c.connector_id = "conn";
    return c;
  };
  // 598 letters, a space and an accented letter make 600 characters but 601 bytes in UTF-8. It
  // must come through uncut, which shows that the limit counts characters.
  const std::string six_hundred = std::string(598, 'x') + " é";
  std::vector<KnowledgeSearchHit> hits;
  knowledge_search_hits_from_citations("kb1", "First",
                                       {cite("a", " \t two\r\n  words \u3000", "u", 0.5),
                                        cite("b", six_hundred, std::nullopt, 0.25)},
                                       hits);
  // Appends to the same vector, so c and d must follow a and b. The extra "z" makes 601
  // characters, one too many, so that snippet is cut back to 600 and gains an ellipsis.
  knowledge_search_hits_from_citations(
      "kb2", "Second",
      {cite("c", six_hundred + "z", std::nullopt, 0.125), cite("d", "", std::nullopt, 0)}, hits);
  // Compared as text to pin member order, which the parsed comparison further down ignores.
  EXPECT_EQ(to_json_text(hits[0]),
            R"({"knowledgeBaseId":"kb1","knowledgeBaseTitle":"First","sourceId":"a",)"
            R"("title":"T a","snippet":"two words","uri":"u","score":0.5})");
  std::string written = "[";
  for (const auto& h : hits) written += to_json_text(h) + ",";
  // Turns the last comma into the closing bracket; this relies on at least one hit, or the opening
  // bracket would be overwritten.
  written.back() = ']';
  EXPECT_EQ(bj::parse(written),
            bj::parse(fmt::format(
                R"([{{"knowledgeBaseId":"kb1","knowledgeBaseTitle":"First","sourceId":"a",)"
                R"("title":"T a","snippet":"two words","uri":"u","score":0.5}},)"
                R"({{"knowledgeBaseId":"kb1","knowledgeBaseTitle":"First","sourceId":"b",)"
                R"("title":"T b","snippet":"{0}","uri":null,"score":0.25}},)"
                R"({{"knowledgeBaseId":"kb2","knowledgeBaseTitle":"Second","sourceId":"c",)"
                R"("title":"T c","snippet":"{0}…","uri":null,"score":0.125}},)"
                R"({{"knowledgeBaseId":"kb2","knowledgeBaseTitle":"Second","sourceId":"d",)"
                R"("title":"T d","snippet":"","uri":null,"score":0.0}}])",
                six_hundred)));
}

}  // namespace
}  // namespace nuvra::commands::knowledge

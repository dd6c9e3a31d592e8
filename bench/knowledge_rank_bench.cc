// Knowledge ranking: answering a question from a persisted 5,000-chunk index through the answer
// engine (the index and its rows read by the store, then ranked) against the same rows loaded
// with one SELECT by hand and scored with the same scorer.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "domain/knowledge/knowledge_answer.h"
#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_ranking.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "wiring/app_migrations.h"

namespace {

namespace dk = nuvra::domain::knowledge;
namespace bj = boost::json;

// Also the number of sources: seeding succeeds only if each short note ends up as one chunk.
constexpr int kChunks = 5000;
constexpr const char* kQuestion = "refund policy for damaged orders";

// Seeds the index once, in its constructor. Any failed step returns early with ready still false,
// and c may then be empty, so callers check ready before they dereference c.
struct Seeded {
  std::optional<nuvra::storage::Connection> c;
  bool ready = false;
  Seeded() {
    // The order matters: the data directory has to be in place and the migrations registered
    // before the database is opened.
    bench_bare::make_bench_data_dir("nuvra-knowledge-rank-bench");
    if (!nuvra::wiring::register_all_app_migrations()) return;
    auto opened = nuvra::storage::open_app_database();
    if (!opened) return;
    c.emplace(std::move(*opened));
    static const char* kWords[] = {"refund",  "shipping", "orders",   "policy",   "damaged",
                                   "returns", "invoice",  "customer", "warranty", "delivery"};
    dk::KnowledgeIndexIngestInput in;
    in.knowledge_base_id = "kb-bench";
    std::vector<dk::KnowledgeInlineSourceInput> sources;
    for (int i = 0; i < kChunks; ++i) {
      std::string text = fmt::format("Note {} about", i);
      // Steps of 3 modulo 10 reach all ten words in ten steps, and the last two repeat the first
      // two. Note 0 starts refund, policy, invoice; note 1 starts customer, refund, policy. So
      // every note holds the question's four main words, and notes differ in order and repeats.
      for (int w = 0; w < 12; ++w) text += fmt::format(" {}", kWords[(i * 7 + w * 3) % 10]);
      // Zero padding makes text order equal number order, s00002 before s00010, which the ORDER BY
      // of the hand-written query relies on.
      sources.push_back({.source_id = fmt::format("s{:05}", i),
                         .title = fmt::format("Note {}", i),
                         .text = text});
    }
    in.sources = std::move(sources);
    auto indexed = dk::refresh_knowledge_index(*c, in);
    ready = indexed && indexed->index.chunk_count == kChunks;
  }
};

// The first call does the seeding; main makes it before any benchmark runs.
Seeded& seeded() {
  static Seeded s;
  return s;
}

// Needs a ready seed. Fewer than five citations count as failure, so a fast but incomplete answer
// cannot pass as a result.
bool ours() {
  dk::KnowledgeTestQueryInput q;
  q.query = kQuestion;
  q.knowledge_base_id = "kb-bench";
  auto r = dk::answer_knowledge_query(*seeded().c, q);
  return r && r->citations.size() == 5;
}

// One SELECT of the rows the scorer reads, read by position into the scorer's chunks.
bool by_hand() {
  // The columns are read by position below, so a change in this list must be carried over to the
  // indexes 0 to 10.
  auto st = seeded().c->prepare(
      "SELECT source_id, title, uri, text, embedding_provider, embedding_model, "
      "embedding_vector_json, chunk_index, connector_id, resource_id, provenance_json FROM "
      "knowledge_index_chunks WHERE index_id = ?1 ORDER BY source_id ASC, chunk_index ASC");
  if (!st || !st->bind_text(1, "kb-bench")) return false;
  std::vector<dk::KnowledgeChunk> chunks;
  while (true) {
    auto step = st->step();
    // A failed step ends the whole call, while a step without a row just ends the loop.
    if (!step) return false;
    if (*step != nuvra::storage::StepResult::kRow) break;
    dk::KnowledgeChunk r;
    r.source_id = st->column_text(0);
    r.title = st->column_text(1);
    r.uri = nuvra::storage::optional_text(*st, 2);
    r.text = st->column_text(3);
    // Tokens are not among the selected columns, so they are rebuilt from the text for each row,
    // inside the measured time.
    r.tokens = dk::tokenize_knowledge_query_text(r.text);
    r.embedding_provider = nuvra::storage::optional_text(*st, 4);
    r.embedding_model = nuvra::storage::optional_text(*st, 5);
    boost::system::error_code ec;
    // Malformed text gives a null value instead of an exception, and the chunk then keeps an empty
    // vector.
    const bj::value vector = bj::parse(st->column_text(6), ec);
    if (vector.is_array()) {
      for (const bj::value& n : vector.as_array()) {
        // A non-number becomes 0 rather than being skipped, so later entries keep their positions.
        r.vector.push_back(n.is_number() ? static_cast<float>(n.to_number<double>()) : 0.0f);
      }
    }
    r.chunk_index = static_cast<std::uint64_t>(st->column_int64(7));
    r.connector_id = nuvra::storage::optional_text(*st, 8);
    r.resource_id = nuvra::storage::optional_text(*st, 9);
    r.provenance = bj::parse(st->column_text(10), ec);
    chunks.push_back(std::move(r));
  }
  dk::KnowledgeQueryVectors vectors;
  // Only the local vector is set, computed from the question itself.
  vectors.local = dk::local_hash_embedding(kQuestion);
  const auto plan = dk::build_retrieval_plan(kQuestion, nullptr);
  const auto ranked = dk::rank_knowledge_chunks(kQuestion, plan, vectors, chunks, 5);
  std::vector<dk::KnowledgeCitation> citations;
  // Ranked chunks are turned into citations because the engine's answer contains them; without
  // this the baseline would do less work.
  for (const auto& r : ranked) citations.push_back(dk::ranked_chunk_citation(r, plan, vectors));
  // Checks the row count too, so a query that missed part of the index fails.
  return chunks.size() == kChunks && citations.size() == 5;
}

void BM_RankPersistedIndex(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, ours);
}
BENCHMARK(BM_RankPersistedIndex)->Unit(benchmark::kMillisecond);

void BM_RankPersistedIndexByHand(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, by_hand);
}
BENCHMARK(BM_RankPersistedIndexByHand)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Stops before any benchmark or ratio could dereference a missing connection.
  if (!seeded().ready) return 1;
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  // Both lambdas use |=, which still makes the call after an earlier failure, so every round does
  // its full work and one failure is remembered for the exit code.
  bench_bare::print_overhead(
      "rank a 5,000-chunk persisted index vs one SELECT by hand",
      bench_paired::paired_ratio([&] { failed |= !ours(); }, [&] { failed |= !by_hand(); }, 15,
                                 std::chrono::milliseconds(200)));
  return failed ? 1 : 0;
}

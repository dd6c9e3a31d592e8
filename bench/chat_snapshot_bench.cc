// The saved chat state side by side with its baseline in the same run: a snapshot save of 50
// sessions of 200 messages each followed by the admission load, against compressing the same
// session texts with gzip, inserting them as rows in one transaction and selecting them back.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "bench_dir.h"
#include "domain/chat_store/snapshot_document.h"
#include "domain/chat_store/snapshot_store.h"
#include "paired.h"
#include "storage/app_database.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace {

namespace json = boost::json;
namespace cs = nuvra::domain::chat_store;

// With kMessages this makes 10,000 messages in one snapshot.
constexpr int kSessions = 50;
constexpr int kMessages = 200;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

// Builds the document that is saved, with message ids unique across sessions: message 3 of session
// 2 is msg-2-3. Roles alternate, starting with user, and the numbers in the text keep messages
// from being identical.
json::value snapshot_document() {
  json::array sessions;
  for (int s = 0; s < kSessions; ++s) {
    json::array messages;
    for (int m = 0; m < kMessages; ++m) {
      messages.push_back(json::object{
          {"id", fmt::format("msg-{}-{}", s, m)},
          {"sessionId", fmt::format("session-{}", s)},
          {"role", m % 2 == 0 ? "user" : "assistant"},
          {"status", "complete"},
          {"createdAt", "2026-01-01T00:00:00+00:00"},
          {"parts", json::array{json::object{
                        {"type", "text"},
                        {"text", fmt::format("Message {} of session {}: the quarterly plan needs "
                                             "a second look at the budget lines and the hiring "
                                             "dates before Friday's review.",
                                             m, s)}}}}});
    }
    // The messages array is moved, not copied, into its session; the next round of the loop starts
    // with a new one.
    sessions.push_back(json::object{
        {"session", json::object{{"id", fmt::format("session-{}", s)}, {"title", "Plan"}}},
        {"messages", std::move(messages)},
        {"supportTraces", json::array()},
        {"selectedContextRefs", json::array()}});
  }
  return json::object{{"sessions", std::move(sessions)}};
}

std::vector<unsigned char> gzip(const std::string& text) {
  z_stream z{};
  // Window bits of 15 + 16 ask zlib for the largest window and a gzip header and trailer instead
  // of the zlib wrapper.
  must(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflate init");
  // deflateBound gives the worst-case size for these settings, so the single Z_FINISH call below
  // can reach Z_STREAM_END without a loop that grows the buffer.
  std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(text.size())));
  // zlib declares its input pointer without const but does not write through it, so the cast
  // leaves text unchanged.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  must(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool pairs = bench_paired::run_benchmarks(argc, argv);
  // Leaves before a folder is made or a database opened when the paired part is not wanted.
  if (!pairs) return 0;
  nuvra_bench::BenchDir dir("nuvra-snapshot-bench");
  // Both folders are set before the first storage call, so code that looks them up finds the
  // benchmark's own directory.
  setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  setenv("NUVRA_WORK_ROOT", (dir.path() / "work").c_str(), 1);
  must(nuvra::wiring::register_all_app_migrations().has_value(), "migrations");
  auto c = nuvra::storage::open_app_database();
  must(c.has_value(), "open");
  must(c->exec("CREATE TABLE bench_details (id INTEGER PRIMARY KEY, body BLOB NOT NULL)")
           .has_value(),
       "bench table");

  cs::SaveChatV2SnapshotInput input;
  // Names a session that snapshot_document really creates; its ids run from session-0 to
  // session-49.
  input.active_session_id = "session-0";
  input.next_id = 1;
  input.snapshot_json = snapshot_document();
  std::vector<std::string> texts;
  for (const json::value& s : input.snapshot_json.at("sessions").as_array()) {
    // Serialised once outside the timing: the baseline starts from finished text, while the save
    // is handed the JSON value.
    texts.push_back(nuvra::json::write(s));
  }
  std::size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  std::printf("snapshot: %d sessions x %d messages, %zu bytes of session JSON\n", kSessions,
              kMessages, bytes);

  auto ours = [&] {
    must(cs::save_chat_v2_snapshot(*c, input).has_value(), "save");
    auto loaded = cs::load_chat_v2_snapshot_for_admission(*c);
    // The first test asks whether the load succeeded, the second whether it found a snapshot.
    must(loaded && *loaded, "admission load");
  };
  auto baseline = [&] {
    {
      // The inner scope ends the transaction before the select starts. One transaction holds all
      // 50 rows, so the baseline pays for one commit per round.
      auto tx = nuvra::storage::Transaction::immediate(*c);
      must(tx.has_value(), "begin");
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::vector<unsigned char> z = gzip(texts[i]);
        // Ids are the indexes 0 to 49, so later rounds replace the same rows and the table does
        // not grow.
        auto s = c->prepare("INSERT OR REPLACE INTO bench_details (id, body) VALUES (?1, ?2)");
        // The blob is a view of z, which therefore has to live until run() has finished.
        must(s && s->bind_int64(1, static_cast<std::int64_t>(i)) &&
                 s->bind_blob(2, {reinterpret_cast<const std::byte*>(z.data()), z.size()}) &&
                 s->run(),
             "insert");
      }
      must(tx->commit().has_value(), "commit");
    }
    auto s = c->prepare("SELECT body FROM bench_details ORDER BY id");
    must(s.has_value(), "select");
    std::size_t n = 0;
    while (true) {
      auto r = s->step();
      must(r.has_value(), "step");
      if (*r != nuvra::storage::StepResult::kRow) break;
      // Asking for the blob makes the baseline fetch the stored bytes; the sum also proves below
      // that rows came back.
      n += s->column_blob(0).size();
    }
    must(n > 0, "rows");
  };
  // Our side goes first and the baseline second; a ratio above 1 means the save and load took less
  // time than the baseline.
  bench_paired::print_ratio(
      "gzip+insert+select / save+admission load",
      bench_paired::paired_ratio(ours, baseline, 11, std::chrono::milliseconds(200)));
  return 0;
}

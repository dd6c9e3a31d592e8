// A commit of a 150-node board (one node replaced by patch) against the same statements by
// hand: BEGIN IMMEDIATE, the row SELECT, INSERT OR IGNORE of the replaced revision, the DELETE
// that keeps 20, and the UPDATE, on the same schema with the same canonical text. Side by side
// in one run.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "domain/company/project_workspace.h"
#include "domain/design_boards/board_commit.h"
#include "paired.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace db = nuvra::domain::design_boards;

// A brief node as the board keeps it: its context names the board's project, a goal and the
// request it leads to.
bj::object brief(const std::string& project, int i, int generation) {
  // The generation is part of the label, so a replacement node never equals the one it replaces:
  // node 0 is written as "Brief 0 v0" by the set-up and as "Brief 0 v1" by the first commit.
  const std::string label = "Brief " + std::to_string(i) + " v" + std::to_string(generation);
  bj::object context{{"schemaVersion", 1},
                     {"revision", generation + 1},
                     {"projectId", project},
                     {"goal", label},
                     {"request", bj::object{{"capabilityId", "image.generate"},
                                            {"prompt", std::string(200, 'b')}}}};
  return bj::object{{"id", "n" + std::to_string(i)},
                    {"type", "brief"},
                    {"position", bj::object{{"x", i * 10.5}, {"y", i * 3.25}}},
                    {"data", bj::object{{"label", label}, {"context", std::move(context)}}}};
}

// State shared by both sides. `generation` is advanced by ours_commit() and by Bare::commit(),
// while `ours_revision` follows the board "ours" alone; Bare reads its revision from the row each
// time.
struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-board-commit-bench"};
  std::string project;
  std::int64_t ours_revision = 0;
  std::int64_t bare_revision = 0;
  int generation = 0;
  Setup() {
    // The last argument of setenv is 1, so values inherited from the caller's environment are
    // replaced and the run stays inside `dir`. These paths have to be set before anything below
    // opens the database.
    auto set = [&](const char* name, const std::filesystem::path& p) {
      ::setenv(name, p.c_str(), 1);
    };
    set("NUVRA_DATA_DIR", dir.path() / "data");
    set("NUVRA_WORK_ROOT", dir.path() / "work");
    set("NUVRA_STANDIN_ROOT", dir.path() / "standin");
    set("HOME", dir.path() / "home");
    ::setenv("NUVRA_LOG_STYLE", "never", 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    auto workspace = nuvra::domain::company::resolve_project_workspace_root(std::nullopt);
    if (!workspace) std::abort();
    project = workspace->project_id;
    // Two boards with the same 150 nodes that differ in their id, so both sides start from
    // documents of the same size and neither touches the other's row.
    for (const char* id : {"ours", "bare"}) {
      bj::array nodes;
      for (int i = 0; i < 150; ++i) nodes.push_back(brief(project, i, 0));
      bj::object doc{{"id", id},
                     {"projectId", project},
                     {"schemaVersion", 4},
                     {"revision", 0},
                     {"updatedAt", "2026-01-01T00:00:00+00:00"},
                     {"viewport", bj::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                     {"nodes", std::move(nodes)},
                     {"edges", bj::array()}};
      auto c = nuvra::storage::open_app_database();
      // The document goes in with revision 0, the value `ours_revision` starts from.
      auto made = db::insert_design_board(*c, {project, workspace->workspace_root}, doc, "Bench");
      if (!made) {
        std::fprintf(stderr, "board set-up failed: %s\n", made.error().text().c_str());
        std::abort();
      }
    }
  }
};

// The first call does the whole set-up; main makes it before the benchmarks run, so none of it is
// timed. The object is never deleted, and BenchDir's exit handler removes the folder.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

bool ours_commit() {
  Setup& s = setup();
  db::DesignBoardPatch patch;
  // Taken before the increment in the next statement: generation 0 replaces node 0 and labels it
  // v1, generation 149 replaces node 149 as v150, and generation 150 starts again at node 0 as
  // v151.
  const int at = s.generation % 150;
  patch.nodes.upsert.push_back(brief(s.project, at, ++s.generation));
  // `ours_revision` is the revision this patch is based on. It moves on only after a successful
  // commit, with the number the store returned, so the next call builds on what is stored.
  auto r = db::commit_design_board({"ours", s.project, s.ours_revision, std::nullopt, patch});
  if (!r) return false;
  s.ours_revision = static_cast<std::int64_t>(r->revision);
  return true;
}

class Bare {
 public:
  Bare() : c_(*nuvra::storage::open_app_database()) {}
  bool commit() {
    Setup& s = setup();
    // BEGIN IMMEDIATE takes SQLite's write lock before the SELECT, so no other writer can change
    // the row between reading its revision and updating it.
    auto tx = nuvra::storage::Transaction::immediate(c_);
    if (!tx) return false;
    auto read = c_.prepare(
        "SELECT id,revision,schema_version,document_json,updated_at FROM design_boards WHERE "
        "project_id=?1 AND id='bare' AND archived_at IS NULL");
    if (!read || !read->bind_text(1, s.project) || !read->step()) return false;
    const std::int64_t revision = read->column_int64(1);
    const std::string old_text = read->column_text(3);
    // One step leaves the SELECT standing on its row, and reset ends it before the writes. The
    // revision and the text are copied out first because column values belong to the current row.
    if (!read->reset()) return false;
    // The same canonical text the store writes for the same change.
    auto doc = bj::parse(old_text);
    auto& nodes = doc.as_object()["nodes"].as_array();
    const int at = s.generation % 150;
    nodes[static_cast<std::size_t>(at)] = brief(s.project, at, ++s.generation);
    // The number inside the document has to match the revision column, which the UPDATE below sets
    // to the same `revision + 1`.
    doc.as_object()["revision"] = revision + 1;
    doc.as_object()["updatedAt"] = "2026-01-01T00:00:01+00:00";
    const std::string text = nuvra::json::write(doc);
    // Keeps the text being replaced under its own old revision: the first commit archives revision
    // 0 and the board row becomes revision 1.
    auto archive = c_.prepare(
        "INSERT OR IGNORE INTO design_board_revisions (board_id,project_id,revision,"
        "document_json,document_sha256,created_at) VALUES ('bare',?1,?2,?3,?4,'t')");
    // Has to run after the archive insert so that the new row counts among the 20. With revisions
    // 0 to 20 archived, it keeps 1 to 20 and deletes 0.
    auto prune = c_.prepare(
        "DELETE FROM design_board_revisions WHERE board_id='bare' AND revision NOT IN (SELECT "
        "revision FROM design_board_revisions WHERE board_id='bare' ORDER BY revision DESC "
        "LIMIT 20)");
    auto update = c_.prepare(
        "UPDATE design_boards SET schema_version=4,revision=?1,document_json=?2,"
        "document_sha256=?3,updated_at='t' WHERE project_id=?4 AND id='bare'");
    // The chain stops at the first failure, so each statement runs only after its own values are
    // bound, and the commit is not reached unless all three have run.
    if (!archive || !prune || !update || !archive->bind_text(1, s.project) ||
        !archive->bind_int64(2, revision) || !archive->bind_text(3, old_text) ||
        !archive->bind_text(4, nuvra::sha256_hex_of_bytes(old_text)) || !archive->run() ||
        !prune->run() || !update->bind_int64(1, revision + 1) || !update->bind_text(2, text) ||
        !update->bind_text(3, nuvra::sha256_hex_of_bytes(text)) ||
        !update->bind_text(4, s.project) || !update->run()) {
      return false;
    }
    return tx->commit().has_value();
  }

 private:
  nuvra::storage::Connection c_;
};

void BM_BoardCommit(benchmark::State& state) {
  bench_paired::time_checked(state, [&] { return ours_commit(); });
}
BENCHMARK(BM_BoardCommit)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BoardCommitByHand(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the connection is opened once, outside the timed loop.
  static Bare bare;
  bench_paired::time_checked(state, [&] { return bare.commit(); });
}
// Wall time, since a commit can spend much of its time waiting for the disk, which CPU time leaves
// out.
BENCHMARK(BM_BoardCommitByHand)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setup();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  // A second Bare beside the static one above can work on the same board, because neither keeps a
  // revision between commits.
  Bare bare;
  bench_bare::print_overhead("board commit vs the same statements by hand",
                             bench_paired::paired_ratio([&] { failed |= !ours_commit(); },
                                                        [&] { failed |= !bare.commit(); }, 21,
                                                        std::chrono::milliseconds(100)));
  return failed ? 1 : 0;
}

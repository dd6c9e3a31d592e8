// Live artifact costs against plain baselines, side by side: a 1,000-row repeat template
// against string appends of the same rows; validating a 5 MB payload against writing it with
// the JSON writer; and a create with one refresh commit against writing the same files (each
// flushed and renamed into place) and one row by hand.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "domain/live_artifacts/payload.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/renderer.h"
#include "domain/live_artifacts/store.h"
#include "paired.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace la = nuvra::domain::live_artifacts;

const fs::path& bench_data_dir() {
  static const fs::path dir = [] {
    fs::path d = bench_bare::make_bench_data_dir("nuvra-live-artifact-bench");
    setenv("NUVRA_WORK_ROOT", (d / "work").c_str(), 1);
    return d;
  }();
  return dir;
}

constexpr std::string_view kRowTemplate =
    "<table><tr data-nuvra-repeat=\"r in data.rows\"><td>{{r.name}}</td><td>{{r.n}}</td></tr>"
    "</table>";

bj::value rows_data() {
  bj::array rows;
  for (int i = 0; i < 1000; ++i)
    rows.push_back(bj::object{{"name", fmt::format("row {}", i)}, {"n", i}});
  return bj::object{{"rows", std::move(rows)}};
}

// The same rows appended by hand.
std::string appended_rows(const bj::value& data) {
  std::string out = "<table>";
  for (const auto& row : data.at("rows").as_array()) {
    out += "<tr><td>";
    out += row.at("name").as_string();
    out += "</td><td>";
    out += std::to_string(row.at("n").as_int64());
    out += "</td></tr>";
  }
  out += "</table>";
  return out;
}

// About 5 MB of ordinary records inside the payload rules: no array or object holds more than
// 5,000 entries, so the records come in groups of 5,000 and the whole stays under 5 MiB.
bj::value large_payload() {
  bj::array groups;
  for (int g = 0, i = 0; g < 9; ++g) {
    bj::array items;
    for (int k = 0; k < 5000; ++k, ++i) {
      items.push_back(bj::object{{"id", i},
                                 {"label", fmt::format("item number {} of the large payload", i)},
                                 {"tags", bj::array{"alpha", "beta", "gamma"}},
                                 {"score", i * 0.5}});
    }
    groups.push_back(std::move(items));
  }
  return bj::object{{"groups", std::move(groups)}};
}

std::atomic<long> g_next{0};

bool create_and_commit() {
  la::LiveArtifactCreateInput in;
  in.artifact_id = fmt::format("bench-{}", g_next++);
  in.kind = "live_table";
  in.title = "Bench";
  in.template_html = "<h1>{{data.title}}</h1>";
  in.data_json = bj::object{{"title", "first"}};
  if (!la::create_live_artifact(in, std::nullopt)) return false;
  auto lock = la::prepare_live_artifact_refresh_dirs(*in.artifact_id);
  if (!lock || !*lock) return false;
  la::LiveArtifactCommitRefreshInput commit;
  commit.artifact_id = *in.artifact_id;
  commit.refresh_id = (*lock)->refresh_id;
  commit.data_json = bj::object{{"title", "second"}};
  auto done = la::commit_live_artifact_refresh(commit);
  return done && *done;
}

// Every file the store leaves after one create and commit, relative to the artifact folder.
std::vector<std::pair<fs::path, std::string>> files_of_one_artifact() {
  std::vector<std::pair<fs::path, std::string>> files;
  if (!create_and_commit()) return files;
  auto record = la::load_live_artifact_record(fmt::format("bench-{}", g_next - 1));
  if (!record || !*record) return files;
  const fs::path folder = fs::path(*(*record)->manifest_path).parent_path();
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes(entry.file_size(), '\0');
    int fd = ::open(entry.path().c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      files.clear();
      return files;
    }
    ::close(fd);
    files.emplace_back(fs::relative(entry.path(), folder), std::move(bytes));
  }
  return files;
}

// Written the way any careful program would: a temporary file, flushed, renamed into place.
bool write_flushed(const fs::path& path, const std::string& bytes) {
  const fs::path temp = path.string() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(temp.c_str(), path.c_str()) == 0;
}

// The same durable writes the store makes, in its order: the live files of the create, the
// refresh lock, the staged trail renamed into place, the live files again, the history line
// and the lock removed; then one row.
bool same_writes_by_hand(const std::vector<std::pair<fs::path, std::string>>& files,
                         nuvra::storage::Connection& db) {
  const fs::path folder = bench_data_dir() / "by-hand" / std::to_string(g_next++);
  const fs::path staging = folder / ".staging" / "r";
  std::error_code ec;
  fs::create_directories(staging, ec);
  fs::create_directories(folder / "refresh-trail", ec);
  if (ec) return false;
  auto live = [&](bool first) {
    for (const auto& [name, bytes] : files) {
      if (name.has_parent_path() || name == "refreshes.jsonl") continue;
      if (!first && name == "template.html") continue;
      if (!write_flushed(folder / name, bytes)) return false;
    }
    return true;
  };
  if (!live(true) || !write_flushed(folder / "refresh.lock.json", "{}")) return false;
  for (const auto& [name, bytes] : files) {
    if (name.has_parent_path() && !write_flushed(staging / name.filename(), bytes)) return false;
  }
  fs::rename(staging, folder / "refresh-trail" / "r", ec);
  if (ec || !live(false)) return false;
  for (const auto& [name, bytes] : files) {
    if (name == "refreshes.jsonl" && !write_flushed(folder / name, bytes)) return false;
  }
  fs::remove(folder / "refresh.lock.json", ec);
  return !ec && bench_bare::bare_transactions(db, 1);
}

bool by_hand(const std::vector<std::pair<fs::path, std::string>>& files,
             nuvra::storage::Connection& db) {
  const fs::path folder = bench_data_dir() / "by-hand" / std::to_string(g_next++);
  for (const auto& [name, bytes] : files) {
    std::error_code ec;
    fs::create_directories((folder / name).parent_path(), ec);
    if (ec || !write_flushed(folder / name, bytes)) return false;
  }
  return bench_bare::bare_transactions(db, 1);
}

void BM_RepeatTemplate1000Rows(benchmark::State& state) {
  const bj::value data = rows_data();
  bench_paired::time_checked(state, [&] { return la::render_html_template(kRowTemplate, data); });
}
BENCHMARK(BM_RepeatTemplate1000Rows);

void BM_Validate5MB(benchmark::State& state) {
  const bj::value data = large_payload();
  // A refusal is quick: timing one would say nothing about validating a payload.
  if (auto checked = la::validate_live_artifact_payload(data, "data"); !checked) {
    state.SkipWithError(checked.error().text().c_str());
    return;
  }
  bench_paired::time_checked(state,
                             [&] { return la::validate_live_artifact_payload(data, "data"); });
}
BENCHMARK(BM_Validate5MB);

void BM_CreateAndCommit(benchmark::State& state) {
  for (auto _ : state) {
    if (!create_and_commit()) {
      state.SkipWithError("create or commit failed");
      break;
    }
  }
}
BENCHMARK(BM_CreateAndCommit)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_data_dir();
  if (!nuvra::wiring::register_all_app_migrations()) return 1;
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;

  const bj::value rows = rows_data();
  {
    auto rendered = la::render_html_template(kRowTemplate, rows);
    if (!rendered) return 1;
  }
  bench_bare::print_overhead(
      "1,000-row repeat template vs string appends",
      bench_paired::paired_ratio(
          [&] { failed |= !la::render_html_template(kRowTemplate, rows).has_value(); },
          [&] { benchmark::DoNotOptimize(appended_rows(rows)); }));

  const bj::value payload = large_payload();
  std::printf("payload bytes %zu\n", nuvra::json::write(payload).size());
  if (auto checked = la::validate_live_artifact_payload(payload, "data"); !checked) {
    std::fprintf(stderr, "the payload fixture is refused: %s\n", checked.error().text().c_str());
    return 1;
  }
  bench_bare::print_overhead(
      "validating a 5 MB payload vs writing it",
      bench_paired::paired_ratio(
          [&] { failed |= !la::validate_live_artifact_payload(payload, "data").has_value(); },
          [&] { benchmark::DoNotOptimize(nuvra::json::write(payload)); }, 15));

  const auto files = files_of_one_artifact();
  auto db = bench_bare::open_bare_database(bench_data_dir() / "state");
  if (files.empty() || !db) return 1;
  std::printf("files per artifact %zu\n", files.size());
  // The store writes more than it leaves: the live files twice and a refresh lock. Against
  // the files it leaves the floor is that count of flushed writes; against the same writes
  // the figure is what the store adds to them.
  bench_bare::print_overhead("create + commit vs the files it leaves, by hand",
                             bench_paired::paired_ratio([&] { failed |= !create_and_commit(); },
                                                        [&] { failed |= !by_hand(files, *db); }, 11,
                                                        std::chrono::milliseconds(200)));
  bench_bare::print_overhead(
      "create + commit vs the same writes and a row by hand",
      bench_paired::paired_ratio([&] { failed |= !create_and_commit(); },
                                 [&] { failed |= !same_writes_by_hand(files, *db); }, 11,
                                 std::chrono::milliseconds(200)));
  return failed ? 1 : 0;
}

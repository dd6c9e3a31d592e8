// A scene asset save of three 5 MiB picture representations, against the same work by hand: the
// three resources read and hashed, the staging folder with its two files written and synced,
// the rename into place, and the same two INSERTs in one BEGIN IMMEDIATE transaction on the
// same schema. Side by side in one run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "domain/company/project_workspace.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/previs_test_files.h"
#include "domain/design_boards/scene_asset_store.h"
#include "paired.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace db = nuvra::domain::design_boards;

// State shared by both sides: the project, its stored pictures and each side's counters. The
// constructor sets the environment variables first, because the migrations and the workspace
// lookup after them must land in the temporary folder.
struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-scene-asset-bench"};
  std::string project;
  fs::path root;
  std::vector<db::SceneRepresentationV1> representations;
  // Shared by every instance of a side, so that a later one goes on where the earlier stopped.
  std::uint32_t ours_revision = 0;
  // Advances even when a save fails, so no operation id is used twice; ours_revision moves only on
  // success.
  int ours_next = 0;
  std::int64_t bare_revision = 0;
  Setup() {
    auto set = [&](const char* name, const fs::path& p) { ::setenv(name, p.c_str(), 1); };
    set("NUVRA_DATA_DIR", dir.path() / "data");
    set("NUVRA_WORK_ROOT", dir.path() / "work");
    set("NUVRA_STANDIN_ROOT", dir.path() / "standin");
    set("HOME", dir.path() / "home");
    ::setenv("NUVRA_LOG_STYLE", "never", 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    auto workspace = nuvra::domain::company::resolve_project_workspace_root(std::nullopt);
    if (!workspace) std::abort();
    project = workspace->project_id;
    root = workspace->workspace_root;
    // Noise keeps each picture near 5 MiB; the sizes differ so the three are distinct files.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1280, 1024}, {1024, 1280}, {1312, 1000}};
    int i = 0;
    for (auto [w, h] : sizes) {
      const std::string png = db::testing::png_of_size(w, h, true);
      // The digest names the file, so the path follows from the picture's bytes.
      const std::string digest = nuvra::sha256_hex_of_bytes(png);
      db::PrevisAssetRef ref{digest, "Design/Previs/Assets/" + digest + ".png", "background"};
      // The pictures are stored here, outside the measurement; the baseline's save only reads them
      // back.
      if (!db::store_previs_asset_file(root, ref, png)) std::abort();
      db::SceneRepresentationV1 r;
      r.kind = "image";
      r.id = "view" + std::to_string(i++);
      r.label = "View";
      r.resource = ref;
      r.width = w;
      r.height = h;
      representations.push_back(r);
    }
  }
};

// Built on the first call and never destroyed, so the static Ours and Bare objects can rely on it
// however long they live.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// Each instance holds its own connection but no counters, so the one in main can carry on after
// the one in the benchmark.
class Ours {
 public:
  Ours() : c_(*nuvra::storage::open_app_database()) {}
  bool save() {
    Setup& s = setup();
    db::SaveSceneAssetInput in;
    in.project_id = s.project;
    in.asset_id = "bench";
    in.operation_id = "op-" + std::to_string(s.ours_next++);
    // Each save names the revision that the last one returned. The first sends 0 with op-0; if
    // that returns 1, the second sends 1 with op-1.
    in.expected_revision = s.ours_revision;
    in.title = "Bench";
    in.representations = s.representations;
    auto r = db::commit_scene_asset_revision(c_, s.project, s.root, in);
    if (!r) return false;
    s.ours_revision = r->revision;
    return true;
  }

 private:
  nuvra::storage::Connection c_;
};

// Succeeds only if the file is new, a single write takes all the bytes and fsync reports success.
// A short write counts as a failure and is not continued.
bool write_synced(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

class Bare {
 public:
  Bare() : c_(*nuvra::storage::open_app_database()) {
    // save() creates only the last folder level, so the parents have to exist beforehand.
    fs::create_directories(setup().root / "Materials" / "Scenes" / "bare" / "revisions");
  }
  bool save() {
    Setup& s = setup();
    // BEGIN IMMEDIATE takes the write lock at once, so the reads, hashes and syncs below all
    // happen while it is held.
    auto tx = nuvra::storage::Transaction::immediate(c_);
    if (!tx) return false;
    std::string digests;
    for (const auto& r : s.representations) {
      std::ifstream in(s.root / r.resource.relative_path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      // Three digests of 64 hex characters make 192; only the first 64 are stored, but all three
      // pictures have been read and hashed.
      digests += nuvra::sha256_hex_of_bytes(bytes);
    }
    // Counted up before any work, so a save that fails leaves a gap and the next one gets fresh
    // folder names.
    const std::int64_t revision_ = ++s.bare_revision;
    const fs::path parent = s.root / "Materials" / "Scenes" / "bare" / "revisions";
    const fs::path staging = parent / (".scene-op-" + std::to_string(revision_));
    const fs::path final_dir = parent / std::to_string(revision_);
    const std::string manifest(1200, 'm');
    const std::string marker(300, 'k');
    // create_directory returns false for a folder that already exists, so a leftover staging
    // folder fails the save instead of being reused.
    if (!fs::create_directory(staging) || !write_synced(staging / "manifest.json", manifest) ||
        !write_synced(staging / ".scene-operation.json", marker)) {
      return false;
    }
    // Both files are complete and synced before the folder gets its final name, so a reader never
    // finds a half-written revision there.
    fs::rename(staging, final_dir);
    // The rename changes the parent folder's entries, so the parent is synced as well to make the
    // new name last through a crash.
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    // The first save inserts the asset's single row and later ones update its revision, while the
    // second statement adds a new row each time.
    auto head = c_.prepare(
        "INSERT INTO project_scene_assets(project_id,asset_id,revision,updated_at) VALUES "
        "(?1,'bare',?2,'t') ON CONFLICT(project_id,asset_id) DO UPDATE SET "
        "revision=excluded.revision,updated_at=excluded.updated_at");
    auto row = c_.prepare(
        "INSERT INTO project_scene_asset_revisions(project_id,asset_id,revision,manifest_sha256,"
        "operation_id,request_sha256,created_at) VALUES (?1,'bare',?2,?3,?4,'r','t')");
    if (!head || !row || !head->bind_text(1, s.project) || !head->bind_int64(2, revision_) ||
        !head->run() || !row->bind_text(1, s.project) || !row->bind_int64(2, revision_) ||
        !row->bind_text(3, digests.substr(0, 64)) ||
        !row->bind_text(4, "bare-" + std::to_string(revision_)) || !row->run()) {
      return false;
    }
    // The commit comes last, so a failure before it can leave a folder without rows but not rows
    // without their folder.
    return tx->commit().has_value();
  }

 private:
  nuvra::storage::Connection c_;
};

void BM_SceneAssetSave(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static object keeps one connection across those calls.
  static Ours ours;
  bench_paired::time_checked(state, [&] { return ours.save(); });
}
BENCHMARK(BM_SceneAssetSave)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SceneAssetSaveByHand(benchmark::State& state) {
  static Bare bare;
  bench_paired::time_checked(state, [&] { return bare.save(); });
}
BENCHMARK(BM_SceneAssetSaveByHand)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must run before any Ours is made: its constructor opens the application database without
  // calling setup(), and the environment variables and tables have to be in place by then.
  setup();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  Ours ours;
  Bare bare;
  // The |= operator does not short-circuit, so every save still runs after a failure. The ratio is
  // printed in either case, and the exit code tells whether it counts.
  bench_bare::print_overhead(
      "scene asset save vs the same files and rows by hand",
      bench_paired::paired_ratio([&] { failed |= !ours.save(); }, [&] { failed |= !bare.save(); },
                                 11, std::chrono::milliseconds(200)));
  return failed ? 1 : 0;
}

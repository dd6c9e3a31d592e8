// A video project commit carrying one timeline transaction, with the revision's semantic
// script and source bundle carried over, against the same four files written by hand: the lock
// directory made, each file written to a temporary name, synced, renamed and its folder synced,
// the lock removed. Side by side in one run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "domain/video_editor/project_store/project_test_files.h"
#include "domain/video_editor/project_store/semantic_scripts.h"
#include "domain/video_editor/project_store/timeline_transactions.h"
#include "paired.h"
#include "utils/json_writer.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = nuvra::domain::video_editor::project_store;
using namespace store::testing;

// A timeline of some substance: 60 clips.
bj::value timeline_document(std::uint64_t sequence) {
  // The sequence reaches the clip labels as well as the revision, so two sequences give documents
  // with different content and a transaction between them has real changes to carry.
  bj::value doc = make_document("vp", 0);
  bj::array clips;
  for (int i = 0; i < 60; ++i) {
    // Clips start 1.5 apart, from 0 for clip-0 to 88.5 for clip-59. Only the label changes with
    // the sequence: clip-7 reads "Clip 7 v2" in sequence 2 and "Clip 7 v3" in sequence 3.
    clips.push_back(bj::object{{"id", "clip-" + std::to_string(i)},
                               {"start", i * 1.5},
                               {"asset", "Artifacts/web/" + std::string(64, 'a') + ".mp4"},
                               {"label", "Clip " + std::to_string(i) + " v" + std::to_string(sequence)}});
  }
  doc.as_object()["clips"] = std::move(clips);
  // Hashed once the clips are in and before the new revision is set, because that revision stores
  // this hash and cannot be part of its own input.
  auto hash = store::video_project_content_hash(doc);
  bj::object revision{{"revisionId", revision_name(sequence)},
                      {"sequence", sequence},
                      {"contentHash", *hash}};
  // Each revision names the one before it: sequence 5 points to the name of sequence 4, and
  // sequence 1 has no parent, so it gets null.
  revision["parentRevisionId"] =
      sequence > 1 ? bj::value(revision_name(sequence - 1)) : bj::value(nullptr);
  doc.as_object()["revision"] = revision;
  return doc;
}

// State shared by all the commits through the store: the workspace, the last committed document
// and its sequence. The member order matters, as workspace builds its path from dir, and the
// constructor body needs both of them and current.
struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-video-commit-bench"};
  store::ProjectWorkspace workspace{"p1", (dir.path() / "ws").string()};
  bj::value current = timeline_document(1);
  std::uint64_t sequence = 1;
  Setup() {
    // The first document goes in without a transaction, since no earlier revision exists to start
    // from. Every later commit builds on this one, so a failure here ends the run.
    if (!store::commit_video_project_document(
            workspace, {"p1", "vp", current, std::nullopt, std::nullopt, std::nullopt})) {
      std::abort();
    }
    // The script and bundle are written under rev-1 directly, because the commit above was given
    // only the document. They are what the later commits carry over.
    const bj::value script = make_script_v2("vp", current);
    auto script_path = store::semantic_script_path(workspace, "vp", "rev-1");
    auto bundle_path = store::semantic_source_bundle_path(workspace, "vp", "rev-1");
    if (!store::write_video_project_document(*script_path, script) ||
        !store::write_video_project_document(*bundle_path, make_bundle("vp", script))) {
      std::abort();
    }
  }
};

// Built on the first call and kept until the process ends; it is never deleted, so no destructor
// runs at exit.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// Commits the next revision on top of s.current. With sequence 1 it builds document 2 and
// transaction tx-2, and the state moves to 2 only if the commit succeeds, so current stays the
// last committed document. Building both values is part of the measured work, as it is in
// Bare::commit.
bool ours_commit() {
  Setup& s = setup();
  bj::value next = timeline_document(s.sequence + 1);
  bj::value tx = make_transaction("vp", "tx-" + std::to_string(s.sequence + 1), s.current, next);
  auto committed = store::commit_video_project_document(
      s.workspace, {"p1", "vp", next, std::nullopt, std::nullopt, std::move(tx)});
  if (!committed) return false;
  s.current = std::move(next);
  ++s.sequence;
  return true;
}

// Puts bytes in place of target in one step. O_EXCL refuses a temporary name that already exists;
// the rename frees that name, so the next commit can use it again.
bool write_synced(const fs::path& temporary, const fs::path& target, const std::string& bytes) {
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // A short write counts as a failure, and the sync is tried only after a full write.
  bool good = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd) == 0;
  // The close stands first in the condition so that the descriptor is released even when the write
  // or sync failed.
  good = (::close(fd) == 0) && good;
  if (!good || ::rename(temporary.c_str(), target.c_str()) != 0) return false;
  // The rename is a change to the folder, so the folder needs its own sync before the new name is
  // sure to last through a crash.
  int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  good = ::fsync(folder) == 0;
  return (::close(folder) == 0) && good;
}

// The same four files of the same commit, their texts made as the store makes them.
class Bare {
 public:
  Bare() : root_(setup().dir.path() / "bare" / "Video" / "vp") {
    fs::create_directories(root_ / "transactions");
    fs::create_directories(root_ / "scripts");
    script_ = make_script_v2("vp", current_);
  }
  // mkdir fails when the directory exists, which makes it a lock: a second holder gets false
  // before anything is written.
  bool commit() {
    const fs::path lock = root_ / ".project.nuvra-video.lock";
    if (::mkdir(lock.c_str(), 0777) != 0) return false;
    bj::value next = timeline_document(sequence_ + 1);
    bj::value tx = make_transaction("vp", "tx-" + std::to_string(sequence_ + 1), current_, next);
    bj::value script = script_;
    // The carried script keeps its content and is only tied to the new revision by id and hash;
    // the bundle is then made from this updated script.
    script.as_object()["revision"] = bj::object{{"revisionId", next.at("revision").at("revisionId")},
                                                {"contentHash", next.at("revision").at("contentHash")}};
    const std::string id = std::string(next.at("revision").at("revisionId").as_string());
    const auto pretty = [](const bj::value& v) {
      return nuvra::json::write(v, nuvra::json::Style::kPretty);
    };
    // The chain stops at the first failure and writes the project document last, so that document
    // names a revision only once its transaction, script and bundle are in place.
    const bool good =
        write_synced(root_ / "transactions" / ".t.tmp", root_ / "transactions" / (id + ".json"),
                     pretty(tx)) &&
        write_synced(root_ / "scripts" / ".s.tmp", root_ / "scripts" / (id + ".video-script.json"),
                     pretty(script)) &&
        write_synced(root_ / "scripts" / ".b.tmp", root_ / "scripts" / (id + ".source-bundle.json"),
                     pretty(make_bundle("vp", script))) &&
        write_synced(root_ / ".d.tmp", root_ / "project.nuvra-video.json", pretty(next));
    ::rmdir(lock.c_str());
    current_ = std::move(next);
    ++sequence_;
    return good;
  }

 private:
  fs::path root_;
  bj::value current_ = timeline_document(1);
  bj::value script_;
  std::uint64_t sequence_ = 1;
};

void BM_VideoProjectCommit(benchmark::State& state) {
  bench_paired::time_checked(state, [&] { return ours_commit(); });
}
// Much of a commit is waiting for syncs, which CPU time would miss, so wall time drives the
// measurement.
BENCHMARK(BM_VideoProjectCommit)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VideoProjectCommitByHand(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the folder and sequence carry on between calls.
  static Bare bare;
  bench_paired::time_checked(state, [&] { return bare.commit(); });
}
BENCHMARK(BM_VideoProjectCommitByHand)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Done first so that the workspace is not created inside a timed call.
  setup();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  // A new instance starts again at sequence 1 in the same folder as the static one; existing
  // directories are accepted and the renames replace files of the same name.
  Bare bare;
  bench_bare::print_overhead("video project commit vs the same files written by hand",
                             bench_paired::paired_ratio([&] { failed |= !ours_commit(); },
                                                        [&] { failed |= !bare.commit(); }, 21,
                                                        std::chrono::milliseconds(100)));
  return failed ? 1 : 0;
}

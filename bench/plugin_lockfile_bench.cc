// One plugin's state changed in a lockfile of 200 records through the store (both locks, the
// strict read, validation, the ordered pretty write, flushed temporary file, rename, folder
// flush) against the same steps written by hand with a lock file, Boost.JSON and POSIX calls,
// side by side in one run.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "paired.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace dp = nuvra::domain::plugins;

// Changes the lifecycle state of one record in a lockfile of 200, once through the store's update
// function and once by hand. setup() fills the lockfile a single time, and both sides then rewrite
// that same file in turn. They draw the new state from one shared toggle, so successive calls ask
// for different values. main tries each side once before any timing and turns a failure in the
// paired run into the exit code.
constexpr int kRecords = 200;

// Only the id and the display name depend on i, as in "acme.plugin-7" and "Acme plugin 7", so the
// records are nearly equal in size.
bj::object record(int i) {
  const std::string id = "acme.plugin-" + std::to_string(i);
  return bj::object{
      {"schemaVersion", 1},
      {"pluginId", id},
      {"displayName", "Acme plugin " + std::to_string(i)},
      {"version", "1.4.2"},
      {"publisherId", "acme"},
      {"publisherDisplayName", "Acme"},
      {"source", "local_directory"},
      {"manifestDigest", "sha256:" + std::string(64, 'a')},
      {"packageDigest", "sha256:" + std::string(64, 'b')},
      {"signatureStatus", "missing"},
      {"lifecycleState", "installed-disabled"},
      {"trustLevel", "community-unreviewed"},
      {"installedAt", "2026-01-01T00:00:00Z"},
      {"updatedAt", "2026-01-01T00:00:00Z"},
      {"permissions",
       bj::array{bj::object{{"id", "net"},
                            {"kind", "network"},
                            {"displayName", "Network"},
                            {"description", "Calls the service"},
                            {"riskLevel", "medium"},
                            {"approvalRequired", false},
                            {"allowedDomains", bj::array{"example.test"}}}}},
      {"routes", bj::array{bj::object{{"id", "r"}, {"capabilityId", "notes.search"}}}},
      {"runtimeCapabilities",
       bj::array{bj::object{{"capabilityId", "srv"},
                            {"capabilityKind", "mcp_server"},
                            {"sourceId", "files"},
                            {"displayName", "Files"},
                            {"activationState", "inactive"},
                            {"riskLevel", "high"},
                            {"metadataJson", bj::object{{"command", "node"}}}}}},
  };
}

// dir is declared first, so the folder exists before the constructor body uses it and is destroyed
// last. The environment is set before the path functions are called and before the store writes
// anything.
struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-plugin-lockfile-bench"};
  fs::path lockfile;
  fs::path lock_path;
  Setup() {
    ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    lockfile = nuvra::runtime::nuvra_runtime::plugin_lockfile_path();
    lock_path = nuvra::runtime::nuvra_runtime::plugin_lock_file_path();
    nuvra::Status filled =
        dp::update_plugin_lockfile_status([](dp::StrictPluginLockfile& l) -> nuvra::Status {
      for (int i = 0; i < kRecords; ++i) {
        bj::object r = record(i);
        l.plugins[std::string(r.at("pluginId").as_string())] = std::move(r);
      }
      return nuvra::ok();
    });
    if (!filled) std::abort();
  }
};

// Built on the first call and kept until exit. main calls it before the timed runs, so filling the
// 200 records is not measured.
Setup& setup() {
  static Setup s;
  return s;
}

bool flip_ = false;
// The first call gives "registered-enabled", the second "installed-disabled", and so on, whichever
// side asks.
const char* next_state() {
  flip_ = !flip_;
  return flip_ ? "registered-enabled" : "installed-disabled";
}

// Does not call setup() itself, so the caller must have done so: until then the environment still
// names the folders the process inherited.
bool ours() {
  const char* state = next_state();
  return static_cast<bool>(
      dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& l) -> nuvra::Status {
        // Record 100 exists only while kRecords is above 100; by_hand relies on the same id.
        l.plugins.at("acme.plugin-100")["lifecycleState"] = state;
        return nuvra::ok();
      }));
}

// The same transaction with nothing of ours: a mutex, flock on the lock file, read, parse,
// change, serialise, write a temporary file, fsync, rename, fsync the folder.
bool by_hand() {
  // Plays the part of the store's lock within the process, while flock covers other processes. It
  // also guards sequence, which can therefore be a plain integer.
  static std::mutex mutex;
  static std::uint64_t sequence = 0;
  const Setup& s = setup();
  const char* state = next_state();
  std::lock_guard guard(mutex);
  // Opened without O_CREAT, so the lock file must already be there; if it is missing, the call
  // returns false.
  const int lock = ::open(s.lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return false;
  bool done = false;
  const int in = ::open(s.lockfile.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    std::string text(static_cast<std::size_t>(fs::file_size(s.lockfile)), '\0');
    // A short read counts as a failure. The text is parsed regardless, but the change goes ahead
    // only if both the read and the parse succeeded.
    const bool read = ::read(in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(in);
    boost::system::error_code ec;
    bj::value doc = bj::parse(text, ec);
    if (read && !ec) {
      doc.at("plugins").at("acme.plugin-100").as_object()["lifecycleState"] = state;
      const std::string out = bj::serialize(doc);
      // The temporary file lies in the lockfile's own folder because rename cannot cross file
      // systems. The sequence gives each write a new name, ending in 0, then 1, which O_EXCL needs
      // in order to create it.
      const fs::path temporary =
          s.lockfile.parent_path() / ("lockfile.tmp.hand." + std::to_string(sequence++));
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // The data is flushed before the rename. Otherwise a crash could leave the lockfile's name
        // on contents that had not reached the disk.
        const bool written = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())
                             && ::fsync(fd) == 0;
        ::close(fd);
        if (written && ::rename(temporary.c_str(), s.lockfile.c_str()) == 0) {
          // Flushing the folder makes the rename itself durable. Only here can done become true,
          // so success means that all earlier steps worked.
          const int folder = ::open(s.lockfile.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
          done = folder >= 0 && ::fsync(folder) == 0;
          if (folder >= 0) ::close(folder);
        }
      }
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return done;
}

void BM_StoreChangesOnePluginOf200(benchmark::State& state) {
  setup();
  bench_paired::time_checked(state, ours);
}
// Wall time is the measure because flushes and lock waits use little processor time.
BENCHMARK(BM_StoreChangesOnePluginOf200)->UseRealTime();

void BM_ByHandChangesOnePluginOf200(benchmark::State& state) {
  setup();
  bench_paired::time_checked(state, by_hand);
}
BENCHMARK(BM_ByHandChangesOnePluginOf200)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setup();
  if (!ours() || !by_hand()) {
    std::fprintf(stderr, "the lockfile change failed\n");
    return 1;
  }
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  // The |= operator does not short-circuit, so each side still does its full work after an earlier
  // failure, and one failure is enough to make the exit code 1.
  bench_bare::print_overhead(
      "one plugin's state in a 200-record lockfile vs by hand",
      bench_paired::paired_ratio([&] { failed |= !ours(); }, [&] { failed |= !by_hand(); }, 15,
                                 std::chrono::milliseconds(200)));
  return failed ? 1 : 0;
}

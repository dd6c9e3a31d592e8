// 200 context memory puts into a store of 1,000 records through head-less nuvra_desktop's
// outside test channel, against the same work by hand: under a lock file, read records.json,
// parse it, replace the record, sort by "updatedAt", serialise, write, flush and rename.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "desktop_process.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "paired.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cm = nuvra::domain::context_memory;

constexpr int kRecords = 1000;
constexpr int kPuts = 200;

std::string record_id(int i) { return "ctxmem-bench-" + std::to_string(i); }

bj::object put_input(int i) {
  return bj::object{{"id", record_id(i)},
                    {"primaryNamespace", "project:bench"},
                    {"recordKind", "project_fact"},
                    {"title", "fact " + std::to_string(i)},
                    {"summary", "The bench project keeps fact number " + std::to_string(i)}};
}

// The store of 1,000 records, written through the store itself.
void seed(const fs::path& records) {
  const auto store = cm::unscoped_context_memory_store(records);
  cm::ContextMemoryStoreFile doc;
  for (int i = 0; i < kRecords; ++i) {
    auto in = nuvra::from_json_value<cm::NuvraContextMemoryPutInput>(put_input(i));
    auto r = cm::put_memory_record(store, *in);
    if (!r) std::abort();
  }
}

// The desktop's puts, each of which must succeed.
class Desktop {
 public:
  explicit Desktop(const fs::path& dir) : process_(dir, NUVRA_DESKTOP_PATH) {}
  void put(int i) {
    if (!process_.call("context_memory_put", bj::object{{"input", put_input(i)}})) {
      std::fprintf(stderr, "put %d failed\n", i);
      std::abort();
    }
  }

 private:
  nuvra_bench::DesktopProcess process_;
};

// One put by hand: the file's read-modify-write with nothing of the store's rules. With
// `sync_folder` the folder is flushed after the rename too, as the store does so that a crash
// never leaves the old name pointing nowhere.
void put_by_hand(const fs::path& records, int i, bool sync_folder) {
  auto lock = nuvra::storage::wait_lock_file(nuvra::storage::lock_path_beside(records));
  if (!lock) std::abort();
  auto text = nuvra::storage::read_file_if_exists(records);
  if (!text || !*text) std::abort();
  bj::value doc = bj::parse(**text);
  bj::array& list = doc.as_object()["records"].as_array();
  const std::string id = record_id(i);
  const std::string at = nuvra::format_rfc3339(nuvra::now());
  for (bj::value& r : list) {
    if (r.at("id").as_string() != id) continue;
    r.as_object()["summary"] = put_input(i).at("summary");
    r.as_object()["updatedAt"] = at;
  }
  std::stable_sort(list.begin(), list.end(), [](const bj::value& a, const bj::value& b) {
    return a.at("updatedAt").as_string() > b.at("updatedAt").as_string();
  });
  const std::string bytes = nuvra::json::write(doc, nuvra::json::Style::kPretty);
  fs::path staging = records;
  staging += ".hand.tmp";
  if (!nuvra::storage::write_file_synced(staging, bytes)) std::abort();
  fs::rename(staging, records);
  if (sync_folder) {
    const int fd = ::open(records.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  static nuvra_bench::BenchDir dir("nuvra-context-memory-bench");
  setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  // Its own stand-in root: under HOME the desktop's single-instance socket path is too long
  // for a Unix socket once TMPDIR is a suite's.
  setenv("NUVRA_STANDIN_ROOT", (dir.path() / "standin").c_str(), 1);
  setenv("NUVRA_LOG", "off", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  const fs::path records = cm::context_memory_records_path();
  seed(records);
  const fs::path hand = dir.path() / "hand" / "records.json";
  fs::create_directories(hand.parent_path());
  fs::copy_file(records, hand, fs::copy_options::overwrite_existing);
  Desktop desktop(dir.path());
  int next = 0;
  int next_hand = 0;
  auto ours = [&] {
    for (int n = 0; n < kPuts; ++n) desktop.put(next++ % kRecords);
  };
  auto by_hand = [&] {
    for (int n = 0; n < kPuts; ++n) put_by_hand(hand, next_hand++ % kRecords, false);
  };
  auto by_hand_flushed = [&] {
    for (int n = 0; n < kPuts; ++n) put_by_hand(hand, next_hand++ % kRecords, true);
  };
  // 200 puts take seconds: one call of ours a round. The store stays at 1,000 records, since
  // every put replaces one, so no round needs a reset.
  auto nothing = [] {};
  bench_paired::print_ratio("200 context_memory_put calls on the test channel vs by hand",
                            bench_paired::paired_ratio_each(ours, by_hand, nothing));
  bench_paired::print_ratio(
      "200 context_memory_put calls on the test channel vs by hand with the folder flushed",
      bench_paired::paired_ratio_each(ours, by_hand_flushed, nothing));
  return 0;
}

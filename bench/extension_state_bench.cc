// One change of the browser extension's bridge state (a blocked domain added or removed in a
// state of 200 grants) through the bridge's locked update (process lock, lock file, strict
// read, typed parse, normalised settings, ordered pretty write, flushed temporary file, rename,
// folder flush)
// against the same steps written by hand with a lock file, Boost.JSON and POSIX calls, side by
// side in one run; then the same pair over a state grown past 1 MiB.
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
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/domain_grants.h"
#include "paired.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace bx = nuvra::domain::browser_extension;

constexpr int kGrants = 200;

struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-extension-state-bench"};
  fs::path state;
  fs::path lock;
  Setup() {
    ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    state = bx::extension_state_file_path();
    lock = state.parent_path() / "state.lock";
    for (int i = 0; i < kGrants; ++i) {
      if (!bx::allow_browser_extension_domain("site" + std::to_string(i) + ".example",
                                              std::string("current_page_read"))) {
        std::abort();
      }
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

bool flip_ours_ = false;
bool ours() {
  flip_ours_ = !flip_ours_;
  return flip_ours_ ? static_cast<bool>(bx::add_browser_extension_blocked_domain("ours.test"))
                    : static_cast<bool>(bx::remove_browser_extension_blocked_domain("ours.test"));
}

// The same change with nothing of ours: a mutex, flock on the lock file, read, parse, change
// the list, serialise, write a temporary file, fsync, rename, fsync the folder.
bool flip_hand_ = false;
bool by_hand() {
  static std::mutex mutex;
  const Setup& s = setup();
  flip_hand_ = !flip_hand_;
  std::lock_guard guard(mutex);
  const int lock = ::open(s.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return false;
  bool done = false;
  const int in = ::open(s.state.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    std::string text(static_cast<std::size_t>(fs::file_size(s.state)), '\0');
    const bool read = ::read(in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(in);
    boost::system::error_code ec;
    bj::value doc = bj::parse(text, ec);
    if (read && !ec) {
      bj::object& settings = doc.as_object()["desktopSettings"].emplace_object();
      bj::array& list = settings["blockedDomains"].emplace_array();
      if (flip_hand_) list.emplace_back("hand.test");
      const std::string out = bj::serialize(doc);
      const fs::path temporary = s.state.parent_path() / "state.json.hand.tmp";
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const bool written =
            ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
            ::fsync(fd) == 0;
        ::close(fd);
        if (written && ::rename(temporary.c_str(), s.state.c_str()) == 0) {
          const int folder = ::open(s.state.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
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

void BM_BridgeUpdateOfAStateWith200Grants(benchmark::State& state) {
  setup();
  bench_paired::time_checked(state, ours);
}
BENCHMARK(BM_BridgeUpdateOfAStateWith200Grants)->UseRealTime();

void BM_ByHandUpdateOfAStateWith200Grants(benchmark::State& state) {
  setup();
  bench_paired::time_checked(state, by_hand);
}
BENCHMARK(BM_ByHandUpdateOfAStateWith200Grants)->UseRealTime();

// Grows the stored state past 1 MiB with more grants, through the bridge's own update.
bool grow_to_one_mebibyte() {
  auto grown = bx::with_extension_state_lock([](bx::ExtensionBridgeState& state) {
    const bx::DomainGrant model = state.grants.front();
    for (int i = static_cast<int>(state.grants.size());
         nuvra::to_json_text(state.grants).size() < (std::size_t{1} << 20); ++i) {
      bx::DomainGrant grant = model;
      grant.id = "grant-" + std::to_string(i);
      grant.domain = "site" + std::to_string(i) + ".example";
      state.grants.push_back(std::move(grant));
    }
    return nuvra::ok();
  });
  return grown && fs::file_size(setup().state) >= (std::size_t{1} << 20);
}

}  // namespace

int main(int argc, char** argv) {
  setup();
  if (!ours() || !by_hand()) {
    std::fprintf(stderr, "the bridge state change failed\n");
    return 1;
  }
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  bench_bare::print_overhead(
      "one bridge state change with 200 grants vs by hand",
      bench_paired::paired_ratio([&] { failed |= !ours(); }, [&] { failed |= !by_hand(); }, 15,
                                 std::chrono::milliseconds(200)));
  if (!grow_to_one_mebibyte()) {
    std::fprintf(stderr, "the bridge state did not grow to 1 MiB\n");
    return 1;
  }
  bench_bare::print_overhead(
      "one rewrite of a 1 MiB bridge state vs by hand",
      bench_paired::paired_ratio([&] { failed |= !ours(); }, [&] { failed |= !by_hand(); }, 15,
                                 std::chrono::milliseconds(500)));
  return failed ? 1 : 0;
}

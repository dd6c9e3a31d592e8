// The job history journal: pages, their order and bounds, saving twice, rebuilding from the
// job files, and what a listing refuses or passes over.
#include "storage/job_history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A job file is {"jobId", "queuedAt", "stream"}; its entry is {"id"}.
std::optional<JobHistorySummary> summarize(std::string_view text) {
  // The error_code overload reports malformed text through ec instead of throwing, so a file such
  // as "{oops" gives no summary. Only jobId is probed first: at() throws when queuedAt or stream
  // is missing.
  boost::system::error_code ec;
  auto parsed = bj::parse(text, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const auto& o = parsed.as_object();
  if (!o.contains("jobId")) return std::nullopt;
  return JobHistorySummary{bj::object{{"id", o.at("jobId")}},
                           {std::string(o.at("queuedAt").as_string()),
                            std::string(o.at("jobId").as_string())},
                           std::string(o.at("stream").as_string())};
}

// The fixture does not create dir() up front, which the missing-directory test depends on. Jobs go
// in through record_job_history and come back as ids in listing order, so the tests compare plain
// strings.
class JobHistoryTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path dir() const { return temp_path() / "jobs"; }
  // The entry is derived from the same text that is saved, so file and journal agree. The strings
  // are pasted into JSON unescaped and the summary is dereferenced unchecked, so they must not
  // hold quotes or backslashes.
  void save(const std::string& id, const std::string& queued, const std::string& stream = "") {
    const std::string text = fmt::format(R"({{"jobId":"{}","queuedAt":"{}","stream":"{}"}})", id,
                                         queued, stream);
    ASSERT_TRUE(record_job_history(dir() / (id + ".json"), text, *summarize(text)));
  }
  // A failed listing is recorded as a test failure here, so the empty result it then returns
  // cannot pass for an empty page.
  std::vector<std::string> page(JobHistoryPage p, std::string_view stream = "") {
    auto listed = list_job_history(dir(), stream, p, summarize);
    EXPECT_TRUE(listed) << listed.error().text();
    std::vector<std::string> ids;
    if (listed)
      for (const bj::value& e : *listed) ids.emplace_back(e.at("id").as_string());
    return ids;
  }
};

TEST_F(JobHistoryTest, PageSizesAndTheirBounds) {
  // Zero padding makes byte order match time order. The last job, i = 119, is queued at 00:01:59
  // and is therefore the newest.
  for (int i = 0; i < 120; ++i) save(fmt::format("j{:03}", i), fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60));
  const struct {
    std::optional<std::uint64_t> limit;
    // No limit gives 20, 0 is raised to 1, 500 is lowered to 100 and 7 is kept. With 120 jobs
    // saved, the 100 comes from the bound and not from running out of entries.
    std::size_t size;
  } cases[] = {{std::nullopt, 20}, {0, 1}, {500, 100}, {7, 7}};
  for (const auto& c : cases) {
    JobHistoryPage p;
    if (c.limit) p.limit = Usize{*c.limit};
    const auto ids = page(p);
    ASSERT_EQ(ids.size(), c.size);
    EXPECT_EQ(ids.front(), "j119");
  }
}

TEST_F(JobHistoryTest, PagesFollowEachOtherWithoutRepeatingTheBoundary) {
  for (int i = 0; i < 5; ++i) save("j" + std::to_string(i), "2026-01-0" + std::to_string(i + 1));
  // Two jobs of one queue time both appear, ordered by the digest of their ids.
  save("a", "2026-01-09");
  save("b", "2026-01-09");
  save("b", "2026-01-09");  // saved again: still one entry
  // Equal queue times give entry names with the same hex prefix, so the digest of the id decides.
  // Newest first means the larger name first, hence the greater-than.
  const bool a_first = sha256_hex_of_bytes("a") > sha256_hex_of_bytes("b");
  JobHistoryPage first;
  first.limit = Usize{3};
  EXPECT_EQ(page(first), (std::vector<std::string>{a_first ? "a" : "b", a_first ? "b" : "a", "j4"}));
  JobHistoryPage next;
  next.limit = Usize{3};
  // j4 ended the previous page, and the cursor excludes it, so this page starts at j3. The limit
  // of 3 leaves j0 out.
  next.before = JobHistoryCursor{"2026-01-05", "j4"};
  EXPECT_EQ(page(next), (std::vector<std::string>{"j3", "j2", "j1"}));
  // Streams are apart.
  save("other", "2026-02-01", "render:p1");
  EXPECT_EQ(page({}, "render:p1"), (std::vector<std::string>{"other"}));
}

TEST_F(JobHistoryTest, AMissingMarkerRebuildsFromTheJobFiles) {
  save("j1", "2026-01-01");
  save("j2", "2026-01-02");
  EXPECT_EQ(page({}), (std::vector<std::string>{"j2", "j1"}));  // first listing builds it
  ASSERT_TRUE(fs::exists(job_history_root(dir()) / "ready"));
  // Both files are written directly, without record_job_history, so the journal knows nothing of
  // them until the marker is gone and the job files are read again.
  nuvra::testing::write_file(dir() / "broken.json", "{oops");
  nuvra::testing::write_file(dir() / "j3.json",
                             R"({"jobId":"j3","queuedAt":"2026-01-03","stream":""})");
  fs::remove(job_history_root(dir()) / "ready");
  // The corrupt job file is simply missing from the history.
  EXPECT_EQ(page({}), (std::vector<std::string>{"j3", "j2", "j1"}));
}

TEST_F(JobHistoryTest, LeftoversArePassedOverButACorruptEntryFails) {
  save("j1", "2026-01-01");
  (void)page({});
  // A stream's folder is named by the digest of its key. The listing before this has made sure of
  // the marker, so the files added next meet a finished journal and not a rebuild.
  const fs::path stream = job_history_root(dir()) / sha256_hex_of_bytes("");
  nuvra::testing::write_file(stream / "leftover.tmp", "x");
  EXPECT_EQ(page({}), (std::vector<std::string>{"j1"}));
  // The .json suffix makes this an entry, unlike leftover.tmp, and an unreadable entry fails the
  // whole listing.
  nuvra::testing::write_file(stream / "zz.json", "{oops");
  EXPECT_FALSE(list_job_history(dir(), "", {}, summarize));
}

TEST_F(JobHistoryTest, AMissingDirectoryListsNothingAndCreatesNothing) {
  EXPECT_TRUE(page({}).empty());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(record_job_history("bare.json", "{}", {}).error().text(), "Job path has no parent");
}

TEST_F(JobHistoryTest, AnEntryIsFiledUnderItsStreamDigestAndItsCursorName) {
  struct Case {
    JobHistoryCursor cursor;
    std::string name;
  };
  // The bytes of "ab" are 61 and 62, giving "6162"; an empty queue time leaves nothing before the
  // dash.
  const std::vector<Case> cases = {
      {{"ab", "job-1"}, "6162-" + sha256_hex_of_bytes("job-1") + ".json"},
      {{"", "job-1"}, "-" + sha256_hex_of_bytes("job-1") + ".json"},
      {{"2026-01-02T03:04:05Z", ""},
       "323032362d30312d30325430333a30343a30355a-" + sha256_hex_of_bytes("") + ".json"},
  };
  const fs::path root = temp_path() / "not" / "yet" / "there";
  const std::string stream = R"(["p","vp",null,null])";
  for (const Case& c : cases) {
    EXPECT_EQ(job_history_entry_name(c.cursor), c.name) << c.cursor.queued_at;
    const fs::path path = root / sha256_hex_of_bytes(stream) / c.name;
    ASSERT_TRUE(append_job_history_entry(root, stream, c.cursor,
                                         boost::json::parse(R"({"b":1,"a":[2]})")));
    // Compact, and a value's keys in byte order.
    EXPECT_EQ(testing::read_file(path), R"({"a":[2],"b":1})");
    // Written again, the entry is replaced, and nothing is left beside it.
    ASSERT_TRUE(append_job_history_entry(root, stream, c.cursor, boost::json::parse("{}")));
    EXPECT_EQ(testing::read_file(path), "{}");
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(root / sha256_hex_of_bytes(stream))) {
    (void)e;
    ++files;
  }
  // Each case was written twice, yet there is one file per case.
  EXPECT_EQ(files, cases.size());
}

}  // namespace
}  // namespace nuvra::storage

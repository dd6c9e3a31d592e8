// Tests for the cache store: windows, replacement, leases between instances, namespaces,
// materialize paths, damaged indexes, concurrent commits and clean-up passes.
#include "storage/cache_store.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

using ::testing::HasSubstr;

// Base time in seconds handed to the store as `now`; expected expiries and boundaries below are
// written as offsets from it, so results don't depend on the day the tests run.
constexpr std::int64_t kT0 = 1'700'000'000;
const std::vector<std::string> kNoTags;

// The windows of this namespace, 43200 s fresh and 604800 s stale, are the ones the time
// arithmetic below relies on. Varying only the argument gives separate entries within one
// namespace and scope.
CacheKey market_key(std::string key = "mcp-market-v1") {
  return {"catalogs.mcp_market", std::move(key), "local-default"};
}

using testing::read_file;
using testing::write_file;

// The error code overload makes a folder that can't be opened yield an empty list instead of an
// exception, so an "is empty" check also passes when the folder does not exist. Subfolders are not
// searched.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    out.push_back(entry.path());
  }
  return out;
}

class CacheStoreTest : public testing::TestEnvironment {
 protected:
  // Two calls with the same `sub` and different instances give two stores on one database, which
  // stands in for two processes. Different `sub` values give stores that share nothing on disk.
  std::unique_ptr<CacheStore> open_store(std::string instance = "instance-a",
                                         std::string sub = "cache") {
    // A failed open is recorded with EXPECT and turned into null, because gtest's ASSERT macros
    // can't be used in a function that returns a value.
    auto store = CacheStore::open(temp_path() / sub, std::move(instance));
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
    return store ? std::move(*store) : nullptr;
  }
};

// Lookups are counted in memory; every count must reach the table by the next commit or when
// the store closes, whichever comes first.
TEST_F(CacheStoreTest, LookupCountsReachTheTableByTheNextCommitOrTheClose) {
  // Reads the table through a connection of its own, so counts still held in the store's memory
  // don't show. A namespace without a row gives "none", which can't be confused with "0/0/0".
  auto counts = [](const std::filesystem::path& db) {
    auto c = open_configured_database(db);
    EXPECT_TRUE(c);
    auto s = c->prepare(
        "SELECT fresh_hits || '/' || stale_hits || '/' || misses FROM cache_namespace_stats "
        "WHERE namespace = ?1");
    EXPECT_TRUE(s && s->bind_text(1, market_key().ns));
    auto r = s->step();
    return r && *r == StepResult::kRow ? s->column_text(0) : std::string("none");
  };
  // Declared outside the block because the path is needed again after the store has been
  // destroyed.
  std::filesystem::path db;
  {
    auto store = open_store();
    db = store->database_path();
    ASSERT_TRUE(store->commit(market_key(), "payload", kNoTags, kT0));
    // Three fresh hits on the committed key and one miss on an unknown key land in the same row,
    // as statistics are kept per namespace and not per key.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->lookup(market_key(), kT0 + 1));
    ASSERT_TRUE(store->lookup(market_key("other-key"), kT0));
    // This commit has to write whatever is still pending. Checking only after it keeps the test
    // independent of an earlier write triggered by elapsed time.
    ASSERT_TRUE(store->commit(market_key(), "payload 2", kNoTags, kT0));
    EXPECT_EQ(counts(db), "3/0/1");
    // No commit follows, so the closing brace, which runs the destructor, is the last chance for
    // this hit to reach the table: 3 fresh hits become 4.
    ASSERT_TRUE(store->lookup(market_key(), kT0 + 1));
  }
  EXPECT_EQ(counts(db), "4/0/1");
}

TEST_F(CacheStoreTest, LookupAroundTheWindowBoundaries) {
  // catalogs.mcp_market: fresh 43,200 s, stale 604,800 s, both from the commit.
  struct Case {
    // Seconds added to the commit time for the lookup; a negative value is a clock that runs
    // behind the one used for the commit.
    std::int64_t offset;
    CacheFreshness want;
  };
  // Both limits are inclusive: second 43200 is still fresh and 43201 is stale, second 604800 is
  // still stale and 604801 is a miss. A lookup 5 s before the commit counts as fresh.
  const Case cases[] = {
      {0, CacheFreshness::kFresh},     {43200, CacheFreshness::kFresh},
      {43201, CacheFreshness::kStale}, {604800, CacheFreshness::kStale},
      {604801, CacheFreshness::kMiss}, {-5, CacheFreshness::kFresh},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // A folder per case, because a lookup past the stale window deletes the entry and would
    // otherwise influence later cases.
    auto store = open_store("a", "case" + std::to_string(n++));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->commit(market_key(), "payload", kNoTags, kT0));
    auto found = cache_lookup(*store, market_key(), kT0 + c.offset);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->freshness, c.want);
    // A stale entry still hands out its content, so the caller must look at the freshness to tell
    // it from a fresh one; a miss carries no bytes.
    EXPECT_EQ(found->bytes, c.want == CacheFreshness::kMiss ? "" : "payload");
  }
}

TEST_F(CacheStoreTest, EntryPastItsStaleWindowIsRemoved) {
  auto store = open_store();
  ASSERT_TRUE(store->commit(market_key(), "payload", kNoTags, kT0));
  // One second past the 604800 s stale window. The lookup itself does the removal, with no
  // clean-up pass needed.
  auto past = store->lookup(market_key(), kT0 + 604801);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->freshness, CacheFreshness::kMiss);
  // Gone for good: not even an earlier clock finds it, and its blob is deleted.
  auto again = store->lookup(market_key(), kT0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->freshness, CacheFreshness::kMiss);
  EXPECT_TRUE(files_in(store->blobs_dir()).empty());
  EXPECT_EQ(store->entry_count().value(), 0u);
}

TEST_F(CacheStoreTest, CommitReplacesTheEntryAndItsBlob) {
  auto store = open_store();
  ASSERT_TRUE(store->commit(market_key(), "first", kNoTags, kT0));
  ASSERT_TRUE(store->commit(market_key(), "second, longer", kNoTags, kT0 + 100));
  // The last fresh second of the second commit. Measured from the first commit it would be second
  // 43300, already stale, so a fresh result proves that the expiry was moved.
  auto found = store->lookup(market_key(), kT0 + 100 + 43200);
  ASSERT_TRUE(found);
  // The windows restart from the second commit.
  EXPECT_EQ(found->freshness, CacheFreshness::kFresh);
  EXPECT_EQ(found->bytes, "second, longer");
  EXPECT_EQ(store->entry_count().value(), 1u);
  // The replaced content must be deleted by the commit itself; no clean-up pass runs here.
  EXPECT_EQ(files_in(store->blobs_dir()).size(), 1u);
}

TEST_F(CacheStoreTest, ScopeAndKeySeparateEntries) {
  auto store = open_store();
  // Same namespace and key text, different scope: one tenant must not read or overwrite what
  // another has stored.
  CacheKey other_scope = market_key();
  other_scope.scope = "tenant-2";
  ASSERT_TRUE(store->commit(market_key(), "local", kNoTags, kT0));
  ASSERT_TRUE(store->commit(other_scope, "tenant", kNoTags, kT0));
  ASSERT_TRUE(store->commit(market_key("other-key"), "other", kNoTags, kT0));
  EXPECT_EQ(store->lookup(market_key(), kT0)->bytes, "local");
  EXPECT_EQ(store->lookup(other_scope, kT0)->bytes, "tenant");
  EXPECT_EQ(store->lookup(market_key("other-key"), kT0)->bytes, "other");
  // The scope is part of the hashed text, so the same key text in two scopes has two identities in
  // the index.
  EXPECT_NE(cache_key_hash(market_key()), cache_key_hash(other_scope));
  // The separator keeps ("a", "bc") and ("ab", "c") apart.
  EXPECT_NE(cache_key_hash({"n", "bc", "a"}), cache_key_hash({"n", "c", "ab"}));
}

// Both stores use the same folder, so they compete for the same lease row; only the instance id
// tells them apart.
TEST_F(CacheStoreTest, LeaseBetweenTwoProcessInstances) {
  auto a = open_store("instance-a");
  auto b = open_store("instance-b");
  ASSERT_TRUE(a && b);
  // Instance a now holds the lease until kT0 + 300, so b is turned away at kT0 + 10 with a plain
  // false, not an error.
  EXPECT_EQ(acquire_cache_lease(*a, market_key(), kT0, 300).value(), true);
  EXPECT_EQ(acquire_cache_lease(*b, market_key(), kT0 + 10, 300).value(), false);
  // Renewal by the holder moves the expiry to now + length.
  EXPECT_EQ(acquire_cache_lease(*a, market_key(), kT0 + 200, 300).value(), true);
  // The first expiry, kT0 + 300, has passed by now. The refusal therefore shows that the renewal
  // at kT0 + 200 moved it to kT0 + 500.
  EXPECT_EQ(acquire_cache_lease(*b, market_key(), kT0 + 400, 300).value(), false);
  // Expiry (expires_at not after now) lets the other instance in.
  EXPECT_EQ(acquire_cache_lease(*b, market_key(), kT0 + 500, 300).value(), true);
  // Having held the lease before gives no priority: b took it at kT0 + 500 and keeps it until kT0
  // + 800.
  EXPECT_EQ(acquire_cache_lease(*a, market_key(), kT0 + 501, 300).value(), false);
  // Leases are per key.
  EXPECT_EQ(acquire_cache_lease(*a, market_key("other"), kT0 + 501, 300).value(), true);
}

TEST_F(CacheStoreTest, CommitReleasesOnlyItsOwnLease) {
  auto a = open_store("instance-a");
  auto b = open_store("instance-b");
  ASSERT_TRUE(acquire_cache_lease(*a, market_key(), kT0, 300).value());
  // A commit by the instance that does not hold the lease leaves it in place.
  ASSERT_TRUE(b->commit(market_key(), "from b", kNoTags, kT0 + 1));
  // Instance a's lease runs until kT0 + 300, so b is still refused although its own commit
  // succeeded.
  EXPECT_FALSE(acquire_cache_lease(*b, market_key(), kT0 + 2, 300).value());
  // The holder's commit gives the lease up early. Success for b at kT0 + 4, long before the
  // expiry, can only come from that release.
  ASSERT_TRUE(a->commit(market_key(), "from a", kNoTags, kT0 + 3));
  EXPECT_TRUE(acquire_cache_lease(*b, market_key(), kT0 + 4, 300).value());
}

TEST_F(CacheStoreTest, LeaseLengthSaturatesAndNegativeIsRefused) {
  auto a = open_store("instance-a");
  auto b = open_store("instance-b");
  ASSERT_TRUE(
      a->acquire_lease(market_key(), kT0, std::numeric_limits<std::int64_t>::max()).value());
  // kT0 plus the largest int64 does not fit, so the expiry is held at the maximum. At one second
  // before the maximum the lease is still valid; a sum that wrapped to a negative value would look
  // long expired and let b in.
  EXPECT_FALSE(
      b->acquire_lease(market_key(), std::numeric_limits<std::int64_t>::max() - 1, 1).value());
  // Uses a key that has no lease yet, so the length is the only reason for refusal. It is reported
  // as an error, since false would mean that another instance holds the lease.
  auto negative = a->acquire_lease(market_key("x"), kT0, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), "invalid cache lease length -1");
}

// The cache database's lease and entry rows as other stores read them: the lease holder's
// process id and instance with its expiry, and each entry's fresh and stale limits.
TEST_F(CacheStoreTest, LeasesAndEntriesKeepTheirHolderAndLimitsInTheirColumns) {
  auto store = open_store();
  ASSERT_TRUE(store->acquire_lease(market_key(), kT0, 300).value());
  // Goes around the store and reads the stored columns directly, because their names and meaning
  // are what other readers depend on.
  auto raw = Connection::open(store->database_path());
  ASSERT_TRUE(raw) << raw.error().text();
  {
    // Scoped: a statement left open would hold its read snapshot past the commit below.
    auto lease = raw->prepare(
        "SELECT namespace, length(key_hash) > 0, owner_pid, process_instance_id, expires_at "
        "FROM cache_leases");
    ASSERT_TRUE(lease) << lease.error().text();
    ASSERT_EQ(lease->step().value(), StepResult::kRow);
    EXPECT_EQ(lease->column_text(0), "catalogs.mcp_market");
    EXPECT_EQ(lease->column_int64(1), 1);
    // The lease records the operating system's process id as well as the instance id, so two
    // stores in one process share the first and differ in the second.
    EXPECT_EQ(lease->column_int64(2), static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(lease->column_text(3), "instance-a");
    EXPECT_EQ(lease->column_int64(4), kT0 + 300);
  }

  ASSERT_TRUE(store->commit(market_key(), "bytes", kNoTags, kT0));
  // Prepared only after the commit, so the statement sees the row just written through the store's
  // own connection.
  auto entry = raw->prepare("SELECT expires_at, stale_expires_at FROM cache_entries");
  ASSERT_TRUE(entry) << entry.error().text();
  ASSERT_EQ(entry->step().value(), StepResult::kRow);
  EXPECT_EQ(entry->column_int64(0), kT0 + 43200);
  // Both limits count from the commit. The stale limit is kT0 + 604800, not the fresh limit plus
  // another 604800.
  EXPECT_EQ(entry->column_int64(1), kT0 + 604800);
}

TEST_F(CacheStoreTest, UnregisteredNamespaceFailsEveryOperation) {
  auto store = open_store();
  // Only the namespace is wrong, so each operation must fail on that and give the identical text.
  CacheKey key{"catalogs.unknown", "k", "local-default"};
  const std::string want = "unregistered cache namespace catalogs.unknown";
  std::vector<std::string> errors;
  errors.push_back(store->lookup(key, kT0).error().text());
  errors.push_back(store->commit(key, "x", kNoTags, kT0).error().text());
  errors.push_back(store->acquire_lease(key, kT0, 300).error().text());
  errors.push_back(store->materialize(key, temp_path() / "out", kT0).error().text());
  // The source file does not exist either. Getting the namespace error shows that the namespace is
  // checked before a missing source is reported.
  errors.push_back(store->put(key, temp_path() / "in", kNoTags, kT0).error().text());
  errors.push_back(materialize_cache_file(key, "owner", "cache.json").error().text());
  for (const std::string& error : errors) EXPECT_EQ(error, want);
  // An empty name is treated like any other unknown one, which leaves the message ending in a
  // space.
  EXPECT_EQ(cache_namespace_policy("").error().text(), "unregistered cache namespace ");
}

TEST_F(CacheStoreTest, NamespaceTableHoldsTheRowsCallersUse) {
  for (std::string_view ns :
       {"catalogs.mcp_market", "catalogs.skills_market", "catalogs.mcp_registry_github",
        "media.derivatives", "operations.documents"}) {
    auto policy = cache_namespace_policy(ns);
    ASSERT_TRUE(policy) << ns;
    EXPECT_GT(policy->fresh_seconds, 0);
    // Both windows start at the commit, so a stale window shorter than the fresh one would end
    // while the entry still counted as fresh. Equal values are allowed and mean that there is no
    // stale phase.
    EXPECT_GE(policy->stale_seconds, policy->fresh_seconds);
  }
  // The exact numbers are pinned here because the window, lease and clean-up tests use them as
  // literals; changing this row means changing those tests too.
  auto market = cache_namespace_policy("catalogs.mcp_market").value();
  EXPECT_EQ(market.owner, "capability-library");
  EXPECT_EQ(market.fresh_seconds, 43200);
  EXPECT_EQ(market.stale_seconds, 604800);
}

TEST_F(CacheStoreTest, MaterializeCacheFileRefusesUnsafeSegments) {
  CacheKey key{"operations.documents", "document-index-v1", "local-default"};
  struct Case {
    std::string owner;
    std::string file;
    std::string error;
  };
  // Each row has one bad segment and one good one, so the error text shows which was refused. A
  // backslash is refused as well, although POSIX allows it in a file name, and so is a name made
  // of blanks.
  const Case cases[] = {
      {"", "cache.json", "invalid cache owner path segment"},
      {"  ", "cache.json", "invalid cache owner path segment"},
      {".", "cache.json", "invalid cache owner path segment"},
      {"..", "cache.json", "invalid cache owner path segment"},
      {"a/b", "cache.json", "invalid cache owner path segment"},
      {"a\\b", "cache.json", "invalid cache owner path segment"},
      {"owner", "", "invalid cache file name path segment"},
      {"owner", "..", "invalid cache file name path segment"},
      {"owner", "../escape.json", "invalid cache file name path segment"},
      {"owner", "sub\\cache.json", "invalid cache file name path segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " | " + c.file);
    auto path = materialize_cache_file(key, c.owner, c.file);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), c.error);
  }
  auto path = materialize_cache_file(key, "operations-document-index", "cache.json");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(path->filename(), "cache.json");
  EXPECT_EQ(path->parent_path().filename(), cache_key_hash(key));
  // Four steps up from the file: key hash folder, owner folder, "materialized", then the cache
  // folder itself.
  EXPECT_EQ(path->parent_path().parent_path().parent_path().parent_path(), data_dir() / "cache");
  // Building the path must not touch the disk; even the data directory is still absent after a
  // successful call.
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(CacheStoreTest, MaterializeAndPutRoundTripThroughFiles) {
  auto store = open_store();
  CacheKey key{"operations.documents", "document-index-v1", "local-default"};
  std::filesystem::path source = temp_path() / "cache.json";
  write_file(source, "{\"items\":[]}");
  const std::vector<std::string> tags = {"operations-document-index"};
  ASSERT_TRUE(cache_put(*store, key, source, tags, kT0));

  // Neither "out" nor "nested" exists yet, so materialize has to create the parent folders as well
  // as the file.
  std::filesystem::path destination = temp_path() / "out" / "nested" / "cache.json";
  auto fresh = cache_materialize(*store, key, destination, kT0 + 1);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, CacheFreshness::kFresh);
  EXPECT_EQ(read_file(destination), "{\"items\":[]}");

  // Nothing was stored under this key. A miss is a successful result, and it must not leave an
  // empty or partial file for a caller to mistake for content.
  std::filesystem::path missing = temp_path() / "out" / "miss.json";
  auto miss = cache_materialize(*store, market_key(), missing, kT0);
  ASSERT_TRUE(miss);
  EXPECT_EQ(*miss, CacheFreshness::kMiss);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(CacheStoreTest, PutFromMissingFileFailsAndStoresNothing) {
  auto store = open_store();
  auto put = store->put(market_key(), temp_path() / "absent.bin", kNoTags, kT0);
  ASSERT_FALSE(put);
  // The error has to name the source path, so that the caller can tell which file could not be
  // read.
  EXPECT_THAT(put.error().text(), HasSubstr("absent.bin"));
  EXPECT_EQ(store->entry_count().value(), 0u);
  // A put that fails must leave neither a row without content nor a blob without a row.
  EXPECT_TRUE(files_in(store->blobs_dir()).empty());
}

TEST_F(CacheStoreTest, MissingOrShortBlobIsAMissAndDropsTheRow) {
  struct Case {
    const char* name;
    bool remove;
  };
  // The same outcome is expected for a blob that is gone and for one that is present but no longer
  // matches the recorded size.
  for (const Case c : {Case{"removed", true}, Case{"truncated", false}}) {
    SCOPED_TRACE(c.name);
    auto store = open_store("a", c.name);
    ASSERT_TRUE(store->commit(market_key(), "payload bytes", kNoTags, kT0));
    auto blobs = files_in(store->blobs_dir());
    ASSERT_EQ(blobs.size(), 1u);
    if (c.remove) {
      std::filesystem::remove(blobs[0]);
    } else {
      // Cuts the content from 13 bytes to 3 while the row still says 13. Returning "pay" would
      // pass damaged content off as a hit.
      write_file(blobs[0], "pay");
    }
    auto found = store->lookup(market_key(), kT0);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->freshness, CacheFreshness::kMiss);
    // The row is dropped along with the miss, so the index no longer claims an entry it can't
    // deliver.
    EXPECT_EQ(store->entry_count().value(), 0u);
  }
}

TEST_F(CacheStoreTest, IndexRowNamingAPathOutsideTheBlobsIsNeverFollowed) {
  auto store = open_store();
  ASSERT_TRUE(store->commit(market_key(), "payload", kNoTags, kT0));
  // Placed so that "../../secret.txt", taken from the "cache/blobs" folder, leads exactly here.
  write_file(temp_path() / "secret.txt", "secret");
  {
    auto raw = Connection::open(store->database_path());
    ASSERT_TRUE(raw);
    // The size is set to 6, the length of "secret", so a size check alone would accept the file;
    // the blob name itself has to be refused.
    ASSERT_TRUE(
        raw->exec("UPDATE cache_entries SET blob_name = '../../secret.txt', "
                  "size_bytes = 6"));
  }
  auto found = store->lookup(market_key(), kT0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->freshness, CacheFreshness::kMiss);
  EXPECT_TRUE(found->bytes.empty());
  // The outside file must also survive, since dropping a bad entry could otherwise delete whatever
  // its blob name points to.
  EXPECT_EQ(read_file(temp_path() / "secret.txt"), "secret");
}

TEST_F(CacheStoreTest, DamagedIndexIsMovedAsideAndRebuilt) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The second case begins with SQLite's real 16-byte header text, so a check of that text alone
  // would let it through. The explicit length 16 is needed to keep the NUL, at which a plain C
  // string would end.
  const Case cases[] = {
      {"garbage", std::string(4096, '\x5a')},
      {"header then garbage", std::string("SQLite format 3\0", 16) + std::string(4080, '\x01')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path folder = temp_path() / c.name;
    std::filesystem::create_directories(folder);
    write_file(folder / "cache.db", c.content);
    // A journal left beside a damaged index belongs to the old file and must not end up next to
    // the newly created one.
    write_file(folder / "cache.db-wal", "stale journal");
    auto store = CacheStore::open(folder, "a");
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->commit(market_key(), "after", kNoTags, kT0));
    EXPECT_EQ((*store)->lookup(market_key(), kT0)->bytes, "after");
    int aside = 0;
    for (const auto& path : files_in(folder)) {
      std::string name = path.filename().string();
      // The -wal and -shm files moved aside share the prefix, so they are left out to count
      // databases only.
      if (name.starts_with("cache.db.corrupt-") && !name.ends_with("-wal") &&
          !name.ends_with("-shm")) {
        ++aside;
        // The damaged file is renamed, not emptied or rewritten, so its content stays available
        // for inspection.
        EXPECT_EQ(read_file(path), c.content);
      }
    }
    EXPECT_EQ(aside, 1);
  }
}

TEST_F(CacheStoreTest, IndexDamagedWhileOpenRecoversOnTheNextOperation) {
  auto store = open_store();
  ASSERT_TRUE(store->commit(market_key(), "before", kNoTags, kT0));
  // Without these two files SQLite can't restore pages from the write-ahead log and has to face
  // the overwritten database.
  std::filesystem::remove(store->database_path().string() + "-wal");
  std::filesystem::remove(store->database_path().string() + "-shm");
  write_file(store->database_path(), std::string(8192, '\x7f'));
  // Each operation opens its own connection, so this lookup meets the damage. It must rebuild the
  // index and answer with a miss, not an error: the old entry is lost, but the caller can fill it
  // again.
  auto found = store->lookup(market_key(), kT0);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->freshness, CacheFreshness::kMiss);
  ASSERT_TRUE(store->commit(market_key(), "after", kNoTags, kT0));
  EXPECT_EQ(store->lookup(market_key(), kT0)->bytes, "after");
}

TEST_F(CacheStoreTest, ConcurrentCommitsFromEightThreadsLoseNothing) {
  auto store = open_store();
  constexpr int kThreads = 8;
  constexpr int kKeys = 12;
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so they can write without a lock. Only
  // the first error of each thread is kept.
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the thread is already running.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // Every thread also rewrites one shared key, so replacements race too.
        for (const std::string& name : {fmt::format("t{}-k{}", t, k), std::string("shared")}) {
          Status s = store->commit(market_key(name), fmt::format("{}/{}", t, k), kNoTags, kT0);
          if (!s && errors[t].empty()) errors[t] = s.error().text();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      auto found = store->lookup(market_key(fmt::format("t{}-k{}", t, k)), kT0);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->bytes, fmt::format("{}/{}", t, k));
    }
  }
  // 8 threads times 12 keys gives 96 separate entries, plus the shared one: 97.
  EXPECT_EQ(store->entry_count().value(), std::uint64_t{kThreads * kKeys + 1});
  // The shared key is committed 96 times, yet only one of its blobs may remain; a racing
  // replacement that forgot the old blob would show up as an extra file.
  EXPECT_EQ(files_in(store->blobs_dir()).size(), std::size_t{kThreads * kKeys + 1});
  // Which thread wins is open, but the very last commit to the shared key must be some thread's
  // final one, with k = 11, so the content ends in "/11".
  EXPECT_THAT(store->lookup(market_key("shared"), kT0)->bytes,
              ::testing::EndsWith(fmt::format("/{}", kKeys - 1)));
}

TEST_F(CacheStoreTest, CleanUpRemovesExpiredLeasesStaleEntriesAndOldOrphans) {
  auto store = open_store();
  ASSERT_TRUE(store->commit(market_key("stale"), "old", kNoTags, kT0));
  // Committed one second before the `now` used below, so it is well within its windows and must
  // survive the pass.
  ASSERT_TRUE(store->commit(market_key("kept"), "new", kNoTags, kT0 + 604800));
  ASSERT_TRUE(store->acquire_lease(market_key("lease"), kT0, 300).value());
  write_file(store->blobs_dir() / "orphan-old.blob", "12345");
  write_file(store->blobs_dir() / "orphan-new.blob", "12");
  // Sets access and modification time to 1000 s after the epoch, making this orphan far older than
  // the grace period.
  struct utimbuf old_times {
    1000, 1000
  };
  ASSERT_EQ(::utime((store->blobs_dir() / "orphan-old.blob").c_str(), &old_times), 0);

  // "now" is far enough on for the old orphan and the stale entry, while the real mtime of the
  // new orphan is within the grace hour of the real clock.
  std::int64_t now = kT0 + 604801;
  // Blob ages come from the real clock while `now` is invented, so the grace value bridges the
  // two: now minus it equals the real time minus 3600. With a real clock of 1,800,000,000 it is
  // -99,391,599, which puts the cutoff at 1,799,996,400.
  auto summary = store->clean_up(now, now - ::time(nullptr) + 3600);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->expired_leases, 1u);
  EXPECT_EQ(summary->removed_entries, 1u);
  EXPECT_EQ(summary->removed_blobs, 2u);  // the stale entry's and the old orphan
  EXPECT_FALSE(std::filesystem::exists(store->blobs_dir() / "orphan-old.blob"));
  EXPECT_TRUE(std::filesystem::exists(store->blobs_dir() / "orphan-new.blob"));
  EXPECT_EQ(store->lookup(market_key("kept"), now)->bytes, "new");
  EXPECT_EQ(store->entry_count().value(), 1u);

  auto raw = Connection::open(store->database_path());
  // The pass also has to leave a row with the same numbers that it returned to the caller.
  auto runs = raw->prepare("SELECT removed_entries, removed_blobs FROM cache_cleanup_runs");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->step().value(), StepResult::kRow);
  EXPECT_EQ(runs->column_int64(0), 1);
  EXPECT_EQ(runs->column_int64(1), 2);
}

TEST_F(CacheStoreTest, SharedStoreIsOneHandlePerPath) {
  auto first = open_cache_store();
  ASSERT_TRUE(first) << first.error().text();
  auto second = open_cache_store();
  ASSERT_TRUE(second);
  // Compares the raw pointers: the second call must return the store already open, not another one
  // on the same folder.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->folder(), data_dir() / "cache");
  EXPECT_EQ((*first)->process_instance_id(), cache_process_instance_id());
}

// The keys' scope is whatever the tenant store answers, its failure included; without a store
// there is no scope, never a made-up one.
TEST(LocalCacheScopeTest, TheInstalledTenantLookupAnswers) {
  // Depends on no lookup having been installed earlier in this test process, since the installed
  // function is shared by the whole process.
  EXPECT_EQ(local_cache_scope().error().text(), "local_cache_scope_unavailable");
  install_local_tenant_lookup([]() -> Result<std::string> { return std::string("tenant-7"); });
  EXPECT_EQ(local_cache_scope().value(), "tenant-7");
  // The lookup's error text must come through unchanged, without being replaced by the
  // "unavailable" text or by a default scope.
  install_local_tenant_lookup([]() -> Result<std::string> { return fail("database is locked"); });
  EXPECT_EQ(local_cache_scope().error().text(), "database is locked");
  // Puts the process-wide setting back to "nothing installed" for tests that run later.
  install_local_tenant_lookup(nullptr);
}

TEST(CorruptCacheDatabasePathTest, OnlyMovedAsideIndexFilesAreListed) {
  nuvra::testing::TempDir dir;
  const std::filesystem::path f = dir.path();
  struct Case {
    std::string name;
    enum { kFile, kFolder, kLink } what;
    bool listed;
  };
  // The name must begin with "cache.db.corrupt-", so a prefix in front rules it out, while a moved
  // -wal file is listed too. The link comes after the file it points to has been created, so it is
  // refused for being a link and not for a missing target.
  const Case cases[] = {
      {"cache.db.corrupt-1", Case::kFile, true},      {"cache.db.corrupt-1-wal", Case::kFile, true},
      {"cache.db-wal", Case::kFile, false},           {"cache.db", Case::kFile, false},
      {"old-cache.db.corrupt-1", Case::kFile, false}, {"cache.db.corrupt-x", Case::kFolder, false},
      {"cache.db.corrupt-link", Case::kLink, false},
  };
  for (const Case& c : cases) {
    const std::filesystem::path p = f / c.name;
    if (c.what == Case::kFile) write_file(p, "x");
    if (c.what == Case::kFolder) std::filesystem::create_directory(p);
    if (c.what == Case::kLink) std::filesystem::create_symlink(f / "cache.db.corrupt-1", p);
    // The directory entry is built after the file, folder or link exists, because it reads and may
    // cache the file type when constructed.
    const auto got = corrupt_cache_database_path(std::filesystem::directory_entry(p));
    EXPECT_EQ(got, c.listed ? std::optional<std::filesystem::path>(p) : std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::storage

/*
 * Checks the media job store by calling its functions on a migrated database and comparing
 * returned records, raw columns and exact error texts. The fixture pins a manual clock at 08:00,
 * so creation times, lease expiries and poll delays come out as fixed values. Most writes take an
 * optional recovery lease and are refused while another owner's lease is live, and a claim must
 * name the record version that was last read. Where the functions would not produce a wanted row
 * state, the tests write it with plain SQL and then read it back through the store. The last test
 * leaves the pinned clock and lets threads in two processes compete for one job.
 */
#include "domain/workflow_capabilities/media_jobs.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "utils/json_writer.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace bj = boost::json;
using testing::js;

// 2026-03-01T08:00:00Z.
Timestamp at(int h, int m = 0, int s = 0) {
  using namespace std::chrono;
  // The arguments count from midnight UTC, so at(8, 29, 59) lies one second before at(8, 30).
  return Timestamp(sys_days(year(2026) / 3 / 1)) + hours(h) + minutes(m) + seconds(s);
}
// Lease expiries are stored as whole Unix seconds in text, unlike the other times, which are ISO
// text. The cast drops any fraction of a second.
std::int64_t unix_of(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Tests get fresh rows only through the helpers below; set and set_lease go around the store's own
// functions to build states those functions would refuse or not write.
class MediaJobs : public testing::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    // Set after the base set-up, so each test body starts at 08:00 whatever the clock showed
    // before.
    clock_.set(at(8));
  }

  // Builds a record in memory only. The display state stays "running" whatever status is passed,
  // and remote id, run and project stay unset, so a test adds just the fields its rule depends on.
  MediaJobRecord job(std::string id, std::string status = "running") {
    MediaJobRecord j;
    j.id = std::move(id);
    j.capability_id = "image.generate";
    j.kind = "image";
    j.status = std::move(status);
    j.display_state = "running";
    j.prompt = "a cat";
    return j;
  }
  // Returns the record that the insert hands back, not a second read. A failed insert is reported
  // and yields an empty record, so the test runs on. With an owner, the row starts out under that
  // owner's lease.
  MediaJobRecord inserted(MediaJobRecord j, std::optional<std::string> owner = std::nullopt) {
    auto r = insert_media_job(db_, std::move(j), owner);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : MediaJobRecord{};
  }
  // The result has two layers: the outer one fails on a read error, the inner one is empty when
  // there is no such row. Both count as a test failure here.
  MediaJobRecord read(std::string_view id) {
    auto r = get_media_job(db_, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : MediaJobRecord{};
  }
  // Reads one column as stored, for values the record does not carry, such as the lease columns.
  // The column name is pasted into the statement because SQL cannot bind identifiers; the id is
  // bound. NULL comes back as "<null>", which keeps it apart from an empty string.
  std::string column(std::string_view id, std::string_view name) {
    auto st = db_.prepare("SELECT coalesce(" + std::string(name) +
                          ", '<null>') FROM media_jobs WHERE id = ?1");
    EXPECT_TRUE(st && st->bind_text(1, id) && st->step());
    return st->column_text(0);
  }
  // Writes the two lease columns directly, with no claim and no change to record_version in the
  // statement. An absent value is bound as NULL, so half-filled pairs such as an owner without an
  // expiry can be made.
  void set_lease(std::string_view id, std::optional<std::string> owner,
                 std::optional<std::string> until) {
    auto st = db_.prepare(
        "UPDATE media_jobs SET recovery_owner = ?1, recovery_lease_expires_at = ?2 WHERE id = ?3");
    ASSERT_TRUE(st);
    ASSERT_TRUE(owner ? st->bind_text(1, *owner) : st->bind_null(1));
    ASSERT_TRUE(until ? st->bind_text(2, *until) : st->bind_null(2));
    ASSERT_TRUE(st->bind_text(3, id));
    ASSERT_TRUE(st->run());
  }
  // Both arguments become part of the SQL text, so the assignment must bring its own quotes and
  // may set several columns, and the id must not contain a single quote.
  void set(std::string_view id, std::string_view assignment) {
    ASSERT_TRUE(db_.exec("UPDATE media_jobs SET " + std::string(assignment) + " WHERE id = '" +
                         std::string(id) + "'"));
  }

  ManualClock clock_;
  // Declared after clock_ because it refers to it: members are destroyed in reverse order, so the
  // override ends before the clock it points at.
  ScopedClockForTesting scoped_{clock_};
};

TEST_F(MediaJobs, ListFiltersAreTrimmedAndAllOrBlankFiltersNothing) {
  for (auto [id, status, created] :
       {std::tuple{"mj-a", "pending", "01"}, {"mj-b", "ready", "02"}, {"mj-c", "running", "03"}}) {
    MediaJobRecord j = job(id, status);
    j.run_id = "run-1";
    // The three inserts happen at the same pinned instant, so created_at is overwritten right
    // after each one to give the list a definite order.
    inserted(j);
    set(id, std::string("created_at = '2026-01-01T00:00:") + created + ".000Z'");
  }
  auto ids = [&](MediaJobListQuery q) {
    std::vector<std::string> out;
    auto listed = list_media_jobs(db_, q);
    EXPECT_TRUE(listed) << listed.error().text();
    if (listed) {
      for (const auto& r : *listed) out.push_back(r.id);
    }
    return out;
  };
  // With no effective filter the newest row comes first: seconds 03, 02, 01.
  const std::vector<std::string> newest{"mj-c", "mj-b", "mj-a"};
  EXPECT_EQ(ids({}), newest);
  EXPECT_EQ(ids({.status = "all"}), newest);
  EXPECT_EQ(ids({.status = " all "}), newest);
  EXPECT_EQ(ids({.kind = "   "}), newest);
  EXPECT_EQ(ids({.status = " ready "}), (std::vector<std::string>{"mj-b"}));
  // A run filter orders by readiness, but only when it really filters.
  EXPECT_EQ(ids({.run_id = " run-1 "}), (std::vector<std::string>{"mj-b", "mj-c", "mj-a"}));
  // The word "all" switches the run filter off, and the readiness order goes with it.
  EXPECT_EQ(ids({.run_id = "all"}), newest);
  // A limit of 0 is raised to 1 and does not mean an empty or unlimited list.
  EXPECT_EQ(ids({.limit = 0}).size(), 1u);
}

TEST_F(MediaJobs, InsertStoresTheRowAsTheStoreWritesIt) {
  MediaJobRecord j = job("mj-1");
  // An attempt below 1 is stored as 1, here for 0 and further down for -4, while 2 is kept.
  j.attempt = 0;
  j.finished_at = "2020-01-01T00:00:00+00:00";  // never taken from the caller
  j.metadata = bj::object{{"zeta", 1}, {"alpha", bj::object{{"b", 1}, {"a", 2}}}};
  // The extra 123 ms show that created_at keeps the fraction, as "08:00:00.123".
  clock_.set(at(8) + std::chrono::milliseconds(123));
  const MediaJobRecord back = inserted(j);
  EXPECT_EQ(back.attempt, 1);
  EXPECT_EQ(back.created_at, "2026-03-01T08:00:00.123+00:00");
  EXPECT_EQ(back.updated_at, back.created_at);
  EXPECT_FALSE(back.finished_at);
  EXPECT_EQ(back.record_version, 0);
  // Keys are written in sorted order at both levels: alpha before zeta, and a before b inside
  // alpha.
  EXPECT_EQ(column("mj-1", "metadata_json"), R"({"alpha":{"a":2,"b":1},"zeta":1})");
  EXPECT_EQ(column("mj-1", "storage_json"), "<null>");
  EXPECT_EQ(column("mj-1", "recovery_owner"), "<null>");
  EXPECT_EQ(column("mj-1", "recovery_lease_expires_at"), "<null>");

  j = job("mj-2");
  j.attempt = 2;
  EXPECT_EQ(inserted(j, "owner-a").attempt, 2);
  EXPECT_EQ(column("mj-2", "recovery_owner"), "owner-a");
  // An insert with an owner also starts a lease of 90 seconds. The clock stands at 08:00:00.123,
  // but the expiry counts from the whole second, 08:00:00.
  EXPECT_EQ(column("mj-2", "recovery_lease_expires_at"), std::to_string(unix_of(at(8)) + 90));
  j = job("mj-3");
  j.attempt = -4;
  EXPECT_EQ(inserted(j).attempt, 1);

  // The table's checks and the one id.
  for (auto [kind, status] : {std::pair{"audio", "running"}, std::pair{"image", "cancelled"}}) {
    // Each pair holds one value the table refuses and one it accepts, so the kind check and the
    // status check are tried separately.
    j = job("mj-bad");
    j.kind = kind;
    j.status = status;
    auto refused = insert_media_job(db_, j);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("创建媒体任务失败: CHECK constraint failed"))
        << refused.error().text();
  }
  // Reuses the id of the first row. The database refuses the duplicate; the insert neither
  // overwrites nor ignores.
  auto again = insert_media_job(db_, job("mj-1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("创建媒体任务失败: UNIQUE constraint failed"));
}

// A time the caller hands over is written in the store's own form, whatever form it came in;
// next_poll_at is compared as text, so a "Z" there would sort before every "+00:00" time.
TEST_F(MediaJobs, CallerTimesAreWrittenInTheStoresForm) {
  // The offset is turned into UTC, so 05:41:26.5+02:00 becomes 03:41:26.500+00:00. A zero fraction
  // is dropped, .5 is widened to three digits and six digits stay six. Text that is not a time is
  // stored as given, without an error.
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"2027-01-04T03:41:26.894Z", "2027-01-04T03:41:26.894+00:00"},
      {"2027-01-04T03:41:26.000Z", "2027-01-04T03:41:26+00:00"},
      {"2027-01-04T05:41:26.5+02:00", "2027-01-04T03:41:26.500+00:00"},
      {"2027-01-04T03:41:26.123456Z", "2027-01-04T03:41:26.123456+00:00"},
      {"2027-01-04T03:41:26+00:00", "2027-01-04T03:41:26+00:00"},
      {"not a time", "not a time"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "mj-t" + std::to_string(n++);
    MediaJobRecord j = job(id);
    j.started_at = c.given;
    j.next_poll_at = c.given;
    const MediaJobRecord back = inserted(j);
    EXPECT_EQ(back.started_at, c.stored) << c.given;
    EXPECT_EQ(back.next_poll_at, c.stored) << c.given;
    // An insert ignores the caller's finished_at, so the rewriting of that field can only be seen
    // through a state update.
    MediaJobStateUpdate ended{.job_id = id, .status = "failed", .display_state = "failed"};
    ended.finished_at = c.given;
    ended.next_poll_at = c.given;
    auto updated = update_media_job_state(db_, std::nullopt, ended);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->finished_at, c.stored) << c.given;
    EXPECT_EQ(updated->next_poll_at, c.stored) << c.given;
  }
}

TEST_F(MediaJobs, OneBoardContextJobOfSchemaOneForAProjectAndRun) {
  // Hands back the raw insert result, because the second schema 1 row for the same project and run
  // has to fail.
  auto board = [&](std::string id, int schema) {
    MediaJobRecord j = job(std::move(id));
    j.project_id = "p1";
    j.run_id = "board-run";
    j.metadata = bj::object{
        {"mediaRequest", bj::object{{"boardContextRef", bj::object{{"schemaVersion", schema}}}}}};
    return insert_media_job(db_, j);
  };
  ASSERT_TRUE(board("b1", 1));
  auto second = board("b2", 1);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("创建媒体任务失败: UNIQUE constraint failed"))
      << second.error().text();
  // Only schemaVersion 1 takes part in the uniqueness. Two rows with version 2 share p1 and
  // board-run, and so does the row without any mediaRequest further down.
  EXPECT_TRUE(board("b3", 2));
  EXPECT_TRUE(board("b4", 2));
  MediaJobRecord plain = job("b5");
  plain.project_id = "p1";
  plain.run_id = "board-run";
  EXPECT_TRUE(insert_media_job(db_, plain));
}

TEST_F(MediaJobs, RecordJsonIsTheTwentyEightKeysInOrderWithNulls) {
  MediaJobRecord j = job("mj-json");
  j.preview = bj::object{{"mode", "image"}};
  inserted(j);
  const MediaJobRecord back = read("mj-json");
  // Compared as text because the key order is part of what is checked. Fields without a value
  // appear as null and are not left out, while empty metadata is written as an empty object.
  EXPECT_EQ(
      to_json_text(back),
      R"({"schemaVersion":1,"recordVersion":0,"id":"mj-json","capabilityId":"image.generate",)"
      R"("kind":"image","status":"running","displayState":"running","prompt":"a cat",)"
      R"("providerId":null,"bindingId":null,"executionTargetId":null,"routeId":null,)"
      R"("runId":null,"roleId":null,"projectId":null,"artifactId":null,)"
      R"("previewJson":{"mode":"image"},"storageJson":null,"metadataJson":{},)"
      R"("errorMessage":null,"remoteId":null,"remoteStatus":null,"attempt":1,)"
      R"("createdAt":"2026-03-01T08:00:00+00:00","updatedAt":"2026-03-01T08:00:00+00:00",)"
      R"("startedAt":null,"finishedAt":null,"nextPollAt":null})");
  // Boost.JSON compares objects without regard to key order, so this shows only that both forms
  // carry the same keys and values.
  EXPECT_EQ(media_job_to_json(back), bj::parse(to_json_text(back)));
  // A JSON column that does not parse fails the read, not reads as something else.
  set("mj-json", "preview_json = '{oops'");
  auto broken = get_media_job(db_, "mj-json");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("读取媒体任务失败: ")) << broken.error().text();
  // Ids are looked up as given.
  auto blanks = get_media_job(db_, " mj-json ");
  // A row that does not exist is a successful read holding nothing, so callers must test both
  // layers.
  ASSERT_TRUE(blanks);
  EXPECT_FALSE(*blanks);
}

TEST_F(MediaJobs, JsonColumnsAreReadStrictlyAndStorageMayBeNull) {
  inserted(job("mj-strict"));
  struct Case {
    std::string assignment;
    std::string error;  // empty: the row reads
  };
  // The cases run in order on one row and leave their values behind. The fourth sets storage_json
  // back to NULL so that preview_json is the only bad column. The index in the message is a
  // position in the text: 0 for empty text, 3 at the end of '[1,' and 4 for the x in '{} x',
  // counted from one.
  const std::vector<Case> cases = {
      {"storage_json = NULL", ""},
      {"storage_json = '{\"path\":\"a.png\"}'", ""},
      {"storage_json = ''",
       "storage_json: Conversion error from type Text at index: 0, EOF while parsing a value"},
      {"storage_json = NULL, preview_json = '[1,'",
       "preview_json: Conversion error from type Text at index: 3, EOF while parsing a value"},
      {"preview_json = '{} x'",
       "preview_json: Conversion error from type Text at index: 4, trailing characters"},
  };
  for (const Case& c : cases) {
    set("mj-strict", c.assignment);
    auto got = get_media_job(db_, "mj-strict");
    if (c.error.empty()) {
      ASSERT_TRUE(got && *got) << c.assignment;
      EXPECT_EQ((*got)->schema_version, 1);
      // Storage must be present exactly when the assignment text does not contain NULL, which
      // holds for the two cases that read without an error.
      EXPECT_EQ((*got)->storage.has_value(), c.assignment.find("NULL") == std::string::npos)
          << c.assignment;
    } else {
      ASSERT_FALSE(got) << c.assignment;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    }
  }
}

TEST(MediaJobHelpers, MergeNormalizeAndTimeText) {
  // The merge works on top-level keys only: the patch's "a" replaces the stored "a" whole, so x is
  // gone, while the untouched "b" stays.
  EXPECT_EQ(
      bj::value(merge_media_job_metadata(js(R"({"a":{"x":1},"b":2})"), js(R"({"a":{"y":2}})"))),
      js(R"({"a":{"y":2},"b":2})"));
  // A stored value that is not an object counts as empty, and a patch that is not an object, as on
  // the next line, changes nothing.
  EXPECT_EQ(bj::value(merge_media_job_metadata(js("[1]"), js(R"({"k":1})"))), js(R"({"k":1})"));
  EXPECT_EQ(bj::value(merge_media_job_metadata(js(R"({"k":1})"), js("3"))), js(R"({"k":1})"));
  EXPECT_EQ(*normalize_media_job_id("  j-1 "), "j-1");
  EXPECT_EQ(normalize_media_job_id(" \t").error().text(), "媒体任务 ID 不能为空");
  EXPECT_TRUE(is_active_media_job_status("pending"));
  // Status names are matched exactly, so a different letter case is not an active status.
  EXPECT_FALSE(is_active_media_job_status("Running"));
  using namespace std::chrono;
  // The fraction takes the shortest of zero, three, six or nine digits that loses nothing: 1500
  // microseconds are 1.5 ms, which needs six, and 7 nanoseconds need nine.
  EXPECT_EQ(media_job_time_text(at(8)), "2026-03-01T08:00:00+00:00");
  EXPECT_EQ(media_job_time_text(at(8) + microseconds(1500)), "2026-03-01T08:00:00.001500+00:00");
  EXPECT_EQ(media_job_time_text(at(8) + nanoseconds(7)), "2026-03-01T08:00:00.000000007+00:00");
}

TEST_F(MediaJobs, GuardedTransactionsFollowTheRecoveryLease) {
  inserted(job("mj-lease"));
  const std::int64_t now = unix_of(at(8));
  const std::string live = std::to_string(now + 600);
  const MediaJobRecoveryLease mine{"mj-lease", "w1"};
  // The owner and until fields are the stored columns; lease is what the caller presents. Without
  // a lease the guard passes unless the stored expiry reads as a number later than now. With one,
  // the job id and owner must match and the stored expiry must still lie ahead, so a missing or
  // reached expiry refuses the caller.
  struct Case {
    std::optional<std::string> owner, until;
    std::optional<MediaJobRecoveryLease> lease;
    bool allowed;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true},
      {"w1", live, std::nullopt, false},                // another writer's live lease
      {"w1", std::to_string(now), std::nullopt, true},  // expiry reached this second
      {"w1", std::to_string(now + 1), std::nullopt, false},
      {"w1", "+" + live, std::nullopt, false},  // one sign is still a number
      {"w1", " " + live, std::nullopt, true},   // a blank is not
      {"w1", "", std::nullopt, true},
      {"w1", "+", std::nullopt, true},
      {"w1", "-", std::nullopt, true},
      {"w1", "-5", std::nullopt, true},
      {"w1", "99999999999999999999", std::nullopt, true},  // overflow
      {"w1", std::nullopt, std::nullopt, true},
      {"w1", "not a number", std::nullopt, true},
      {"w1", live, mine, true},
      {"w1", live, MediaJobRecoveryLease{"mj-lease", "w2"}, false},
      {"w1", std::to_string(now), mine, false},  // the caller's lease ran out
      {"w1", std::nullopt, mine, false},
      {std::nullopt, std::nullopt, mine, false},  // released
      {"w1", live, MediaJobRecoveryLease{"other-job", "w1"}, false},
  };
  for (const Case& c : cases) {
    set_lease("mj-lease", c.owner, c.until);
    // An allowed transaction is not committed; it ends with the loop body, which leaves the
    // connection free for the next case.
    auto tx = begin_media_job_guarded_transaction(db_, c.lease, "mj-lease");
    EXPECT_EQ(tx.has_value(), c.allowed) << c.owner.value_or("-") << " [" << c.until.value_or("-")
                                         << "] " << (c.lease ? c.lease->owner : "no lease");
    if (!tx) {
      EXPECT_EQ(tx.error().text(), "media_job_operation_busy_or_stale");
    }
    // A refusal must not leave a transaction open on the connection, or the next begin on it would
    // fail.
    EXPECT_FALSE(db_.in_transaction() && !tx);
  }
  // An unknown job gives a read error and not the busy error, so a caller can tell a missing row
  // from a held one.
  auto missing = begin_media_job_guarded_transaction(db_, std::nullopt, "no-such-job");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "读取媒体任务失败: Query returned no rows");
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(MediaJobs, ClaimRenewAndReleaseTheLease) {
  inserted(job("mj-c"));
  const std::int64_t now = unix_of(at(8));
  // A stale version is refused; the claim itself raises the version.
  auto stale = claim_media_job_recovery_lease(db_, "mj-c", -1, 90);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "media_job_operation_busy_or_stale");
  // A requested length of 0 seconds is raised to 5, as the stored expiry below shows. The version
  // goes from 0 to 1 with the claim.
  auto lease = claim_media_job_recovery_lease(db_, "mj-c", 0, 0);
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_EQ(lease->job_id, "mj-c");
  // The owner is generated by the claim and has 36 characters, the length of a UUID in text form.
  EXPECT_EQ(lease->owner.size(), 36u);
  EXPECT_EQ(column("mj-c", "recovery_lease_expires_at"), std::to_string(now + 5));
  EXPECT_EQ(read("mj-c").record_version, 1);
  EXPECT_EQ(claim_media_job_recovery_lease(db_, "mj-c", 0, 90).error().text(),
            "media_job_operation_busy_or_stale");
  // Live under its owner: nobody else takes it, whatever version they saw.
  EXPECT_EQ(claim_media_job_recovery_lease(db_, "mj-c", 1, 90).error().text(),
            "media_job_operation_busy_or_stale");

  // A renewal is capped at 300 seconds, counted from now, and raises the version as well.
  ASSERT_TRUE(renew_media_job_recovery_lease(db_, *lease, 1000));
  EXPECT_EQ(column("mj-c", "recovery_lease_expires_at"), std::to_string(now + 300));
  EXPECT_EQ(read("mj-c").record_version, 2);
  // Calling without a lease has its own error, "unowned", apart from a lease that was held and
  // then lost.
  EXPECT_EQ(renew_media_job_recovery_lease(db_, std::nullopt, 90).error().text(),
            "media_job_operation_unowned");
  EXPECT_EQ(release_media_job_recovery_lease(db_, std::nullopt).error().text(),
            "media_job_operation_unowned");

  // At the expiry second the lease is lost, even with nobody else there; an expired lease is
  // taken over by a claim at the current version.
  clock_.set(at(8) + std::chrono::seconds(300));
  EXPECT_EQ(renew_media_job_recovery_lease(db_, *lease, 90).error().text(),
            "media_job_operation_lease_lost");
  // The refused renewal did not touch the version, so it is still 2 and this claim matches.
  auto taken = claim_media_job_recovery_lease(db_, "mj-c", 2, 90);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_NE(taken->owner, lease->owner);
  // The old owner's release matches nothing and changes nothing, the version included.
  ASSERT_TRUE(release_media_job_recovery_lease(db_, *lease));
  EXPECT_EQ(column("mj-c", "recovery_owner"), taken->owner);
  // The count so far: 0 after the insert, 1 for the claim, 2 for the renewal and 3 for the
  // takeover. The release by the current owner below makes it 4.
  EXPECT_EQ(read("mj-c").record_version, 3);
  ASSERT_TRUE(release_media_job_recovery_lease(db_, *taken));
  EXPECT_EQ(column("mj-c", "recovery_owner"), "<null>");
  EXPECT_EQ(column("mj-c", "recovery_lease_expires_at"), "<null>");
  EXPECT_EQ(read("mj-c").record_version, 4);
}

TEST_F(MediaJobs, AnOwnerWithoutExpiryCanBeClaimedAgain) {
  // Such a row passes the guard as expired; a claim that refused it would leave the job
  // followed by nobody, ever.
  inserted(job("mj-null"));
  // This pair, an owner with a NULL expiry, is written directly because a claim stores both values
  // together.
  set_lease("mj-null", "gone-worker", std::nullopt);
  auto lease = claim_media_job_recovery_lease(db_, "mj-null", read("mj-null").record_version, 90);
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_EQ(column("mj-null", "recovery_owner"), lease->owner);
}

TEST_F(MediaJobs, StateUpdateKeepsCurationAndStoredRemoteFacts) {
  MediaJobRecord j = job("mj-s");
  j.remote_id = "r-1";
  j.remote_status = "queued";
  j.error_message = "old error";
  j.artifact_id = "media-1";
  j.metadata = bj::object{{"assetCuration", bj::object{{"assetState", "final"}}}, {"k", 1}};
  inserted(j);
  clock_.set(at(9));
  // Fields left unset in an update behave in two ways: remote_id, remote_status and artifact_id
  // keep their stored values, while error_message and storage are cleared.
  MediaJobStateUpdate ready{.job_id = "mj-s", .status = "ready", .display_state = "previewable"};
  // The stored assetCuration wins over the one in the patch, while the ordinary key k is replaced,
  // going from 1 to 2.
  ready.metadata_patch = bj::object{{"assetCuration", "replaced?"}, {"k", 2}};
  ready.storage = bj::object{{"uri", "file:///x.png"}};
  auto back = update_media_job_state(db_, std::nullopt, ready);
  ASSERT_TRUE(back) << back.error().text();
  // No finish time was given, so moving to "ready" takes the clock's, now 09:00.
  EXPECT_EQ(back->finished_at, "2026-03-01T09:00:00+00:00");
  EXPECT_EQ(back->updated_at, "2026-03-01T09:00:00+00:00");
  EXPECT_EQ(back->remote_id, "r-1");
  EXPECT_EQ(back->remote_status, "queued");
  EXPECT_EQ(back->artifact_id, "media-1");
  EXPECT_FALSE(back->error_message);
  EXPECT_EQ(back->metadata, js(R"({"assetCuration":{"assetState":"final"},"k":2})"));
  EXPECT_EQ(back->record_version, 1);

  // Going back to "running" clears finished_at, and storage too, since this update carries none. A
  // remote id that is given replaces r-1.
  MediaJobStateUpdate running{.job_id = "mj-s", .status = "running", .display_state = "running"};
  running.remote_id = "r-2";
  back = update_media_job_state(db_, std::nullopt, running);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->finished_at);
  EXPECT_FALSE(back->storage);
  EXPECT_EQ(back->remote_id, "r-2");

  // Without a stored curation the patch's value stays.
  inserted(job("mj-s2"));
  MediaJobStateUpdate patch{.job_id = "mj-s2", .status = "failed", .display_state = "failed"};
  patch.metadata_patch = bj::object{{"assetCuration", bj::object{{"note", "n"}}}};
  // A finish time given by the caller is kept, even though it lies well before the clock's time.
  patch.finished_at = "2026-01-01T00:00:00+00:00";
  back = update_media_job_state(db_, std::nullopt, patch);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->metadata, js(R"({"assetCuration":{"note":"n"}})"));
  EXPECT_EQ(back->finished_at, "2026-01-01T00:00:00+00:00");

  // A refused write changes nothing.
  set_lease("mj-s2", "someone", std::to_string(unix_of(at(9)) + 60));
  // Time and version are joined into one string as a snapshot. The clock does not move, so it is
  // the version that would give away a write.
  const std::string before = column("mj-s2", "updated_at") + column("mj-s2", "record_version");
  running.job_id = "mj-s2";
  EXPECT_EQ(update_media_job_state(db_, std::nullopt, running).error().text(),
            "media_job_operation_busy_or_stale");
  EXPECT_EQ(update_media_job_metadata(db_, std::nullopt, "mj-s2", js(R"({"x":1})")).error().text(),
            "media_job_operation_busy_or_stale");
  EXPECT_EQ(column("mj-s2", "updated_at") + column("mj-s2", "record_version"), before);
}

TEST_F(MediaJobs, RouteAndMetadataWrites) {
  inserted(job("mj-r"));
  // The id comes first in this list and is trimmed before the lookup; a blank one is refused
  // before any row is looked for.
  auto route = update_media_job_route(db_, std::nullopt,
                                      {" mj-r ", "openai", "b-1", "t-1", "global.gateway.x"});
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->provider_id, "openai");
  EXPECT_EQ(route->route_id, "global.gateway.x");
  EXPECT_EQ(update_media_job_route(db_, std::nullopt, {"  ", "a", "b", "c", "d"}).error().text(),
            "媒体任务 ID 不能为空");
  auto meta = update_media_job_metadata(db_, std::nullopt, "mj-r",
                                        js(R"({"assetCuration":{"note":"x"},"z":1})"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(column("mj-r", "metadata_json"), R"({"assetCuration":{"note":"x"},"z":1})");
  // With the caller's lease only.
  auto lease = claim_media_job_recovery_lease(db_, "mj-r", meta->record_version, 90);
  ASSERT_TRUE(lease);
  EXPECT_FALSE(update_media_job_metadata(db_, std::nullopt, "mj-r", js(R"({"y":1})")));
  EXPECT_TRUE(update_media_job_metadata(db_, *lease, "mj-r", js(R"({"y":1})")));
  // The owner is the right one, but the lease names another job. Both parts have to match.
  EXPECT_FALSE(update_media_job_metadata(db_, MediaJobRecoveryLease{"mj-x", lease->owner}, "mj-r",
                                         js(R"({"y":2})")));
}

TEST_F(MediaJobs, PollBookkeepingPushesTheNextPollAndSkipsFinishedJobs) {
  inserted(job("mj-p"));
  // Delays below 30 seconds are raised to 30, negative ones included, so 5 and -9 both give
  // 08:00:30, while 120 is used as it is.
  struct Case {
    std::int64_t delay;
    const char* next;
  } cases[] = {{5, "2026-03-01T08:00:30+00:00"},
               {-9, "2026-03-01T08:00:30+00:00"},
               {120, "2026-03-01T08:02:00+00:00"}};
  for (const Case& c : cases) {
    // The blank reason is stored as "unspecified". Repeating the call overwrites the same metadata
    // keys, so they do not pile up.
    auto d = defer_media_job_poll(db_, std::nullopt, {"mj-p", "   ", c.delay});
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->next_poll_at, c.next);
    EXPECT_EQ(d->metadata,
              js(R"({"lastPollAt":"2026-03-01T08:00:00+00:00","pollAdapter":"deferred",)"
                 R"("pollDeferredReason":"unspecified"})"));
  }
  auto e = record_media_job_poll_error(db_, std::nullopt, {" mj-p", "route missing", 60});
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->next_poll_at, "2026-03-01T08:01:00+00:00");
  EXPECT_EQ(e->error_message, "route missing");
  EXPECT_EQ(e->metadata.at("lastPollError"), "route missing");
  EXPECT_EQ(e->metadata.at("pollAdapter"), "deferred");  // merged, not replaced

  inserted(job("mj-done", "ready"));
  const MediaJobRecord before = read("mj-done");
  // For a finished job both calls succeed and return without writing. A late poll result is
  // therefore not an error, and it does not reopen the job.
  auto same = defer_media_job_poll(db_, std::nullopt, {"mj-done", "x", 30});
  ASSERT_TRUE(same);
  auto same2 = record_media_job_poll_error(db_, std::nullopt, {"mj-done", "x", 30});
  ASSERT_TRUE(same2);
  // The full text includes recordVersion, so a raised version would show here even though the
  // clock stands still.
  EXPECT_EQ(to_json_text(read("mj-done")), to_json_text(before));
  EXPECT_EQ(record_media_job_poll_error(db_, std::nullopt, {"", "x", 30}).error().text(),
            "媒体任务 ID 不能为空");
  // A job that does not exist is an error, unlike one that is merely finished.
  EXPECT_FALSE(record_media_job_poll_error(db_, std::nullopt, {"gone", "x", 30}));
}

TEST_F(MediaJobs, DueListTakesActiveJobsWithSomethingToPoll) {
  const auto add = [&](std::string id, std::string status, std::optional<std::string> remote,
                       std::optional<std::string> next, std::string kind = "image") {
    MediaJobRecord j = job(id, status);
    j.kind = kind;
    j.remote_id = remote;
    j.next_poll_at = next;
    inserted(j);
  };
  // Rows without a next poll time fall back on their creation time. At 10:00 that puts them
  // between the 09:00 row and the 10:30 row in the expected order.
  clock_.set(at(10));
  add("no-next", "running", "r", std::nullopt);  // created 10:00
  add("nine", "pending", "r", "2026-03-01T09:00:00+00:00");
  add("future", "running", "r", "2026-03-01T12:00:00+00:00");
  add("blank-remote", "running", "  ", std::nullopt);
  add("ready", "ready", "r", std::nullopt);
  add("video", "running", "r", std::nullopt, "video");
  // This job has no remote id but is still due, because the clientRequestId in its
  // submissionRecovery equals its own id.
  MediaJobRecord requery = job("requery");
  requery.metadata = bj::object{{"submissionRecovery", bj::object{{"clientRequestId", "requery"}}}};
  requery.next_poll_at = "2026-03-01T10:30:00+00:00";
  inserted(requery);
  // Here the clientRequestId is "x", which differs from the job's id, so there is nothing to poll
  // for and the job stays out.
  MediaJobRecord other = job("other-id");
  other.metadata = bj::object{{"submissionRecovery", bj::object{{"clientRequestId", "x"}}}};
  inserted(other);

  const auto ids = [&](std::string_view kind, std::uint32_t limit) {
    auto due = list_due_media_jobs(db_, kind, "2026-03-01T11:00:00+00:00", limit);
    EXPECT_TRUE(due) << due.error().text();
    std::vector<std::string> out;
    for (const auto& j : *due) out.push_back(j.id);
    return out;
  };
  // Ordered by due time up to the 11:00 cutoff: 09:00, 10:00, 10:30. Left out are the 12:00 row,
  // the blank remote id, the finished job and the video job; the kind is trimmed.
  EXPECT_EQ(ids(" image ", 8), (std::vector<std::string>{"nine", "no-next", "requery"}));
  // The limit is kept between 1 and 50: 0 still returns the earliest job, and 500 returns 50
  // although more than 60 image jobs are due by then.
  EXPECT_EQ(ids("image", 0), (std::vector<std::string>{"nine"}));
  EXPECT_EQ(ids("video", 500), (std::vector<std::string>{"video"}));
  for (int i = 0; i < 60; ++i) add("bulk-" + std::to_string(i), "running", "r", std::nullopt);
  EXPECT_EQ(ids("image", 500).size(), 50u);
}

TEST_F(MediaJobs, StopWindowsFailJobsThatRanOutWithTheirTexts) {
  using namespace std::chrono;
  MediaJobRecord remote = job("remote");
  remote.remote_id = "task-1";
  remote.started_at = "2026-03-01T02:00:00+00:00";
  remote.metadata = bj::object{{"remoteQuery", bj::object{{"old", true}}}, {"keep", 1}};
  inserted(remote);
  // The job started at 02:00, so the six hours are over at exactly 08:00. That moment already
  // counts as elapsed; one second earlier does not.
  const Timestamp six_hours = at(8);
  auto early =
      stop_polling_after_remote_window(db_, std::nullopt, "remote", six_hours - seconds(1));
  // When nothing has to be stopped the call succeeds with an empty result and leaves the row
  // alone, version included.
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_EQ(read("remote").record_version, 0);
  auto stopped = stop_polling_after_remote_window(db_, std::nullopt, "remote", six_hours);
  ASSERT_TRUE(stopped && *stopped) << (stopped ? "absent" : stopped.error().text());
  const MediaJobRecord& s = **stopped;
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.display_state, "failed");
  EXPECT_EQ(s.finished_at, "2026-03-01T08:00:00+00:00");
  EXPECT_EQ(s.updated_at, "2026-03-01T08:00:00+00:00");
  EXPECT_FALSE(s.next_poll_at);
  EXPECT_EQ(s.error_message,
            "远端超过 6 小时仍未完成这个任务，已停止自动查询。原任务可能仍会完成并计费；需要时可用"
            "「查询 / 恢复」查询原任务。");
  // The remoteQuery object is replaced whole, so its "old" key is gone, while the unrelated "keep"
  // survives the merge.
  EXPECT_EQ(s.metadata, js(R"({"keep":1,"lastPollAt":"2026-03-01T08:00:00+00:00",)"
                           R"("remoteQuery":{"autoQueryStoppedAt":"2026-03-01T08:00:00+00:00",)"
                           R"("reason":"remote_window_elapsed","windowHours":6}})"));
  // Failed now: the window no longer applies.
  EXPECT_FALSE(*stop_polling_after_remote_window(db_, std::nullopt, "remote", at(20)));

  MediaJobRecord blank = job("blank");
  blank.remote_id = "  ";
  blank.started_at = "2026-03-01T00:00:00+00:00";
  inserted(blank);
  // A remote id of blanks counts as none, so this window does not apply, although 23 hours have
  // passed.
  EXPECT_FALSE(*stop_polling_after_remote_window(db_, std::nullopt, "blank", at(23)));
  MediaJobRecord bad_time = job("bad-time");
  bad_time.remote_id = "t";
  bad_time.started_at = "yesterday";
  inserted(bad_time);
  // Without a readable start time the window cannot be measured, and the job is left running
  // instead of being failed.
  EXPECT_FALSE(*stop_polling_after_remote_window(db_, std::nullopt, "bad-time", at(23)));

  // This job waits for a receipt and has no remote id. With no started_at set, its 30 minutes run
  // from its creation at 08:00.
  MediaJobRecord receipt = job("receipt");
  receipt.remote_status = "submission_unconfirmed";
  // The httpStatus 503 on the first attempt is not what the message quotes; the text comes from
  // the upstream answer inside the second attempt's call, 502.
  receipt.metadata =
      js(R"({"mediaProviderFailover":{"attempts":[{"httpStatus":503},{"calls":[{"response":)"
         R"({"upstream":{"status":502,"reason":"bad_gateway","message":"upstream down"}}}]}]}})");
  inserted(receipt);
  MediaJobRecord with_remote = receipt;
  with_remote.id = "receipt-remote";
  with_remote.remote_id = "abc";
  inserted(with_remote);
  EXPECT_FALSE(*stop_polling_after_receipt_window(db_, std::nullopt, "receipt", at(8, 29, 59)));
  // Once a remote id is known the receipt window no longer applies, even at 09:00, when it would
  // long have ended.
  EXPECT_FALSE(*stop_polling_after_receipt_window(db_, std::nullopt, "receipt-remote", at(9)));
  auto r = stop_polling_after_receipt_window(db_, std::nullopt, "receipt", at(8, 30));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(
      (*r)->error_message,
      "超过 30 分钟仍未查到原请求回执，已停止自动查询。原任务可能已执行并计费，请先在用量记录中"
      "核对；需要时可手动查询原任务。上游回应：HTTP 502 · bad_gateway：upstream down");
  // The stamp is 08:30, the time passed in, although the pinned clock still shows 08:00.
  EXPECT_EQ((*r)->metadata.at("receiptQuery"),
            js(R"({"autoQueryStoppedAt":"2026-03-01T08:30:00+00:00",)"
               R"("reason":"receipt_window_elapsed","windowMinutes":30})"));
  // Under another owner's live lease the stop is refused like any write.
  MediaJobRecord held = receipt;
  held.id = "held";
  inserted(held, "other");
  // Only one minute has passed, so the window is still open, yet the result is an error and not an
  // empty success: the lease is checked before the window. The insert's 90-second lease runs until
  // 08:01:30.
  EXPECT_EQ(stop_polling_after_receipt_window(db_, std::nullopt, "held", at(8, 1)).error().text(),
            "media_job_operation_busy_or_stale");
}

// The provider's answers live in the calls of each attempt; the last call that recorded one wins.
TEST(MediaJobHelpers, UpstreamSummaryReadsTheLastRecordedCall) {
  // Wraps one upstream answer as a recorded call; trail below wraps a list of attempts as job
  // metadata, so each case spells out only the part that varies.
  const auto call = [](const char* upstream) {
    return std::string(R"({"response":{"upstream":)") + upstream + "}}";
  };
  const auto trail = [](std::string attempts) {
    return R"({"mediaProviderFailover":{"attempts":[)" + attempts + "]}}";
  };
  // Missing parts are left out together with their separators. A status that is a string, negative
  // or fractional is dropped while its reason or message is kept. Calls without an upstream object
  // are passed over, so the first filled case goes back from the second attempt to the 503 of the
  // first. Malformed attempts are skipped, and no answer at all gives an empty text.
  struct Case {
    std::string metadata;
    const char* summary;
  } cases[] = {
      {R"({})", ""},
      {R"({"mediaProviderFailover":{"attempts":{}}})", ""},
      {trail(R"({"calls":[)" + call(R"({"status":503,"reason":"busy"})") +
             R"(]},{"calls":[{"response":{}}]})"),
       "上游回应：HTTP 503 · busy"},
      {trail(R"({"calls":[)" + call(R"({"status":429,"reason":"rate_limited"})") + "]}"),
       "上游回应：HTTP 429 · rate_limited"},
      {trail(R"({"calls":[)" + call(R"({"status":429,"reason":"r","message":"slow down"})") + "]}"),
       "上游回应：HTTP 429 · r：slow down"},
      {trail(R"({"calls":[)" + call(R"({"status":"500","reason":"r"})") + "," +
             call(R"({"status":-1,"reason":"r2"})") + "]}"),
       "上游回应：r2"},
      {trail(R"({"calls":[)" + call(R"({"status":2.5,"message":"m"})") + "]}"), "上游回应：m"},
      {trail(R"({"calls":[)" + call(R"("bare text")") + "]}"), ""},
      {trail(R"({"calls":[)" + call(R"({"status":1})") + "]},3,{\"calls\":5}"), "上游回应：HTTP 1"},
      // The attempt's own fields are not the provider's answer.
      {trail(R"({"status":404,"reason":"x","message":"y"})"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarize_upstream_response(js(c.metadata)), c.summary) << c.metadata;
  }
}

TEST_F(MediaJobs, RetryRequestsCountInRetryableStatesOnly) {
  inserted(job("ready", "ready"));
  auto first = record_media_job_retry_request(db_, std::nullopt, " ready ");
  // The id is trimmed, and a job without a counter starts at 1; the next request makes it 2.
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->metadata, js(R"({"retryRequestedAt":"2026-03-01T08:00:00+00:00",)"
                                R"("retryRequestedCount":1,"retrySource":"manual"})"));
  EXPECT_EQ(record_media_job_retry_request(db_, std::nullopt, "ready")
                ->metadata.at("retryRequestedCount"),
            2);
  // A stored counter that is negative, fractional or a string is not used as a number to add to.
  // Counting starts again, so each of these gives 1, and "4" does not become 5.
  for (const char* stored : {"-3", "1.5", "\"4\""}) {
    MediaJobRecord j = job(std::string("odd") + stored, "ready");
    j.metadata = js(std::string(R"({"retryRequestedCount":)") + stored + "}");
    inserted(j);
    EXPECT_EQ(
        record_media_job_retry_request(db_, std::nullopt, j.id)->metadata.at("retryRequestedCount"),
        1)
        << stored;
  }
  // This failed job has no metadata and is refused with the text about a receipt still being
  // awaited. The version read below shows that nothing was written.
  inserted(job("open", "failed"));
  EXPECT_EQ(record_media_job_retry_request(db_, std::nullopt, "open").error().text(),
            "任务回执仍在等待确认，请恢复查询原请求，暂不能重试提交。");
  EXPECT_EQ(read("open").record_version, 0);
  EXPECT_EQ(record_media_job_retry_request(db_, std::nullopt, " ").error().text(),
            "媒体任务 ID 不能为空");
}

TEST_F(MediaJobs, ListIndexesComeBackWhereAnEarlierHotListStepLackedThem) {
  // A database that applied the hot-list step before it carried the media job indexes.
  ASSERT_TRUE(db_.exec(
      "DROP INDEX idx_media_jobs_created; DROP INDEX idx_media_jobs_kind_created; "
      "DROP INDEX idx_media_jobs_status_created; DROP INDEX "
      "media_jobs_board_context_submission_v1; "
      "DELETE FROM schema_migrations WHERE version = '0114_board_context_submission_unique_v1'"));
  // Only the 0114 record was deleted, so the other steps still count as applied, yet all four
  // dropped indexes have to be back after this run.
  ASSERT_TRUE(storage::apply_app_db_migrations(db_));
  auto st = db_.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
      "('idx_media_jobs_created', 'idx_media_jobs_kind_created', 'idx_media_jobs_status_created', "
      "'media_jobs_board_context_submission_v1')");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_int64(0), 4);
}

// One holder at a time over one job: two processes of 8 threads, each thread on a connection of
// its own, claim, write a key of their own under the lease and release; no write is lost and no
// two leases overlap, across the processes too.
TEST_F(MediaJobs, ConcurrentClaimersHoldTheJobOneAtATime) {
  // Overrides the fixture's pinned clock for this test, so that leases run on real time in both
  // processes.
  ScopedClockForTesting real(system_wall_clock());
  inserted(job("mj-race"));
  // The counters lie in memory seen by both processes. The holders value should move only between
  // 0 and 1; overlaps also counts failed releases, so it must end at 0 for the test to pass.
  struct Shared {
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> written{0};
  };
  // A shared anonymous mapping stays common to parent and child after the fork. Ordinary memory
  // would be copied, and each process would count on its own.
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  // Constructs the counters in the mapping before the fork, so neither process can reset them
  // later. There is no matching delete; the memory goes back with munmap.
  Shared* shared = new (memory) Shared();
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  const auto claimers = [&](char process) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Opened inside the thread and thus after the fork, because an SQLite connection must not
        // be carried into a child process or have its transactions mixed with those of other
        // threads.
        auto db = storage::open_app_database();
        // A thread that cannot open the database ends without writing, which shows up later as a
        // written count that is too low.
        if (!db) return;
        // The round advances only after a full claim, write and release. A refused claim, whether
        // from a stale version or a live lease, reads the job again and retries.
        for (int round = 0; round < kRounds;) {
          auto current = get_media_job(*db, "mj-race");
          if (!current || !*current) continue;
          auto lease =
              claim_media_job_recovery_lease(*db, "mj-race", (*current)->record_version, 90);
          if (!lease) continue;
          // fetch_add returns the value from before the call, so anything but 0 means another
          // thread, here or in the other process, holds the job at this moment.
          if (shared->holders.fetch_add(1) != 0) ++shared->overlaps;
          // Process letter, thread and round make each key unique, for example p3r5, so no write
          // can hide the loss of another.
          const std::string key = fmt::format("{}{}r{}", process, t, round);
          if (update_media_job_metadata(*db, *lease, "mj-race", bj::object{{key, round}})) {
            ++shared->written;
          }
          // Must come before the release: once the lease is free, another claimer could count
          // itself in before this one has counted itself out, which would look like an overlap.
          shared->holders.fetch_sub(1);
          if (!release_media_job_recovery_lease(*db, *lease)) ++shared->overlaps;
          ++round;
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  // Forked before this test starts any thread, since a child process keeps only the thread that
  // called fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not go on with the rest of the test, the fixture's
  // teardown or the remaining tests.
  if (child == 0) {
    claimers('c');
    ::_exit(0);
  }
  claimers('p');
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Test expectations that fail in the child do not reach the parent; its exit status and the
  // shared counters are all that comes back.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(shared->overlaps.load(), 0);
  // Two processes with 8 threads of 6 rounds each make 96 writes.
  EXPECT_EQ(shared->written.load(), 2 * kThreads * kRounds);
  // The job starts with empty metadata and each write merges in one key of its own, so 96 keys
  // must remain. A write based on an outdated copy would lose keys even if all 96 calls had
  // reported success.
  EXPECT_EQ(read("mj-race").metadata.as_object().size(), std::size_t(2 * kThreads * kRounds));
  ::munmap(memory, sizeof(Shared));
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities

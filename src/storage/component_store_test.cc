// Tests for the component store: record forms, activation, healthy marks and roll-back, the
// pairing rule, path segments, leases, the prune plan, interrupted writes and the heartbeat.
#include "storage/component_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "testing/file_modes.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "testing/threads.h"
#include "utils/logging.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using testing::names_in;
using testing::read_file_if_present;
using testing::write_file;

// Turns a literal into an instant. The parse result is dereferenced without a check, so the text
// must be valid RFC 3339; an offset is folded into UTC.
Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

// Takes the activation time from the caller, unlike new_component_activation, so a test can
// compare activated_at exactly. The request is not yet healthy, as a fresh activation is.
ComponentActivation activation(std::string version, std::string target, Timestamp when) {
  return ComponentActivation{std::move(version), std::move(target), when, std::nullopt};
}

// Gives each test a store path inside its own temporary folder, with helpers that lay out folders
// the way the store expects them.
class ComponentStoreTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Only the path is formed here and nothing is created, so a test can start from a store that
    // does not exist at all.
    root_ = temp_path() / "components";
  }
  // An installation is no more than an existing folder <root>/<id>/<version>/<target>. This makes
  // an empty one and writes neither active.json nor a lease, so activation remains a separate
  // step. The returned folder is where a test looks for ".lease" or places one.
  fs::path install(std::string_view version, std::string_view target,
                   std::string_view id = "runtime-payload") {
    fs::path dir = join_component_path(root_, id, version, target);
    fs::create_directories(dir);
    return dir;
  }
  fs::path active_file(std::string_view id = "runtime-payload") const {
    return root_ / std::string(id) / "active.json";
  }
  fs::path root_;
};

TEST_F(ComponentStoreTest, RecordsUseTheirExactKeysAndForms) {
  ComponentActiveManifest bare;
  bare.active_version = "1.2.0";
  bare.active_target = "windows-x64";
  bare.activated_at = at("2025-03-07T09:41:05Z");
  // The optional keys are left unset, so the text has to stop after activatedAt rather than carry
  // nulls.
  EXPECT_EQ(to_json_text(bare, json::Style::kPretty),
            "{\n  \"schemaVersion\": 1,\n  \"activeVersion\": \"1.2.0\",\n"
            "  \"activeTarget\": \"windows-x64\",\n  \"activatedAt\": \"2025-03-07T09:41:05Z\"\n}");

  ComponentActiveManifest full = bare;
  // 10:00:00.120 at +02:00 is 08:00:00.120 in UTC. The fraction is written with three digits, as
  // ".120" and not ".12", because only 0, 3, 6 or 9 digits are used.
  full.healthy_since = at("2025-03-07T10:00:00.120+02:00");
  full.previous_version = "1.1.0";
  full.previous_target = "windows-x64";
  EXPECT_EQ(to_json_text(full, json::Style::kPretty),
            "{\n  \"schemaVersion\": 1,\n  \"activeVersion\": \"1.2.0\",\n"
            "  \"activeTarget\": \"windows-x64\",\n  \"activatedAt\": \"2025-03-07T09:41:05Z\",\n"
            "  \"healthySince\": \"2025-03-07T08:00:00.120Z\",\n"
            "  \"previousVersion\": \"1.1.0\",\n  \"previousTarget\": \"windows-x64\"\n}");
  // The defaulted equality compares every member, so this also proves that the three optional
  // values survive the round trip.
  EXPECT_EQ(from_json_text<ComponentActiveManifest>(to_json_text(full)), full);

  // One microsecond does not fit in three fraction digits, so this expiry is written with six. The
  // lease is compact text, unlike the pretty active record.
  ComponentLeaseManifest lease{1, 4242, "desktop-4242", at("2025-03-07T11:41:05.000001Z")};
  EXPECT_EQ(to_json_text(lease),
            "{\"schemaVersion\":1,\"ownerPid\":4242,\"processInstanceId\":\"desktop-4242\","
            "\"expiresAt\":\"2025-03-07T11:41:05.000001Z\"}");
}

TEST_F(ComponentStoreTest, LeaseAndTempManifestRefuseAMissingKey) {
  const std::string lease_keys[] = {"schemaVersion", "ownerPid", "processInstanceId", "expiresAt"};
  const std::string full =
      R"({"schemaVersion":1,"ownerPid":7,"processInstanceId":"desktop-7","expiresAt":"2025-01-01T00:00:00Z"})";
  for (const std::string& key : lease_keys) {
    // The full text is parsed anew in each round, so exactly one key is missing at a time and the
    // error must name that key.
    boost::json::object o = json::parse(full)->as_object();
    o.erase(key);
    Result<ComponentLeaseManifest> read =
        from_json_text<ComponentLeaseManifest>(json::write(boost::json::value(o)));
    ASSERT_FALSE(read) << key;
    EXPECT_NE(read.error().text().find("missing field `" + key + "`"), std::string::npos);
  }

  // The manifest written beside a temp operation reads back as the record.
  const fs::path op_root = temp_path() / "temp" / "runtime-payload";
  // The half second checks that a fraction survives writing and reading. The owner
  // "runtime-payload" is passed separately from the folder, which merely has the same name here.
  ASSERT_TRUE(write_temp_operation_manifest(op_root, "runtime-payload", "install-17",
                                            at("2025-03-07T09:41:05.5Z")));
  Result<TempOperationManifest> manifest =
      from_json_text<TempOperationManifest>(*read_file_if_present(op_root / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(*manifest, (TempOperationManifest{1, "runtime-payload", "install-17",
                                              at("2025-03-07T09:41:05.5Z")}));
  // operationId is the key left out here; every other required key is present.
  EXPECT_FALSE(from_json_text<TempOperationManifest>(
      R"({"schemaVersion":1,"owner":"o","createdAt":"2025-01-01T00:00:00Z"})"));
}

// The steps share one record on disk and build on each other: 1.0.0, then 2.0.0, then 2.0.0 again,
// a healthy mark, and a roll-back to 1.0.0. Moving a step changes the previous pair that later
// checks expect.
TEST_F(ComponentStoreTest, ActivateMarkHealthyAndRollBackKeepThePairingRule) {
  const Timestamp t1 = at("2025-03-01T00:00:00Z");
  const Timestamp t2 = at("2025-03-02T00:00:00Z");
  const Timestamp t3 = at("2025-03-03T00:00:00Z");
  install("1.0.0", "x64");
  install("2.0.0", "x64");

  Result<ComponentActiveManifest> first =
      activate_component_version(root_, "runtime-payload", activation("1.0.0", "x64", t1));
  ASSERT_TRUE(first) << first.error().text();
  // Nothing was active before, so neither half of the previous pair may be set; one without the
  // other would be refused on the next read.
  EXPECT_FALSE(first->previous_version);
  EXPECT_FALSE(first->previous_target);

  Result<ComponentActiveManifest> second =
      activate_component_version(root_, "runtime-payload", activation("2.0.0", "x64", t2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->previous_version, "1.0.0");
  EXPECT_EQ(second->previous_target, "x64");

  // Activating the active pair again keeps the earlier previous pair.
  Result<ComponentActiveManifest> again =
      activate_component_version(root_, "runtime-payload", activation("2.0.0", "x64", t3));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->previous_version, "1.0.0");
  // Repeating an activation still moves activatedAt, here from t2 to t3. Only the previous pair is
  // protected: if 2.0.0 replaced it with itself, there would be no 1.0.0 to roll back to.
  EXPECT_EQ(again->activated_at.value, t3);

  auto healthy = mark_component_healthy(root_, "runtime-payload", t3 + seconds(60));
  ASSERT_TRUE(healthy);
  // There are two levels to check. The outer result is false on an error, the inner optional is
  // empty when there is no active record, and both must hold before the record is used.
  ASSERT_TRUE(*healthy);
  EXPECT_EQ((*healthy)->activated_at.value, t3);
  EXPECT_EQ((*healthy)->healthy_since->value, t3 + seconds(60));
  EXPECT_EQ((*healthy)->previous_version, "1.0.0");
  // A second mark leaves the first time in place.
  auto healthy_again = mark_component_healthy(root_, "runtime-payload", t3 + seconds(600));
  ASSERT_TRUE(healthy_again);
  // The whole record is compared, so healthySince must still be t3 + 60 s and not t3 + 600 s. The
  // prune plan counts the previous pair's retention from this time, and a mark that moved would
  // keep postponing its end.
  EXPECT_EQ(**healthy_again, **healthy);

  // rollback_component takes no time argument and stamps activatedAt from the program's clock, so
  // that clock is fixed for the rest of the test. The guard is declared after the clock and
  // therefore goes away before it.
  ManualClock clock(at("2025-03-04T00:00:00Z"));
  ScopedClockForTesting scoped(clock);
  auto rolled = rollback_component(root_, "runtime-payload");
  ASSERT_TRUE(rolled) << rolled.error().text();
  ASSERT_TRUE(*rolled);
  EXPECT_EQ((*rolled)->active_version, "1.0.0");
  EXPECT_EQ((*rolled)->previous_version, "2.0.0");
  EXPECT_EQ((*rolled)->previous_target, "x64");
  EXPECT_EQ((*rolled)->activated_at.value, clock.now());
  // The mark belonged to 2.0.0. The pair that is now active has to prove itself healthy again, so
  // the old time must not carry over.
  EXPECT_FALSE((*rolled)->healthy_since);

  // What is on disk is what was returned, and the folder answers for the active pair.
  auto loaded = load_active_component(root_, "runtime-payload");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->manifest, **rolled);
  EXPECT_EQ((*loaded)->dir, root_ / "runtime-payload" / "1.0.0" / "x64");
  // After several writes only active.json is left beside the version folders; the ".tmp" and
  // ".previous" helpers must not outlive a finished write.
  EXPECT_EQ(names_in(root_ / "runtime-payload"),
            (std::set<std::string>{"1.0.0", "2.0.0", "active.json"}));

  // Without the previous folder there is nothing to go back to, and nothing changes.
  fs::remove_all(root_ / "runtime-payload" / "2.0.0");
  auto none = rollback_component(root_, "runtime-payload");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ((*load_component_active_manifest(root_, "runtime-payload"))->active_version, "1.0.0");
}

// A component that was never activated is an ordinary state: each call succeeds and hands back an
// empty value or empty lists.
TEST_F(ComponentStoreTest, OperationsOnAComponentWithoutRecordAnswerNone) {
  auto loaded = load_active_component(root_, "runtime-payload");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  auto healthy = mark_component_healthy(root_, "runtime-payload", Timestamp{});
  ASSERT_TRUE(healthy);
  EXPECT_FALSE(*healthy);
  auto rolled = rollback_component(root_, "runtime-payload");
  ASSERT_TRUE(rolled);
  EXPECT_FALSE(*rolled);
  auto lease = acquire_active_component_lease(root_, "runtime-payload", "desktop-1", Timestamp{},
                                              seconds(1));
  ASSERT_TRUE(lease);
  EXPECT_FALSE(*lease);
  auto plan = plan_component_prune(root_, "runtime-payload", Timestamp{}, seconds(0));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->prunable.empty() && plan->retained_previous.empty() && plan->leased.empty());
  // Even the lease, healthy and roll-back calls must not create folders when there is nothing to
  // act on.
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(ComponentStoreTest, StoredRecordIsCheckedOnRead) {
  // An object body without its braces, so each case can append keys to it. 08:00 at +08:00 is
  // midnight UTC, which the accepted cases compare against. The schemaVersion of 7 shows that the
  // number is read but not held against the record.
  const std::string pair =
      R"("schemaVersion":7,"activeVersion":"1.0.0","activeTarget":"x64","activatedAt":"2025-01-01T08:00:00+08:00")";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted; ends with '*': a prefix
  };
  // A null optional counts as absent, and an unknown key is skipped even when nested. A repeated
  // activeVersion is a parse error rather than the last value winning. Half a previous pair and a
  // bad segment are well-formed JSON, so they fail in the later check and carry no "parse" prefix.
  const Case cases[] = {
      {"{" + pair + "}", ""},
      {"{" + pair + R"(,"previousVersion":null,"previousTarget":null,"healthySince":null})", ""},
      {"{" + pair + R"(,"extra":{"nested":[1,2]}})", ""},
      {"{" + pair + R"(,"previousVersion":"0.9.0","previousTarget":"x64"})", ""},
      {"{" + pair + R"(,"previousVersion":"0.9.0"})",
       "component previous version and target must be paired"},
      {"{" + pair + R"(,"previousTarget":"x64"})",
       "component previous version and target must be paired"},
      {"{" + pair + R"(,"previousVersion":"..","previousTarget":"x64"})",
       "invalid component version path segment"},
      {R"({"schemaVersion":1,"activeVersion":"..","activeTarget":"x64","activatedAt":"2025-01-01T00:00:00Z"})",
       "invalid component version path segment"},
      {R"({"schemaVersion":1,"activeVersion":"1","activeTarget":"a/b","activatedAt":"2025-01-01T00:00:00Z"})",
       "invalid component target path segment"},
      {"{" + pair + R"(,"activeVersion":"2.0.0"})", "parse component active manifest failed: *"},
      {R"({"schemaVersion":1,"activeVersion":"1","activeTarget":"x64"})",
       "parse component active manifest failed: missing field `activatedAt`*"},
      {R"({"schemaVersion":1,"activeVersion":"1","activeTarget":"x64","activatedAt":"yesterday"})",
       "parse component active manifest failed: *"},
      {"{\"schemaVersion\":1,", "parse component active manifest failed: *"},
  };
  for (const Case& c : cases) {
    write_file(active_file(), c.text);
    auto read = load_component_active_manifest(root_, "runtime-payload");
    // The empty case has to be handled first, because back() in the next branch needs at least one
    // character.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      ASSERT_TRUE(*read);
      EXPECT_EQ((*read)->activated_at.value, at("2025-01-01T00:00:00Z")) << c.text;
    } else if (c.error.back() == '*') {
      ASSERT_FALSE(read) << c.text;
      // The star is cut off and only that many characters are compared, since the rest is the
      // parser's own wording.
      EXPECT_EQ(read.error().text().substr(0, c.error.size() - 1),
                c.error.substr(0, c.error.size() - 1))
          << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

TEST_F(ComponentStoreTest, BadSegmentsAreRefusedWithTheirLabel) {
  struct Case {
    std::string id, version, target;
    std::string error;
  };
  // Each refused row has a single bad part, so the label shows which one was caught. Surrounding
  // blanks are ignored when looking for an empty, "." or ".." segment, which is why " .. " fails.
  // Both slash kinds are refused. " a" and "..." are ordinary names and pass.
  const Case cases[] = {
      {"   ", "1", "x64", "invalid component id path segment"},
      {"", "1", "x64", "invalid component id path segment"},
      {".", "1", "x64", "invalid component id path segment"},
      {"a\\b", "1", "x64", "invalid component id path segment"},
      {"runtime-payload", " .. ", "x64", "invalid component version path segment"},
      {"runtime-payload", "1/2", "x64", "invalid component version path segment"},
      {"runtime-payload", "1", "\t", "invalid component target path segment"},
      {"runtime-payload", "1", "..", "invalid component target path segment"},
      {" a", "1", "x64", ""},
      {"runtime-payload", "...", "x64", ""},
  };
  for (const Case& c : cases) {
    Status checked = validate_component_coordinates(c.id, c.version, c.target);
    // The same coordinates go through a real activation, which must refuse with the identical
    // text, without a prefix.
    Result<ComponentActiveManifest> activated =
        activate_component_version(root_, c.id, activation(c.version, c.target, Timestamp{}));
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.id << "|" << c.version << "|" << c.target;
      // No folder is installed in this test, so this also shows that activation itself does not
      // require the target folder to exist. A caller has to install first; taking a lease is what
      // notices a missing folder.
      EXPECT_TRUE(activated);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
      ASSERT_FALSE(activated);
      EXPECT_EQ(activated.error().text(), c.error);
    }
  }
  // The accepted id is used with its leading blank.
  EXPECT_TRUE(fs::exists(root_ / " a" / "active.json"));
  // Nothing was written outside the store.
  EXPECT_EQ(names_in(temp_path()), (std::set<std::string>{"components"}));

  // The instance id follows the segment rule although it is only stored in the lease and never
  // becomes part of a path. 1/x64 is not installed either, so the segment refusal must come before
  // the installation check.
  Result<fs::path> lease =
      acquire_component_lease(root_, "runtime-payload", "1", "x64", "a/b", Timestamp{}, seconds(1));
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().text(), "invalid component lease process instance path segment");
}

TEST_F(ComponentStoreTest, LeaseOnAMissingTargetWritesNothing) {
  // The version folder exists but holds another target, so looking at the version alone would
  // wrongly pass.
  install("1.0.0", "arm64");
  Result<fs::path> lease = acquire_component_lease(root_, "runtime-payload", "1.0.0", "x64",
                                                   "desktop-1", Timestamp{}, seconds(7200));
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().text(), "component lease target is not installed");
  // A refused lease must not create the target folder, because an existing folder is what counts
  // as installed.
  EXPECT_FALSE(fs::exists(root_ / "runtime-payload" / "1.0.0" / "x64"));
  // A plain file where the folder should be is not an installation either.
  write_file(root_ / "runtime-payload" / "1.0.0" / "file", "x");
  EXPECT_FALSE(acquire_component_lease(root_, "runtime-payload", "1.0.0", "file", "desktop-1",
                                       Timestamp{}, seconds(7200)));
}

TEST_F(ComponentStoreTest, LeaseRecordsThisProcessAndReplacesTheOldOne) {
  const fs::path dir = install("1.0.0", "x64");
  const Timestamp t = at("2025-03-07T09:00:00Z");
  // A lease on named coordinates needs no active record; this one is taken before anything is
  // activated.
  Result<fs::path> first = acquire_component_lease(root_, "runtime-payload", "1.0.0", "x64",
                                                   "installer-9", t, seconds(7200));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, dir / ".lease");

  ASSERT_TRUE(activate_component_version(root_, "runtime-payload", activation("1.0.0", "x64", t)));
  // The length is added to the given time at full precision: 09:00:00 + 10 s + 1.5 s gives an
  // expiry of 09:00:11.5.
  auto second = acquire_active_component_lease(root_, "runtime-payload", "desktop-9",
                                               t + seconds(10), std::chrono::milliseconds(1500));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->path, dir / ".lease");
  // The owner is the calling process, whoever held the lease before. A folder has a single lease
  // file, so "installer-9" is replaced and not kept beside the new holder.
  const ComponentLeaseManifest expected{1, static_cast<std::uint32_t>(::getpid()), "desktop-9",
                                        at("2025-03-07T09:00:11.5Z")};
  EXPECT_EQ((*second)->manifest, expected);
  EXPECT_EQ(read_file_if_present(dir / ".lease"), to_json_text(expected));
  // The write goes through a swap, and no temporary file may stay behind in the installed folder.
  EXPECT_EQ(names_in(dir), std::set<std::string>{".lease"});
}

TEST_F(ComponentStoreTest, PrunePlanSortsEveryInactiveFolder) {
  const Timestamp now = at("2025-03-10T00:00:00Z");
  // A lease is live while it expires later than now - 300 s. Of the leases below, +60 s and -100 s
  // are live and -301 s is not.
  const seconds grace(300);
  install("3.0.0", "x64");  // active
  install("2.0.0", "x64");  // previous
  const fs::path leased = install("1.5.0", "x64");
  const fs::path in_grace = install("1.4.0", "x64");
  const fs::path expired = install("1.3.0", "x64");
  const fs::path broken = install("1.2.0", "x64");
  install("1.0.0", "arm64");
  // Same version as the active pair but another target. The active folder is matched on both
  // parts, so this one is prunable.
  install("3.0.0", "arm64");
  // Plain files at the version and target levels are passed over; they appear in none of the three
  // lists and cause no error.
  write_file(root_ / "runtime-payload" / "notes.txt", "not a version");
  write_file(root_ / "runtime-payload" / "1.0.0" / "readme", "not a target");
  auto lease_at = [&](const fs::path& dir, Timestamp expires) {
    write_file(dir / ".lease", to_json_text(ComponentLeaseManifest{1, 1, "desktop-1", expires}));
  };
  lease_at(leased, now + seconds(60));
  lease_at(in_grace, now - seconds(100));
  lease_at(expired, now - seconds(301));
  // Cut-off JSON. An unreadable lease protects nothing, so the folder becomes prunable instead of
  // failing the whole plan.
  write_file(broken / ".lease", "{\"schemaVersion\":1");

  ComponentActiveManifest manifest;
  manifest.active_version = "3.0.0";
  manifest.active_target = "x64";
  // Activation lies 90,000 s back, longer than the 86,400 s retention. The previous pair is still
  // retained while there is no healthySince, so the period runs from the healthy mark and not from
  // activation.
  manifest.activated_at = now - seconds(90000);
  manifest.previous_version = "2.0.0";
  manifest.previous_target = "x64";
  auto names = [](const std::vector<ComponentInstall>& list) {
    std::vector<std::string> out;
    for (const ComponentInstall& i : list) out.push_back(i.version + "/" + i.target);
    return out;
  };

  struct Case {
    std::optional<seconds> healthy_for;
    std::vector<std::string> prunable, retained;
  };
  const std::vector<std::string> always_prunable = {"1.0.0/arm64", "1.2.0/x64", "1.3.0/x64",
                                                    "3.0.0/arm64"};
  std::vector<std::string> with_previous = always_prunable;
  // Index 3 puts 2.0.0/x64 between 1.3.0/x64 and 3.0.0/arm64, keeping the expected list in version
  // then target order.
  with_previous.insert(with_previous.begin() + 3, "2.0.0/x64");
  // Healthy for 86,399 s is one second short and keeps the previous pair; at exactly 86,400 s the
  // retention is over and the folder moves to the prunable list.
  const Case cases[] = {
      {std::nullopt, always_prunable, {"2.0.0/x64"}},
      {seconds(86399), always_prunable, {"2.0.0/x64"}},
      {seconds(86400), with_previous, {}},
  };
  // The first round already deletes the stale and the unreadable lease. Later rounds find those
  // folders without a lease and must sort them the same way.
  for (const Case& c : cases) {
    manifest.healthy_since.reset();
    if (c.healthy_for) manifest.healthy_since = now - *c.healthy_for;
    ASSERT_TRUE(write_component_active_manifest(root_, "runtime-payload", manifest));
    auto plan = plan_component_prune(root_, "runtime-payload", now, grace);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(names(plan->prunable), c.prunable);
    EXPECT_EQ(names(plan->retained_previous), c.retained);
    EXPECT_EQ(names(plan->leased), (std::vector<std::string>{"1.4.0/x64", "1.5.0/x64"}));
    // Versions are sorted upwards, so the last leased entry is 1.5.0.
    EXPECT_EQ(plan->leased.back().dir, leased);
  }
  // Stale and unreadable leases are gone; live ones stay.
  EXPECT_FALSE(fs::exists(expired / ".lease"));
  EXPECT_FALSE(fs::exists(broken / ".lease"));
  EXPECT_TRUE(fs::exists(leased / ".lease"));
  EXPECT_TRUE(fs::exists(in_grace / ".lease"));
}

TEST_F(ComponentStoreTest, PruneReportsAnUnreadableVersionFolder) {
  install("1.0.0", "x64");
  ASSERT_TRUE(activate_component_version(root_, "runtime-payload",
                                         activation("1.0.0", "x64", Timestamp{})));
  // The version folder is locked, not the target inside it: listing the component still works, and
  // the failure comes when the targets of 0.9.0 are listed.
  const fs::path locked = install("0.9.0", "x64").parent_path();
  fs::permissions(locked, fs::perms::none);
  // Declared outside the block so the result outlives the guard and can be checked once the
  // permissions are back.
  std::optional<Result<ComponentPrunePlan>> plan;
  {
    // Mode bits do not hold back a process running as root, so the plan is made under this guard.
    nuvra::testing::WithoutFileModeOverride as_a_user;
    ASSERT_TRUE(as_a_user.ok());
    // Confirms that the folder really is unreadable for the effective user, which AT_EACCESS
    // selects over the real one. Without this a passing listing could not be told from a set-up
    // that did not work.
    ASSERT_NE(::faccessat(AT_FDCWD, locked.c_str(), R_OK, AT_EACCESS), 0);
    plan = plan_component_prune(root_, "runtime-payload", Timestamp{}, seconds(0));
  }
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_TRUE(plan && !*plan);
  EXPECT_EQ(plan->error().text(), "read component targets failed: Permission denied");
}

// The states a writer killed between the steps of an active.json write leaves behind.
TEST_F(ComponentStoreTest, WriterStoppedBetweenStepsLeavesALoadableRecord) {
  ComponentActiveManifest old_record;
  old_record.active_version = "1.0.0";
  old_record.active_target = "x64";
  old_record.activated_at = at("2025-03-01T00:00:00Z");
  ComponentActiveManifest new_record = old_record;
  new_record.active_version = "2.0.0";
  new_record.previous_version = "1.0.0";
  new_record.previous_target = "x64";
  const std::string old_text = to_json_text(old_record, json::Style::kPretty);
  const std::string new_text = to_json_text(new_record, json::Style::kPretty);

  struct Case {
    std::string name;
    std::optional<std::string> active, tmp, previous;
    std::string expected_version;
  };
  // A write goes through four steps: fill ".tmp", move active.json to ".previous", move ".tmp" to
  // active.json, remove ".previous". Each row is a stop between or within them. ".tmp" is never
  // read, not even when complete, so the third row answers 1.0.0 from ".previous"; in the fourth
  // active.json wins over ".previous" and gives 2.0.0.
  const Case cases[] = {
      {"while writing the temporary file", old_text, new_text.substr(0, 20), std::nullopt, "1.0.0"},
      {"after writing the temporary file", old_text, new_text, std::nullopt, "1.0.0"},
      {"after staging the old record", std::nullopt, new_text, old_text, "1.0.0"},
      {"before removing the old record", new_text, std::nullopt, old_text, "2.0.0"},
  };
  install("1.0.0", "x64");
  install("2.0.0", "x64");
  install("3.0.0", "x64");
  const fs::path dir = root_ / "runtime-payload";
  for (const Case& c : cases) {
    // Each round ends with 3.0.0 active, so all three files are cleared before the next state is
    // laid out.
    fs::remove_all(dir / "active.json");
    fs::remove_all(dir / "active.json.tmp");
    fs::remove_all(dir / "active.json.previous");
    if (c.active) write_file(dir / "active.json", *c.active);
    if (c.tmp) write_file(dir / "active.json.tmp", *c.tmp);
    if (c.previous) write_file(dir / "active.json.previous", *c.previous);

    auto loaded = load_component_active_manifest(root_, "runtime-payload");
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
    ASSERT_TRUE(*loaded) << c.name;
    EXPECT_EQ((*loaded)->active_version, c.expected_version) << c.name;

    // The next write starts from that record and cleans up after the stopped one.
    auto next = activate_component_version(root_, "runtime-payload",
                                           activation("3.0.0", "x64", Timestamp{}));
    ASSERT_TRUE(next) << c.name << ": " << next.error().text();
    // The recovered record counts as the active one, so its version becomes the previous pair of
    // the new activation.
    EXPECT_EQ(next->previous_version, c.expected_version) << c.name;
    // Left-over ".tmp" and ".previous" files must neither block the new write nor remain after it.
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"1.0.0", "2.0.0", "3.0.0", "active.json"}))
        << c.name;
    EXPECT_EQ((*load_component_active_manifest(root_, "runtime-payload"))->active_version, "3.0.0");
  }
}

// Without active.json the component's folder decides whether ".previous" is looked at: each
// case answers as the three looks inside the folder would.
TEST_F(ComponentStoreTest, ReadWithoutActiveRecordAnswersByWhatTheFolderHolds) {
  ComponentActiveManifest record;
  record.active_version = "1.0.0";
  record.active_target = "x64";
  record.activated_at = at("2025-03-01T00:00:00Z");
  const std::string text = to_json_text(record, json::Style::kPretty);
  const fs::path dir = root_ / "runtime-payload";
  const fs::path elsewhere = temp_path() / "elsewhere";
  struct Case {
    std::string name;
    // Run only after the folders have been reset, so each case builds its state from nothing.
    std::function<void()> arrange;
    bool found;
  };
  // A missing folder, a file in its place, a dangling link and an empty folder all mean "not
  // installed" and are not errors. A link to a real folder is followed, so its ".previous" is
  // found.
  const Case cases[] = {
      {"no folder", [] {}, false},
      {"a file in the folder's place", [&] { write_file(dir, "{}"); }, false},
      {"a link to a missing folder", [&] { fs::create_directory_symlink(elsewhere, dir); }, false},
      {"an empty folder", [&] { fs::create_directories(dir); }, false},
      {"a folder with only .previous", [&] { write_file(dir / "active.json.previous", text); },
       true},
      {"a link to a folder with only .previous",
       [&] {
         write_file(elsewhere / "active.json.previous", text);
         fs::create_directory_symlink(elsewhere, dir);
       },
       true},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    // Removing the store deletes a link but not the folder it leads to, so that folder is cleared
    // on its own.
    fs::remove_all(elsewhere);
    fs::create_directories(root_);
    c.arrange();
    auto loaded = load_component_active_manifest(root_, "runtime-payload");
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
    ASSERT_EQ(loaded->has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ((*loaded)->active_version, "1.0.0") << c.name;
    }
  }
}

TEST_F(ComponentStoreTest, RecordThatReadsWouldRefuseIsNotWritten) {
  install("1.0.0", "x64");
  ASSERT_TRUE(activate_component_version(root_, "runtime-payload",
                                         activation("1.0.0", "x64", Timestamp{})));
  const std::string before = *read_file_if_present(active_file());
  ComponentActiveManifest unpaired = *(*load_component_active_manifest(root_, "runtime-payload"));
  // The first activation left both halves absent, so setting just the version breaks the pairing
  // rule.
  unpaired.previous_version = "0.9.0";
  Status written = write_component_active_manifest(root_, "runtime-payload", unpaired);
  ASSERT_FALSE(written);
  // On a write the pairing refusal is wrapped in the "encode" prefix, while a read reports it
  // bare.
  EXPECT_EQ(written.error().text(),
            "encode component active manifest failed: component previous version and target "
            "must be paired");
  EXPECT_EQ(read_file_if_present(active_file()), before);

  // A component folder that cannot be created.
  write_file(temp_path() / "blocked", "file");
  // "blocked" is a file, so no folder can be made below it. The record is unpaired as well, which
  // shows that the folder is created before the record is checked.
  Status blocked = write_component_active_manifest(temp_path() / "blocked", "c", unpaired);
  ASSERT_FALSE(blocked);
  // Only the start is compared, since the cause that follows is the system's message.
  EXPECT_EQ(blocked.error().text().rfind("create component root failed: ", 0), 0u);
}

// Shared with the heartbeat thread.
struct HeartbeatProbe {
  // Guards the counters, the flag and the captured values below, which the test thread and the
  // heartbeat thread both touch.
  std::mutex mutex;
  std::condition_variable changed;
  int sleeps = 0;
  // Set by the test to let the parked heartbeat thread go.
  bool released = false;
  std::vector<std::chrono::seconds> intervals;
  // The lease text as it stood after the first renewal; empty when the file was absent.
  std::optional<std::string> lease_seen;
  ManualClock clock{*parse_rfc3339("2025-03-07T09:00:00Z")};
};

TEST_F(ComponentStoreTest, HeartbeatRenewsTheDesktopLeaseAndLogsFailures) {
  // The sleep function keeps its own reference, so the probe stays alive for as long as the
  // heartbeat may call it.
  auto probe = std::make_shared<HeartbeatProbe>();
  ScopedClockForTesting scoped(probe->clock);
  log::CaptureSink sink("warn");
  const fs::path dir = install("1.0.0", "x64");
  const fs::path lease_path = dir / ".lease";
  // The heartbeat thread starts once per process, so an earlier start has to be forgotten before
  // this test can see its own.
  reset_lease_heartbeat_for_testing();
  // Runs on the heartbeat thread in place of each wait. The first call moves the clock from 09:00
  // to 09:30, so the next renewal gets a new expiry. The second saves that lease and deletes the
  // folder, so the following renewal fails. The third and later calls park.
  set_lease_heartbeat_sleep_for_testing([probe, dir, lease_path](seconds interval) {
    std::unique_lock lock(probe->mutex);
    probe->intervals.push_back(interval);
    ++probe->sleeps;
    if (probe->sleeps == 1) {
      probe->clock.advance(seconds(1800));
    } else if (probe->sleeps == 2) {
      probe->lease_seen = read_file_if_present(lease_path);
      // Takes the error code form so that a failed removal cannot throw on the heartbeat thread.
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
    // Must come before parking; otherwise the test would not be woken to see the third wait.
    probe->changed.notify_all();
    if (probe->sleeps >= 3) {
      // Parked until the test lets it go, so the renewals seen are all there were.
      probe->changed.wait(lock, [probe] { return probe->released; });
    }
  });

  // Without an active record nothing is leased and no thread starts.
  ASSERT_TRUE(start_runtime_payload_lease_heartbeat(root_));
  EXPECT_FALSE(fs::exists(lease_path));

  ASSERT_TRUE(activate_component_version(root_, "runtime-payload",
                                         activation("1.0.0", "x64", probe->clock.now())));
  ASSERT_TRUE(start_component_lease_heartbeat(root_));
  const std::string instance = fmt::format("desktop-{}", ::getpid());
  const auto pid = static_cast<std::uint32_t>(::getpid());
  {
    std::unique_lock lock(probe->mutex);
    // The third wait begins only after the failed renewal, so the log line is already there when
    // this returns. The limit turns a stuck heartbeat into a failure instead of a hang.
    ASSERT_TRUE(probe->changed.wait_for(lock, seconds(30), [&] { return probe->sleeps >= 3; }));
    EXPECT_EQ(probe->intervals, (std::vector<seconds>(3, seconds(1800))));
    // The lease taken at start would expire at 11:00. 09:30 + 7,200 s is 11:30, so this text can
    // only come from the renewal.
    EXPECT_EQ(probe->lease_seen,
              to_json_text(ComponentLeaseManifest{1, pid, instance, at("2025-03-07T11:30:00Z")}));
  }
  // The thread is still parked in the test's function; the real sleep applies from its next wait
  // on.
  set_lease_heartbeat_sleep_for_testing(nullptr);
  bool logged = false;
  for (const log::Record& r : sink.records()) {
    logged = logged || (r.level == log::Level::kWarn && r.target == "nuvra::runtime_payload" &&
                        r.message ==
                            "[RuntimePayload] component lease heartbeat failed: component lease "
                            "target is not installed");
  }
  EXPECT_TRUE(logged);

  // A lease error at start is returned.
  Status failed = start_runtime_payload_lease_heartbeat(root_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "component lease target is not installed");

  // The exit's stop wakes the heartbeat out of its wait for the next renewal and joins it, so
  // it cannot run while the process's statics go away.
  ASSERT_TRUE(testing::thread_alive("nuvra-lease-hb"));
  {
    // The flag is changed under the mutex so the waiting thread cannot miss it between its check
    // and its sleep. It has to happen before the stop below: that call joins the thread, which
    // would otherwise stay parked on the probe.
    std::lock_guard lock(probe->mutex);
    probe->released = true;
  }
  probe->changed.notify_all();
  stop_component_lease_heartbeat();
  EXPECT_TRUE(testing::thread_gone("nuvra-lease-hb"));
}

}  // namespace
}  // namespace nuvra::storage

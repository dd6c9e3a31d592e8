// The desktop component commands: the install from a loopback download host with its progress
// events, refusals that keep the installed release, status and removal of an installed
// component with its audit row, the storage lock they share with moves, and the service
// install only from the main window and only with the approved installer; the chat commands'
// VM image installed, promoted by its smoke test, or refused.
#include "commands/sandbox/machine/desktop_component_commands.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/sandbox/machine/desktop_release_test_support.h"
#include "commands/sandbox/machine/machine_commands.h"
#include "commands/sandbox/machine/machine_test_support.h"
#include "commands/sandbox/machine/storage_commands.h"
#include "domain/company/company_service.h"
#include "domain/sandbox/image_smoke.h"
#include "domain/sandbox/image_store.h"
#include "domain/sandbox/tool_caches.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "commands/sandbox/machine/vm_machine.h"
#include "invoke/app_handle.h"
#include "testing/commands/command_cases.h"
#include "testing/file_site.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"
#include "testing/files.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A smoke run that behaves as a booted image does (or fails as asked).
nuvra::sandbox::SandboxHelperOutcome smoke_answer(
    const nuvra::proto::SandboxVmHelperSetupRequest& request, bool passes) {
  // The marker file's text is the only thing `passes` changes: the run result below is the same
  // either way. A failing smoke test here is therefore a run with the expected output that left
  // "no" in the workspace, so the refusal has to come from reading the file.
  testing::write_file(fs::path(request.host_workspace_path()) / "nuvra-image-smoke-v1",
                      passes ? "ok" : "no");
  nuvra::sandbox::SandboxHelperRunResult run{std::string(nuvra::sandbox::kSmokeOutput), "", 0,
                                             false, false};
  return run;
}

// The install job of a published release from the site at `base` into `root`.
Result<std::uint64_t> install_release(const fs::path& root, const std::string& base,
                                      const release_fixture::Published& r,
                                      const nuvra::sandbox::SmokeRunner& smoke) {
  // The manifest and signature are read straight from the release folder, so no index is involved;
  // only the archive goes over HTTP. `base` must come without a trailing slash because the path is
  // appended as it stands. Progress is dropped, and the cap is the general archive limit, not a
  // size listed for this release.
  return run_sandbox_image_install_job(
      root, testing::read_file(r.folder / "manifest.json"),
      testing::read_file(r.folder / "manifest.sig"),
      base + "/sandbox-vm-windows-desktop/sha256/" + r.identity + "/image.tar.gz",
      kMaxSandboxArchiveBytes, kDesktopSbomName, http_desktop_component_downloader(),
      [](const DesktopComponentProgress&) {}, smoke);
}

// Shared ground for the desktop tests and, through a subclass, the chat image tests. Downloads run
// for real against a loopback site; the smoke run and the free disk space are faked. A test calls
// serve_site() first, then publish(), then install(), because published releases carry the site's
// address.
class DesktopComponentCommands : public ::nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Registered before a test touches the app database, since audit() queries a table the
    // migrations must have created.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // Rows come back in insertion order as "event_type|details_json", so one string comparison
  // covers both. The scope separates the image events from the "tool_cache" ones.
  std::vector<std::string> audit(const std::string& scope = "image_store") {
    std::vector<std::string> rows;
    auto c = storage::open_app_database();
    auto s = c->prepare(
        "SELECT event_type || '|' || details_json FROM audit_events WHERE scope_kind = "
        "'sandbox_vm' AND scope_id = '" +
        scope + "' ORDER BY rowid");
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value; the
    // loop tests `s` again so that a failed prepare gives an empty list after the recorded
    // failure.
    EXPECT_TRUE(s);
    while (s && *s->step() == storage::StepResult::kRow) rows.push_back(s->column_text(0));
    return rows;
  }
  // Serves the site folder on loopback and points the download host at it.
  void serve_site() {
    // The site has to start first because its port becomes part of base_. base_ has no trailing
    // slash while the configured host gets one, so the URLs in the index and the host setting meet
    // in both spellings.
    site_ = std::make_unique<testing::FileSite>(temp_path() / "site");
    base_ = "http://127.0.0.1:" + std::to_string(site_->port());
    env_.set("NUVRA_ENDPOINT_SANDBOX_DOWNLOAD", base_ + "/");
  }
  // The index afterwards offers the release published last. The same sequence and kernel text
  // offer the same release again, which the test of a re-offered release depends on; changing
  // either gives another identity.
  release_fixture::Published publish(std::uint64_t sequence, const std::string& kernel = "k") {
    return release_fixture::publish_desktop_release(temp_path() / "site", temp_path() / "src",
                                                    base_, sequence, kernel);
  }
  // sandbox_desktop_dir() is the component's own root, and the image store sits below it in the
  // same "runtime/sandbox-vm" layout that the chat image has below the storage root.
  fs::path store() { return sandbox_desktop_dir() / "runtime" / "sandbox-vm"; }
  // The image folders the store keeps.
  std::vector<std::string> store_images() {
    // The error code makes a missing folder an empty list instead of an exception. A leftover
    // ".candidate" folder would be listed too, so comparing this list with the expected identities
    // also proves that staging was cleaned up. Sorting is needed because directory order is
    // unspecified.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store() / "images" / "x86_64", ec))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Takes the root above the store, not the store folder itself, so it serves the desktop
  // component and the chat image alike. An unreadable state records a failure and yields empty
  // slots.
  nuvra::sandbox::SandboxImageStoreState state_of(const fs::path& store_root) {
    auto state = nuvra::sandbox::read_sandbox_image_store_state(
        nuvra::sandbox::open_sandbox_image_store(nuvra::sandbox::sandbox_image_store_dir(store_root)));
    EXPECT_TRUE(state.has_value());
    return state ? *state : nuvra::sandbox::SandboxImageStoreState{};
  }
  // A smoke run that behaves as a booted image does (or fails as asked).
  SandboxImageInstallServices services(std::optional<std::string> readiness = std::nullopt,
                                       bool smoke_passes = true) {
    // The download is the real HTTP one; only readiness and the smoke run are replaced. The smoke
    // function captures `this` to count its runs, so the returned services must not outlive the
    // fixture.
    return SandboxImageInstallServices{
        [readiness] { return readiness; }, http_desktop_component_downloader(),
        [this, smoke_passes](const nuvra::proto::SandboxVmHelperSetupRequest& request,
                             std::uint64_t, std::uint64_t,
                             std::uint64_t) -> nuvra::sandbox::SandboxHelperOutcome {
          ++smoke_runs_;
          return smoke_answer(request, smoke_passes);
        }};
  }
  // The component's install with a stand-in smoke run, as its command answers.
  testing::CommandOutcome install(bool smoke_passes = true) {
    // A fresh handle for each call, so the returned events belong to this install alone. An error
    // is stored as a JSON string to let error() read it like the answer of a command called
    // through the table.
    invoke::RecordingAppHandle app;
    auto installed = install_desktop_component(app, services(std::nullopt, smoke_passes));
    testing::CommandOutcome out;
    out.ok = installed.has_value();
    out.json = installed ? to_json_text(*installed)
                         : bj::serialize(bj::value(std::string(installed.error().text())));
    out.events = app.events();
    return out;
  }
  // Tests compare this before and after an install: no increase means the release was refused, or
  // recognised as current, before anything was booted.
  int smoke_runs_ = 0;
  // A local disk with room for the store's install headroom, whatever this machine's disk holds.
  struct RoomyDisk : machine_fakes::LocalNtfsVolumes {
    std::optional<std::uint64_t> free_bytes(const fs::path&) const override {
      // 64 << 30 is 68,719,476,736 bytes, or 64 GiB.
      return std::uint64_t{64} << 30;
    }
  };
  RoomyDisk disk_;
  // Declared after disk_ because it refers to it: members are destroyed in reverse order, so the
  // override ends before the disk it points at is gone.
  platform::ScopedOverride<const platform::VolumeInfo> volumes_{disk_};
  std::unique_ptr<testing::FileSite> site_;
  std::string base_;
};

// Builds the exact payload text, so the key order is part of what the tests check.
// progress("index", 0, 0) gives {"stage":"index","received":0,"total":0}.
std::string progress(std::string_view stage, std::uint64_t received, std::uint64_t total) {
  return bj::serialize(bj::object{{"stage", stage}, {"received", received}, {"total", total}});
}

// The stages the events went through, each once however often it was reported in a row.
template <class Events>
std::vector<std::string> stage_order(const Events& events) {
  // Only neighbouring repeats are merged: index, downloading, downloading, checking becomes three
  // entries. A stage that came back later would appear a second time, so an exact match also
  // proves that no stage is revisited.
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string stage(bj::parse(e.payload_json).at("stage").as_string());
    if (out.empty() || out.back() != stage) out.push_back(std::move(stage));
  }
  return out;
}

// One store is taken through four offers in turn: a first install of 3, an upgrade to 4, a refused
// 2, and 4 again. Each part starts from the state the one before left, so the order matters.
TEST_F(DesktopComponentCommands, InstallsTheReleaseTheIndexNamesWithItsProgress) {
  serve_site();
  const auto first = publish(3);
  auto installed = install();
  // Stops here on failure, because the error text is a JSON string and as_object() would throw on
  // it.
  ASSERT_TRUE(installed.ok) << installed.error();
  const auto o = bj::parse(installed.json).as_object();
  EXPECT_EQ(o.at("installed"), true);
  EXPECT_EQ(o.at("releaseSequence"), 3);
  EXPECT_EQ(o.at("installing"), false);
  // A floor and not an exact figure, since the size counts everything in the component's folder,
  // the state file included.
  EXPECT_GT(o.at("bytes").as_int64(), 3000);
  EXPECT_EQ(smoke_runs_, 1);
  // This lookup takes the storage root and finds the component below it, whereas state_of() takes
  // the component's own root.
  EXPECT_EQ(installed_desktop_component(sandbox_storage_root()), first.identity);
  auto state = state_of(sandbox_desktop_dir());
  ASSERT_TRUE(state.current);
  EXPECT_EQ(*state.current, (nuvra::sandbox::SandboxImageSlot{
                                nuvra::sandbox::SandboxImageArchitecture::kX86_64, first.identity, 3}));
  // Promotion moves the release from the candidate slot to the current one, so a finished install
  // leaves no candidate behind.
  EXPECT_FALSE(state.candidate);
  EXPECT_EQ(store_images(), std::vector<std::string>{first.identity});
  EXPECT_EQ(testing::read_file(store() / "images" / "x86_64" / first.identity / "image" / "kernel"),
            "k");
  // The downloaded archive does not stay.
  EXPECT_TRUE(fs::is_empty(sandbox_desktop_dir() / "download"));

  // Five stages are expected with at least one event each; the assertion also keeps front() and
  // back() below from reading an empty list.
  ASSERT_GE(installed.events.size(), 5u);
  for (const auto& e : installed.events) EXPECT_EQ(e.event, "sandbox-desktop-component-progress");
  EXPECT_EQ(installed.events.front().payload_json, progress("index", 0, 0));
  EXPECT_EQ(installed.events.back().payload_json, progress("done", 0, 0));
  // Each of the three middle stages must reach the full archive size in both numbers. any_of is
  // used because a stage, downloading above all, may report several times before it gets there.
  const std::uint64_t size = first.archive.size();
  for (std::string_view stage : {"downloading", "checking", "starting"}) {
    EXPECT_TRUE(std::ranges::any_of(installed.events, [&](const auto& e) {
      return e.payload_json == progress(stage, size, size);
    })) << stage;
  }
  EXPECT_EQ(stage_order(installed.events),
            (std::vector<std::string>{"index", "downloading", "checking", "starting", "done"}));
  // The audit details name the source and the sequence but not the image's identity.
  EXPECT_EQ(audit(), std::vector<std::string>{
                         R"(sandbox.desktop_component.installed|{"releaseSequence":3,"source":"download"})"});

  // A newer release becomes current; the one before stays as the last known good.
  const auto second = publish(4, "k4");
  installed = install();
  ASSERT_TRUE(installed.ok) << installed.error();
  EXPECT_EQ(bj::parse(installed.json).at("releaseSequence"), 4);
  state = state_of(sandbox_desktop_dir());
  EXPECT_EQ(state.current->identity, second.identity);
  // The upgrade shifts the old current release into the last known good slot, which is why its
  // image folder has to survive beside the new one.
  EXPECT_EQ(state.last_known_good->identity, first.identity);
  // Identities are digests, so their sorted order says nothing about which release is newer; both
  // lists are sorted only to make them comparable.
  std::vector<std::string> both = {first.identity, second.identity};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(store_images(), both);
  EXPECT_EQ(audit().size(), 2u);

  // An older release, however well signed, never replaces it.
  publish(2, "k2");
  // Sequence 2 lies below the installed 4. This rollback refusal shares its code with a bad
  // signature, so the code alone does not tell the two apart.
  EXPECT_EQ(install().error(), "sandbox_desktop_component_signature_invalid");
  EXPECT_EQ(state_of(sandbox_desktop_dir()).current->identity, second.identity);
  EXPECT_EQ(audit().size(), 2u);

  // The current release offered again: nothing is downloaded or booted.
  publish(4, "k4");
  // Taken as a baseline because earlier installs have already raised the counter.
  const int runs = smoke_runs_;
  installed = install();
  ASSERT_TRUE(installed.ok) << installed.error();
  EXPECT_EQ(bj::parse(installed.json).at("releaseSequence"), 4);
  EXPECT_EQ(smoke_runs_, runs);
  // An install with nothing to do still succeeds and still ends in "done", so a listener waiting
  // for that event is released; the three middle stages are absent.
  EXPECT_EQ(stage_order(installed.events), (std::vector<std::string>{"index", "done"}));
}

// Each fault of the host or of the release refuses the install and keeps the installed one.
TEST_F(DesktopComponentCommands, AFaultyReleaseKeepsTheInstalledComponent) {
  serve_site();
  const auto kept = publish(3);
  ASSERT_TRUE(install().ok);
  // Kept as raw text and compared whole after each case, so even a harmless rewrite or a recorded
  // rejection would show. Faults found this early leave no trace in the store, unlike a candidate
  // that was unpacked and then rejected.
  const std::string state = testing::read_file(store() / "state.json");
  struct Case {
    std::string name;
    // Runs after the release is published and before the install, and receives that release so it
    // can damage its files or its index entry.
    std::function<void(const release_fixture::Published&)> spoil;
    std::string error;
  };
  const fs::path index = temp_path() / "site" / "sandbox-vm-windows-desktop" / "release-index.v1.json";
  // Replaces each occurrence and resumes after the inserted text. That matters when the new text
  // contains the old: "/sha256/" becomes the 11 characters "/../sha256/", which hold a match again
  // at offset 3. Searching on from the same place would find it again and again without end.
  const auto edit_index = [&](std::string from, std::string to) {
    std::string text = testing::read_file(index);
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    testing::write_file(index, text);
  };
  // One bit changes and the length stays, so the size checks pass and the digest check is what has
  // to notice. The file must not be empty, as back() needs a byte.
  const auto flip_last_byte = [](const fs::path& file) {
    std::string bytes = testing::read_file(file);
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    testing::write_file(file, bytes);
  };
  // Each case damages one thing and names the code of the check that must catch it, from the index
  // over the URLs, manifest and signature to the archive. The codes differ by stage, so a check
  // that moved or disappeared shows up as a different error and not just as another refusal.
  const std::vector<Case> cases = {
      {"no index", [&](const auto&) { fs::remove(index); }, "sandbox_desktop_component_unpublished"},
      {"index not json", [&](const auto&) { testing::write_file(index, "{"); },
       "sandbox_desktop_component_index_invalid"},
      {"schema version 2", [&](const auto&) { edit_index("\"schemaVersion\":1", "\"schemaVersion\":2"); },
       "sandbox_desktop_component_index_invalid"},
      {"schema version as a fraction",
       [&](const auto&) { edit_index("\"schemaVersion\":1", "\"schemaVersion\":1.0"); },
       "sandbox_desktop_component_index_invalid"},
      {"index over 64 KiB",
       [&](const auto&) {
         // 64 KiB is 65,536 bytes, so the 65,537 spaces alone exceed it. Trailing blanks leave the
         // JSON valid, which makes the size the only reason to refuse.
         testing::write_file(index, testing::read_file(index) + std::string(65537, ' '));
       },
       "sandbox_desktop_component_too_large"},
      {"manifest over 256 KiB",
       [](const auto& p) {
         // 262,145 is 256 * 1024 + 1, one byte over. The expected code also fixes the order: the
         // size limit applies before the digest comparison, which would answer with a manifest
         // mismatch. The signature case below does the same with 4 * 1024 + 1 bytes.
         testing::write_file(p.folder / "manifest.json", std::string(262145, ' '));
       },
       "sandbox_desktop_component_too_large"},
      {"signature over 4 KiB",
       [](const auto& p) { testing::write_file(p.folder / "manifest.sig", std::string(4097, 's')); },
       "sandbox_desktop_component_too_large"},
      {"entry on another host", [&](const auto&) { edit_index(base_, "http://elsewhere.example"); },
       "sandbox_desktop_component_source_invalid"},
      {"dot-dot in a path", [&](const auto&) { edit_index("/sha256/", "/../sha256/"); },
       "sandbox_desktop_component_source_invalid"},
      {"at sign in a path", [&](const auto&) { edit_index("/image.tar.gz", "/@image.tar.gz"); },
       "sandbox_desktop_component_source_invalid"},
      {"upper-case digest",
       [&](const auto& p) {
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF.
         std::string upper = p.identity;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // Only the manifest's URL is altered. The digest keeps its value in another spelling, so
         // this shows that the lower-case form is required and not merely an equal number.
         edit_index("sha256/" + p.identity + "/manifest.json", "sha256/" + upper + "/manifest.json");
       },
       "sandbox_desktop_component_source_invalid"},
      {"listed digest differs from the URL's",
       [&](const auto& p) {
         // 64 times "a" is a well-formed digest, so the entry can only be refused because it
         // disagrees with the digest in its own URL.
         edit_index("\"manifestSha256\":\"" + p.identity, "\"manifestSha256\":\"" + std::string(64, 'a'));
       },
       "sandbox_desktop_component_source_invalid"},
      {"manifest changed",
       [](const auto& p) { testing::write_file(p.folder / "manifest.json", "{}"); },
       "sandbox_desktop_component_manifest_mismatch"},
      {"signature of nothing",
       [](const auto& p) { testing::write_file(p.folder / "manifest.sig", std::string(64, '\0')); },
       "sandbox_desktop_component_signature_invalid"},
      {"archive one byte longer",
       [](const auto& p) { testing::write_file(p.folder / "image.tar.gz", p.archive + "x"); },
       "sandbox_desktop_component_too_large"},
      {"archive one byte shorter",
       [](const auto& p) {
         // The three archive faults are told apart by length: a byte too many hits the cap, a byte
         // too few fails the size comparison as a bundle mismatch, and a changed byte at the right
         // length is caught only by the digest while staging.
         testing::write_file(p.folder / "image.tar.gz", p.archive.substr(0, p.archive.size() - 1));
       },
       "sandbox_desktop_component_bundle_mismatch"},
      {"archive with a changed byte", [&](const auto& p) { flip_last_byte(p.folder / "image.tar.gz"); },
       "sandbox_desktop_component_stage_failed:ArchiveDigestMismatch"},
      {"archive missing", [](const auto& p) { fs::remove(p.folder / "image.tar.gz"); },
       "sandbox_desktop_component_unpublished"},
  };
  // Cases start at 11, above the installed 3, and count up. A lower number would be refused for
  // its age and a repeated one could be taken as already current, hiding the fault under test.
  std::uint64_t sequence = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Publishing writes a fresh index each time, so the damage of one case does not reach the
    // next.
    c.spoil(publish(++sequence));
    EXPECT_EQ(install().error(), c.error);
    EXPECT_EQ(testing::read_file(store() / "state.json"), state);
    EXPECT_EQ(store_images(), std::vector<std::string>{kept.identity});
    EXPECT_TRUE(fs::is_empty(sandbox_desktop_dir() / "download"));
    // Asked through the command to show that the install flag is dropped on the failure paths too;
    // if it stayed set, the component would look busy for good.
    EXPECT_EQ(bj::parse(call("sandbox_desktop_component_status").json).at("installing"), false);
  }
  // The one run belongs to the install before the loop: none of the faulty releases got as far as
  // a boot, and none was recorded in the audit.
  EXPECT_EQ(smoke_runs_, 1);
  EXPECT_EQ(audit().size(), 1u);
}

// The store's volume must say how much is free, and hold the archive, the unpacked image and
// the install headroom; otherwise nothing is unpacked and the installed component stays.
TEST_F(DesktopComponentCommands, TheVolumeMustHoldTheImage) {
  serve_site();
  const auto kept = publish(3);
  ASSERT_TRUE(install().ok);
  // Stands for one volume whose free space is either a number or unknown, without touching the
  // real disk.
  struct Volume : machine_fakes::LocalNtfsVolumes {
    std::optional<std::uint64_t> free;
    std::optional<std::uint64_t> free_bytes(const fs::path&) const override { return free; }
  };
  // The two rows fail at different stages. Unknown free space is refused with the component's own
  // space code; 1 << 20 is 1,048,576 bytes, or 1 MiB, a known figure that is too small and is
  // refused by the staging step.
  const std::pair<std::optional<std::uint64_t>, std::string> cases[] = {
      {std::nullopt, "sandbox_desktop_component_space"},
      {std::uint64_t{1} << 20, "sandbox_desktop_component_stage_failed:DiskSpaceInsufficient"},
  };
  std::uint64_t sequence = 30;
  for (const auto& [free, error] : cases) {
    SCOPED_TRACE(error);
    Volume volume;
    volume.free = free;
    // Laid over the fixture's roomy disk for this round only. It is declared after `volume` so
    // that it is destroyed before the object it refers to.
    platform::ScopedOverride<const platform::VolumeInfo> small{volume};
    publish(++sequence);
    EXPECT_EQ(install().error(), error);
    EXPECT_EQ(state_of(sandbox_desktop_dir()).current->identity, kept.identity);
    EXPECT_EQ(store_images(), std::vector<std::string>{kept.identity});
    // The archive is cleared away on this path as well, so a full disk is not left fuller by a
    // refused install.
    EXPECT_TRUE(fs::is_empty(sandbox_desktop_dir() / "download"));
  }
}

// A candidate that is not the desktop image, or fails its smoke test, is unpacked and then
// rejected: the installed one stays current and the rejected identity is recorded.
TEST_F(DesktopComponentCommands, ACandidateThatIsNotTheDesktopOrFailsItsSmokeTestIsRejected) {
  serve_site();
  const auto kept = publish(3);
  ASSERT_TRUE(install().ok);
  struct Case {
    std::string name;
    // nullopt takes the fixture's default SBOM, while an empty string is an SBOM whose name is
    // empty.
    std::optional<std::string> sbom;
    bool smoke_passes;
    std::string error;
    // The number of boots this case may add. Zero for the two SBOM cases proves that the contents
    // are checked before the image is started; the last case needs its one run in order to fail.
    int smoke_runs;
  };
  const Case cases[] = {
      {"the chat image's SBOM", "nuvra-sandbox-vm-x86_64", true,
       "sandbox_desktop_component_not_desktop", 0},
      {"an SBOM naming nothing", "", true, "sandbox_desktop_component_not_desktop", 0},
      {"a failing smoke test", std::nullopt, false, "sandbox_image_smoke_failed", 1},
  };
  std::uint64_t sequence = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int runs = smoke_runs_;
    // Published directly and not through publish(), which has no parameter for the SBOM name.
    const auto offered =
        release_fixture::publish_desktop_release(temp_path() / "site", temp_path() / "src", base_,
                                                 ++sequence, "k", "sandbox-vm-windows-desktop",
                                                 c.sbom);
    EXPECT_EQ(install(c.smoke_passes).error(), c.error);
    EXPECT_EQ(smoke_runs_ - runs, c.smoke_runs);
    const auto state = state_of(sandbox_desktop_dir());
    EXPECT_EQ(state.current->identity, kept.identity);
    EXPECT_FALSE(state.candidate);
    // Recorded in the state while the image folder itself is deleted, as the next check shows: the
    // store remembers what it refused without keeping its bytes.
    EXPECT_EQ(state.rejected_identity, offered.identity);
    EXPECT_EQ(store_images(), std::vector<std::string>{kept.identity});
    EXPECT_EQ(installed_desktop_component(sandbox_storage_root()), kept.identity);
  }
  EXPECT_EQ(audit().size(), 1u);
}

// A component installed in the store's earlier form ("images" list, images/<identity>) reads as
// installed, and the next install adopts it as the last known good before the new one.
TEST_F(DesktopComponentCommands, AStoreInTheEarlierFormIsAdoptedByTheNextInstall) {
  serve_site();
  const auto old = publish(3);
  ASSERT_TRUE(install().ok);
  // The earlier form is made by hand from a real install, so the image keeps a valid manifest and
  // signature. It moves up one level, out of the architecture folder.
  fs::rename(store() / "images" / "x86_64" / old.identity, store() / "images" / old.identity);
  // Works only because the single image has just been moved out: fs::remove throws for a directory
  // that still has entries.
  fs::remove(store() / "images" / "x86_64");
  // A second listed image that consists of a kernel file alone and gets no release sequence in the
  // list below. It stands for an entry that must not be adopted.
  testing::write_file(store() / "images" / std::string(64, 'e') / "image" / "kernel", "listed");
  // Replaces the whole state file, so no current slot remains and a reader has to work from the
  // "images" list.
  testing::write_file(
      store() / "state.json",
      bj::serialize(bj::object{
          {"images", bj::array{bj::object{{"id", old.identity},
                                          {"path", "images/" + old.identity},
                                          {"signature", "sha256:x"},
                                          {"releaseSequence", 3}},
                               bj::object{{"id", std::string(64, 'e')},
                                          {"path", "images/" + std::string(64, 'e')},
                                          {"signature", "sha256:y"}}}}}));
  // Reading alone must understand the earlier form; nothing has been converted at this point.
  EXPECT_EQ(bj::parse(call("sandbox_desktop_component_status").json).at("releaseSequence"), 3);
  EXPECT_EQ(installed_desktop_component(sandbox_storage_root()), old.identity);

  const auto fresh = publish(4, "k4");
  auto installed = install();
  ASSERT_TRUE(installed.ok) << installed.error();
  const auto state = state_of(sandbox_desktop_dir());
  EXPECT_EQ(state.current->identity, fresh.identity);
  // The adopted release lands here because the new one takes the current slot. Its sequence is
  // carried over from the list, so the guard against older releases keeps its history.
  ASSERT_TRUE(state.last_known_good);
  EXPECT_EQ(state.last_known_good->identity, old.identity);
  EXPECT_EQ(state.last_known_good->release_sequence, 3u);
  // Lists what lies directly below "images". Only the architecture folder may be left: the adopted
  // image has moved into it, and the incomplete one is gone.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(store() / "images")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"x86_64"});
}

// What a crash in the middle of an install left is cleared by the next install.
TEST_F(DesktopComponentCommands, AnInstallAfterACrashClearsWhatTheCrashLeft) {
  serve_site();
  const auto old = publish(3);
  ASSERT_TRUE(install().ok);
  // Published before the leftovers are planted because the partial download must carry this
  // release's identity in its file name.
  const auto fresh = publish(4);
  // Three kinds of leftovers: a half-unpacked staging folder, an image folder that no slot names,
  // and a partial archive at the very path the next download needs. The last one matters because a
  // download is copied into a new file only, so it has to be cleared before fetching.
  testing::write_file(store() / "images" / "x86_64" / ".candidate" / "image" / "kernel", "half");
  testing::write_file(store() / "images" / "x86_64" / std::string(64, 'c') / "image" / "kernel",
                      "stray");
  testing::write_file(sandbox_desktop_dir() / "download" / (fresh.identity + ".tar.gz"), "part");
  // The old release is still the installed one.
  EXPECT_EQ(installed_desktop_component(sandbox_storage_root()), old.identity);
  auto installed = install();
  ASSERT_TRUE(installed.ok) << installed.error();
  std::vector<std::string> kept = {old.identity, fresh.identity};
  std::sort(kept.begin(), kept.end());
  // An exact list: the staging folder and the stray image are gone, while the old release stays as
  // the one to fall back on.
  EXPECT_EQ(store_images(), kept);
  EXPECT_TRUE(fs::is_empty(sandbox_desktop_dir() / "download"));
  EXPECT_EQ(installed_desktop_component(sandbox_storage_root()), fresh.identity);
}

// Environment variables carry the site's address and the list file's path from the parent test to
// the child process.
constexpr const char* kInstallSite = "NUVRA_TEST_DESKTOP_INSTALL_SITE";
constexpr const char* kInstallReleases = "NUVRA_TEST_DESKTOP_INSTALL_RELEASES";

// The installer the test below kills: this program again, on that test's data folder, installing
// the releases its list names (a line of identity and folder each) from that test's site.
TEST(DesktopComponentInstallChild, Run) {
  // In an ordinary run the two variables are not set by a parent, and building a std::string from
  // the null pointer getenv returns would be undefined. The skip keeps this body for the child
  // alone.
  if (!testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  // This is a plain TEST in a process of its own, so the fixture's SetUp does not run for it and
  // the migrations must be registered here.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  const std::string base = std::getenv(kInstallSite);
  std::vector<release_fixture::Published> releases;
  // Reads pairs separated by blanks, so the folder paths must contain none. Only identity and
  // folder are filled in, which is all that install_release() uses.
  std::istringstream list(testing::read_file(std::getenv(kInstallReleases)));
  for (release_fixture::Published r; list >> r.identity >> r.folder;) releases.push_back(r);
  ASSERT_FALSE(releases.empty());
  const nuvra::sandbox::SmokeRunner smoke =
      [](const nuvra::proto::SandboxVmHelperSetupRequest& request, std::uint64_t, std::uint64_t,
         std::uint64_t) { return smoke_answer(request, true); };
  // Said only after the setup and just before the first install, so the parent's random delay
  // falls into the install jobs and not into program start.
  testing::say_probe_ready();
  // Results are dropped on purpose: each round begins again with the first release, and an outcome
  // for one that an earlier round already passed must not end the loop.
  for (const auto& r : releases) (void)install_release(sandbox_desktop_dir(), base, r, smoke);
}

// Killed at random points of install jobs (download, unpacking, SBOM check, smoke test and
// promotion), 20 rounds: the next reader finds a state that parses, every slot's image verifies,
// and the next install becomes current.
TEST_F(DesktopComponentCommands, AKillDuringAnInstallLeavesAConsistentStore) {
  serve_site();
  std::vector<release_fixture::Published> releases;
  std::string list;
  // Thirty releases with rising sequences and different kernels give the child a run of real
  // installs, each able to replace the one before.
  for (std::uint64_t sequence = 1; sequence <= 30; ++sequence) {
    releases.push_back(publish(sequence, "kernel " + std::to_string(sequence)));
    list += releases.back().identity + " " + releases.back().folder.string() + "\n";
  }
  const fs::path list_file = temp_path() / "releases.txt";
  testing::write_file(list_file, list);
  const fs::path root = sandbox_desktop_dir();
  const auto job = [&](const release_fixture::Published& r) {
    return install_release(root, base_, r, services().smoke);
  };
  // Opened once, before any kill; the state is read anew through it after each round.
  const auto image_store = nuvra::sandbox::open_sandbox_image_store(store());
  const fs::path log = temp_path() / "install-child.log";
  // A fixed seed repeats the same delays on each run, though the point a kill hits still depends
  // on how fast the machine is.
  std::mt19937 random(4242);
  for (int round = 0; round < 20; ++round) {
    const testing::StartedProbe child = testing::start_test_child(
        "DesktopComponentInstallChild.Run", log.string(),
        {{kInstallSite, base_}, {kInstallReleases, list_file.string()}});
    // Checked before the kill below, because kill() treats zero and negative process numbers as
    // groups or as every process it may signal.
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.ready) << testing::read_file_if_present(log).value_or("");
    // Between 0 and 199,999 microseconds, so the child is killed within about 0.2 seconds of
    // saying it is ready.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 200'000));
    ::kill(child.pid, SIGKILL);
    // Waits until the child is really gone; reading the store earlier could race with its last
    // writes.
    testing::wait_exit_code(child.pid);
    auto now = nuvra::sandbox::read_sandbox_image_store_state(image_store);
    ASSERT_TRUE(now.has_value()) << "round " << round;
    // A filled candidate is legitimate here, because the kill may fall between staging and
    // promotion. Empty slots are skipped, and what must hold is that no slot names an image that
    // is absent or incomplete.
    for (const auto* slot : {&now->current, &now->last_known_good, &now->candidate}) {
      if (!*slot) continue;
      // Each image is verified against its slot's own identity, architecture and sequence, so a
      // state file and a folder that disagree fail even when each is sound alone.
      EXPECT_TRUE(nuvra::sandbox::verify_installed_sandbox_image(
                      image_store.verifier, (*slot)->identity, (*slot)->architecture,
                      (*slot)->release_sequence,
                      nuvra::sandbox::sandbox_image_dir(image_store, (*slot)->architecture,
                                                        (*slot)->identity))
                      .has_value())
          << "round " << round;
    }
  }
  // 31 is above all thirty listed releases, so it is newer than whatever the last kill left as
  // current.
  const auto last = publish(31, "kernel last");
  auto installed = job(last);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, 31u);
  EXPECT_EQ(installed_desktop_component(sandbox_storage_root()), last.identity);
  // Promotion leaves no staging folder, whichever round's remains were still lying there.
  EXPECT_FALSE(fs::exists(store() / "images" / "x86_64" / ".candidate"));
}

// While one install runs, the status says so and every other taker is refused at once.
TEST_F(DesktopComponentCommands, ARunningInstallRefusesTheOthers) {
  // Two signals fix the order of events without sleeping: `entered` tells the test that the
  // install is inside its download, `release` lets the install go on.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  SandboxImageInstallServices held = services();
  // The first fetch blocks and then fails, which ends the install. That matters because a second
  // call would set `entered` again, and setting a promise twice throws.
  held.download = [&](const std::string&, std::uint64_t, const auto&, const auto&) -> Status {
    entered.set_value();
    released.wait();
    return fail("sandbox_desktop_component_download_failed");
  };
  invoke::RecordingAppHandle app;
  // The install needs its own thread, since it stays blocked while holding the operation lock and
  // the calls below are made in the meantime.
  std::thread install([&] {
    EXPECT_EQ(install_desktop_component(app, held).error().text(),
              "sandbox_desktop_component_download_failed");
  });
  // Without this wait the status could be read before the install had set its flag.
  entered.get_future().wait();
  EXPECT_EQ(bj::parse(call("sandbox_desktop_component_status").json).at("installing"), true);
  EXPECT_EQ(call("sandbox_desktop_component_install").error(), "sandbox_desktop_component_busy");
  EXPECT_EQ(call("sandbox_desktop_component_remove").error(), "sandbox_desktop_component_busy");
  EXPECT_EQ(call("sandbox_chat_image_install").error(), "sandbox_desktop_component_busy");
  // A storage move takes the same lock but reports the collision with its own code and text.
  EXPECT_EQ(call("sandbox_storage_move", R"({"target":null})").error(),
            "[sandbox_storage_busy] Another move is running.");
  release.set_value();
  // Joined before the events are looked at, so nothing is still writing to `app`, and before the
  // final status, so the flag has had its chance to drop.
  install.join();
  ASSERT_FALSE(app.events().empty());
  EXPECT_EQ(app.events().front().payload_json, progress("index", 0, 0));
  EXPECT_EQ(bj::parse(call("sandbox_desktop_component_status").json).at("installing"), false);
  {
    // The opposite direction: with the storage side holding the lock, the install is the one
    // turned away.
    std::lock_guard moving(storage_operation_lock());
    EXPECT_EQ(call("sandbox_desktop_component_install").error(), "sandbox_desktop_component_busy");
  }
  EXPECT_TRUE(audit().empty());
}

// Copies into a file: a new file only, the cap checked before a chunk is written, and the
// feed's own error passed through.
TEST_F(DesktopComponentCommands, ADownloadIsCopiedIntoANewFileUnderItsCap) {
  struct Case {
    std::string name;
    // The text "!" is not data but tells the feed below to fail at that point.
    std::vector<std::string> chunks;
    std::uint64_t cap;
    bool exists;
    std::string outcome;  // the byte count, or the error
    std::string written;
  };
  // With a cap of 5, "ab" and "cde" add up to exactly 5 and pass. In the second row 2 + 4 is 6,
  // and the chunk is refused as a whole: the file keeps "ab" and does not get filled up to the
  // cap.
  const Case cases[] = {
      {"whole", {"ab", "", "cde"}, 5, false, "5", "abcde"},
      {"one byte over the cap", {"ab", "cdef"}, 5, false, "sandbox_desktop_component_too_large", "ab"},
      {"file already there", {"ab"}, 5, true, "sandbox_desktop_component_write_failed", "old"},
      {"feed fails", {"ab", "!"}, 5, false, "sandbox_desktop_component_download_failed", "ab"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = temp_path() / ("copy-" + std::to_string(++n));
    if (c.exists) testing::write_file(file, "old");
    std::vector<std::uint64_t> seen;
    auto copied = copy_download_to_file(
        file,
        [&](const DownloadSink& sink) -> Status {
          // A refusal from the sink is returned at once, so the feed stops at the chunk that went
          // over the cap and the copy reports the sink's code.
          for (const auto& chunk : c.chunks) {
            if (chunk == "!") return fail("sandbox_desktop_component_download_failed");
            NUVRA_TRY(sink(chunk));
          }
          return ok();
        },
        c.cap, [&](std::uint64_t total) { seen.push_back(total); });
    EXPECT_EQ(copied ? std::to_string(*copied) : std::string(copied.error().text()), c.outcome);
    // Checked on failure too: what was written before the error stays in the file, and a file that
    // was already there keeps its old contents. Removing a partial file is left to the caller.
    EXPECT_EQ(testing::read_file(file), c.written);
    if (copied) {
      // The callback gets running totals, 2 and then 2 + 3 = 5. The empty chunk between them
      // produces no report.
      EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 5}));
    }
  }
}

// The download host over HTTPS: only a 2xx answer is taken, a redirect is not followed, 404
// means the release is not published, and a URL off the host is never fetched.
TEST_F(DesktopComponentCommands, TheHostsAnswersDecideTheDownload) {
  testing::TlsServer host;
  // The server's certificate is its own, so the client has to be told to accept it for the HTTPS
  // requests to get through.
  utils::http_client::use_ca_bundle_for_testing(host.certificate_file().string());
  const std::string base = "https://localhost:" + std::to_string(host.port());
  env_.set("NUVRA_ENDPOINT_SANDBOX_DOWNLOAD", base);
  // Writes a complete raw response. Content-Length is computed from the body, and the blank line
  // that ends the headers must come after `extra`, which therefore has to bring its own line
  // ending.
  const auto answer = [](std::string status, std::string extra, std::string body) {
    return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  host.set_answer_for("/ok", answer("200 OK", "", "bytes"));
  host.set_answer_for("/partial", answer("206 Partial Content", "", "part"));
  // Points at a path that would answer with "bytes", so a client that followed the redirect would
  // be noticed by its result.
  host.set_answer_for("/moved", answer("302 Found", "Location: " + base + "/ok\r\n", ""));
  host.set_answer_for("/gone", answer("404 Not Found", "", ""));
  host.set_answer_for("/broken", answer("500 Internal Server Error", "", ""));
  // Eleven bytes against the cap of 10 that the loop passes in.
  host.set_answer_for("/big", answer("200 OK", "", std::string(11, 'b')));
  const std::pair<std::string, std::string> cases[] = {
      {base + "/ok", "bytes"},
      {base + "/partial", "part"},
      {base + "/moved", "sandbox_desktop_component_download_failed"},
      {base + "/gone", "sandbox_desktop_component_unpublished"},
      {base + "/broken", "sandbox_desktop_component_download_failed"},
      {base + "/big", "sandbox_desktop_component_too_large"},
      {"https://127.0.0.1:" + std::to_string(host.port()) + "/ok",
       "sandbox_desktop_component_source_invalid"},
      {base + "/a/../ok", "sandbox_desktop_component_source_invalid"},
  };
  const auto download = http_desktop_component_downloader();
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    std::string got;
    // What arrived before a failure is ignored: `got` is compared only when the download
    // succeeded, otherwise the error text is.
    const auto done = download(
        url, 10,
        [&](std::string_view piece) -> Status {
          got.append(piece);
          return ok();
        },
        [](std::uint64_t) {});
    EXPECT_EQ(done ? got : std::string(done.error().text()), expected);
  }
  // The redirect's target was never asked for on its behalf.
  std::size_t ok_requests = 0;
  // The single request is the first row's own. A followed redirect or a fetch of either refused
  // URL would raise the count. The blank after "/ok" keeps longer paths from matching.
  for (const auto& request : host.requests()) ok_requests += request.starts_with("GET /ok ") ? 1 : 0;
  EXPECT_EQ(ok_requests, 1u);
  utils::http_client::use_ca_bundle_for_testing("");
}

TEST_F(DesktopComponentCommands, DownloadUrlsKeepToTheHost) {
  const std::string base = "https://download.example";
  // The host must be followed by a slash. A plain prefix comparison would accept
  // "download.example.evil" and "download.exampleX", as both begin with the configured text; the
  // same rule turns away the bare host without a path.
  const std::pair<std::string, bool> cases[] = {
      {"https://download.example/sandbox-vm-windows/release-index.v1.json", true},
      {"https://download.example/", true},
      {"https://download.example", false},
      {"https://download.example.evil/x", false},
      {"https://download.exampleX/x", false},
      {"http://download.example/x", false},
      {"https://download.example/a/../b", false},
      {"https://download.example/a@b", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_sandbox_download_url(url, base), allowed) << url;
  // Plain HTTP only reaches a host on this machine.
  const std::tuple<std::string, std::string, bool> hosts[] = {
      {"http://download.example", "http://download.example/x", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", true},
      {"http://localhost:8080", "http://localhost:8080/x", true},
      {"ftp://127.0.0.1", "ftp://127.0.0.1/x", false},
  };
  // In each of these rows the URL does lie on its host, so the scheme and the kind of host decide.
  // The tuple holds the host first while the function takes the URL first.
  for (const auto& [host, url, allowed] : hosts)
    EXPECT_EQ(is_sandbox_download_url(url, host), allowed) << url;
}

TEST_F(DesktopComponentCommands, Cases) {
  run_cases(fs::path(NUVRA_SANDBOX_MACHINE_TESTDATA) / "desktop_component.cases");
}

TEST_F(DesktopComponentCommands, AnInstalledComponentIsMeasuredAndRemovedWithItsAuditRow) {
  machine_fakes::install_desktop_image(sandbox_storage_root(), "img-1");
  // Adds 1,000 bytes of known size to the planted image, which gives the measurement below a lower
  // bound.
  testing::write_file(
      sandbox_desktop_dir() / "runtime" / "sandbox-vm" / "images" / "img-1" / "rootfs.img",
      std::string(1000, 'x'));
  auto status = call("sandbox_desktop_component_status");
  ASSERT_TRUE(status.ok) << status.error();
  auto o = bj::parse(status.json).as_object();
  EXPECT_EQ(o.at("installed"), true);
  // Kept for the end of the test, where the audit row must name exactly this size.
  const std::uint64_t bytes = o.at("bytes").as_int64();
  EXPECT_GE(bytes, 1000u);

  // A run of the desktop in progress keeps it.
  fs::create_directories(sandbox_desktop_dir() / "runtime" / "sandbox-vm" / "runs" / "r1");
  // A folder below "runs" is enough to count as a running command; removing it lifts the refusal.
  EXPECT_EQ(call("sandbox_desktop_component_remove").error(), "sandbox_desktop_component_busy");
  fs::remove_all(sandbox_desktop_dir() / "runtime" / "sandbox-vm" / "runs");
  {
    // So does a storage move or another removal holding the storage lock.
    std::lock_guard held(storage_operation_lock());
    EXPECT_EQ(remove_desktop_component().error().text(), "sandbox_desktop_component_busy");
  }
  // Both refusals came before anything was deleted, and a refused removal leaves no audit row.
  EXPECT_TRUE(fs::exists(sandbox_desktop_dir()));
  EXPECT_TRUE(audit().empty());

  auto removed = call("sandbox_desktop_component_remove");
  ASSERT_TRUE(removed.ok) << removed.error();
  // "releaseSequence" is missing altogether instead of being null, because the record leaves the
  // field out when it has no value.
  EXPECT_EQ(removed.json,
            R"({"installed":false,"bytes":0,"installing":false,"storageAvailable":true})");
  EXPECT_FALSE(fs::exists(sandbox_desktop_dir()));
  // The freed size has to be measured before the folder is deleted, since nothing could be counted
  // afterwards.
  EXPECT_EQ(audit(), std::vector<std::string>{"sandbox.desktop_component.removed|{\"bytes\":" +
                                              std::to_string(bytes) + "}"});
}

// A link where the component folder belongs is refused and left alone, with what it points at;
// a component that is not there is removed already.
TEST_F(DesktopComponentCommands, RemovalNeverGoesThroughALink) {
  auto absent = call("sandbox_desktop_component_remove");
  ASSERT_TRUE(absent.ok) << absent.error();
  const fs::path target = temp_path() / "kept";
  // The target looks like a real component store, so the refusal is due to the link and not to odd
  // contents behind it.
  testing::write_file(target / "runtime" / "sandbox-vm" / "state.json", "{}");
  // The link's parent folder has to exist before the link can be created; the component was not
  // installed in this test.
  fs::create_directories(sandbox_desktop_dir().parent_path());
  fs::create_directory_symlink(target, sandbox_desktop_dir());
  EXPECT_EQ(call("sandbox_desktop_component_remove").error(),
            "sandbox_desktop_component_write_failed");
  // Both ends are checked: neither the link nor the data behind it was removed.
  EXPECT_TRUE(fs::is_symlink(sandbox_desktop_dir()));
  EXPECT_TRUE(fs::exists(target / "runtime" / "sandbox-vm" / "state.json"));
}

TEST_F(DesktopComponentCommands, TheServiceInstallerMustBeThereAndApproved) {
  // A relative folder, or one on a network share, is no drive path.
  for (const char* folder : {"app", "//server/share/app"}) {
    // Read anew at each call, which lets one test change the folder several times.
    env_.set("NUVRA_RESOURCE_DIR", folder);
    EXPECT_EQ(call("sandbox_vm_install_windows_service").error(),
              "sandbox_windows_installer_invalid")
        << folder;
  }
  env_.set("NUVRA_RESOURCE_DIR", (temp_path() / "app").string());
  // The installer folder's own check speaks for a folder that is not there.
  EXPECT_EQ(call("sandbox_vm_install_windows_service").error(),
            "[sandbox_storage_invalid] The folder is not there.");
  const fs::path package = temp_path() / "app" / "resources" / "runtime-helpers" / "sandbox-vm" /
                           "windows-hcs" / "NuvraSandboxVMSetup.msi";
  // From here on the folder exists, so its own check passes and the refusals below concern the
  // package itself: first wrong contents, then a directory in its place, then a link.
  testing::write_file(package, "not the approved installer");
  EXPECT_EQ(call("sandbox_vm_install_windows_service").error(),
            "sandbox_windows_installer_invalid");
  fs::remove(package);
  fs::create_directories(package);
  EXPECT_EQ(call("sandbox_vm_install_windows_service").error(),
            "sandbox_windows_installer_invalid");
  // A link is not opened, whatever it points at.
  fs::remove(package);
  testing::write_file(temp_path() / "elsewhere.msi", "not the approved installer");
  fs::create_symlink(temp_path() / "elsewhere.msi", package);
  EXPECT_EQ(call("sandbox_vm_install_windows_service").error(),
            "sandbox_windows_installer_invalid");
}

// The tool caches through their commands: exact roots only, a cache already gone clears as 0
// bytes and leaves the list, each clear with its audit row.
TEST_F(DesktopComponentCommands, ToolCachesAreClearedByTheirExactRoot) {
  const fs::path big = temp_path() / "ProjA";
  const fs::path gone = temp_path() / "ProjB";
  // One project has a cache of 300 bytes; the other has its folder but no cache, standing for one
  // that was deleted by hand.
  testing::write_file(big / ".nuvra" / "vm-cache" / "pip" / "wheel.whl", std::string(300, 'w'));
  fs::create_directories(gone);
  // Both roots are entered in the registry, including the one without a cache, because clearing
  // accepts only roots listed there.
  nuvra::sandbox::save_tool_cache_roots(nuvra::sandbox::tool_cache_registry_path(),
                                        {big.string(), gone.string()});
  auto call_clear = [&](const std::string& root) {
    return call("sandbox_tool_cache_clear", bj::serialize(bj::object{{"root", root}}));
  };
  // Differs from the registered "ProjA" only in case, to show that the comparison is exact.
  auto upper = big.parent_path() / "PROJA";
  EXPECT_EQ(call_clear(upper.string()).error(),
            "[sandbox_tool_cache_unknown] That folder has no VM tool cache.");
  auto cleared = call_clear(gone.string());
  ASSERT_TRUE(cleared.ok) << cleared.error();
  // The answer is the list that remains after the clearing: only the untouched project with its
  // 300 bytes.
  EXPECT_EQ(cleared.json,
            bj::serialize(bj::array{bj::object{{"root", big.string()}, {"bytes", 300}}}));
  EXPECT_EQ(audit("tool_cache"),
            std::vector<std::string>{"sandbox.tool_cache.cleared|{\"bytes\":0}"});
  // A command running in the VM keeps the cache.
  fs::create_directories(sandbox_storage_root() / "runtime" / "sandbox-vm" / "runs" / "r1");
  // Here the run lies below the storage root, where the chat commands' VM keeps its runs, and not
  // below the desktop component.
  EXPECT_EQ(call_clear(big.string()).error(),
            "[sandbox_storage_busy] A command is running in the VM.");
  fs::remove_all(sandbox_storage_root() / "runtime" / "sandbox-vm" / "runs");
  cleared = call_clear(big.string());
  ASSERT_TRUE(cleared.ok) << cleared.error();
  EXPECT_EQ(cleared.json, "[]");
  EXPECT_FALSE(fs::exists(big / ".nuvra" / "vm-cache"));
  EXPECT_EQ(audit("tool_cache").back(), "sandbox.tool_cache.cleared|{\"bytes\":300}");
  // Recorded under the local tenant and its user, with the freed bytes in the message.
  auto tenant = domain::company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant);
  auto c = storage::open_app_database();
  // Sorted newest first, so the row read is that of the 300-byte clearing and not the earlier one
  // of 0 bytes.
  auto row = c->prepare(
      "SELECT tenant_id, actor_type, actor_id, severity, message FROM audit_events WHERE "
      "event_type = 'sandbox.tool_cache.cleared' ORDER BY rowid DESC LIMIT 1");
  ASSERT_TRUE(row);
  ASSERT_EQ(*row->step(), storage::StepResult::kRow);
  EXPECT_EQ(row->column_text(0), tenant->tenant_id);
  EXPECT_EQ(row->column_text(1), "user");
  EXPECT_EQ(row->column_text(2), tenant->owner_user_id);
  EXPECT_EQ(row->column_text(3), "info");
  EXPECT_EQ(row->column_text(4), "Cleared a VM tool cache (300 bytes).");
}

// The chat commands' VM image: a release of its own line fetched, verified, installed as the
// candidate and made current by its smoke test, with its progress events and audit row.
class ChatImageInstall : public DesktopComponentCommands {
 protected:
  // The release line's name is what separates this from the desktop's publish(), and the chat
  // install looks for its index under that name.
  release_fixture::Published publish_chat(std::uint64_t sequence) {
    return release_fixture::publish_desktop_release(temp_path() / "site", temp_path() / "src",
                                                    base_, sequence, "k", "sandbox-vm-windows");
  }
  // The chat image's store hangs directly from the storage root, next to the desktop component's
  // folder, so neither install touches the other's slots.
  nuvra::sandbox::SandboxImageStoreState chat_state() { return state_of(sandbox_storage_root()); }
  // Held by pointer so that a test can swap in a fresh handle and see the events of one install
  // only.
  std::shared_ptr<invoke::RecordingAppHandle> app_ = std::make_shared<invoke::RecordingAppHandle>();
};

TEST_F(ChatImageInstall, InstallsAndPromotesTheReleaseWithItsProgress) {
  serve_site();
  const auto published = publish_chat(5);
  // The readiness answer of a machine on which everything but the image is in place, the usual
  // start for this install.
  auto installed = install_sandbox_chat_image(*app_, services("sandbox_image_not_ready", true));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, 5u);
  const auto state = chat_state();
  ASSERT_TRUE(state.current);
  EXPECT_EQ(state.current->identity, published.identity);
  EXPECT_EQ(state.current->release_sequence, 5u);
  EXPECT_FALSE(state.candidate);
  EXPECT_EQ(smoke_runs_, 1);
  const auto events = app_->events();
  ASSERT_GE(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.event, "sandbox-chat-image-progress");
  EXPECT_EQ(events.front().payload_json, progress("index", 0, 0));
  EXPECT_EQ(events.back().payload_json, progress("done", 0, 0));
  const std::uint64_t size = published.archive.size();
  // As for the desktop, the size has to be reached in both numbers while downloading, and it is
  // still reported when the image is started.
  EXPECT_TRUE(std::ranges::any_of(
      events, [&](const auto& e) { return e.payload_json == progress("downloading", size, size); }));
  EXPECT_TRUE(std::ranges::any_of(
      events, [&](const auto& e) { return e.payload_json == progress("starting", size, size); }));
  EXPECT_EQ(stage_order(events),
            (std::vector<std::string>{"index", "downloading", "checking", "starting", "done"}));
  EXPECT_EQ(audit(), std::vector<std::string>{
                         "sandbox.chat_image.installed|{\"releaseSequence\":5,\"source\":\"download\"}"});
  // The downloaded archive does not stay.
  EXPECT_TRUE(fs::is_empty(sandbox_storage_root() / "download"));

  // The same release again is already there: nothing is downloaded or booted.
  app_ = std::make_shared<invoke::RecordingAppHandle>();
  // The new handle above starts with no events, so the short stage list below belongs to this call
  // alone.
  auto again = install_sandbox_chat_image(*app_, services("sandbox_image_not_ready", true));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 5u);
  EXPECT_EQ(smoke_runs_, 1);
  EXPECT_EQ(stage_order(app_->events()), (std::vector<std::string>{"index", "done"}));

  // An older release, however well signed, never replaces the current one.
  publish_chat(4);
  auto older = install_sandbox_chat_image(*app_, services("sandbox_image_not_ready", true));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text(), "sandbox_desktop_component_signature_invalid");
  // The refused release changes nothing: 5 stays current, and the run counter shows that 4 was not
  // booted.
  EXPECT_EQ(chat_state().current->release_sequence, 5u);
  EXPECT_EQ(smoke_runs_, 1);
}

TEST_F(ChatImageInstall, OnlyAMissingOrUnusableImageLetsTheInstallStart) {
  // nullopt means the sandbox is ready, and an install is allowed then too, as an upgrade needs
  // it. Problems with the image pass because the install is what cures them; a missing service or
  // unusable storage would not be helped by it.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"sandbox_image_not_ready", true},
      {"sandbox_image_incompatible", true},
      {"sandbox_image_architecture_mismatch", true},
      {"sandbox_windows_service_missing", false},
      {"sandbox_storage_unavailable", false},
  };
  for (const auto& [readiness, allowed] : cases) {
    auto checked = check_sandbox_image_install_allowed(readiness);
    EXPECT_EQ(checked.has_value(), allowed) << readiness.value_or("ready");
    if (!allowed) {
      // The readiness problem is passed on unchanged, so the caller sees the actual cause.
      EXPECT_EQ(checked.error().text(), *readiness);
    }
  }
  // Refused before anything is fetched: no site is even served.
  auto refused = install_sandbox_chat_image(*app_, services("sandbox_windows_service_missing", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sandbox_windows_service_missing");
  // Not even the "index" stage was reported, which places the readiness check ahead of the first
  // progress event.
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(audit().empty());
}

TEST_F(ChatImageInstall, ABusyStoreAndAFailedSmokeTestInstallNothing) {
  serve_site();
  const auto published = publish_chat(6);
  {
    std::lock_guard held(storage_operation_lock());
    // Asked from another thread because trying to lock a std::mutex that the calling thread
    // already owns is undefined. get() waits for the answer while the lock is still held.
    auto busy = std::async(std::launch::async, [&] {
      return install_sandbox_chat_image(*app_, services(std::nullopt, true));
    }).get();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "sandbox_desktop_component_busy");
  }
  // Checked between the two installs because they share one handle; after the second call the
  // events could no longer be told apart.
  EXPECT_TRUE(app_->events().empty());
  auto failed = install_sandbox_chat_image(*app_, services(std::nullopt, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sandbox_image_smoke_failed");
  const auto state = chat_state();
  // There was no earlier release to fall back on, so the failed candidate leaves both slots empty,
  // with only its identity kept as rejected.
  EXPECT_FALSE(state.current);
  EXPECT_FALSE(state.candidate);
  EXPECT_EQ(state.rejected_identity, published.identity);
  EXPECT_TRUE(audit().empty());
  const auto events = app_->events();
  ASSERT_FALSE(events.empty());
  // "done" is kept for success, so a listener can rely on it; a failed install ends on whichever
  // stage it had reached.
  EXPECT_NE(events.back().payload_json, progress("done", 0, 0));
}

}  // namespace
}  // namespace nuvra::commands::sandbox

// The image store over real folders: its state document, installs of signed archives as the
// candidate, promotion and rejection, the prune, and the refusals that leave everything as it
// was.
#include "domain/sandbox/image_store.h"

#include "domain/sandbox/image_smoke.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "image_test_archives.h"
#include "sandbox_fixture.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace nuvra::sandbox::test_archives;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// One tebibyte, far more than a small test image needs on top of the install headroom, so the
// space check stays out of tests about something else.
constexpr std::uint64_t kPlenty = std::uint64_t{1} << 40;

std::string kind_text(SandboxImageErrorKind k) { return std::string(image_error_kind_name(k)); }

// The helpers turn results into "ok" or the error kind's name, so a failed expectation prints the
// reason. state() and offer() throw instead, which GoogleTest reports as a failure of the running
// test.
class ImageStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Links in the temporary path are resolved first. canonical() needs an existing path, so
    // "storage" is appended only afterwards.
    root = fs::canonical(temp_path()) / "storage";
    store = open_sandbox_image_store(sandbox_image_store_dir(root));
  }
  // A signed image with a kernel of `kernel`, its archive written to a file.
  struct Offered {
    VerifiedSandboxImage image;
    fs::path archive;
  };
  // Builds a release from end to end: source files, tar, gzip, a manifest with their digests, a
  // signature and its verification. The archive stays a separate file, so a test can spoil it
  // after the manifest was accepted.
  Offered offer(const std::string& kernel, std::uint64_t sequence = 5) {
    // The counter goes up here and is used again for the archive's name, so the first offer owns
    // src-1 and archive-1.tar.gz and no later offer overwrites them.
    const fs::path source = temp_path() / ("src-" + std::to_string(++made));
    write_file(source / "image" / "initrd", "initrd");
    write_file(source / "image" / "kernel", kernel);
    write_file(source / "image" / "licenses.tar", "licenses");
    write_file(source / "image" / "nuvra-guest-command-runner", "runner");
    // 3000 bytes span six tar blocks and leave the last one part full, so unpacking has to handle
    // padding as well as data.
    write_file(source / "image" / "root-disk.vhdx", std::string(3000, 'r'));
    write_file(source / "image" / "sbom.spdx.json", "{}");
    std::vector<Entry> list = {{"image/", "", '5', 0755}};
    for (const char* name : {"initrd", "kernel", "licenses.tar", "nuvra-guest-command-runner",
                             "root-disk.vhdx", "sbom.spdx.json"}) {
      const std::string path = std::string("image/") + name;
      // The command runner alone gets an executable mode; the other files are plain 0644.
      list.push_back({path, read_file(source / path), '0',
                      std::string_view(name) == "nuvra-guest-command-runner" ? 0755u : 0644u});
    }
    const std::string tar = tar_of(list);
    const std::string archive = gzip_of(tar);
    bj::object m = nuvra::sandbox_vm::testing::manifest_for(source, sequence);
    // Both layers are described: the first digest and size are those of the gzip bytes, the second
    // pair those of the tar inside.
    m["archive"] = bj::object{{"format", "tar.gz"},
                              {"sha256", sha256_hex_bytes(archive)},
                              {"compressedSize", archive.size()},
                              {"uncompressedSha256", sha256_hex_bytes(tar)},
                              {"uncompressedSize", tar.size()}};
    // One string is signed, verified and later installed. The signature and the identity cover
    // these exact bytes, so writing the JSON a second time must not be relied on to match.
    const std::string bytes = json::write(m);
    auto verified = verify_sandbox_image_manifest(
        store.verifier, bytes, nuvra::sandbox_vm::testing::sign_manifest(bytes), 1);
    // A refusal here means the test data is wrong, not the store, so the test stops at once.
    if (!verified) throw std::runtime_error("test image refused");
    const fs::path file = temp_path() / ("archive-" + std::to_string(made) + ".tar.gz");
    write_file(file, archive);
    return {std::move(*verified), file};
  }
  std::string install(const Offered& o, std::uint64_t free = kPlenty) {
    auto r = install_sandbox_image_candidate(store, o.image, o.archive, free);
    return r ? "ok" : kind_text(r.error());
  }
  // Only the identity is passed on: resolving works from the installed folder and does not need
  // the archive.
  std::string resolve(const Offered& o, bool accepted) {
    auto r = resolve_sandbox_image_candidate(store, o.image.identity, accepted);
    return r ? "ok" : kind_text(r.error());
  }
  // Reads the record from the store on each call, so expectations see what a writer left on disk.
  SandboxImageStoreState state() {
    auto s = read_sandbox_image_store_state(store);
    if (!s) throw std::runtime_error("state unreadable");
    return *s;
  }
  fs::path dir_of(const Offered& o) const {
    return sandbox_image_dir(store, SandboxImageArchitecture::kX86_64, o.image.identity);
  }
  fs::path root;
  SandboxImageStore store;
  int made = 0;
};

TEST_F(ImageStoreTest, TheStateDocument) {
  // An untouched store reads as the default record, not as an error.
  EXPECT_EQ(state(), SandboxImageStoreState{});
  const std::string id(64, 'a');
  // The optional slots are left out altogether here, and reading accepts that; the writer below
  // spells them out as null.
  const std::string good =
      R"({"schemaVersion":1,"current":{"architecture":"x86_64","identity":")" + id +
      R"(","releaseSequence":3},"currentBootFailures":2})";
  const fs::path file = store.dir / "state.json";
  write_file(file, good);
  EXPECT_EQ(state().current_boot_failures, 2u);
  // Each text breaks one rule: an unsupported schema version, an unknown field, an upper-case
  // identity, a release sequence of zero, a missing currentBootFailures, and text that is not
  // JSON.
  const std::string cases[] = {
      R"({"schemaVersion":2,"currentBootFailures":0})",
      R"({"schemaVersion":1,"currentBootFailures":0,"extra":1})",
      R"({"schemaVersion":1,"currentBootFailures":0,"rejectedIdentity":")" + std::string(64, 'A') + "\"}",
      R"({"schemaVersion":1,"currentBootFailures":0,"candidate":{"architecture":"x86_64","identity":")" +
          id + R"(","releaseSequence":0}})",
      R"({"schemaVersion":1})",
      "not json",
  };
  for (const auto& text : cases) {
    write_file(file, text);
    auto read = read_sandbox_image_store_state(store);
    EXPECT_EQ(read ? "ok" : kind_text(read.error()), "StoreStateInvalid") << text;
  }
  SandboxImageStoreState s;
  s.candidate = SandboxImageSlot{SandboxImageArchitecture::kX86_64, id, 4};
  ASSERT_TRUE(write_sandbox_image_store_state(store, s).has_value());
  // The exact bytes are fixed: two-space indent, fields in the order of the record, empty slots as
  // null and no line feed at the end.
  EXPECT_EQ(read_file(file), "{\n  \"schemaVersion\": 1,\n  \"current\": null,\n"
                             "  \"lastKnownGood\": null,\n  \"candidate\": {\n"
                             "    \"architecture\": \"x86_64\",\n    \"identity\": \"" + id +
                                 "\",\n    \"releaseSequence\": 4\n  },\n  \"partial\": null,\n"
                                 "  \"currentBootFailures\": 0,\n  \"rejectedIdentity\": null\n}");
  // The temporary name must be gone once the write has replaced state.json.
  EXPECT_FALSE(fs::exists(store.dir / "state.json.tmp"));
  // Same root, but a folder called `other` in place of `sandbox-vm`: reading is refused, where the
  // untouched store above gave the default record.
  const SandboxImageStore elsewhere = open_sandbox_image_store(root / "runtime" / "other");
  EXPECT_EQ(kind_text(read_sandbox_image_store_state(elsewhere).error()), "StoreStateInvalid");
}

// Three images move through the slots. After the promotions, current and last known good are first
// and none, then second and first, then third and second, which leaves the first image without a
// slot.
TEST_F(ImageStoreTest, InstallPromoteAndPrune) {
  const Offered first = offer("kernel one");
  EXPECT_EQ(install(first), "ok");
  EXPECT_EQ(state().candidate->identity, first.image.identity);
  EXPECT_EQ(read_file(dir_of(first) / "image" / "kernel"), "kernel one");
  // The manifest must be stored byte for byte, because loading an installed image hashes it again
  // and compares the result with the identity.
  EXPECT_EQ(read_file(dir_of(first) / "manifest.json"), first.image.manifest_bytes);
  EXPECT_EQ(resolve(first, true), "ok");
  EXPECT_EQ(state().current->identity, first.image.identity);
  EXPECT_FALSE(state().candidate);

  // Leftovers go with the next writer: a stray image folder and downloads other than the kept one.
  write_file(store.dir / "images" / "x86_64" / "foo" / "x", "x");
  write_file(store.dir / "downloads" / "x86_64" / "stray.bin", "x");
  const Offered second = offer("kernel two");
  EXPECT_EQ(install(second), "ok");
  EXPECT_FALSE(fs::exists(store.dir / "images" / "x86_64" / "foo"));
  EXPECT_FALSE(fs::exists(store.dir / "downloads" / "x86_64" / "stray.bin"));
  EXPECT_EQ(resolve(second, true), "ok");
  // Promotion moves the old current image to last known good, so its folder has to survive the
  // prune.
  EXPECT_EQ(state().last_known_good->identity, first.image.identity);

  const Offered third = offer("kernel three");
  EXPECT_EQ(install(third), "ok");
  EXPECT_EQ(resolve(third, true), "ok");
  // The first image is in no slot any more.
  EXPECT_FALSE(fs::exists(dir_of(first)));
  EXPECT_TRUE(fs::exists(dir_of(second)));
  EXPECT_TRUE(fs::exists(dir_of(third)));
  EXPECT_EQ(state().current_boot_failures, 0u);

  // Reinstalling the current image is refused and leaves it alone.
  const std::string before = read_file(store.dir / "state.json");
  // A mere candidate may be installed again and has its folder replaced; doing that to the current
  // image would take away the one in use, so the refusal must come first.
  EXPECT_EQ(install(third), "StoreStateInvalid");
  EXPECT_EQ(read_file(store.dir / "state.json"), before);
  EXPECT_EQ(read_file(dir_of(third) / "image" / "kernel"), "kernel three");
  EXPECT_FALSE(fs::exists(store.dir / "images" / "x86_64" / ".candidate"));
}

TEST_F(ImageStoreTest, RejectionSpaceAndDrift) {
  const Offered image = offer("kernel");
  // Room is needed for the archive and its unpacked form together, plus the 2,147,483,648 bytes of
  // headroom. The bound is inclusive: one byte less is refused, exactly `need` is enough.
  const std::uint64_t need = image.image.manifest.archive.compressed_size +
                             image.image.manifest.archive.uncompressed_size +
                             kInstallHeadroomBytes;
  EXPECT_EQ(install(image, need - 1), "DiskSpaceInsufficient");
  EXPECT_EQ(install(image, need), "ok");
  // The same identity again while it is only the candidate: its folder is replaced.
  EXPECT_EQ(install(image), "ok");
  EXPECT_TRUE(fs::exists(dir_of(image) / "manifest.json"));

  // A changed file after the install: neither promoted nor rejected, the state unchanged.
  const std::string before = read_file(store.dir / "state.json");
  // The kernel grows from 6 to 14 bytes, so its size alone already contradicts the signed
  // manifest.
  write_file(dir_of(image) / "image" / "kernel", "kernel changed");
  EXPECT_EQ(resolve(image, true), "StoreStateInvalid");
  EXPECT_EQ(read_file(store.dir / "state.json"), before);

  // The drifted candidate still holds its slot, yet it does not block the next install, which
  // takes the slot over and removes the old folder.
  const Offered other = offer("other kernel");
  EXPECT_EQ(install(other), "ok");
  EXPECT_FALSE(fs::exists(dir_of(image)));  // the replaced candidate's folder
  // This identity is no longer the candidate, so it cannot be resolved, and the failed call leaves
  // `other` in the slot for the next line.
  EXPECT_EQ(resolve(image, true), "StoreStateInvalid");
  EXPECT_EQ(resolve(other, false), "ok");
  // Rejection remembers the identity, empties the candidate slot and removes the folder, without
  // touching current.
  EXPECT_EQ(state().rejected_identity, other.image.identity);
  EXPECT_FALSE(state().current);
  EXPECT_FALSE(fs::exists(dir_of(other)));

  // A broken archive leaves no staging folder and no state change.
  Offered broken = offer("k");
  // Spoiled after offer() had the manifest verified, so the install itself has to compare the
  // archive with the signed digest.
  write_file(broken.archive, "garbage");
  const std::string kept = read_file(store.dir / "state.json");
  EXPECT_EQ(install(broken), "ArchiveDigestMismatch");
  EXPECT_FALSE(fs::exists(store.dir / "images" / "x86_64" / ".candidate"));
  EXPECT_EQ(read_file(store.dir / "state.json"), kept);

  auto summary = read_sandbox_image_store_summary(store.dir);
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->current);
  // An empty object lacks the required fields. The summary reports this as one fixed text, while
  // the prune, which needs the record to tell what is in use, names the error kind.
  write_file(store.dir / "state.json", "{}");
  EXPECT_EQ(read_sandbox_image_store_summary(store.dir).error().text(),
            "sandbox_image_store_unreadable");
  EXPECT_EQ(prune_sandbox_image_store_locked(store.dir), "StoreStateInvalid");
}

// Killed at random points of installs and promotions, 20 rounds: the next reader finds a state
// that parses, every slot's image verifies, and the next writer leaves no staging folder.
TEST_F(ImageStoreTest, AKillAtAnyPointLeavesAConsistentStore) {
  // Made before the first fork, so each child spends its time in installs and promotions and not
  // in building archives.
  std::vector<Offered> offers;
  for (int i = 0; i < 4; ++i) offers.push_back(offer("kernel " + std::to_string(i)));
  // The fixed seed repeats the same delays on each run; the exact point of the kill still depends
  // on scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Runs until killed, so the child never returns into the test framework.
      for (int i = 0;; ++i) {
        // Images repeat every 4 steps and rejections every 3, so within 12 steps each image is
        // both accepted and rejected. Refusals are ignored, since the kill may land in those as
        // well.
        const Offered& o = offers[static_cast<std::size_t>(i) % offers.size()];
        (void)install_sandbox_image_candidate(store, o.image, o.archive, kPlenty);
        (void)resolve_sandbox_image_candidate(store, o.image.identity, i % 3 != 0);
      }
    }
    // Waits between 0 and 39,999 microseconds. Later rounds carry on from the store the earlier
    // kills left behind.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped, so nothing writes any more, and no new writer has had the chance
    // to tidy up what the kill left.
    auto now = read_sandbox_image_store_state(store);
    ASSERT_TRUE(now.has_value()) << "round " << round;
    for (const auto* slot : {&now->current, &now->last_known_good, &now->candidate}) {
      if (!*slot) continue;
      // Hashes every listed file again and refuses unlisted ones, so a slot pointing at a
      // half-unpacked folder would fail here.
      EXPECT_TRUE(verify_installed_sandbox_image(store.verifier, (*slot)->identity,
                                                 (*slot)->architecture, (*slot)->release_sequence,
                                                 sandbox_image_dir(store, (*slot)->architecture,
                                                                   (*slot)->identity))
                      .has_value())
          << "round " << round;
    }
  }
  // A new identity, so the install cannot be refused because the image is already in use.
  const Offered last = offer("kernel last");
  EXPECT_EQ(install(last), "ok");
  EXPECT_FALSE(fs::exists(store.dir / "images" / "x86_64" / ".candidate"));
  EXPECT_FALSE(fs::exists(store.dir / "state.json.tmp"));
}

// The smoke test against a stand-in VM that writes the marker into the shared workspace and
// answers as it is told.
TEST_F(ImageStoreTest, TheSmokeTestPromotesOrRejects) {
  // The defaults describe a passing run; each case below changes a single field, so its verdict
  // has one cause.
  struct Answer {
    std::string out = std::string(kSmokeOutput);
    std::string err;
    std::string marker = "ok";
    bool timed_out = false;
    std::optional<proto::SandboxVmErrorCode> error;
    bool leave_run_folder = false;
  };
  // `expected` is the error text, or "identity" when the verdict must be the identity of the image
  // just installed.
  const struct {
    const char* name;
    Answer answer;
    std::string expected;
  } cases[] = {
      {"no line feed", {.out = "nuvra-sandbox-image-smoke-v1"}, "sandbox_image_smoke_failed"},
      {"marker with a line feed", {.marker = "ok\n"}, "sandbox_image_smoke_failed"},
      {"no marker", {.marker = ""}, "sandbox_image_smoke_failed"},
      {"a warning", {.err = "warning\n"}, "sandbox_image_smoke_failed"},
      {"timed out", {.timed_out = true}, "sandbox_image_smoke_failed"},
      {"helper error", {.error = proto::SandboxVmErrorCode::kSandboxImageNotReady},
       "sandbox_image_not_ready"},
      {"run folder left", {.leave_run_folder = true}, "sandbox_stop_unconfirmed"},
      {"passes", {}, "identity"},
  };
  for (const auto& c : cases) {
    // The case name goes into the kernel, which gives each case its own identity and keeps an
    // earlier rejection from satisfying the checks below.
    const Offered image = offer(std::string("kernel ") + c.name);
    ASSERT_EQ(install(image), "ok") << c.name;
    fs::path seen_workspace;
    // Checks the request in every case, then plays the guest: it writes the marker, may leave a
    // run folder, and answers last.
    const SmokeRunner runner = [&](const proto::SandboxVmHelperSetupRequest& request,
                                   std::uint64_t timeout, std::uint64_t budget,
                                   std::uint64_t minimum) -> SandboxHelperOutcome {
      EXPECT_EQ(timeout, 30'000u);
      EXPECT_EQ(budget, 4'096u);
      // Equal to the release sequence that offer() gives by default.
      EXPECT_EQ(minimum, 5u);
      EXPECT_EQ(request.image_digest(), image.image.identity);
      EXPECT_EQ(request.policy_id(), "project-command-v1");
      EXPECT_EQ(request.guest_command().argv(),
                (std::vector<std::string>{"-c", std::string(kSmokeProgram)}));
      // Kept outside the lambda so that the cleanup can be checked after the run.
      seen_workspace = request.host_workspace_path();
      // An empty marker means that no file is written at all, not that an empty one is.
      if (!c.answer.marker.empty())
        write_file(seen_workspace / "nuvra-image-smoke-v1", c.answer.marker);
      if (c.answer.leave_run_folder) fs::create_directories(store.dir / "runs" / request.run_ref());
      if (c.answer.error) return proto::protocol_failure(*c.answer.error);
      SandboxHelperRunResult r{c.answer.out, c.answer.err, std::nullopt, c.answer.timed_out, false};
      // A timed-out run has no exit code. The others get 0, so a failing case fails by its output,
      // marker or leftovers and not by the exit code.
      if (!c.answer.timed_out) r.exit_code = 0;
      return r;
    };
    auto verdict = run_sandbox_image_smoke_test(root, runner);
    const std::string got = verdict ? (*verdict == image.image.identity ? "identity" : *verdict)
                                    : verdict.error().text();
    EXPECT_EQ(got, c.expected) << c.name;
    // A path here proves that the runner was called; its parent folder must be gone afterwards,
    // whatever the verdict.
    EXPECT_FALSE(seen_workspace.empty()) << c.name;
    EXPECT_FALSE(fs::exists(seen_workspace.parent_path())) << c.name;
    // Each verdict empties the candidate slot, a helper error and an unconfirmed stop included.
    EXPECT_FALSE(state().candidate) << c.name;
    if (c.expected == "identity") {
      EXPECT_EQ(state().current->identity, image.image.identity);
    } else {
      EXPECT_EQ(state().rejected_identity, image.image.identity) << c.name;
    }
    // Removes the folder left on purpose, so that it cannot affect the next case.
    fs::remove_all(store.dir / "runs");
  }
  // No candidate: nothing runs and nothing changes.
  int runs = 0;
  // The last case was promoted, so the candidate slot is empty at this point.
  const SmokeRunner counting = [&](const auto&, auto, auto, auto) -> SandboxHelperOutcome {
    ++runs;
    return proto::protocol_failure();
  };
  EXPECT_EQ(run_sandbox_image_smoke_test(root, counting).error().text(),
            "workspace_sandbox_unavailable");
  SandboxImageStoreState arm = state();
  // Written straight into the record with no image folder behind it, so the refusal has to come
  // from the architecture.
  arm.candidate = SandboxImageSlot{SandboxImageArchitecture::kArm64, std::string(64, 'b'), 2};
  ASSERT_TRUE(write_sandbox_image_store_state(store, arm).has_value());
  EXPECT_EQ(run_sandbox_image_smoke_test(root, counting).error().text(),
            "sandbox_image_architecture_mismatch");
  // Unlike a failed smoke test, a wrong architecture leaves the candidate in its slot.
  EXPECT_EQ(state().candidate, arm.candidate);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace nuvra::sandbox

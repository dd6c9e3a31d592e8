/*
 * The tests build small sandbox VM stores in a temporary directory, run the storage functions on
 * them and check both the returned value and what is left on disk. A fixture gives each test a
 * default root holding a store with a nested desktop store, an empty second folder to move to, and
 * a fake volume whose format and free space the test can change. Refusals are compared by their
 * error text, and the checks after a refused move look for the absence of a "runtime" folder at
 * the destination. Image sizes are a few bytes, so the expected totals can be added up by hand.
 */
#include "commands/sandbox/machine/vm_storage.h"
#include "storage/cache_governance.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <boost/json.hpp>

#include "platform/override.h"
#include "platform/volume_info.h"
#include "sandbox_fixture.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::sandbox {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;

// Creates missing parents first, because an output stream does not make folders. An existing file
// is truncated, which lets tests overwrite a state file or an image. The stream is a temporary, so
// the bytes are flushed and the file closed before the function returns.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Volumes as a test wants them: facts and free space.
class FakeVolumes : public platform::VolumeInfo {
 public:
  // The path is ignored, so the source and the destination always appear to be on the same kind of
  // disk.
  std::optional<platform::VolumeFacts> facts(const fs::path&) const override { return facts_; }
  std::optional<std::uint64_t> free_bytes(const fs::path&) const override { return free_; }
  // The third value is the read-only flag: the tests that expect the read-only refusal set it to
  // true.
  std::optional<platform::VolumeFacts> facts_ = platform::VolumeFacts{"NTFS", true, false};
  // 2^40 bytes, far above the 13 the fixture's images need. The cast to 64 bits comes before the
  // shift because shifting a plain int by 40 would be undefined.
  std::optional<std::uint64_t> free_ = std::uint64_t{1} << 40;
};

// Tests change volumes_ or the files under store_ and then call the storage functions. The
// signatures recorded at setup stay as they were, so later edits to an image show up as a
// mismatch.
class VmStorage : public nuvra::testing::TestEnvironment {
 protected:
  // The base setup runs before the data directory and the temporary path are asked for. Both roots
  // are created here because a destination has to exist before a move accepts it.
  void SetUp() override {
    TestEnvironment::SetUp();
    default_root_ = storage_plane::data_dir();
    other_ = temp_path() / "disk-b";
    fs::create_directories(default_root_);
    fs::create_directories(other_);
    // A store with two images and a desktop component with one.
    store_ = default_root_ / "runtime" / "sandbox-vm";
    // The image bytes add up to 13: img-a has 4 + 1, img-b has 6 and the desktop's img-d has 2.
    // Tests rely on this sum for the bytes copied and for the space refusal.
    add_image(store_, "img-a", {{"disk.vhdx", "AAAA"}, {"meta/info.txt", "a"}});
    add_image(store_, "img-b", {{"disk.vhdx", "BBBBBB"}});
    // This folder is on disk but not in "state.json", so a move has to leave it behind and not
    // count its 11 bytes.
    write(store_ / "images" / "unrecorded" / "x", "left behind");
    write_state(store_, {"img-a", "img-b"});
    // The desktop component's store sits inside the main store and repeats its layout, with its
    // own "state.json" and "images".
    const fs::path desktop = store_ / "desktop" / "runtime" / "sandbox-vm";
    add_image(desktop, "img-d", {{"desk.img", "DD"}});
    write_state(desktop, {"img-d"});
  }
  // The signature is taken only after every file is written, since it covers the paths and digests
  // of all of them.
  void add_image(const fs::path& store, const std::string& id,
                 std::vector<std::pair<std::string, std::string>> files) {
    for (const auto& [name, bytes] : files) write(store / "images" / id / name, bytes);
    signatures_[id] = *sandbox_image_signature(store / "images" / id);
  }
  // Each id must have gone through add_image first: looking up an unknown id in the map would
  // insert an empty signature. Paths are written relative to the store, as "images/img-a".
  void write_state(const fs::path& store, std::vector<std::string> ids) {
    json::array images;
    for (const auto& id : ids)
      images.push_back(
          json::object{{"id", id}, {"path", "images/" + id}, {"signature", signatures_[id]}});
    write(store / "state.json", json::serialize(json::object{{"images", images}}));
  }
  // Declared before the override that is given it, so it is constructed first and destroyed last.
  FakeVolumes volumes_;
  platform::ScopedOverride<const platform::VolumeInfo> volume_override_{volumes_};
  fs::path default_root_, other_, store_;
  // Image id to the signature computed when the image was added; it is not recomputed when a test
  // changes the files.
  std::map<std::string, std::string> signatures_;
};

TEST_F(VmStorage, MovesTheRecordedImagesAndKeepsTheOldStoreAsAnEarlierCopy) {
  auto moved = relocate_sandbox_vm_storage({}, other_.string(), default_root_);
  ASSERT_TRUE(moved) << moved.error();
  // The two store images and the desktop image; the state files are copied too but are not part of
  // this count.
  EXPECT_EQ(moved->bytes_copied, 4u + 1u + 6u + 2u);
  EXPECT_EQ(moved->settings.storage_root, other_.string());
  // The settings passed in were empty, so the root being left is the default one, and it becomes
  // the first earlier root.
  EXPECT_EQ(moved->settings.previous_storage_roots,
            std::vector<std::string>{default_root_.string()});
  const fs::path target = other_ / "runtime" / "sandbox-vm";
  EXPECT_EQ(read(target / "images" / "img-a" / "meta" / "info.txt"), "a");
  EXPECT_EQ(read(target / "desktop" / "runtime" / "sandbox-vm" / "images" / "img-d" / "desk.img"),
            "DD");
  // Copying follows the recorded entries and not the folder listing.
  EXPECT_FALSE(fs::exists(target / "images" / "unrecorded"));
  for (const auto& entry : fs::directory_iterator(other_ / "runtime"))
    EXPECT_EQ(entry.path().filename(), "sandbox-vm");  // no staging or set-aside folder left
  EXPECT_TRUE(fs::exists(store_ / "state.json"));      // the old store stays

  const auto copies = list_previous_storage_copies(moved->settings, default_root_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].is_default);
  // Moving back onto the default root replaces its old store; the list then names the disk.
  auto back = relocate_sandbox_vm_storage(moved->settings, std::nullopt, default_root_);
  ASSERT_TRUE(back) << back.error();
  // No storage root in the settings stands for the default root, so moving back clears the field
  // instead of storing the default path.
  EXPECT_FALSE(back->settings.storage_root);
  // The default root is in use again and therefore drops out of the earlier roots, while the disk
  // just left takes its place.
  EXPECT_EQ(back->settings.previous_storage_roots, std::vector<std::string>{other_.string()});
  // Measured before the removal, because the removal has to report this same number and the folder
  // is gone afterwards.
  const auto size = storage::folder_size_bytes(other_ / "runtime" / "sandbox-vm");
  EXPECT_GT(size, 13u);  // the images and both state files
  auto removed = remove_previous_storage_copy(back->settings, default_root_, other_.string());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, size);
  // Removing the copy also takes away the "runtime" folder that held it, so the chosen folder is
  // left without it.
  EXPECT_FALSE(fs::exists(other_ / "runtime"));
}

// Stores written in the slot form carry every image a slot names, in its architecture's folder,
// and each copy is checked against its signed manifest.
TEST_F(VmStorage, MovesTheImagesTheSlotsOfASignedStoreName) {
  // Returns a json::value, not an object, so that a slot and nullptr can be passed to the same
  // parameters below.
  const auto slot = [](const std::string& id, std::uint64_t sequence) -> json::value {
    return json::object{
        {"architecture", "x86_64"}, {"identity", id}, {"releaseSequence", sequence}};
  };
  // Builds a complete slot-form state; a nullptr argument becomes JSON null, meaning that the slot
  // names no image.
  const auto slot_state = [&](json::value current, json::value last, json::value candidate) {
    return json::serialize(json::object{{"schemaVersion", 1},
                                        {"current", current},
                                        {"lastKnownGood", last},
                                        {"candidate", candidate},
                                        {"currentBootFailures", 0},
                                        {"rejectedIdentity", nullptr}});
  };
  // The returned string is the image's identity, which is both the slot's "identity" and the
  // folder name under "images/x86_64". The number is the release sequence, and the slot has to
  // repeat it.
  const std::string a = sandbox_vm::testing::write_signed_image(store_, false, 3);
  const std::string b = sandbox_vm::testing::write_signed_image(store_, false, 4);
  write(store_ / "state.json", slot_state(slot(b, 4), slot(a, 3), nullptr));
  const fs::path desktop = store_ / "desktop" / "runtime" / "sandbox-vm";
  const std::string d = sandbox_vm::testing::write_signed_image(desktop, true, 2);
  // The current and candidate slots name the same image on purpose, to show that a repeated image
  // is handled once.
  write(desktop / "state.json", slot_state(slot(d, 2), nullptr, slot(d, 2)));
  auto moved = relocate_sandbox_vm_storage({}, other_.string(), default_root_);
  ASSERT_TRUE(moved) << moved.error();
  // The desktop image is added once although two slots name it; counting it per slot would make
  // this sum too small.
  EXPECT_EQ(moved->bytes_copied, storage::folder_size_bytes(store_ / "images" / "x86_64" / a) +
                                     storage::folder_size_bytes(store_ / "images" / "x86_64" / b) +
                                     storage::folder_size_bytes(desktop / "images" / "x86_64" / d));
  const fs::path target = other_ / "runtime" / "sandbox-vm";
  for (const fs::path& image :
       {target / "images" / "x86_64" / a / "manifest.json",
        target / "images" / "x86_64" / b / "image" / "kernel",
        target / "desktop" / "runtime" / "sandbox-vm" / "images" / "x86_64" / d / "manifest.sig"})
    EXPECT_TRUE(fs::is_regular_file(image)) << image;
  // The state file is carried over byte for byte, so its relative image references keep working at
  // the new root.
  EXPECT_EQ(read(target / "state.json"), read(store_ / "state.json"));

  // What the move refuses before anything is replaced: a slot whose identity is no digest or
  // whose folder is gone, and an image that no longer matches its signed manifest, even though
  // its copy matches the source byte for byte.
  const std::string gone(64, 'e');
  // The value of gone has the length and characters of a hex SHA-256 digest but no folder of that
  // name exists, so it tests a missing image rather than a malformed identity. Only the code at
  // the start of its error is compared.
  const struct {
    std::string state;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {slot_state(slot("../../elsewhere", 4), nullptr, nullptr), [] {},
       "[sandbox_storage_unreadable] The store's state cannot be read."},
      {slot_state(slot(gone, 4), nullptr, nullptr), [] {}, "[sandbox_storage_unreadable] "},
      {slot_state(slot(b, 4), nullptr, nullptr),
       [&] { write(store_ / "images" / "x86_64" / b / "image" / "kernel", "changed"); },
       "[sandbox_storage_verify_failed] A copied image did not match its signature."},
      {slot_state(slot(a, 3), nullptr, nullptr),
       [&] { write(store_ / "images" / "x86_64" / a / "image" / "extra", "x"); },
       "[sandbox_storage_verify_failed] A copied image did not match its signature."},
      // The slot names another release than the manifest signs.
      {slot_state(nullptr, nullptr, slot(d, 5)), [] {},
       "[sandbox_storage_verify_failed] A copied image did not match its signature."},
  };
  // Damage from one case stays for the next ones, so their order matters: b's kernel is changed
  // first, the following case names only a, and the last names only d, which is still intact.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Creates the destination folder itself, since a missing one would be refused for that reason
    // instead.
    write(other_ / "again" / ".keep", "");
    write(store_ / "state.json", c.state);
    // The image d lives in the desktop store, so its state belongs there. The main store gets
    // three empty slots, which is a valid state, so the error can only come from the desktop
    // image: the slot says release 5 while the manifest was signed as 2.
    if (c.state.find(d) != std::string::npos) {
      write(store_ / "state.json", slot_state(nullptr, nullptr, nullptr));
      write(desktop / "state.json", c.state);
    }
    c.arrange();
    auto refused = relocate_sandbox_vm_storage({}, (other_ / "again").string(), default_root_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
    // Holds whether the refusal came while reading the state or after copying into staging: the
    // destination ends up with no "runtime" folder.
    EXPECT_FALSE(fs::exists(other_ / "again" / "runtime"));
  }
}

TEST_F(VmStorage, ACopyThatFailsItsSignatureReplacesNothing) {
  // The recorded signature no longer matches what the image folder holds.
  write(store_ / "images" / "img-b" / "disk.vhdx", "tampered");
  // The copy equals its source exactly, but "state.json" still holds the signature taken when the
  // file was "BBBBBB", so comparing source and copy alone would not catch this.
  auto moved = relocate_sandbox_vm_storage({}, other_.string(), default_root_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            "[sandbox_storage_verify_failed] A copied image did not match its signature.");
  EXPECT_FALSE(fs::exists(other_ / "runtime"));  // created by the move, removed again
}

// The path doubles as the id, and the slot stays empty, so the entry is checked by its recorded
// digest and not by a signed manifest.
SandboxImageEntry image_entry(const std::string& path, const std::string& signature) {
  return SandboxImageEntry{path, path, signature};
}

TEST_F(VmStorage, CopyPlansWithoutStateFileDesktopOrRepeats) {
  // The main store's state file is optional for the copy step, which takes its images from the
  // plan and not from this file.
  fs::remove(store_ / "state.json");
  SandboxStorageCopyPlan plan;
  plan.staging_root = other_ / "deep" / "staging";  // missing parents are made
  plan.source_root = store_;
  plan.store_image_folder = store_;
  // Both entries spell the same folder, since "images/./img-a" normalises to "images/img-a". The
  // repeat must not make the copy fail on files that are already there.
  plan.store_images = {image_entry("images/img-a", signatures_["img-a"]),
                       image_entry("images/./img-a", signatures_["img-a"])};
  ASSERT_TRUE(copy_sandbox_storage(plan));
  EXPECT_FALSE(fs::exists(plan.staging_root / "state.json"));
  EXPECT_FALSE(fs::exists(plan.staging_root / "desktop"));
  EXPECT_EQ(read(plan.staging_root / "images" / "img-a" / "disk.vhdx"), "AAAA");

  // The desktop component's state file must be there, unlike the store's.
  plan.staging_root = other_ / "second";
  // With no store images left, the missing desktop state file is the only thing that can fail.
  plan.store_images.clear();
  plan.desktop_source = store_ / "desktop" / "runtime" / "sandbox-vm";
  plan.desktop_image_folder = *plan.desktop_source;
  fs::remove(*plan.desktop_source / "state.json");
  const auto missing = copy_sandbox_storage(plan);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("[sandbox_storage_unreadable] ")) << missing.error();
}

TEST_F(VmStorage, ImagesOutsideTheStoreAreRefusedBeforeCopying) {
  write(temp_path() / "elsewhere" / "img-x" / "disk.vhdx", "XX");
  fs::create_directory_symlink(temp_path() / "elsewhere", store_ / "linked");
  // Three ways out of the store: ".." parts that climb above it, a path that looks inside but
  // passes through a symbolic link, and an absolute path, which replaces the store folder when the
  // two are joined. The signature "sha256:x" matches nothing, so the expected error also shows
  // that location is checked before content.
  for (const char* path : {"../../elsewhere/img-x", "linked/img-x", "/etc"}) {
    SandboxStorageCopyPlan plan;
    plan.staging_root = other_ / "staging";
    plan.source_root = store_;
    plan.store_image_folder = store_;
    plan.store_images = {image_entry(path, "sha256:x")};
    EXPECT_EQ(copy_sandbox_storage(plan).error(),
              "[sandbox_storage_unreadable] An image is outside the store.")
        << path;
    EXPECT_FALSE(fs::exists(plan.staging_root / "images")) << path;
    // No staging guard is used here, so the test clears the folder itself before the next path is
    // tried.
    fs::remove_all(plan.staging_root);
  }
}

TEST_F(VmStorage, StagingGuardRemovesUnlessKeptAndClosesHandles) {
  const fs::path staging = other_ / "staging";
  write(staging / "partial", "x");
  // O_PATH gives a handle to the folder itself without opening it for reading, which is enough to
  // test that the guard closes it.
  const int fd = ::open(other_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The flag is shared, so a move can set it while the guard exists and the guard sees the final
  // value when its scope ends.
  auto kept = std::make_shared<bool>(false);
  {
    SandboxStorageStagingGuard guard(staging, kept);
    // From here the guard owns the descriptor; the test must not close it as well.
    guard.hold({fd});
  }
  EXPECT_FALSE(fs::exists(staging));
  // fcntl answers -1 for a closed descriptor. Nothing between the guard's end and this line opens
  // a file in the test, so the number has not been reused.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  write(staging / "done", "x");
  *kept = true;
  { SandboxStorageStagingGuard guard(staging, kept); }
  EXPECT_TRUE(fs::exists(staging / "done"));
}

TEST_F(VmStorage, RunsFolderCountsOnlyWithAnEntry) {
  // The "runs" folder does not exist yet, which counts as not busy, and neither does an empty one
  // below.
  EXPECT_FALSE(sandbox_runs_in_progress(store_));
  fs::create_directories(store_ / "runs");
  EXPECT_FALSE(sandbox_runs_in_progress(store_));
  write(store_ / "runs" / "cmd-1", "x");
  // A plain file is enough: an entry does not have to be a folder to mark the store busy.
  EXPECT_TRUE(sandbox_runs_in_progress(store_));
}

TEST_F(VmStorage, RefusalsBeforeAnythingIsCopied) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // Each case breaks one condition of an otherwise valid move. In "Space" the need is 4 + 1 + 6 +
  // 2 = 13 bytes, which leaves out the state files and the unrecorded folder, against 100 free...
  const std::vector<Case> cases{
      {"Busy", [&] { write(store_ / "runs" / "cmd-1", "x"); },
       "[sandbox_storage_busy] A command is running in the VM."},
      {"Egress", [&] { write(default_root_ / "runtime" / "vm-egress" / "e", "x"); },
       "[sandbox_storage_busy] A command is running in the VM."},
      {"Space", [&] { volumes_.free_ = 100; },
       "[sandbox_storage_space] 13 bytes are needed and 100 are free."},
      {"Occupied", [&] { write(other_ / "runtime" / "sandbox-vm" / "state.json", "{}"); },
       "[sandbox_storage_occupied] The destination already contains a store."},
  };
  // Everything a case may have arranged is undone after it, or an earlier refusal would hide the
  // next one. Removing a folder that is not there is not an error, so the same cleanup serves
  // every case.
  for (const auto& c : cases) {
    c.arrange();
    auto moved = relocate_sandbox_vm_storage({}, other_.string(), default_root_);
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error(), c.error) << c.name;
    fs::remove_all(store_ / "runs");
    fs::remove_all(default_root_ / "runtime" / "vm-egress");
    fs::remove_all(other_ / "runtime");
    volumes_.free_ = std::uint64_t{1} << 40;
  }
  // Naming the default root explicitly is the same as leaving the setting empty, so this is a move
  // onto the store in use.
  EXPECT_EQ(relocate_sandbox_vm_storage({}, default_root_.string(), default_root_).error(),
            "[sandbox_storage_same] The VM's files are already there.");
  // The root in use is refused with its own message, while the next call names a folder that is
  // neither in use nor an earlier root.
  EXPECT_EQ(remove_previous_storage_copy({}, default_root_, default_root_.string()).error(),
            "[sandbox_storage_same] The VM uses those files.");
  EXPECT_EQ(remove_previous_storage_copy({}, default_root_, other_.string()).error(),
            "[sandbox_storage_invalid] That is not an old copy of the VM's files.");
}

TEST_F(VmStorage, ADestinationMustBeALocalWritableFolderOutsideNuvra) {
  write(other_ / "file", "x");
  // The link points to a folder that is acceptable on its own, so the refusal is due to the link.
  fs::create_symlink(other_, temp_path() / "link");
  struct Case {
    std::string folder;
    std::string error;
  };
  // The cases also fix which problem is reported first. For "link/x" the link is named although x
  // does not exist, and "absent/.." is refused for its ".." part before anyone notices that
  // "absent" is missing. A path below a file counts as not a folder, not as missing.
  const std::vector<Case> cases{
      {"relative/path", "[sandbox_storage_invalid] Choose a folder."},
      {(other_ / "absent").string(), "[sandbox_storage_invalid] The folder is not there."},
      {(other_ / "file").string(), "[sandbox_storage_invalid] That is not a folder."},
      {(other_ / "file" / "below").string(), "[sandbox_storage_invalid] That is not a folder."},
      {(temp_path() / "link").string(),
       "[sandbox_storage_windows_folder] Choose an existing local folder without links."},
      {(temp_path() / "link" / "x").string(),
       "[sandbox_storage_windows_folder] Choose an existing local folder without links."},
      // A "." or ".." part is refused even where it would lead to a good folder.
      {(other_ / "absent" / "..").string(),
       "[sandbox_storage_windows_folder] Choose an existing local folder without links."},
      {(other_ / ".." / other_.filename()).string(),
       "[sandbox_storage_windows_folder] Choose an existing local folder without links."},
      {(other_ / ".").string(),
       "[sandbox_storage_windows_folder] Choose an existing local folder without links."},
      {(default_root_ / "runtime").string(),
       "[sandbox_storage_invalid] That folder is inside Nuvra's own folder."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_storage_destination(c.folder).error(), c.error) << c.folder;
  // On success the result is the canonical path, which is what a caller should compare or store.
  EXPECT_EQ(validate_storage_destination(other_.string()), fs::canonical(other_).string());
  // The folder stays valid from here on, so each refusal below comes from the volume facts alone.
  volumes_.facts_ = platform::VolumeFacts{"NTFS", true, true};
  EXPECT_EQ(validate_storage_destination(other_.string()).error(),
            "[sandbox_storage_read_only] That disk is read-only.");
  volumes_.facts_ = platform::VolumeFacts{"exFAT", true, false};
  EXPECT_EQ(validate_storage_destination(other_.string()).error(),
            "[sandbox_storage_windows_format] Choose a local NTFS or ReFS folder.");
  // The drive type decides the message here: a remote drive gets the network sentence and not the
  // one about the format.
  volumes_.facts_ = platform::VolumeFacts{"network", false, false, platform::kDriveRemote};
  EXPECT_EQ(validate_storage_destination(other_.string()).error(),
            "[sandbox_storage_network] Choose a folder on a local disk.");
  // A removable disk may hold the VM's files; a RAM disk or a CD may not.
  volumes_.facts_ = platform::VolumeFacts{"NTFS", true, false, platform::kDriveRemovable};
  EXPECT_EQ(validate_storage_destination(other_.string()), fs::canonical(other_).string());
  // The format is NTFS and the disk writable in both rounds, so only the drive type can cause the
  // refusal.
  for (std::uint32_t drive : {platform::kDriveRamdisk, platform::kDriveCdrom}) {
    volumes_.facts_ = platform::VolumeFacts{"NTFS", true, false, drive};
    EXPECT_EQ(validate_storage_destination(other_.string()).error(),
              "[sandbox_storage_windows_folder] Choose an existing local folder without links.")
        << drive;
  }
}

// The chosen storage root as the status and the prune judge it: each folder on the way, then
// its disk; a folder deleted after it was chosen is no longer usable.
TEST_F(VmStorage, TheChosenStorageRootIsCheckedFolderByFolderThenItsDisk) {
  const fs::path base = temp_path() / "vm";
  fs::create_directories(base / "disk" / "inner");
  nuvra::testing::write_file(base / "file", "x");
  fs::create_directory_symlink(base / "disk", base / "link");
  const std::string links =
      "[sandbox_storage_windows_folder] Choose an existing local folder without links.";
  // An empty problem means the root is usable. A relative path is reported as not there, unlike in
  // validate_storage_destination, which answers "Choose a folder." A link is refused both as the
  // last part and on the way to an existing folder.
  const struct {
    fs::path folder;
    std::optional<std::string> problem;
  } cases[] = {
      {base / "disk", std::nullopt},
      {base / "disk" / "inner", std::nullopt},
      {base / "gone", "[sandbox_storage_invalid] The folder is not there."},
      {base / "file", "[sandbox_storage_invalid] That is not a folder."},
      {"relative/disk", "[sandbox_storage_invalid] The folder is not there."},
      {base / "link", links},
      {base / "link" / "inner", links},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_sandbox_storage_root(c.folder), c.problem) << c.folder;
  // The folder passed above with the default facts, so these answers come from the disk check that
  // follows the folder check.
  volumes_.facts_ = platform::VolumeFacts{"NTFS", true, true};
  EXPECT_EQ(check_sandbox_storage_root(base / "disk"),
            "[sandbox_storage_read_only] That disk is read-only.");
  volumes_.facts_ = platform::VolumeFacts{"network", false, false, platform::kDriveRemote};
  EXPECT_EQ(check_sandbox_storage_root(base / "disk"),
            "[sandbox_storage_network] Choose a folder on a local disk.");
  // When no facts can be read the root is refused, with the same general sentence as for links,
  // instead of being accepted unchecked.
  volumes_.facts_.reset();
  EXPECT_EQ(check_sandbox_storage_root(base / "disk"), links);
}

// Needs no store, so it runs without the fixture. ".DS_Store" must match the whole name, as
// "a.DS_Store" shows, while "._" is a prefix; "_" alone lacks the leading dot.
TEST(VmStorageHelpers, MetadataNamesAndFolderSizes) {
  EXPECT_TRUE(is_skipped_metadata_file(".DS_Store"));
  EXPECT_TRUE(is_skipped_metadata_file("._x"));
  EXPECT_FALSE(is_skipped_metadata_file("_"));
  EXPECT_FALSE(is_skipped_metadata_file("a.DS_Store"));
}

}  // namespace
}  // namespace nuvra::commands::sandbox

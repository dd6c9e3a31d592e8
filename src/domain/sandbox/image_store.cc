/*
 * Keeps the on-disk store of sandbox images: state.json names the current, last known good and
 * candidate image, and the images lie in folders by architecture and identity. Installing unpacks
 * and verifies an archive in a staging folder, renames it into place and records it as the
 * candidate; resolving later makes that candidate current or rejects it. Both work under the store
 * lock and write the state before pruning, which deletes what the written state no longer names.
 * Reading and writing the state take no lock themselves, so a caller that changes it must hold
 * one.
 */
#include "domain/sandbox/image_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "domain/sandbox/image_archive.h"
#include "platform/locked_file.h"
#include "proto/setup_request.h"
#include "storage/atomic_file.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;
using enum SandboxImageErrorKind;

// Owns the locked file. It is handed out in a shared pointer, so the file object lives until the
// last copy of that pointer is gone.
class ImageStoreLock {
 public:
  explicit ImageStoreLock(platform::LockedFile file) : file_(std::move(file)) {}

 private:
  platform::LockedFile file_;
};

namespace {

std::unexpected<SandboxImageErrorKind> fail_kind(SandboxImageErrorKind kind) {
  return std::unexpected(kind);
}

// These names are folder names on disk, so changing one would orphan the images and downloads
// already stored under it.
std::string_view architecture_name(SandboxImageArchitecture a) {
  return a == SandboxImageArchitecture::kArm64 ? "arm64" : "x86_64";
}

constexpr SandboxImageArchitecture kArchitectures[] = {SandboxImageArchitecture::kArm64,
                                                       SandboxImageArchitecture::kX86_64};

// Ties the two paths of a store together: with root "/x", `dir` must be "/x/runtime/sandbox-vm".
// Everything that derives paths from one or the other relies on this.
ImageStatus check_store_layout(const SandboxImageStore& store) {
  if (store.dir != sandbox_image_store_dir(store.root)) return fail_kind(kStoreStateInvalid);
  return {};
}

// Makes the store folder from the root down. The root may be created with its parents, but the two
// levels below go one at a time through ensure_child_directory, so a link in either place is
// refused and not followed.
ImageStatus ensure_store_dir(const SandboxImageStore& store) {
  if (auto layout = check_store_layout(store); !layout) return layout;
  struct stat st {};
  // lstat does not follow a final link, so a root that is itself a link fails the folder test
  // below.
  if (::lstat(store.root.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail_kind(kStoreIo);
    std::error_code ec;
    fs::create_directories(store.root, ec);
    if (ec) return fail_kind(kStoreIo);
  } else if (!S_ISDIR(st.st_mode)) {
    return fail_kind(kStoreStateInvalid);
  }
  const fs::path runtime = store.root / "runtime";
  if (auto r = ensure_child_directory(store.root, runtime, true); !r)
    return std::unexpected(r.error());
  if (auto r = ensure_child_directory(runtime, store.dir, true); !r)
    return std::unexpected(r.error());
  return {};
}

// S/<name>/<architecture>, created when `create`; nothing when absent.
ImageResult<std::optional<fs::path>> resolve_subdir(const SandboxImageStore& store,
                                                    std::string_view name,
                                                    SandboxImageArchitecture architecture,
                                                    bool create) {
  // The store folder is created even when `create` is false; the flag governs the two levels below
  // it.
  if (auto ensured = ensure_store_dir(store); !ensured) return std::unexpected(ensured.error());
  const fs::path named = store.dir / name;
  auto outer = ensure_child_directory(store.dir, named, create);
  if (!outer) return std::unexpected(outer.error());
  if (*outer == ChildDirectory::kAbsent) return std::optional<fs::path>();
  const fs::path inner_path = named / architecture_name(architecture);
  auto inner = ensure_child_directory(named, inner_path, create);
  if (!inner) return std::unexpected(inner.error());
  if (*inner == ChildDirectory::kAbsent) return std::optional<fs::path>();
  std::error_code ec;
  // Compares the resolved locations as well: the inner folder must really lie directly in the
  // outer one. The caller still gets the path as built, not the canonical one.
  const fs::path a = fs::canonical(named, ec);
  const fs::path b = ec ? fs::path() : fs::canonical(inner_path, ec);
  if (ec) return fail_kind(kStoreIo);
  if (b.parent_path() != a) return fail_kind(kStoreStateInvalid);
  return std::optional<fs::path>(inner_path);
}

// Collects the names before returning, so callers can delete entries without changing a folder
// that is still being listed. Names starting with a dot are included, such as a leftover
// ".candidate".
ImageResult<std::vector<std::string>> list_names(const fs::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return fail_kind(map_io_error_kind(errno));
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Deletes images and downloads that the state no longer names. It reads the state from disk, so
// callers must hold the store lock and must have written their changes first. The first failure
// ends the pass and leaves the remaining entries for a later one.
ImageStatus prune(const SandboxImageStore& store) {
  auto state = read_sandbox_image_store_state(store);
  if (!state) return std::unexpected(state.error());
  // The key is the pair, not the identity alone: an identity kept for arm64 does not protect a
  // folder of the same name under x86_64.
  std::set<std::pair<SandboxImageArchitecture, std::string>> keep;
  for (const auto* slot : {&state->current, &state->last_known_good, &state->candidate})
    if (*slot) keep.emplace((*slot)->architecture, (*slot)->identity);
  for (auto architecture : kArchitectures) {
    auto dir = resolve_subdir(store, "images", architecture, false);
    if (!dir) return std::unexpected(dir.error());
    if (!*dir) continue;
    auto names = list_names(**dir);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (keep.contains({architecture, name})) continue;
      if (auto removed = remove_store_entry(**dir, **dir / name); !removed) return removed;
    }
  }
  // At most one download survives, the state's partial one: for identity "ab…" on arm64 that is
  // downloads/arm64/ab….partial. Without a partial entry both download folders are emptied.
  std::optional<fs::path> kept_download;
  if (state->partial)
    kept_download = store.dir / "downloads" / architecture_name(state->partial->architecture) /
                    (state->partial->identity + ".partial");
  for (auto architecture : kArchitectures) {
    auto dir = resolve_subdir(store, "downloads", architecture, false);
    if (!dir) return std::unexpected(dir.error());
    if (!*dir) continue;
    auto names = list_names(**dir);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (kept_download && **dir / name == *kept_download) continue;
      if (auto removed = remove_store_entry(**dir, **dir / name); !removed) return removed;
    }
  }
  return {};
}

}  // namespace

// Runs on the way in and on the way out, so a state that breaks these rules is neither used nor
// stored. Identities must be lower-case hex digests, which also keeps separators and ".." out of
// the paths built from them.
ImageStatus validate_sandbox_image_store_state(const SandboxImageStoreState& state) {
  if (state.schema_version != 1) return fail_kind(kStoreStateInvalid);
  if (state.rejected_identity && !proto::is_lower_hex_digest(*state.rejected_identity))
    return fail_kind(kStoreStateInvalid);
  for (const auto* slot : {&state.current, &state.last_known_good, &state.candidate}) {
    if (*slot && (!proto::is_lower_hex_digest((*slot)->identity) || (*slot)->release_sequence == 0))
      return fail_kind(kStoreStateInvalid);
  }
  if (state.partial && !proto::is_lower_hex_digest(state.partial->identity))
    return fail_kind(kStoreStateInvalid);
  return {};
}

fs::path sandbox_image_store_dir(const fs::path& root) { return root / "runtime" / "sandbox-vm"; }

// Derives the root as the folder two levels above: "/x/runtime/sandbox-vm" gives "/x". A relative
// path too short for that uses itself as root, and check_store_layout then refuses it. No folder
// is created or checked here.
SandboxImageStore open_sandbox_image_store(const fs::path& store_dir) {
  auto verifier = sandbox_image_verifier();
  if (!verifier) {
    // The key is built into the program, so no caller could recover from a bad one; the process
    // stops here.
    std::fputs("embedded sandbox-image public key must be valid\n", stderr);
    std::abort();
  }
  const fs::path grand = store_dir.parent_path().parent_path();
  return SandboxImageStore{grand.empty() ? store_dir : grand, store_dir, std::move(*verifier)};
}

fs::path sandbox_image_dir(const SandboxImageStore& store, SandboxImageArchitecture architecture,
                           std::string_view identity) {
  return store.dir / "images" / architecture_name(architecture) / identity;
}

// Creates nothing. A folder or state file that does not exist yet means a fresh store and gives
// the default state, while a link or another file type in its place is an error.
ImageResult<SandboxImageStoreState> read_sandbox_image_store_state(const SandboxImageStore& store) {
  if (auto layout = check_store_layout(store); !layout) return std::unexpected(layout.error());
  // The order runs from the root down, so each folder has been seen as a real one before lstat
  // resolves the next path through it.
  for (const fs::path& dir : {store.root, store.root / "runtime", store.dir}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return SandboxImageStoreState{};
      return fail_kind(kStoreIo);
    }
    if (!S_ISDIR(st.st_mode)) return fail_kind(kStoreStateInvalid);
  }
  const fs::path file = store.dir / "state.json";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return SandboxImageStoreState{};
    return fail_kind(kStoreIo);
  }
  if (!S_ISREG(st.st_mode)) return fail_kind(kStoreStateInvalid);
  auto handle = platform::FileHandle::open_read(file);
  if (!handle) return fail_kind(kStoreIo);
  auto bytes = handle->read_all(1 << 20);
  if (!bytes) return fail_kind(kStoreIo);
  auto state = from_json_text<SandboxImageStoreState>(*bytes);
  if (!state) return fail_kind(kStoreStateInvalid);
  if (auto valid = validate_sandbox_image_store_state(*state); !valid)
    return std::unexpected(valid.error());
  return std::move(*state);
}

// Replaces state.json as a whole. The bytes are written and flushed to a temporary file in the
// same folder and then renamed over the old one, so a reader sees either the old state or the new
// one.
ImageStatus write_sandbox_image_store_state(const SandboxImageStore& store,
                                            const SandboxImageStoreState& state) {
  if (auto valid = validate_sandbox_image_store_state(state); !valid) return valid;
  if (auto ensured = ensure_store_dir(store); !ensured) return ensured;
  const fs::path file = store.dir / "state.json";
  // A temporary file of this writer's own: two writers never rename each other's state away.
  const fs::path temporary = storage::unused_temporary_beside(file);
  struct stat st {};
  // A missing file is fine, as on the first write. A link or folder under this name is refused
  // before the temporary file is created.
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail_kind(kStoreStateInvalid);
  const std::string bytes = to_json_text(state, json::Style::kPretty);
  auto out = platform::FileHandle::create_new(temporary);
  if (!out || !out->write_all(bytes) || !out->flush()) {
    (void)remove_store_entry(store.dir, temporary);
    return fail_kind(kStoreIo);
  }
  out->close();
  std::error_code ec;
  fs::rename(temporary, file, ec);
  if (ec) return fail_kind(kStoreIo);
  // The rename is durable once the folder is.
  if (auto folder = platform::FileHandle::open_directory(store.dir); folder) (void)folder->flush();
  return {};
}

// Takes the exclusive lock that installing, resolving and pruning share. The lock lasts as long as
// the returned pointer is kept, so callers hold it in a local variable to the end of their work.
ImageResult<std::shared_ptr<ImageStoreLock>> lock_sandbox_image_store(const SandboxImageStore& store) {
  if (auto ensured = ensure_store_dir(store); !ensured) return std::unexpected(ensured.error());
  const fs::path path = store.dir / "candidate.lock";
  if (auto direct = require_direct_child(store.dir, path); !direct)
    return std::unexpected(direct.error());
  // Accepts a missing file, since the first lock finds none, and refuses links and folders.
  const auto plain = [&]() -> ImageStatus {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ImageStatus{} : fail_kind(kStoreIo);
    if (!S_ISREG(st.st_mode)) return fail_kind(kStoreStateInvalid);
    return {};
  };
  if (auto ok = plain(); !ok) return std::unexpected(ok.error());
  auto locked = platform::LockedFile::open_exclusive(path);
  if (!locked) return fail_kind(kStoreIo);
  // The entry may have changed between the first check and the opening, so it is looked at again.
  if (auto ok = plain(); !ok) return std::unexpected(ok.error());
  return std::make_shared<ImageStoreLock>(std::move(*locked));
}

// Unpacks and verifies a new image beside the installed ones and makes it the candidate. Until the
// image is verified, neither the state nor an installed image is touched. Once the new state is
// written, trouble with old files no longer fails the call but sets cleanup_incomplete.
ImageResult<StoreChange> install_sandbox_image_candidate(const SandboxImageStore& store,
                                                         const VerifiedSandboxImage& image,
                                                         const fs::path& archive,
                                                         std::uint64_t free_bytes) {
  auto lock = lock_sandbox_image_store(store);
  if (!lock) return std::unexpected(lock.error());
  const auto& manifest = image.manifest;
  const std::uint64_t compressed = manifest.archive.compressed_size;
  const std::uint64_t uncompressed = manifest.archive.uncompressed_size;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The first test avoids a wrapped sum: with sizes 10 and max - 5, 10 > 5 refuses at once. The
  // second also leaves room to add 2^31 bytes to the sum without wrapping.
  if (compressed > max - uncompressed || compressed + uncompressed >= max - 2'147'483'647ULL)
    return fail_kind(kManifestInvalid);
  if (free_bytes < compressed + uncompressed + kInstallHeadroomBytes)
    return fail_kind(kDiskSpaceInsufficient);
  auto state = read_sandbox_image_store_state(store);
  if (!state) return std::unexpected(state.error());
  const auto architecture = manifest.architecture;
  auto images = resolve_subdir(store, "images", architecture, true);
  if (!images) return std::unexpected(images.error());
  if (!*images) return fail_kind(kStoreIo);
  // Held to the end of the function, so the folders down to the images stay open while entries are
  // removed and renamed in them.
  auto pin = pin_directory_chain(**images);
  if (!pin) return std::unexpected(pin.error());
  const fs::path staging = **images / ".candidate";
  // An interrupted install can leave its staging folder behind; extraction must not mix with those
  // files.
  if (auto removed = remove_store_entry(**images, staging); !removed)
    return std::unexpected(removed.error());
  auto placed = extract_sandbox_image_archive(image, archive, staging);
  // Verification runs when extraction succeeded, and `placed` then carries the failure of
  // whichever step went wrong. Either failure removes the staging folder.
  if (placed)
    placed = verify_installed_sandbox_image(store.verifier, image.identity, architecture,
                                            manifest.release_sequence, staging);
  if (!placed) {
    if (auto removed = remove_store_entry(**images, staging); !removed)
      return std::unexpected(removed.error());
    return std::unexpected(placed.error());
  }
  const SandboxImageSlot slot{architecture, image.identity, manifest.release_sequence};
  const fs::path final_dir = sandbox_image_dir(store, architecture, image.identity);
  struct stat st {};
  if (::lstat(final_dir.c_str(), &st) == 0) {
    // An image in use must not be replaced under its slot. Installing the current or last known
    // good image again is refused, with the state unchanged.
    if (slot == state->current || slot == state->last_known_good) {
      (void)remove_store_entry(**images, staging);
      return fail_kind(kStoreStateInvalid);
    }
    // The folder may be the candidate's: the state lets go of it before it goes, so a kill
    // between the removal and the rename never leaves a slot without its image.
    if (state->candidate && state->candidate->architecture == architecture &&
        state->candidate->identity == image.identity) {
      state->candidate.reset();
      if (auto written = write_sandbox_image_store_state(store, *state); !written) {
        (void)remove_store_entry(**images, staging);
        return std::unexpected(written.error());
      }
    }
    // A rename cannot replace a folder that has entries, so the old one has to go first.
    if (auto removed = remove_store_entry(**images, final_dir); !removed)
      return std::unexpected(removed.error());
  }
  std::error_code ec;
  // The image is in place before the state names it. A kill between the two steps leaves a folder
  // without a slot, which a later prune removes.
  fs::rename(staging, final_dir, ec);
  if (ec) return fail_kind(kStoreIo);
  // Read after the reset above: when the same identity was replaced, this is empty, and the new
  // folder is not taken for an old one below.
  const std::optional<SandboxImageSlot> old_candidate = state->candidate;
  state->candidate = slot;
  state->rejected_identity.reset();
  if (auto written = write_sandbox_image_store_state(store, *state); !written)
    return std::unexpected(written.error());
  StoreChange change;
  // The replaced candidate's folder goes only if no slot of the new state still names it.
  if (old_candidate && old_candidate != state->candidate && old_candidate != state->current &&
      old_candidate != state->last_known_good) {
    auto old_images = resolve_subdir(store, "images", old_candidate->architecture, false);
    if (!old_images || !*old_images ||
        !remove_store_entry(**old_images,
                            sandbox_image_dir(store, old_candidate->architecture,
                                              old_candidate->identity)))
      change.cleanup_incomplete = true;
  }
  if (!prune(store)) change.cleanup_incomplete = true;
  return change;
}

// Settles the candidate after its test. The identity must still be the candidate's, so a verdict
// on an image that has since been replaced changes nothing. Up to the write below, the slot
// changes exist in memory only, and an early return leaves state.json as it was.
ImageResult<StoreChange> resolve_sandbox_image_candidate(const SandboxImageStore& store,
                                                         std::string_view identity, bool accepted) {
  auto lock = lock_sandbox_image_store(store);
  if (!lock) return std::unexpected(lock.error());
  auto state = read_sandbox_image_store_state(store);
  if (!state) return std::unexpected(state.error());
  if (!state->candidate || state->candidate->identity != identity)
    return fail_kind(kStoreStateInvalid);
  const SandboxImageSlot candidate = *state->candidate;
  state->candidate.reset();
  auto images = resolve_subdir(store, "images", candidate.architecture, false);
  if (!images) return std::unexpected(images.error());
  if (!*images) return fail_kind(kStoreStateInvalid);
  const fs::path dir = sandbox_image_dir(store, candidate.architecture, candidate.identity);
  if (auto direct = require_direct_child(**images, dir); !direct)
    return std::unexpected(direct.error());
  // The image is verified again for both verdicts, since time has passed since its installation.
  if (auto verified = verify_installed_sandbox_image(store.verifier, candidate.identity,
                                                     candidate.architecture,
                                                     candidate.release_sequence, dir);
      !verified)
    return std::unexpected(verified.error());
  if (accepted) {
    // The order matters: the old current image must be saved before it is overwritten. With
    // current A, last known good B and candidate C, acceptance gives current C and last known good
    // A, and B is pruned. Rejection keeps A and B, records C as rejected and prunes it.
    state->last_known_good = state->current;
    state->current = candidate;
    state->current_boot_failures = 0;
    state->rejected_identity.reset();
  } else {
    state->rejected_identity = candidate.identity;
  }
  if (auto written = write_sandbox_image_store_state(store, *state); !written)
    return std::unexpected(written.error());
  StoreChange change;
  // The verdict is already stored, so a failed prune is reported as incomplete cleanup and not as
  // an error.
  if (!prune(store)) change.cleanup_incomplete = true;
  return change;
}

// Returns nothing on success and the error kind's name otherwise, whether the lock or the pruning
// failed.
std::optional<std::string> prune_sandbox_image_store_locked(const fs::path& store_dir) {
  const SandboxImageStore store = open_sandbox_image_store(store_dir);
  auto lock = lock_sandbox_image_store(store);
  if (!lock) return std::string(image_error_kind_name(lock.error()));
  if (auto pruned = prune(store); !pruned) return std::string(image_error_kind_name(pruned.error()));
  return std::nullopt;
}

// Reads without the lock, which works because the state file is replaced in one step. The error
// kinds are folded into one code, and a partial download is reduced to whether there is one.
Result<ImageStoreSummary> read_sandbox_image_store_summary(const fs::path& store_dir) {
  auto state = read_sandbox_image_store_state(open_sandbox_image_store(store_dir));
  if (!state) return fail("sandbox_image_store_unreadable");
  return ImageStoreSummary{state->current, state->last_known_good, state->candidate,
                           state->partial.has_value()};
}

}  // namespace nuvra::sandbox

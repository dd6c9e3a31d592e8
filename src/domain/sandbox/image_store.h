// The sandbox image store of one kind at <root>/runtime/sandbox-vm: its one record, state.json
// (current, last known good and candidate slots), replaced atomically; images installed as the
// candidate under the exclusive candidate.lock, promoted or rejected after their smoke test,
// and everything no slot refers to pruned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "domain/sandbox/image_guards.h"
#include "domain/sandbox/image_verification.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::sandbox {

struct SandboxImageSlot {
  SandboxImageArchitecture architecture = SandboxImageArchitecture::kX86_64;
  std::string identity;
  std::uint64_t release_sequence = 0;
  friend bool operator==(const SandboxImageSlot&, const SandboxImageSlot&) = default;
};
NUVRA_RECORD(SandboxImageSlot, "SandboxImageSlot", field("architecture", &T::architecture),
             field("identity", &T::identity), field("releaseSequence", &T::release_sequence),
             deny_unknown_fields())

struct SandboxImagePartial {
  SandboxImageArchitecture architecture = SandboxImageArchitecture::kX86_64;
  std::string identity;
  friend bool operator==(const SandboxImagePartial&, const SandboxImagePartial&) = default;
};
NUVRA_RECORD(SandboxImagePartial, "SandboxImagePartial", field("architecture", &T::architecture),
             field("identity", &T::identity), deny_unknown_fields())

struct SandboxImageStoreState {
  std::uint32_t schema_version = 1;
  std::optional<SandboxImageSlot> current;
  std::optional<SandboxImageSlot> last_known_good;
  std::optional<SandboxImageSlot> candidate;
  std::optional<SandboxImagePartial> partial;
  std::uint32_t current_boot_failures = 0;
  std::optional<std::string> rejected_identity;
  friend bool operator==(const SandboxImageStoreState&, const SandboxImageStoreState&) = default;
};
NUVRA_RECORD(SandboxImageStoreState, "SandboxImageStoreState",
             field("schemaVersion", &T::schema_version), field("current", &T::current),
             field("lastKnownGood", &T::last_known_good), field("candidate", &T::candidate),
             field("partial", &T::partial),
             field("currentBootFailures", &T::current_boot_failures),
             field("rejectedIdentity", &T::rejected_identity), deny_unknown_fields())

ImageStatus validate_sandbox_image_store_state(const SandboxImageStoreState& state);

// <root>/runtime/sandbox-vm.
std::filesystem::path sandbox_image_store_dir(const std::filesystem::path& root);

struct SandboxImageStore {
  std::filesystem::path root;
  std::filesystem::path dir;
  SandboxImageVerifier verifier;
};
// Ends the program when the built-in image key is unusable (a build fault).
SandboxImageStore open_sandbox_image_store(const std::filesystem::path& store_dir);

// <store>/images/<architecture>/<identity>; no file-system access.
std::filesystem::path sandbox_image_dir(const SandboxImageStore& store,
                                        SandboxImageArchitecture architecture,
                                        std::string_view identity);

ImageResult<SandboxImageStoreState> read_sandbox_image_store_state(const SandboxImageStore& store);
ImageStatus write_sandbox_image_store_state(const SandboxImageStore& store,
                                            const SandboxImageStoreState& state);

// The writers' exclusive lock on candidate.lock; held while the result lives.
class ImageStoreLock;
ImageResult<std::shared_ptr<ImageStoreLock>> lock_sandbox_image_store(const SandboxImageStore& store);

inline constexpr std::uint64_t kInstallHeadroomBytes = 2'147'483'648;

struct StoreChange {
  bool cleanup_incomplete = false;
};

// The verified image's archive unpacked, verified and recorded as the candidate.
ImageResult<StoreChange> install_sandbox_image_candidate(const SandboxImageStore& store,
                                                         const VerifiedSandboxImage& image,
                                                         const std::filesystem::path& archive,
                                                         std::uint64_t free_bytes);
// The candidate `identity` promoted to current (accepted) or rejected.
ImageResult<StoreChange> resolve_sandbox_image_candidate(const SandboxImageStore& store,
                                                         std::string_view identity, bool accepted);

// Under the lock: everything no slot refers to removed; nothing or the failing kind's name.
std::optional<std::string> prune_sandbox_image_store_locked(const std::filesystem::path& store_dir);

struct ImageStoreSummary {
  std::optional<SandboxImageSlot> current;
  std::optional<SandboxImageSlot> last_known_good;
  std::optional<SandboxImageSlot> candidate;
  bool has_partial = false;
};
// Error: "sandbox_image_store_unreadable".
Result<ImageStoreSummary> read_sandbox_image_store_summary(const std::filesystem::path& store_dir);

}  // namespace nuvra::sandbox

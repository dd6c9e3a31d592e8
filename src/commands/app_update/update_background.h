// The update coordinator's long-lived work: the start-up sweep of interrupted writes, a check
// every 300 s, the background preparation of an offered package with its back-off, and the
// system notification about a ready (or, for a portable copy, an available) update.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "domain/app_update/self_update_state.h"
#include "invoke/app_handle.h"

namespace nuvra::commands::app_update {

inline constexpr std::uint64_t kUpdateCheckIntervalMs = 300'000;

// Removes the ".tmp…" files (not folders or links) an interrupted write left in `folder`.
void remove_update_temp_files(const std::filesystem::path& folder);
// The coordinator's first step: remove_update_temp_files on the update folder, under the state
// lock, so a receipt write of a check running beside it keeps its temporary file.
void sweep_update_folder();

// 5 min after 0 or 1 failures, doubling per failure, 6 h at most.
std::uint64_t background_retry_delay_ms(std::uint32_t failures);

bool is_background_preparation_due(const domain::app_update::AppSelfUpdateState& state,
                                   std::uint64_t next_attempt_ms, std::uint64_t now_ms);
bool is_update_notification_due(const domain::app_update::AppSelfUpdateState& state,
                                std::uint64_t now_ms);

// One preparation at a time, sharing the operation lock with downloads and installs; a busy
// lock or nothing due ends it at once.
void prepare_update_in_background(invoke::AppHandle& app);
void spawn_background_update_preparation(std::shared_ptr<invoke::AppHandle> app);

// One notification step at a time; a busy step ends at once.
void run_update_notification_step(invoke::AppHandle& app);

// Once per process: the sweep, then a check, a background preparation and 300 s of rest, for
// the life of the process.
void start_app_update_coordinator(std::shared_ptr<invoke::AppHandle> app);

// A new candidate starts without back-off; called inside a state change (the state lock held).
void reset_background_backoff_locked();

// The back-off members, for tests.
struct BackgroundPreparationState {
  std::uint64_t next_attempt_ms = 0;
  std::uint32_t failures = 0;
};
BackgroundPreparationState background_preparation_state();
void reset_background_preparation_for_testing();

}  // namespace nuvra::commands::app_update

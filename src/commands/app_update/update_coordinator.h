// The update coordinator: the only writer of the update state. Every change raises the
// revision and sends the whole state as "app-self-update-state"; one check runs at a time and a
// caller that waited for another check gets that check's state; the receipt keeps the offer
// and its reminder across restarts.
#pragma once

#include <optional>
#include <string>

#include "commands/app_update/update_check.h"
#include "domain/app_update/self_update_state.h"
#include "domain/app_update/update_records.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::app_update {

using domain::app_update::AppSelfUpdateCheckReason;
using domain::app_update::AppSelfUpdateNoticeAction;
using domain::app_update::AppSelfUpdateState;

AppSelfUpdateState update_state_snapshot();
// The release the last installed-copy check offered, kept for the download.
std::optional<PendingUpdate> prepared_release();
// The identity of the downloaded and verified package in "package.cache", when there is one.
std::optional<ReleaseIdentity> prepared_package();
void set_prepared_package(std::optional<ReleaseIdentity> identity);

// Never fails: the outcome is in the returned state ("checkError" for a failed check).
AppSelfUpdateState run_app_update_check(invoke::AppHandle& app, AppSelfUpdateCheckReason reason);

// "presented" or "later" for the version the reminder is about.
Result<AppSelfUpdateState> acknowledge_update_notice(invoke::AppHandle& app,
                                                     const std::string& version,
                                                     AppSelfUpdateNoticeAction action);

// The download record failed with `text`, the change sent; `text` comes back as the error.
Status fail_update_download_with(invoke::AppHandle& app, std::string text);

// The notice of version `version` and candidate `key` (both absent counts as equal) marked as
// notified now; the revision and the event follow in every case.
AppSelfUpdateState mark_update_notification_requested(invoke::AppHandle& app,
                                                      const std::optional<std::string>& version,
                                                      const std::optional<std::string>& key);

// Writes the state to the receipt by a temporary file moved into place.
Status persist_update_receipt();

Status register_app_update_commands(invoke::CommandTable& table);
invoke::CommandFamily app_update_command_family();

}  // namespace nuvra::commands::app_update

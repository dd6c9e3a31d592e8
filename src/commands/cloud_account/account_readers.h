// The cloud account as the libraries below it read it, through their seams: the connection
// auth registry's account scope and the device authorization gate's settings counter, the
// install links' hub sign-in check, the Velkora audio adapter's gateway and payer, the capsules'
// app links and the phone link's pushes, and the device session and receipts of a chat turn's
// credits.
#pragma once

#include "commands/cloud_account/cloud_account.h"
#include "domain/app_capsules/cloud_link.h"

namespace nuvra::commands::cloud_account {

// The account as the capsules' links read it: each text member that is set, the key included.
domain::app_capsules::CloudAccountSettings capsule_account_settings(
    const CloudAccountSettings& stored);

// Once per process, in every program that may reach one of those readers; later calls do
// nothing.
void install_cloud_account_readers();

}  // namespace nuvra::commands::cloud_account

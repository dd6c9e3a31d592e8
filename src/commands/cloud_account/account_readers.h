// The cloud account as the libraries below it read it, through their seams: the connection
// auth registry's account scope and the device authorization gate's settings counter, the
// install links' hub sign-in check, the Velkora audio adapter's gateway and payer, and the
// device session and receipts of a chat turn's credits.
#pragma once

namespace nuvra::commands::cloud_account {

// Once per process, in every program that may reach one of those readers; later calls do
// nothing.
void install_cloud_account_readers();

}  // namespace nuvra::commands::cloud_account

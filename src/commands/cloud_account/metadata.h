// The narrow view of the stored cloud account document that the LAN owner check reads: whether
// the sign-in is verified and whose it is. Every other member of the document is skipped.
#pragma once

#include <string>

#include "utils/record.h"

namespace nuvra::commands::cloud_account {

struct Metadata {
  bool verified = false;
  std::string owner_login_generation, account_id, device_id, access_status;
};
NUVRA_RECORD(Metadata, "Metadata", field("verified", &T::verified),
             field("ownerLoginGeneration", &T::owner_login_generation),
             field("accountId", &T::account_id), field("deviceId", &T::device_id),
             field("accessStatus", &T::access_status))

}  // namespace nuvra::commands::cloud_account

// The cloud account's settings as long as there is no cloud account: signed out.
#include "domain/connectors/auth/cloud_account_seam.h"

namespace nuvra::domain::connectors::auth {

CloudAccountSettings load_cloud_account_with_migration() { return {}; }

}  // namespace nuvra::domain::connectors::auth

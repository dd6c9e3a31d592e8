// The app.db steps of the company repository spine (tenants, companies, roles, projects and
// manifest publications).
#pragma once

#include "utils/error.h"

namespace nuvra::domain::company {

// Adds the company steps to the app.db migration list. Idempotent; programs call it through
// wiring::register_all_app_migrations before their first open.
Status register_company_migrations();

}  // namespace nuvra::domain::company

// Creating a company of the local tenant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct OpcCompanyCreateInput {
  std::string name;
  std::optional<std::string> summary;
};
NUVRA_RECORD(OpcCompanyCreateInput, "OpcCompanyCreateInput", field("name", &T::name),
             field("summary", &T::summary))

// A "draft" company; the slug is chosen and the row inserted in one BEGIN IMMEDIATE
// transaction, so two processes creating the same name end with two slugs. No audit event.
Result<Company> create_company(std::string_view name, const std::optional<std::string>& summary);

}  // namespace nuvra::domain::company

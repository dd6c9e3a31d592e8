// Creating a company of the local tenant, and taking in image files as a company logo or a
// project icon.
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

// Copies the image (its content checked against its extension) into the company imports'
// "assets/logos" as "<company id>-<ms>.<ext>" and answers its path; the profile is not changed.
Result<std::string> upload_company_logo(std::string_view company_id, std::string_view file_path);
// Copies the image into "assets/project-icons", sets it as the project's icon and answers its
// path.
Result<std::string> upload_project_icon(std::string_view project_id, std::string_view file_path);

}  // namespace nuvra::domain::company

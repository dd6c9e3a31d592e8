// Company creation.
#include "domain/company/company_creation.h"

#include <vector>

#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_slug.h"
#include "utils/text.h"

namespace nuvra::domain::company {

Result<Company> create_company(std::string_view name, const std::optional<std::string>& summary) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const std::string_view trimmed = trim(name);
  const std::size_t n = char_count(trimmed);
  if (n < 1 || n > 80) return fail("组织名称需为 1-80 字");
  storage::Connection& connection = repository.connection;
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(connection));
  // Archived companies keep their slug in the unique index, so they count as taken too.
  std::vector<std::string> slugs;
  {
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT slug FROM companies WHERE tenant_id = ?1"));
    NUVRA_TRY(s.bind_text(1, repository.context.tenant_id));
    while (true) {
      NUVRA_TRY_LET(storage::StepResult r, s.step());
      if (r != storage::StepResult::kRow) break;
      slugs.push_back(s.column_text(0));
    }
  }
  NewCompany row;
  row.tenant_id = repository.context.tenant_id;
  row.slug = unique_company_slug(trimmed, std::move(slugs));
  row.name = std::string(trimmed);
  row.summary = trimmed_owned_string(summary).value_or("");
  row.status = "draft";
  row.created_by = row.updated_by = repository.context.owner_user_id;
  NUVRA_TRY_LET(Company company, create_company(connection, row));
  NUVRA_TRY(tx.commit());
  return company;
}

}  // namespace nuvra::domain::company

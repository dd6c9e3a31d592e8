/*
 * Settles the organization and role for a request payload. Ids in the payload are kept, and if
 * both are there no store is read; otherwise the local tenant's default company is looked up and
 * fills the gaps.
 */
#include "aux_bins/tavrel/binding_context.h"

#include "domain/company/company_service.h"
#include "utils/text.h"

namespace nuvra::tavrel {
namespace {

// A payload that isn't an object, a missing key, a non-string and a blank text all give nullopt; "
// o1 " gives "o1".
std::optional<std::string> trimmed_member(const boost::json::value& payload, std::string_view key) {
  const boost::json::object* o = payload.if_object();
  const boost::json::value* v = o ? o->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(v->as_string()));
}

}  // namespace

BindingContext resolve_binding_context(const boost::json::value& payload) {
  BindingContext context{trimmed_member(payload, "organizationId"),
                         trimmed_member(payload, "roleId"), "payload"};
  if (context.organization_id && context.role_id) return context;
  // Set before the first store access, so each early return below reports "unbound" and still
  // carries the payload's ids.
  context.source = "unbound";
  auto tenant = domain::company::resolve_local_tenant_context();
  if (!tenant) return context;
  namespace co = domain::company;
  auto first_active_role = [&](const co::Company& company) -> std::optional<std::string> {
    co::CompanyRoleListQuery query;
    query.company_id = company.id;
    query.status = "active";
    query.limit = 1;
    // A failed listing is treated like an empty one.
    auto roles = co::list_company_roles(tenant->tenant_id, query);
    if (roles && !roles->empty()) return roles->front().id;
    return std::nullopt;
  };
  // A company that is there with an active role is only read: the default company and project
  // are ensured (and repaired) where the request stores into them, once a request.
  std::optional<co::Company> company;
  std::optional<std::string> role;
  if (auto found = co::find_default_company(tenant->tenant_id); found && *found) {
    company = std::move(**found);
    role = first_active_role(*company);
  }
  if (!company || !role) {
    auto ensured = co::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    if (!ensured) return context;
    company = std::move(*ensured);
    role = first_active_role(*company);
  }
  // Only gaps are filled, so a given organization can end up with a role of the default company.
  // The role may also stay empty if that company has no active one.
  if (!context.role_id) context.role_id = std::move(role);
  if (!context.organization_id) context.organization_id = company->id;
  context.source = "local-default-workspace";
  return context;
}

}  // namespace nuvra::tavrel

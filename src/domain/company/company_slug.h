// Company slugs: lower-case ASCII letters, digits and hyphens, unique among a tenant's
// companies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::company {

// ASCII letters (lowered) and digits stay; any other letter or digit becomes "u" and its code
// point in lower-case hex, set off by hyphens; everything else one hyphen; no doubled hyphens,
// none at either end.
std::string slugify_company_name(std::string_view name);

// The name's slug ("company" when it has none), or the first of "<slug>-2", "<slug>-3", ...
// that is not taken; taken slugs compare exactly.
std::string unique_company_slug(std::string_view name, std::vector<std::string> taken);
// The same with the given fallback in place of "company" (projects, roles).
std::string unique_slug(std::string_view name, std::vector<std::string> taken,
                        std::string_view fallback);

}  // namespace nuvra::domain::company

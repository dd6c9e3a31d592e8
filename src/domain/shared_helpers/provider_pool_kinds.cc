#include "domain/shared_helpers/provider_pool_kinds.h"

namespace nuvra::domain::shared_helpers {

namespace {

struct Row {
  std::string_view provider;
  std::string_view action;
  std::string_view label;
  std::string_view permission;
  std::string_view default_kind;
};

constexpr Row kRows[] = {
    {"smtp2go", "account.read", "Read SMTP2GO account status", "read", "communication_account"},
    {"snowflake", "table.search", "List Snowflake tables", "metadata:read", "warehouse"},
    {"statamic", "collection.list", "List Statamic collections", "read", "content_collection"},
    {"statuspage", "account.read", "Read Statuspage account status", "read",
     "communication_account"},
    {"statuspal", "account.read", "Read StatusPal account status", "read", "communication_account"},
    {"storyblok", "story.list", "List Storyblok stories", "read", "content_story"},
    {"streak", "pipeline.list", "List Streak pipelines", "read", "crm_pipeline"},
    {"stripe", "customer.list", "List Stripe customers", "customers:read", "payments"},
    {"stripe", "invoice.list", "List Stripe invoices", "invoices:read", "payments"},
    {"superchat", "account.read", "Read Superchat account status", "read", "communication_account"},
    {"supersaas", "schedule.list", "List SuperSaaS schedules", "read", "schedule"},
    {"supportbee", "account.read", "Read SupportBee account status", "read",
     "communication_account"},
    {"whatsapp", "account.read", "Read WhatsApp account status", "read", "communication_account"},
    {"workpath", "objective.list", "List Workpath objectives", "read", "objective"},
};

}  // namespace

std::vector<ResourceListingEntry> provider_pool_default_kind_entries(
    std::string_view provider_id, const std::optional<std::string>& requested_kind) {
  std::vector<ResourceListingEntry> out;
  for (const Row& row : kRows) {
    if (row.provider != provider_id) continue;
    ResourceListingEntry e;
    e.provider_id = std::string(row.provider);
    e.resource_kind = requested_kind ? *requested_kind : std::string(row.default_kind);
    e.action = std::string(row.action);
    e.label = std::string(row.label);
    e.binding_scopes = {"organization", "project", "role"};
    e.permissions = {std::string(row.permission)};
    e.credential_mode = "api_key";
    e.risk_level = "low";
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace nuvra::domain::shared_helpers

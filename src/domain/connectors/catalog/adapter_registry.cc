// The registry of built-in adapters: each adapter's maker in the fixed order, and the slots
// the program's wiring fills for adapters that read subsystems above this library.
#include "domain/connectors/catalog/adapter_registry.h"

#include <atomic>
#include <string>

#include "domain/connectors/catalog/ai_provider_adapter.h"
#include "domain/connectors/catalog/audio_adapter.h"
#include "domain/connectors/catalog/channel_runtime_adapter.h"
#include "domain/connectors/catalog/codex_apps_adapter.h"
#include "domain/connectors/catalog/custom_api_adapter.h"
#include "domain/connectors/catalog/database_adapter.h"
#include "domain/connectors/catalog/feishu_adapter.h"
#include "domain/connectors/catalog/google_adapter.h"
#include "domain/connectors/catalog/messaging_adapters.h"
#include "domain/connectors/catalog/notion_adapter.h"
#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/catalog/railway_adapter.h"
#include "domain/connectors/catalog/smtp_adapter.h"
#include "domain/connectors/catalog/vector_store_adapter.h"
#include "domain/connectors/catalog/vercel_adapter.h"
#include "domain/connectors/catalog/web_search_adapter.h"
#include "utils/installed_hooks.h"

namespace nuvra::domain::connectors::catalog {
namespace {

// The place of an adapter from above this library that the program did not install (a test
// of this library alone): it projects, tests and discovers nothing, so it never passes for one.
class NotInstalledAdapter final : public ConnectorAdapter {
 public:
  // The id is kept as a view, so its text must outlive the adapter. The ids passed below are
  // literals from kRegistryOrder, which last for the whole program.
  explicit NotInstalledAdapter(std::string_view id) : id_(id) {}
  std::string_view id() const override { return id_; }
  ConnectorCatalogContribution catalog(const ProjectionContext&) const override { return {}; }

 private:
  std::string_view id_;
};

// The order here is the order of the returned list, whatever the order of the branches below. An
// id added here also needs a branch or an installed slot; without either it silently becomes a
// NotInstalledAdapter.
constexpr std::string_view kRegistryOrder[] = {"feishu",        "google",     "gmail",
                                               "notion",        "qdrant",     "vector_store",
                                               "slack",         "telegram",   "channel",
                                               "codex-apps",    "mcp",        "ai-provider",
                                               "agent-runtime", "web_search", "audio",
                                               "vercel",        "railway",    "custom-api",
                                               "smtp",          "database",   "browser_automation",
                                               "provider_pool"};

// Position ties each id to its maker: "agent-runtime" at index 1 uses installed_makers[1]. The
// array takes its size from this list, so a new id gets its slot without further change.
constexpr std::string_view kInstalledIds[] = {"mcp", "agent-runtime", "browser_automation"};
// Null marks a slot as not installed, which is the state of each one at start. Slots are atomic,
// so a load sees either the old maker or the new one.
std::atomic<ConnectorAdapterMaker> installed_makers[std::size(kInstalledIds)] = {};

// Gives a null pointer for an id outside kInstalledIds. Both callers rely on that: installing
// ignores such an id, and building falls back to the placeholder.
std::atomic<ConnectorAdapterMaker>* installed_slot(std::string_view id) {
  for (std::size_t i = 0; i < std::size(kInstalledIds); ++i) {
    if (kInstalledIds[i] == id) return &installed_makers[i];
  }
  return nullptr;
}

}  // namespace

void install_connector_adapter(std::string_view id, ConnectorAdapterMaker maker) {
  std::atomic<ConnectorAdapterMaker>* slot = installed_slot(id);
  // An id without a slot, such as "feishu" whose maker is fixed below, is dropped without an
  // error.
  if (slot == nullptr) return;
  slot->store(maker);
  // A null maker empties the slot again and is not noted as an installed hook.
  if (maker != nullptr) note_hook_installed("connector_adapter:" + std::string(id));
}

// Walks kRegistryOrder and adds exactly one adapter per id, so the list has 22 entries whether or
// not the wiring ran. The ids are distinct, so the order of the branches has no effect on the
// result.
std::vector<std::unique_ptr<ConnectorAdapter>> built_in_connector_adapters() {
  std::vector<std::unique_ptr<ConnectorAdapter>> adapters;
  for (std::string_view id : kRegistryOrder) {
    if (id == "feishu") {
      adapters.push_back(make_feishu_adapter());
    } else if (id == "google") {
      adapters.push_back(make_google_adapter());
    } else if (id == "gmail") {
      adapters.push_back(make_gmail_adapter());
    } else if (id == "custom-api") {
      adapters.push_back(make_custom_api_adapter());
    } else if (id == "ai-provider") {
      adapters.push_back(make_ai_provider_adapter());
    } else if (id == "notion") {
      adapters.push_back(make_notion_adapter());
    } else if (id == "slack") {
      adapters.push_back(make_slack_adapter());
    } else if (id == "telegram") {
      adapters.push_back(make_telegram_adapter());
    } else if (id == "channel") {
      adapters.push_back(make_channel_runtime_adapter());
    } else if (id == "database") {
      adapters.push_back(make_database_adapter());
    } else if (id == "smtp") {
      adapters.push_back(make_smtp_adapter());
    } else if (id == "vercel") {
      adapters.push_back(make_vercel_adapter());
    } else if (id == "railway") {
      adapters.push_back(make_railway_adapter());
    } else if (id == "web_search") {
      adapters.push_back(make_web_search_adapter());
    } else if (id == "codex-apps") {
      adapters.push_back(make_codex_apps_adapter());
    } else if (id == "vector_store") {
      adapters.push_back(make_vector_store_adapter());
    } else if (id == "provider_pool") {
      adapters.push_back(make_provider_pool_adapter());
    } else if (id == "audio") {
      adapters.push_back(make_audio_adapter());
    } else if (id == "qdrant") {
      adapters.push_back(make_qdrant_adapter());
    } else if (std::atomic<ConnectorAdapterMaker>* slot = installed_slot(id);
               slot != nullptr && slot->load() != nullptr) {
      // The maker is called anew on each build. With only "mcp" installed, its entry comes from
      // here, while "agent-runtime" and "browser_automation" get placeholders.
      adapters.push_back(slot->load()());
    } else {
      // Keeps the id's place in the order, with an empty contribution, so that later adapters
      // don't move.
      adapters.push_back(std::make_unique<NotInstalledAdapter>(id));
    }
  }
  return adapters;
}

}  // namespace nuvra::domain::connectors::catalog

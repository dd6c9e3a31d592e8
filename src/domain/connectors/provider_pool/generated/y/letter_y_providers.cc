// The letter-y providers as constant rows: YouTube, whose video search runs on the Google
// connection. Values that follow from the id (record summary, manifest id, i18n keys, ids of the
// app connection and handles) are formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/y/letter_y.h"

#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// YouTube
constexpr GeneratedAction kYoutubeActions[] = {
    {"youtube.video.search", "Read YouTube video", "query", "video_results"},
};
constexpr GeneratedResourceKind kYoutubeKinds[] = {
    {"video", "YouTube video"},
};
constexpr Sv kYoutubeAliases[] = {"youtube", "video", "search"};

constexpr GeneratedProvider kYoutube = {
    .id = "youtube",
    .display_name = "YouTube",
    .category = "Marketing",
    .auth_type = "no_auth",
    .actions = kYoutubeActions,
    .resource_kinds = kYoutubeKinds,
    .manifest_version = "1.0.0",
    .aliases = kYoutubeAliases,
    .docs_connect = "https://developers.google.com/youtube/v3/docs",
    .setup_guide_url = "https://developers.google.com/youtube/v3/docs",
    .official_base_url = "https://www.googleapis.com",
    .brand_color = "#4F6BFF",
    .pack_tier = "high_value_action_ready_v1",
    .provider_pack = "nuvra_use_case_apps_v1",
    .website_url = "https://www.youtube.com",
    .local_asset = "/connection-brands/apps/youtube.svg",
    .auth_label = "Uses the existing Google Workspace connection",
    .auth_secret = false,
    .delivery_mode = "no_auth",
    .action_ready = true,
    .manifest_fingerprint = "4e5fbb75cf6816a393e1d60921093d7588b7eb6e8214123a5411b85189590aeb",
    .existing_connection_owner = "google"};

}  // namespace

void build_provider_pool_youtube(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kYoutube);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated

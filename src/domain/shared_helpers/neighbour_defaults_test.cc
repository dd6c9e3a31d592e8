// The small defaults and tests of neighbouring subsystems: the edge cases their callers meet.
#include "domain/shared_helpers/neighbour_defaults.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

TEST(NeighbourDefaults, WindowsAppIdProcessIds) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"windows:pid:4242", 4242},        {"  windows:pid:+17  ", 17},
      {"windows:pid:0", std::nullopt},   {"windows:pid:-3", std::nullopt},
      {"windows:pid:", std::nullopt},    {"windows:pid:12a", std::nullopt},
      {"windows:pid: 12", std::nullopt}, {"windows:pid:99999999999999999999", std::nullopt},
      {"Windows:pid:12", std::nullopt},  {"windows:pid:+", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pid_from_windows_app_id(text), want) << text;
  EXPECT_EQ(pid_from_windows_app_id(std::nullopt), std::nullopt);
}

TEST(NeighbourDefaults, MeaningfulJson) {
  EXPECT_FALSE(meaningful_json_value(bj::value("   ")));
  EXPECT_FALSE(meaningful_json_value(bj::value(nullptr)));
  EXPECT_FALSE(meaningful_json_value(bj::value(bj::array())));
  EXPECT_FALSE(meaningful_json_value(bj::value(bj::object())));
  EXPECT_EQ(meaningful_json_value(bj::value(false)), bj::value(false));
  EXPECT_EQ(meaningful_json_value(bj::value(0)), bj::value(0));
  EXPECT_TRUE(meaningful_json_value(bj::value(bj::array{nullptr})));
  EXPECT_EQ(meaningful_json_text(bj::value("  hi ")), "  hi ");
  EXPECT_EQ(meaningful_json_text(bj::value(bj::object{{"a", 1}})), R"({"a":1})");
}

TEST(NeighbourDefaults, ModesTransportsAndGuards) {
  connectors::auth::ConnectionAuthSnapshot snapshot;
  EXPECT_FALSE(uses_composio_transport(snapshot));
  snapshot.connection_config["transport"] = "Composio";
  EXPECT_FALSE(uses_composio_transport(snapshot));
  snapshot.connection_config["transport"] = "composio";
  EXPECT_TRUE(uses_composio_transport(snapshot));
  EXPECT_FALSE(uses_composio_transport(std::nullopt));

  EXPECT_EQ(accepted_workspace_mode(std::string("Managed")), std::nullopt);
  EXPECT_EQ(accepted_workspace_mode(std::string("external")), "external");
  EXPECT_EQ(provider_listing_kind_or_default(std::string(""), "discord"), "");
  EXPECT_EQ(provider_listing_kind_or_default(std::nullopt, "dropbox_sign"), "signature_request");
  EXPECT_EQ(pending_session_auth_mode(bj::value(bj::object{{"authMode", "managed_oauth"}})),
            "managed_oauth");
  EXPECT_EQ(pending_session_auth_mode(bj::value(bj::object{{"authMode", 1}})), std::nullopt);
  EXPECT_EQ(
      require_capability_argument(std::nullopt, CapabilityArgument::kGitRepoUrl).error().text(),
      "git_repo_url_required");
  EXPECT_EQ(require_hub_install_archive(std::nullopt).error().text(),
            "plugin_hub_install_archive_required");
  EXPECT_TRUE(optional_text_equals(std::string("a"), "a"));
  EXPECT_FALSE(optional_text_equals(std::nullopt, ""));
  EXPECT_EQ(provider_auth_state_name(ProviderAuthLifecycle::kTokenExpired), "TokenExpired");
  EXPECT_EQ(default_none_text(), "none");

  testing::TempDir dir;
  EXPECT_EQ(keep_path_if_exists(dir.path()), dir.path());
  EXPECT_EQ(keep_path_if_exists(dir.path() / "missing.json"), std::nullopt);
}

// The wrappers pass found and not-found reads through untouched; only errors change.
TEST(NeighbourDefaults, StoreOutcomeWrappers) {
  using Read = Result<std::optional<int>>;
  EXPECT_EQ(founder_case_identity_read_error(Read(7)), Read(7));
  EXPECT_EQ(founder_case_identity_read_error(Read(std::nullopt)), Read(std::nullopt));
  EXPECT_EQ(founder_case_identity_read_error(Read(fail("disk I/O error"))).error().text(),
            "read founder application case identity failed: disk I/O error");

  EXPECT_EQ(program_evaluation_serialize_error(std::string("{}")).value(), "{}");
  EXPECT_EQ(program_evaluation_serialize_error(fail("bad number")).error().text(),
            "serialize program evaluation failed: bad number");

  EXPECT_EQ(paired_channel_link_read_error(Read(std::nullopt)), Read(std::nullopt));
  EXPECT_EQ(paired_channel_link_read_error(Read(3)), Read(3));
  EXPECT_EQ(paired_channel_link_read_error(Read(fail("database is locked"))).error().text(),
            "personal_agent_channel_unavailable");

  EXPECT_EQ(require_candidate_lock_record(std::optional<std::string>("lock")).value(), "lock");
  EXPECT_EQ(require_candidate_lock_record(std::optional<std::string>()).error().text(),
            "plugin install requires a candidate lock record");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers

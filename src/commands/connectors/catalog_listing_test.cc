// The whole connector catalog as the listing commands build it, every row written out and
// compared with the listing kept in testdata/, for a few setups of configuration, registry and
// search path. A change that only makes the listing cheaper must leave these bytes alone.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/connectors/connection_test_support.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/adapters/agent_runtime/agent_runtime_adapter.h"
#include "domain/connectors/adapters/browser_automation/browser_catalog.h"
#include "domain/connectors/adapters/mcp_catalog/mcp_catalog.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/adapter_registry.h"
#include "domain/connectors/catalog/api_key_connection_fixture.h"
#include "domain/connectors/catalog/catalog_config_fixture.h"
#include "domain/connectors/catalog/connection_projection.h"
#include "domain/connectors/provider_pool/generated/a/letter_a.h"
#include "domain/connectors/provider_pool/generated/b/letter_b.h"
#include "domain/connectors/provider_pool/generated/c/letter_c.h"
#include "domain/connectors/provider_pool/generated/d/letter_d.h"
#include "domain/connectors/provider_pool/generated/e/letter_e.h"
#include "domain/connectors/provider_pool/generated/f/letter_f.h"
#include "domain/connectors/provider_pool/generated/g/letter_g.h"
#include "domain/connectors/provider_pool/generated/h/letter_h.h"
#include "domain/connectors/provider_pool/generated/i/letter_i.h"
#include "domain/connectors/provider_pool/generated/j/letter_j.h"
#include "domain/connectors/provider_pool/generated/k/letter_k.h"
#include "domain/connectors/provider_pool/generated/l/letter_l.h"
#include "domain/connectors/provider_pool/generated/m/letter_m.h"
#include "domain/connectors/provider_pool/generated/n/letter_n.h"
#include "domain/connectors/provider_pool/generated/o/letter_o.h"
#include "domain/connectors/provider_pool/generated/p/letter_p.h"
#include "domain/connectors/provider_pool/generated/q/letter_q.h"
#include "domain/connectors/provider_pool/generated/r/letter_r.h"
#include "domain/connectors/provider_pool/generated/s/letter_s.h"
#include "domain/connectors/provider_pool/generated/t/letter_t.h"
#include "domain/connectors/provider_pool/generated/u/letter_u.h"
#include "domain/connectors/provider_pool/generated/v/letter_v.h"
#include "domain/connectors/provider_pool/generated/w/letter_w.h"
#include "domain/connectors/provider_pool/generated/x/letter_x.h"
#include "domain/connectors/provider_pool/generated/y/letter_y.h"
#include "domain/connectors/provider_pool/generated/z/letter_z.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace auth = domain::connectors::auth;
namespace catalog = domain::connectors::catalog;

// The sample configuration with a speech provider and delivery settings besides.
bj::value full_config() {
  bj::value config = catalog::testing::catalog_sample_config(4, 4, "test");
  // The sample has to contain appConnections already: indexing a missing key would insert a null,
  // and as_object throws on that.
  bj::object& apps = config.as_object()["appConnections"].as_object();
  apps["elevenlabs"] = bj::object{{"apiKey", "k"}};
  apps["vercel"] = bj::object{{"apiKey", "v"}};
  return config;
}

// Mailboxes and databases connected (their secrets only referred to), and a custom API.
auth::ConnectionAuthRegistry full_registry() {
  auth::ConnectionAuthRegistry registry;
  // Builds one connected entry and files it under its id. The id is passed on as a copy because it
  // is needed again as the map key.
  const auto add = [&](std::string id, std::string connector, std::string token_type,
                       std::map<std::string, std::string> config) {
    auth::ConnectionAuthState entry = catalog::testing::api_key_connection(
        id, true, std::move(config), std::move(token_type), std::move(connector));
    // Fixed values keep the clock and the machine out of the listing, which is compared as text.
    entry.updated_at = "2026-03-01T09:00:00+00:00";
    entry.auth->base_url = "https://api.example.org/v2";
    registry.connections[id] = std::move(entry);
  };
  // Two mailboxes on the same hosts, differing in token type and sender address, so one connector
  // has more than one connection in the registry.
  add("app:smtp:1", "smtp", "starttls",
      {{"host", "smtp.example.com"},
       {"fromAddress", "starttls@example.com"},
       {"imapHost", "imap.example.com"}});
  add("app:smtp:2", "smtp", "ssl",
      {{"host", "smtp.example.com"},
       {"fromAddress", "ssl@example.com"},
       {"imapHost", "imap.example.com"}});
  // The counter runs across the engines, giving app:database:1 for postgres, app:database:2 for
  // mariadb and app:database:3 for sqlserver. The engine name serves as the token type and as a
  // configuration value.
  int n = 0;
  for (const char* engine : {"postgres", "mariadb", "sqlserver"}) {
    add("app:database:" + std::to_string(++n), "database", engine,
        {{"host", "db.example.com"}, {"database", "shop"}, {"engine", engine}});
  }
  add("app:custom-api:3", "custom-api", "bearer", {});
  return registry;
}

// A file that cannot be opened reads as empty text; expect_listing relies on this to notice a
// missing listing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of its statement, so the text is on file before the
// permissions are narrowed.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Mode 0744: only the owner may execute, which is enough when the test's own user does the lookup.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

// Sets up the adapters and generated providers, lays out configuration, registry and search path
// in the test folder, and compares the resulting listing with the kept one. A test prepares its
// environment first and calls expect_listing last, since the listing is built from whatever is in
// place at that moment.
class CatalogListingTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    // Without these two variables the listing does not depend on whether the tests run inside a
    // graphical session.
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    catalog::install_connector_adapter(
        "browser_automation",
        &domain::connectors::adapters::browser_automation::make_browser_automation_adapter);
    catalog::install_connector_adapter(
        "mcp", &domain::connectors::adapters::mcp_catalog::make_mcp_adapter);
    catalog::install_connector_adapter(
        "agent-runtime", &domain::connectors::adapters::agent_runtime::make_agent_runtime_adapter);
    // The generated letters the program's wiring installs, whichever test ran first.
    domain::connectors::provider_pool::generated::install_provider_pool_letter_a();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_b();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_c();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_d();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_e();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_f();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_g();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_h();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_i();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_j();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_k();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_l();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_m();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_n();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_o();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_p();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_q();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_r();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_s();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_t();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_u();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_v();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_w();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_x();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_y();
    domain::connectors::provider_pool::generated::install_provider_pool_letter_z();
  }

  // Two folders on the search path, a missing one between them and the first one again: one
  // runtime found directly, one through a symbolic link, one only as a plain file in the first
  // folder and executable in the second, one a folder, one a dangling link.
  void lay_out_search_path() {
    const fs::path first = temp_path() / "bin-a";
    const fs::path second = temp_path() / "bin-b";
    write_file(first / "claude", "#!/bin/sh\n", kExecutable);
    write_file(first / "npx", "#!/bin/sh\n", kExecutable);
    // The name exists in both folders, but this first copy has mode 0600. A lookup that stops at
    // the first file of that name would pick one that cannot be run.
    write_file(first / "gemini", "#!/bin/sh\n", kPlain);
    write_file(second / "gemini", "#!/bin/sh\n", kExecutable);
    write_file(second / "hermes", "#!/bin/sh\n", kExecutable);
    // A folder usually has execute permission, so a lookup that tests only that bit would take it
    // for a program.
    fs::create_directories(first / "pi");
    // The target comes first and the link second: codex in bin-b points to claude in bin-a.
    fs::create_symlink(first / "claude", second / "codex");
    // Nothing here creates "nowhere", so the link exists while its target does not.
    fs::create_symlink(temp_path() / "nowhere", second / "opencode");
    // The order is bin-a, missing, bin-b, bin-a. The repeated folder shows whether a second visit
    // changes a row.
    env_.set("PATH", first.string() + ":" + (temp_path() / "missing").string() + ":" +
                         second.string() + ":" + first.string());
  }

  // Returns void because ASSERT_TRUE leaves the function with a plain return, which a function
  // with a result cannot use.
  void save(const bj::value& config, const auth::ConnectionAuthRegistry& registry) {
    ASSERT_TRUE(config::save_app_config(config));
    const auto location = auth::resolve_connection_auth_registry_path();
    ASSERT_TRUE(auth::save_connection_auth_registry(location.path, registry));
  }

  // Every definition, instance and resource, one compact line each, the test folder written
  // as "<tmp>".
  std::string listing() {
    auto inputs = load_connection_projection_inputs(false);
    // EXPECT_TRUE records the error text and carries on, since this function returns a string; the
    // next line then leaves before the missing inputs are read.
    EXPECT_TRUE(inputs) << inputs.error().text();
    if (!inputs) return {};
    const catalog::ConnectorCatalogContribution projection = catalog::build_connection_projection(
        catalog::built_in_connector_adapters(), projection_context(*inputs));
    std::string out;
    // Writes the kind, a space, the row as JSON and a line break, so a row begins like "definition
    // {".
    const auto line = [&](std::string_view kind, const bj::value& row) {
      out += kind;
      out += ' ';
      out += json::write(row);
      out += '\n';
    };
    // Rows keep the order in which the projection holds them and are not sorted, so a change of
    // order shows up as a difference too.
    for (const auto& d : projection.definitions) line("definition", to_json_value(d));
    for (const auto& i : projection.instances) line("instance", to_json_value(i));
    for (const auto& r : projection.resources) line("resource", to_json_value(r));
    const std::string tmp = temp_path().string();
    // The test folder's path belongs to the run, not to the catalog, so "<folder>/bin-a/claude" is
    // kept as "<tmp>/bin-a/claude". The search goes on from the replaced spot and so covers
    // several paths within one row.
    for (std::size_t at = out.find(tmp); at != std::string::npos; at = out.find(tmp, at)) {
      out.replace(at, tmp.size(), "<tmp>");
    }
    return out;
  }

  // NUVRA_UPDATE_CATALOG_LISTINGS=1 writes the listing instead, for a change that means to
  // alter the catalog.
  void expect_listing(const std::string& name) {
    // The folder comes from a macro supplied by the build, and the name passed in picks the file:
    // "configured" reads configured.txt.
    const fs::path kept = fs::path(NUVRA_CATALOG_LISTINGS) / (name + ".txt");
    const std::string now = listing();
    // Only the presence of the variable counts, not its value. In this mode the listing is written
    // and the function returns without comparing rows.
    if (std::getenv("NUVRA_UPDATE_CATALOG_LISTINGS") != nullptr) {
      write_file(kept, now, fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read | fs::perms::others_read);
      return;
    }
    const std::string expected = read_file(kept);
    // Stops with the file's path when the kept listing is missing or empty, instead of reporting a
    // difference in row 1.
    ASSERT_FALSE(expected.empty()) << kept;
    std::istringstream a(expected);
    std::istringstream b(now);
    std::string want;
    std::string got;
    // Compares row by row, so a failure names the first differing row instead of printing two
    // whole listings. The loop ends only when both sides run out together. If three rows are kept
    // and two are built, row 3 compares an empty text with the third kept row and fails.
    for (int row = 1;; ++row) {
      const bool more_want = static_cast<bool>(std::getline(a, want));
      const bool more_got = static_cast<bool>(std::getline(b, got));
      if (!more_want && !more_got) break;
      ASSERT_EQ(got, want) << name << " row " << row;
    }
  }
};

TEST_F(CatalogListingTest, NothingConfigured) {
  // Nothing in this test creates the folder, so the search path leads to no runtime, and no
  // configuration or registry is saved beforehand.
  env_.set("PATH", (temp_path() / "empty-bin").string());
  expect_listing("nothing_configured");
}

TEST_F(CatalogListingTest, ConfiguredConnectionsAndRuntimesOnTheSearchPath) {
  lay_out_search_path();
  // Both files have to be saved before the listing is built, because listing() takes no arguments
  // and loads its inputs itself.
  save(full_config(), full_registry());
  expect_listing("configured");
  // Rows built once per process come out the same the second time.
  expect_listing("configured");
}

}  // namespace
}  // namespace nuvra::commands::connectors

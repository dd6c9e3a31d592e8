// Settings, domain lists and grants as the bridge state stores them: normalised and sorted
// lists, the fixed product domain, refreshed grants, revocation by normalised domain, blocked
// hosts winning over grants, an unreadable state left alone, and writers in two processes.
#include "domain/browser_extension/domain_grants.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Drives each change through its public function, then checks the returned value against what a
// fresh read of the state file gives. Cases that need an odd or broken state write raw JSON first
// with write_state, past the normalisation that the add functions apply. Within a test the steps
// share one state file, so their order matters and later expectations count what earlier steps
// left. The last two tests fork a child process, so that separate writers work on the same file.
constexpr std::string_view kFixed =
    "fixed_domain: nuvra.app is always allowed and cannot be changed";

class DomainGrantsTest : public nuvra::testing::TestEnvironment {
 protected:
  // Creates the directory first, because no change may have run yet to make it. The text goes in
  // as given, which lets a test store values the normal writers would refuse.
  void write_state(std::string_view text) {
    fs::create_directories(extension_state_dir());
    nuvra::testing::write_file(extension_state_file_path(), std::string(text));
  }
  std::string state_text() { return nuvra::testing::read_file(extension_state_file_path()); }
  // Returns a copy, since the parsed value dies with this call. The state must already hold a
  // desktopSettings object; at() throws when the key is missing.
  bj::object stored_settings() {
    auto v = json::parse(state_text());
    return v->as_object().at("desktopSettings").as_object();
  }
  // The stored settings as compact text in their file order.
  std::string stored_settings_text() {
    std::string out;
    json::Writer writer(out, json::Style::kCompact);
    // Keeps the key order of the file, so the comparison in the list test also pins the order in
    // which the six settings are written.
    record::write_in_built_order(writer, stored_settings());
    return out;
  }
};

TEST_F(DomainGrantsTest, BlockedListsStayNormalisedSortedAndWithoutTheProductDomain) {
  using Change = Result<std::vector<std::string>> (*)(std::string_view);
  struct Case {
    Change change;
    std::string domain;
    std::vector<std::string> list;  // the list after, or the one refusal
    bool ok;
  };
  // The four functions share one signature, so a plain function pointer per row is enough to run
  // them all through the same loop.
  const auto add = &add_browser_extension_blocked_domain;
  const auto remove = &remove_browser_extension_blocked_domain;
  const auto add_dl = &add_browser_extension_download_blocked_domain;
  const auto remove_dl = &remove_browser_extension_download_blocked_domain;
  // Rows run in order on one state. After the first three the list is sub.example.com and
  // zeta.com: "ZETA.COM" reduces to an entry already there, and a refused row leaves the list as
  // it was. Removing the product domain or an absent one succeeds with the list unchanged.
  const Case cases[] = {
      {add, "www.Zeta.com/", {"zeta.com"}, true},
      {add, "ZETA.COM", {"zeta.com"}, true},
      {add, "https://Sub.Example.com/path", {"sub.example.com", "zeta.com"}, true},
      {add, "nuvra.app", {std::string(kFixed)}, false},
      {add, "https://docs.NUVRA.app/x", {std::string(kFixed)}, false},
      {add, "host:80", {"domain is invalid"}, false},
      {add, " ", {"domain is required"}, false},
      {remove, "nuvra.app", {"sub.example.com", "zeta.com"}, true},
      {remove, "absent.org", {"sub.example.com", "zeta.com"}, true},
      {remove, "WWW.zeta.com", {"sub.example.com"}, true},
      {add_dl, "b.org", {"b.org"}, true},
      {add_dl, "a.org", {"a.org", "b.org"}, true},
      {add_dl, "x.nuvra.app", {std::string(kFixed)}, false},
      {remove_dl, "b.org", {"a.org"}, true},
  };
  for (const Case& c : cases) {
    auto got = c.change(c.domain);
    // Must be an ASSERT: the branch below dereferences the value or reads the error, and each
    // exists only for its own outcome.
    ASSERT_EQ(got.has_value(), c.ok) << c.domain;
    if (c.ok) {
      EXPECT_EQ(*got, c.list) << c.domain;
    } else {
      EXPECT_EQ(got.error().text(), c.list[0]) << c.domain;
    }
  }
  // The policies show their defaults because no step here set them. Each list holds only its own
  // entries, so the two kinds of blocking do not mix.
  EXPECT_EQ(stored_settings_text(),
            R"({"approvalPolicy":"ask","historyPolicy":"ask","downloadPolicy":"ask",)"
            R"("uploadPolicy":"handoff","blockedDomains":["sub.example.com"],)"
            R"("downloadBlockedDomains":["a.org"]})");
}

TEST_F(DomainGrantsTest, SettingsUpdateNormalisesAndSkipsMembersItDoesNotKnow) {
  write_state(
      R"({"schemaVersion":1,"extensionInstalled":false,"paired":false,"grants":[],)"
      R"("snapshotCount":0,"desktopSettings":{"futureFlag":true,"blockedDomains":["old.com"]}})");
  BrowserExtensionDesktopSettings given;
  // The policies cover both outcomes: " ALLOW " is trimmed and lower-cased into a valid choice,
  // while "never" is no history choice and falls back to "ask". "allow" is valid for approval but
  // not for uploads, so the upload policy falls back to "handoff".
  given.approval_policy = " ALLOW ";
  given.history_policy = "never";
  given.download_policy = "block";
  given.upload_policy = "allow";
  given.blocked_domains = {"b.com", "www.a.com", "nuvra.app", "bad domain"};
  // Both entries reduce to dl.com, so only one is stored.
  given.download_blocked_domains = {"*.dl.com", "dl.com"};
  auto stored = update_browser_extension_desktop_settings(given);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->approval_policy, "allow");
  EXPECT_EQ(stored->history_policy, "ask");
  EXPECT_EQ(stored->download_policy, "block");
  EXPECT_EQ(stored->upload_policy, "handoff");
  EXPECT_EQ(stored->blocked_domains, (std::vector<std::string>{"a.com", "b.com"}));
  EXPECT_EQ(stored->download_blocked_domains, std::vector<std::string>{"dl.com"});
  // The stored record holds its six keys, nothing else.
  EXPECT_EQ(state_text().find("futureFlag"), std::string::npos);
  EXPECT_EQ(stored_settings().size(), 6u);
  // The returned settings must equal what a new load gives, so a caller can show them without
  // reading the state again.
  EXPECT_EQ(desktop_settings_of(load_extension_bridge_state()), *stored);
}

TEST_F(DomainGrantsTest, BlockedHostsAndTheProductDomainNeverBlocked) {
  // Written straight into the file, because adding would lower-case "Example.com" and refuse
  // nuvra.app. The lookups must therefore cope with a stored list that was never normalised.
  write_state(
      R"({"schemaVersion":1,"extensionInstalled":false,"paired":false,"grants":[],)"
      R"("snapshotCount":0,"desktopSettings":{"blockedDomains":["Example.com","nuvra.app"]}})");
  struct Case {
    std::string host;
    bool blocked;
  };
  // "badexample.com" ends with the blocked text but has no dot before it, so it is another domain.
  // The product domain stays unblocked even though the file lists it.
  const Case cases[] = {{"example.com", true},  {"a.b.example.com", true},
                        {"example.com.", true}, {"badexample.com", false},
                        {"nuvra.app", false},   {"x.nuvra.app", false},
                        {"other.org", false}};
  for (const Case& c : cases) EXPECT_EQ(is_domain_blocked(c.host), c.blocked) << c.host;
  EXPECT_TRUE(is_url_domain_blocked("https://WWW.Example.com/x"));
  // Without a scheme the text is no absolute URL and yields no host, so nothing matches, although
  // the same text passed as a host is blocked.
  EXPECT_FALSE(is_url_domain_blocked("example.com"));
}

TEST_F(DomainGrantsTest, AllowedDomainsAreRefreshedNotDuplicated) {
  auto first = allow_browser_extension_domain("https://WWW.Shop.com/cart", "current_page_read");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->id.starts_with("ruv-"));
  EXPECT_EQ(first->id.size(), 4u + 36u);
  EXPECT_EQ(first->domain, "shop.com");
  EXPECT_EQ(first->context_source, "desktop_settings");
  EXPECT_EQ(first->grant_type, "allow-domain");
  EXPECT_EQ(first->provider_id, "nuvra-chrome-extension");
  EXPECT_TRUE(parse_rfc3339(first->granted_at));

  // An expiring grant of the same domain and category, as the extension makes them.
  ASSERT_TRUE(with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    s.grants[0].grant_type = "allow-once";
    s.grants[0].expires_at = format_rfc3339(now() - std::chrono::minutes(1));
    return ok();
  }));
  // An expired grant that was not revoked is still reused: id and grantedAt stay, the expiry is
  // cleared and the type goes back to "allow-domain". The category is trimmed before it is
  // compared.
  auto again = allow_browser_extension_domain("shop.com", " current_page_read ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->granted_at, first->granted_at);
  EXPECT_FALSE(again->expires_at);
  EXPECT_EQ(again->grant_type, "allow-domain");
  // The stored grant and the fixed one every load appends.
  EXPECT_EQ(load_extension_bridge_state().grants.size(), 2u);

  // With no category the default current_domain_read applies. That differs from the stored
  // current_page_read, so a second grant is made for the same domain.
  auto other = allow_browser_extension_domain("shop.com", std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->permission_category, "current_domain_read");
  EXPECT_NE(other->id, first->id);

  auto all = allow_browser_extension_domain_all_categories("all.org");
  ASSERT_TRUE(all);
  std::vector<std::string> categories;
  for (const DomainGrant& g : *all) categories.push_back(g.permission_category);
  EXPECT_EQ(categories,
            std::vector<std::string>(kPermissionCategories.begin(), kPermissionCategories.end()));
  // Two grants for shop.com, six for all.org and the appended system grant make nine.
  EXPECT_EQ(load_extension_bridge_state().grants.size(), 9u);

  auto fixed = allow_browser_extension_domain("docs.nuvra.app", "file_transfer");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->id, kFixedDomainGrantId);
  const std::vector<DomainGrant> stored = load_extension_bridge_state().grants;
  ASSERT_EQ(stored.size(), 9u) << "the product's domain gets no grant of its own";
  // The system grant is appended on each load, so a stored copy would show up here as a second
  // one.
  EXPECT_EQ(std::ranges::count(stored, std::string(kFixedDomainGrantId), &DomainGrant::id), 1);
  EXPECT_EQ(allow_browser_extension_domain("a b", std::nullopt).error().text(),
            "domain is invalid");
}

TEST_F(DomainGrantsTest, GrantLookupCoversSubdomainsAndLosesToTheBlockedList) {
  ASSERT_TRUE(allow_browser_extension_domain("shop.com", "current_page_read"));
  ASSERT_TRUE(allow_browser_extension_domain("blocked.org", std::nullopt));
  struct Case {
    std::string url;
    std::string category;
    std::optional<std::string> domain;
  };
  // The last field is the domain of the grant found, not the host of the URL: eu.shop.com is
  // answered by the shop.com grant. A current_page_read grant does not cover screenshots, while
  // the current_domain_read grant on blocked.org covers file_transfer.
  const Case cases[] = {
      {"https://shop.com/a", "current_page_read", "shop.com"},
      {"https://eu.shop.com/a", "current_page_read", "shop.com"},
      {"https://myshop.com/a", "current_page_read", std::nullopt},
      {"https://shop.com/a", "current_page_screenshot", std::nullopt},
      {"https://x.blocked.org/", "file_transfer", "blocked.org"},
      {"https://docs.nuvra.app/", "external_effect", "nuvra.app"},
      {"shop.com", "current_page_read", std::nullopt},
  };
  auto domain_of = [](const Case& c) -> std::optional<std::string> {
    auto g = find_domain_grant_for_url(c.url, c.category);
    if (!g) return std::nullopt;
    return g->domain;
  };
  for (const Case& c : cases) EXPECT_EQ(domain_of(c), c.domain) << c.url << " " << c.category;
  // The grant on blocked.org is not revoked here, so the empty lookup that follows comes from the
  // blocked list alone.
  ASSERT_TRUE(add_browser_extension_blocked_domain("blocked.org"));
  EXPECT_FALSE(find_domain_grant_for_url("https://x.blocked.org/", "file_transfer"));
  EXPECT_TRUE(find_domain_grant_for_url("https://nuvra.app/", "current_page_read"));
}

TEST_F(DomainGrantsTest, RevokingFindsTheNormalisedDomainAndRefusesTheFixedOne) {
  ASSERT_TRUE(allow_browser_extension_domain_all_categories("shop.com"));
  ASSERT_TRUE(allow_browser_extension_domain("keep.org", std::nullopt));
  const std::string before = state_text();
  struct Refusal {
    GrantRevocation filters;
    std::string text;
  };
  // The fields are grant id, domain and category. A category alone is refused because it names
  // neither a grant nor a domain. The fixed grant is protected both by its id, compared after
  // trimming, and by its domain or a subdomain.
  const Refusal refusals[] = {
      {{{}, {}, "current_page_read"}, "grantId or domain is required"},
      {{{}, "NUVRA.app", {}}, std::string(kFixed)},
      {{{}, "https://a.nuvra.app/", {}}, std::string(kFixed)},
      {{" nuvra-system-domain-nuvra-app ", {}, {}}, std::string(kFixed)},
      {{{}, "a b", {}}, "domain is invalid"},
  };
  for (const Refusal& r : refusals) {
    auto got = revoke_browser_extension_allowed_domain(r.filters);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().text(), r.text);
  }
  EXPECT_EQ(state_text(), before) << "a refusal writes nothing";

  // The category narrows the domain match to one of the six grants on shop.com.
  auto one = revoke_browser_extension_allowed_domain({{}, "SHOP.com", "file_transfer"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE((*one)[0].revoked_at);
  // Without a category the other grants of the domain go too. The result holds five and not six,
  // because the file_transfer grant was already revoked and is not reported twice.
  auto rest = revoke_browser_extension_allowed_domain({{}, "https://www.shop.com/x", {}});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 5u);
  const ExtensionBridgeState s = load_extension_bridge_state();
  // Revoked grants stay in the list with revokedAt set: six for shop.com, then keep.org at index 6
  // and the system grant at index 7.
  ASSERT_EQ(s.grants.size(), 8u);  // and the fixed grant, last
  EXPECT_FALSE(s.grants[6].revoked_at);
  EXPECT_EQ(s.grants[7], system_domain_grant());
  EXPECT_FALSE(find_domain_grant_for_url("https://shop.com/", "current_page_read"));
}

TEST_F(DomainGrantsTest, AStateThatIsNotJsonIsMovedAsideBeforeAChange) {
  write_state("{\"grants\": [oops");
  // Reading the broken text does not fail; it counts as a state without blocked domains.
  EXPECT_FALSE(is_domain_blocked("a.com"));
  auto added = add_browser_extension_blocked_domain("a.com");
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_TRUE(is_domain_blocked("a.com"));
  std::vector<std::string> kept;
  // The end of the file name is not fixed, so the directory is searched by prefix. Exactly one
  // file must be there, holding the old bytes unchanged.
  for (const auto& e : std::filesystem::directory_iterator(extension_state_dir())) {
    if (e.path().filename().string().starts_with("state.json.corrupt-")) {
      kept.push_back(nuvra::testing::read_file(e.path()));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{"{\"grants\": [oops"});
}

// Two processes, each with its own in-process lock, meet on the lock file: every change stays.
TEST_F(DomainGrantsTest, WritersInTwoProcessesLoseNothing) {
  constexpr int kEach = 100;
  // The child has its own copy of the process memory, so an in-process mutex cannot hold off the
  // parent; only something shared through the file system can.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      // A failed check in the child would not reach the parent's test result, so failures are
      // counted and passed on as the exit status.
      if (!allow_browser_extension_domain("g" + std::to_string(i) + ".com", std::nullopt)) {
        ++failures;
      }
    }
    // Ends the child at once. A normal return would carry on into the rest of the test and its
    // teardown in a second process.
    _exit(failures == 0 ? 0 : 1);
  }
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(add_browser_extension_blocked_domain("b" + std::to_string(i) + ".com"));
    // Every reader between the writes sees a whole file.
    ASSERT_TRUE(json::parse(state_text())) << i;
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Loaded only after waitpid, when neither process writes any more, so the counts are final: 100
  // grants plus the fixed one, and 100 blocked domains.
  const ExtensionBridgeState s = load_extension_bridge_state();
  EXPECT_EQ(s.grants.size(), static_cast<std::size_t>(kEach) + 1);  // and the fixed grant
  EXPECT_EQ(blocked_domains(s).size(), static_cast<std::size_t>(kEach));
}

// A writer killed at any moment leaves the old or the new state, never a broken one: the lists
// read back are always a whole prefix of what was written.
TEST_F(DomainGrantsTest, AWriterKilledMidWriteLeavesAWholeState) {
  // Each round waits longer before the kill, from 15 ms up to 92 ms, so that the signal lands at
  // different points of a write. The state is kept between rounds.
  for (int round = 0; round < 12; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Has no end on purpose: only SIGKILL stops the child, so it never gets back into the test
      // code.
      for (int i = 0;; ++i) {
        (void)add_browser_extension_blocked_domain(fmt::format("r{}-{:04}.com", round, i));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + 7 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    // SIGKILL takes effect asynchronously. The file may be read only once the child is reaped, or
    // it could still change under the checks.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Killed before its first write, the writer leaves no state at all: the old one.
    if (!std::filesystem::exists(extension_state_file_path())) continue;
    const std::string text = state_text();
    auto state = parse_extension_bridge_state(text);
    ASSERT_TRUE(state) << "round " << round << ": " << text.substr(0, 200);
    const std::vector<std::string> listed = blocked_domains(*state);
    // Counts the entries of this round. The list is sorted by bytes and the numbers are padded to
    // four digits, so entry n must carry number n; a lost change would leave a gap and shift the
    // ones after it. The hyphen in the prefix keeps round 1 apart from rounds 10 and 11.
    std::size_t of_round = 0;
    for (const std::string& d : listed) {
      if (d.starts_with(fmt::format("r{}-", round))) {
        EXPECT_EQ(d, fmt::format("r{}-{:04}.com", round, of_round)) << "a lost change";
        ++of_round;
      }
    }
  }
  // The next writer goes on from what the killed ones left.
  ASSERT_TRUE(add_browser_extension_blocked_domain("after.com"));
}

}  // namespace
}  // namespace nuvra::domain::browser_extension

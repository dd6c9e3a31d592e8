// Tests for the data directory, work root and portable root resolution.
#include "storage_plane/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/executable.h"
#include "platform/known_folders.h"
#include "platform/override.h"
#include "platform/package_identity.h"
#include "platform/standin_root.h"
#include "storage_plane/package_identity.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"

namespace nuvra::storage_plane {
namespace {

namespace fs = std::filesystem;
using platform::ScopedOverride;
using platform::StandinPackageIdentity;

constexpr char kPackageFamily[] = "Nuvra.Desktop_0123456789abc";
// The same family in UTF-16, the form the identity query fills in. The two spellings must stay
// equal: package_root() builds its path from the narrow one, while become_packaged() reports this
// one.
constexpr char16_t kPackageFamily16[] = u"Nuvra.Desktop_0123456789abc";

// Reports whatever path a test last stored, so the folder searched for the marker can be changed,
// or the lookup made to fail, in the middle of a test.
class MovableExecutable : public platform::CurrentExecutable {
 public:
  // A failure until SetUp() stores a path, so the folder of the real test program is not reported
  // by accident.
  Result<fs::path> answer = fail("unset");
  Result<fs::path> path() const override { return answer; }
};

class ProfileFolders : public platform::StandinKnownFolders {
 public:
  bool known = true;
  Result<fs::path> profile() const override {
    // Only the profile lookup fails here. Local application data still comes from the base class,
    // which is why the packaged_profile_unknown row can expect its usual "{package}" data folder.
    if (!known) return fail("cannot determine the profile folder");
    return StandinKnownFolders::profile();
  }
};

// Every test starts unpackaged, with its executable in <tmp>/app and no variables but the
// ones it sets itself.
class DataDirTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("NUVRA_DATA_DIR");
    env_.unset("NUVRA_WORK_ROOT");
    // place_marker() needs this folder, since an ofstream creates a file but not the folders above
    // it.
    fs::create_directories(app_dir());
    exe_.answer = app_dir() / "nuvra_desktop";
    // Answers cached by an earlier test in the same process would otherwise be returned with that
    // test's folders in them.
    reset_caches_for_testing();
  }
  void TearDown() override { reset_caches_for_testing(); }

  fs::path app_dir() const { return temp_path() / "app"; }
  fs::path home() const { return temp_path() / "home"; }
  fs::path package_root() const {
    return standin_root() / "LocalAppData" / "Packages" / kPackageFamily / "LocalState" / "Nuvra" /
           "manager";
  }
  void place_marker() { std::ofstream(app_dir() / "portable.marker") << ""; }
  // Assigns to the identity object that use_identity_ already installed, so no further override is
  // needed; call it before the first query, whose answer is cached. The folder is made for
  // kPackageFamily whatever family is passed, because resolve_package_private_root() refuses a
  // missing package folder instead of creating it.
  void become_packaged(std::u16string family = kPackageFamily16) {
    identity_ = StandinPackageIdentity::packaged(std::move(family));
    fs::create_directories(standin_root() / "LocalAppData" / "Packages" / kPackageFamily);
  }

  MovableExecutable exe_;
  ScopedOverride<platform::CurrentExecutable> use_exe_{exe_};
  ProfileFolders folders_;
  ScopedOverride<platform::KnownFolders> use_folders_{folders_};
  StandinPackageIdentity identity_;
  ScopedOverride<platform::PackageIdentity> use_identity_{identity_};
};

// One row of the table: the inputs and both expected roots. A variable left as nullopt is unset,
// which is a different case from one set to blanks. Rows name their fields, and designated
// initializers must follow the order of declaration, so a new field has to be placed with that in
// mind.
struct ResolveCase {
  // Used as the suffix of the test name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::optional<std::string> data_dir;   // NUVRA_DATA_DIR; "{tmp}" is the test folder
  std::optional<std::string> tessaroly;  // TESSAROLY_MANAGER_DIR
  std::optional<std::string> work_root;  // NUVRA_WORK_ROOT
  std::optional<std::string> portable;   // NUVRA_PORTABLE_ROOT
  bool marker = false;                   // "portable.marker" beside the executable
  bool packaged = false;
  bool profile_known = true;
  std::string expected_data;  // "{tmp}", "{app}", "{home}", "{package}" are replaced
  std::string expected_work;
};

// Tokens are expanded while the test runs because the rows are built before any fixture, and so
// before its temporary folder, exists.
class ResolveTest : public DataDirTest, public ::testing::WithParamInterface<ResolveCase> {
 protected:
  // Replaces all occurrences of each token and leaves the rest alone, including blanks and
  // trailing slashes: "  {tmp}/my data \n" keeps its white space around the real path. The search
  // restarts from the beginning after each replacement, so a value must not contain its own token
  // or the loop would not end.
  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> tokens[] = {{"{tmp}", temp_path().string()},
                                                          {"{app}", app_dir().string()},
                                                          {"{home}", home().string()},
                                                          {"{package}", package_root().string()}};
    for (const auto& [token, value] : tokens) {
      for (size_t at; (at = text.find(token)) != std::string::npos;) {
        text.replace(at, token.size(), value);
      }
    }
    return text;
  }
  // An absent value removes the variable, so a setting inherited from the surrounding environment
  // cannot reach the case.
  void set_or_unset(const char* name, const std::optional<std::string>& value) {
    value ? env_.set(name, expand(*value)) : env_.unset(name);
  }
};

// All inputs are in place before the first resolve call, because that call fixes the portable root
// and the package identity for the rest of the test.
TEST_P(ResolveTest, ResolvesDataDirAndWorkRoot) {
  const ResolveCase& c = GetParam();
  set_or_unset("NUVRA_DATA_DIR", c.data_dir);
  set_or_unset("TESSAROLY_MANAGER_DIR", c.tessaroly);
  set_or_unset("NUVRA_WORK_ROOT", c.work_root);
  set_or_unset("NUVRA_PORTABLE_ROOT", c.portable);
  // Made for all rows, so that "{tmp}/portable" names an existing folder and
  // "{tmp}/does-not-exist" a missing one.
  fs::create_directories(temp_path() / "portable");
  if (c.marker) place_marker();
  if (c.packaged) become_packaged();
  folders_.known = c.profile_known;

  // Path equality compares elements without normalising them, so "{home}/x/../.Nuvra/" has to come
  // back in the spelling it was given.
  EXPECT_EQ(resolve_data_dir(), Result<fs::path>(expand(c.expected_data)));
  EXPECT_EQ(resolve_work_root(), Result<fs::path>(expand(c.expected_work)));
  // The accessors return a bare path with no room for an error, so the rows hold just inputs that
  // resolve; refusals have tests of their own.
  EXPECT_EQ(storage_plane::data_dir(), fs::path(expand(c.expected_data)));
  EXPECT_EQ(storage_plane::work_root(), fs::path(expand(c.expected_work)));
}

// Unpackaged rows expect the data directory from NUVRA_DATA_DIR, TESSAROLY_MANAGER_DIR, the
// portable root, then the profile. The work root comes from NUVRA_WORK_ROOT, the portable root,
// "Nuvra" inside a data directory named by variable, then the profile. So with a marker and
// TESSAROLY_MANAGER_DIR set to {tmp}/t, data goes to {tmp}/t but work to {app}/Nuvra. Blank values
// count as unset. Packaged rows keep data in the package folder and honour NUVRA_WORK_ROOT alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTest,
    ::testing::Values(ResolveCase{.name = "nothing_set",
                                  .expected_data = "{home}/.Nuvra",
                                  .expected_work = "{home}/Nuvra"},
                      ResolveCase{.name = "white_space_data_dir_falls_to_tessaroly",
                                  .data_dir = " \t ",
                                  .tessaroly = "{tmp}/manager",
                                  .expected_data = "{tmp}/manager",
                                  .expected_work = "{tmp}/manager/Nuvra"},
                      ResolveCase{.name = "white_space_data_dir_alone",
                                  .data_dir = "   ",
                                  .expected_data = "{home}/.Nuvra",
                                  .expected_work = "{home}/Nuvra"},
                      ResolveCase{.name = "data_dir_trimmed",
                                  .data_dir = "  {tmp}/my data \n",
                                  .work_root = "\t{tmp}/my work ",
                                  .expected_data = "{tmp}/my data",
                                  .expected_work = "{tmp}/my work"},
                      ResolveCase{.name = "data_dir_wins_over_tessaroly",
                                  .data_dir = "{tmp}/first",
                                  .tessaroly = "{tmp}/second",
                                  .expected_data = "{tmp}/first",
                                  .expected_work = "{tmp}/first/Nuvra"},
                      // The profile's own data directory named by variable, in any spelling,
                      // keeps the profile's work root.
                      ResolveCase{.name = "profile_data_dir_by_variable",
                                  .data_dir = "{home}/.Nuvra",
                                  .expected_data = "{home}/.Nuvra",
                                  .expected_work = "{home}/Nuvra"},
                      ResolveCase{.name = "profile_data_dir_spelled_otherwise",
                                  .data_dir = "{home}/x/../.Nuvra/",
                                  .expected_data = "{home}/x/../.Nuvra/",
                                  .expected_work = "{home}/Nuvra"},
                      ResolveCase{.name = "relative_data_dir_alone",
                                  .data_dir = "rel/data",
                                  .expected_data = "rel/data",
                                  .expected_work = "rel/data/Nuvra"},
                      ResolveCase{.name = "relative_values_kept_unchanged",
                                  .data_dir = "rel/data",
                                  .work_root = "../work",
                                  .expected_data = "rel/data",
                                  .expected_work = "../work"},
                      ResolveCase{.name = "portable_marker",
                                  .marker = true,
                                  .expected_data = "{app}/data",
                                  .expected_work = "{app}/Nuvra"},
                      ResolveCase{.name = "missing_portable_root_then_marker",
                                  .portable = "{tmp}/does-not-exist",
                                  .marker = true,
                                  .expected_data = "{app}/data",
                                  .expected_work = "{app}/Nuvra"},
                      ResolveCase{.name = "missing_portable_root_no_marker",
                                  .portable = "{tmp}/does-not-exist",
                                  .expected_data = "{home}/.Nuvra",
                                  .expected_work = "{home}/Nuvra"},
                      ResolveCase{.name = "existing_portable_root_trimmed",
                                  .portable = " {tmp}/portable ",
                                  .marker = true,
                                  .expected_data = "{tmp}/portable/data",
                                  .expected_work = "{tmp}/portable/Nuvra"},
                      ResolveCase{.name = "variables_win_over_portable",
                                  .data_dir = "{tmp}/d",
                                  .work_root = "{tmp}/w",
                                  .marker = true,
                                  .expected_data = "{tmp}/d",
                                  .expected_work = "{tmp}/w"},
                      ResolveCase{.name = "tessaroly_wins_over_portable",
                                  .tessaroly = "{tmp}/t",
                                  .marker = true,
                                  .expected_data = "{tmp}/t",
                                  .expected_work = "{app}/Nuvra"},
                      ResolveCase{.name = "profile_unknown",
                                  .profile_known = false,
                                  .expected_data = "./.Nuvra",
                                  .expected_work = "./Nuvra"},
                      ResolveCase{.name = "packaged_ignores_data_dir_honours_work_root",
                                  .data_dir = "{tmp}/d",
                                  .tessaroly = "{tmp}/t",
                                  .work_root = "{tmp}/w",
                                  .packaged = true,
                                  .expected_data = "{package}",
                                  .expected_work = "{tmp}/w"},
                      ResolveCase{
                          .name = "packaged_ignores_data_dir_for_its_work_root",
                          .data_dir = "{tmp}/d",
                          .packaged = true,
                          .expected_data = "{package}",
                          .expected_work = "{home}/Nuvra/Store/Nuvra.Desktop_0123456789abc"},
                      ResolveCase{
                          .name = "packaged_ignores_marker_and_portable_root",
                          .portable = "{tmp}/portable",
                          .marker = true,
                          .packaged = true,
                          .expected_data = "{package}",
                          .expected_work = "{home}/Nuvra/Store/Nuvra.Desktop_0123456789abc"},
                      ResolveCase{.name = "packaged_profile_unknown",
                                  .packaged = true,
                                  .profile_known = false,
                                  .expected_data = "{package}",
                                  .expected_work = "./Nuvra/Store/Nuvra.Desktop_0123456789abc"}),
    [](const auto& info) { return std::string(info.param.name); });

// No reset stands between the two settings, so the variable has to be read afresh, and the
// database path has to follow the directory.
TEST_F(DataDirTest, ChangedVariablesTakeEffectOnTheNextCall) {
  env_.set("NUVRA_DATA_DIR", "/one");
  EXPECT_EQ(storage_plane::data_dir(), fs::path("/one"));
  EXPECT_EQ(app_db_path(), fs::path("/one/state/app.db"));
  env_.set("NUVRA_DATA_DIR", "/two");
  EXPECT_EQ(storage_plane::data_dir(), fs::path("/two"));
  EXPECT_EQ(app_db_path(), fs::path("/two/state/app.db"));
}

// An answer of "none" is cached like any other: the marker and the variable added afterwards count
// only once the caches are cleared.
TEST_F(DataDirTest, PortableRootIsDecidedOnceAtFirstUse) {
  EXPECT_EQ(portable_root(), std::nullopt);
  place_marker();
  env_.set("NUVRA_PORTABLE_ROOT", temp_path().string());
  EXPECT_EQ(portable_root(), std::nullopt);
  // The data directory relies on the same cached answer, so it stays in the profile instead of
  // moving to the "data" folder of the new portable root.
  EXPECT_EQ(storage_plane::data_dir(), home() / ".Nuvra");

  reset_caches_for_testing();
  // Marker and variable are both present by now, and the variable wins: the result is temp_path(),
  // not app_dir().
  EXPECT_EQ(portable_root(), std::optional<fs::path>(temp_path()));
}

// Eight threads may race to fill the cache, and each must get the finished answer. The vector has
// its full size beforehand and each thread writes its own element, so no lock is needed; the
// elements are read after the joins.
TEST_F(DataDirTest, PortableRootSurvivesConcurrentFirstCalls) {
  place_marker();
  std::vector<std::thread> threads;
  std::vector<std::optional<fs::path>> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = portable_root(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& root : seen) EXPECT_EQ(root, std::optional<fs::path>(app_dir()));
}

// A marker does lie in app_dir(), but it is looked for beside the reported executable, and neither
// a failed lookup nor a bare file name gives a folder to look in.
TEST_F(DataDirTest, UnknownExecutableMeansNoPortableRoot) {
  place_marker();
  exe_.answer = fail("no /proc");
  EXPECT_EQ(portable_root(), std::nullopt);
  // The first "none" is cached, so without this reset the second check would merely repeat it.
  reset_caches_for_testing();
  exe_.answer = fs::path("nuvra_desktop");  // no parent folder
  EXPECT_EQ(portable_root(), std::nullopt);
}

// Existence decides, not the kind of entry, so a folder of that name works like the empty file
// from place_marker().
TEST_F(DataDirTest, MarkerMayBeAFolder) {
  fs::create_directory(app_dir() / "portable.marker");
  EXPECT_EQ(portable_root(), std::optional<fs::path>(app_dir()));
}

// The name part "Nu" has two characters where three are the minimum, so the process is packaged
// but its family is unusable. Neither root may then fall back to the profile.
TEST_F(DataDirTest, PackagedWithInvalidFamilyRefusesBothRoots) {
  become_packaged(u"Nu_0123456789abc");
  EXPECT_EQ(resolve_data_dir().error().text(),
            "Cannot establish private MSIX data directory; refusing shared-profile fallback");
  EXPECT_EQ(resolve_work_root().error().text(),
            "Cannot resolve package work directory; refusing shared-project fallback");
  // An explicit work root does not depend on the family name, so it is still honoured after the
  // refusal.
  env_.set("NUVRA_WORK_ROOT", "/w");
  EXPECT_EQ(resolve_work_root(), Result<fs::path>(fs::path("/w")));
}

// Whether the process is packaged is unknown here, so neither the variable nor the marker may
// decide. Each root has its own refusal text, and storage_plane_roots() reports the one of the
// data directory.
TEST_F(DataDirTest, FailedIdentityQueryRefusesInsteadOfFallingBack) {
  identity_ = StandinPackageIdentity::failing(5);
  place_marker();
  env_.set("NUVRA_DATA_DIR", (temp_path() / "d").string());
  EXPECT_EQ(portable_root(), std::nullopt);
  EXPECT_EQ(resolve_data_dir().error().text(),
            "Cannot establish private MSIX data directory; refusing shared-profile fallback");
  EXPECT_EQ(resolve_work_root().error().text(),
            "Cannot establish Windows package identity; refusing shared-profile fallback");
  EXPECT_EQ(storage_plane_roots().error().text(),
            "Cannot establish private MSIX data directory; refusing shared-profile fallback");
}

// EXPECT_DEATH runs its statement in a child process, so the test goes on after the abort. The
// child shares the file system, so a profile folder it had created would be found by the last
// check.
TEST_F(DataDirTest, PackagedFolderThatCannotBeEstablishedStopsPathUsers) {
  identity_ = StandinPackageIdentity::packaged(kPackageFamily16);  // no package folder exists
  EXPECT_DEATH(storage_plane::data_dir(), "Cannot establish private MSIX data directory");
  EXPECT_DEATH(state_dir(), "Cannot establish private MSIX data directory");
  EXPECT_FALSE(fs::exists(home() / ".Nuvra"));
}

// A test that sets nothing itself: every place a program would write to is in the test
// program's own temporary folder, never in the user's home.
TEST(ProgramFolders, ATestThatSetsNothingStaysOutOfTheUsersHome) {
  // No fixture is used here, so the test itself drops what earlier tests left in the caches.
  reset_caches_for_testing();
  const fs::path temp = fs::weakly_canonical(fs::temp_directory_path());
  // The home folder is taken from the user database rather than from HOME, so a changed HOME
  // variable cannot hide a path in the real home.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const fs::path home = fs::weakly_canonical(user->pw_dir);
  // True for the folder itself and for what lies below it. Against /a, the path /a/b gives "b" and
  // passes, /a gives "." and passes, and /c gives "../c" and fails. Links are resolved first, and
  // weakly_canonical() accepts a path whose last parts do not exist yet.
  const auto under = [](const fs::path& path, const fs::path& folder) {
    const fs::path rel = fs::weakly_canonical(path).lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  };
  auto profile = platform::known_folders().profile();
  ASSERT_TRUE(profile);
  const struct {
    const char* name;
    fs::path path;
  } places[] = {
      {"data directory", data_dir()},
      {"work root", work_root()},
      {"profile", *profile},
      {"profile data directory", profile_data_dir()},
      {"stand-ins' root", platform::standin_root()},
  };
  for (const auto& p : places) {
    EXPECT_TRUE(under(p.path, temp)) << p.name << ": " << p.path;
    // A temporary folder inside the home cannot tell the two apart.
    if (!under(temp, home)) {
      EXPECT_FALSE(under(p.path, home)) << p.name << ": " << p.path;
    }
  }
  // This variable usually names a per-user folder outside the temporary one, so it must be absent
  // as well.
  EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
}

}  // namespace
}  // namespace nuvra::storage_plane

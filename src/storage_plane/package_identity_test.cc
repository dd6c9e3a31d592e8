// Tests for family-name validation, the package identity query and mapping, and the packaged
// private data folder.
#include "storage_plane/package_identity.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/override.h"
#include "platform/package_identity.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"

namespace nuvra::storage_plane {
namespace {

namespace fs = std::filesystem;
using platform::ScopedOverride;
using platform::StandinPackageIdentity;

constexpr char kFamily[] = "Nuvra.Desktop_0123456789abc";

struct FamilyCase {
  const char* name;
  std::string family;
  bool valid;
};

// Needs no cache reset, because validation depends on its argument alone.
class FamilyValidationTest : public ::testing::TestWithParam<FamilyCase> {};

// Checks the bool and the Status form together, so the two cannot come to disagree about a name.
TEST_P(FamilyValidationTest, FollowsTheFamilyNameRule) {
  const FamilyCase& c = GetParam();
  EXPECT_EQ(is_valid_package_family(c.family), c.valid);
  Status status = validate_package_family(c.family);
  if (c.valid) {
    EXPECT_TRUE(status.has_value());
  } else {
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text(), "Invalid package family");
  }
}

// The rows sit on both sides of the limits: names of 2, 3, 50 and 51 characters, publishers of 12,
// 13 and 14. "My_App_0123456789abc" splits at its last underscore, leaving "My_App", whose own
// underscore is not allowed. The name ".." fails because it is too short.
INSTANTIATE_TEST_SUITE_P(
    Cases, FamilyValidationTest,
    ::testing::Values(FamilyCase{"typical", "Nuvra.Desktop_0123456789abc", true},
                      FamilyCase{"name_of_two", "Nu_0123456789abc", false},
                      FamilyCase{"name_of_three", "Nuv_0123456789abc", true},
                      FamilyCase{"name_with_dot_and_dash", "My.App-X_abcdefghijklm", true},
                      FamilyCase{"name_of_fifty", std::string(50, 'a') + "_abcdefghijklm", true},
                      FamilyCase{"name_of_fifty_one", std::string(51, 'a') + "_abcdefghijklm",
                                 false},
                      FamilyCase{"publisher_upper_case", "Nuvra_0123456789aBc", false},
                      FamilyCase{"publisher_of_twelve", "Nuvra_0123456789ab", false},
                      FamilyCase{"publisher_of_fourteen", "Nuvra_0123456789abcd", false},
                      FamilyCase{"publisher_with_dash", "Nuvra_0123456789-bc", false},
                      FamilyCase{"split_at_last_underscore", "My_App_0123456789abc", false},
                      FamilyCase{"no_underscore", "Nuvra0123456789abc", false},
                      FamilyCase{"name_non_ascii", "Nüvra_0123456789abc", false},
                      FamilyCase{"name_with_space", "Nu va_0123456789abc", false},
                      FamilyCase{"path_traversal", ".._0123456789abc", false},
                      FamilyCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackagePathsTest, PrivateDataPathAndWorkDir) {
  EXPECT_EQ(package_private_data_path("/base", kFamily).value(),
            fs::path("/base") / "Packages" / kFamily / "LocalState" / "Nuvra" / "manager");
  EXPECT_EQ(package_private_root_path("/base", kFamily).value(),
            package_private_data_path("/base", kFamily).value());
  // The name part "../../x" has seven characters and the publisher thirteen, so the lengths pass
  // and it is the slashes that are refused.
  EXPECT_EQ(package_private_data_path("/base", "../../x_0123456789abc").error().text(),
            "Invalid package family");

  // Without a family the work folder comes back unchanged; with one, the family must pass the same
  // validation before it is added below "Store".
  EXPECT_EQ(package_work_dir("/w/Nuvra", std::nullopt).value(), fs::path("/w/Nuvra"));
  EXPECT_EQ(package_work_dir("/w/Nuvra", kFamily).value(),
            fs::path("/w/Nuvra") / "Store" / kFamily);
  EXPECT_EQ(package_work_dir("/w/Nuvra", "Nu_0123456789abc").error().text(),
            "Invalid package family");
}

// The buffer is a string object rather than a pointer, so a row can carry text beyond a
// terminator. An expected value is a name, an empty optional for "not packaged", or an error.
struct MapCase {
  const char* name;
  int32_t code;
  std::u16string buffer;
  Result<std::optional<std::string>> expected;
};

class MapIdentityTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapIdentityTest, MapsCodeAndBuffer) {
  const MapCase& c = GetParam();
  EXPECT_EQ(map_package_identity_result(c.code, c.buffer), c.expected);
}

// The first row passes the length 10 (five characters, the terminator, then four more), since a
// string built from the bare literal would stop at the terminator and "junk" would not reach the
// mapper. A surrogate pair must become one UTF-8 character, while half a pair has no UTF-8 form
// and is an error. Code 122 is an ordinary error here, because just the size probe treats it as a
// reason to go on.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapIdentityTest,
    ::testing::Values(
        MapCase{"success_up_to_terminator", 0, std::u16string(u"Fam_x\0junk", 10), "Fam_x"},
        MapCase{"success_without_terminator", 0, u"Fam_x", "Fam_x"},
        MapCase{"success_surrogate_pair", 0, u"A\U0001F600", "A\U0001F600"},
        MapCase{"success_bmp", 0, u"数据", "数据"},
        MapCase{"lone_high_surrogate", 0, std::u16string(1, char16_t(0xD800)),
                fail("Invalid Windows package identity buffer")},
        MapCase{"lone_low_surrogate", 0, std::u16string(u"a") + char16_t(0xDC00),
                fail("Invalid Windows package identity buffer")},
        MapCase{"not_packaged", 15700, u"ignored", std::optional<std::string>()},
        MapCase{"other_code", 5, u"", fail("Windows package identity error: 5")},
        MapCase{"insufficient_buffer_code", 122, u"", fail("Windows package identity error: 122")},
        MapCase{"negative_code", -2147023728, u"",
                fail("Windows package identity error: -2147023728")}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers the size probe and the real call from a script, and counts the probes.
class ScriptedIdentity : public platform::PackageIdentity {
 public:
  // This code is what makes the query go on to its second call; any other ends it at the probe.
  int32_t probe_code = platform::kErrorInsufficientBuffer;
  uint32_t probe_length = 0;
  int32_t second_code = platform::kErrorSuccess;
  std::u16string second_text;
  // Written back whatever the text was, so a test can make the second answer report a false
  // length.
  uint32_t second_reported_length = 0;
  // Mutable because the query method is const, and atomic because the concurrent test would
  // otherwise race on it if the cache let more than one thread through.
  mutable std::atomic<int> probes{0};
  // The capacity offered with the real call, recorded before the length is overwritten. It stays 0
  // when that call does not come.
  mutable uint32_t seen_capacity = 0;

  // A null buffer is what marks the size probe, matching the way query_package_family_name() makes
  // its first call.
  int32_t get_current_package_family_name(uint32_t* length, char16_t* buffer) const override {
    if (buffer == nullptr) {
      ++probes;
      *length = probe_length;
      return probe_code;
    }
    seen_capacity = *length;
    // Stops at the offered capacity and adds no terminator, so a text that is too long fills the
    // buffer completely.
    for (size_t i = 0; i < second_text.size() && i < *length; ++i) buffer[i] = second_text[i];
    *length = second_reported_length;
    return second_code;
  }
};

class IdentityTest : public nuvra::testing::TestEnvironment {
 protected:
  // The reset makes the next cached query reach the scripted identity rather than return an answer
  // left by an earlier test.
  void SetUp() override {
    TestEnvironment::SetUp();
    reset_caches_for_testing();
  }
  void TearDown() override { reset_caches_for_testing(); }

  // Declared before the override that refers to it, so it outlives that override.
  ScriptedIdentity scripted_;
  ScopedOverride<platform::PackageIdentity> use_scripted_{scripted_};
};

// The first code and length answer the probe. The second code and text are used only if the probe
// asks for a larger buffer within the accepted length.
struct QueryCase {
  const char* name;
  int32_t probe_code;
  uint32_t probe_length;
  int32_t second_code;
  std::u16string second_text;
  Result<std::optional<std::string>> expected;
};

class QueryIdentityTest : public IdentityTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryIdentityTest, RunsTheProbeThenTheRealCall) {
  const QueryCase& c = GetParam();
  scripted_.probe_code = c.probe_code;
  scripted_.probe_length = c.probe_length;
  scripted_.second_code = c.second_code;
  scripted_.second_text = c.second_text;
  scripted_.second_reported_length = 5000;  // must not be trusted
  // Calls the uncached query, so the specific error text is compared and not the general refusal
  // that windows_package_identity() puts in its place.
  EXPECT_EQ(query_package_family_name(), c.expected);
}

// Lengths 0 and 1025 lie just outside the accepted range of 1 to 1024. A length of 1 holds the
// terminator alone and gives an empty name, which is not the same as "not packaged". In the
// unterminated row four units are allocated for "abcdefgh", so the answer is "abcd" although the
// second call reports 5000. The last two rows show that the second code is mapped in its own
// right, even after a good probe.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryIdentityTest,
    ::testing::Values(
        QueryCase{"not_packaged", 15700, 0, 0, u"", std::optional<std::string>()},
        QueryCase{"probe_error", 87, 0, 0, u"", fail("Windows package identity error: 87")},
        QueryCase{"length_zero", 122, 0, 0, u"", fail("Invalid Windows package identity buffer")},
        QueryCase{"length_too_long", 122, 1025, 0, u"",
                  fail("Invalid Windows package identity buffer")},
        QueryCase{"length_one", 122, 1, 0, std::u16string(1, u'\0'), std::string()},
        QueryCase{"length_limit", 122, 1024, 0, std::u16string(1023, u'a') + u'\0',
                  std::string(1023, 'a')},
        QueryCase{"family", 122, 28, 0, std::u16string(u"Nuvra.Desktop_0123456789abc\0", 28),
                  std::string(kFamily)},
        QueryCase{"unterminated_answer_stays_in_buffer", 122, 4, 0, u"abcdefgh", "abcd"},
        QueryCase{"second_call_no_package", 122, 28, 15700, u"", std::optional<std::string>()},
        QueryCase{"second_call_error", 122, 28, 1, u"", fail("Windows package identity error: 1")}),
    [](const auto& info) { return std::string(info.param.name); });

// The family has 27 characters, so the probe reports 28 with the terminator, and that whole length
// must be offered to the second call.
TEST_F(IdentityTest, SecondCallGetsABufferOfTheProbedLength) {
  scripted_.probe_length = 28;
  scripted_.second_text = std::u16string(u"Nuvra.Desktop_0123456789abc\0", 28);
  ASSERT_TRUE(query_package_family_name().has_value());
  EXPECT_EQ(scripted_.seen_capacity, 28u);
}

// Two calls but one probe: the failure itself is cached. Code 5 does not show in the text, which
// is the fixed refusal.
TEST_F(IdentityTest, QueryErrorBecomesTheRefusalOnEveryCall) {
  scripted_.probe_code = 5;
  for (int i = 0; i < 2; ++i) {
    auto identity = windows_package_identity();
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().text(),
              "Cannot establish Windows package identity; refusing shared-profile fallback");
  }
  EXPECT_EQ(scripted_.probes.load(), 1);
}

// Several threads may arrive before the cache is filled; those that do not fill it must wait and
// share the one answer. A thread is counted only if it saw the full name, so an unfinished value
// would leave the total below 8.
TEST_F(IdentityTest, IdentityIsQueriedOncePerProcessEvenUnderConcurrentCallers) {
  scripted_.probe_length = 28;
  scripted_.second_text = std::u16string(u"Nuvra.Desktop_0123456789abc\0", 28);
  std::vector<std::thread> threads;
  std::atomic<int> packaged{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto identity = windows_package_identity();
      if (identity && *identity == std::optional<std::string>(kFamily)) ++packaged;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(packaged.load(), 8);
  EXPECT_EQ(scripted_.probes.load(), 1);

  // A later change of the answer is not seen.
  scripted_.probe_code = 15700;
  EXPECT_EQ(current_package_family(), std::optional<std::string>(kFamily));
}

// The plain optional it returns could not tell a failed query from an unpackaged process, so the
// program stops instead.
TEST_F(IdentityTest, PresenceViewStopsTheProgramOnAQueryError) {
  scripted_.probe_code = 5;
  EXPECT_DEATH(current_package_family(), "Cannot establish Windows package identity");
}

// The private folder under the stand-in local application data folder of the fixture.
class PrivateRootTest : public nuvra::testing::TestEnvironment {
 protected:
  // The package folder and the private root are named here but not created, so each test decides
  // how much of the tree exists beforehand.
  void SetUp() override {
    TestEnvironment::SetUp();
    reset_caches_for_testing();
    local_ = platform::known_folders().local_app_data_unredirected().value();
    package_ = local_ / "Packages" / kFamily;
    root_ = package_ / "LocalState" / "Nuvra" / "manager";
  }
  void TearDown() override { reset_caches_for_testing(); }

  // Keeps the nine permission bits and drops the file type, so the result compares directly with
  // values such as 0700. It follows links, unlike the checks in the code under test.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // Gives success a text of its own, so a comparison with an expected error fails readably instead
  // of asking a successful result for its error.
  static std::string error_of(const Result<fs::path>& result) {
    return result ? std::string("<ok>") : result.error().text();
  }

  fs::path local_, package_, root_;
};

// Just the package folder exists at the start, as an installation leaves it. The mode is checked
// for "Nuvra" and "manager" but not for LocalState, which is created without the user-only
// restriction.
TEST_F(PrivateRootTest, FirstStartCreatesLocalStateAndUserOnlyFolders) {
  fs::create_directories(package_);
  EXPECT_EQ(resolve_package_private_root(kFamily), Result<fs::path>(root_));
  EXPECT_TRUE(fs::is_directory(package_ / "LocalState"));
  EXPECT_EQ(mode_of(root_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(root_), 0700u);

  // A later start must accept the folders that the first one made and leave their contents in
  // place.
  std::ofstream(root_ / "kept") << "state";
  EXPECT_EQ(resolve_package_private_root(kFamily), Result<fs::path>(root_));
  EXPECT_TRUE(fs::exists(root_ / "kept"));
}

// An existing folder that others can reach is refused, never repaired.
TEST_F(PrivateRootTest, AnExistingFolderMustBeUserOnly) {
  fs::create_directories(root_);
  // 0704 opens the folder to others alone and is caught by the same mask as 0755. 0500 passes that
  // mask and fails because the owner cannot write.
  const std::pair<mode_t, const char*> cases[] = {
      {0755, "MSIX private directory DACL is not protected"},
      {0704, "MSIX private directory DACL is not protected"},
      {0500, "MSIX private DACL must grant full owner/system access"},
  };
  // "Nuvra" is set to 0700 first: create_directories() follows the umask, and a wider mode there
  // would be refused before "manager" is reached.
  for (const auto& [mode, error] : cases) {
    ::chmod(root_.parent_path().c_str(), 0700);
    ::chmod(root_.c_str(), mode);
    EXPECT_EQ(error_of(resolve_package_private_root(kFamily)), error) << std::oct << mode;
    EXPECT_EQ(mode_of(root_), mode);
  }
  ::chmod(root_.c_str(), 0700);
  // Accepted as soon as the mode is right, with no cache to clear, because this function works
  // afresh on each call.
  EXPECT_EQ(resolve_package_private_root(kFamily), Result<fs::path>(root_));
}

// The ancestor walk starts at the package folder itself, so that is the path named in the message,
// and nothing is created in its place. The bad family fails earlier, before any folder is
// inspected.
TEST_F(PrivateRootTest, RefusesMissingPackageAndBadFamily) {
  EXPECT_EQ(error_of(resolve_package_private_root(kFamily)),
            "Inspect MSIX directory " + package_.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(package_));
  EXPECT_EQ(error_of(resolve_package_private_root("Nu_0123456789abc")), "Invalid package family");
}

// Replaces this one lookup until the test ends. The cause has to survive in the message, because
// this function is where it can still be read.
TEST_F(PrivateRootTest, LocalAppDataLookupFailureNamesItsCause) {
  struct NoLocalAppData : platform::StandinKnownFolders {
    Result<fs::path> local_app_data_unredirected() const override { return fail("0x80070002"); }
  } folders;
  ScopedOverride<platform::KnownFolders> use(folders);
  EXPECT_EQ(error_of(resolve_package_private_root(kFamily)),
            "LocalAppData lookup failed: 0x80070002");
}

// Says where in the chain a file or link is planted, from the private folder itself up to a point
// above local application data.
enum class Trap { kLocalStateFile, kNuvraFile, kManagerLink, kPackageLink, kLinkAboveLocalAppData };

struct TrapCase {
  const char* name;
  Trap trap;
};

class PrivateRootTrapTest : public PrivateRootTest,
                            public ::testing::WithParamInterface<TrapCase> {};

// Plants one obstacle per case and expects the same text for all of them, since one ancestor check
// finds them at whatever depth they lie.
TEST_P(PrivateRootTrapTest, RefusesLinksAndNonFolders) {
  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(elsewhere);
  switch (GetParam().trap) {
    case Trap::kLocalStateFile:
      // The file counts as an existing LocalState, so creation is skipped; it is met when the
      // parent of "Nuvra" is checked.
      fs::create_directories(package_);
      std::ofstream(package_ / "LocalState") << "x";
      break;
    case Trap::kNuvraFile:
      // LocalState is a real folder here, so the parent check passes and the file is found by the
      // check that follows the create step.
      fs::create_directories(package_ / "LocalState");
      std::ofstream(package_ / "LocalState" / "Nuvra") << "x";
      break;
    case Trap::kManagerLink:
      fs::create_directories(root_.parent_path());
      // A user-only "Nuvra" folder, as a first start leaves it, so the link is what is refused.
      fs::permissions(root_.parent_path(), fs::perms::owner_all);
      fs::create_directory_symlink(elsewhere, root_);
      break;
    case Trap::kPackageLink:
      fs::create_directories(package_.parent_path());
      // The target is a real folder, so the case is refused only because entries are read without
      // following links.
      fs::create_directory_symlink(elsewhere, package_);
      break;
    case Trap::kLinkAboveLocalAppData: {
      // The stand-in root itself is reached through a link.
      fs::create_directories(elsewhere / "LocalAppData" / "Packages" / kFamily);
      // Works only while standin_root() does not exist yet, as a link cannot be created over an
      // existing entry. The tree behind it is complete, so the link is the one thing left to
      // refuse.
      fs::create_directory_symlink(elsewhere, standin_root());
      break;
    }
  }
  EXPECT_EQ(error_of(resolve_package_private_root(kFamily)),
            "MSIX data directory has reparse/non-directory ancestor");
  // Nothing may be created on the far side of a link. The last trap is exempt because it fills
  // that folder itself.
  EXPECT_TRUE(fs::is_empty(elsewhere) || GetParam().trap == Trap::kLinkAboveLocalAppData);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrivateRootTrapTest,
                         ::testing::Values(TrapCase{"local_state_is_file", Trap::kLocalStateFile},
                                           TrapCase{"nuvra_is_file", Trap::kNuvraFile},
                                           TrapCase{"manager_is_link", Trap::kManagerLink},
                                           TrapCase{"package_is_link", Trap::kPackageLink},
                                           TrapCase{"link_above", Trap::kLinkAboveLocalAppData}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrivateRootTest, CachedDirIsNoneUnpackagedAndRefusalOnceFailed) {
  // Unpackaged is a success with no folder in it. That answer is cached too, hence the reset
  // before the identity changes.
  EXPECT_EQ(msix_private_data_dir(), Result<std::optional<fs::path>>(std::nullopt));

  reset_caches_for_testing();
  auto packaged = StandinPackageIdentity::packaged(u"Nuvra.Desktop_0123456789abc");
  ScopedOverride<platform::PackageIdentity> use(packaged);
  // The package folder does not exist yet, so this first attempt fails and the refusal is what
  // gets cached.
  auto failed = package_data_dir();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "Cannot establish private MSIX data directory; refusing shared-profile fallback");

  // Once failed, it stays failed for the life of the process.
  fs::create_directories(package_);
  EXPECT_FALSE(msix_private_data_dir().has_value());

  // With the folder now in place, clearing the cache lets the next call try again and succeed.
  reset_caches_for_testing();
  EXPECT_EQ(msix_private_data_dir(), Result<std::optional<fs::path>>(root_));
}

}  // namespace
}  // namespace nuvra::storage_plane

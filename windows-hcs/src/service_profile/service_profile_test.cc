// Storage profiles: the request's members, the store root's form and names, and its drive.
#include "service_profile/service_profile.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/override.h"
#include "platform/volume_info.h"
#include "sandbox_fixture.h"

namespace nuvra::sandbox_vm {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so the store folders one test creates through env
// are not shared with the next by way of this object.
class ServiceProfileTest : public ::testing::Test {
 protected:
  testing::SandboxEnvironment env;
};

// Checks the accepted forms first, then a table of refusals. Both stores are created here,
// although the drive test below shows that a store need not exist.
TEST_F(ServiceProfileTest, VolumeProfiles) {
  fs::create_directories(env.store());
  fs::create_directories(env.desktop_store());
  // 64 lower-case hex digits are the only digest form accepted; the refusals below vary this
  // value.
  const std::string digest(64, 'e');
  auto profile = build_storage_profile(
      bj::object{{"sandbox_image_store_root", env.store().string()}, {"image_digest", digest}});
  ASSERT_TRUE(profile.has_value()) << profile.error().display();
  // The same request shape gives both answers for desktop_store, so the flag follows from the
  // store root and not from a request member.
  EXPECT_FALSE(profile->desktop_store);
  EXPECT_EQ(profile->profile.at("volumeImage").as_string(),
            (env.store() / "images" / "x86_64" / digest).string());
  auto desktop = build_storage_profile(bj::object{
      {"sandbox_image_store_root", env.desktop_store().string()}, {"image_digest", digest}});
  ASSERT_TRUE(desktop.has_value());
  EXPECT_TRUE(desktop->desktop_store);
  // Kept as text because the next request edits the spelling; a path object could hide the extra
  // "." and separator under test.
  const std::string store = env.store().string();
  // The same store written with a trailing separator and "." segments: the same image path.
  auto spelt = build_storage_profile(
      bj::object{{"sandbox_image_store_root", store.substr(0, store.rfind('/')) + "/./sandbox-vm/"},
                 {"image_digest", digest}});
  ASSERT_TRUE(spelt.has_value()) << spelt.error().display();
  EXPECT_EQ(spelt->profile.at("volumeImage"), profile->profile.at("volumeImage"));
  // The "store" member keeps the request's own spelling, trailing separator included, while
  // volumeImage comes out the same for both spellings.
  EXPECT_EQ(spelt->profile.at("store").as_string(),
            store.substr(0, store.rfind('/')) + "/./sandbox-vm/");
  // Most rows break one rule and leave the other member good. The digests cover a wrong length
  // ("E"), the right length in the wrong case (64 of 'E') and one digit too many (65 of 'e'). A
  // ".." is refused even where it leads back to the same store, unlike the "." accepted above. The
  // empty object reports the store root, which shows that this member is looked at before the
  // digest, and a number as digest counts as missing.
  const struct {
    bj::object request;
    const char* message;
  } refusals[] = {
      {bj::object{{"sandbox_image_store_root", "C:\\x\\runtime\\sandbox-vm"},
                  {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", store}, {"image_digest", "E"}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", store}, {"image_digest", std::string(64, 'E')}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", store}, {"image_digest", std::string(65, 'e')}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", store + "/../sandbox-vm"}, {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", "relative/runtime/sandbox-vm"},
                  {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", "/data/Runtime/Sandbox-VM"},
                  {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", "/data/a|b/runtime/sandbox-vm"},
                  {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"sandbox_image_store_root", "/data/dot./runtime/sandbox-vm"},
                  {"image_digest", digest}},
       "invalid sandbox image location"},
      {bj::object{{"image_digest", digest}}, "missing sandbox_image_store_root"},
      {bj::object{}, "missing sandbox_image_store_root"},
      {bj::object{{"sandbox_image_store_root", store}}, "missing image_digest"},
      {bj::object{{"sandbox_image_store_root", store}, {"image_digest", 1}},
       "missing image_digest"},
  };
  // The request is printed with a failure, since many rows share one message and could not be told
  // apart by it.
  for (const auto& c : refusals) {
    auto refused = build_storage_profile(c.request);
    ASSERT_FALSE(refused.has_value()) << bj::value(c.request);
    EXPECT_EQ(refused.error().display(), c.message) << bj::value(c.request);
  }
}

// The drive of the store root: only removable and fixed drives formatted NTFS or ReFS.
class DriveAnswers : public platform::VolumeInfo {
 public:
  // A type of 0 is this class's own sign for a failing query, so a row with 0 tests the
  // missing-facts path whatever its name says.
  DriveAnswers(std::string name, std::uint32_t type) : name_(std::move(name)), type_(type) {}
  // Records the folder before it decides the answer, so a failing query is counted too. The volume
  // is reported as local in every answer, which leaves the drive type and the file system name as
  // the only things that vary.
  std::optional<platform::VolumeFacts> facts(const fs::path& folder) const override {
    asked.push_back(folder);
    if (type_ == 0) return std::nullopt;
    return platform::VolumeFacts{.file_system_name = name_, .local = true, .drive_type = type_};
  }
  // Mutable because facts() is const in the interface but has to note its calls.
  mutable std::vector<fs::path> asked;

 private:
  std::string name_;
  std::uint32_t type_;
};

// Replaces the volume query with fixed answers, so drive kinds the test machine lacks can be
// tried.
TEST_F(ServiceProfileTest, TheStoreDriveMustBeALocalNtfsOrRefsDisk) {
  // The store need not exist yet: its drive is what is asked about.
  const std::string store = (env.root() / "not-yet" / "runtime" / "sandbox-vm").string();
  // One request serves all rows, so a different outcome can only come from the drive's answer.
  const bj::object request{{"sandbox_image_store_root", store},
                           {"image_digest", std::string(64, 'a')}};
  // File system names match without regard to case ("ntfs", "REFS") but otherwise exactly: "NTFS "
  // with a trailing space is refused. An accepted name on a remote, RAM or CD drive is refused as
  // well.
  const struct {
    const char* file_system;
    std::uint32_t drive_type;
    bool accepted;
  } cases[] = {
      {"NTFS", platform::kDriveFixed, true},       {"ntfs", platform::kDriveFixed, true},
      {"ReFS", platform::kDriveFixed, true},       {"REFS", platform::kDriveRemovable, true},
      {"NTFS", platform::kDriveRemote, false},     {"NTFS", platform::kDriveRamdisk, false},
      {"NTFS", platform::kDriveCdrom, false},      {"NTFS", platform::kDriveNoRootDir, false},
      {"FAT32", platform::kDriveRemovable, false}, {"exFAT", platform::kDriveFixed, false},
      {"NTFS ", platform::kDriveFixed, false},     {"", 0, false},  // the query fails
  };
  for (const auto& c : cases) {
    DriveAnswers answers(c.file_system, c.drive_type);
    // Declared after answers and so destroyed before it: the override never outlives the object it
    // refers to, and each round starts with an empty record.
    platform::ScopedOverride<const platform::VolumeInfo> use(answers);
    auto profile = build_storage_profile(request);
    const std::string name = std::string(c.file_system) + " " + std::to_string(c.drive_type);
    // Exactly one query per request, made on env.root(), the folder above "not-yet", which was
    // never created.
    ASSERT_EQ(answers.asked.size(), 1u) << name;
    EXPECT_EQ(answers.asked[0], env.root()) << name;
    if (c.accepted) {
      ASSERT_TRUE(profile.has_value()) << name << ": " << profile.error().display();
      EXPECT_EQ(profile->profile.at("volumeImage").as_string(),
                store + "/images/x86_64/" + std::string(64, 'a'));
      continue;
    }
    // A wrong drive and a failed query give the same kind and message, so a caller cannot tell
    // them apart.
    ASSERT_FALSE(profile.has_value()) << name;
    EXPECT_EQ(profile.error().kind(), IoErrorKind::kInvalidInput) << name;
    EXPECT_EQ(profile.error().display(), "invalid sandbox image location") << name;
  }
  // The network form is refused before any drive is asked about.
  DriveAnswers answers("NTFS", platform::kDriveFixed);
  platform::ScopedOverride<const platform::VolumeInfo> use(answers);
  // The store path begins with a slash, so one more in front gives the double slash of a network
  // path.
  EXPECT_FALSE(build_storage_profile(bj::object{{"sandbox_image_store_root", "/" + store},
                                                {"image_digest", std::string(64, 'a')}}));
  EXPECT_TRUE(answers.asked.empty());
}

}  // namespace
}  // namespace nuvra::sandbox_vm

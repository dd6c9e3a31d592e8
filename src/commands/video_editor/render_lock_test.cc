// The render lock against its request, its render XML and its snapshot, and the JSON rules of
// the render digests.
#include "commands/video_editor/render_lock.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_lock_test_fixture.h"
#include "utils/hash.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
using namespace testing;

// Exercises the identifier rules, the JSON digest and equality rules, the lock check and the
// request's JSON form. The lock tests share a fixture that builds one matching snapshot and a
// fresh request from it, and most of the refusals come from a table whose entries each alter that
// request or snapshot. The table's loop repairs the hash and metadata after a snapshot change, so
// that a case reaches the rule it is about instead of failing on a stale hash.
TEST(RenderIdentifiers, FollowTheirByteRules) {
  struct Case {
    std::string text;
    bool identifier, job_id;
  };
  const Case cases[] = {
      {"rev-1", true, true},
      {"rev:1", true, false},
      {"-rev", false, false},
      {".rev", false, false},
      {"", false, false},
      {"a b", false, false},
      {"video-render-0f1e", true, true},
      {std::string(160, 'a'), true, true},
      {std::string(161, 'a'), true, false},
      {std::string(240, 'a'), true, false},
      {std::string(241, 'a'), false, false},
      {"r\xC3\xA4", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_render_identifier(c.text), c.identifier) << c.text;
    EXPECT_EQ(is_render_job_id(c.text), c.job_id) << c.text;
  }
  // Mixing lower and upper case shows that either is accepted, even within one digest.
  EXPECT_TRUE(is_sha256_hex(std::string(32, 'a') + std::string(32, 'F')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  // The length is the right 64 here, so the refusal comes from the "g" alone.
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(CanonicalJson, SortsKeysAtEveryDepthAndKeepsNumberKinds) {
  const bj::value v = bj::parse(R"({"b":{"z":1,"a":[2.0,"x"]},"a":null})");
  // The expected text has sorted keys in the nested object too, and keeps 2.0 apart from 1:
  // writing 2.0 as 2 would change the digest.
  EXPECT_EQ(*canonical_json_sha256(v),
            sha256_hex_of_bytes(R"({"a":null,"b":{"a":[2.0,"x"],"z":1}})"));
  const bj::value sorted = canonical_json(v);
  // The input starts with "b", so finding "a" first shows that the returned object itself is
  // reordered, not just its written text.
  EXPECT_EQ(sorted.as_object().begin()->key(), "a");

  EXPECT_FALSE(json_equal(bj::value(1), bj::value(1.0)));
  EXPECT_TRUE(json_equal(bj::value(1), bj::value(std::uint64_t{1})));
  // A null member equals an absent one.
  EXPECT_TRUE(json_equal(bj::parse(R"({"a":1,"b":null})"), bj::parse(R"({"a":1})")));
  EXPECT_FALSE(json_equal(bj::parse(R"({"a":1})"), bj::parse(R"({"a":2})")));
  EXPECT_FALSE(json_equal(bj::parse("[1,2]"), bj::parse("[2,1]")));
}

class RenderLockTest : public ::testing::Test {
 protected:
  // The snapshot is sealed before a request is built from it, because derive_render_lock
  // recomputes the content hash and compares it with the stated one.
  RenderLockTest() : snapshot_(lock_snapshot(clip_)) { seal_snapshot(snapshot_); }
  // Returns a new request by value, so a test can alter it without affecting the next one.
  VideoEditorStartRenderJobInput base() const {
    return locked_request(snapshot_, lock_render_xml(clip_), "/tmp/out/final.mp4");
  }
  // Must stay declared before snapshot_: members are initialised in declaration order, and the
  // constructor passes clip_ to lock_snapshot.
  std::string clip_ = "/media/red.mp4";
  bj::value snapshot_;
};

TEST_F(RenderLockTest, AMatchingLockYieldsItsSnapshot) {
  auto lock = derive_render_lock(base());
  ASSERT_TRUE(lock) << lock.error().text();
  ASSERT_TRUE(lock->has_value());
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ(**lock, snapshot_);
}

// Covers three ways to be unlocked: metadata with just a project id, metadata that is no object,
// and no metadata at all.
TEST_F(RenderLockTest, UnlockedRequestsHaveNoLock) {
  auto only_id = base();
  only_id.metadata_json = bj::object{{"videoProjectId", "vp-1"}};
  auto not_object = base();
  not_object.metadata_json = bj::value("locked");
  auto none = base();
  none.metadata_json.reset();
  for (const auto& r : {only_id, not_object, none}) {
    auto lock = derive_render_lock(r);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_FALSE(lock->has_value());
  }
}

TEST_F(RenderLockTest, EveryBrokenRuleRefusesTheRender) {
  using Change = std::function<void(VideoEditorStartRenderJobInput&, bj::value & snapshot)>;
  struct Case {
    const char* name;
    // Receives the request and a separate copy of the snapshot. Snapshot edits belong in that
    // copy, since the loop writes it over the request's own snapshot whenever it changed.
    Change change;
    const char* error;  // nullptr: the lock still holds
  };
  auto meta = [](VideoEditorStartRenderJobInput& r) -> bj::object& {
    return r.metadata_json->as_object();
  };
  const Case cases[] = {
      {"snapshot null", [&](auto& r, auto&) { meta(r)["videoProjectSnapshot"] = nullptr; },
       "video_render_lock_invalid"},
      {"audio mix before mp4 and snapshot",
       [&](auto& r, auto&) {
         // Three rules are broken at once, the null snapshot, the mix and the "mov" container, so
         // the expected error proves that the mix is checked first.
         meta(r)["videoProjectSnapshot"] = nullptr;
         meta(r)["audioMix"] = bj::object{{"path", "mix.m4a"}};
         r.container = "mov";
       },
       "video_render_lock_audio_mix_unverified"},
      {"blank audio mix path is none",
       [&](auto& r, auto&) {
         meta(r)["audioMix"] = bj::object{{"path", "   "}};
       },
       nullptr},
      {"container mov", [&](auto& r, auto&) { r.container = "mov"; },
       "video_render_lock_mp4_required"},
      {"output .mov",
       [&](auto& r, auto&) {
         // With the container cleared, only the output extension is left to cause the refusal.
         r.container.reset();
         r.output_path = "/tmp/out/final.mov";
       },
       "video_render_lock_mp4_required"},
      {"output without extension", [&](auto& r, auto&) { r.output_path = "/tmp/out/final"; },
       "video_render_lock_mp4_required"},
      {"MP4 and .Mp4",
       [&](auto& r, auto&) {
         r.container = "MP4";
         r.output_path = "/tmp/out/final.Mp4";
       },
       nullptr},
      {"sequence 0", [&](auto&, auto& s) { s.at("revision").at("sequence") = 0; },
       "video_render_lock_invalid"},
      {"sequence -3", [&](auto&, auto& s) { s.at("revision").at("sequence") = -3; },
       "video_render_lock_invalid"},
      {"sequence 1.0", [&](auto&, auto& s) { s.at("revision").at("sequence") = 1.0; },
       "video_render_lock_invalid"},
      {"revision id with a colon",
       [&](auto& r, auto& s) {
         // The id is changed in the snapshot and the metadata together; otherwise the mismatch
         // between them would refuse the lock and say nothing about the colon.
         s.at("revision").at("revisionId") = "rev:2";
         meta(r)["videoProjectRevisionId"] = "rev:2";
       },
       nullptr},
      {"revision id starting with a hyphen",
       [&](auto& r, auto& s) {
         // Both places agree again, so the refusal comes from the leading hyphen and not from a
         // difference.
         s.at("revision").at("revisionId") = "-rev";
         meta(r)["videoProjectRevisionId"] = "-rev";
       },
       "video_render_lock_invalid"},
      {"revision id differs from the lock's",
       [&](auto& r, auto&) { meta(r)["videoProjectRevisionId"] = "rev-2"; },
       "video_render_lock_invalid"},
      {"wrong content hash",
       [&](auto& r, auto& s) {
         // Snapshot and metadata state the same wrong hash, so they agree with each other and only
         // the recomputed hash can expose it. Since the case sets contentHash itself, the loop
         // does not reseal.
         s.at("revision").at("contentHash") = std::string(64, 'a');
         meta(r)["videoProjectContentHash"] = std::string(64, 'a');
       },
       "video_render_lock_invalid"},
      {"other video project id", [&](auto& r, auto&) { meta(r)["videoProjectId"] = "vp-2"; },
       "video_render_lock_invalid"},
      {"request fps 0.5", [&](auto& r, auto&) { r.fps = 0.5; }, "video_render_lock_invalid"},
      {"request duration 0", [&](auto& r, auto&) { r.timeline_duration_frames = 0; },
       "video_render_lock_invalid"},
      {"request duration absent", [&](auto& r, auto&) { r.timeline_duration_frames.reset(); },
       "video_render_lock_invalid"},
      {"snapshot duration differs", [&](auto& r, auto&) { r.timeline_duration_frames = 31; },
       "video_render_lock_invalid"},
      {"second tractor",
       [&](auto& r, auto&) {
         // An empty element with the same id is enough, because the check counts matching tractors
         // without regard to their content.
         r.render_xml.insert(r.render_xml.rfind("</mlt>"), "<tractor id=\"nuvra_video_project\"/>");
       },
       "video_render_lock_invalid"},
      {"project id property names another project",
       [&](auto& r, auto&) { r.render_xml = lock_render_xml(clip_, "vp-2"); },
       "video_render_lock_invalid"},
      {"profile at 29.97",
       [&](auto& r, auto&) {
         const auto at = r.render_xml.find("frame_rate_den=\"1\"");
         // The 18 is the length of the text being replaced. A denominator of 1.001 lowers the rate
         // by about 0.1 percent, which the exact comparison refuses.
         r.render_xml.replace(at, 18, "frame_rate_den=\"1.001\"");
       },
       "video_render_lock_invalid"},
      {"graph one frame long",
       [&](auto& r, auto&) {
         const std::string from = "nuvra_duration_frames\">30<";
         // One extra frame is far beyond the 0.001 frame tolerance of the duration check.
         r.render_xml.replace(r.render_xml.find(from), from.size(), "nuvra_duration_frames\">31<");
       },
       "video_render_lock_invalid"},
      {"document type declaration",
       [&](auto& r, auto&) { r.render_xml.insert(r.render_xml.find("<mlt"), "<!DOCTYPE mlt>"); },
       "video_render_lock_invalid"},
      {"source moved in the document only",
       [&](auto& r, auto&) { r.render_xml = lock_render_xml("/media/blue.mp4"); },
       "video_render_snapshot_projection_mismatch"},
      {"snapshot changed, rehashed, document not",
       [&](auto&, auto& s) { s.at("timeline").at("backgroundColor") = "#FFFFFF"; },
       "video_render_snapshot_projection_mismatch"},
  };
  for (const auto& c : cases) {
    // Each case starts from the untouched fixture, so changes do not carry over to the next.
    bj::value snapshot = snapshot_;
    auto request = base();
    c.change(request, snapshot);
    if (snapshot != snapshot_) {
      // Only the revision is stated in the lock; keep the lock naming the changed snapshot.
      const std::string hash_before = snapshot.at("revision").at("contentHash").as_string().c_str();
      // An unchanged contentHash means the case edited other snapshot fields, so the hash is
      // renewed: "sequence 0" then fails for its sequence. A case that replaced the hash on
      // purpose keeps its value.
      if (hash_before == snapshot_.at("revision").at("contentHash").as_string())
        seal_snapshot(snapshot);
      auto& m = request.metadata_json->as_object();
      m["videoProjectSnapshot"] = snapshot;
      // The metadata repeats the hash and must follow the snapshot, or the two would disagree and
      // hide the rule under test.
      m["videoProjectContentHash"] = snapshot.at("revision").at("contentHash");
    }
    auto lock = derive_render_lock(request);
    if (c.error == nullptr) {
      EXPECT_TRUE(lock && lock->has_value()) << c.name << ": " << (lock ? "" : lock.error().text());
    } else {
      // ASSERT leaves the test here if the lock holds, before error() is read from a successful
      // Result.
      ASSERT_FALSE(lock) << c.name;
      EXPECT_EQ(lock.error().text(), c.error) << c.name;
    }
  }
}

TEST(RenderRequestJson, WritesEveryMemberWithNullsForAbsentOnes) {
  VideoEditorStartRenderJobInput in;
  in.project_id = "p";
  in.output_path = "/o.mp4";
  in.render_xml = "<mlt/>";
  // The integer is stored as a double, so the expected JSON has to say 30.0: Boost.JSON's equality
  // does not match an integer with a double.
  in.fps = 30;
  const bj::value j = render_request_json(in);
  // Boost.JSON's == ignores member order but, unlike json_equal, tells an absent member from a
  // null one, so this proves that the nulls are really written.
  EXPECT_EQ(j, bj::parse(R"({"projectId":"p","outputPath":"/o.mp4","renderXml":"<mlt/>",
      "exportPresetId":null,"container":null,"timelineDurationFrames":null,"fps":30.0,
      "renderOptions":null,"metadataJson":null})"));
}

}  // namespace
}  // namespace nuvra::commands::video_editor

// Tests of live artifact references in workflow data: which texts and objects are references,
// the snapshot and missing objects, and structure kept around them.
#include "domain/live_artifacts/artifact_refs.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;

// Checks the resolver against an indexed artifact "a1" that the fixture creates before each test.
// Expected results are written as JSON text, with the artifact's own workspace, states and times
// filled in from the stored record, then parsed and compared as values. One test runs a table of
// inputs, and the other changes the stored state first and looks at single fields of the result.
class ArtifactRefsTest : public LiveArtifactTest {
 protected:
  void SetUp() override {
    LiveArtifactTest::SetUp();
    present_ = create("a1");
  }
  static bj::value parse(std::string_view text) { return json::parse(text).value(); }
  // What a reference resolves to, with the artifact's own times put in.
  std::string snapshot(std::string_view id = "a1") {
    // Doubled braces are literal braces for the formatter, and {0} is used twice, for the id and
    // inside the uri. The fixed "stale":false holds only while neither state of the artifact marks
    // it stale.
    return fmt::format(
        R"({{"kind":"live_artifact","artifactId":"{0}","workspaceId":"{1}",)"
        R"("uri":"nuvra-live-artifact://{0}","title":"Report","status":"{2}",)"
        R"("refreshStatus":"{3}","available":true,"stale":false,"lastRefreshedAt":null,)"
        R"("createdAt":"{4}","updatedAt":"{5}"}})",
        id, present_.workspace_id, present_.status, present_.refresh_status, present_.created_at,
        present_.updated_at);
  }
  static std::string missing(std::string_view id) {
    return fmt::format(
        R"({{"kind":"live_artifact","artifactId":"{0}","uri":"nuvra-live-artifact://{0}",)"
        R"("available":false,"stale":true,"status":"missing","errorCode":"artifact_not_found",)"
        R"("errorMessage":"Live Artifact is missing or no longer indexed."}})",
        id);
  }
  LiveArtifactRecord present_;
};

TEST_F(ArtifactRefsTest, TextsAndObjectsResolveOrPassThrough) {
  struct Case {
    std::string input;
    std::string expected;  // "SNAP" stands for a1's snapshot
  };
  const std::string snap = "SNAP";
  // The cases cover blanks around the id, an empty id, the exact case of the prefix, text before
  // it, and objects that name the artifact by kind or by uri. The uri with a leading blank is the
  // subtle one: its object is no reference, but the walk then reaches the member and replaces the
  // text alone.
  const std::vector<Case> cases = {
      {R"("nuvra-live-artifact://a1")", snap},
      {R"(" \u3000nuvra-live-artifact://  a1 \n")", snap},
      {R"("nuvra-live-artifact://")", R"("nuvra-live-artifact://")"},
      {R"("nuvra-live-artifact://   ")", R"("nuvra-live-artifact://   ")"},
      {R"("NUVRA-LIVE-ARTIFACT://a1")", R"("NUVRA-LIVE-ARTIFACT://a1")"},
      {R"("see nuvra-live-artifact://a1")", R"("see nuvra-live-artifact://a1")"},
      {R"("nuvra-live-artifact://a1/v2")", missing("a1/v2")},
      {R"("nuvra-live-artifact://nope")", missing("nope")},
      {R"({"kind":"live_artifact","artifactId":" a1 ","extra":1})", snap},
      {R"({"kind":"live_artifact","artifact_id":"a1"})", snap},
      {R"({"kind":"live_artifact","artifactId":" ","uri":"nuvra-live-artifact://a1"})", snap},
      {R"({"kind":"live_artifact"})", R"({"kind":"live_artifact"})"},
      {R"({"uri":"nuvra-live-artifact://a1","refreshId":"r","trailPath":"/t"})", snap},
      {R"({"uri":" nuvra-live-artifact://a1"})", "{\"uri\":SNAP}"},
      {R"([1,null,true,"x",{"a":["nuvra-live-artifact://a1"]},"nuvra-live-artifact://gone"])",
       "[1,null,true,\"x\",{\"a\":[SNAP]}," + missing("gone") + "]"},
  };
  for (const Case& c : cases) {
    std::string want = c.expected;
    // Replaces each SNAP, so that {"a":[SNAP]} becomes an object holding the full snapshot. The
    // search restarts at the front each time, so the snapshot text must not contain SNAP itself or
    // the loop would not end.
    for (std::size_t at; (at = want.find(snap)) != std::string::npos;) {
      want.replace(at, snap.size(), snapshot());
    }
    // Comparing parsed values makes the order of object members irrelevant.
    EXPECT_EQ(resolve_live_artifact_ref(parse(c.input)), parse(want)) << c.input;
  }
}

TEST_F(ArtifactRefsTest, ArchivedAndBlockedArtifactsAndBadIds) {
  create("a2");
  // Only the refresh state is changed, so the stale flag checked below must come from it and not
  // from the status.
  exec("UPDATE live_artifacts SET refresh_status = 'blocked' WHERE artifact_id = 'a2'");
  bj::value blocked = resolve_live_artifact_ref(bj::value("nuvra-live-artifact://a2"));
  EXPECT_EQ(blocked.at("stale"), true);
  EXPECT_EQ(blocked.at("available"), true);
  // An archived artifact still has its record, so it gives a snapshot marked unavailable and not
  // the missing object.
  ASSERT_TRUE(archive_live_artifact("a1"));
  bj::value archived = resolve_live_artifact_ref(bj::value("nuvra-live-artifact://a1"));
  EXPECT_EQ(archived.at("available"), false);
  EXPECT_EQ(archived.at("status"), "archived");
  // The text is a well-formed reference with an id of 129 characters. Whether the lookup fails or
  // finds nothing, the result is the missing object with the id kept whole.
  const std::string long_id(129, 'a');
  EXPECT_EQ(resolve_live_artifact_ref(bj::value("nuvra-live-artifact://" + long_id)),
            parse(missing(long_id)));
  // The produced object is not looked at again: a missing object stays as it is.
  bj::value once = resolve_live_artifact_ref(parse(missing("gone")));
  // The input is itself a reference through its kind, with "gone" as its id. It comes out equal
  // because the missing object is built from the id alone.
  EXPECT_EQ(once, parse(missing("gone")));
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts

// The "http.request" capability against a scripted loopback server: what is refused before
// anything is sent, how statuses are classified, receipts, redirects and body clipping.
#include "domain/workflow_capabilities/http_request.h"

#include <gtest/gtest.h>

#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "testing/fake_model_server.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using testing::capability_node;
using testing::js;

// The tests drive http.request over real loopback sockets: answer() builds a scripted reply,
// node() a node that passes the checks unless a test alters it, and run() calls the capability on
// a new capability run. Replies have to be pushed before run(), because the call returns with the
// exchange finished. A test then compares three views of one call: the returned value or error,
// the record stored for the run, and the requests the server received. Those requests add up
// within a test, so later counts include earlier calls.
FakeModelReply answer(int status, std::string body, std::string content_type = "application/json",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeModelReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.headers = std::move(headers);
  // The whole body goes in as a single piece, so these tests do not cover bodies that arrive in
  // parts.
  r.pieces = {std::move(body)};
  return r;
}

// capability_run_ holds the id of the latest run, so stored(capability_run_) has to be read before
// the next call to run() replaces it.
class HttpRequestTest : public testing::CapabilityFixture {
 protected:
  // The result is a valid externally effective request, so a test can break one rule and know
  // which one caused the refusal. Approval is a parameter because it sits in the policy, not in
  // the metadata that tests overwrite.
  workflow::WorkflowNode node(const std::string& method, bool approval = true) {
    auto n = capability_node("fetch", "http.request");
    n.policy.requires_approval = approval;
    // The server's base URL already ends in /v1, which is why the expected path elsewhere is
    // /v1/items. The allow-list is given here as plain text; the refusal cases also pass it as an
    // array.
    n.metadata = boost::json::object{{"url", server_.base_url() + "/items"},
                                     {"method", method},
                                     {"allowedHosts", "127.0.0.1"},
                                     {"externalEffect", true}};
    return n;
  }
  // Runs the capability on a fresh running capability run.
  std::expected<HttpRequestSuccess, CapabilityStepError> run(const workflow::WorkflowNode& n,
                                                             const boost::json::value& input) {
    // A new run per call is needed because an earlier call may have left its run succeeded or
    // failed. It has to exist before the context is built, since the context takes its id.
    capability_run_ = running_capability_run("http.request");
    // The fields are filled by position, so a change to the order in CapabilityCallContext has to
    // be repeated here.
    CapabilityCallContext ctx{n,     run_, approvals_, "http.request", "http", capability_run_,
                              input, db_,  {}};
    return run_http_request_capability(ctx, curl_http_transport());
  }

  FakeModelServer server_;
  std::string capability_run_;
};

TEST_F(HttpRequestTest, RefusalsBeforeTheWire) {
  struct Case {
    const char* name;
    bool approval;
    const char* metadata;  // merged over the node's
    const char* input;
    const char* code;
    const char* message;
  };
  // Each row spoils one thing and leaves the rest valid. Some show finer rules: a blank url counts
  // as missing, an IPv6 literal is refused even when the list names it, "head" is reported in
  // upper case, while the header name is echoed as the caller spelled it. In the last row the
  // differing url comes from the input, which a receipt write may not override.
  const Case cases[] = {
      {"no approval", false, "{}", "{}", "http_request_requires_approval",
       "http.request requires workflow approval before execution"},
      {"no url", true, R"({"url":" "})", "{}", "http_request_url_required",
       "http.request requires url"},
      {"scheme", true, R"({"url":"ftp://127.0.0.1/x"})", "{}", "http_request_scheme_blocked",
       "http.request only supports http/https URLs, got ftp"},
      {"empty allow-list", true, R"({"allowedHosts":[]})", "{}", "http_request_allowlist_blocked",
       "http.request target host 127.0.0.1 is not in allowlist"},
      {"ipv6 literal", true, R"({"url":"http://[::1]:9/x","allowedHosts":"[::1]"})", "{}",
       "http_request_allowlist_blocked", "http.request target host [::1] is not in allowlist"},
      {"head", true, R"({"method":"head"})", "{}", "http_request_method_blocked",
       "http.request method HEAD is not allowed"},
      {"credential header", true, "{}", R"({"headers":{"AUTHORIZATION":"x"}})",
       "http_request_header_blocked",
       "header AUTHORIZATION requires a credential route and cannot be passed inline"},
      {"receipt on GET", true, R"({"method":"GET","httpEffectReceiptSchema":"r1"})", "{}",
       "http_effect_receipt_route_invalid",
       "An HTTP effect receipt needs an approved write to a fixed node URL and method."},
      {"receipt with another url", true, R"({"method":"POST","httpEffectReceiptSchema":"r1"})",
       R"({"url":"http://127.0.0.1:1/other"})", "http_effect_receipt_route_invalid",
       "An HTTP effect receipt needs an approved write to a fixed node URL and method."},
  };
  for (const auto& c : cases) {
    auto n = node("POST", c.approval);
    const boost::json::value extra = js(c.metadata);
    // Overwriting key by key keeps the other defaults: {"url":" "} replaces the URL but leaves
    // method, allowedHosts and externalEffect in place.
    for (const auto& [k, v] : extra.get_object()) n.metadata.get_object()[k] = v;
    auto r = run(n, js(c.input));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), (CapabilityStepError{c.code, c.message})) << c.name;
    // A refusal at this stage does not close the run; it stays "running", unlike the rejected
    // writes in the next test, which are stored as failed.
    EXPECT_EQ(stored(capability_run_).status, "running") << c.name;
  }
  // No reply was queued either, so this one check after the loop proves that none of the rows
  // reached the network.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpRequestTest, StatusClassification) {
  struct Case {
    const char* name;
    const char* method;
    int status;
    bool receipt;
    std::optional<CapabilityStepError> error;
  };
  // The status is judged by kind of call: a 404 is a normal result for a read but a failure for a
  // write. A 401 is an authorization error even when a receipt is demanded. A 502 is uncertain if
  // a receipt was demanded, as the write may have taken effect, and a plain rejection otherwise.
  const Case cases[] = {
      {"read of 404", "GET", 404, false, std::nullopt},
      {"write of 404", "POST", 404, false,
       CapabilityStepError{"http_request_rejected", "HTTP write returned 404."}},
      {"write of 401", "patch", 401, true,
       CapabilityStepError{"http_request_authentication_failed",
                           "HTTP service rejected authorization (401). Check credentials and "
                           "permissions before retrying."}},
      {"receipt write of 502", "POST", 502, true,
       CapabilityStepError{"action_completion_uncertain",
                           "HTTP write returned 502 without a receipt. Verify the remote state "
                           "before retrying."}},
      {"plain write of 502", "DELETE", 502, false,
       CapabilityStepError{"http_request_rejected", "HTTP write returned 502."}},
  };
  for (const auto& c : cases) {
    server_.push(answer(c.status, R"({"a":1})"));
    auto n = node(c.method);
    if (c.receipt) n.metadata.get_object()["httpEffectReceiptSchema"] = "r1";
    auto r = run(n, js(R"({"extra":true})"));
    const auto rec = stored(capability_run_);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->output.at("response").at("statusCode"), c.status);
      // The input's own key has to survive next to the response, so that later nodes can still
      // read it.
      EXPECT_EQ(r->output.at("extra"), true);
      EXPECT_EQ(rec.status, "succeeded");
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), *c.error) << c.name;
    EXPECT_EQ(rec.status, "failed") << c.name;
    // The stored output of a failed run is compared whole, so an added or missing key fails the
    // test as well.
    EXPECT_EQ(rec.output, (boost::json::value{{"status", "failed"},
                                              {"errorCode", c.error->code},
                                              {"httpStatusCode", c.status}}));
  }
  const auto requests = server_.requests();
  // Five cases and five requests: the failing statuses were really received, and none of them
  // caused a second attempt.
  ASSERT_EQ(requests.size(), 5u);
  // Index 2 is the case written as "patch"; the method goes out in upper case.
  EXPECT_EQ(requests[2].method, "PATCH");
}

TEST_F(HttpRequestTest, SuccessOutputAndRecords) {
  server_.push(answer(201, R"({"id":7})"));
  auto n = node("POST");
  // The input repeats the method in lower case and tries to set Host, to show which of these
  // values reach the wire.
  auto r = run(
      n, js(R"({"body":{"name":"x"},"headers":{"X-Trace":"t","Host":"evil"},"method":"post"})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->summary, "http.request executed POST 127.0.0.1 with status 201");
  EXPECT_EQ(r->output.at("response"),
            js(R"({"statusCode":201,"contentType":"application/json","bodyText":"{\"id\":7}",
                   "json":{"id":7}})"));
  EXPECT_EQ(r->output.at("request"),
            js(R"({"method":"POST","host":"127.0.0.1","path":"/v1/items"})"));
  EXPECT_EQ(r->output.at("method"), "post");  // input keys the output lacks are kept
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A body given as a JSON object is sent as compact JSON text, and the content type checked below
  // is set although the input names none.
  EXPECT_EQ(requests[0].body, R"({"name":"x"})");
  EXPECT_EQ(requests[0].header("x-trace"), "t");
  // The caller's Host value must not replace the one that belongs to the checked URL.
  EXPECT_NE(requests[0].header("host"), "evil");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const auto rec = stored(capability_run_);
  EXPECT_EQ(rec.metadata.at("httpRequestHost"), "127.0.0.1");
  EXPECT_EQ(rec.provenance.at("adapter"), "nuvra-http-request-v1");
  EXPECT_EQ(event_types(capability_run_).back(), "workflow.node.succeeded");
}

TEST_F(HttpRequestTest, ReceiptsDecideWhetherAWriteSucceeded) {
  auto n = node("POST");
  n.metadata.get_object()["httpEffectReceiptSchema"] = "acme.v1";
  server_.push(answer(200, R"({"schema":"acme.v1","status":"confirmed","externalRef":"ord/1"})"));
  auto confirmed = run(n, js("{}"));
  ASSERT_TRUE(confirmed) << confirmed.error().message;

  // This is the confirmed receipt without externalRef. A 200 is not enough then, and the outcome
  // is uncertain rather than rejected.
  server_.push(answer(200, R"({"schema":"acme.v1","status":"confirmed"})"));
  auto missing = run(n, js("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "action_completion_uncertain");
  // Here the uncertain run is left open, while the 502 case above, with the same error code, is
  // stored as failed.
  EXPECT_EQ(stored(capability_run_).status, "running");

  // A receipt-demanding write follows no redirect: the 302 is a rejected write.
  server_.push(answer(302, "", "text/plain", {{"Location", server_.base_url() + "/elsewhere"}}));
  auto redirected = run(n, js("{}"));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(),
            (CapabilityStepError{"http_request_rejected", "HTTP write returned 302."}));
  // Three calls made three requests, so /elsewhere was not fetched.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(HttpRequestTest, RedirectsStayOnTheAllowList) {
  // The two replies are used in order: the first request gets the 302 and the request to /next
  // gets the 200.
  server_.push(answer(302, "", "text/plain", {{"Location", server_.base_url() + "/next"}}));
  server_.push(answer(200, "done", "text/plain"));
  auto followed = run(node("GET"), js("{}"));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->output.at("response").at("bodyText"), "done");
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].target, "/v1/next");

  // Just one reply is queued, because the refused host must be turned down before any second
  // request. The error has the same code and wording as a refused first URL.
  server_.push(answer(302, "", "text/plain", {{"Location", "http://other.test/"}}));
  auto refused = run(node("GET"), js("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (CapabilityStepError{"http_request_allowlist_blocked",
                                                  "http.request target host other.test is not "
                                                  "in allowlist"}));
}

TEST_F(HttpRequestTest, LongBodiesAreClippedAndNotParsed) {
  // The text grows by two bytes from 1 to 20001 and ends at 20003, and it is a well-formed array.
  // A null "json" below therefore comes from its length, not from bad syntax.
  std::string body = "[";
  while (body.size() < 20000) body += "1,";
  body += "1]";
  server_.push(answer(200, body));
  auto r = run(node("GET"), js("{}"));
  ASSERT_TRUE(r) << r.error().message;
  const auto& response = r->output.at("response");
  // The first 16384 bytes are kept and the marker is added after them, so the text is longer than
  // the limit by the marker.
  EXPECT_EQ(response.at("bodyText").as_string(), body.substr(0, 16384) + "...[truncated]");
  EXPECT_TRUE(response.at("json").is_null());
}

TEST_F(HttpRequestTest, TransportFailures) {
  auto n = node("POST");
  // The host is still on the allow-list, so the call passes the checks and fails while connecting
  // to a port where no server is expected.
  n.metadata.get_object()["url"] = "http://127.0.0.1:1/closed";
  n.metadata.get_object()["allowedHosts"] = "127.0.0.1";
  auto plain = run(n, js("{}"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, "http_request_failed");
  // The same failure is reported differently once a receipt is demanded: without one the caller
  // cannot tell whether the write happened.
  n.metadata.get_object()["httpEffectReceiptSchema"] = "r1";
  auto uncertain = run(n, js("{}"));
  ASSERT_FALSE(uncertain);
  EXPECT_EQ(uncertain.error(),
            (CapabilityStepError{"action_completion_uncertain",
                                 "No HTTP write receipt was received. Verify the remote state "
                                 "before retrying."}));
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities

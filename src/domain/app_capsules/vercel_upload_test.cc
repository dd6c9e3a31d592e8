// One deployment file to Vercel's file store against a loopback fake: the request's headers
// and bytes, 2xx as success, mapped errors with the body (empty when it cannot be read), and
// the failures before and while sending.
#include "domain/app_capsules/vercel_upload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/test_environment.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace http = utils::http_client;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// Gives each test a file on disk and a fake server. The mapping passed by upload() records its
// arguments in mapped_, so an empty mapped_ proves that the mapping was not called.
class VercelUploadTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    file_ = {"index.html", temp_path() / "index.html", "0123abcd"};
    nuvra::testing::write_file(file_.local_path, "<p>hi</p>");
  }
  Status upload(const std::string& url) {
    return upload_vercel_deployment_file(client_, url, "tok-1", file_,
                                         [this](long status, std::string_view body) {
                                           // Status and body are joined, as in "500:", so that one
                                           // comparison checks both arguments.
                                           mapped_ = fmt::format("{}:{}", status, body);
                                           return Error("[vercel_mapped] " + mapped_);
                                         });
  }
  static FakeModelReply reply(int status, std::string body, bool reset = false) {
    FakeModelReply r;
    r.status = status;
    r.content_type = "application/json";
    r.pieces = {std::move(body)};
    r.reset = reset;
    return r;
  }
  http::HttpRequest client_;
  VercelDeploymentFile file_;
  std::string mapped_;
  FakeModelServer server_;
};

TEST_F(VercelUploadTest, SendsTheBytesWithDigestAndToken) {
  server_.push(reply(201, "{}"));
  ASSERT_TRUE(upload(server_.base_url() + "/files"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Only "/files" was appended above; the "/v1" is already part of base_url().
  EXPECT_EQ(requests[0].target, "/v1/files");
  EXPECT_EQ(requests[0].body, "<p>hi</p>");
  EXPECT_EQ(requests[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[0].header("x-vercel-digest"), "0123abcd");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
  EXPECT_TRUE(mapped_.empty());
}

TEST_F(VercelUploadTest, NonSuccessAnswersAreMapped) {
  server_.push(reply(400, R"({"error":{"code":"bad_request"}})"));
  // The mapping's error comes back as it is, with no file name or prefix added by the upload.
  EXPECT_EQ(upload(server_.base_url()).error().text(),
            R"([vercel_mapped] 400:{"error":{"code":"bad_request"}})");
  // A body that breaks off maps as an empty body.
  server_.push(reply(500, R"({"error":)", true));
  // The 500 arrived before the connection broke, so this takes the mapping path and not the status
  // 0 path; nothing follows the colon because the partial body is withheld.
  EXPECT_EQ(upload(server_.base_url()).error().text(), "[vercel_mapped] 500:");
}

TEST_F(VercelUploadTest, FailuresBeforeAndWhileSending) {
  file_.local_path = temp_path() / "missing.html";
  auto missing = upload(server_.base_url());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Could not read index.html: "))
      << missing.error().text();
  // The read failure returns before fetch, so the server has seen nothing.
  EXPECT_TRUE(server_.requests().empty());

  // The file exists again, so reading succeeds and the next failure can only come from sending.
  file_.local_path = temp_path() / "index.html";
  const auto port = nuvra::testing::free_loopback_port();
  auto refused = upload(fmt::format("http://127.0.0.1:{}/files", port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Uploading index.html to Vercel failed: "))
      << refused.error().text();
  // Neither failure has an HTTP status, so both bypass the mapping and build their own text.
  EXPECT_TRUE(mapped_.empty());
}

}  // namespace
}  // namespace nuvra::domain::app_capsules

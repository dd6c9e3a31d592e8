/*
 * Reads one local file whole into memory and POSTs its bytes to the upload URL, turning the
 * outcome into a Status. A read failure ends the call before a request is built. Otherwise a copy
 * of the shared client settings becomes the request, a single fetch is made, and the reply's
 * status picks the result: 0 is a sending failure, 200 to 299 is success, and the rest goes
 * through the error mapping.
 */
#include "domain/app_capsules/vercel_upload.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "utils/http_client/http_client.h"

namespace nuvra::domain::app_capsules {

namespace http = utils::http_client;

namespace {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::system_category().message(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::system_category().message(errno));
  return bytes;
}

}  // namespace

Status upload_vercel_deployment_file(const http::HttpRequest& client, std::string_view upload_url,
                                     std::string_view access_token,
                                     const VercelDeploymentFile& file,
                                     const VercelErrorMapping& map_error) {
  auto bytes = read_whole_file(file.local_path);
  if (!bytes) return fail("Could not read {}: {}", file.name, bytes.error());
  // The caller's settings are const and serve other uploads, so the method, URL, headers and body
  // go on a copy.
  http::HttpRequest request = client;
  request.method = "POST";
  request.url = std::string(upload_url);
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  request.headers.emplace_back("x-vercel-digest", file.digest);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  request.body = std::move(*bytes);
  const http::HttpReply reply = http::fetch(request);
  // Checked before the range below, or status 0 would reach the mapping as if it were an HTTP
  // answer.
  if (reply.status == 0) {
    const std::string cause = reply.failure ? reply.failure->message : "no answer";
    return fail("Uploading {} to Vercel failed: {}", file.name, cause);
  }
  if (reply.status >= 200 && reply.status <= 299) return ok();
  // A body cut short by a failure maps as an empty one.
  const std::string_view body = reply.failure ? std::string_view() : std::string_view(reply.body);
  // Calling an empty std::function throws, so without a mapping the bare status is reported.
  if (!map_error) return fail("Vercel answered HTTP {}", reply.status);
  return fail(map_error(reply.status, body));
}

}  // namespace nuvra::domain::app_capsules

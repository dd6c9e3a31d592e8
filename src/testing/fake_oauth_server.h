// A loopback OAuth provider for tests, on 127.0.0.1 (a free port): an authorization endpoint
// that redirects back with a code and the state (or an error), token endpoints that check the
// code, client, redirect URI and PKCE verifier and issue and refresh tokens (Google's form
// endpoint, Feishu's JSON endpoint, OpenAI's "/oauth/token" with id tokens), a Gmail profile, and
// the product cloud's OAuth broker (start, exchange, refresh). Any reply can be scripted instead,
// per path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvra::testing {

struct OAuthRecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

struct OAuthScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Held before answering, so a test can act while the request waits.
  std::chrono::milliseconds delay{0};
  // Further headers, "Name", "value" (several of one name allowed).
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Sent without Content-Length: the body ends where the connection closes, as a streamed
  // download's does.
  bool close_delimited = false;
};

// What the authorization endpoint does with the next visit.
struct AuthorizeOutcome {
  // Set: redirect with error (and error_description when given) instead of a code.
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  // Set: the state sent back instead of the one asked with.
  std::optional<std::string> state_override;
};

struct FollowedRedirect {
  // The authorization endpoint's answer.
  int authorize_status = 0;
  std::string location;
  // The callback's whole HTTP answer (status line, headers and body), empty when it failed.
  std::string callback_response;
};

// Who the OpenAI token endpoint ("/oauth/token") says signed in, in its id token.
struct OpenAiIdentity {
  std::optional<std::string> email = "codex.user@example.com";
  std::optional<std::string> name = "Codex User";
  std::optional<std::string> account_id = "acct-123";
  bool with_id_token = true;
  bool with_expiry = true;
};

class FakeOAuthServer {
 public:
  FakeOAuthServer();
  ~FakeOAuthServer();
  FakeOAuthServer(const FakeOAuthServer&) = delete;
  FakeOAuthServer& operator=(const FakeOAuthServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;

  // A client the token endpoints accept; without a secret it is a public client.
  void add_client(std::string client_id, std::optional<std::string> client_secret = std::nullopt);
  void next_authorize(AuthorizeOutcome outcome);
  // The Gmail address the profile endpoint answers for a token it issued.
  void set_gmail_address(std::string email);
  void set_openai_identity(OpenAiIdentity identity);
  // The next request whose path is `path` gets this reply instead.
  void script(std::string path, OAuthScriptedReply reply);
  // Every request whose path is `path` gets this reply (after any scripted one), until it is
  // routed anew: how a test publishes documents such as an MCP server's OAuth metadata.
  void route(std::string path, OAuthScriptedReply reply);

  std::vector<OAuthRecordedRequest> requests() const;
  // Requests to one path, in arrival order.
  std::vector<OAuthRecordedRequest> requests_to(std::string_view path) const;
  // The tokens issued so far (access and refresh), to look for them where they must not be.
  std::vector<std::string> issued_tokens() const;

  // Visits an authorization URL as a browser would: GET it here, then GET where the redirect
  // points (the program's loopback callback) and read its whole answer.
  FollowedRedirect follow(const std::string& authorize_url,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One GET of a plain http URL with a raw socket; the whole answer, or empty.
std::string http_get_raw(const std::string& url,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace nuvra::testing

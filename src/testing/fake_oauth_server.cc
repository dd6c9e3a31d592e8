// The fake OAuth provider: Beast reads each request, the answer is decided by its path, and a
// scripted reply replaces it when one is queued for the path. Requests in absolute form (the
// fake standing in as the installation's HTTP proxy) are answered the same way.
#include "testing/fake_oauth_server.h"

#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "testing/time_scale.h"
#include "utils/kept_threads.h"
#include "utils/text.h"

namespace nuvra::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holds for bytes above 0x7F on many platforms. The length never changes, so offsets found in
// the result also fit the input.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Covers the statuses the built-in answers use. A scripted status outside the list, such as 409,
// goes out with the phrase "Status", since HTTP clients act on the number.
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Splits a query string or form body at "&" and decodes both sides. "a=1&b" gives a as "1" and b
// as an empty string; empty pairs are skipped and a repeated name keeps its last value.
std::map<std::string, std::string> form_pairs(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      out[form_decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    }
    // For the last pair end equals text.size(), so start moves one past it and the loop stops.
    // Empty text takes one pass with an empty pair and yields an empty map.
    start = end + 1;
  }
  return out;
}

// Base64 with the URL alphabet and no "=" padding, as JWT parts and PKCE challenges need. The byte
// 0x4D (77) first emits index 77 >> 2 = 19, "T"; its two leftover bits, shifted left by four, give
// index 16, "Q", so the result is "TQ".
std::string base64url_bytes(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (unsigned char c : bytes) {
    // Old high bits fall off the unsigned value as it shifts. That is harmless, because fewer than
    // six bits are pending before each new byte and the mask drops the rest.
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += kAlphabet[(value >> (bits - 6)) & 0x3F];
      bits -= 6;
    }
  }
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 0x3F];
  return out;
}

// An unsigned JWT whose payload is `claims`, as the OpenAI sign-in's id and access tokens are
// read (no signature check on the desktop side).
std::string unsigned_jwt(const bj::object& claims) {
  // The third part is the literal "sig", there only to give the token the usual three
  // dot-separated parts. A reader that checks signatures would refuse it.
  return base64url_bytes(R"({"alg":"none","typ":"JWT"})") + "." +
         base64url_bytes(bj::serialize(claims)) + ".sig";
}

// The S256 transform of PKCE: the 32 digest bytes become 43 characters. token() applies it to the
// verifier, and next_token() borrows it to make token text.
std::string base64url_sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64url_bytes(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// What an endpoint method decides, before any HTTP text exists. serve() adds the status line, the
// length and the connection header, so headers here holds only extra ones such as Location.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close_delimited = false;
};

Answer json_answer(int status, const bj::value& body) {
  return Answer{status, "application/json", bj::serialize(body), {}};
}

// The error shape of the OAuth token endpoint. The status is 400 for each error, invalid_client
// included, so tests tell them apart by the "error" field.
Answer oauth_error(std::string_view error, std::string_view description) {
  return json_answer(400, bj::object{{"error", error}, {"error_description", description}});
}

}  // namespace

// serve() stores names in lower case, so only the name asked for needs lowering. The first match
// wins, and an absent header reads the same as an empty one.
std::string OAuthRecordedRequest::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return {};
}

// Everything the accept thread, the connection threads and the test's calls share. The endpoint
// methods take no lock themselves: serve() holds the mutex around decide(), which calls them. The
// threads keep plain pointers to this object, so the destructor must join them before it goes
// away.
struct FakeOAuthServer::State {
  struct IssuedCode {
    std::string client_id;
    std::string redirect_uri;
    // Empty when the authorization request carried no code_challenge; token() then skips the
    // verifier check.
    std::string challenge;
    std::string scope;
    // The state the client asked with, even when an outcome overrides the one sent back. The
    // broker exchange compares against this value.
    std::string state;
    bool used = false;
  };

  // Never run: the socket operations here all block. It is declared before the acceptor and the
  // sockets so that it is destroyed after them.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mutex;
  // Each ended connection's thread is joined at the next accept: a benchmark makes tens of
  // thousands, and an unjoined one keeps its stack mapped until the server ends.
  KeptThreads connections;
  // Accepted connections, kept so that the destructor can shut them down and wake threads blocked
  // in a read.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  bool stopping = false;
  std::vector<OAuthRecordedRequest> requests;
  // Client id to secret; an empty optional marks a public client, which is asked for none.
  std::map<std::string, std::optional<std::string>> clients;
  std::deque<AuthorizeOutcome> authorize_outcomes;
  std::map<std::string, std::deque<OAuthScriptedReply>> scripted;
  std::map<std::string, OAuthScriptedReply> routes;
  // Codes stay here after use, marked as used, so a second exchange of the same code is refused.
  std::map<std::string, IssuedCode> codes;
  std::map<std::string, std::string> refresh_tokens;  // refresh token -> client id
  // The bearer tokens the Gmail profile endpoint accepts.
  std::vector<std::string> access_tokens;
  // Each token made, codes included; issued_tokens() filters the codes out by their prefix.
  std::vector<std::string> issued;
  std::string gmail_address = "person@example.com";
  OpenAiIdentity openai_identity;
  int counter = 0;

  // The one counter serves all prefixes, so no two tokens are equal, and the same order of
  // requests gives the same tokens in each run. The caller must hold the mutex.
  std::string next_token(std::string_view prefix) {
    const int n = ++counter;
    std::string token = std::string(prefix) + "-" + std::to_string(n) + "-" +
                        base64url_sha256(std::to_string(n) + std::string(prefix)).substr(0, 16);
    issued.push_back(token);
    return token;
  }

  Answer authorize(const boost::urls::url_view& url) {
    std::map<std::string, std::string> q = form_pairs(url.encoded_query());
    // The broker's start request names its redirect desktop_redirect_uri, and the direct providers
    // use redirect_uri. The one chosen is stored with the code and must match at the exchange.
    std::string redirect =
        q.contains("redirect_uri") ? q["redirect_uri"] : q["desktop_redirect_uri"];
    // With nothing queued, the default outcome has no error and no override, so the visit
    // succeeds. Each visit uses up one queued outcome.
    AuthorizeOutcome outcome;
    if (!authorize_outcomes.empty()) {
      outcome = authorize_outcomes.front();
      authorize_outcomes.pop_front();
    }
    const std::string state = outcome.state_override.value_or(q["state"]);
    // A redirect URI may already have a query: one ending in "/cb?x=1" is continued with "&", one
    // ending in "/cb" with "?".
    std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
    if (outcome.error) {
      location += "error=" + form_encode(*outcome.error);
      if (outcome.error_description) {
        location += "&error_description=" + form_encode(*outcome.error_description);
      }
      location += "&state=" + form_encode(state);
    } else {
      const std::string code = next_token("code");
      // The client id also has two spellings, with "client" as the fallback. The values are stored
      // decoded, the form in which the exchange later compares them.
      codes[code] = IssuedCode{q["client_id"].empty() ? q["client"] : q["client_id"], redirect,
                               q["code_challenge"], q["scope"], q["state"]};
      location += "code=" + form_encode(code) + "&state=" + form_encode(state);
    }
    Answer a{302, "text/plain", "", {{"Location", location}}};
    return a;
  }

  // Registers both tokens as it makes them: the access token for the profile endpoint, the refresh
  // token bound to the client that may use it.
  bj::object tokens_for(const std::string& client_id, const std::string& scope) {
    const std::string access = next_token("access");
    const std::string refresh = next_token("refresh");
    access_tokens.push_back(access);
    refresh_tokens[refresh] = client_id;
    return bj::object{{"access_token", access},
                      {"refresh_token", refresh},
                      {"expires_in", 3600},
                      {"token_type", "Bearer"},
                      {"scope", scope}};
  }

  // One token request in either form; the checks a real provider makes of a code exchange.
  Answer token(std::map<std::string, std::string> p, bool feishu) {
    // The map is taken by value because operator[] inserts an empty string for a missing field. A
    // request without grant_type therefore falls through to unsupported_grant_type.
    const std::string grant = p["grant_type"];
    const std::string client_id = p["client_id"];
    auto client = clients.find(client_id);
    if (client == clients.end()) return oauth_error("invalid_client", "unknown client");
    if (client->second) {
      // Checked with contains() before operator[] could insert the key, so a missing secret and a
      // wrong one give different errors.
      if (!p.contains("client_secret")) {
        return oauth_error("invalid_request", "client_secret is missing.");
      }
      if (p["client_secret"] != *client->second) {
        return oauth_error("invalid_client", "The provided client secret is invalid.");
      }
    }
    bj::object reply;
    if (grant == "authorization_code") {
      auto code = codes.find(p["code"]);
      if (code == codes.end() || code->second.used) {
        return oauth_error("invalid_grant", "code is unknown or used");
      }
      // Marked before the remaining checks, so a failed exchange also spends the code: a retry
      // with the right redirect URI or verifier is refused as used.
      code->second.used = true;
      if (code->second.client_id != client_id)
        return oauth_error("invalid_grant", "client mismatch");
      if (code->second.redirect_uri != p["redirect_uri"]) {
        return oauth_error("invalid_grant", "redirect_uri mismatch");
      }
      // The challenge is compared with the hash of the verifier; code_challenge_method is not
      // read, so a client that sends a plain challenge fails here.
      if (!code->second.challenge.empty() &&
          base64url_sha256(p["code_verifier"]) != code->second.challenge) {
        return oauth_error("invalid_grant", "code_verifier does not match");
      }
      // Feishu's reply echoes the scope of the token request, while the others return the scope
      // granted at authorization.
      reply = tokens_for(client_id, feishu ? p["scope"] : code->second.scope);
    } else if (grant == "refresh_token") {
      // A refresh token works only for the client it was issued to. It stays valid after use, and
      // the reply carries no new one, so the client has to keep it.
      auto known = refresh_tokens.find(p["refresh_token"]);
      if (known == refresh_tokens.end() || known->second != client_id) {
        return oauth_error("invalid_grant", "refresh token is unknown");
      }
      const std::string access = next_token("access");
      access_tokens.push_back(access);
      reply = bj::object{{"access_token", access}, {"expires_in", 3600}, {"token_type", "Bearer"}};
    } else {
      return oauth_error("unsupported_grant_type", grant);
    }
    // Added to successful replies of both grants.
    if (feishu) {
      reply["code"] = 0;
      reply["open_id"] = "ou_fake";
      reply["union_id"] = "on_fake";
      reply["refresh_token_expires_in"] = 604800;
    }
    return json_answer(200, reply);
  }

  // OpenAI's form endpoint: the code exchange adds an id token, a refresh rotates the refresh
  // token, and the access token carries the ChatGPT account id claim.
  Answer openai_token(std::map<std::string, std::string> p) {
    const std::string grant = p["grant_type"];
    // Runs the common checks first and then rewrites the reply. Passing a copy keeps p intact for
    // the client id needed below.
    Answer answer = token(p, false);
    if (answer.status != 200) return answer;
    bj::object reply = bj::parse(answer.body).as_object();
    // The plain token becomes the "sub" claim, which makes each JWT unique; the other claims are
    // the same for each sign-in of one identity.
    const std::string plain_access(reply["access_token"].as_string());
    bj::object auth_claim;
    // Without an account id the auth claim is still present, as an empty object.
    if (openai_identity.account_id) auth_claim["chatgpt_account_id"] = *openai_identity.account_id;
    const std::string access = unsigned_jwt(
        bj::object{{"sub", plain_access}, {"https://api.openai.com/auth", auth_claim}});
    issued.push_back(access);
    access_tokens.push_back(access);
    reply["access_token"] = access;
    if (grant == "authorization_code") {
      bj::object id_claims{{"https://api.openai.com/auth", auth_claim}};
      if (openai_identity.email) id_claims["email"] = *openai_identity.email;
      if (openai_identity.name) id_claims["name"] = *openai_identity.name;
      if (openai_identity.with_id_token) reply["id_token"] = unsigned_jwt(id_claims);
    } else {
      // token() returns no refresh token for a refresh, so one is made here and bound to the same
      // client.
      reply["refresh_token"] = next_token("refresh");
      refresh_tokens[std::string(reply["refresh_token"].as_string())] = p["client_id"];
    }
    if (!openai_identity.with_expiry) reply.erase("expires_in");
    return json_answer(200, reply);
  }

  // Handles the exchange and the refresh of the product cloud. A body that is not a JSON object
  // throws, and serve() turns that into a 400.
  Answer broker(std::string_view path, const std::string& body) {
    auto parsed = bj::parse(body);
    const bj::object& o = parsed.as_object();
    // A missing field and one that is not a string both read as empty, so they fail the
    // comparisons below instead of throwing.
    auto text = [&](std::string_view key) {
      const bj::value* v = o.if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    if (text("client") != "nuvra-desktop") return json_answer(400, bj::object{{"error", "client"}});
    if (path.ends_with("/exchange")) {
      auto code = codes.find(text("code"));
      if (code == codes.end() || code->second.used || code->second.state != text("state") ||
          code->second.redirect_uri != text("desktopRedirectUri")) {
        // The refusal travels as HTTP 200 with a nonzero code in the body, so a client has to look
        // past the status. Unlike token(), this leaves the code unspent.
        return json_answer(200, bj::object{{"code", 4001}, {"message", "exchange refused"}});
      }
      code->second.used = true;
      const std::string access = next_token("access");
      const std::string refresh = next_token("refresh");
      access_tokens.push_back(access);
      // The broker has no client ids of its own, so a fixed name fills the slot; the refresh below
      // only checks that the token is known.
      refresh_tokens[refresh] = "broker";
      return json_answer(200, bj::object{{"code", 0},
                                         {"data", bj::object{{"accessToken", access},
                                                             {"refreshToken", refresh},
                                                             {"expiresIn", 3600},
                                                             {"accountLabel", "Broker Account"},
                                                             {"scope", code->second.scope}}}});
    }
    auto known = refresh_tokens.find(text("refreshToken"));
    if (known == refresh_tokens.end()) {
      return json_answer(401, bj::object{{"error", "invalid_grant"}});
    }
    const std::string access = next_token("access");
    access_tokens.push_back(access);
    // The refresh reply is flat, without the code and data wrapper of the exchange.
    return json_answer(200, bj::object{{"accessToken", access}, {"expiresIn", 3600}});
  }

  // Looks for a queued reply first, then a fixed route, then the built-in endpoints. The caller
  // must hold the mutex, and it is held again on return.
  Answer decide(const http::request<http::string_body>& request) {
    // A request in absolute form reached the fake as an HTTP proxy; it answers by the path.
    const std::string_view target = request.target();
    auto url = target.starts_with("http://") || target.starts_with("https://")
                   ? boost::urls::parse_absolute_uri(target)
                   : boost::urls::parse_origin_form(target);
    if (!url) return json_answer(400, bj::object{{"error", "target"}});
    // Decoded and without the query, so script() and route() paths are matched in that form.
    const std::string path(url->path());
    if (auto q = scripted.find(path); q != scripted.end() && !q->second.empty()) {
      // Copied and popped before the wait, because other threads may change the queue while the
      // mutex is free.
      OAuthScriptedReply r = q->second.front();
      q->second.pop_front();
      if (r.delay.count() > 0) {
        // Freed during the delay so that other connections and the test's own calls go on. It must
        // be locked again before returning, since the lock object in serve() still counts as its
        // owner and will unlock it.
        mutex.unlock();
        std::this_thread::sleep_for(r.delay);
        mutex.lock();
      }
      return Answer{r.status, r.content_type, r.body, r.headers, r.close_delimited};
    }
    if (auto route = routes.find(path); route != routes.end()) {
      const OAuthScriptedReply& r = route->second;
      return Answer{r.status, r.content_type, r.body, r.headers, r.close_delimited};
    }
    // Matched by suffix so that a base URL with a path prefix works too, for example
    // "/api/oauth/x/start".
    if (request.method() == http::verb::get &&
        (path.ends_with("/o/oauth2/v2/auth") || path.ends_with("/open-apis/authen/v1/authorize") ||
         path.ends_with("/start") || path == "/oauth/authorize")) {
      return authorize(*url);
    }
    if (request.method() == http::verb::post && path == "/oauth/token") {
      return openai_token(form_pairs(request.body()));
    }
    if (request.method() == http::verb::post && path == "/token") {
      return token(form_pairs(request.body()), false);
    }
    if (request.method() == http::verb::post && path == "/open-apis/authen/v2/oauth/token") {
      std::map<std::string, std::string> p;
      auto parsed = bj::parse(request.body());
      // The JSON body is flattened into the same map the form endpoints use; fields that are not
      // strings are dropped.
      for (const auto& [k, v] : parsed.as_object()) {
        if (v.is_string()) p[std::string(k)] = std::string(v.as_string());
      }
      return token(std::move(p), true);
    }
    if (request.method() == http::verb::post && path.starts_with("/api/oauth/") &&
        (path.ends_with("/exchange") || path.ends_with("/refresh"))) {
      return broker(path, request.body());
    }
    if (request.method() == http::verb::get && path == "/gmail/v1/users/me/profile") {
      const std::string auth(request[http::field::authorization]);
      // The prefix test comes first because substr(7), which skips "Bearer ", throws on a shorter
      // value.
      const bool known = auth.starts_with("Bearer ") &&
                         std::find(access_tokens.begin(), access_tokens.end(), auth.substr(7)) !=
                             access_tokens.end();
      if (!known) return json_answer(401, bj::object{{"error", "unauthorized"}});
      return json_answer(200, bj::object{{"emailAddress", gmail_address}});
    }
    return json_answer(404, bj::object{{"error", "not found"}});
  }

  // Serves one request per connection, on that connection's own thread.
  void serve(std::shared_ptr<tcp::socket> socket) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(*socket, buffer, request, ec);
    // Reached when the client leaves before a whole request arrived, or when the destructor shuts
    // the socket down; nothing is recorded.
    if (ec) return;
    OAuthRecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& f : request) {
      recorded.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    }
    recorded.body = request.body();
    Answer answer;
    {
      // The request is recorded before it is answered, so a test that has its reply also finds the
      // request in requests().
      std::unique_lock lock(mutex);
      requests.push_back(std::move(recorded));
      // Malformed JSON and wrong value types throw from the endpoint methods. An exception leaving
      // the thread function would end the whole test program.
      try {
        answer = decide(request);
      } catch (const std::exception& e) {
        answer = json_answer(400, bj::object{{"error", e.what()}});
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                       "\r\nContent-Type: " + answer.content_type + "\r\n";
    // Without a length the client reads until the connection closes, which happens right after the
    // write.
    if (!answer.close_delimited) {
      head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n";
    for (const auto& [k, v] : answer.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    // Written without the mutex, so a slow client holds up nobody else. An error is ignored, as
    // the client may already be gone.
    asio::write(*socket, asio::buffer(head + answer.body), ec);
    // Closed under the lock and dropped from the open list, so the destructor's shutdown of
    // the sockets still open never meets this close.
    std::lock_guard lock(mutex);
    std::erase(sockets, socket);
    socket->shutdown(tcp::socket::shutdown_send, ec);
    socket->close(ec);
  }

  void accept_loop() {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      std::lock_guard lock(mutex);
      // Tested under the same mutex the destructor takes: either the destructor finds the socket
      // in the list, or this loop sees stopping and starts no thread for it.
      if (ec || stopping) return;
      sockets.push_back(socket);
      connections.start([this, socket] { serve(socket); });
    }
  }
};

FakeOAuthServer::FakeOAuthServer() : state_(std::make_shared<State>()) {
  // Port 0 lets the system pick a free one, which port() reads back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Started after listen(), so clients can connect as soon as the constructor returns. The plain
  // pointer holds because the destructor joins this thread.
  state_->accept_thread = std::thread([s = state_.get()] { s->accept_loop(); });
}

FakeOAuthServer::~FakeOAuthServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    boost::system::error_code ec;
    tcp::socket poke(state_->io);
    // accept() blocks without a timeout; this throwaway connection wakes it so that the loop can
    // see stopping.
    poke.connect(state_->acceptor.local_endpoint(), ec);
    // Wakes connection threads waiting for a request. A thread in a scripted delay still sleeps to
    // its end.
    for (auto& s : state_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  // Joined after the mutex is released, since the threads need it to finish. The accept thread
  // goes first so that no connection can start while the others are being joined.
  state_->accept_thread.join();
  state_->connections.close_and_join();
}

std::uint16_t FakeOAuthServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeOAuthServer::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Adding a known id again replaces its secret.
void FakeOAuthServer::add_client(std::string client_id, std::optional<std::string> client_secret) {
  std::lock_guard lock(state_->mutex);
  state_->clients[std::move(client_id)] = std::move(client_secret);
}

void FakeOAuthServer::next_authorize(AuthorizeOutcome outcome) {
  std::lock_guard lock(state_->mutex);
  state_->authorize_outcomes.push_back(std::move(outcome));
}

void FakeOAuthServer::set_openai_identity(OpenAiIdentity identity) {
  std::lock_guard lock(state_->mutex);
  state_->openai_identity = std::move(identity);
}

void FakeOAuthServer::set_gmail_address(std::string email) {
  std::lock_guard lock(state_->mutex);
  state_->gmail_address = std::move(email);
}

void FakeOAuthServer::route(std::string path, OAuthScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  // A second route for a path replaces the first, whereas script() queues its replies in order.
  state_->routes.insert_or_assign(std::move(path), std::move(reply));
}

void FakeOAuthServer::script(std::string path, OAuthScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[std::move(path)].push_back(std::move(reply));
}

std::vector<OAuthRecordedRequest> FakeOAuthServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // A copy, so the caller can walk it while connections go on recording.
  return state_->requests;
}

std::vector<OAuthRecordedRequest> FakeOAuthServer::requests_to(std::string_view path) const {
  std::vector<OAuthRecordedRequest> out;
  // requests() takes the mutex itself, so this method must not hold it: std::mutex cannot be
  // locked twice by one thread.
  for (auto& r : requests()) {
    const std::string_view target = r.target;
    // The query is cut off first, so "/token?x=1" counts for "/token". With no "?", find() returns
    // npos and substr() keeps the whole target.
    if (target.substr(0, target.find('?')) == path) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeOAuthServer::issued_tokens() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const std::string& t : state_->issued) {
    // Relies on the "code" prefix that authorize() passes to next_token().
    if (!t.starts_with("code-")) out.push_back(t);
  }
  return out;
}

// A URL that does not parse, a failed connect or a failed write gives an empty string. The limit
// covers only the reading; at the deadline, what has arrived so far is returned.
std::string http_get_raw(const std::string& url, std::chrono::milliseconds limit) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  std::string host(parsed->host());
  // make_address() reads numeric addresses only and does no name lookup.
  if (host == "localhost") host = "127.0.0.1";
  // The URL must name its port: port_number() is 0 without one, and no default of 80 is filled in.
  const auto port = static_cast<unsigned short>(parsed->port_number());
  socket.connect(tcp::endpoint(asio::ip::make_address(host, ec), port), ec);
  if (ec) return {};
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: " + std::string(parsed->host()) + ":" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return {};
  std::string out;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  // A read with a deadline: the socket is non-blocking and polled.
  socket.non_blocking(true);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    // No data yet: a short sleep keeps the loop from spinning until the deadline.
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The normal end is the peer's close, which the "Connection: close" header asked for; any
    // other error also keeps what was read.
    if (ec) break;
    out.append(buffer, n);
  }
  return out;
}

// Each of the two GETs gets the full limit, so the call can take about twice as long.
FollowedRedirect FakeOAuthServer::follow(const std::string& authorize_url,
                                         std::chrono::milliseconds limit) const {
  FollowedRedirect out;
  const std::string answer = http_get_raw(authorize_url, limit);
  // "HTTP/1.1 302" is 12 characters, with the status at offset 9; a shorter answer leaves the
  // result at its defaults.
  if (answer.size() < 12) return out;
  out.authorize_status = std::stoi(answer.substr(9, 3));
  // Searched in a lower-case copy because header names ignore case; the offset is then used on the
  // original, where the URL keeps its case. The pattern is 12 characters long, hence the step to
  // the value.
  const std::size_t at = lower(answer).find("\r\nlocation: ");
  if (at == std::string::npos) return out;
  const std::size_t start = at + 12;
  out.location = answer.substr(start, answer.find("\r\n", start) - start);
  out.callback_response = http_get_raw(out.location, limit);
  return out;
}

}  // namespace nuvra::testing

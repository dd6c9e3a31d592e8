// Two speech and mail paths against the plain work under them, in one run:
//   - an OpenAI Audio synthesis against an instant loopback fake (request, format check,
//     content-addressed file, asset row) vs a bare libcurl POST of the same body plus writing
//     the returned bytes to a file;
//   - a 20-message IMAP search against Dovecot (session, EXAMINE, UID SEARCH, one UID FETCH,
//     message records, LOGOUT) vs the same IMAP commands sent by hand over one TLS session.
// The printed ratio is the baseline's time over ours (our throughput as a multiple of it).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_http.h"
#include "bench_dir.h"
#include "domain/company/project_workspace.h"
#include "domain/connectors/adapters/audio/openai_audio.h"
#include "domain/connectors/service/branches/mail_test_servers.h"
#include "domain/connectors/service/branches/mail_transport.h"
#include "paired.h"
#include "testing/fake_model_server.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace audio = nuvra::domain::connectors::adapters::audio;
namespace mail = nuvra::domain::connectors::service::branches;

void synthesis_pair(const fs::path& scratch) {
  const std::string mp3 = std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(32 * 1024, '\x5a');
  nuvra::testing::FakeModelServer fake;
  fake.respond_with([&](const nuvra::testing::RecordedModelRequest&) {
    return nuvra::testing::FakeModelReply{200, "audio/mpeg", {}, {mp3}};
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(fake.port());
  const bj::value config = bj::object{
      {"appConnections", bj::object{{"openai_audio", bj::object{{"apiKey", "sk-bench"},
                                                                {"baseUrl", origin + "/v1"}}}}}};
  const audio::AudioActionRequest action{"audio.synthesize", "openai_audio", "app:openai_audio", "",
                                         ""};
  const bj::value input = bj::object{{"text", "The quick brown fox."}, {"format", "mp3"}};
  auto ours = [&] {
    auto out = audio::openai_audio_adapter().synthesize(config, action, input);
    if (!out) std::abort();
    benchmark::DoNotOptimize(out);
  };
  const std::string body = bj::serialize(
      audio::openai_speech_body("gpt-4o-mini-tts", "alloy", "The quick brown fox.", "mp3"));
  const std::string url = origin + "/v1/audio/speech";
  const fs::path target = scratch / "bare.mp3";
  auto base = [&] {
    const std::string got = nuvra_bench::bare_http(
        url, {"Authorization: Bearer sk-bench", "Content-Type: application/json"}, &body);
    std::ofstream(target, std::ios::binary | std::ios::trunc) << got;
    benchmark::DoNotOptimize(got);
  };
  bench_paired::print_ratio("synthesis vs bare POST + file write",
                            bench_paired::paired_ratio(ours, base, 15));
}

// One TLS session to Dovecot, each command answered up to its tagged line.
class BareImap {
 public:
  BareImap(std::uint16_t port, SSL_CTX* ctx) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    if (SSL_connect(ssl_) != 1) std::abort();
    read_until("* OK");
  }
  ~BareImap() {
    SSL_free(ssl_);
    ::close(fd_);
  }
  std::string command(const std::string& tag, const std::string& text) {
    const std::string line = tag + " " + text + "\r\n";
    if (SSL_write(ssl_, line.data(), static_cast<int>(line.size())) <= 0) std::abort();
    return read_until(tag + " ");
  }

 private:
  // Everything up to and with the first line that begins with `start`.
  std::string read_until(const std::string& start) {
    std::string out;
    char buf[16384];
    for (;;) {
      for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find("\r\n", at);
        if (end == std::string::npos) break;
        if (out.compare(at, start.size(), start) == 0) return out;
        at = end + 2;
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) std::abort();
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

void imap_pair() {
  mail::testing::MailTestServers servers;
  if (servers.error()) {
    std::printf("IMAP pair skipped: %s\n", servers.error()->c_str());
    return;
  }
  ::setenv("SSL_CERT_FILE", servers.cert().c_str(), 1);
  for (int i = 0; i < 20; ++i) {
    servers.deliver("m" + std::to_string(i),
                    "From: Bob <bob@example.com>\r\nTo: ann@example.com\r\nSubject: Report " +
                        std::to_string(i) + "\r\nDate: Mon, 28 Dec 2026 08:00:00 +0000\r\n\r\n" +
                        std::string(2000, 'x') + "\r\n",
                    i % 2 == 0, std::chrono::hours(i + 1));
  }
  mail::SmtpSettings settings;
  settings.host = "127.0.0.1";
  settings.username = mail::testing::MailTestServers::kUser;
  settings.password = mail::testing::MailTestServers::kImapPassword;
  const mail::ImapServer server{"127.0.0.1", servers.imaps_port()};
  mail::ImapSearchRequest request;
  request.limit = 20;
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  request.since = std::chrono::year_month_day(today - std::chrono::days(30));
  auto ours = [&] {
    auto found = mail::run_imap_search(settings, server, request,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(45));
    if (!found || found->messages.size() != 20) std::abort();
    benchmark::DoNotOptimize(found);
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, servers.cert().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const std::string criteria = mail::build_imap_search_criteria(request, true);
  auto base = [&] {
    BareImap session(servers.imaps_port(), ctx);
    session.command("a1", "LOGIN " + mail::quote_imap_string(settings.username) + " " +
                              mail::quote_imap_string(settings.password));
    session.command("a2", R"(ID ("name" "Nuvra" "version" "3"))");
    session.command("a3", R"(EXAMINE "INBOX")");
    const std::string found = session.command("a4", "UID SEARCH " + criteria);
    std::string set;
    const std::size_t line = found.find("* SEARCH");
    for (std::size_t i = line + 8; i < found.size() && found[i] != '\r'; ++i) {
      set += found[i] == ' ' ? ',' : found[i];
    }
    while (!set.empty() && set.front() == ',') set.erase(0, 1);
    const std::string fetched =
        session.command("a5", "UID FETCH " + set + " (UID FLAGS BODY.PEEK[]<0.65536>)");
    session.command("a6", "LOGOUT");
    benchmark::DoNotOptimize(fetched);
  };
  bench_paired::print_ratio("20-message IMAP search vs bare TLS commands",
                            bench_paired::paired_ratio(ours, base, 15));
  SSL_CTX_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  nuvra_bench::BenchDir dir("nuvra-speech-imap-bench");
  const auto set = [&](const char* name, const fs::path& p) { ::setenv(name, p.c_str(), 1); };
  set("NUVRA_DATA_DIR", dir.path() / "data");
  set("NUVRA_WORK_ROOT", dir.path() / "work");
  set("NUVRA_STANDIN_ROOT", dir.path() / "standin");
  set("HOME", dir.path() / "home");
  set("NUVRA_VIDEO_FFPROBE", dir.path() / "no-ffprobe");
  if (!nuvra::wiring::register_all_app_migrations()) std::abort();
  if (!nuvra::domain::company::resolve_project_workspace_root(std::nullopt)) std::abort();
  synthesis_pair(dir.path());
  imap_pair();
  return 0;
}

// The phone link's signed request check: 1,000 signed requests through
// verify_mobile_signed_request against the same work done by hand in the same run (read the
// two link files, SHA-256 of the payload, one Ed25519 verification).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <boost/json.hpp>

#include "bench_dir.h"
#include "domain/nuvra_link/fake_phone.h"
#include "domain/nuvra_link/pairing.h"
#include "domain/nuvra_link/signed_envelope.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace {

namespace link = nuvra::domain::nuvra_link;
constexpr int kRequests = 1000;

// Pairs one phone with one desktop identity. The directory is the first member, so it exists
// before the constructor body points NUVRA_DATA_DIR at it and is destroyed last. The variable has
// to be set before the first link call.
struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-link-bench"};
  link::testing::FakePhone phone{"phone-1"};
  std::string desktop_id;
  Setup() {
    setenv("NUVRA_DATA_DIR", dir.path().c_str(), 1);
    desktop_id = link::load_or_create_desktop_identity()->desktop_id;
    link::PairingCompletionPayload p;
    p.mobile_device_id = phone.device_id();
    p.mobile_label = "Phone";
    p.mobile_public_key = phone.public_key();
    p.mobile_signing_public_key = phone.signing_key();
    p.request_id = "pair";
    p.nonce = "nonce";
    (void)link::register_mobile_device(p, link::PairingInvite{});
  }
  // Signs a batch of requests whose ids differ within and between rounds: round 2, index 7 gives
  // "r2-7". Each expires 600,000 ms, ten minutes, after its issue. The payload and its canonical
  // text must spell the same object.
  std::vector<std::string> bodies(int round) const {
    std::vector<std::string> out;
    for (int i = 0; i < kRequests; ++i) {
      link::testing::FakePhone::EnvelopeParts e;
      e.intent = "chat.thread_list";
      e.desktop_id = desktop_id;
      e.request_id = fmt::format("r{}-{}", round, i);
      e.nonce = "n";
      e.issued_at = nuvra::now_epoch_millis();
      e.expires_at = e.issued_at + 600'000;
      e.payload = boost::json::object{{"limit", 20}};
      e.canonical = R"({"limit":20})";
      out.push_back(boost::json::serialize(phone.envelope(e)));
    }
    return out;
  }
};

// A file that cannot be opened gives an empty string, which the JSON parser then rejects with an
// exception.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// By hand: the same file reads, digest and signature check, without the checks around them.
bool verify_by_hand(const Setup& setup, const std::string& body) {
  auto envelope = boost::json::parse(body).as_object();
  // Parsed for its cost alone, as the desktop id comes from setup; DoNotOptimize below keeps the
  // result from being dropped.
  auto identity = boost::json::parse(slurp(link::desktop_identity_path()));
  auto registry = boost::json::parse(slurp(link::mobile_devices_path()));
  benchmark::DoNotOptimize(identity);
  // Index 0 is enough because Setup registers a single phone.
  const auto key = nuvra::base64url_decode_unpadded(
      registry.at("payload").at("devices").at(0).at("mobileSigningPublicKey").as_string());
  const auto signature = nuvra::base64url_decode_unpadded(envelope.at("signature").as_string());
  // Intent, nonce and payload text repeat the constants in bodies(). A change on one side only
  // alters the message, and the signature no longer matches.
  const std::string message = link::mobile_signed_envelope_message(
      "chat.thread_list", setup.desktop_id, setup.phone.device_id(),
      envelope.at("requestId").as_string(),
      envelope.at("issuedAtMillis").to_number<std::uint64_t>(),
      envelope.at("expiresAtMillis").to_number<std::uint64_t>(), "n", R"({"limit":20})");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so OpenSSL takes no digest here and wants the whole message in
  // one EVP_DigestVerify call.
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
  // 1 means a valid signature; a mismatch gives 0 and other errors may be negative, so a plain
  // truth test would accept those.
  const bool ok =
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), 64,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

void BM_BaselineByHand(benchmark::State& state) {
  Setup setup;
  // Signed once, outside the timing, and reused by all iterations, since the check by hand
  // remembers no request.
  const auto bodies = setup.bodies(0);
  for (auto _ : state) {
    for (const auto& body : bodies) {
      // SkipWithError does not leave the inner loop: the remaining bodies are still checked before
      // the outer loop stops.
      if (!verify_by_hand(setup, body)) state.SkipWithError("by-hand check failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_BaselineByHand)->Unit(benchmark::kMillisecond);

void BM_VerifySignedRequests(benchmark::State& state) {
  Setup setup;
  link::NuvraLinkState link_state;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // link_state lives through all iterations, so each gets request ids it has not seen and fresh
    // issue times. Signing 1,000 envelopes happens while the timer is paused.
    const auto bodies = setup.bodies(round++);
    state.ResumeTiming();
    for (const auto& body : bodies) {
      auto verified = link::verify_mobile_signed_request<link::MobileChatThreadListRequest>(
          link_state, body, "chat.thread_list");
      // The result is a variant, and only this alternative means the request was accepted.
      if (!std::holds_alternative<link::VerifiedMobileRequest<link::MobileChatThreadListRequest>>(
              verified)) {
        state.SkipWithError("a signed request was refused");
      }
    }
  }
  // Three iterations count as 3,000 items, so the rate is in requests a second.
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_VerifySignedRequests)->Unit(benchmark::kMillisecond);

}  // namespace

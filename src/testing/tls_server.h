// A small HTTPS server on 127.0.0.1 (a free port) for tests and benchmarks: a fresh self-signed
// certificate for "localhost" and 127.0.0.1, and to each request on its own connection the
// answer 200 "ok".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace nuvra::testing {

class TlsServer {
 public:
  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const;
  // "https://localhost:<port>/".
  std::string url() const;
  // The certificate as a PEM file: a CA bundle that trusts this server alone.
  const std::filesystem::path& certificate_file() const;
  // Requests answered so far.
  std::size_t answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nuvra::testing

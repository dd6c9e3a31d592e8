// The update download on the outside test channel: a 64 MiB package signed with minisign,
// fetched from a loopback server into the verified package cache, against libcurl writing the
// same package to a file and the same signature check run on its bytes by hand.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "../tests/app_update/release_server.h"
#include "bench_dir.h"
#include "commands/app_update/update_signature.h"
#include "desktop_process.h"
#include "paired.h"
#include "testing/fake_oauth_server.h"
#include "utils/hash.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::size_t kPackageBytes = 64u << 20;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// fwrite counts items while libcurl expects bytes, hence the multiplication. A short write returns
// less than was offered, which makes libcurl stop with an error, and by_hand then aborts.
std::size_t to_file(char* data, std::size_t size, std::size_t n, void* file) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(file)) * size;
}

}  // namespace

int main(int argc, char** argv) {
  static nuvra_bench::BenchDir dir("nuvra-app-update-bench");
  // The environment is laid down before the desktop process is created further on, as a child
  // process normally receives its environment when it starts.
  setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  setenv("NUVRA_STANDIN_ROOT", (dir.path() / "standin").c_str(), 1);
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  setenv("NUVRA_LOG", "off", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // Both spellings are cleared because programs differ in which one they read. A proxy left set
  // could come between the clients and the loopback servers.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  // Checked before the package is made and signed, so a run that stops here does not pay for
  // either.
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;

  std::string package(kPackageBytes, '\0');
  // Fills the package with varied bytes that are the same on every run: index 1 gives 2654435761
  // >> 13 = 324027, whose low byte is 187. The first two bytes are then replaced by MZ, the mark a
  // Windows executable begins with.
  for (std::size_t i = 0; i < package.size(); ++i) {
    package[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  package[0] = 'M';
  package[1] = 'Z';
  const fs::path keys = dir.path() / "keys";
  fs::create_directories(keys);
  { std::ofstream(keys / "p.bin", std::ios::binary) << package; }
  // A fresh key pair without a password, so that nothing prompts, then a signature over p.bin. The
  // && skips signing when key generation fails, and the quotes allow for spaces in the folder's
  // path. The stream that wrote p.bin is already closed, so minisign sees the whole file.
  const std::string sign = "minisign -G -W -f -p '" + (keys / "k.pub").string() + "' -s '" +
                           (keys / "k.key").string() + "' >/dev/null 2>&1 && minisign -S -s '" +
                           (keys / "k.key").string() + "' -m '" + (keys / "p.bin").string() +
                           "' -x '" + (keys / "p.sig").string() + "' >/dev/null 2>&1";
  if (std::system(sign.c_str()) != 0) std::abort();
  // The whole text of each file is encoded, comment lines included, not just the key or signature
  // line. The check by hand gets the same two strings as the desktop side.
  const std::string public_key = nuvra::base64_encode(read_all(keys / "k.pub"));
  const std::string signature = nuvra::base64_encode(read_all(keys / "p.sig"));
  setenv("NUVRA_UPDATER_PUBKEY", public_key.c_str(), 1);

  // One server holds the package, the other the release description that points to it. Both must
  // be up before the first call.
  nuvra::testing::ReleaseServer packages(package);
  nuvra::testing::FakeOAuthServer releases;
  setenv("NUVRA_ENDPOINT_UPDATE_GLOBAL", releases.origin().c_str(), 1);
  setenv("NUVRA_ENDPOINT_UPDATE_CN", releases.origin().c_str(), 1);
  setenv("NUVRA_ENDPOINT_NUVRA_CLOUD", releases.origin().c_str(), 1);
  int release = 0;
  // Every call offers a newer release of the same bytes, so each one downloads afresh.
  auto publish_next = [&] {
    // Raised before the route is set, so the first offer is 3.0.1 and the next 3.0.2, while the
    // url and signature stay the same.
    ++release;
    releases.route("/desktop/update/latest.json",
                   {200, "application/json",
                    bj::serialize(bj::object{
                        {"version", "3.0." + std::to_string(release)},
                        {"platforms",
                         bj::object{{"windows-x86_64", bj::object{{"url", packages.url()},
                                                                  {"signature", signature}}}}}})});
  };

  nuvra_bench::DesktopProcess desktop(dir.path(), NUVRA_DESKTOP_PATH);
  // The new version has to be published before the call, or the desktop would be offered the
  // release it already has. Any phase other than "downloaded" aborts, so a refused or partial
  // update cannot count as a fast one.
  auto ours = [&] {
    publish_next();
    auto state = desktop.call("download_app_self_update", bj::object{});
    if (!state || state->at("download").at("phase") != "downloaded") std::abort();
  };
  const std::string by_hand_file = (dir.path() / "by-hand.bin").string();
  auto by_hand = [&] {
    std::FILE* out = std::fopen(by_hand_file.c_str(), "wb");
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, packages.url().c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    // Closing flushes what stdio still buffers. Read before this, the file could lack its last
    // bytes and the signature check would fail.
    std::fclose(out);
    if (code != CURLE_OK) std::abort();
    // The bytes are read back from the file and not kept from the transfer, so the baseline
    // includes a write and a read of the package.
    const std::string bytes = read_all(by_hand_file);
    if (!nuvra::commands::app_update::verify_update_signature(bytes, signature, public_key)) {
      std::abort();
    }
  };
  bench_paired::print_ratio(
      "download_app_self_update of a 64 MiB signed package into the verified cache vs libcurl "
      "to a file and the same minisign check by hand",
      // Near a second a side: one call of each a round.
      bench_paired::paired_ratio_each(
          ours, by_hand, [] {}, 9));
  return 0;
}

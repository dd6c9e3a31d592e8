// A stand-in NuvraWorkBarNative for the desktop's tests: it writes the variables it was given
// and every command line to FAKE_WORK_BAR_LOG, answers "ok", and ends on "quit" unless
// FAKE_WORK_BAR_MODE is "ignore-quit"; with "die" it ends at once with 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// An unset variable reads as "<unset>", so the log tells it from one set to empty, and an unset
// mode matches none of the modes compared below.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

// Opens, appends and closes for each line, so a line can be read from the file while the process
// still runs; the leading pid tells several instances apart.
void log_line(const std::string& line) {
  const char* path = std::getenv("FAKE_WORK_BAR_LOG");
  if (path == nullptr) return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::fprintf(f, "%d %s\n", static_cast<int>(::getpid()), line.c_str());
  std::fclose(f);
}

}  // namespace

int main() {
  const std::string mode = env("FAKE_WORK_BAR_MODE");
  log_line("start STARTED_BY=" + env("NUVRA_WORK_BAR_STARTED_BY_NUVRA"));
  log_line("var BRIDGE_URL=" + env("NUVRA_WORK_BAR_BRIDGE_URL"));
  log_line("var BRIDGE_DESCRIPTOR=" + env("NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR"));
  log_line("var IPC_ADDR=" + env("NUVRA_WORK_BAR_IPC_ADDR"));
  log_line("var DESKTOP_EXE=" + env("NUVRA_WORK_BAR_DESKTOP_EXE"));
  // Comes after the variables are logged, so they can be checked in this mode too.
  if (mode == "die") return 1;
  const std::string addr = env("NUVRA_WORK_BAR_IPC_ADDR");
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return 2;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
    log_line(std::string("listen failed ") + std::strerror(errno));
    return 3;
  }
  // Written only once listen succeeded, so from this line on a client can connect.
  log_line("listening");
  for (;;) {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    // One command per connection, ended by a newline or by the client closing its side.
    std::string line;
    char c;
    while (::read(client, &c, 1) == 1 && c != '\n') line += c;
    log_line("command " + line);
    const char* reply = mode == "json" ? "{\"ok\":true}\n" : "ok\n";
    (void)::write(client, reply, std::strlen(reply));
    ::close(client);
    // The reply is already sent here, so the sender of "quit" gets its answer before the exit. The
    // match is on exact text, without a space after the colon.
    if (line.find("\"command\":\"quit\"") != std::string::npos && mode != "ignore-quit") {
      log_line("quit");
      return 0;
    }
  }
}

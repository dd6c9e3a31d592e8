// SQL Server sessions through FreeTDS' DB-Library. It reads a connection's address,
// encryption and trust roots only from a configuration file, so each connect writes a section
// of its own into one private file of the process and removes it once the connect is done.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sybdb.h>
#include <sybfront.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/connectors/database/database_errors.h"
#include "domain/connectors/database/database_session.h"
#include "domain/connectors/database/sqlserver_rows.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Opens SQL Server sessions and runs batches on them under a deadline. Opening probes the
// addresses, writes a configuration section, signs in, compares the peer with what was dialled,
// refuses an account that can write and begins a transaction; only then does the caller get the
// session. Each run() hangs a Watch on the connection and a Call on the thread, because DB-Library
// reports time-outs and errors through process-wide handlers that find the running call by these
// two routes. Rows come back as texts or as typed values for a collector.
Error deadline_error() { return Error(std::string(kDeadlineReached)); }

// What DB-Library reported during one call on this thread; its handlers are process-wide.
struct Reports {
  // The handlers keep the first server error and the first client error; later ones do not
  // overwrite them.
  std::optional<SqlServerClientError> server;
  std::optional<int> client_number;
  std::string client_text;
  bool tls = false;
  bool timed_out = false;
};
// The innermost active Call's reports, or null when there is none, in which case the handlers drop
// what they hear. Being per thread, it keeps connections on different threads from mixing their
// errors.
thread_local Reports* current_reports = nullptr;

// The running call's deadline, reached through the DBPROCESS. With `ask_first` the server is
// asked to stop the statement at the deadline before the connection is dropped.
struct Watch {
  Deadline deadline;
  bool ask_first = true;
  // Set once the server has been asked to stop, so later ticks wait for the answer and do not ask
  // again.
  bool asked = false;
  // Stays set after the call, so a later run() on the dropped connection can still name the
  // deadline as the cause.
  bool deadline_hit = false;
};

// Judges by words in the message, whatever their case, so "SSL handshake failed" counts.
bool mentions_tls(std::string_view text) {
  const std::string lower = ascii_lowercase(text);
  return lower.find("tls") != std::string::npos || lower.find("ssl") != std::string::npos ||
         lower.find("certificate") != std::string::npos;
}

// The return value decides what the waiting call does: INT_CONTINUE waits for another time-out
// period, INT_TIMEOUT cancels the statement but keeps the connection, and INT_CANCEL gives up. The
// first two are meant for time-outs only, so other errors return INT_CANCEL.
int on_client_error(DBPROCESS* dbproc, int, int number, int, char* text, char* os_text) {
  if (number == SYBETIME) {
    // Statements are checked against their own deadline every second: the process-wide
    // time-out is one second.
    if (dbproc != nullptr) {
      // The user data is set only while run() is active. A time-out at any other moment, such as
      // during sign-in, falls through to the plain flag below.
      if (auto* watch = reinterpret_cast<Watch*>(dbgetuserdata(dbproc))) {
        const auto now = Clock::now();
        // With 3.5 s to go, the ticks at about 1, 2 and 3 s continue and the one at 4 s is the
        // first to see the deadline, so a statement can overrun by about a second.
        if (now < watch->deadline) return INT_CONTINUE;
        watch->deadline_hit = true;
        // First ask the server to stop; a server that does not acknowledge within 5 s loses
        // the connection, which ends the statement with it.
        if (!watch->ask_first) return INT_CANCEL;
        // For a deadline at 10 s, the first tick after it asks the server to stop, ticks before 15
        // s keep waiting, and the first one from 15 s on drops the connection.
        if (!watch->asked) {
          watch->asked = true;
          return INT_TIMEOUT;
        }
        if (now < watch->deadline + std::chrono::seconds(5)) return INT_CONTINUE;
        return INT_CANCEL;
      }
    }
    // open_sqlserver_session reads this flag to tell a slow sign-in from a refused one.
    if (current_reports != nullptr) current_reports->timed_out = true;
    return INT_CANCEL;
  }
  if (current_reports != nullptr) {
    Reports& r = *current_reports;
    const std::string detail =
        fmt::format("{}{}{}", text != nullptr ? text : "",
                    os_text != nullptr && *os_text ? ": " : "", os_text != nullptr ? os_text : "");
    // Checked for each report and not just the first, so a TLS hint in a later message still
    // decides the kind of error.
    if (mentions_tls(detail)) r.tls = true;
    if (!r.client_number) {
      r.client_number = number;
      r.client_text = detail;
    }
  }
  return INT_CANCEL;
}

int on_server_message(DBPROCESS*, DBINT number, int, int severity, char* text, char*, char*, int) {
  // Severity 10 and below are information ("Changed database context to ...").
  if (current_reports != nullptr && severity > 10 && !current_reports->server) {
    // Together with the test above, the first real error wins over those that follow it.
    current_reports->server =
        SqlServerClientError{SqlServerErrorKind::kServer, static_cast<int>(number),
                             text != nullptr ? std::string(text) : std::string()};
  }
  return 0;
}

// Collects the reports of one call and turns them into the error text.
class Call {
 public:
  // The earlier pointer is kept so that calls can nest: an inner Call collects its own reports and
  // then hands the thread back. It must end on the thread that made it, in reverse order. Copying
  // is ruled out because the thread's pointer leads to this very object's reports.
  Call() : previous_(current_reports) { current_reports = &reports_; }
  ~Call() { current_reports = previous_; }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const Reports& reports() const { return reports_; }

  // `encrypted`: the connect asked for encryption. DB-Library words a refused or failed TLS
  // negotiation as a bare "connection failed", with no I/O error before it.
  Error error(bool encrypted = false) const {
    // The server's own error is the most exact, so it goes before anything DB-Library said. After
    // it come TLS hints, then a bare connection failure on an encrypted connect, then the error
    // number.
    if (reports_.server) return Error(map_sqlserver_error(*reports_.server));
    SqlServerClientError e{SqlServerErrorKind::kOther, 0, reports_.client_text};
    if (reports_.tls) {
      e.kind = SqlServerErrorKind::kTls;
    } else if (encrypted && reports_.client_number == SYBEFCON) {
      e = {SqlServerErrorKind::kTls, 0, "the server and Nuvra could not set up encryption"};
    } else if (reports_.client_number) {
      // These numbers stand for a connection that could not be made or has broken. The rest keep
      // kOther together with DB-Library's own text.
      switch (*reports_.client_number) {
        case SYBECONN:
        case SYBEFCON:
        case SYBEREAD:
        case SYBEWRIT:
        case SYBESEOF:
        case SYBECLOS:
          e.kind = SqlServerErrorKind::kIo;
          break;
        default:
          break;
      }
    }
    return Error(map_sqlserver_error(e));
  }

 private:
  Reports reports_;
  Reports* previous_;
};

// The process's one configuration file and the sections of the connects in progress. It is
// rewritten whole and renamed into place, so a connect always reads a complete file.
class ClientConfig {
 public:
  // The local static runs the set-up once, at the first use, even when several threads arrive
  // together.
  static ClientConfig& get() {
    static ClientConfig config;
    return config;
  }

  // False when dbinit or the folder failed. Callers test it before they add a section.
  bool ready() const { return ready_; }
  const fs::path& folder() const { return folder_; }

  // The counter only grows, so a name is not used twice in a process: nuvra_1, nuvra_2 and so on.
  // Writing under the same lock keeps an older state of the sections from replacing a newer one on
  // disk.
  std::string add(std::string body) {
    std::lock_guard lock(mutex_);
    const std::string name = fmt::format("nuvra_{}", ++next_);
    sections_[name] = std::move(body);
    write();
    return name;
  }

  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    sections_.erase(name);
    write();
  }

  // The login time-out is process-wide in DB-Library; it changes only in tests.
  void set_login_seconds(int seconds) {
    std::lock_guard lock(mutex_);
    // The initial -1 differs from every value passed, as the caller sends at least 1, so the first
    // connect sets the time-out. After that the library is called only on a change.
    if (seconds != login_seconds_) {
      login_seconds_ = seconds;
      dbsetlogintime(seconds);
    }
  }

 private:
  // The order counts: the library is initialised before its handlers are set, and the file is
  // written before DB-Library is pointed at it. ready_ comes last, so an early return leaves it
  // false.
  ClientConfig() {
    if (dbinit() == FAIL) return;
    dberrhandle(on_client_error);
    dbmsghandle(on_server_message);
    // Makes DB-Library call on_client_error about once a second while it waits, and this is the
    // clock the statement deadlines run on.
    dbsettime(1);
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "nuvra-freetds-XXXXXX").string();
    // mkdtemp makes the folder accessible to the current user only, which keeps the configuration
    // and trust files private to that user.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    path_ = folder_ / "freetds.conf";
    write();
    dbsetifile(const_cast<char*>(path_.c_str()));
    ready_ = true;
  }
  ~ClientConfig() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  void write() {
    if (path_.empty()) return;
    std::string text;
    for (const auto& [name, body] : sections_) text += "[" + name + "]\n" + body;
    // The temporary file lies in the same folder because a rename replaces its target in one step
    // only within a file system. The inner block closes the stream, and so flushes it, before the
    // rename.
    const fs::path temporary = path_.string() + ".new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
    }
    std::error_code ec;
    fs::rename(temporary, path_, ec);
  }

  // Guards the sections, the counter, the login time-out and the rewriting of the file.
  std::mutex mutex_;
  fs::path folder_;
  fs::path path_;
  std::map<std::string, std::string> sections_;
  std::uint64_t next_ = 0;
  int login_seconds_ = -1;
  bool ready_ = false;
};

// One connect's section, removed when the connect is done with it.
struct ConfigSection {
  std::string name;
  fs::path bundle;
  // Runs on each way out of open_sqlserver_session. Both members stay empty until there is
  // something to remove, so an early return skips what was not made.
  ~ConfigSection() {
    if (!name.empty()) ClientConfig::get().remove(name);
    std::error_code ec;
    if (!bundle.empty()) fs::remove(bundle, ec);
  }
};

// The TCP step: the first of the target's addresses that accepts within the limit.
Result<const DatabaseAddress*> reach_address(const DatabaseTarget& target, Deadline step) {
  bool timed_out = false;
  for (const DatabaseAddress& address : target.addresses) {
    const int fd =
        ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0;
    // A non-blocking connect usually answers EINPROGRESS and finishes later. Any other error ends
    // this address at once and the loop tries the next.
    if (!connected && errno == EINPROGRESS) {
      for (;;) {
        // Worked out anew on each turn, so an interrupted poll does not lengthen the limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(step - Clock::now()).count();
        if (left <= 0) {
          timed_out = true;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // When poll runs out of time the loop goes round once more, so timed_out is set in one
        // place only.
        if (ready <= 0) continue;
        // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for connected,
        // otherwise an error such as ECONNREFUSED.
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        break;
      }
    }
    ::close(fd);
    // The socket was only a probe; it is closed, and DB-Library opens its own connection
    // afterwards. The pointer leads into target.addresses, so the target must outlive it.
    if (connected) return &address;
    // All addresses share one limit, so once it has passed no further one is tried.
    if (timed_out) break;
  }
  if (timed_out) return fail(database_error("database_timeout", kNoAnswer));
  return fail(database_error("database_unreachable",
                             "Could not reach the database. Check the server, port and network "
                             "(VPN)."));
}

// The peer DB-Library ended up talking to: another one than dialled means the server sent it
// elsewhere (Azure SQL's redirect), which bypasses the address checks.
bool redirected(DBPROCESS* dbproc, const std::optional<DatabaseAddress>& dialled,
                std::uint16_t port) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(dbiordesc(dbproc), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return false;
  }
  DatabaseAddress seen;
  seen.storage = peer;
  seen.length = length;
  std::uint16_t seen_port = 0;
  if (peer.ss_family == AF_INET) {
    seen_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  } else if (peer.ss_family == AF_INET6) {
    seen_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  }
  // This also covers a connect by name, where the client resolved the name itself and may have
  // reached another address than the probe did.
  if (seen_port != port || is_forbidden_database_address(seen)) return true;
  // After a connect by name there is no single dialled address to compare with, so the test above
  // is all there is.
  if (!dialled) return false;
  // Compares the bare IP bytes and leaves out the port, which was tested above. The view points
  // into the argument, which must stay alive while it is used.
  const auto bytes = [](const sockaddr_storage& s) -> std::string_view {
    if (s.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(s).sin_addr;
      return {reinterpret_cast<const char*>(&a), sizeof a};
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s).sin6_addr;
    return {reinterpret_cast<const char*>(&a), sizeof a};
  };
  // The family is compared first because bytes() reads anything that is not IPv4 as IPv6.
  return peer.ss_family != dialled->storage.ss_family || bytes(peer) != bytes(dialled->storage);
}

// For example, it's becomes N'it''s'.
std::string tsql_text_literal(std::string_view text) {
  std::string out = "N'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The statement as one batch: without parameters as it is, with them through sp_executesql,
// each value a typed literal (texts in N'' with their quotes doubled, the only escape T-SQL
// strings have), so no value is ever read as SQL.
Result<std::string> batch_text(std::string_view sql, const std::vector<DatabaseParam>& params) {
  // dbcmd takes a C string and would stop at the NUL, so the server would get only the front part
  // of the statement.
  if (sql.find('\0') != std::string_view::npos) {
    return fail(database_error("database_statement_rejected",
                               "The query could not be read: it holds a NUL character."));
  }
  if (params.empty()) return std::string(sql);
  std::string declarations;
  std::string values;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::size_t n = i + 1;
    const auto [type, value] = std::visit(
        [](const auto& p) -> std::pair<std::string, std::string> {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, DatabaseParamNull>) {
            // A null has no type of its own, but sp_executesql needs one declared for each
            // parameter.
            return {"nvarchar(max)", "NULL"};
          } else if constexpr (std::is_same_v<T, bool>) {
            return {"bit", p ? "1" : "0"};
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return {"bigint", std::to_string(p)};
          } else if constexpr (std::is_same_v<T, double>) {
            // The exponent makes T-SQL read the literal as a float and not as a decimal, and 18
            // significant digits are enough to get the same double back. 0.5 becomes
            // 5.00000000000000000e-01.
            return {"float", fmt::format("{:.17e}", p)};
          } else {
            return {"nvarchar(max)", tsql_text_literal(p)};
          }
        },
        params[i]);
    // Parameter texts end up in the same C string as the statement, so the NUL rule holds for them
    // as well. The message counts from 1, like the @P names.
    if (const auto* text = std::get_if<std::string>(&params[i]);
        text && text->find('\0') != std::string::npos) {
      return fail(database_error("database_params_invalid",
                                 fmt::format("Parameter {} holds a NUL character.", n)));
    }
    declarations += fmt::format("{}@P{} {}", i > 0 ? ", " : "", n, type);
    values += fmt::format(", @P{} = {}", n, value);
  }
  // "SELECT @P1" with the integer 7 gives EXEC sp_executesql N'SELECT @P1', N'@P1 bigint', @P1 =
  // 7. The statement and the declarations are string literals themselves, so their quotes are
  // doubled too.
  return fmt::format("EXEC sp_executesql {}, {}{}", tsql_text_literal(sql),
                     tsql_text_literal(declarations), values);
}

std::string two_digits(int n) { return fmt::format("{:02}", n); }

// Date and time values as ISO text: "2024-01-31", "13:45:00.5", "2024-01-31 13:45:00.5".
std::string date_text(DBPROCESS* dbproc, int type, const BYTE* data) {
  DBDATEREC2 d{};
  // The empty text on failure makes cell_value report the cell as unsupported.
  if (dbanydatecrack(dbproc, &d, type, data) == FAIL) return {};
  // DB-Library counts months from 0 but days from 1, so only the month is raised by one.
  const std::string date =
      fmt::format("{:04}-{}-{}", d.dateyear, two_digits(d.datemonth + 1), two_digits(d.datedmonth));
  std::string time = fmt::format("{}:{}:{}", two_digits(d.datehour), two_digits(d.dateminute),
                                 two_digits(d.datesecond));
  if (d.datensecond > 0) {
    // Padding to nine digits comes before the zeros are cut: 500000000 ns gives ".5", and 7000000
    // ns is first "007000000" and then ".007".
    std::string fraction = fmt::format("{:09}", d.datensecond);
    while (fraction.ends_with('0')) fraction.pop_back();
    time += "." + fraction;
  }
  if (type == SYBMSDATE) return date;
  if (type == SYBMSTIME) return time;
  std::string out = date + " " + time;
  if (type == SYBMSDATETIMEOFFSET) {
    // The sign is taken off before dividing, so -330 minutes gives "-05:30" without a second minus
    // in the minutes.
    const int minutes = d.datetzone;
    out += fmt::format("{}{}:{}", minutes < 0 ? '-' : '+', two_digits(std::abs(minutes) / 60),
                       two_digits(std::abs(minutes) % 60));
  }
  return out;
}

bool is_date_type(int type) {
  return type == SYBDATETIME || type == SYBDATETIME4 || type == SYBDATETIMN || type == SYBMSDATE ||
         type == SYBMSTIME || type == SYBMSDATETIME2 || type == SYBMSDATETIMEOFFSET;
}

// The wire code of xml columns, which DB-Library's header does not name.
constexpr int kXmlType = 241;

// Texts of these types arrive as UTF-8 because the configuration section sets that client
// character set.
bool is_text_type(int type) {
  return type == SYBCHAR || type == SYBVARCHAR || type == SYBTEXT || type == SYBNTEXT ||
         type == SYBNVARCHAR || type == kXmlType;
}

bool is_binary_type(int type) {
  return type == SYBBINARY || type == SYBVARBINARY || type == SYBIMAGE;
}

// Gives nothing for a type that is not an integer, which tells the caller to try the next kind.
// The data must not be null. memcpy is used because the bytes in the row buffer need not be
// aligned for the integer type.
std::optional<std::int64_t> integer_of(int type, const BYTE* data, DBINT length) {
  switch (type) {
    case SYBINT1:
      // The one-byte integer is unsigned, so it ranges from 0 to 255.
      return static_cast<std::int64_t>(*data);
    case SYBINT2: {
      std::int16_t v;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    case SYBINT4: {
      std::int32_t v;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    case SYBINT8: {
      std::int64_t v;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    case SYBINTN:
      // The nullable integer type comes in several widths, and the cell's length tells which one
      // to read.
      if (length == 1) return integer_of(SYBINT1, data, length);
      if (length == 2) return integer_of(SYBINT2, data, length);
      if (length == 4) return integer_of(SYBINT4, data, length);
      if (length == 8) return integer_of(SYBINT8, data, length);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The value as DB-Library converts it to text (numbers, money, identifiers).
std::optional<std::string> converted_text(DBPROCESS* dbproc, int type, const BYTE* data,
                                          DBINT length) {
  // Leaves room for text longer than the binary value: 8 bytes give 88, so the minimum of 128
  // applies, while 100 bytes give 364.
  std::string out(std::max<DBINT>(length * 3 + 64, 128), '\0');
  const DBINT written =
      dbconvert(dbproc, type, data, length, SYBCHAR, reinterpret_cast<BYTE*>(out.data()),
                static_cast<DBINT>(out.size()));
  if (written < 0) return std::nullopt;
  // Cut to what was written, then trimmed, so blanks around the converted text do not become part
  // of the value.
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(written), out.size()));
  return std::string(trim(out));
}

std::string column_type_name(int type) {
  const char* name = dbprtype(type);
  return ascii_lowercase(name != nullptr ? name : "");
}

// Each result column's name and the TDS type the server declared for it: dbcoltype folds
// several wire types into one (nvarchar and varchar both read as char), so the server's own type
// comes from the column information (dbtablecolinfo; dbcolinfo leaves it out).
std::vector<DatabaseColumn> describe_sql_server_columns(DBPROCESS* dbproc) {
  std::vector<DatabaseColumn> columns;
  for (int k = 1; k <= dbnumcols(dbproc); ++k) {
    const char* name = dbcolname(dbproc, k);
    DBCOL2 info{};
    // Tells the library that the larger DBCOL2 was passed behind the DBCOL pointer, so it must be
    // set before the call.
    info.SizeOfStruct = sizeof(info);
    std::string type;
    if (dbtablecolinfo(dbproc, k, reinterpret_cast<DBCOL*>(&info)) == SUCCEED) {
      type = sql_server_type_name(info.ServerType, info.ServerMaxLength);
    }
    // Falls back to DB-Library's own type name when the column information is not available or its
    // type byte has no name here.
    if (type.empty()) type = column_type_name(dbcoltype(dbproc, k));
    columns.push_back(DatabaseColumn{utf8_lossy(name != nullptr ? name : ""), std::move(type)});
  }
  return columns;
}

DatabaseValue cell_value(DBPROCESS* dbproc, int column) {
  const BYTE* data = dbdata(dbproc, column);
  const DBINT length = dbdatlen(dbproc, column);
  const int type = dbcoltype(dbproc, column);
  // DB-Library gives a null pointer for an SQL NULL. This test must stay ahead of the code below,
  // which reads through data.
  if (data == nullptr) return {DatabaseNull{}};
  const std::string_view bytes(reinterpret_cast<const char*>(data),
                               static_cast<std::size_t>(std::max<DBINT>(length, 0)));
  if (auto n = integer_of(type, data, length)) return {*n};
  if (type == SYBBIT || type == SYBBITN) return {*data != 0};
  if (type == SYBFLT8 || (type == SYBFLTN && length == 8)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    return {d};
  }
  if (type == SYBREAL || (type == SYBFLTN && length == 4)) {
    float f;
    std::memcpy(&f, data, sizeof f);
    return {static_cast<double>(f)};
  }
  if (is_text_type(type)) {
    // Text that is not valid UTF-8 is passed on as bytes, so nothing in it is replaced or lost.
    if (!is_valid_utf8(bytes)) return {DatabaseBytes{std::string(bytes)}};
    return {std::string(bytes)};
  }
  if (is_binary_type(type)) return {DatabaseBytes{std::string(bytes)}};
  if (is_date_type(type)) {
    // An empty result means the date could not be split into its parts; it falls through to the
    // unsupported value at the end.
    std::string text = date_text(dbproc, type, data);
    if (!text.empty()) return {std::move(text)};
  } else if (auto text = converted_text(dbproc, type, data, length)) {
    return {std::move(*text)};
  }
  return {DatabaseUnsupported{column_type_name(type)}};
}

// The text counterpart of cell_value: bits become "1" or "0", and text and binary cells keep their
// bytes without a UTF-8 check. Floats have no branch of their own and go through DB-Library's
// conversion.
std::optional<std::string> cell_text(DBPROCESS* dbproc, int column) {
  const BYTE* data = dbdata(dbproc, column);
  if (data == nullptr) return std::nullopt;
  const DBINT length = dbdatlen(dbproc, column);
  const int type = dbcoltype(dbproc, column);
  if (is_text_type(type) || is_binary_type(type)) {
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(std::max<DBINT>(length, 0)));
  }
  if (auto n = integer_of(type, data, length)) return std::to_string(*n);
  if (type == SYBBIT || type == SYBBITN) return std::string(*data != 0 ? "1" : "0");
  if (is_date_type(type)) return date_text(dbproc, type, data);
  return converted_text(dbproc, type, data, length);
}

// The account check: 1 when the login can change anything, built from these constants only.
constexpr std::string_view kChangePermissions[] = {
    "INSERT",          "UPDATE",         "DELETE",           "ALTER",          "EXECUTE",
    "CONTROL",         "TAKE OWNERSHIP", "CREATE TABLE",     "CREATE VIEW",    "CREATE PROCEDURE",
    "CREATE FUNCTION", "CREATE SCHEMA",  "ALTER ANY SCHEMA", "ALTER ANY USER", "ALTER ANY ROLE"};

// The permission list goes in twice. The first use covers rights on the whole database; the second
// looks through single grants held by the user or one of its roles, which also finds a right on
// just one table. The states G and W mean granted and granted with the right to pass it on.
std::string account_check_statement() {
  std::string list;
  for (std::string_view p : kChangePermissions) {
    list += fmt::format("{}'{}'", list.empty() ? "" : ", ", p);
  }
  return fmt::format(
      "SELECT CASE WHEN IS_SRVROLEMEMBER('sysadmin') = 1 OR IS_MEMBER('db_owner') = 1 OR "
      "IS_MEMBER('db_datawriter') = 1 OR IS_MEMBER('db_ddladmin') = 1 OR EXISTS (SELECT 1 FROM "
      "fn_my_permissions(NULL, 'SERVER') WHERE permission_name IN ('CONTROL SERVER', 'ALTER ANY "
      "DATABASE')) OR EXISTS (SELECT 1 FROM fn_my_permissions(NULL, 'DATABASE') WHERE "
      "permission_name IN ({0})) OR EXISTS (SELECT 1 FROM sys.database_permissions p JOIN "
      "sys.user_token t ON t.principal_id = p.grantee_principal_id WHERE p.state IN ('G', 'W') "
      "AND p.permission_name IN ({0})) THEN 1 ELSE 0 END",
      list);
}

class SqlServerSession final : public DatabaseSession {
 public:
  // Takes over dbproc, which close() releases and the destructor passes on to close(). The
  // deadline given here covers run_query and query_texts, while close() sets a limit of its own.
  SqlServerSession(DBPROCESS* dbproc, Deadline deadline) : dbproc_(dbproc), deadline_(deadline) {}
  ~SqlServerSession() override { close(); }

  // Runs the batch and reads its first result set: `on_columns` once, then `on_row` for each
  // row until it returns false. The rest of the answer is dropped.
  template <typename OnColumns, typename OnRow>
  Status run(std::string_view sql, const std::vector<DatabaseParam>& params, Deadline deadline,
             bool cancel_first, OnColumns on_columns, OnRow on_row) {
    // Must come before watch_ is replaced below, because it reads the deadline mark of the
    // previous call.
    if (dbproc_ == nullptr || DBDEAD(dbproc_)) {
      // The connection was dropped: at a past deadline, or by the server or the network.
      if (watch_.deadline_hit) return std::unexpected(deadline_error());
      return fail(map_sqlserver_error({SqlServerErrorKind::kIo, 0, ""}));
    }
    // With no time left nothing is sent, so the connection stays usable.
    if (Clock::now() >= deadline) return std::unexpected(deadline_error());
    NUVRA_TRY_LET(std::string text, batch_text(sql, params));
    Call call;
    // A fresh Watch clears the marks of the last call. The handler reaches it through the pointer
    // set next, which leads into this session.
    watch_ = Watch{deadline, cancel_first};
    dbsetuserdata(dbproc_, reinterpret_cast<BYTE*>(&watch_));
    // Takes the pointer away on each way out, so a time-out after the call cannot act on an old
    // deadline.
    struct Unwatch {
      DBPROCESS* p;
      ~Unwatch() { dbsetuserdata(p, nullptr); }
    } unwatch{dbproc_};
    const auto failed = [&]() -> Error {
      // A cancelled or dropped statement leaves an error of its own, so the deadline is looked at
      // first and named as the cause.
      if (watch_.deadline_hit) return deadline_error();
      return call.error();
    };
    if (dbcmd(dbproc_, text.c_str()) == FAIL || dbsqlexec(dbproc_) == FAIL) {
      return std::unexpected(failed());
    }
    bool read = false;
    RETCODE rc;
    // The results are stepped through to the end even after the first set was read. This frees the
    // connection for the next batch and brings out errors of later statements.
    while ((rc = dbresults(dbproc_)) != NO_MORE_RESULTS) {
      if (rc == FAIL) return std::unexpected(failed());
      // Statements such as SET or BEGIN TRANSACTION return no columns, so they do not count as the
      // first result set.
      if (dbnumcols(dbproc_) == 0) continue;
      if (read) {
        // Drops the rows of this result set only, so the ones after it are still checked for
        // errors.
        dbcanquery(dbproc_);
        continue;
      }
      read = true;
      on_columns();
      STATUS row;
      while ((row = dbnextrow(dbproc_)) != NO_MORE_ROWS) {
        if (row == FAIL) return std::unexpected(failed());
        // Rows of a COMPUTE clause carry another status and are left out.
        if (row != REG_ROW) continue;
        if (!on_row()) {
          // Enough rows: the rest of the answer is not read.
          dbcancel(dbproc_);
          return {};
        }
      }
    }
    // A server error that failed no call (a later statement of the batch).
    if (call.reports().server) return std::unexpected(call.error());
    return {};
  }

  Result<std::vector<DatabaseTableEntry>> list_tables() override {
    // Only user tables and views the account may SELECT from are listed. QUOTENAME keeps a name
    // with a dot or bracket in one piece for the permission test. The column order is the one
    // read_sqlserver_table_row expects.
    NUVRA_TRY_LET(
        std::vector<TextRow> rows,
        query_texts(
            "SELECT TOP 5001 s.name, o.name, RTRIM(o.type), CAST(ep.value AS nvarchar(4000)) FROM "
            "sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id LEFT JOIN "
            "sys.extended_properties ep ON ep.class = 1 AND ep.major_id = o.object_id AND "
            "ep.minor_id = 0 AND ep.name = 'MS_Description' WHERE o.type IN ('U', 'V') AND "
            "o.is_ms_shipped = 0 AND HAS_PERMS_BY_NAME(QUOTENAME(s.name) + '.' + "
            "QUOTENAME(o.name), 'OBJECT', 'SELECT') = 1 ORDER BY s.name, o.name",
            {}));
    return read_table_rows(rows, read_sqlserver_table_row);
  }

  Result<std::vector<TextRow>> query_texts(std::string_view sql,
                                           const std::vector<std::string>& params) override {
    // Each text becomes a string parameter, which batch_text declares as nvarchar(max).
    std::vector<DatabaseParam> values(params.begin(), params.end());
    return run_sqlserver_query(sql, values, deadline_);
  }

  // The rows of the statement's first result set as texts.
  Result<std::vector<TextRow>> run_sqlserver_query(std::string_view sql,
                                                   const std::vector<DatabaseParam>& params,
                                                   Deadline deadline, bool cancel_first = true) {
    std::vector<TextRow> rows;
    NUVRA_TRY(run(
        sql, params, deadline, cancel_first, [] {},
        [&] {
          TextRow row;
          for (int k = 1; k <= dbnumcols(dbproc_); ++k) row.push_back(cell_text(dbproc_, k));
          rows.push_back(std::move(row));
          return true;
        }));
    return rows;
  }

  Status run_query(std::string_view sql, const bj::array& params,
                   DatabaseRowCollector& rows) override {
    // Kept outside the row callback so its memory is reused from one row to the next.
    std::vector<DatabaseValue> cells;
    return run(
        sql, to_sqlserver_parameters(params), deadline_, true,
        [&] {
          rows.set_columns(describe_sql_server_columns(dbproc_));
        },
        [&] {
          cells.clear();
          for (int k = 1; k <= dbnumcols(dbproc_); ++k) cells.push_back(cell_value(dbproc_, k));
          rows.push_row(cells);
          // Asked after the row was added, so the row that fills the collector is kept and run()
          // then cancels the rest.
          return rows.wants_more();
        });
  }

  // The session only opens for an account that cannot change anything.
  bool account_can_write() override { return false; }

  std::optional<std::string> server_version() override {
    auto rows = query_texts("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))", {});
    // A failed query counts as an unknown version, not as an error.
    if (!rows || rows->empty() || rows->front().empty()) return std::nullopt;
    return rows->front()[0];
  }

  void close() override {
    if (dbproc_ == nullptr) return;
    // Rolls back the transaction begun at opening. It has its own limit because the session's
    // deadline may have passed already, and at that limit the connection is dropped without asking
    // the server first.
    if (!DBDEAD(dbproc_)) {
      // One limit for the whole step: no cancel is waited for.
      (void)run_sqlserver_query("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", {},
                                Clock::now() + database_step_limits().close, false);
    }
    dbclose(dbproc_);
    // Makes a second close() do nothing, so an explicit close and the destructor can follow each
    // other.
    dbproc_ = nullptr;
  }

 private:
  DBPROCESS* dbproc_;
  Deadline deadline_;
  Watch watch_;
};

}  // namespace

std::string sqlserver_account_check_statement() { return account_check_statement(); }

Result<std::string> sqlserver_batch_text(std::string_view sql,
                                         const std::vector<DatabaseParam>& params) {
  return batch_text(sql, params);
}

Result<std::unique_ptr<DatabaseSession>> open_sqlserver_session(const DatabaseConnectionSettings& s,
                                                                const DatabaseTarget& target,
                                                                Deadline deadline) {
  const DatabaseStepLimits limits = database_step_limits();
  ClientConfig& config = ClientConfig::get();
  if (!config.ready()) {
    return fail(database_error("database_query_failed", "The database connection failed."));
  }
  if (target.addresses.empty()) {
    return fail(database_error("database_unreachable",
                               "Could not reach the database. Check the server, port and network "
                               "(VPN)."));
  }
  // The tunnel's local end takes one connection only: the client's own.
  const DatabaseAddress* address = &target.addresses.front();
  if (target.network_class != DatabaseNetworkClass::kSsh) {
    // The step ends at its own limit or at the overall deadline, whichever comes first.
    auto reached = reach_address(target, std::min(deadline, Clock::now() + limits.connect));
    if (!reached) {
      // When the overall deadline has passed, it is reported in place of the step's own error.
      if (Clock::now() >= deadline) return std::unexpected(deadline_error());
      return std::unexpected(reached.error());
    }
    address = *reached;
  }
  // A verified certificate is checked against the name the client dials, so it dials the
  // configured name; otherwise the checked address itself.
  const bool by_name =
      s.tls == DatabaseTlsMode::kVerify && target.network_class != DatabaseNetworkClass::kSsh;
  std::optional<DatabaseAddress> dialled;
  // Left empty for a connect by name, where DB-Library resolves the host itself. redirected() then
  // checks only the port and the forbidden addresses.
  if (!by_name) dialled = *address;
  ConfigSection section;
  // With "require" the connect fails if encryption cannot be set up, where it could otherwise go
  // on in plain text.
  std::string body = fmt::format(
      "\thost = {}\n\tport = {}\n\ttds version = 7.4\n\tclient charset = UTF-8\n\tencryption = "
      "{}\n",
      by_name ? s.host : address->text, address->port,
      s.tls == DatabaseTlsMode::kDisable ? "off" : "require");
  if (s.tls == DatabaseTlsMode::kVerify) {
    // Shared by all connects of the process, so two running at once do not write to the same file.
    static std::atomic<std::uint64_t> bundles = 0;
    section.bundle = config.folder() / fmt::format("roots-{}.pem", ++bundles);
    // The unnamed stream closes at the end of the statement, so the whole bundle is on disk before
    // DB-Library reads it.
    std::ofstream(section.bundle, std::ios::binary) << trust_bundle_pem(s);
    body += fmt::format("\tca file = {}\n\tcheck certificate hostname = yes\n",
                        section.bundle.string());
  }
  // The body must be complete by now, because add() writes it to disk at once. dbopen later finds
  // the section by this name, which it takes as the server name.
  section.name = config.add(std::move(body));
  // The library counts in whole seconds: a limit of 900 ms is cut to 0 and then raised to 1.
  config.set_login_seconds(static_cast<int>(std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::seconds>(limits.sign_in).count())));

  LOGINREC* login = dblogin();
  if (login == nullptr) {
    return fail(database_error("database_query_failed", "The database connection failed."));
  }
  DBSETLUSER(login, s.username.c_str());
  DBSETLPWD(login, s.password.c_str());
  DBSETLAPP(login, "Nuvra");
  // Without a database name the server puts the login in its default database.
  if (!s.database.empty()) DBSETLDBNAME(login, s.database.c_str());
  DBPROCESS* dbproc = nullptr;
  Error sign_in_error("");
  {
    // Limits the Call to dbopen alone. The error is built inside the block, while the reports
    // still exist.
    Call call;
    dbproc = dbopen(login, section.name.c_str());
    if (dbproc == nullptr) {
      sign_in_error =
          call.reports().timed_out
              ? Error(database_error("database_timeout", "The database did not finish signing in."))
              : call.error(s.tls != DatabaseTlsMode::kDisable);
    }
  }
  // Freed whether or not the sign-in worked, since the connection no longer needs the login
  // record.
  dbloginfree(login);
  if (dbproc == nullptr) {
    if (Clock::now() >= deadline) return std::unexpected(deadline_error());
    return std::unexpected(sign_in_error);
  }
  // From here on the session owns the connection, so each early return below closes it.
  auto session = std::make_unique<SqlServerSession>(dbproc, deadline);
  // Done before the first statement, so no query is sent to a server other than the one that was
  // checked.
  if (redirected(dbproc, dialled, address->port)) {
    return fail(map_sqlserver_error({SqlServerErrorKind::kRouting, 0, ""}));
  }
  // Sends small requests at once without waiting to fill a packet. A failure costs only speed, so
  // it is ignored.
  const int on = 1;
  (void)::setsockopt(dbiordesc(dbproc), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // SQL Server has no read-only transaction: only an account that can change nothing is used.
  NUVRA_TRY_LET(std::vector<TextRow> check, session->query_texts(account_check_statement(), {}));
  // Only a clear "0" lets the account through; no row, a null or another text refuses it.
  if (check.empty() || check.front().empty() || !check.front()[0] ||
      trim(*check.front()[0]) != "0") {
    return fail(database_error(
        "database_not_read_only",
        "This SQL Server account can change data or run code. SQL Server has no read-only "
        "transaction, so Nuvra only connects with an account that can only read (for example one "
        "in db_datareader and nothing else)."));
  }
  // XACT_ABORT makes a run-time error roll back the whole transaction, and a lock is waited for at
  // most 5000 ms. With implicit transactions off, BEGIN TRANSACTION opens exactly one level, which
  // close() rolls back.
  NUVRA_TRY(session->query_texts(
      "SET XACT_ABORT ON; SET LOCK_TIMEOUT 5000; SET IMPLICIT_TRANSACTIONS OFF; BEGIN TRANSACTION",
      {}));
  session->network_class = target.network_class;
  return std::unique_ptr<DatabaseSession>(std::move(session));
}

}  // namespace nuvra::domain::connectors::database

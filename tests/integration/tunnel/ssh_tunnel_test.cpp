// SSH tunnels against the real OpenSSH server of the test servers, forwarding to the real
// PostgreSQL server: authentication methods, host-key checks, forwarding and the prompt through
// the dispatcher.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/tunnel/known_hosts.hpp"
#include "providers/database/tunnel/ppk_reader.hpp"
#include "providers/database/tunnel/ssh_tunnel.hpp"
#include "support/ipc_harness.hpp"
#include "support/known_hosts_cases.hpp"
#include "support/test_servers.hpp"

namespace qv {
namespace {

// Opens SSH tunnels to a real sshd and checks authentication, host-key trust, forwarding and
// release, first by calling open_ssh_tunnel directly and then through the harness's commands. The
// base fixture gives each test its own HOME, and the known_hosts file there is the state that
// links one opening to the next: trust_server or an accepted prompt writes it, and later openings
// are decided by it. Host-key decisions are compared with those of the installed ssh client on the
// same entries. Release is judged from outside the tunnel code, by reading sockets and processes
// from /proc and disconnects from the sshd's log. A socket watch has to be started before the
// sessions it is meant to note.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Servers {
  // The key, key_enc and known_hosts strings are paths, not contents. The directory of known_hosts
  // is also where the tests look for the sshd's authorized_keys, sshd.log and sshd.pid.
  std::string ssh_host, ssh_user, key, key_enc, passphrase, password_user, password, known_hosts, agent;
  std::uint16_t ssh_port = 0;
  std::string pg_host, pg_user, pg_password, pg_database;
  std::uint16_t pg_port = 0;
};

// The fixture changes HOME and SSH_AUTH_SOCK, which belong to the whole process, so two of its
// tests must not run at once in one process.
class SshTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string port, pg_port;
    QV_REQUIRE_SERVER(s.ssh_host, "QV_TEST_SSH_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_SSH_PORT");
    QV_REQUIRE_SERVER(s.ssh_user, "QV_TEST_SSH_USER");
    QV_REQUIRE_SERVER(s.key, "QV_TEST_SSH_KEY");
    QV_REQUIRE_SERVER(s.key_enc, "QV_TEST_SSH_KEY_ENC");
    QV_REQUIRE_SERVER(s.passphrase, "QV_TEST_SSH_KEY_PASSPHRASE");
    QV_REQUIRE_SERVER(s.password_user, "QV_TEST_SSH_PASSWORD_USER");
    QV_REQUIRE_SERVER(s.password, "QV_TEST_SSH_PASSWORD");
    QV_REQUIRE_SERVER(s.known_hosts, "QV_TEST_SSH_KNOWN_HOSTS");
    QV_REQUIRE_SERVER(s.agent, "QV_TEST_SSH_AGENT_SOCK");
    QV_REQUIRE_SERVER(s.pg_host, "QV_TEST_PG_HOST");
    QV_REQUIRE_SERVER(pg_port, "QV_TEST_PG_PORT");
    QV_REQUIRE_SERVER(s.pg_user, "QV_TEST_PG_USER");
    QV_REQUIRE_SERVER(s.pg_password, "QV_TEST_PG_PASSWORD");
    QV_REQUIRE_SERVER(s.pg_database, "QV_TEST_PG_DATABASE");
    s.ssh_port = static_cast<std::uint16_t>(std::stoi(port));
    s.pg_port = static_cast<std::uint16_t>(std::stoi(pg_port));
    // Our own home: the known-hosts file and "~/" key paths live there.
    saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    // An empty optional records that the variable was not set at all, which differs from an empty
    // value: TearDown removes the variable in the first case and writes the value back in the
    // second.
    saved_agent_ = std::getenv("SSH_AUTH_SOCK") ? std::optional<std::string>(std::getenv("SSH_AUTH_SOCK"))
                                                : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("SSH_AUTH_SOCK", s.agent.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    if (saved_agent_) {
      ::setenv("SSH_AUTH_SOCK", saved_agent_->c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
  }

  // This only names the path. Neither the file nor its directory exists until trust_server, an
  // accepted prompt or the test itself makes them.
  std::filesystem::path known_hosts_file() const { return home.path() / ".ssh" / "known_hosts"; }
  // Tests that want the host key to be unknown leave this call out. The file is replaced, not
  // appended to, and the temporary stream closes at the end of the statement, so the entry is on
  // disk before the next opening reads it.
  void trust_server() {
    std::filesystem::create_directories(home.path() / ".ssh");
    std::ofstream(known_hosts_file()) << read_file(s.known_hosts);
  }

  // The starting point that the case tables edit: an unencrypted key file for the test user.
  // Because private_key_path is filled in and wins over private_key, a case that wants key text
  // used has to clear the path as well.
  SSHTunnelConfig key_config() const {
    SSHTunnelConfig c;
    c.enabled = true;
    c.host = s.ssh_host;
    c.port = s.ssh_port;
    c.username = s.ssh_user;
    c.auth_method = SshAuthMethod::PrivateKey;
    c.private_key_path = s.key;
    return c;
  }

  // An empty prompt means that nobody can be asked, so an unknown host key makes the opening fail.
  // The target is fixed to the PostgreSQL server; a test that needs another one calls
  // open_ssh_tunnel itself.
  std::unique_ptr<SshTunnel> open(const SSHTunnelConfig& c, const HostKeyQuestion& prompt = {}) {
    return open_ssh_tunnel(c, prompt, s.pg_host, s.pg_port);
  }

  // A libpq connection through the tunnel's local port; null when it fails.
  PGconn* pg_through(const SshTunnel& t) {
    // The host is the loopback address because the tunnel's listening end is on this machine. The
    // connect timeout keeps a tunnel that accepts but forwards nothing from blocking the test. The
    // caller owns the returned connection and has to call PQfinish on it.
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(t.local_port()) + " user=" + s.pg_user +
                           " password=" + s.pg_password + " dbname=" + s.pg_database +
                           " sslmode=disable connect_timeout=10";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      // libpq keeps the message inside the connection object, so it is reported before PQfinish.
      // The object has to be finished even though connecting failed.
      ADD_FAILURE() << PQerrorMessage(conn);
      PQfinish(conn);
      return nullptr;
    }
    return conn;
  }

  static std::string select_one(PGconn* conn) {
    PGresult* r = PQexec(conn, "SELECT 40 + 2");
    // The value is copied into a string here because PQclear frees the memory that PQgetvalue
    // points into. On failure the server's message takes its place, so a comparison with "42"
    // prints the cause.
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : PQerrorMessage(conn);
    PQclear(r);
    return out;
  }

  void expect_forwarding(const SshTunnel& t) {
    PGconn* conn = pg_through(t);
    // A fatal assertion leaves this helper only; the calling test carries on after it.
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(select_one(conn), "42");
    PQfinish(conn);
  }

  Servers s;
  test::TempDir home;

 private:
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_agent_;
};

// Runs the function and returns the message of the AppError it throws, checking on the way that
// the code is SSH_001. Exceptions of other types pass through to the test framework. When nothing
// is thrown the placeholder text comes back, which matches none of the expected messages.
std::string error_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SSH_001");
    return e.message();
  }
  return "<no error>";
}

// ---- counting SSH sessions on both ends ----

// Local ports of this process's TCP sockets connected to the port: the socket inodes its
// descriptors name, looked up in the kernel's TCP table. Nothing touches the descriptors
// themselves, which other threads open and close meanwhile.
std::set<std::uint16_t> own_sockets_to(std::uint16_t port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // A descriptor may be closed between the listing and this read, so an error here just means
    // that the entry is passed over.
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0 && target.back() == ']') {
      // The 9 is the 8 characters of "socket:[" plus the closing bracket. "socket:[12345]" has 14
      // characters, so 5 are taken from position 8, giving "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<std::uint16_t> out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // A row with fewer than the ten leading fields is skipped, since its inode could not be read.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    // The kernel writes addresses and ports in hexadecimal: "0100007F:1538" gives 0x1538, which is
    // port 5432.
    const auto port_of = [](const std::string& address) {
      const std::size_t colon = address.find(':');
      return colon == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    // The inode test limits the result to sockets of this process, as the table lists those of
    // other processes too. A socket that is already closed and only waits in TIME_WAIT has inode 0
    // there and is not counted. The table covers IPv4, so a connection over IPv6 would not show
    // up.
    if (port_of(remote) == port && inodes.count(inode) != 0) out.insert(static_cast<std::uint16_t>(port_of(local)));
  }
  return out;
}

// Notes every client port this process opens to the sshd while it runs.
class SshSocketWatch {
 public:
  // The thread polls every half millisecond and collects the ports it finds until take is called.
  // A connection shorter than one round can slip through, which is why tests call look while a
  // session is known to be open.
  explicit SshSocketWatch(std::uint16_t port)
      : thread_([this, port](std::stop_token stop) {
          while (!stop.stop_requested()) {
            // The slow walk through /proc is done before the lock is taken, so take and look wait
            // only for the insertion.
            auto now = own_sockets_to(port);
            {
              std::lock_guard lock(mutex_);
              seen_.insert(now.begin(), now.end());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }) {}
  // Looks now, on the caller's thread: a connection that is open at this point is seen, however
  // seldom the watch's own thread runs on a loaded machine.
  void look(std::uint16_t port) {
    // As in the thread, the scan runs outside the lock; the set then merges ports that both have
    // seen.
    auto now = own_sockets_to(port);
    std::lock_guard lock(mutex_);
    seen_.insert(now.begin(), now.end());
  }
  // The ports seen since the last call.
  std::set<std::uint16_t> take() {
    std::lock_guard lock(mutex_);
    // Leaving an empty set behind is what assigns ports to steps: a later call returns nothing
    // that an earlier one returned, unless the port was seen again in between.
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::set<std::uint16_t> seen_;
  // Declared last on purpose of order: the mutex and the set exist before the thread starts using
  // them, and on destruction the thread is stopped and joined before they go.
  std::jthread thread_;
};

struct ServerSessions {
  std::size_t sockets = 0;    // the sshd's ends still open (established, or closed by us only)
  std::size_t processes = 0;  // the sshd processes holding them
  // One connection may be held by several processes, because the sshd splits its privileges, so
  // this set can be larger than the number of sockets.
  std::set<pid_t> pids;
};

// The sshd's side of the connections from these client ports, from /proc/net/tcp and the
// processes' descriptors.
ServerSessions server_sessions(std::uint16_t ssh_port, const std::set<std::uint16_t>& clients) {
  // Reads the same kernel table as own_sockets_to, but from the other end. It therefore works only
  // when the sshd runs in this machine's network namespace, and its processes are found only if
  // the test may read their descriptors.
  ServerSessions out;
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    // Seen from the server, the sshd's port is the local one and the client's port is the remote
    // one, the reverse of the test in own_sockets_to.
    if (port_of(local) != ssh_port || !clients.count(port_of(remote))) continue;
    if (state != "01" && state != "08") continue;  // ESTABLISHED, CLOSE_WAIT
    ++out.sockets;
    inodes.insert("socket:[" + inode + "]");
  }
  // Without an open socket there is nothing to look for, so the walk over the processes is saved
  // and the process count stays 0 whenever the socket count is 0.
  if (inodes.empty()) return out;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    // /proc also holds entries such as "self" and "net"; names made of digits are the processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    // If the process has ended or its descriptors may not be read, the error code is set and the
    // iterator is already at its end, so the loop body does not run.
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (inodes.count(std::filesystem::read_symlink(fd.path(), link_ec).string())) {
        out.pids.insert(static_cast<pid_t>(std::stoi(pid)));
        // One matching descriptor is enough to count the process.
        break;
      }
    }
  }
  out.processes = out.pids.size();
  return out;
}

// The sshd ports whose "Received disconnect" the log does not show (waiting a few seconds for it).
std::set<std::uint16_t> ports_without_goodbye(const std::filesystem::path& sshd_log, std::set<std::uint16_t> ports) {
  // At most 100 rounds of 50 ms, about five seconds. The log is read afresh in each round because
  // the sshd writes its line some time after the client has gone, and the loop ends early once no
  // port is left.
  for (int i = 0; i < 100 && !ports.empty(); ++i) {
    std::istringstream log(read_file(sshd_log));
    std::string line;
    while (std::getline(log, line)) {
      if (line.rfind("Received disconnect from ", 0) != 0) continue;
      auto at = line.find(" port ");
      // The 6 skips " port ", and atoi stops at the first character that is no digit, so " port
      // 40122:11:" gives 40122.
      if (at != std::string::npos) ports.erase(static_cast<std::uint16_t>(std::atoi(line.c_str() + at + 6)));
    }
    if (!ports.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ports;
}

// "command -v" is a shell builtin, so it is run through system; the status is 0 only when the
// shell finds the program.
bool have_puttygen() { return std::system("command -v puttygen >/dev/null 2>&1") == 0; }

TEST_F(SshTunnelTest, EveryAuthenticationMethodForwardsToPostgres) {
  trust_server();
  std::filesystem::create_directories(home.path() / ".ssh");
  // The copy gives the "~/" case a file that can be found only by expanding the path against the
  // temporary HOME.
  std::filesystem::copy_file(s.key, home.path() / ".ssh" / "id_test");

  struct Case {
    const char* name;
    // Receives a fresh key_config and changes what the case is about, so no case sees the edits of
    // another.
    std::function<void(SSHTunnelConfig&)> edit;
  };
  std::vector<Case> cases = {
      {"key file", [](SSHTunnelConfig&) {}},
      {"key file under ~/", [](SSHTunnelConfig& c) { c.private_key_path = "~/.ssh/id_test"; }},
      {"key text", [&](SSHTunnelConfig& c) {
         // The path has to be emptied, as a given path would be used instead of the text. An empty
         // path counts as none.
         c.private_key_path = "";
         c.private_key = read_file(s.key);
       }},
      {"encrypted key with passphrase", [&](SSHTunnelConfig& c) {
         c.private_key_path = s.key_enc;
         c.passphrase = s.passphrase;
       }},
      {"password", [&](SSHTunnelConfig& c) {
         c.auth_method = SshAuthMethod::Password;
         c.username = s.password_user;
         c.password = s.password;
       }},
      {"agent", [](SSHTunnelConfig& c) { c.auth_method = SshAuthMethod::Agent; }},
  };
  if (have_puttygen()) {
    const std::string v3 = (home.path() / "key_v3.ppk").string();
    const std::string v2 = (home.path() / "key_v2.ppk").string();
    const std::string pass_file = (home.path() / "pass").string();
    // puttygen reads the new passphrase from this file instead of asking for it on a terminal. The
    // text has to equal the passphrase that the case sets below.
    std::ofstream(pass_file) << "ppk pass phrase";
    ASSERT_EQ(std::system(("puttygen '" + s.key + "' -O private --new-passphrase '" + pass_file + "' -o '" + v3 + "'")
                              .c_str()),
              0);
    // No passphrase option is given and the source key has none, so this file is unencrypted and
    // its case sets no passphrase either.
    ASSERT_EQ(std::system(("puttygen '" + s.key + "' -O private --ppk-param version=2 -o '" + v2 + "'").c_str()), 0);
    // The path is captured by copy because the case is run after this block, and with it v3, has
    // ended.
    cases.push_back({"PuTTY v3 encrypted", [v3](SSHTunnelConfig& c) {
                       c.private_key_path = v3;
                       c.passphrase = "ppk pass phrase";
                     }});
    cases.push_back({"PuTTY v2", [v2](SSHTunnelConfig& c) { c.private_key_path = v2; }});
  } else {
    std::cerr << "puttygen not installed: PuTTY key cases left out\n";
  }
  for (const auto& c : cases) {
    SSHTunnelConfig config = key_config();
    c.edit(config);
    std::unique_ptr<SshTunnel> tunnel;
    try {
      tunnel = open(config);
    } catch (const AppError& e) {
      // The failure is noted under the case's name and the loop goes on, so one method that does
      // not work does not hide the results of the rest.
      ADD_FAILURE() << c.name << ": " << e.message();
      continue;
    }
    SCOPED_TRACE(c.name);
    expect_forwarding(*tunnel);
  }
}

TEST_F(SshTunnelTest, AuthenticationFailuresSayWhatWentWrong) {
  trust_server();
  const std::string fifo = (home.path() / "key.fifo").string();
  // Opening a FIFO for reading blocks until somebody writes to it, and here nobody does, so a
  // loader that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = (home.path() / "key.big").string();
  { std::ofstream touch(sparse); }
  // Extending an empty file this way gives it a size of 2147483648 bytes without writing them. The
  // ll suffix is needed because 2 << 30 does not fit into a 32-bit int.
  ASSERT_EQ(::truncate(sparse.c_str(), 2ll << 30), 0);
  struct Case {
    const char* name;
    std::function<void(SSHTunnelConfig&)> edit;
    // Only the start of the message is compared, since some messages continue with a reason that
    // comes from elsewhere.
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       [&](SSHTunnelConfig& c) {
         c.auth_method = SshAuthMethod::Password;
         c.username = s.password_user;
         c.password = "not-the-password";
       },
       "SSH authentication rejected (check username and credentials)"},
      {"no password", [](SSHTunnelConfig& c) { c.auth_method = SshAuthMethod::Password; },
       "SSH password auth selected but no password was provided"},
      {"encrypted key without passphrase", [&](SSHTunnelConfig& c) { c.private_key_path = s.key_enc; },
       "Failed to load SSH private key from " + s.key_enc + ": "},
      {"missing file wins over key text",
       [&](SSHTunnelConfig& c) {
         // The path does not exist while the key text beside it is valid, so success would mean
         // that the text was used as a fallback. The message is expected to show the path as it
         // was given, with its "~".
         c.private_key_path = "~/nowhere/id";
         c.private_key = read_file(s.key);
       },
       "Failed to load SSH private key from ~/nowhere/id: "},
      {"no key at all", [](SSHTunnelConfig& c) { c.private_key_path.reset(); },
       "SSH key auth selected but no private key was provided"},
      {"key text that is no key",
       [](SSHTunnelConfig& c) {
         // With the path gone the text is what gets parsed.
         c.private_key_path.reset();
         c.private_key = "not a key";
       },
       "Failed to parse SSH private key: "},
      {"key of another user", [](SSHTunnelConfig& c) { c.username = "nobody"; },
       "SSH authentication rejected (check username and credentials)"},
      // Key paths that are no key file: refused at once, never read without end or waited on.
      {"FIFO", [&](SSHTunnelConfig& c) { c.private_key_path = fifo; },
       "Failed to load SSH private key from " + fifo + ": '" + fifo + "' is a FIFO, not a regular file"},
      {"endless device", [](SSHTunnelConfig& c) { c.private_key_path = "/dev/zero"; },
       "Failed to load SSH private key from /dev/zero: '/dev/zero' is a character device, not a regular file"},
      {"directory", [&](SSHTunnelConfig& c) { c.private_key_path = home.path().string(); },
       "Failed to load SSH private key from " + home.path().string() + ": '" + home.path().string() +
           "' is a directory, not a regular file"},
      {"2 GB file", [&](SSHTunnelConfig& c) { c.private_key_path = sparse; },
       "Failed to load SSH private key from " + sparse + ": '" + sparse + "' is larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SSHTunnelConfig config = key_config();
    c.edit(config);
    // rfind with position 0 finds the prefix at the start or not at all, so 0 means "starts with".
    // An opening that succeeds yields "<no error>" and is reported here too.
    EXPECT_EQ(error_message([&] { open(config); }).rfind(c.prefix, 0), 0u) << c.name;
  }
  ::setenv("SSH_AUTH_SOCK", (home.path() / "no-agent.sock").c_str(), 1);
  // The agent variable now names a socket that does not exist; TearDown puts the earlier value
  // back.
  SSHTunnelConfig agent = key_config();
  agent.auth_method = SshAuthMethod::Agent;
  EXPECT_EQ(error_message([&] { open(agent); }).rfind("No SSH agent available (is SSH_AUTH_SOCK set?): ", 0), 0u);
}

TEST_F(SshTunnelTest, HostKeyTrustFollowsKnownHosts) {
  // The openings below build on each other through the known_hosts file and the asked counter, so
  // their order matters: no prompt, refused, trusted, remembered, changed.
  const std::string where = s.ssh_host + ":" + std::to_string(s.ssh_port);
  // Unknown key without a prompt.
  EXPECT_EQ(error_message([&] { open(key_config()); }),
            "host key for " + where + " is not in known_hosts and no trust prompt is available");

  // Refused by the user: nothing is written.
  int asked = 0;
  std::string fingerprint;
  auto answer = [&](bool trust) {
    // The parameter trust is captured by copy because it is gone once answer has returned, while
    // the callback runs later. The counter and the fingerprint are shared by reference with the
    // test.
    return [&, trust](const std::string& host, std::uint16_t port, const std::string& fp, std::stop_token) {
      ++asked;
      EXPECT_EQ(host, s.ssh_host);
      EXPECT_EQ(port, s.ssh_port);
      fingerprint = fp;
      return trust;
    };
  };
  EXPECT_EQ(error_message([&] { open(key_config(), answer(false)); }), "host key for " + where + " was not trusted");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(std::filesystem::exists(known_hosts_file()));
  // "SHA256:" has 7 characters, and a digest of 32 bytes takes 43 base64 characters once the
  // padding is dropped.
  EXPECT_EQ(fingerprint.size(), 7u + 43u);

  // Trusted: the directory and file are made, the key is recorded and the next opening asks nothing.
  auto tunnel = open(key_config(), answer(true));
  expect_forwarding(*tunnel);
  EXPECT_EQ(asked, 2);
  // The new directory has to be open to its owner alone, mode 0700, whatever the other permission
  // bits would have been by default.
  EXPECT_EQ(std::filesystem::status(home.path() / ".ssh").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  const std::string recorded = read_file(known_hosts_file());
  // The entry begins with a line break, so it stands on its own line even after a file whose last
  // line was not terminated. The bracketed form with the port is the one used for ports other than
  // 22, so the test server must not listen on 22.
  EXPECT_TRUE(recorded.starts_with("\n[" + s.ssh_host + "]:" + std::to_string(s.ssh_port) + " ssh-ed25519 "));
  // Released first, so the next line has to set up a new session and check the host key again.
  tunnel.reset();
  tunnel = open(key_config(), answer(true));
  EXPECT_EQ(asked, 2);

  // A changed key is refused without a question, a broken line before it notwithstanding.
  SshPublicKey other{"ssh-ed25519", std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'x')};
  // The first line names the right host but its key is not base64, and the second holds a
  // well-formed key that is not the server's. The lookup has to get past the first to report a
  // changed key rather than an unknown one.
  std::ofstream(known_hosts_file(), std::ios::trunc)
      << "[" << s.ssh_host << "]:" << s.ssh_port << " ssh-ed25519 ###broken###\n"
      << "[" << s.ssh_host << "]:" << s.ssh_port << " ssh-ed25519 " << base64_encode(other.blob) << "\n";
  EXPECT_EQ(error_message([&] { open(key_config(), answer(true)); }),
            "host key for " + where +
                " does not match the one recorded in known_hosts (possible man-in-the-middle or key rotation)");
  // The prompt would have answered yes, so the unchanged count is what shows that a changed key
  // cannot be waved through.
  EXPECT_EQ(asked, 2);
}

TEST_F(SshTunnelTest, KnownHostsSpellingsAreDecidedAsSshDecidesThem) {
  if (std::system("command -v ssh >/dev/null 2>&1") != 0) GTEST_SKIP() << "the OpenSSH client is not installed";
  std::istringstream recorded(read_file(s.known_hosts));
  std::string name, type, b64;
  // The first line of the file gives the host name, the key type and the key in base64, separated
  // by blanks.
  recorded >> name >> type >> b64;
  auto blob = base64_decode(b64);
  ASSERT_TRUE(blob.has_value());
  const SshPublicKey key{type, *blob};
  // The blob is a length of 11, the 11 characters of the type, a length of 32 and then 32 filler
  // bytes. The 19 is 4 + 11 + 4; it has to be spelled out because the literal contains zero bytes,
  // at which a plain string constructor would stop.
  const SshPublicKey other{"ssh-ed25519", std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'x')};
  // Both keys need the same type so that one can stand in for the other in the generated files.
  ASSERT_EQ(key.type, other.type);
  const auto file = home.path() / "spelled_hosts";
  const auto out = home.path() / "ssh.out";
  // What ssh makes of the file when it may ask nothing.
  auto ssh_decides = [&] {
    // The options cut ssh off from everything but the given file: no configuration, no global
    // known-hosts file, no questions, and no updates that would rewrite the file between cases.
    const std::string cmd = "ssh -F /dev/null -p " + std::to_string(s.ssh_port) + " -i '" + s.key +
                            "' -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes"
                            " -o UserKnownHostsFile='" + file.string() + "' -o GlobalKnownHostsFile=/dev/null"
                            " -o UpdateHostKeys=no -o CheckHostIP=no -o ConnectTimeout=10 " +
                            s.ssh_user + "@" + s.ssh_host + " true >'" + out.string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string said = read_file(out);
    // The order of these tests matters: ssh ends with "Host key verification failed" after the
    // revoked and changed warnings too, so that text means "unknown" only when neither warning was
    // printed.
    if (said.find("REVOKED HOST KEY DETECTED") != std::string::npos) return std::string("revoked");
    if (said.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) return std::string("changed");
    if (said.find("Host key verification failed") != std::string::npos) return std::string("unknown");
    // A status of 0 also needs the login and the remote command "true" to succeed, so the key file
    // and user have to be valid for the server. Anything else is returned with ssh's output for
    // the failure message.
    return rc == 0 ? std::string("accepted") : "other: " + said;
  };
  auto ours = [](KnownHostStatus status) {
    switch (status) {
      case KnownHostStatus::Trusted: return "accepted";
      case KnownHostStatus::Changed: return "changed";
      case KnownHostStatus::Revoked: return "revoked";
      case KnownHostStatus::Unknown:
      case KnownHostStatus::Failed: return "unknown";  // refused, no prompt to ask
    }
    return "";
  };
  for (const auto& c : test::known_hosts_spellings(s.ssh_host, s.ssh_port, key, other)) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
    // Our lookup is compared with the expected status, and below ssh is compared with the same
    // status, so a wrong expectation shows up as well as a wrong lookup.
    EXPECT_EQ(lookup_known_host_key_in(file, s.ssh_host, s.ssh_port, key), c.expected);
    EXPECT_EQ(ssh_decides(), ours(c.expected));
  }
}

// An sshd of the test's own on a free loopback port, with host keys of every type (the shared one
// has an ed25519 key only) and the shared server's authorized keys; `algorithms` (when given)
// limits the host keys it offers. Stopped when dropped.
class OwnSshd {
 public:
  // Writes a configuration, starts the daemon and waits until it is up. Nothing is thrown when the
  // daemon does not start; the caller has to check started before using the port.
  OwnSshd(const std::filesystem::path& dir, const std::filesystem::path& keys, const std::string& authorized,
          const std::string& algorithms) {
    std::filesystem::create_directories(dir);
    {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      socklen_t len = sizeof addr;
      // The port in addr is still 0, so the kernel picks a free one, which getsockname then
      // reports. The socket is closed at the end of the block, before the sshd is started on that
      // port.
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin_port);
      ::close(fd);
    }
    pid_file_ = dir / "sshd.pid";
    // StrictModes is switched off so that the sshd accepts an authorized-keys file whatever the
    // ownership and permissions of the directories above it. The stream is a temporary, so the
    // file is complete when the daemon reads it.
    std::ofstream(dir / "sshd_config")
        << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << (keys / "host_ed25519").string()
        << "\nHostKey " << (keys / "host_ecdsa").string() << "\nHostKey " << (keys / "host_rsa").string()
        << "\nPidFile " << pid_file_.string() << "\nAuthorizedKeysFile " << authorized
        << "\nPermitRootLogin prohibit-password\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nAllowTcpForwarding yes\n"
        << (algorithms.empty() ? "" : "HostKeyAlgorithms " + algorithms + "\n");
    // The sshd insists on being started by its absolute path. It moves into the background by
    // itself, so system returns while the daemon keeps running.
    const std::string cmd = "/usr/sbin/sshd -f '" + (dir / "sshd_config").string() + "' -E '" +
                            (dir / "sshd.log").string() + "'";
    started = std::system(cmd.c_str()) == 0;
    // Waits up to two seconds (200 rounds of 10 ms) for the pid file, which the daemon writes
    // itself after it has gone into the background. The destructor depends on that file to find
    // the process.
    for (int i = 0; started && i < 200 && read_file(pid_file_).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~OwnSshd() {
    // An empty result means that no pid was written, so there is no process to stop. stol ignores
    // the line break after the number.
    const std::string pid = read_file(pid_file_);
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
  }
  // A copy would signal the same process a second time when it is dropped, by which time the
  // number may belong to another process.
  OwnSshd(const OwnSshd&) = delete;
  OwnSshd& operator=(const OwnSshd&) = delete;

  std::uint16_t port = 0;
  bool started = false;

 private:
  std::filesystem::path pid_file_;
};

// Several key types per host, changed keys of each type, hashed names of other magics: our
// tunnel decides each as `ssh -o StrictHostKeyChecking=yes` decides against the same server (one
// offering host keys of every type, one offering ed25519 only).
TEST_F(SshTunnelTest, KeyTypesRecordedForAHostAreDecidedAsSshDecidesThem) {
  if (std::system("command -v ssh >/dev/null 2>&1 && test -x /usr/sbin/sshd") != 0) {
    GTEST_SKIP() << "the OpenSSH client or server is not installed";
  }
  const std::filesystem::path keys = home.path() / "keys";
  std::filesystem::create_directories(keys);
  std::map<std::string, std::string> line;  // "current ssh-rsa", "other ssh-rsa": "type base64"
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"host_ed25519", "-t ed25519"}, {"host_ecdsa", "-t ecdsa -b 256"}, {"host_rsa", "-t rsa -b 2048"},
           {"other_ed25519", "-t ed25519"}, {"other_ecdsa", "-t ecdsa -b 256"}, {"other_rsa", "-t rsa -b 2048"}}) {
    const std::string cmd = "ssh-keygen -q -N '' " + args + " -f '" + (keys / name).string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::istringstream pub(read_file(keys / (name + ".pub")));
    std::string type, b64;
    pub >> type >> b64;
    // The type comes from the public key file, so the map uses the names found in known_hosts:
    // "host_ecdsa" ends up under "current ecdsa-sha2-nistp256", not under "ecdsa".
    line[(name.starts_with("host") ? "current " : "other ") + type] = type + " " + b64;
  }
  const std::string authorized = (std::filesystem::path(s.known_hosts).parent_path() / "authorized_keys").string();
  // Both servers are given the same three host keys; the last argument alone makes the second one
  // offer nothing but ed25519.
  OwnSshd every(home.path() / "every", keys, authorized, "");
  OwnSshd ed25519_only(home.path() / "ed25519", keys, authorized, "ssh-ed25519");
  ASSERT_TRUE(every.started && ed25519_only.started);

  const auto name = [](std::uint16_t port) { return "[127.0.0.1]:" + std::to_string(port); };
  // "|1|salt|hash" of the name, or the same with another magic.
  const auto hashed = [](const std::string& host, const std::string& magic) {
    const std::string salt = "0123456789abcdefghij";
    unsigned char out[20];
    unsigned int len = 0;
    // The salt is the HMAC key and the host name the message. The result of HMAC-SHA1 is 20 bytes,
    // which is the size of the buffer. The name has to be hashed exactly as it would be written in
    // plain, with brackets and port.
    HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(host.data()),
         host.size(), out, &len);
    return magic + base64_encode(salt) + "|" + base64_encode(std::string_view(reinterpret_cast<char*>(out), len));
  };
  const auto outcome_of_ssh = [&](std::uint16_t port, const std::filesystem::path& file) {
    const auto out = home.path() / "ssh.out";
    const std::string cmd = "ssh -F /dev/null -p " + std::to_string(port) + " -i '" + s.key +
                            "' -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes"
                            " -o UserKnownHostsFile='" + file.string() + "' -o GlobalKnownHostsFile=/dev/null"
                            " -o UpdateHostKeys=no -o CheckHostIP=no -o ConnectTimeout=10 " +
                            s.ssh_user + "@127.0.0.1 true >'" + out.string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string said = read_file(out);
    // The changed warning is looked for first because the text tested next is printed after it as
    // well.
    if (said.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) return std::string("changed");
    if (said.find("Host key verification failed") != std::string::npos) return std::string("unknown");
    return rc == 0 ? std::string("accepted") : "other: " + said;
  };
  const auto outcome_of_ours = [&](std::uint16_t port) {
    SSHTunnelConfig c = key_config();
    c.host = "127.0.0.1";
    c.port = port;
    bool asked = false;
    try {
      open(c, [&](const std::string&, std::uint16_t, const std::string&, std::stop_token) {
        asked = true;
        // Refusing keeps the file as the case wrote it, and it makes the opening fail, so an
        // "unknown" host never reaches the return of "accepted".
        return false;
      });
      return std::string("accepted");
    } catch (const AppError& e) {
      // This has to come before the look at the message: being asked at all is what shows that no
      // recorded key applied, and the error that follows is merely the result of the refusal.
      if (asked) return std::string("unknown");
      if (e.message().find("does not match the one recorded") != std::string::npos) return std::string("changed");
      return "other: " + e.message();
    }
  };
  struct Case {
    std::string name;
    const OwnSshd* server;
    std::vector<std::string> entries;  // keys recorded under the host's name
    std::string expected;
    std::string field = {};            // the host field, when not the plain name
  };
  // Where a server holds keys of several types, the outcome depends on the type it presents. With
  // the RSA key alone on record, "accepted" requires that the client negotiates the RSA key, since
  // the server's ECDSA or ed25519 key would not match the entry. A server that no longer offers
  // the recorded type counts as changed, not as unknown.
  const std::vector<Case> cases = {
      {"nothing recorded", &every, {}, "unknown"},
      {"the RSA key only", &every, {"current ssh-rsa"}, "accepted"},
      {"the ECDSA key only", &every, {"current ecdsa-sha2-nistp256"}, "accepted"},
      {"every type", &every, {"current ssh-rsa", "current ecdsa-sha2-nistp256", "current ssh-ed25519"}, "accepted"},
      {"the RSA and the ECDSA keys", &every, {"current ssh-rsa", "current ecdsa-sha2-nistp256"}, "accepted"},
      {"a changed RSA key", &every, {"other ssh-rsa"}, "changed"},
      {"a changed ECDSA key", &every, {"other ecdsa-sha2-nistp256"}, "changed"},
      {"a changed ed25519 key", &every, {"other ssh-ed25519"}, "changed"},
      {"a changed ed25519 key beside the RSA key", &every, {"current ssh-rsa", "other ssh-ed25519"}, "changed"},
      {"a changed ECDSA key beside the RSA key", &every, {"other ecdsa-sha2-nistp256", "current ssh-rsa"}, "changed"},
      {"the ECDSA key of a server that now offers ed25519 only", &ed25519_only, {"current ecdsa-sha2-nistp256"},
       "changed"},
      {"the RSA and ed25519 keys of a server offering ed25519 only", &ed25519_only,
       {"current ssh-rsa", "current ssh-ed25519"}, "accepted"},
      {"the RSA key under a hashed name", &every, {"current ssh-rsa"}, "accepted", "|1|"},
      {"the RSA key under a name hashed with another magic", &every, {"current ssh-rsa"}, "unknown", "|2|"},
      {"the ed25519 key under a name hashed with another magic", &every, {"current ssh-ed25519"}, "unknown", "|3|"},
  };
  const auto file = home.path() / "typed_hosts";
  std::filesystem::create_directories(home.path() / ".ssh");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = name(c.server->port);
    std::string text;
    for (const std::string& entry : c.entries) {
      // An entry becomes one line of host field, type and key. The at call throws on a name
      // missing from the map, so a misspelt case cannot pass as an empty file.
      text += (c.field.empty() ? host : hashed(host, c.field)) + " " + line.at(entry) + "\n";
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    // The same text goes to two places: ssh is pointed at its file by an option, while our tunnel
    // finds its own under HOME.
    std::ofstream(known_hosts_file(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(outcome_of_ssh(c.server->port, file), c.expected);
    EXPECT_EQ(outcome_of_ours(c.server->port), c.expected);
  }
}

TEST_F(SshTunnelTest, ForwardsConnectionsSideBySideAndOutlivesItsRecord) {
  trust_server();
  auto tunnel = open(key_config());
  auto second = open(key_config());
  EXPECT_NE(tunnel->local_port(), second->local_port());
  // Dropping one of two tunnels to the same server must not disturb the other, which is used from
  // here on.
  second.reset();

  std::vector<PGconn*> conns;
  // All four are opened before the first query, so the session has to carry them at the same time.
  for (int i = 0; i < 4; ++i) conns.push_back(pg_through(*tunnel));
  for (PGconn* c : conns) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(select_one(c), "42");
  }
  // One forwarded connection is closed while three remain, and these have to keep answering.
  PQfinish(conns.back());
  conns.pop_back();
  for (PGconn* c : conns) EXPECT_EQ(select_one(c), "42");

  // Read now, because the tunnel object is gone after the next line.
  const std::uint16_t port = tunnel->local_port();
  tunnel.reset();
  // New connections are refused, the open ones keep working until they close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  for (PGconn* c : conns) {
    // The tunnel object no longer exists here, so these answers show that the open connections
    // keep the session behind them alive.
    EXPECT_EQ(select_one(c), "42");
    PQfinish(c);
  }
}

TEST_F(SshTunnelTest, EveryReleasedSessionSaysGoodbyeAndClosesItsSocket) {
  const std::filesystem::path sshd_log = std::filesystem::path(s.known_hosts).parent_path() / "sshd.log";
  // Started before the first session, so that the refused one is noted as well.
  SshSocketWatch watch(s.ssh_port);
  // Client ports grouped by how their session ended. A port identifies a session on both ends: in
  // the kernel's table and in the sshd's log.
  std::map<std::string, std::set<std::uint16_t>> released;
  // Refused at the host key, before authentication: the question, answered no, looks at the
  // session's socket while it is open.
  const HostKeyQuestion refuse = [&](const std::string&, std::uint16_t, const std::string&, std::stop_token) {
    watch.look(s.ssh_port);
    return false;
  };
  EXPECT_NE(error_message([&] { open(key_config(), refuse); }), "<no error>");
  // Empties the watch, so the ports of this step are not counted under the next one.
  released["refused host key"] = watch.take();
  trust_server();
  // An open tunnel's socket is looked at on this thread as well, before the tunnel is released.
  for (int i = 0; i < 3; ++i) {
    auto tunnel = open(key_config());
    watch.look(s.ssh_port);
  }
  released["no channel"] = watch.take();
  for (int i = 0; i < 3; ++i) {
    auto tunnel = open(key_config());
    watch.look(s.ssh_port);
    expect_forwarding(*tunnel);
  }
  released["after forwarded queries"] = watch.take();
  {
    // The tunnel goes while a forwarded connection is open; the session ends with that one.
    auto tunnel = open(key_config());
    watch.look(s.ssh_port);
    PGconn* conn = pg_through(*tunnel);
    ASSERT_NE(conn, nullptr);
    tunnel.reset();
    EXPECT_EQ(select_one(conn), "42");
    PQfinish(conn);
    // The session ends some time after its last connection is closed, not at the call itself, so
    // up to five seconds are allowed for our socket to disappear.
    for (int i = 0; i < 100 && !own_sockets_to(s.ssh_port).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  released["forward open at the release"] = watch.take();
  for (const auto& [what, ports] : released) {
    SCOPED_TRACE(what);
    // Without this, a step in which the watch saw nothing would pass the checks below without
    // testing anything.
    EXPECT_FALSE(ports.empty());
    for (std::uint16_t p : own_sockets_to(s.ssh_port)) EXPECT_FALSE(ports.count(p)) << p;
    EXPECT_EQ(server_sessions(s.ssh_port, ports).sockets, 0u);
    // The socket checks above need no log and have already been made; just the search for the
    // disconnect lines is left out.
    if (!std::filesystem::exists(sshd_log)) continue;
    EXPECT_EQ(ports_without_goodbye(sshd_log, ports).size(), 0u) << "sessions ended without a disconnect";
  }
  // Reported at the very end so that the skip does not keep the other checks from running.
  if (!std::filesystem::exists(sshd_log)) GTEST_SKIP() << sshd_log << " missing: the disconnect log is not checked";
}

TEST_F(SshTunnelTest, KeepAlivesKeepAnIdleSessionUp) {
  trust_server();
  SSHTunnelConfig config = key_config();
  config.keep_alive_interval = 1;
  auto tunnel = open(config);
  // No connection is forwarded during the pause, so the tunnel has no traffic of its own from the
  // test.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // Asked before the query, so that a session lost while idle can be told apart from a forward
  // that does not work.
  EXPECT_FALSE(tunnel->has_ended());
  expect_forwarding(*tunnel);
}

TEST_F(SshTunnelTest, RefusedChannelClosesTheLocalConnection) {
  trust_server();
  // Nothing listens on the target: the server refuses the channel, the local side sees the end.
  auto tunnel = open_ssh_tunnel(key_config(), {}, "127.0.0.1", 1);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(tunnel->local_port());
  // Connecting succeeds although the target refuses: the tunnel's local listener accepts first,
  // and the refusal shows up only as the end of this connection.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With the timeout a connection left open makes recv return -1 after ten seconds instead of
  // blocking the test forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  // A return of 0 is the orderly end of the stream, while a timeout or a reset would give -1.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  // This is a second tunnel, with PostgreSQL as its target. The temporary pointer lives until the
  // end of the statement, so the tunnel stays open for the whole query.
  expect_forwarding(*open(key_config()));  // the session itself is fine
}

TEST_F(SshTunnelTest, PuttyKeysAreCheckedBeforeUse) {
  if (!have_puttygen()) GTEST_SKIP() << "puttygen not installed";
  const std::string ppk = (home.path() / "k.ppk").string();
  const std::string pass_file = (home.path() / "pass").string();
  std::ofstream(pass_file) << "right";
  ASSERT_EQ(std::system(("puttygen '" + s.key + "' -O private --new-passphrase '" + pass_file + "' -o '" + ppk + "'")
                            .c_str()),
            0);
  const std::string text = read_file(ppk);
  EXPECT_NO_THROW(ppk_to_openssh(text, std::string("right")));
  EXPECT_THROW(ppk_to_openssh(text, std::string("wrong")), std::runtime_error);
  EXPECT_THROW(ppk_to_openssh(text, std::nullopt), std::runtime_error);
  std::string tampered = text;
  // "Comment: " has 9 characters, so the first character of the comment is replaced and the length
  // stays the same. The passphrase is right and the key data is untouched; the change can be
  // noticed only through the checksum, which covers the comment as well.
  tampered.replace(tampered.find("Comment: ") + 9, 1, "X");
  EXPECT_THROW(ppk_to_openssh(tampered, std::string("right")), std::runtime_error);
}

TEST_F(SshTunnelTest, PuttyKeysOfEveryTypeAndVersionConvert) {
  if (!have_puttygen()) GTEST_SKIP() << "puttygen not installed";
  const std::string pass_file = (home.path() / "pass").string();
  std::ofstream(pass_file) << "pp";
  const std::string empty_file = (home.path() / "empty").string();
  // Passing an empty passphrase file makes puttygen write an unencrypted key without asking for a
  // passphrase.
  std::ofstream(empty_file) << "";
  struct Case {
    const char* type;
    // Empty for ed25519, whose keys have one fixed size; the option is then left out of the
    // command.
    const char* bits;
    const char* version;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"ed25519", "", "3", false}, {"ed25519", "", "2", true}, {"rsa", "2048", "3", true},
      {"rsa", "2048", "2", false}, {"ecdsa", "256", "3", true}, {"ecdsa", "384", "2", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = (home.path() / ("k" + std::to_string(n++) + ".ppk")).string();
    std::string gen = std::string("puttygen -q -t ") + c.type + (*c.bits ? std::string(" -b ") + c.bits : "") +
                      " --ppk-param version=" + c.version +
                      " --new-passphrase '" + (c.encrypted ? pass_file : empty_file) + "'" +
                      " -o '" + file + "' 2>/dev/null";
    ASSERT_EQ(std::system(gen.c_str()), 0) << gen;
    const std::string pub_file = file + ".pub";
    // puttygen itself exports the public key as the reference to compare with. It needs the old
    // passphrase for that when the key is encrypted, and is given no such option otherwise.
    std::string pub = "puttygen '" + file + "'" + (c.encrypted ? " --old-passphrase '" + pass_file + "'" : "") +
                      " -O public-openssh -o '" + pub_file + "'";
    ASSERT_EQ(std::system(pub.c_str()), 0) << pub;
    std::istringstream expected(read_file(pub_file));
    std::string expected_type, expected_b64;
    expected >> expected_type >> expected_b64;

    std::string openssh = ppk_to_openssh(read_file(file), c.encrypted ? std::optional<std::string>("pp") : std::nullopt);
    ssh_key key = nullptr;
    // No passphrase is passed to libssh, so the converted text has to be unencrypted even when the
    // PuTTY file was not.
    ASSERT_EQ(ssh_pki_import_privkey_base64(openssh.c_str(), nullptr, nullptr, nullptr, &key), SSH_OK) << c.type;
    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
    // The key type and the numbers are both inside the base64 blob, so equal strings mean the same
    // public key.
    EXPECT_EQ(std::string(b64), expected_b64) << c.type << " v" << c.version;
    // libssh allocated the text and the key, so they are released with its own functions.
    ssh_string_free_char(b64);
    ssh_key_free(key);
  }
}

// ---- through the dispatcher ----

class TunnelIpcTest : public SshTunnelTest {
 protected:
  // Authenticates to the sshd with the password user, so these tests depend on no key file or
  // agent. The host key is checked as for any other method.
  Json tunnelled_pg() const {
    return {{"name", "pg"},
            {"type", "postgresql"},
            {"config",
             {{"type", "postgresql"},
              {"host", s.pg_host},
              {"port", s.pg_port},
              {"database", s.pg_database},
              {"auth", {{"type", "password"}, {"username", s.pg_user}, {"password", s.pg_password}}},
              {"ssl", {{"mode", "disable"}}},
              {"sshTunnel",
               {{"enabled", true},
                {"host", s.ssh_host},
                {"port", s.ssh_port},
                {"username", s.password_user},
                {"authMethod", "password"},
                {"password", s.password}}}}}};
  }
  // Returns null when no prompt comes within 20 seconds. It takes the first prompt in the list of
  // all events so far, so it suits a test's first question; for a later one the caller has to
  // search itself.
  Json wait_for_prompt(test::IpcHarness& ipc) {
    if (!ipc.host->wait_for_event("ssh-host-key-prompt", std::chrono::seconds(20))) return nullptr;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "ssh-host-key-prompt") return e.payload;
    }
    return nullptr;
  }
};

TEST_F(TunnelIpcTest, UnknownHostKeyWaitsForTheAnswer) {
  test::IpcHarness ipc;
  // The command does not return until the question is answered, so it runs on another thread. The
  // future waits for that thread when it is destroyed, and since it is declared after the harness,
  // the harness is still there for as long as the call runs.
  auto answer = std::async(std::launch::async, [&] {
    return ipc.call("connections_test", {{"request", tunnelled_pg()}, {"testId", "test_prompt"}});
  });
  Json prompt = wait_for_prompt(ipc);
  ASSERT_TRUE(prompt.is_object());
  EXPECT_EQ(prompt["host"], s.ssh_host);
  EXPECT_EQ(prompt["port"], s.ssh_port);
  // 50 is the 7 characters of "SHA256:" and 43 of base64. The request id checked next has the 36
  // characters of a UUID in text form.
  EXPECT_EQ(prompt["fingerprint"].get<std::string>().size(), 50u);
  EXPECT_EQ(prompt["requestId"].get<std::string>().size(), 36u);
  EXPECT_TRUE(ipc.ok("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", true}}).is_null());
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  test::IpcAnswer a = answer.get();
  // The tunnel stood; what the provider made of it is the provider's matter.
  if (!a.ok) {
    // A failure at the database is let through, but an SSH code would mean that the accepted key
    // did not lead to a tunnel. The empty default covers an error without a code.
    EXPECT_NE(a.value.value("code", ""), "SSH_001") << a.value.dump();
  }
  EXPECT_NE(read_file(known_hosts_file()).find("[" + s.ssh_host + "]:" + std::to_string(s.ssh_port) + " ssh-ed25519 "),
            std::string::npos);
  // A second answer to the same question changes nothing.
  EXPECT_TRUE(ipc.ok("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", false}}).is_null());
  // The run-time record of the test is still listed under its test id after the test has ended.
  EXPECT_EQ(ipc.ok("connections_list_runtime_info")["test_prompt"]["state"].is_string(), true);
  EXPECT_FALSE(ipc.app().services()->pool->has_tunnel("test_prompt"));  // nothing left open
}

TEST_F(TunnelIpcTest, RefusedOrChangedKeysFailTheTest) {
  test::IpcHarness ipc;
  const std::string where = s.ssh_host + ":" + std::to_string(s.ssh_port);
  auto answer = std::async(std::launch::async, [&] { return ipc.call("connections_test", {{"request", tunnelled_pg()}}); });
  Json prompt = wait_for_prompt(ipc);
  ASSERT_TRUE(prompt.is_object());
  ipc.ok("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", false}});
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  test::IpcAnswer a = answer.get();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "SSH_001");
  EXPECT_EQ(a.value["message"], "host key for " + where + " was not trusted");

  // The refusal wrote nothing, so the directory for the changed entry has to be made here.
  std::filesystem::create_directories(home.path() / ".ssh");
  // A well-formed ed25519 blob, a 19-byte header and 32 filler bytes, that differs from the
  // server's key.
  SshPublicKey other{"ssh-ed25519", std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'y')};
  std::ofstream(known_hosts_file()) << "[" << s.ssh_host << "]:" << s.ssh_port << " ssh-ed25519 "
                                    << base64_encode(other.blob) << "\n";
  // The refused attempt above has already left a prompt among the events, so only those from this
  // index on are examined.
  const std::size_t events_before = ipc.host->events().size();
  // Called on the test's own thread: a changed key is refused without a question, so there is no
  // answer to wait for.
  Json e = ipc.err("connections_test", {{"request", tunnelled_pg()}});
  EXPECT_EQ(e["message"], "host key for " + where +
                              " does not match the one recorded in known_hosts (possible man-in-the-middle or key rotation)");
  for (std::size_t i = events_before; i < ipc.host->events().size(); ++i) {
    EXPECT_NE(ipc.host->events()[i].name, "ssh-host-key-prompt");
  }
}

TEST_F(TunnelIpcTest, CancelStopsATestWaitingForTheHostKeyAnswer) {
  test::IpcHarness ipc;
  auto answer = std::async(std::launch::async, [&] {
    return ipc.call("connections_test", {{"request", tunnelled_pg()}, {"testId", "test_waiting"}});
  });
  Json prompt = wait_for_prompt(ipc);
  ASSERT_TRUE(prompt.is_object());
  // The cancel arrives while the other call is still waiting for its answer, and it has to end
  // that wait by itself.
  EXPECT_TRUE(ipc.ok("connections_cancel_test", {{"testId", "test_waiting"}}).is_null());
  // Getting the future without this check would block for as long as the command does; the limit
  // turns a cancel without effect into a plain failure.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the test still waits";
  test::IpcAnswer a = answer.get();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["message"], "SSH tunnel setup was cancelled");
  EXPECT_FALSE(std::filesystem::exists(known_hosts_file()));
  // The question is gone: a late answer does nothing.
  EXPECT_TRUE(ipc.ok("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", true}}).is_null());
}


TEST_F(TunnelIpcTest, EverySshSessionEndsWithItsLastUse) {
  trust_server();
  SshSocketWatch watch(s.ssh_port);
  // After each step neither end holds a connection of the program: no socket of ours to the
  // sshd, no open end and no session process on the sshd's side.
  auto expect_all_closed = [&](const char* step) {
    SCOPED_TRACE(step);
    // Holds the ports of this step alone, as the previous step has emptied the watch.
    const std::set<std::uint16_t> ports = watch.take();
    EXPECT_FALSE(ports.empty());
    ServerSessions server;
    std::set<std::uint16_t> own;
    for (int i = 0; i < 100; ++i) {
      // This counts the sockets of the whole process to the sshd, not just those of the step, so
      // no other tunnel may be open when a step is checked.
      own = own_sockets_to(s.ssh_port);
      server = server_sessions(s.ssh_port, ports);
      if (own.empty() && server.sockets == 0 && server.processes == 0) break;
      // Both ends close with a delay, so the state is polled for up to five seconds before the
      // expectations below judge the last reading.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(own.size(), 0u) << "sockets of the program to the sshd";
    EXPECT_EQ(server.sockets, 0u) << "the sshd's ends of " << ports.size() << " connections";
    EXPECT_EQ(server.processes, 0u) << "sshd session processes";
  };

  test::IpcHarness ipc;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(ipc.ok("connections_test", {{"request", tunnelled_pg()}}), true) << i;
  expect_all_closed("50 tests");

  Json wrong = tunnelled_pg();
  // The SSH login still works and only the database refuses, so in this step the tunnel has to be
  // released on the error path.
  wrong["config"]["auth"]["password"] = "not-the-password";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ipc.err("connections_test", {{"request", wrong}}).is_object());
  expect_all_closed("failed tests");

  const std::string id = ipc.ok("connections_create", {{"data", tunnelled_pg()}})["id"];
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ipc.ok("connections_connect", {{"id", id}}).is_null());
    EXPECT_EQ(ipc.ok("connections_is_healthy", {{"connectionId", id}}), true);
    ASSERT_TRUE(ipc.ok("connections_disconnect", {{"id", id}}).is_null());
  }
  expect_all_closed("20 connect/disconnect cycles");

  ASSERT_TRUE(ipc.ok("connections_connect", {{"id", id}}).is_null());
  // A tunnel left behind by one of the reconnects would still hold its socket after the single
  // disconnect that follows.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ipc.ok("connections_reconnect", {{"id", id}}).is_null());
  ASSERT_TRUE(ipc.ok("connections_disconnect", {{"id", id}}).is_null());
  expect_all_closed("reconnects");

  ASSERT_TRUE(ipc.ok("connections_connect", {{"id", id}}).is_null());
  // The connection is deleted while open, without a disconnect, so the delete itself has to end
  // the session.
  ipc.ok("connections_delete", {{"id", id}});
  expect_all_closed("a delete");

  const std::string kept = ipc.ok("connections_create", {{"data", tunnelled_pg()}})["id"];
  ASSERT_TRUE(ipc.ok("connections_connect", {{"id", kept}}).is_null());
  // This step opens a single connection, so it is looked at here and not left to the watch's
  // thread alone.
  watch.look(s.ssh_port);
  // The last connection is still open, which leaves its closing to the shutdown.
  ipc.shut_down();
  expect_all_closed("exit");
}


TEST_F(TunnelIpcTest, ASessionTheServerDroppedIsReleasedWithoutTouchingOthersDescriptors) {
  trust_server();
  const std::filesystem::path sshd_dir = std::filesystem::path(s.known_hosts).parent_path();
  pid_t master = 0;
  std::ifstream(sshd_dir / "sshd.pid") >> master;
  // Extraction leaves 0 when the file cannot be read. The listener's pid has to be known here,
  // because the loop below compares each process with it before the kill.
  ASSERT_GT(master, 0);
  test::IpcHarness ipc;
  auto select = [&](const std::string& id) {
    return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "SELECT 40 + 2"}});
  };
  auto answers_42 = [&](const std::string& id) {
    test::IpcAnswer a = select(id);
    // The rows are looked at only if the call succeeded. Otherwise the whole answer is returned as
    // text, so a failed comparison shows what came back.
    return a.ok && a.value["rows"][0][0] == 42 ? std::string("42") : a.value.dump();
  };
  const std::string tunnelled = ipc.ok("connections_create", {{"data", tunnelled_pg()}})["id"];
  Json direct_request = tunnelled_pg();
  direct_request["name"] = "direct";
  // The same database without the tunnel: a bystander whose descriptors must survive whatever
  // happens to the other connection.
  direct_request["config"].erase("sshTunnel");
  const std::string direct = ipc.ok("connections_create", {{"data", direct_request}})["id"];
  ASSERT_TRUE(ipc.ok("connections_connect", {{"id", tunnelled}}).is_null());
  ASSERT_TRUE(ipc.ok("connections_connect", {{"id", direct}}).is_null());
  ASSERT_EQ(answers_42(tunnelled), "42");
  ASSERT_EQ(answers_42(direct), "42");

  // The server drops the session: its per-connection processes go, never its listener.
  const std::set<std::uint16_t> ports = own_sockets_to(s.ssh_port);
  // The direct connection goes to PostgreSQL's port, so the one socket found belongs to the
  // tunnel.
  ASSERT_EQ(ports.size(), 1u);
  const ServerSessions server = server_sessions(s.ssh_port, ports);
  ASSERT_FALSE(server.pids.empty());
  for (pid_t pid : server.pids) {
    // Stops the test rather than kill the shared listener, which the other tests need.
    ASSERT_NE(pid, master);
    ::kill(pid, SIGKILL);
  }
  EXPECT_NE(answers_42(tunnelled), "42");
  // Once the SSH library has closed the session's socket, its number is free: what takes it next
  // belongs to someone else.
  for (int i = 0; i < 200 && !own_sockets_to(s.ssh_port).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Maps each new descriptor to what it refers to. The system gives out the lowest free numbers,
  // so the pipes take over the number that the dropped session's socket had.
  std::map<int, std::string> others;
  auto fd_target = [](int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  };
  for (int i = 0; i < 8; ++i) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The link of a pipe end reads "pipe:[inode]", so a descriptor that was closed and then reused
    // for something else is noticed as well as one that is merely closed.
    others[p[0]] = fd_target(p[0]);
    others[p[1]] = fd_target(p[1]);
  }

  // Here the dead tunnel is given up and a new one opened. Closing the old socket's number once
  // more at this point would hit one of the pipes or another part of the program.
  ASSERT_TRUE(ipc.ok("connections_reconnect", {{"id", tunnelled}}).is_null());
  EXPECT_EQ(answers_42(tunnelled), "42");
  EXPECT_EQ(answers_42(direct), "42");
  // The store takes writes.
  direct_request["name"] = "direct again";
  const std::string third = ipc.ok("connections_create", {{"data", direct_request}})["id"];
  EXPECT_FALSE(third.empty());
  ipc.ok("connections_delete", {{"id", third}});
  ASSERT_TRUE(ipc.ok("connections_disconnect", {{"id", tunnelled}}).is_null());
  EXPECT_EQ(answers_42(direct), "42");
  // Every descriptor opened after the drop still names what it was opened on.
  for (const auto& [fd, target] : others) {
    // For a closed descriptor the link cannot be read and the result is an empty string, which
    // differs from the recorded target too.
    EXPECT_EQ(fd_target(fd), target) << "descriptor " << fd << " was closed by someone else";
    ::close(fd);
  }
}

TEST_F(TunnelIpcTest, RevokedBrokenAndUnwritableKnownHosts) {
  test::IpcHarness ipc;
  const std::string where = s.ssh_host + ":" + std::to_string(s.ssh_port);
  std::istringstream trusted_line(read_file(s.known_hosts));
  std::string name, type, key;
  trusted_line >> name >> type >> key;
  // The line is put together again from its first three fields, so any comment after the key is
  // dropped and the variants below have a known form.
  const std::string entry = name + " " + type + " " + key + "\n";
  std::filesystem::create_directories(home.path() / ".ssh");
  auto prompts = [&] {
    std::size_t n = 0;
    // The comparison counts as 0 or 1. The events are never cleared, so this is the total since
    // the harness was made.
    for (const auto& e : ipc.host->events()) n += e.name == "ssh-host-key-prompt";
    return n;
  };

  // Revoked for the host or for every host, beside the plain line or alone: refused unasked.
  struct Revoked {
    const char* name;
    std::string file;
  };
  const std::vector<Revoked> revoked = {
      {"host, beside the plain line", "@revoked " + entry + entry},
      {"host, alone", "@revoked " + entry},
      {"every host, beside the plain line", entry + "@revoked * " + type + " " + key + "\n"},
      {"every host, alone", "@revoked * " + type + " " + key + "\n"},
  };
  for (const auto& r : revoked) {
    SCOPED_TRACE(r.name);
    std::ofstream(known_hosts_file(), std::ios::trunc) << r.file;
    Json e = ipc.err("connections_test", {{"request", tunnelled_pg()}});
    EXPECT_EQ(e["code"], "SSH_001");
    EXPECT_EQ(e["message"], "host key for " + where + " is marked as revoked in known_hosts");
    EXPECT_EQ(prompts(), 0u);
    // A refused key must not lead to a rewrite of the file.
    EXPECT_EQ(read_file(known_hosts_file()), r.file);
  }

  // A line for the host that does not decode, beside the valid one: the user is asked.
  const std::string broken = entry + name + " " + type + " AAAA!!!!\n";
  // The valid line comes first and would be enough to trust the server; the undecodable one after
  // it is what makes the question necessary.
  std::ofstream(known_hosts_file(), std::ios::trunc) << broken;
  auto asked = std::async(std::launch::async, [&] { return ipc.call("connections_test", {{"request", tunnelled_pg()}}); });
  // The revoked cases asked nothing, so the first prompt in the event list is the one for this
  // test.
  Json prompt = wait_for_prompt(ipc);
  ASSERT_TRUE(prompt.is_object());
  EXPECT_TRUE(ipc.ok("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", false}}).is_null());
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  test::IpcAnswer refused = asked.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "host key for " + where + " was not trusted");

  // A linked known_hosts is read through the link, never written: the answer says so.
  const auto target = home.path() / "real_known_hosts";
  std::ofstream(target) << "";
  // The link cannot be created while a file of that name exists.
  std::filesystem::remove(known_hosts_file());
  std::filesystem::create_symlink(target, known_hosts_file());
  const std::size_t before = prompts();
  auto linked = std::async(std::launch::async, [&] { return ipc.call("connections_test", {{"request", tunnelled_pg()}}); });
  // wait_for_prompt would return the earlier question at once, so the count is watched instead,
  // for up to 20 seconds (400 rounds of 50 ms).
  for (int i = 0; i < 400 && prompts() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(prompts(), before);
  Json second;
  for (const auto& e : ipc.host->events()) {
    // There is no break, so the last prompt in the list wins, and that is the one waiting now.
    if (e.name == "ssh-host-key-prompt") second = e.payload;
  }
  Json answer = ipc.ok("ssh_host_key_respond", {{"requestId", second["requestId"]}, {"trusted", true}});
  // When the key can be recorded the answer to this command is null; here it is an object that
  // tells the user why nothing was written.
  EXPECT_EQ(answer["recorded"], false);
  EXPECT_EQ(answer["message"], "The host key is trusted for this connection only and is not recorded: " +
                                   known_hosts_file().string() + " is a symbolic link");
  ASSERT_EQ(linked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(linked.get().ok);
  // The command succeeded on the strength of the answer alone: the file behind the link is still
  // empty.
  EXPECT_EQ(read_file(target), "");
  // Answers to questions that no longer wait say nothing.
  EXPECT_TRUE(ipc.ok("ssh_host_key_respond", {{"requestId", second["requestId"]}, {"trusted", true}}).is_null());
}

}  // namespace
}  // namespace qv

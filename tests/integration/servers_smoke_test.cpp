// One connection per test server through its client library, so a broken server setup shows up here
// rather than as puzzling failures in the provider tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <curl/curl.h>
#include <libpq-fe.h>
#include <libssh/libssh.h>
#include <mongoc/mongoc.h>
#include <mysql.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_servers.hpp"

namespace {

using qv::test::server_var;

// ---------------------------------------------------------------- PostgreSQL

// Each server is tried with its real credentials and with a wrong password, which must be refused.

struct PasswordCase {
  // Becomes the last part of the test's name, so it must be unique within a suite and hold just
  // letters, digits or underscores.
  const char* name;
  // When false, the test appends "x" to the configured password and takes its refusal branch.
  bool right_password;
};

// GoogleTest prints a parameter through this operator; without it, a failure would show the struct
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const PasswordCase& c) { return os << c.name; }

class PgSmoke : public ::testing::TestWithParam<PasswordCase> {};

// One body serves both cases: the connection attempt is the same, and the wrong-password case
// returns once the refusal has been checked.
TEST_P(PgSmoke, SelectOneOverVerifiedTls) {
  std::string url, host, port, user, password, ca;
  QV_REQUIRE_SERVER(url, "QV_TEST_PG_URL");
  QV_REQUIRE_SERVER(host, "QV_TEST_PG_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_PG_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_PG_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_PG_PASSWORD");
  QV_REQUIRE_SERVER(ca, "QV_TEST_PG_CA");
  // Appending makes the password differ from the real one whatever that is: "abc" becomes "abcx".
  if (!GetParam().right_password) password += "x";

  // Keys and values are paired by index and both arrays end at nullptr, so an added option needs
  // an entry at the same position in each.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "sslrootcert", "connect_timeout", nullptr};
  // verify-full checks the certificate chain against sslrootcert and also that the certificate
  // names the host. The c_str() pointers are borrowed, so the strings must stay unchanged until
  // the connect call returns.
  const char* values[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(), "postgres", "verify-full", ca.c_str(), "5", nullptr};
  // libpq returns an object even when the connection fails, and null just when it cannot allocate
  // one. PQfinish is therefore due in both cases, and the error text stays readable until then.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  ASSERT_NE(conn, nullptr);
  if (!GetParam().right_password) {
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
    // A timeout or TLS failure also gives CONNECTION_BAD; the message text proves that the
    // password was what got refused.
    EXPECT_NE(std::string(PQerrorMessage(conn.get())).find("password authentication failed"), std::string::npos)
        << PQerrorMessage(conn.get());
    return;
  }
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  EXPECT_EQ(PQsslInUse(conn.get()), 1);
  // Declared after conn, so the result is cleared before the connection is closed.
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "SELECT 1"), &PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "1");

  // The URL form names the same server.
  std::unique_ptr<PGconn, decltype(&PQfinish)> by_url(PQconnectdb(url.c_str()), &PQfinish);
  // The URL carries its own credentials, untouched by the suffix above, so it is tried just in the
  // right-password case.
  EXPECT_EQ(PQstatus(by_url.get()), CONNECTION_OK) << PQerrorMessage(by_url.get());
}

INSTANTIATE_TEST_SUITE_P(Servers, PgSmoke,
                         ::testing::Values(PasswordCase{"RightPassword", true}, PasswordCase{"WrongPassword", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- MariaDB

class MysqlSmoke : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(MysqlSmoke, SelectOneOverVerifiedTls) {
  std::string host, port, user, password, database, ca;
  QV_REQUIRE_SERVER(host, "QV_TEST_MYSQL_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_MYSQL_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_MYSQL_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_MYSQL_PASSWORD");
  QV_REQUIRE_SERVER(database, "QV_TEST_MYSQL_DATABASE");
  QV_REQUIRE_SERVER(ca, "QV_TEST_MYSQL_CA");
  if (!GetParam().right_password) password += "x";

  // mysql_init(nullptr) allocates the handle, and mysql_close both ends the connection and frees
  // it.
  std::unique_ptr<MYSQL, decltype(&mysql_close)> db(mysql_init(nullptr), &mysql_close);
  ASSERT_NE(db, nullptr);
  my_bool verify = 1;
  unsigned timeout = 5;
  // Options take effect at connect time, so they must be set between mysql_init and
  // mysql_real_connect. The flag and the timeout are passed by address.
  mysql_optionsv(db.get(), MYSQL_OPT_SSL_CA, ca.c_str());
  mysql_optionsv(db.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  mysql_optionsv(db.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // On success this returns the same handle that db owns, so ok must not be closed separately. On
  // failure it returns null and the error is read from db.
  MYSQL* ok = mysql_real_connect(db.get(), host.c_str(), user.c_str(), password.c_str(), database.c_str(),
                                 static_cast<unsigned>(std::stoul(port)), nullptr, 0);
  if (!GetParam().right_password) {
    EXPECT_EQ(ok, nullptr);
    // Checking the exact error number keeps an unreachable server or a failed handshake from
    // passing as a refused password.
    EXPECT_EQ(mysql_errno(db.get()), 1045u) << mysql_error(db.get());
    return;
  }
  ASSERT_NE(ok, nullptr) << mysql_error(db.get());
  // The cipher name is null on an unencrypted connection, so this proves that TLS was really
  // negotiated.
  ASSERT_NE(mysql_get_ssl_cipher(db.get()), nullptr) << "connection is not encrypted";
  ASSERT_EQ(mysql_query(db.get(), "SELECT 1"), 0) << mysql_error(db.get());
  // Fetches the whole result to the client. The row read below points into this memory and is
  // valid just while res lives.
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(db.get()), &mysql_free_result);
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "1");
}

INSTANTIATE_TEST_SUITE_P(Servers, MysqlSmoke,
                         ::testing::Values(PasswordCase{"RightPassword", true}, PasswordCase{"WrongPassword", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- Redis (RESP by hand)

std::string resp_command(const std::vector<std::string>& args) {
  // Encodes a command as a RESP array of bulk strings: the argument count, then each argument
  // after its byte length. {"PING"} becomes "*1\r\n$4\r\nPING\r\n". Because lengths are explicit,
  // a password may contain spaces or line breaks without escaping.
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// Returns a connected socket that the caller must close, or -1 on failure. The host must be a
// dotted IPv4 address, since no name lookup is done.
int connect_tcp(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Five seconds for each blocking send or receive, not for the whole exchange. A silent server
  // then makes recv fail instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 1 just for a valid address; the short circuit keeps connect from running on
  // an address that was not filled in.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads until `lines` CRLF-terminated simple replies have arrived.
std::vector<std::string> exchange(const std::string& request, std::size_t lines,
                                  const std::function<long(const void*, std::size_t)>& send_fn,
                                  const std::function<long(void*, std::size_t)>& recv_fn) {
  // A send may accept just part of the data, so the loop continues from the first unsent byte. A
  // failure here returns no replies at all.
  std::size_t sent = 0;
  while (sent < request.size()) {
    long n = send_fn(request.data() + sent, request.size() - sent);
    if (n <= 0) return {};
    sent += static_cast<std::size_t>(n);
  }
  std::string buf;
  std::vector<std::string> replies;
  char chunk[512];
  // Complete lines already buffered are taken out before more is read, because one read can carry
  // several replies or end in the middle of one. After "+OK\r\n+PO", "+OK" is stored and "+PO"
  // waits for the next chunk to bring "NG\r\n".
  while (replies.size() < lines) {
    std::size_t eol = buf.find("\r\n");
    if (eol != std::string::npos) {
      replies.push_back(buf.substr(0, eol));
      // The extra 2 drops the CRLF as well: for "+OK\r\n" eol is 3 and five bytes go.
      buf.erase(0, eol + 2);
      continue;
    }
    long n = recv_fn(chunk, sizeof chunk);
    // A closed connection, timeout or error ends the reading with the replies collected so far,
    // and the caller notices the short list when comparing.
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return replies;
}

struct RedisCase {
  const char* name;
  const char* password_suffix;  // appended to the real password; nullptr sends no AUTH
  // Holds one line per command sent, in order. Its size also tells exchange how many replies to
  // wait for, so an extra entry would make the test wait until the receive timeout or a close.
  std::vector<std::string> expected;
};

std::ostream& operator<<(std::ostream& os, const RedisCase& c) { return os << c.name; }

std::vector<RedisCase> redis_cases() {
  return {
      {"Authenticated", "", {"+OK", "+PONG"}},
      {"WrongPassword", "x", {"-WRONGPASS invalid username-password pair or user is disabled.", "-NOAUTH Authentication required."}},
      {"NoAuth", nullptr, {"-NOAUTH Authentication required."}},
  };
}

// AUTH and PING are sent together without waiting in between; Redis answers in order. PING is sent
// even after a refused AUTH, which is why the WrongPassword case expects two errors.
std::string redis_request(const RedisCase& c, const std::string& password) {
  std::string req;
  // The null check must come first, since appending a null char pointer to a std::string is
  // undefined behaviour.
  if (c.password_suffix != nullptr) req += resp_command({"AUTH", password + c.password_suffix});
  return req + resp_command({"PING"});
}

class RedisSmoke : public ::testing::TestWithParam<RedisCase> {};

TEST_P(RedisSmoke, PlainAuthPing) {
  std::string url, host, port, password;
  QV_REQUIRE_SERVER(url, "QV_TEST_REDIS_URL");
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
  QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
  int fd = connect_tcp(host, std::stoi(port));
  ASSERT_GE(fd, 0) << "cannot connect to " << host << ":" << port;
  const auto& c = GetParam();
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // could kill the whole test process.
  auto replies = exchange(
      redis_request(c, password), c.expected.size(),
      [fd](const void* p, std::size_t n) { return static_cast<long>(::send(fd, p, n, MSG_NOSIGNAL)); },
      [fd](void* p, std::size_t n) { return static_cast<long>(::recv(fd, p, n, 0)); });
  ::close(fd);
  // Compares number, order and full text, so a missing reply fails as surely as a wrong one.
  EXPECT_EQ(replies, c.expected);
}

// Runs the same cases and the same exchange loop as the plain test, with SSL_write and SSL_read in
// place of the socket calls.
TEST_P(RedisSmoke, TlsAuthPing) {
  std::string url, host, port, password, ca;
  QV_REQUIRE_SERVER(url, "QV_TEST_REDIS_TLS_URL");
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_TLS_PORT");
  QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
  QV_REQUIRE_SERVER(ca, "QV_TEST_REDIS_CA");

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  // An OpenSSL client does not reject a bad certificate by default; with SSL_VERIFY_PEER the
  // handshake itself fails.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr), 1);
  int fd = connect_tcp(host, std::stoi(port));
  ASSERT_GE(fd, 0) << "cannot connect to " << host << ":" << port;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  ASSERT_NE(ssl, nullptr);
  // Chain verification alone would accept a certificate issued by the same CA for another machine.
  // This also requires the certificate to list the host's IP address, and it must be set before
  // SSL_connect, where the check happens.
  ASSERT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()), 1);
  // SSL_free does not close a descriptor attached this way, so the socket is closed explicitly.
  SSL_set_fd(ssl.get(), fd);
  int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    ::close(fd);
    FAIL() << "TLS handshake failed: " << ERR_error_string(ERR_get_error(), nullptr);
  }
  EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_OK);
  const auto& c = GetParam();
  // The lambdas capture a raw pointer; ssl keeps ownership and outlives the exchange.
  SSL* s = ssl.get();
  auto replies = exchange(
      redis_request(c, password), c.expected.size(),
      [s](const void* p, std::size_t n) { return static_cast<long>(SSL_write(s, p, static_cast<int>(n))); },
      [s](void* p, std::size_t n) { return static_cast<long>(SSL_read(s, p, static_cast<int>(n))); });
  // Sends the TLS close notice, so it has to come before the socket is closed.
  SSL_shutdown(s);
  ::close(fd);
  EXPECT_EQ(replies, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Servers, RedisSmoke, ::testing::ValuesIn(redis_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- OpenSSH (libssh)

enum class SshAuth { KeyFile, EncryptedKeyFile, Agent, Password, WrongPassword };

struct SshCase {
  const char* name;
  SshAuth auth;
};

std::ostream& operator<<(std::ostream& os, const SshCase& c) { return os << c.name; }

using SshSession = std::unique_ptr<ssh_session_struct, void (*)(ssh_session)>;

// Deleter for SshSession: ends the connection before releasing the session's memory.
void free_session(ssh_session s) {
  ssh_disconnect(s);
  ssh_free(s);
}

// Prepares a session without connecting; the caller runs ssh_connect, checks the host key and then
// authenticates.
SshSession ssh_open(const std::string& host, const std::string& port, const std::string& user,
                    const std::string& known_hosts) {
  SshSession s(ssh_new(), &free_session);
  int p = std::stoi(port);
  long timeout = 5;
  int no = 0;
  // Keeps ssh_connect from reading the machine's SSH configuration files, which could otherwise
  // override the options set here.
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str());
  // libssh reads the port through an int pointer and the timeout through a long pointer, so the
  // variable types matter.
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &p);
  ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
  // With an empty global list, the file passed in is what decides whether the host key is known.
  ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  return s;
}

// Runs `command` and returns its stdout.
std::string ssh_exec(ssh_session s, const char* command) {
  // A failed channel allocation yields a marker text, and a failed open or exec an empty string.
  // Neither matches the output the caller expects, so its comparison reports the failure.
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return "<no channel>";
  std::string out;
  if (ssh_channel_open_session(ch) == SSH_OK && ssh_channel_request_exec(ch, command) == SSH_OK) {
    // The loop below appends stdout until end of file, an error or five seconds without data.
    // Output read before an error is still returned.
    char buf[256];
    int n;
    while ((n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 5000)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ssh_channel_send_eof(ch);
  }
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  return out;
}

class SshSmoke : public ::testing::TestWithParam<SshCase> {};

TEST_P(SshSmoke, VerifiedHostThenAuthenticate) {
  std::string host, port, user, key, enc_key, passphrase, pw_user, password, known_hosts, agent;
  QV_REQUIRE_SERVER(host, "QV_TEST_SSH_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_SSH_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_SSH_USER");
  QV_REQUIRE_SERVER(key, "QV_TEST_SSH_KEY");
  QV_REQUIRE_SERVER(enc_key, "QV_TEST_SSH_KEY_ENC");
  QV_REQUIRE_SERVER(passphrase, "QV_TEST_SSH_KEY_PASSPHRASE");
  QV_REQUIRE_SERVER(pw_user, "QV_TEST_SSH_PASSWORD_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_SSH_PASSWORD");
  QV_REQUIRE_SERVER(known_hosts, "QV_TEST_SSH_KNOWN_HOSTS");
  QV_REQUIRE_SERVER(agent, "QV_TEST_SSH_AGENT_SOCK");

  const SshAuth auth = GetParam().auth;
  const bool by_password = auth == SshAuth::Password || auth == SshAuth::WrongPassword;
  // Key and agent logins use one account and password logins another; the final check compares
  // against whichever was chosen.
  const std::string login = by_password ? pw_user : user;
  SshSession s = ssh_open(host, port, login, known_hosts);
  ASSERT_EQ(ssh_connect(s.get()), SSH_OK) << ssh_get_error(s.get());
  // Checked before any credential is used, so neither a password nor a signature goes to a host
  // whose key does not match.
  ASSERT_EQ(ssh_session_is_known_server(s.get()), SSH_KNOWN_HOSTS_OK) << "host key not in " << known_hosts;

  int rc = SSH_AUTH_ERROR;
  switch (auth) {
    case SshAuth::KeyFile:
    case SshAuth::EncryptedKeyFile: {
      ssh_key pk = nullptr;
      const bool enc = auth == SshAuth::EncryptedKeyFile;
      // The passphrase is passed just for the encrypted key. The import creates pk, which is freed
      // once authentication has been tried.
      ASSERT_EQ(ssh_pki_import_privkey_file((enc ? enc_key : key).c_str(), enc ? passphrase.c_str() : nullptr,
                                            nullptr, nullptr, &pk),
                SSH_OK);
      // A null user name makes libssh use the one set through SSH_OPTIONS_USER in ssh_open.
      rc = ssh_userauth_publickey(s.get(), nullptr, pk);
      ssh_key_free(pk);
      break;
    }
    case SshAuth::Agent:
      // Names the agent socket directly, so the test does not depend on SSH_AUTH_SOCK in its
      // environment.
      ssh_options_set(s.get(), SSH_OPTIONS_IDENTITY_AGENT, agent.c_str());
      rc = ssh_userauth_agent(s.get(), nullptr);
      break;
    case SshAuth::Password:
      rc = ssh_userauth_password(s.get(), nullptr, password.c_str());
      break;
    case SshAuth::WrongPassword:
      rc = ssh_userauth_password(s.get(), nullptr, (password + "x").c_str());
      break;
  }
  if (auth == SshAuth::WrongPassword) {
    // SSH_AUTH_DENIED is a refusal by the server; a broken connection would give SSH_AUTH_ERROR
    // and fail the test.
    EXPECT_EQ(rc, SSH_AUTH_DENIED);
    return;
  }
  ASSERT_EQ(rc, SSH_AUTH_SUCCESS) << ssh_get_error(s.get());
  // Proves that the session can run commands as the intended account. id ends its output with a
  // newline, so login "qa" expects "qa\n".
  EXPECT_EQ(ssh_exec(s.get(), "id -un"), login + "\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, SshSmoke,
                         ::testing::Values(SshCase{"KeyFile", SshAuth::KeyFile},
                                           SshCase{"EncryptedKeyFile", SshAuth::EncryptedKeyFile},
                                           SshCase{"Agent", SshAuth::Agent}, SshCase{"Password", SshAuth::Password},
                                           SshCase{"WrongPassword", SshAuth::WrongPassword}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stops after the host key check, so no credentials are needed.
TEST(SshSmokeHostKey, ForeignKnownHostsEntryIsReportedChanged) {
  std::string host, port, user, known_hosts;
  QV_REQUIRE_SERVER(host, "QV_TEST_SSH_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_SSH_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_SSH_USER");
  QV_REQUIRE_SERVER(known_hosts, "QV_TEST_SSH_KNOWN_HOSTS");

  // Same host and port, but someone else's ed25519 key.
  ssh_key other = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &other), SSH_OK);
  char* b64 = nullptr;
  ASSERT_EQ(ssh_pki_export_pubkey_base64(other, &b64), SSH_OK);
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const std::string path = ::testing::TempDir() + "qv_smoke_known_hosts." + std::to_string(::getpid());
  std::ofstream(path) << "[" << host << "]:" << port << " ssh-ed25519 " << b64 << "\n";
  ssh_string_free_char(b64);
  ssh_key_free(other);

  SshSession s = ssh_open(host, port, user, path);
  ASSERT_EQ(ssh_connect(s.get()), SSH_OK) << ssh_get_error(s.get());
  // CHANGED means an entry for this host exists but holds a different key; a host with no entry
  // would be reported as unknown instead.
  EXPECT_EQ(ssh_session_is_known_server(s.get()), SSH_KNOWN_HOSTS_CHANGED);
  std::remove(path.c_str());
}

// ---------------------------------------------------------------- ClickHouse (HTTP)

size_t append_body(char* data, size_t size, size_t nmemb, void* user) {
  // libcurl may deliver the body in several pieces, none of them null-terminated, so each is
  // appended by length. Returning any other count would make libcurl abort the transfer.
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

class ClickHouseSmoke : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(ClickHouseSmoke, SelectOneOverHttp) {
  std::string url, user, password;
  QV_REQUIRE_SERVER(url, "QV_TEST_CLICKHOUSE_URL");
  QV_REQUIRE_SERVER(user, "QV_TEST_CLICKHOUSE_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_CLICKHOUSE_PASSWORD");
  if (!GetParam().right_password) password += "x";

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_NE(curl, nullptr);
  const std::string target = url + "/?query=SELECT%201";
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go away after the call.
  headers = curl_slist_append(headers, ("X-ClickHouse-User: " + user).c_str());
  headers = curl_slist_append(headers, ("X-ClickHouse-Key: " + password).c_str());
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  // libcurl keeps just a pointer to the list, so it can be freed no earlier than after
  // curl_easy_perform.
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  // CURLE_OK means that an HTTP response arrived, not that it reported success. A refused login
  // gets past this line and is judged by status and body.
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (!GetParam().right_password) {
    EXPECT_NE(status, 200);
    // The error code in the body ties the refusal to a particular cause, where the status alone
    // would accept any failed request.
    EXPECT_NE(body.find("Code: 193"), std::string::npos) << body;
    return;
  }
  EXPECT_EQ(status, 200) << body;
  // The response holds the single value followed by a line end, so the newline is part of the
  // match.
  EXPECT_EQ(body, "1\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, ClickHouseSmoke,
                         ::testing::Values(PasswordCase{"RightPassword", true}, PasswordCase{"WrongPassword", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- MongoDB wire mock

TEST(MongoSmoke, Ping) {
  std::string url;
  QV_REQUIRE_SERVER(url, "QV_TEST_MONGO_URL");
  // The driver must be initialised before its other functions are used.
  mongoc_init();
  bson_error_t error;
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri(mongoc_uri_new_with_error(url.c_str(), &error),
                                                                    &mongoc_uri_destroy);
  ASSERT_NE(uri, nullptr) << error.message;
  std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(mongoc_client_new_from_uri(uri.get()),
                                                                            &mongoc_client_destroy);
  ASSERT_NE(client, nullptr);
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  // The command call initialises reply whether it succeeds or fails, which is why it is destroyed
  // unconditionally at the end.
  bson_t reply;
  bool ok = mongoc_client_command_simple(client.get(), "admin", cmd, nullptr, &reply, &error);
  bson_destroy(cmd);
  EXPECT_TRUE(ok) << error.message;
  bson_iter_t it;
  // The reply is searched just if the command succeeded. bson_iter_as_double accepts both integer
  // and floating-point values, so a reply with ok as 1 or 1.0 passes.
  EXPECT_TRUE(ok && bson_iter_init_find(&it, &reply, "ok") && bson_iter_as_double(&it) == 1.0);
  bson_destroy(&reply);
}

}  // namespace

#pragma once
// Throw-away certificates for TLS tests, made when the test runs: a certificate authority and a
// server certificate it signs for localhost and 127.0.0.1, written as PEM files into a temporary
// directory that goes with the object. Nothing here is kept or reused.
//
// Thread-safety: build once, then read from any thread.
#include <filesystem>
#include <string>

namespace qv::test {

class TestCertificates {
 public:
  // Throws std::runtime_error when OpenSSL cannot make them.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The authority that signed the server certificate.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // Another authority, which signed nothing the server shows.
  std::string other_ca_file() const { return (dir_ / "other-ca.pem").string(); }
  std::string server_cert_file() const { return (dir_ / "server.pem").string(); }
  std::string server_key_file() const { return (dir_ / "server-key.pem").string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace qv::test

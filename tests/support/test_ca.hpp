#pragma once
// A certificate authority made when a test runs, and a server certificate it signed for
// 127.0.0.1 and localhost. Nothing is read from or kept on disk.
#include <string>

namespace qv::test {

struct TestCa {
  std::string ca_pem;    // the authority's certificate, for a client to trust
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key (PKCS #8)
};

// Throws std::runtime_error when OpenSSL fails.
TestCa make_test_ca();

}  // namespace qv::test

/*
 * Makes two unrelated authorities and writes their certificates, plus one server certificate and
 * its key, into a fresh directory that the destructor removes.
 */
#include "support/test_certs.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "support/test_ca.hpp"

namespace qv::test {

namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing pushes out buffered text, so a failed open and a full disk both show up here.
  if (!out.flush()) throw std::runtime_error("test certificates: cannot write " + path.string());
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-certs-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("test certificates: temporary directory");
  // mkdtemp has replaced the X's in place, so `tmpl` now holds the real path.
  dir_ = tmpl;
  const TestCa ca = make_test_ca();
  // A second authority; the server certificate it signed is thrown away.
  const TestCa other = make_test_ca();
  write_file(dir_ / "ca.pem", ca.ca_pem);
  write_file(dir_ / "other-ca.pem", other.ca_pem);
  write_file(dir_ / "server.pem", ca.cert_pem);
  write_file(dir_ / "server-key.pem", ca.key_pem);
}

TestCertificates::~TestCertificates() {
  // With an error_code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace qv::test

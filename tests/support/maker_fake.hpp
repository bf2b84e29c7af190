#pragma once
// A loopback fake of the maker's web service, over plain HTTP or over HTTPS with a test CA made
// for it. It records each feedback request byte for byte, counts banner requests, and answers
// what it is told: a status, a banner body, a redirect, or a stall before the answer.
//
// Thread-safety: the setters and readers may be called while requests are served.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {

class MakerFake {
 public:
  enum class Transport { Http, Https };

  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // sent as Location when not empty
  };
  struct Recorded {
    std::string body;
    std::string content_type;
  };

  explicit MakerFake(Transport transport = Transport::Http);
  ~MakerFake();
  MakerFake(const MakerFake&) = delete;
  MakerFake& operator=(const MakerFake&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;
  // The test CA's certificate as a PEM file (HTTPS only).
  std::string ca_file() const;

  void answer_feedback(int status);
  void answer_promo(Answer answer);
  // Every request waits this long before its answer (zero: none); the wait ends with the fake.
  void stall(std::chrono::milliseconds wait);

  std::vector<Recorded> feedback_requests() const;
  std::size_t promo_requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test

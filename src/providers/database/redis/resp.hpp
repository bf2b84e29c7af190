#pragma once
// The Redis serialization protocol (RESP2 and RESP3): the reply value and the command encoder
// (resp_value.hpp), and an incremental parser with size limits. Pure; a parser is used by one
// thread at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/redis/resp_value.hpp"

namespace qv::redis {

// A reply stream that does not follow the protocol, or breaks a size limit.
class RespProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply larger than the bound set with RespParser::set_max_value_bytes.
class RespTooLarge : public RespProtocolError {
 public:
  using RespProtocolError::RespProtocolError;
};

struct RespLimits {
  std::size_t max_bulk = 512u * 1024u * 1024u;   // bytes of one string
  std::size_t max_elements = 1u << 28;           // elements of one aggregate
  std::size_t max_depth = 64;                    // nesting of aggregates
  std::size_t max_line = 64u * 1024u;            // a simple string, error or number line
};

class RespParser {
 public:
  explicit RespParser(RespLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes);
  // The next complete top-level value, or none until more bytes arrive. Throws
  // RespProtocolError; the parser is unusable afterwards.
  std::optional<RespValue> next();
  // Bytes received but not yet consumed.
  std::size_t buffered() const { return buf_.size() - pos_; }
  // True when a value has been started but not completed.
  bool mid_value() const { return !stack_.empty() || buffered() > 0; }
  // The bytes one top-level value may take, held as values and still unread (0: no bound); past
  // them next() throws RespTooLarge.
  void set_max_value_bytes(std::size_t bytes) { max_value_bytes_ = bytes; }

 private:
  struct Frame {
    RespValue value;
    std::size_t remaining = 0;
    bool collecting_attributes = false;
  };
  // One element at pos_: true with the value in out when it is complete (scalar or empty
  // aggregate), true with a pushed frame for a non-empty aggregate, false when incomplete.
  bool parse_one(std::optional<RespValue>& out);
  std::optional<std::string_view> line_at(std::size_t from, std::size_t& end) const;

  RespLimits limits_;
  std::size_t max_value_bytes_ = 0;
  std::size_t value_bytes_ = 0;  // of the top-level value being read
  std::string buf_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace qv::redis

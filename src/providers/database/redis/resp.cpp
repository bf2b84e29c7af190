/*
 * Turns commands and values into RESP bytes and turns a received byte stream back into values.
 * Bytes given to feed wait in buf_, and next reads them one element at a time through parse_one,
 * which moves pos_ only past what it has fully read. Aggregates still missing elements stay in
 * stack_ between calls, so a reply cut at any byte resumes when more arrives. A finished element
 * is handed up through the open aggregates until a top-level value is complete.
 */
#include "providers/database/redis/resp.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "domain/database/result_ceiling.hpp"

namespace qv::redis {

namespace {

// The length counts bytes and the reader skips by it, so an argument may itself hold CR LF or NUL.
void append_bulk(std::string_view arg, std::string& out) {
  out += '$';
  out += std::to_string(arg.size());
  out += "\r\n";
  out.append(arg.data(), arg.size());
  out += "\r\n";
}

// Accepts the whole text or throws: from_chars reports overflow through ec, and the ptr check
// refuses trailing characters, so "12x" fails. The leading plus is skipped by hand because
// from_chars does not take one.
std::int64_t parse_int(std::string_view text, const char* what) {
  std::int64_t v = 0;
  if (text.empty()) throw RespProtocolError(fmt::format("empty {} in reply", what));
  const char* begin = text.data();
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) {
    throw RespProtocolError(fmt::format("invalid {} in reply", what));
  }
  return v;
}

double parse_double(std::string_view text) {
  if (text == "inf" || text == "+inf") return std::numeric_limits<double>::infinity();
  if (text == "-inf") return -std::numeric_limits<double>::infinity();
  if (text == "nan" || text == "-nan") return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  const char* begin = text.data();
  if (!text.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) {
    throw RespProtocolError("invalid double in reply");
  }
  return v;
}

// Uses the spellings parse_double accepts; fmt's "{}" gives the shortest digits that read back as
// the same double.
void write_double(double d, std::string& out) {
  if (std::isnan(d)) out += "nan";
  else if (std::isinf(d)) out += d > 0 ? "inf" : "-inf";
  else out += fmt::format("{}", d);
}

}  // namespace

// Returns a view into text, valid only while this value lives unchanged. Without a space the whole
// text is the kind.
std::string_view RespValue::error_kind() const {
  std::string_view t = text;
  auto sp = t.find(' ');
  return sp == std::string_view::npos ? t : t.substr(0, sp);
}

// For example {"GET", "k"} appends "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n" after whatever out already
// holds.
void encode_command(const std::vector<std::string>& args, std::string& out) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& a : args) append_bulk(a, out);
}

void encode_command_views(const std::vector<std::string_view>& args, std::string& out) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (auto a : args) append_bulk(a, out);
}

void encode_value(const RespValue& v, std::string& out) {
  auto header = [&](char c, std::size_t n) {
    out += c;
    out += std::to_string(n);
    out += "\r\n";
  };
  switch (v.type) {
    case RespType::Nil: out += "_\r\n"; break;
    case RespType::Integer: out += ':' + std::to_string(v.integer) + "\r\n"; break;
    case RespType::BulkString: append_bulk(v.text, out); break;
    case RespType::SimpleString: out += '+' + v.text + "\r\n"; break;
    // Written in the length-prefixed form, so an error text containing CR LF still reads back
    // whole; parse_one maps both '-' and '!' to Error.
    case RespType::Error:
      header('!', v.text.size());
      out += v.text + "\r\n";
      break;
    case RespType::Double:
      out += ',';
      write_double(v.number, out);
      out += "\r\n";
      break;
    case RespType::Boolean: out += v.boolean ? "#t\r\n" : "#f\r\n"; break;
    case RespType::BigNumber: out += '(' + v.text + "\r\n"; break;
    case RespType::Verbatim:
      // The length covers the tag, the colon and the body: "txt" with "hi" gives 3 + 1 + 2 = 6.
      header('=', v.format.size() + 1 + v.text.size());
      out += v.format + ':' + v.text + "\r\n";
      break;
    case RespType::Array:
    case RespType::Set:
    case RespType::Push:
      header(v.type == RespType::Array ? '*' : v.type == RespType::Set ? '~' : '>', v.items.size());
      for (const auto& i : v.items) encode_value(i, out);
      break;
    case RespType::Map:
      // The header counts pairs while items holds keys and values separately, so four items are
      // announced as 2.
      header('%', v.items.size() / 2);
      for (const auto& i : v.items) encode_value(i, out);
      break;
    case RespType::Attribute:
      header('|', v.attributes.size() / 2);
      for (const auto& i : v.attributes) encode_value(i, out);
      // A value must follow the pairs on the wire, otherwise a reader would take the next reply as
      // the attributed one; nil fills the place when items is empty.
      if (!v.items.empty()) encode_value(v.items.front(), out);
      else out += "_\r\n";
      break;
  }
}

void RespParser::feed(std::string_view bytes) {
  // Drops the consumed prefix only once it is about half the buffer, so the bytes moved stay in
  // proportion to the bytes consumed instead of shifting the rest on each call.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes.data(), bytes.size());
}

// Finds the CR LF that ends the line starting at from, and sets end just past it. The view points
// into buf_, so it must not be kept across feed. With max_line 4, "abcd\r\n" is accepted, while
// six bytes without a terminator throw rather than wait for more.
std::optional<std::string_view> RespParser::line_at(std::size_t from, std::size_t& end) const {
  const std::size_t limit = std::min(buf_.size(), from + limits_.max_line + 2);
  for (std::size_t i = from; i + 1 < limit; ++i) {
    if (buf_[i] == '\r' && buf_[i + 1] == '\n') {
      end = i + 2;
      return std::string_view(buf_).substr(from, i - from);
    }
  }
  if (buf_.size() >= from + limits_.max_line + 2) throw RespProtocolError("reply line too long");
  return std::nullopt;
}

// Returning false leaves pos_ on the type byte, so the same element is parsed again from its start
// after the next feed.
bool RespParser::parse_one(std::optional<RespValue>& out) {
  if (pos_ >= buf_.size()) return false;
  const char tag = buf_[pos_];
  std::size_t end = 0;
  auto line = line_at(pos_ + 1, end);
  if (!line) return false;
  RespValue v;
  auto sized_string = [&](RespType type) -> bool {
    const std::int64_t n = parse_int(*line, "length");
    // A negative length, as in "$-1", is the RESP2 null; only the '$' form may carry it.
    if (n < 0) {
      if (type != RespType::BulkString) throw RespProtocolError("negative length in reply");
      pos_ = end;
      out = RespValue::nil();
      return true;
    }
    // Checked before waiting for the body, so an oversized string is refused as soon as its length
    // line is in.
    if (static_cast<std::uint64_t>(n) > limits_.max_bulk) throw RespProtocolError("bulk string exceeds the size limit");
    const auto len = static_cast<std::size_t>(n);
    // For "$3\r\nfoo\r\n" at position 0, end is 4 and 4 + 3 + 2 = 9 bytes are needed; the CR LF is
    // then looked for at 7 and 8.
    if (buf_.size() < end + len + 2) return false;
    if (buf_[end + len] != '\r' || buf_[end + len + 1] != '\n') throw RespProtocolError("bulk string not terminated");
    v.type = type;
    v.text.assign(buf_, end, len);
    if (type == RespType::Verbatim) {
      if (v.text.size() < 4 || v.text[3] != ':') throw RespProtocolError("malformed verbatim string");
      v.format = v.text.substr(0, 3);
      v.text.erase(0, 4);
    }
    pos_ = end + len + 2;
    out = std::move(v);
    return true;
  };
  auto aggregate = [&](RespType type, std::size_t per_entry) -> bool {
    const std::int64_t n = parse_int(*line, "count");
    // The header is consumed now, unlike a string's, because the pushed frame remembers what is
    // still to come.
    pos_ = end;
    if (n < 0) {
      out = RespValue::nil();
      return true;
    }
    if (static_cast<std::uint64_t>(n) > limits_.max_elements) throw RespProtocolError("aggregate exceeds the element limit");
    if (stack_.size() >= limits_.max_depth) throw RespProtocolError("reply nested too deeply");
    v.type = type;
    // Counts values, not entries: "%2" waits for 2 * 2 = 4 of them.
    const std::size_t count = static_cast<std::size_t>(n) * per_entry;
    if (count == 0) {
      if (type == RespType::Attribute) {
        // An empty attribute map: the attributed value follows.
        stack_.push_back(Frame{std::move(v), 1, false});
        return true;
      }
      out = std::move(v);
      return true;
    }
    // The count is only announced, so the first reservation is capped at 1024 slots and the list
    // grows further as elements really arrive.
    v.items.reserve(std::min<std::size_t>(count, 1024));
    stack_.push_back(Frame{std::move(v), count, type == RespType::Attribute});
    return true;
  };
  switch (tag) {
    case '+':
    case '-':
      v.type = tag == '+' ? RespType::SimpleString : RespType::Error;
      v.text.assign(*line);
      pos_ = end;
      out = std::move(v);
      return true;
    case ':':
      v.type = RespType::Integer;
      v.integer = parse_int(*line, "integer");
      pos_ = end;
      out = std::move(v);
      return true;
    case '$': return sized_string(RespType::BulkString);
    case '!': return sized_string(RespType::Error);
    case '=': return sized_string(RespType::Verbatim);
    case '*': return aggregate(RespType::Array, 1);
    case '~': return aggregate(RespType::Set, 1);
    case '>': return aggregate(RespType::Push, 1);
    case '%': return aggregate(RespType::Map, 2);
    case '|': return aggregate(RespType::Attribute, 2);
    case '_':
      if (!line->empty()) throw RespProtocolError("malformed null");
      pos_ = end;
      out = RespValue::nil();
      return true;
    case '#':
      if (*line != "t" && *line != "f") throw RespProtocolError("malformed boolean");
      v.type = RespType::Boolean;
      v.boolean = *line == "t";
      pos_ = end;
      out = std::move(v);
      return true;
    case ',':
      v.type = RespType::Double;
      v.number = parse_double(*line);
      pos_ = end;
      out = std::move(v);
      return true;
    case '(': {
      // The digits stay text because they may not fit in 64 bits. A lone sign or an empty line is
      // refused.
      std::string_view digits = *line;
      std::size_t i = (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) ? 1 : 0;
      if (i >= digits.size()) throw RespProtocolError("malformed big number");
      for (; i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') throw RespProtocolError("malformed big number");
      }
      v.type = RespType::BigNumber;
      v.text.assign(*line);
      pos_ = end;
      out = std::move(v);
      return true;
    }
    default: throw RespProtocolError(fmt::format("unknown reply type byte 0x{:02x}", static_cast<unsigned char>(tag)));
  }
}

// Returning none keeps stack_ and value_bytes_, so the next call carries on inside the same value.
std::optional<RespValue> RespParser::next() {
  auto check_size = [this] {
    if (max_value_bytes_ != 0 && value_bytes_ + buffered() > max_value_bytes_) {
      throw RespTooLarge(fmt::format("the reply passed {} bytes", max_value_bytes_));
    }
  };
  for (;;) {
    std::optional<RespValue> value;
    const std::size_t depth = stack_.size();
    // Measured before parsing to catch a long string whose bytes are still piling up unread, and
    // again afterwards because held values can outgrow their wire form: ":1\r\n" is four bytes but
    // costs a whole RespValue.
    check_size();
    if (!parse_one(value)) return std::nullopt;
    // Each value as held: its object (besides its slot in a list), its text's heap.
    value_bytes_ += sizeof(RespValue) + (value ? held_text_bytes(value->text.size()) : 0);
    check_size();
    if (!value) {
      if (stack_.size() > depth) continue;  // an aggregate was opened
      continue;
    }
    // Hand the completed value up through the open aggregates.
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      // For "|1" the first two values go to attributes, then the frame is switched to expect one
      // more, which lands in items[0]. The finished attribute counts as a single element of its
      // parent.
      if (top.collecting_attributes) {
        top.value.attributes.push_back(std::move(*value));
        if (--top.remaining == 0) {
          top.collecting_attributes = false;
          top.remaining = 1;  // the attributed value follows
        }
        // Moving out of *value leaves the optional engaged, so without the reset the emptied value
        // would be returned as a top-level reply.
        value.reset();
        break;
      }
      // The list's slots as they grow; with each value's own object counted above, as many again
      // as the values, for the old slots held while the list moves.
      const std::size_t slots = top.value.items.capacity();
      top.value.items.push_back(std::move(*value));
      value_bytes_ += (top.value.items.capacity() - slots) * sizeof(RespValue);
      if (--top.remaining > 0) {
        value.reset();
        break;
      }
      // Moved out before pop_back, which destroys the frame that top refers to.
      value = std::move(top.value);
      stack_.pop_back();
    }
    if (value) {
      value_bytes_ = 0;
      return value;
    }
  }
}

}  // namespace qv::redis

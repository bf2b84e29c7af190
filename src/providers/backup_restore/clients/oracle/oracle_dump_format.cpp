/*
 * Writes and reads a dump as length-prefixed frames: marker, decimal byte count, newline, body,
 * newline. DumpWriter gathers frames in a small buffer and passes them to the file. Both readers
 * run the same parser, read_frames, over a Source that hides whether the bytes come from memory or
 * from a file read in pieces. The parser skips what precedes the first marker and from there
 * accepts nothing between frames, so damage is reported and not skipped over.
 */
#include "providers/backup_restore/clients/oracle/oracle_dump_format.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv::ora {
namespace {

constexpr std::size_t kWriteBuffer = 8192;
constexpr std::size_t kReadBuffer = 1 << 16;

constexpr std::string_view kUnexpected =
    "dump: unexpected bytes between framed statements (not a Quorvanta Oracle dump, or it is "
    "corrupt)";
constexpr std::string_view kNoCount = "dump: statement header has no byte count";
constexpr std::string_view kBadLength = "dump: unparseable statement length";
constexpr std::string_view kNoHeaderNewline = "dump: statement header missing newline";
constexpr std::string_view kTruncated = "dump: truncated statement body";
constexpr std::string_view kNotUtf8 = "dump: non-utf8 statement body";
constexpr std::string_view kNoBodyNewline = "dump: statement body missing trailing newline";

DumpFormatError stop(std::string_view reason) { return DumpFormatError{std::string(reason)}; }

// A pull source of bytes: the whole content, or a file read in pieces.
class Source {
 public:
  // Only a view is kept: the content must outlive the Source.
  explicit Source(std::string_view content) : data_(content), whole_(true) {}
  explicit Source(std::FILE* file) : file_(file) {}

  // The next byte, or none at the end (a read error is kept in error()).
  std::optional<unsigned char> peek() {
    if (!fill(1)) return std::nullopt;
    return static_cast<unsigned char>(data_[at_]);
  }
  // Not checked against the end: the bytes must have been made available by fill() or peek()
  // first.
  void skip(std::size_t n) { at_ += n; }
  // True when at least n bytes are available.
  bool fill(std::size_t n) {
    while (data_.size() - at_ < n) {
      if (whole_ || file_ == nullptr || eof_) return false;
      // Consumed bytes are dropped before each read, so the buffer holds little more than the
      // current frame. This moves the rest, so a view taken earlier is invalid after any fill()
      // that reads.
      if (at_ > 0) {
        owned_.erase(0, at_);
        at_ = 0;
      }
      const std::size_t old = owned_.size();
      owned_.resize(old + kReadBuffer);
      const std::size_t got = std::fread(owned_.data() + old, 1, kReadBuffer, file_);
      owned_.resize(old + got);
      // The resize may have reallocated, so the view is pointed at the buffer again.
      data_ = owned_;
      // A short read just loops for more; only a read of zero bytes ends the source, and ferror
      // tells a failure from the plain end.
      if (got == 0) {
        eof_ = true;
        if (std::ferror(file_)) error_ = std::error_code(errno, std::generic_category()).message();
        return false;
      }
    }
    return true;
  }
  std::string_view view(std::size_t n) const { return data_.substr(at_, n); }
  // Skips to the first marker; false when there is none.
  bool seek_marker() {
    while (true) {
      const auto found = data_.find(kFrameMarker, at_);
      if (found != std::string_view::npos) {
        at_ = found;
        return true;
      }
      // Keep the tail that could start a marker.
      if (data_.size() - at_ >= kFrameMarker.size()) at_ = data_.size() - (kFrameMarker.size() - 1);
      // Asking for one byte more than is left forces a read. With a marker of L bytes, the last L
      // - 1 stay in place, so one split across two reads is still found.
      if (!fill(data_.size() - at_ + 1)) return false;
    }
  }
  const std::string& error() const { return error_; }

 private:
  std::string_view data_;
  std::string owned_;
  std::size_t at_ = 0;
  bool whole_ = false;
  std::FILE* file_ = nullptr;
  bool eof_ = false;
  std::string error_;
};

// Frames are handed over as they are parsed, so a failure in a later frame does not take back
// statements the sink already received.
std::variant<std::uint64_t, DumpFormatError> read_frames(Source& src, const StatementSink& sink,
                                                         std::uint64_t max_statement) {
  // fill() answers false for a read error and for the end alike; the read error is reported first,
  // or a failing disk would look like a truncated dump.
  auto failed = [&](std::string_view reason) -> DumpFormatError {
    if (!src.error().empty()) return DumpFormatError{"read failed: " + src.error()};
    return stop(reason);
  };
  std::uint64_t count = 0;
  // Input without a marker is not an error here: it answers 0 statements.
  if (!src.seek_marker()) {
    if (!src.error().empty()) return failed("");
    return count;
  }
  std::string body;
  while (true) {
    // The body is skipped by its length and not searched, so marker text inside a statement does
    // no harm.
    if (!src.fill(kFrameMarker.size()) || src.view(kFrameMarker.size()) != kFrameMarker)
      return failed(kUnexpected);
    src.skip(kFrameMarker.size());
    std::uint64_t n = 0;
    std::size_t digits = 0;
    bool overflow = false;
    while (true) {
      auto c = src.peek();
      if (!c || *c < '0' || *c > '9') break;
      const std::uint64_t d = *c - '0';
      // Tested before multiplying: with n = 1844674407370955161 a next digit 5 still fits in 64
      // bits, while 6 does not. The loop goes on through the remaining digits, so the length is
      // reported and not a missing newline.
      if (n > (UINT64_MAX - d) / 10) overflow = true;
      n = n * 10 + d;
      ++digits;
      src.skip(1);
    }
    if (digits == 0) return failed(kNoCount);
    if (overflow) return failed(kBadLength);
    auto lf = src.peek();
    if (!lf || *lf != '\n') return failed(kNoHeaderNewline);
    src.skip(1);
    // Checked before the body is fetched, so a huge count cannot make the buffer grow past the
    // limit.
    if (n > max_statement)
      return DumpFormatError{fmt::format("dump: statement larger than {} bytes", max_statement)};
    // The body is checked where it lies in the read buffer; only a sink gets a copy.
    const std::size_t len = static_cast<std::size_t>(n);
    if (!src.fill(len)) return failed(kTruncated);
    if (!is_valid_utf8(src.view(len))) return failed(kNotUtf8);
    // Copied before the peek below, which may refill the buffer and invalidate the view; the sink
    // gets it only once the trailing newline is confirmed.
    if (sink) body.assign(src.view(len));
    src.skip(len);
    auto end = src.peek();
    if (!end || *end != '\n') return failed(kNoBodyNewline);
    src.skip(1);
    ++count;
    // A sink that returns false ends the reading without an error, and the count includes the
    // statement it stopped at.
    if (sink && !sink(std::move(body))) return count;
    body = std::string();
    // The input may end only here, right after a complete frame.
    if (!src.peek())
      return src.error().empty() ? std::variant<std::uint64_t, DumpFormatError>(count) : failed("");
  }
}

}  // namespace

DumpWriter::DumpWriter(std::FILE* file) : file_(file) { buffer_.reserve(kWriteBuffer); }

void DumpWriter::put(std::string_view bytes) {
  // Earlier bytes go out first to keep the order. With 8000 bytes buffered, 300 more would make
  // 8300, over 8192, so the 8000 are flushed and the 300 buffered.
  if (buffer_.size() + bytes.size() > kWriteBuffer) flush();
  if (bytes.size() >= kWriteBuffer) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      throw make_app_error(ErrorCode::BACKUP_001,
                           "Failed to write backup file: " +
                               std::error_code(errno, std::generic_category()).message());
    }
    return;
  }
  buffer_.append(bytes);
}

// Must follow the last frame, as up to 8192 bytes can still be waiting in the buffer. Also empties
// the stdio buffer, so a write error held back there shows up here.
void DumpWriter::flush() {
  if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         "Failed to write backup file: " +
                             std::error_code(errno, std::generic_category()).message());
  }
  buffer_.clear();
  if (std::fflush(file_) != 0) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         "Failed to write backup file: " +
                             std::error_code(errno, std::generic_category()).message());
  }
}

void DumpWriter::write_header() { put(kDumpHeader); }

void DumpWriter::write_statement_frame(std::string_view text) {
  // A 64-bit count has at most 20 digits, and the newline takes the 21st place.
  char head[kFrameMarker.size() + 21];
  kFrameMarker.copy(head, kFrameMarker.size());
  // The count is in bytes, not characters, and leaves out the closing newline: "COMMIT" is written
  // as the marker, "6", a newline, the text and a newline.
  char* end = std::to_chars(head + kFrameMarker.size(), head + sizeof head - 1, text.size()).ptr;
  *end++ = '\n';
  put(std::string_view(head, static_cast<std::size_t>(end - head)));
  put(text);
  put("\n");
}

// All or nothing: on a format error the statements collected so far are discarded.
std::variant<std::vector<std::string>, DumpFormatError> read_statement_frames(
    std::string_view content) {
  std::vector<std::string> out;
  Source src(content);
  auto r = read_frames(
      src,
      [&](std::string&& s) {
        out.push_back(std::move(s));
        return true;
      },
      UINT64_MAX);
  if (auto* e = std::get_if<DumpFormatError>(&r)) return *e;
  return out;
}

// Reads from the file's current position and does not rewind, so a second pass needs a seek first.
// With an empty `on_statement` the frames are only checked and counted.
std::variant<std::uint64_t, DumpFormatError> stream_statement_frames(
    std::FILE* file, const StatementSink& on_statement, std::uint64_t max_statement) {
  Source src(file);
  return read_frames(src, on_statement, max_statement);
}

}  // namespace qv::ora

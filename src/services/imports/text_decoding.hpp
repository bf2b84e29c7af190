#pragma once
// Text decoding of import files: encoding labels by the WHATWG table, byte-order-mark sniffing and
// conversion to UTF-8 through iconv. Pure functions; thread-safe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The longest CSV record or field, JSON item or SQL statement an import reads, unless the
// "import.max_record_bytes" setting says otherwise.
inline constexpr std::uint64_t kMaxImportRecordBytes = 256ull << 20;

// The text options of a preview or import; each member absent when not given.
struct CsvPreviewOptions {
  std::optional<std::string> delimiter;
  std::optional<std::string> quote_char;
  std::optional<std::string> encoding;
};

// The canonical WHATWG name of the encoding a label names ("windows-1252" for "latin1"), or none
// for a label the table does not list. Surrounding ASCII whitespace and letter case are ignored.
std::optional<std::string> encoding_for_label(std::string_view label);

struct DecodedText {
  std::string text;
  bool malformed = false;  // a malformed sequence was met (and replaced by U+FFFD)
};

// Decodes bytes of the named canonical encoding to UTF-8, without byte-order-mark handling.
// Each malformed sequence becomes U+FFFD. Throws IMPORT_002 when iconv lacks the encoding.
DecodedText decode_bytes(std::string_view bytes, std::string_view encoding);

// Byte-order-mark sniffing and decoding of a whole buffer by label (the rules of
// decode_import_file without the file read). "utf-8" and "utf8" in any letter case, untrimmed,
// return the bytes unchanged.
std::string decode_import_bytes(std::string bytes, std::string_view label, bool strict);

// The whole file, decoded by the options' encoding ("utf-8" when absent). IMPORT_002 on a read
// failure, an unknown label, (strict) a malformed sequence, a file that is not a regular one, or
// one larger than `max_bytes`.
std::string decode_import_file(const std::string& path, const CsvPreviewOptions* options, bool strict,
                               std::uint64_t max_bytes = kMaxImportRecordBytes);

// The whole file's bytes, at most `max_bytes`; IMPORT_002 "{prefix}{reason}" on failure.
std::string read_whole_file(const std::string& path, std::string_view prefix,
                            std::uint64_t max_bytes = kMaxImportRecordBytes);

class InputFile;

// A file's text handed out chunk by chunk, decoded by label as decode_import_file decodes the
// whole file (the same byte-order-mark sniffing and pass-through labels), so that a file of any
// size is read in bounded memory. Not thread-safe; one reader per file.
class ImportTextStream {
 public:
  // IMPORT_002 "Failed to read file: {}" when the file cannot be opened or is not a regular file
  // (a FIFO, a device, a socket, a directory), "Unsupported encoding: {}" for a label the table
  // does not list.
  // Reads the file chunk_bytes at a time; read failures are IMPORT_002 "{error_prefix}{error}".
  // With `cancel`, a read after it was set throws QUERY_002 ("Query was cancelled").
  ImportTextStream(const std::string& path, std::string_view label, bool strict,
                   std::size_t chunk_bytes = kDefaultChunkBytes,
                   std::string_view error_prefix = "Failed to read file: ",
                   const std::atomic<bool>* cancel = nullptr);
  static constexpr std::size_t kDefaultChunkBytes = 65536;
  ~ImportTextStream();
  ImportTextStream(const ImportTextStream&) = delete;
  ImportTextStream& operator=(const ImportTextStream&) = delete;
  // Appends the next chunk of text; false (nothing appended) at the end. Strict: IMPORT_002
  // "Failed to decode file as {label}: invalid byte sequence" at a malformed sequence.
  bool read(std::string& out);
  // The label passes the bytes through undecoded ("utf-8", "utf8").
  bool pass_through() const { return pass_through_; }

  struct Converter;

 private:
  bool read_bytes(std::string& out);

  std::unique_ptr<InputFile> file_;
  const std::atomic<bool>* cancel_ = nullptr;
  std::string label_;
  bool strict_;
  std::size_t chunk_bytes_;
  std::string error_prefix_;
  bool pass_through_ = false;
  bool started_ = false;
  bool done_ = false;
  std::unique_ptr<Converter> converter_;
};

// The delimiter byte an option names, or none to keep the comma.
std::optional<char> parse_csv_delimiter(std::string_view text);

}  // namespace qv

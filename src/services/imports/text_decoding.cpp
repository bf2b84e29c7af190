/*
 * Turns the bytes of import files into UTF-8 text, either as one buffer or chunk by chunk. A label
 * is resolved through kLabels to a canonical encoding name, and a byte-order mark at the start of
 * the data then overrides that choice. Converter handles UTF-8 and x-user-defined itself and
 * leaves the other encodings to iconv. Whole buffers go through decode_bytes in a single call,
 * while ImportTextStream keeps one Converter for its whole run, so that a character cut by a chunk
 * boundary is completed by the next chunk. Failures from the file layer and from decoding both
 * reach the caller as IMPORT_002.
 */
#include "services/imports/text_decoding.hpp"

#include <algorithm>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"
#include "support/text/ascii.hpp"

namespace qv {

namespace {

// Labels are matched without regard to letter case, but `encoding` is later compared exactly, for
// example with "utf-8" and "windows-1252". A new row must therefore use the canonical lower-case
// spelling in its second column.
struct LabelEntry {
  std::string_view label;
  std::string_view encoding;
};

// The labels of the WHATWG Encoding Standard and the encodings they name.
constexpr LabelEntry kLabels[] = {
    {"unicode-1-1-utf-8", "utf-8"}, {"unicode11utf8", "utf-8"}, {"unicode20utf8", "utf-8"},
    {"utf-8", "utf-8"}, {"utf8", "utf-8"}, {"x-unicode20utf8", "utf-8"},
    {"866", "ibm866"}, {"cp866", "ibm866"}, {"csibm866", "ibm866"}, {"ibm866", "ibm866"},
    {"csisolatin2", "iso-8859-2"}, {"iso-8859-2", "iso-8859-2"}, {"iso-ir-101", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"}, {"iso88592", "iso-8859-2"}, {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"}, {"l2", "iso-8859-2"}, {"latin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"}, {"iso-8859-3", "iso-8859-3"}, {"iso-ir-109", "iso-8859-3"},
    {"iso8859-3", "iso-8859-3"}, {"iso88593", "iso-8859-3"}, {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"}, {"l3", "iso-8859-3"}, {"latin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"}, {"iso-8859-4", "iso-8859-4"}, {"iso-ir-110", "iso-8859-4"},
    {"iso8859-4", "iso-8859-4"}, {"iso88594", "iso-8859-4"}, {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"}, {"l4", "iso-8859-4"}, {"latin4", "iso-8859-4"},
    {"csisolatincyrillic", "iso-8859-5"}, {"cyrillic", "iso-8859-5"}, {"iso-8859-5", "iso-8859-5"},
    {"iso-ir-144", "iso-8859-5"}, {"iso8859-5", "iso-8859-5"}, {"iso88595", "iso-8859-5"},
    {"iso_8859-5", "iso-8859-5"}, {"iso_8859-5:1988", "iso-8859-5"},
    {"arabic", "iso-8859-6"}, {"asmo-708", "iso-8859-6"}, {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"}, {"csisolatinarabic", "iso-8859-6"}, {"ecma-114", "iso-8859-6"},
    {"iso-8859-6", "iso-8859-6"}, {"iso-8859-6-e", "iso-8859-6"}, {"iso-8859-6-i", "iso-8859-6"},
    {"iso-ir-127", "iso-8859-6"}, {"iso8859-6", "iso-8859-6"}, {"iso88596", "iso-8859-6"},
    {"iso_8859-6", "iso-8859-6"}, {"iso_8859-6:1987", "iso-8859-6"},
    {"csisolatingreek", "iso-8859-7"}, {"ecma-118", "iso-8859-7"}, {"elot_928", "iso-8859-7"},
    {"greek", "iso-8859-7"}, {"greek8", "iso-8859-7"}, {"iso-8859-7", "iso-8859-7"},
    {"iso-ir-126", "iso-8859-7"}, {"iso8859-7", "iso-8859-7"}, {"iso88597", "iso-8859-7"},
    {"iso_8859-7", "iso-8859-7"}, {"iso_8859-7:1987", "iso-8859-7"}, {"sun_eu_greek", "iso-8859-7"},
    {"csiso88598e", "iso-8859-8"}, {"csisolatinhebrew", "iso-8859-8"}, {"hebrew", "iso-8859-8"},
    {"iso-8859-8", "iso-8859-8"}, {"iso-8859-8-e", "iso-8859-8"}, {"iso-ir-138", "iso-8859-8"},
    {"iso8859-8", "iso-8859-8"}, {"iso88598", "iso-8859-8"}, {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"}, {"visual", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"}, {"iso-8859-8-i", "iso-8859-8-i"}, {"logical", "iso-8859-8-i"},
    {"csisolatin6", "iso-8859-10"}, {"iso-8859-10", "iso-8859-10"}, {"iso-ir-157", "iso-8859-10"},
    {"iso8859-10", "iso-8859-10"}, {"iso885910", "iso-8859-10"}, {"l6", "iso-8859-10"},
    {"latin6", "iso-8859-10"},
    {"iso-8859-13", "iso-8859-13"}, {"iso8859-13", "iso-8859-13"}, {"iso885913", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"}, {"iso8859-14", "iso-8859-14"}, {"iso885914", "iso-8859-14"},
    {"csisolatin9", "iso-8859-15"}, {"iso-8859-15", "iso-8859-15"}, {"iso8859-15", "iso-8859-15"},
    {"iso885915", "iso-8859-15"}, {"iso_8859-15", "iso-8859-15"}, {"l9", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"cskoi8r", "koi8-r"}, {"koi", "koi8-r"}, {"koi8", "koi8-r"}, {"koi8-r", "koi8-r"},
    {"koi8_r", "koi8-r"}, {"koi8-ru", "koi8-u"}, {"koi8-u", "koi8-u"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "gbk"}, {"csgb2312", "gbk"}, {"csiso58gb231280", "gbk"}, {"gb2312", "gbk"},
    {"gb_2312", "gbk"}, {"gb_2312-80", "gbk"}, {"gbk", "gbk"}, {"iso-ir-58", "gbk"},
    {"x-gbk", "gbk"}, {"gb18030", "gb18030"},
    {"big5", "big5"}, {"big5-hkscs", "big5"}, {"cn-big5", "big5"}, {"csbig5", "big5"},
    {"x-x-big5", "big5"},
    {"cseucpkdfmtjapanese", "euc-jp"}, {"euc-jp", "euc-jp"}, {"x-euc-jp", "euc-jp"},
    {"csiso2022jp", "iso-2022-jp"}, {"iso-2022-jp", "iso-2022-jp"},
    {"csshiftjis", "shift_jis"}, {"ms932", "shift_jis"}, {"ms_kanji", "shift_jis"},
    {"shift-jis", "shift_jis"}, {"shift_jis", "shift_jis"}, {"sjis", "shift_jis"},
    {"windows-31j", "shift_jis"}, {"x-sjis", "shift_jis"},
    {"cseuckr", "euc-kr"}, {"csksc56011987", "euc-kr"}, {"euc-kr", "euc-kr"},
    {"iso-ir-149", "euc-kr"}, {"korean", "euc-kr"}, {"ks_c_5601-1987", "euc-kr"},
    {"ks_c_5601-1989", "euc-kr"}, {"ksc5601", "euc-kr"}, {"ksc_5601", "euc-kr"},
    {"windows-949", "euc-kr"},
    {"unicodefffe", "utf-16be"}, {"utf-16be", "utf-16be"},
    {"csunicode", "utf-16le"}, {"iso-10646-ucs-2", "utf-16le"}, {"ucs-2", "utf-16le"},
    {"unicode", "utf-16le"}, {"unicodefeff", "utf-16le"}, {"utf-16", "utf-16le"},
    {"utf-16le", "utf-16le"},
    {"x-user-defined", "x-user-defined"},
};

// The iconv name of a canonical encoding (where glibc spells it otherwise).
std::string_view iconv_name(std::string_view encoding) {
  if (encoding == "ibm866") return "CP866";
  // The logical and visual Hebrew encodings map bytes to the same characters and differ only in
  // text direction, which a byte conversion does not touch.
  if (encoding == "iso-8859-8-i") return "ISO-8859-8";
  if (encoding == "windows-874") return "CP874";
  if (encoding == "macintosh") return "MACINTOSH";
  if (encoding == "x-mac-cyrillic") return "MAC-CYRILLIC";
  // The WHATWG shift_jis and euc-kr include the Windows extensions, so the code pages are asked
  // for here. The plain iconv charsets of those names would reject characters that the extensions
  // add.
  if (encoding == "shift_jis") return "CP932";
  if (encoding == "euc-kr") return "CP949";
  if (encoding == "big5") return "BIG5-HKSCS";
  if (encoding == "gbk") return "GBK";
  if (encoding == "utf-16le") return "UTF-16LE";
  if (encoding == "utf-16be") return "UTF-16BE";
  // The remaining canonical names, such as "koi8-r" or "windows-1251", are handed to iconv as they
  // are.
  return encoding;
}

// The vertical tab is left out and the locale plays no part, which sets this apart from
// std::isspace.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Without the length check "utf-8" would match a longer label that merely starts with it, and
  // b[i] could run past the end of the shorter view.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// U+FFFD encoded as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Lets a unique_ptr own an iconv descriptor. The constructor of Converter stores a descriptor only
// after checking it, so the failure value of iconv_open never reaches iconv_close.
struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

// One encoding's decoder, fed chunk by chunk: a sequence cut between two chunks is kept back for
// the next; the last chunk turns an unfinished one into U+FFFD.
struct ImportTextStream::Converter {
  // Expects a canonical name as found in kLabels, not a label. For the two encodings converted by
  // hand cd_ stays null, and convert must branch away before it gets to convert_iconv.
  explicit Converter(std::string encoding) : encoding_(std::move(encoding)) {
    if (encoding_ == "utf-8" || encoding_ == "x-user-defined") return;
    // The name is copied into a std::string because iconv_open needs a terminating NUL, which a
    // string_view does not promise.
    iconv_t raw = iconv_open("UTF-8", std::string(iconv_name(encoding_)).c_str());
    if (raw == reinterpret_cast<iconv_t>(-1)) {
      throw make_app_error(ErrorCode::IMPORT_002, fmt::format("Unsupported encoding: {}", encoding_));
    }
    cd_.reset(raw);
  }

  // Appends the text of `bytes` to out. Pass the chunks in file order with last == false and
  // finish with last == true. That final call may have no bytes of its own: a tail kept from
  // earlier is still put in front and resolved.
  void convert(std::string_view bytes, bool last, DecodedText& out) {
    std::string joined;
    if (!carry_.empty()) {
      // `joined` owns the combined bytes and has to live until the function ends, because `bytes`
      // is pointed at it. The explicit clear is needed since a moved-from string has unspecified
      // contents.
      joined = std::move(carry_) + std::string(bytes);
      carry_.clear();
      bytes = joined;
    }
    if (encoding_ == "utf-8") return convert_utf8(bytes, last, out);
    if (encoding_ == "x-user-defined") {
      // Each byte is a character of its own, so nothing is ever carried over. ASCII stays as it is
      // and the upper half moves into the private use area: 0x80 becomes U+F780 and 0xFF becomes
      // U+F7FF.
      for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out.text, b < 0x80 ? b : 0xF780u + b - 0x80u);
      }
      return;
    }
    convert_iconv(bytes, last, out);
  }

 private:
  // Copies the valid run, deals with the sequence that stopped it, and goes on behind it. For
  // example, the chunk 61 E2 82 yields "a" and carries E2 82; when the next chunk starts with AC,
  // the joined E2 82 AC becomes the euro sign.
  void convert_utf8(std::string_view bytes, bool last, DecodedText& out) {
    while (!bytes.empty()) {
      const Utf8Check check = check_utf8(bytes);
      out.text.append(bytes.substr(0, check.valid_up_to));
      if (check.ok) return;
      if (check.incomplete && !last) {
        carry_.assign(bytes.substr(check.valid_up_to));
        return;
      }
      out.text.append(kReplacement);
      out.malformed = true;
      // The unfinished sequence reaches the end of the input, so a single U+FFFD stands for the
      // whole tail and nothing is left to skip.
      if (check.incomplete) return;
      bytes.remove_prefix(check.valid_up_to + check.error_length);
    }
  }

  // Runs iconv until the input is used up, writing through a fixed buffer. An odd-sized UTF-16LE
  // chunk 41 00 42 yields "A" and carries 42; a following 00 completes it to "B".
  void convert_iconv(std::string_view bytes, bool last, DecodedText& out) {
    iconv_t raw = static_cast<iconv_t>(cd_.get());
    // windows-1252's five unassigned bytes are the C1 controls of the same value.
    const bool c1_passthrough = encoding_ == "windows-1252";
    char buffer[16384];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
      char* dst = buffer;
      std::size_t dst_left = sizeof buffer;
      const std::size_t rc = iconv(raw, &in, &in_left, &dst, &dst_left);
      // Output is taken over before the result is examined, because iconv also delivers what it
      // converted ahead of an error or a full buffer.
      out.text.append(buffer, static_cast<std::size_t>(dst - buffer));
      if (rc != static_cast<std::size_t>(-1)) break;
      // The buffer was full. iconv has already moved `in` and `in_left` past the converted part,
      // so the next round resumes there with an empty buffer.
      if (errno == E2BIG) continue;
      if (errno == EILSEQ) {
        const auto b = static_cast<unsigned char>(*in);
        // Only bytes that iconv refused get here, so assigned ones such as 0x80, the euro sign,
        // keep their normal mapping. Byte 0x81 becomes U+0081 and does not count as malformed,
        // which also means that strict decoding accepts it.
        if (c1_passthrough && b >= 0x80 && b < 0xA0) {
          append_utf8(out.text, b);
        } else {
          out.text.append(kReplacement);
          out.malformed = true;
        }
        // Skips exactly one byte, so the loop makes progress and the bytes after it get another
        // chance to be decoded.
        ++in;
        --in_left;
        // Returns the descriptor to its initial shift state. This matters for a stateful encoding:
        // in iso-2022-jp the bytes after the error are read as ASCII until the next escape
        // sequence.
        iconv(raw, nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      // EINVAL: an incomplete sequence at the end of the chunk.
      if (!last) {
        carry_.assign(in, in_left);
        return;
      }
      out.text.append(kReplacement);
      out.malformed = true;
      break;
    }
  }

  std::string encoding_;
  // Null for utf-8 and x-user-defined. The descriptor keeps its shift state between calls, so one
  // Converter must not serve two inputs at once.
  std::unique_ptr<void, IconvCloser> cd_;
  // The unfinished sequence at the end of the previous chunk; empty when that chunk ended on a
  // character boundary.
  std::string carry_;
};

// Trims and then scans the table from the top, so " Latin1 " gives "windows-1252".
std::optional<std::string> encoding_for_label(std::string_view label) {
  while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
  for (const auto& entry : kLabels) {
    if (equals_ignoring_ascii_case(entry.label, label)) return std::string(entry.encoding);
  }
  return std::nullopt;
}

// Expects a canonical name: a label such as "latin1" would go to iconv unresolved. UTF-8 that is
// already valid is copied without building a Converter.
DecodedText decode_bytes(std::string_view bytes, std::string_view encoding) {
  if (encoding == "utf-8") {
    DecodedText out;
    if (is_valid_utf8(bytes)) {
      out.text.assign(bytes);
    } else {
      out.text = lossy_utf8(bytes);
      out.malformed = true;
    }
    return out;
  }
  DecodedText out;
  // A guess at the growth, 1500 bytes reserved for 1000 of input. The string still grows when a
  // text needs more.
  if (encoding != "x-user-defined") out.text.reserve(bytes.size() + bytes.size() / 2);
  // With last == true a sequence cut off at the end of the buffer becomes U+FFFD and sets
  // `malformed`.
  ImportTextStream::Converter(std::string(encoding)).convert(bytes, true, out);
  return out;
}

std::string decode_import_bytes(std::string bytes, std::string_view label, bool strict) {
  // These two spellings skip the later steps: a byte-order mark stays in the result, and malformed
  // bytes pass even when strict is set. " utf-8" with a space does not match here and is trimmed,
  // sniffed and checked below.
  if (equals_ignoring_ascii_case(label, "utf-8") || equals_ignoring_ascii_case(label, "utf8")) {
    return bytes;
  }
  auto encoding = encoding_for_label(label);
  if (!encoding) {
    throw make_app_error(ErrorCode::IMPORT_002, fmt::format("Unsupported encoding: {}", label));
  }
  std::string_view body = bytes;
  // The mark wins over the label, so a file labelled "latin1" that starts with FF FE is read as
  // UTF-16LE. The mark is removed from the body and does not show up in the text.
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") {
    *encoding = "utf-8";
    body.remove_prefix(3);
  } else if (body.size() >= 2 && body.substr(0, 2) == "\xFF\xFE") {
    *encoding = "utf-16le";
    body.remove_prefix(2);
  } else if (body.size() >= 2 && body.substr(0, 2) == "\xFE\xFF") {
    *encoding = "utf-16be";
    body.remove_prefix(2);
  }
  DecodedText decoded = decode_bytes(body, *encoding);
  // The message names the caller's label, even where a byte-order mark selected another encoding.
  if (decoded.malformed && strict) {
    throw make_app_error(ErrorCode::IMPORT_002,
                         fmt::format("Failed to decode file as {}: invalid byte sequence", label));
  }
  // A member of a local is not moved implicitly on return; without std::move the text would be
  // copied.
  return std::move(decoded.text);
}

std::string read_whole_file(const std::string& path, std::string_view prefix, std::uint64_t max_bytes) {
  try {
    return read_input_file(path, max_bytes);
  } catch (const InputFileError& e) {
    throw make_app_error(ErrorCode::IMPORT_002, fmt::format("{}{}", prefix, e.what()));
  }
}

std::string decode_import_file(const std::string& path, const CsvPreviewOptions* options, bool strict,
                               std::uint64_t max_bytes) {
  std::string bytes = read_whole_file(path, "Failed to read file: ", max_bytes);
  // A null `options` and an absent encoding both mean "utf-8", which takes the pass-through path
  // of decode_import_bytes.
  const std::string label = options != nullptr && options->encoding ? *options->encoding : "utf-8";
  return decode_import_bytes(std::move(bytes), label, strict);
}

// Opens the file before it looks at the label, so a bad path is reported first when both are
// wrong. `cancel` is kept as a pointer and must outlive the stream. An encoding that is listed but
// unknown to iconv is not noticed here; it throws from the first read, where the Converter is
// built.
ImportTextStream::ImportTextStream(const std::string& path, std::string_view label, bool strict,
                                   std::size_t chunk_bytes, std::string_view error_prefix,
                                   const std::atomic<bool>* cancel)
    : cancel_(cancel),
      label_(label),
      strict_(strict),
      chunk_bytes_(std::max<std::size_t>(1, chunk_bytes)),
      error_prefix_(error_prefix) {
  try {
    file_ = std::make_unique<InputFile>(path);
  } catch (const InputFileError& e) {
    throw make_app_error(ErrorCode::IMPORT_002, fmt::format("{}{}", error_prefix_, e.what()));
  }
  pass_through_ = equals_ignoring_ascii_case(label, "utf-8") || equals_ignoring_ascii_case(label, "utf8");
  if (!pass_through_ && !encoding_for_label(label)) {
    throw make_app_error(ErrorCode::IMPORT_002, fmt::format("Unsupported encoding: {}", label));
  }
}

// Defined here because unique_ptr needs the complete types InputFile and Converter to destroy
// them, and the header only declares both.
ImportTextStream::~ImportTextStream() = default;

bool ImportTextStream::read_bytes(std::string& out) {
  // Checked before each chunk, also while the start of the file is being sniffed. A flag set
  // during a file read takes effect at the next one.
  if (cancel_ != nullptr && cancel_->load()) throw app_error_from_code(ErrorCode::QUERY_002);
  try {
    return file_->read_append(out, chunk_bytes_);
  } catch (const InputFileError& e) {
    throw make_app_error(ErrorCode::IMPORT_002, fmt::format("{}{}", error_prefix_, e.what()));
  }
}

// True does not promise new text: a chunk that holds only part of a character is carried over and
// appends nothing. Callers should loop on the return value, not on whether `out` grew.
bool ImportTextStream::read(std::string& out) {
  if (done_) return false;
  if (pass_through_) {
    const bool more = read_bytes(out);
    if (!more) done_ = true;
    return more;
  }
  std::string bytes;
  const bool more = read_bytes(bytes);
  if (!started_) {
    started_ = true;
    // Enough bytes for the longest byte-order mark.
    while (bytes.size() < 3 && read_bytes(bytes)) {
    }
    // Has a value, because the constructor rejected labels that the table does not list.
    std::string encoding = *encoding_for_label(label_);
    std::string_view body = bytes;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
      encoding = "utf-8";
      bytes.erase(0, 3);
    } else if (body.substr(0, 2) == "\xFF\xFE") {
      encoding = "utf-16le";
      bytes.erase(0, 2);
    } else if (body.substr(0, 2) == "\xFE\xFF") {
      encoding = "utf-16be";
      bytes.erase(0, 2);
    }
    // Built once, after the sniffing, since the encoding holds for the rest of the stream.
    converter_ = std::make_unique<Converter>(std::move(encoding));
  }
  DecodedText decoded;
  // When the file has ended `bytes` may be empty, but the call is still needed to turn a carried
  // tail into U+FFFD.
  converter_->convert(bytes, !more, decoded);
  if (decoded.malformed && strict_) {
    throw make_app_error(ErrorCode::IMPORT_002,
                         fmt::format("Failed to decode file as {}: invalid byte sequence", label_));
  }
  if (!more) done_ = true;
  // Appended after the strict check, so a chunk that throws leaves `out` as it was.
  out.append(decoded.text);
  // The last call may still produce the U+FFFD of a cut-off character. It then returns true, and
  // done_ makes the next call return false.
  return more || !decoded.text.empty();
}

std::optional<char> parse_csv_delimiter(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Matches the two characters backslash and t, as a user would type them. Other texts give their
  // first byte, so "||" yields '|'.
  if (text == "\\t") return '\t';
  return text.front();
}

}  // namespace qv

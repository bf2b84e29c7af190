/*
 * Decodes the token stream of a server's reply from bytes that arrive in pieces of any size. feed
 * appends to buffer_; next returns one token at a time, its content left in members, or none when
 * more bytes are needed. Rows and return values have their head taken by read_token and their
 * values walked piece by piece by step_row, which resumes where it stopped. Other tokens are read
 * whole, and at_ moves only once they are complete. Column metadata must come before the rows it
 * describes.
 */
#include "providers/database/mssql/tds/tds_tokens.hpp"

#include <algorithm>
#include <new>

#include "providers/database/mssql/tds/tds_bytes.hpp"

namespace qv::ms::tds {

namespace {

constexpr std::uint64_t kPlpNull = ~0ULL;
constexpr std::uint64_t kPlpUnknown = ~0ULL - 1;
constexpr std::uint32_t kMaxShortValue = 8000;
constexpr std::uint32_t kMaxVariant = 8016;

[[noreturn]] void refuse(const char* what) { throw ProtocolError(what); }

std::uint8_t checked_width(std::uint8_t width, std::initializer_list<std::uint8_t> allowed) {
  for (std::uint8_t a : allowed) {
    if (width == a) return width;
  }
  refuse("the server described a column with an impossible width");
}

std::uint32_t time_width(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Consumes exactly the bytes of one type description. Columns carry no overall length, so a field
// left unread would shift everything after it; names and sizes that are not kept are still read
// for that reason.
TypeInfo read_type_info(StreamCursor& c, bool in_metadata) {
  TypeInfo t;
  t.type = c.u8();
  auto fixed = [&](std::uint32_t n) {
    t.framing = Framing::Fixed;
    t.max_length = n;
  };
  switch (t.type) {
    case kNull: fixed(0); break;
    case kInt1: case kBit: fixed(1); break;
    case kInt2: fixed(2); break;
    case kInt4: case kDateTim4: case kFlt4: case kMoney4: fixed(4); break;
    case kMoney: case kDateTime: case kFlt8: case kInt8: fixed(8); break;
    case kGuid:
      t.framing = Framing::ByteLen;
      t.max_length = checked_width(c.u8(), {16});
      break;
    case kIntN:
      t.framing = Framing::ByteLen;
      t.max_length = checked_width(c.u8(), {1, 2, 4, 8});
      break;
    case kBitN:
      t.framing = Framing::ByteLen;
      t.max_length = checked_width(c.u8(), {1});
      break;
    case kFltN: case kMoneyN: case kDateTimN:
      t.framing = Framing::ByteLen;
      t.max_length = checked_width(c.u8(), {4, 8});
      break;
    case kDecimal: case kNumeric: case kDecimalN: case kNumericN:
      t.framing = Framing::ByteLen;
      t.max_length = c.u8();
      t.precision = c.u8();
      t.scale = c.u8();
      // The length counts a sign byte and up to 16 bytes of magnitude, hence 2 to 17.
      if (t.max_length > 17 || t.max_length < 2 || t.precision < 1 || t.precision > 38 || t.scale > t.precision) {
        refuse("the server described a decimal column with an impossible precision");
      }
      break;
    case kDateN:
      t.framing = Framing::ByteLen;
      t.max_length = 3;
      break;
    case kTimeN: case kDateTime2N: case kDateTimeOffsetN:
      t.framing = Framing::ByteLen;
      t.scale = c.u8();
      if (t.scale > 7) refuse("the server described a time column with a scale above 7");
      // Time part, 3 bytes of date unless the type is time alone, 2 of offset: datetimeoffset(7)
      // is 5 + 3 + 2 = 10, datetime2(0) is 3 + 3 = 6.
      t.max_length = time_width(t.scale) + (t.type == kTimeN ? 0 : 3) + (t.type == kDateTimeOffsetN ? 2 : 0);
      break;
    case kChar: case kVarChar: case kBinary: case kVarBinary:
      t.framing = Framing::ByteLen;
      t.max_length = c.u8();
      break;
    case kBigVarBinary: case kBigBinary: case kBigVarChar: case kBigChar: case kNVarChar: case kNChar: {
      const std::uint16_t max = c.u16();
      if (t.type == kBigVarChar || t.type == kBigChar || t.type == kNVarChar || t.type == kNChar) {
        std::string_view col = c.bytes(5);
        for (std::size_t i = 0; i < 5; ++i) t.collation[i] = static_cast<std::uint8_t>(col[i]);
        t.has_collation = true;
      }
      // 0xFFFF marks a max type, whose values come in chunks. The fixed-length kinds have no such
      // form, so for them it ends in the refusal.
      if (max == 0xFFFF && (t.type == kBigVarBinary || t.type == kBigVarChar || t.type == kNVarChar)) {
        t.framing = Framing::Plp;
      } else if (max <= kMaxShortValue) {
        t.framing = Framing::UShortLen;
        t.max_length = max;
      } else {
        refuse("the server described a column longer than the protocol allows");
      }
      break;
    }
    case kXml:
      t.framing = Framing::Plp;
      if (c.u8() != 0) {
        c.b_varchar();
        c.b_varchar();
        c.us_varchar();
      }
      break;
    case kUdt:
      t.framing = Framing::Plp;
      c.u16();
      c.b_varchar();
      c.b_varchar();
      c.b_varchar();
      c.us_varchar();
      break;
    case kText: case kNText: case kImage: {
      t.framing = Framing::TextPtr;
      t.max_length = c.u32();
      if (t.type != kImage) {
        std::string_view col = c.bytes(5);
        for (std::size_t i = 0; i < 5; ++i) t.collation[i] = static_cast<std::uint8_t>(col[i]);
        t.has_collation = true;
      }
      // The table name parts are present in column metadata but not in a return value's
      // description.
      if (in_metadata) {
        const std::uint8_t parts = c.u8();
        for (std::uint8_t i = 0; i < parts; ++i) c.us_varchar();
      }
      break;
    }
    case kSsVariant:
      t.framing = Framing::LongLen;
      t.max_length = c.u32();
      if (t.max_length > kMaxVariant) refuse("the server described a sql_variant longer than the protocol allows");
      break;
    default:
      refuse("the server sent a column of an unknown type");
  }
  return t;
}

ServerMessage read_message(std::string_view body, bool error) {
  Cursor c(body);
  ServerMessage m;
  m.error = error;
  m.number = static_cast<std::int32_t>(c.u32());
  m.state = c.u8();
  m.cls = c.u8();
  m.message = c.us_varchar();
  m.server = c.b_varchar();
  m.procedure = c.b_varchar();
  m.line = static_cast<std::int32_t>(c.u32());
  return m;
}

EnvChange read_env(std::string_view body) {
  Cursor c(body);
  EnvChange e;
  e.type = c.u8();
  switch (e.type) {
    // These values are raw bytes with a byte count, such as a collation or a transaction
    // descriptor; the default branch reads text, whose count is in characters.
    case kEnvCollation: case kEnvBeginTransaction: case kEnvCommitTransaction: case kEnvRollbackTransaction:
    case 11: case 12: case kEnvTransactionEnded: case 18: case 19:
      e.new_value = std::string(c.b_varbyte());
      if (c.left() > 0) e.old_value = std::string(c.b_varbyte());
      break;
    case kEnvRouting: {
      const std::uint16_t len = c.u16();
      Cursor r(c.bytes(len));
      if (r.u8() != 0) refuse("the server routed the connection over a protocol other than TCP");
      e.routing_port = r.u16();
      e.routing_host = r.us_varchar();
      break;
    }
    default:
      e.new_value = c.b_varchar();
      if (c.left() > 0) e.old_value = c.b_varchar();
      break;
  }
  return e;
}

}  // namespace

void TokenReader::feed(std::string_view bytes) { buffer_.append(bytes.data(), bytes.size()); }

// Forgets unread bytes, the columns and a row in progress, so the next row needs new metadata.
// keep_rows_ and row_limit_ are left as set.
void TokenReader::reset() {
  buffer_.clear();
  at_ = 0;
  columns_.clear();
  have_columns_ = false;
  row_.clear();
  row_active_ = false;
}

void TokenReader::compact() {
  if (at_ == buffer_.size()) {
    buffer_.clear();
    // Erasing copies the unread tail, so it waits until the read part is the larger: with 70000
    // bytes read, a buffer of 100000 is shifted and one of 200000 is not.
    at_ = 0;
  } else if (at_ > 65536 && at_ * 2 > buffer_.size()) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
}

std::optional<Token> TokenReader::next() {
  for (;;) {
    // A row in progress owns the next bytes, so it is stepped before a token byte is looked for.
    if (row_active_) {
      Token t = Token::Row;
      Step s = step_row(t);
      compact();
      if (s == Step::NeedMore) return std::nullopt;
      if (s == Step::Emit) return t;
      continue;
    }
    if (at_ == buffer_.size()) {
      compact();
      return std::nullopt;
    }
    std::optional<Token> t = read_token();
    compact();
    if (!t) {
      // Only a token read whole waits here, and none is longer than this.
      if (buffered() > kMaxWholeToken + 8 * 1024 * 1024) refuse("a token of the server is longer than any the client reads");
      return std::nullopt;
    }
    if (*t == Token::Row) continue;  // a row began: its values follow
    return t;
  }
}

void TokenReader::start_row(bool nbc, bool return_value) {
  row_active_ = true;
  row_nbc_ = nbc;
  row_is_return_value_ = return_value;
  row_storing_ = keep_rows_ && !return_value;
  col_ = 0;
  phase_ = Phase::Start;
  row_bytes_ = 0;
  // Cells start out as null, so step_row has nothing to store for a null column.
  if (row_storing_) row_.assign(columns_.size(), std::nullopt);
}

std::optional<Token> TokenReader::read_token() {
  // The cases read through this cursor and add its offset to at_ when the token is complete, so a
  // short read leaves the position untouched.
  StreamCursor c(avail());
  try {
    const std::uint8_t token = c.u8();
    auto whole = [&](std::size_t len) {
      std::string_view body = c.bytes(len);
      return body;
    };
    switch (token) {
      case kTokenColMetadata: {
        const std::uint16_t count = c.u16();
        std::vector<ColumnInfo> cols;
        if (count != 0xFFFF) {
          if (count > kMaxColumns) refuse("the server described more columns than a result may have");
          cols.reserve(count);
          for (std::uint16_t i = 0; i < count; ++i) {
            ColumnInfo col;
            c.u32();  // user type
            col.flags = c.u16();
            col.type = read_type_info(c, true);
            col.name = c.b_varchar();
            cols.push_back(std::move(col));
          }
        }
        // The new list replaces the old one only once it has been read to the end; a description
        // cut short leaves columns_ as it was.
        at_ += c.offset();
        columns_ = std::move(cols);
        have_columns_ = true;
        return Token::Columns;
      }
      case kTokenRow: case kTokenNbcRow: {
        if (!have_columns_) refuse("ROW token arrived before any column metadata");
        if (token == kTokenNbcRow) {
          // One bit per column, rounded up to bytes: 10 columns take (10 + 7) / 8 = 2. The bits
          // are copied because the buffer may be compacted while the row is still arriving.
          std::string_view bits = c.bytes((columns_.size() + 7) / 8);
          null_bitmap_.assign(bits.begin(), bits.end());
        }
        at_ += c.offset();
        start_row(token == kTokenNbcRow, false);
        return Token::Row;
      }
      case kTokenDone: case kTokenDoneProc: case kTokenDoneInProc:
        done_.token = token;
        done_.status = c.u16();
        done_.command = c.u16();
        done_.rows = c.u64();
        at_ += c.offset();
        return Token::Done;
      case kTokenError: case kTokenInfo: {
        std::string_view body = whole(c.u16());
        message_ = read_message(body, token == kTokenError);
        at_ += c.offset();
        return Token::Message;
      }
      case kTokenEnvChange: {
        std::string_view body = whole(c.u16());
        env_ = read_env(body);
        at_ += c.offset();
        return Token::EnvChange;
      }
      case kTokenLoginAck: {
        Cursor b(whole(c.u16()));
        login_ack_.interface = b.u8();
        login_ack_.tds_version = static_cast<std::uint32_t>(b.le(4));
        login_ack_.program = b.b_varchar();
        at_ += c.offset();
        return Token::LoginAck;
      }
      case kTokenReturnStatus:
        return_status_ = static_cast<std::int32_t>(c.u32());
        at_ += c.offset();
        return Token::ReturnStatus;
      case kTokenReturnValue: {
        c.u16();        // ordinal
        c.b_varchar();  // name
        c.u8();         // status
        c.u32();        // user type
        c.u16();        // flags
        ColumnInfo col;
        col.type = read_type_info(c, false);
        at_ += c.offset();
        // The value is streamed as a row of one column, with its own column list so that columns_
        // survives for later rows.
        return_value_column_.assign(1, std::move(col));
        start_row(false, true);
        return Token::Row;
      }
      case kTokenOrder: case kTokenTabName: case kTokenColInfo: case kTokenSspi:
        whole(c.u16());
        at_ += c.offset();
        return Token::Other;
      case kTokenSessionState: case kTokenFedAuthInfo: {
        const std::uint32_t len = c.u32();
        if (len > kMaxWholeToken) refuse("a session token of the server is longer than any the client reads");
        whole(len);
        at_ += c.offset();
        return Token::Other;
      }
      case kTokenFeatureExtAck:
        // There is no total length, only entries of id, length and data up to 0xFF. The offset
        // test bounds the sum, since many small entries would each pass the length test.
        for (;;) {
          const std::uint8_t feature = c.u8();
          if (feature == 0xFF) break;
          const std::uint32_t len = c.u32();
          if (len > kMaxWholeToken || c.offset() > kMaxWholeToken) refuse("the server's feature acknowledgement is too long");
          whole(len);
        }
        at_ += c.offset();
        return Token::Other;
      default:
        refuse("the server sent a token the client does not know");
    }
  } catch (const Incomplete&) {
    // Nothing was consumed: the next call reads the token again from its first byte.
    return std::nullopt;
  }
}

namespace {

// Past this a value of unknown length is given the rest of the row limit at once: address space
// whose pages come as the value is written, where growing by copies would hold it twice.
constexpr std::size_t kLargeValue = std::size_t{1} << 20;

// Capacity of exactly `want` (a string asked for less than twice its capacity takes twice).
void reserve_exactly(std::string& cell, std::size_t want) {
  if (want >= cell.capacity() * 2) {
    cell.reserve(want);
    return;
  }
  std::string grown;
  grown.reserve(want);
  grown.append(cell);
  cell.swap(grown);
}

}  // namespace

// A value is never given room past what the row limit leaves it.
void TokenReader::append_bounded(std::string& cell, std::string_view bytes) {
  const std::size_t need = cell.size() + bytes.size();
  if (row_limit_ != 0 && need > cell.capacity()) {
    // What the limit leaves after the other cells: with a limit of 1000, 300 bytes in the row and
    // 100 of them in this cell, the others hold 200 and the room is 800. step_row has already
    // checked that need fits.
    const std::size_t room = row_limit_ - (row_bytes_ - cell.size());
    std::size_t want;
    // The announced length counts bytes on the wire, and UTF-16 may grow as UTF-8, so need can
    // exceed it and the larger of the two is taken.
    if (cell_total_ != 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(need, cell_total_), room));
    else if (need > kLargeValue) want = room;
    else want = std::min(std::max(need, cell.capacity() * 2), room);
    try {
      reserve_exactly(cell, want);
    } catch (const std::bad_alloc&) {
      // The wanted size only saves later copies; when memory is short, room for the bytes at hand
      // is enough. A second failure reaches the caller.
      reserve_exactly(cell, need);
    }
  }
  cell.append(bytes);
}

// A value passes through phases: Start reads its length, PlpChunk the length of a chunk, Data the
// bytes. Progress is kept in members, so after NeedMore the next call goes on from the same place.
// Emit hands out a token; Continue means the row ended with nothing to report.
TokenReader::Step TokenReader::step_row(Token& out) {
  const std::vector<ColumnInfo>& cols = row_is_return_value_ ? return_value_column_ : columns_;
  // Storing may be switched off in mid-row. The swap frees the vector's own block too, which clear
  // would keep, and the rest of the row is walked without being stored.
  if (row_storing_ && !keep_rows_) {
    row_storing_ = false;
    std::vector<std::optional<std::string>>().swap(row_);
  }
  while (col_ < cols.size()) {
    const TypeInfo& t = cols[col_].type;
    if (phase_ == Phase::Start) {
      // A set bit means null and no bytes for the column. Column 9 is bit 1 of byte 1.
      if (row_nbc_ && (null_bitmap_[col_ / 8] >> (col_ % 8)) & 1) {
        ++col_;
        continue;
      }
      StreamCursor c(avail());
      bool null = false;
      try {
        cell_plp_ = false;
        switch (t.framing) {
          case Framing::Fixed: remaining_ = t.max_length; break;
          case Framing::ByteLen: {
            const std::uint8_t n = c.u8();
            if (n > t.max_length) refuse("a value of the server is longer than its column allows");
            // Zero is null here; the 16-bit framing below uses 0xFFFF instead, so there a zero
            // length is an empty value.
            null = n == 0;
            remaining_ = n;
            break;
          }
          case Framing::UShortLen: {
            const std::uint16_t n = c.u16();
            null = n == 0xFFFF;
            if (!null && n > t.max_length) refuse("a value of the server is longer than its column allows");
            remaining_ = null ? 0 : n;
            break;
          }
          case Framing::LongLen: {
            const std::uint32_t n = c.u32();
            if (n > t.max_length) refuse("a value of the server is longer than its column allows");
            null = n == 0;
            remaining_ = n;
            break;
          }
          case Framing::TextPtr: {
            const std::uint8_t ptr = c.u8();
            null = ptr == 0;
            remaining_ = 0;
            if (!null) {
              c.bytes(ptr);
              c.bytes(8);
              const std::uint32_t n = c.u32();
              if (n > kMaxPlpBytes) refuse("a value of the server is longer than the protocol allows");
              remaining_ = n;
            }
            break;
          }
          case Framing::Plp: {
            const std::uint64_t total = c.u64();
            // The two reserved totals are the largest 64-bit numbers, so they are set aside before
            // the ceiling is applied.
            null = total == kPlpNull;
            if (!null && total != kPlpUnknown && total > kMaxPlpBytes) {
              refuse("a value of the server is longer than the protocol allows");
            }
            cell_plp_ = !null;
            plp_total_ = total;
            plp_seen_ = 0;
            remaining_ = 0;
            break;
          }
        }
      } catch (const Incomplete&) {
        return Step::NeedMore;
      }
      at_ += c.offset();
      if (null) {
        ++col_;
        continue;
      }
      // An empty string, unlike the unset cell of a null, marks a value that is present even if no
      // bytes follow.
      if (row_storing_) row_[col_] = std::string();
      // The length the value announces (0: unknown until its last chunk).
      cell_total_ = cell_plp_ ? (plp_total_ == kPlpUnknown ? 0 : plp_total_) : remaining_;
      cell_unicode_ = is_unicode_text(t.type);
      carry_.clear();
      phase_ = cell_plp_ ? Phase::PlpChunk : Phase::Data;
    }
    if (phase_ == Phase::PlpChunk) {
      StreamCursor c(avail());
      std::uint32_t n = 0;
      try {
        n = c.u32();
      } catch (const Incomplete&) {
        return Step::NeedMore;
      }
      at_ += c.offset();
      // A zero length ends the value, and only here is a chunked value known to be complete.
      if (n == 0) {
        // What is left of a split character: an odd byte or a lone surrogate.
        if (row_storing_ && !carry_.empty()) append_utf8_of_utf16le(*row_[col_], carry_);
        carry_.clear();
        phase_ = Phase::Start;
        ++col_;
        continue;
      }
      plp_seen_ += n;
      if (plp_seen_ > kMaxPlpBytes) refuse("a value of the server is longer than the protocol allows");
      remaining_ = n;
      phase_ = Phase::Data;
    }
    // Phase::Data: what has arrived of the value.
    const std::size_t here = buffer_.size() - at_;
    const std::size_t take = remaining_ < here ? static_cast<std::size_t>(remaining_) : here;
    std::size_t stored = take;
    if (row_storing_) {
      std::string_view piece(buffer_.data() + at_, take);
      if (cell_unicode_) {
        // UTF-16 text is kept as UTF-8 as it arrives; a character split between pieces waits.
        carry_.append(piece);
        std::size_t whole = carry_.size() & ~std::size_t{1};
        // The end of an unchunked value is known here, so whatever is left is converted now; a
        // chunked value leaves its rest to the zero chunk.
        const bool last = !cell_plp_ && take == remaining_;
        if (last) {
          whole = carry_.size();
        } else if (whole >= 2) {
          const unsigned unit = static_cast<unsigned char>(carry_[whole - 2]) |
                                (static_cast<unsigned>(static_cast<unsigned char>(carry_[whole - 1])) << 8);
          // A high surrogate at the end waits for its partner. For 3D D8 00 DE split in the
          // middle, the first piece converts nothing and the second turns all four bytes into one
          // character.
          if (unit >= 0xD800 && unit < 0xDC00) whole -= 2;
        }
        converted_.clear();
        append_utf8_of_utf16le(converted_, std::string_view(carry_).substr(0, whole));
        carry_.erase(0, whole);
        piece = converted_;
        stored = converted_.size();
      }
      // Tested before the append, in converted bytes. The cells are given up, RowTooLarge is
      // emitted at once, and later calls skip the remaining values without a second token for the
      // row.
      if (row_limit_ != 0 && row_bytes_ + stored > row_limit_) {
        carry_.clear();
        row_storing_ = false;
        std::vector<std::optional<std::string>>().swap(row_);
        row_.assign(cols.size(), std::nullopt);
        // This return bypasses the shared bookkeeping below, so the piece is consumed and the
        // phase advanced here.
        at_ += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          phase_ = cell_plp_ ? Phase::PlpChunk : Phase::Start;
          if (!cell_plp_) ++col_;
        }
        out = Token::RowTooLarge;
        return Step::Emit;
      }
      append_bounded(*row_[col_], piece);
    }
    row_bytes_ += stored;
    at_ += take;
    remaining_ -= take;
    if (remaining_ > 0) return Step::NeedMore;
    if (cell_plp_) {
      phase_ = Phase::PlpChunk;
    } else {
      phase_ = Phase::Start;
      ++col_;
    }
  }
  row_active_ = false;
  if (row_is_return_value_) {
    out = Token::ReturnValue;
    return Step::Emit;
  }
  // A row not stored, or already reported as too large, ends silently and next goes on to the
  // following token.
  if (!keep_rows_ || !row_storing_) return Step::Continue;
  out = Token::Row;
  return Step::Emit;
}

}  // namespace qv::ms::tds

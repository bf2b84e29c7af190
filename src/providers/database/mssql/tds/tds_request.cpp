/*
 * Lays out the bodies of the two request kinds, both beginning with the same 22-byte header block.
 * The RPC body then adds the procedure id and the parameters, each a name, a status byte and a
 * value that put_value writes behind its type description. Nothing is framed into packets here.
 */
#include "providers/database/mssql/tds/tds_request.hpp"

#include "providers/database/mssql/tds/tds_bytes.hpp"
#include "providers/database/mssql/tds/tds_types.hpp"

namespace qv::ms::tds {

namespace {

constexpr std::uint16_t kProcExecuteSql = 10;
constexpr std::uint32_t kPlpChunk = 8000;

// Total length, chunks each with its own length, then a zero length as the end mark. 20000 bytes
// go as 8000, 8000, 4000 and 0; empty data is just the total 0 and the mark.
void put_plp(std::string& out, std::string_view data) {
  put_le(out, data.size(), 8);
  for (std::size_t at = 0; at < data.size(); at += kPlpChunk) {
    const std::string_view chunk = data.substr(at, kPlpChunk);
    put_le(out, chunk.size(), 4);
    out.append(chunk);
  }
  put_le(out, 0, 4);
}

void put_value(std::string& out, const RpcValue& v, const Collation& collation) {
  put_u8(out, v.type);
  switch (v.type) {
    case kNVarChar: case kBigVarBinary:
      put_le(out, 0xFFFF, 2);
      if (v.type == kNVarChar) out.append(reinterpret_cast<const char*>(collation.data()), collation.size());
      // All bits set in place of the total means null, and neither chunks nor end mark follow.
      if (v.is_null) put_le(out, ~0ULL, 8);
      else put_plp(out, v.data);
      return;
    case kDecimalN: case kNumericN:
      put_u8(out, v.width);
      put_u8(out, v.precision);
      put_u8(out, v.scale);
      break;
    default:
      put_u8(out, v.width);
      break;
  }
  if (v.is_null) {
    put_u8(out, 0);
  } else {
    // One byte holds the length, so the data must stay within 255 bytes.
    put_u8(out, static_cast<std::uint8_t>(v.data.size()));
    out += v.data;
  }
}

}  // namespace

std::string all_headers(const TransactionDescriptor& transaction) {
  std::string out;
  // 22 is this field's 4 plus the header's 18, which are 4, 2, 8 and 4 bytes.
  put_le(out, 22, 4);  // total length
  put_le(out, 18, 4);  // this header's length
  put_le(out, 0x0002, 2);  // transaction descriptor
  out.append(reinterpret_cast<const char*>(transaction.data()), transaction.size());
  put_le(out, 1, 4);  // outstanding requests
  return out;
}

std::string sql_batch_payload(std::string_view sql, const TransactionDescriptor& transaction) {
  return all_headers(transaction) + utf16le(sql);
}

std::string rpc_executesql_payload(std::string_view statement, std::string_view declarations,
                                   const std::vector<RpcValue>& values, const TransactionDescriptor& transaction,
                                   const Collation& collation) {
  std::string out = all_headers(transaction);
  // 0xFFFF stands where a procedure name's length would, and says that an id follows.
  put_le(out, 0xFFFF, 2);
  put_le(out, kProcExecuteSql, 2);
  put_le(out, 0, 2);  // option flags
  auto text = [&](std::string_view s) {
    RpcValue v;
    v.type = kNVarChar;
    v.data = utf16le(s);
    return v;
  };
  put_u8(out, 0);  // unnamed
  put_u8(out, 0);  // status
  put_value(out, text(statement), collation);
  // With no parameters to declare, the statement goes alone.
  if (values.empty() && declarations.empty()) return out;
  put_u8(out, 0);
  put_u8(out, 0);
  put_value(out, text(declarations), collation);
  for (std::size_t i = 0; i < values.size(); ++i) {
    put_b_varchar(out, "@P" + std::to_string(i + 1));
    put_u8(out, 0);
    put_value(out, values[i], collation);
  }
  return out;
}

}  // namespace qv::ms::tds

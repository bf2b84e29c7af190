#pragma once
// Request messages: a SQL batch and an RPC call of sp_executesql, both behind ALL_HEADERS with
// the transaction descriptor of the session. Pure; thread-safe.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::ms::tds {

using TransactionDescriptor = std::array<std::uint8_t, 8>;
using Collation = std::array<std::uint8_t, 5>;

std::string all_headers(const TransactionDescriptor& transaction);
std::string sql_batch_payload(std::string_view sql, const TransactionDescriptor& transaction);

// One RPC parameter: its wire type with its TYPE_INFO facts and its value in wire form.
struct RpcValue {
  std::uint8_t type = 0;       // INTN, BITN, FLTN, DECIMALN, NVARCHAR, BIGVARBINARY
  std::uint8_t width = 0;      // max length of INTN, BITN, FLTN, DECIMALN
  std::uint8_t precision = 0;  // DECIMALN
  std::uint8_t scale = 0;      // DECIMALN
  bool is_null = false;
  std::string data;            // without its length; text as UTF-16LE
};

// sp_executesql (procedure id 10) with the statement, the declarations (none when empty) and
// the values as @P1, @P2, ... Text and bytes travel as max types (PLP), so any length fits.
std::string rpc_executesql_payload(std::string_view statement, std::string_view declarations,
                                   const std::vector<RpcValue>& values, const TransactionDescriptor& transaction,
                                   const Collation& collation);

}  // namespace qv::ms::tds

#include "domain/database/result_ceiling.hpp"

#include <new>
#include <string>

#include "domain/database/query_result.hpp"
#include "support/json/json_text.hpp"

namespace qv {
namespace {

// What the heap takes for a block of `n` bytes (its header, rounded up to 16 bytes, at least 32).
std::uint64_t heap_block(std::uint64_t n) {
  if (n == 0) return 0;
  const std::uint64_t block = (n + 8 + 15) & ~std::uint64_t{15};
  return block < 32 ? 32 : block;
}

// The heap a value holds besides its own object.
std::uint64_t value_heap(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return heap_block(sizeof(Json::string_t)) + held_text_bytes(v.get_ref<const Json::string_t&>().size());
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      std::uint64_t bytes = heap_block(sizeof(Json::array_t)) + heap_block(items.capacity() * sizeof(Json));
      for (const Json& item : items) bytes += value_heap(item);
      return bytes;
    }
    case Json::value_t::object: {
      const auto& members = v.get_ref<const Json::object_t&>();
      std::uint64_t bytes = heap_block(sizeof(Json::object_t)) +
                            heap_block(members.capacity() * sizeof(Json::object_t::value_type));
      for (const auto& [name, value] : members) bytes += held_text_bytes(name.size()) + value_heap(value);
      return bytes;
    }
    case Json::value_t::binary:
      return heap_block(sizeof(Json::binary_t)) + heap_block(v.get_ref<const Json::binary_t&>().size());
    default: return 0;
  }
}

// A row's key as the answer writes it (an ordinal or its key cells), and as it holds it too for
// rows kept as values.
constexpr std::uint64_t kRowKeyTextBytes = 16;
constexpr std::uint64_t kRowKeyBytes = sizeof(std::string) + kRowKeyTextBytes;

}  // namespace

std::uint64_t held_text_bytes(std::size_t size) {
  // Up to 15 bytes live in the string object itself.
  return size > 15 ? heap_block(size + 1) : 0;
}

std::uint64_t held_value_bytes(const Json& value) { return sizeof(Json) + value_heap(value); }

std::uint64_t result_row_bytes(const std::vector<Json>& row) {
  // The row's own object twice (the list of rows grows by doubling), its cells' block, what each
  // cell holds, its key, and the row's JSON text in the answer.
  std::uint64_t bytes = 2 * sizeof(std::vector<Json>) + heap_block(row.capacity() * sizeof(Json)) + 2 + kRowKeyBytes;
  for (const Json& cell : row) bytes += value_heap(cell) + json::value_size(cell) + 1;
  return bytes;
}

std::uint64_t result_text_row_bytes(std::size_t text_bytes, std::size_t cells, bool cell_ends) {
  const std::uint64_t ends = 1 + (cell_ends ? cells : 0);
  return text_bytes + 2 * sizeof(std::uint32_t) * ends + kRowKeyTextBytes;
}

std::uint64_t held_result_bytes(const QueryResult& result) {
  std::uint64_t bytes = sizeof(QueryResult) + result.columns.capacity() * sizeof(ColumnDescriptor);
  for (const ColumnDescriptor& c : result.columns) bytes += held_text_bytes(c.name.size()) + held_text_bytes(c.type.size());
  for (const ResultRow& row : result.rows) bytes += result_row_bytes(row);
  for (const std::string& key : result.row_keys) bytes += sizeof(std::string) + held_text_bytes(key.size());
  if (result.row_text) {
    const RowText& t = *result.row_text;
    bytes += t.text.capacity() + sizeof(std::uint32_t) * (t.cell_ends.capacity() + t.row_ends.capacity());
  }
  if (result.rows_text) {
    bytes += result.rows_text->text_size() + result.rows_text->size() * result_text_row_bytes(0, 0, false);
  }
  return bytes;
}

AppError answer_ceiling_error(const AppError& e, std::uint64_t budget, std::uint64_t ceiling) {
  if (budget == ceiling || !is_result_ceiling_error(e, budget)) return e;
  const std::string passed = result_ceiling_error(budget).message();
  AppError out = e;
  out.set_message(result_ceiling_error(ceiling).message() + e.message().substr(passed.size()));
  return out;
}

AppError result_ceiling_error(std::uint64_t max_bytes) {
  return make_app_error(ErrorCode::QUERY_001,
                        "The result passed " + std::to_string(max_bytes) +
                            " bytes, the most one answer holds (setting query.max_result_bytes): read it in batches "
                            "with db_queries_execute_stream, or export it");
}

bool is_result_ceiling_error(const AppError& error, std::uint64_t max_bytes) {
  // A reader may say more after the ceiling's own text.
  const std::string passed = result_ceiling_error(max_bytes).message();
  return error.is(ErrorCode::QUERY_001) && error.message().compare(0, passed.size(), passed) == 0;
}

void HeldBytes::add(std::uint64_t bytes, std::uint64_t transient) {
  held_ += bytes;
  if (ceiling_ == 0 || held_ + transient <= ceiling_) return;
  if (on_past_) on_past_();
  throw result_ceiling_error(ceiling_);
}

AppError read_failure_error(const std::exception& e, std::uint64_t max_bytes) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return result_ceiling_error(max_bytes);
  return make_app_error(ErrorCode::QUERY_001, e.what());
}

AppError stream_failure_error(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return make_app_error(ErrorCode::QUERY_001,
                          "A batch of the result did not fit in the memory left; the stream ended");
  }
  return make_app_error(ErrorCode::QUERY_001, e.what());
}

}  // namespace qv

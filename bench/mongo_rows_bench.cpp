// MongoDB documents into JSON row batches of canonical cells, against libbson rendering the same
// documents with bson_as_canonical_extended_json, in one run.
//   mongo_rows_bench [documents]   (default 100000)
// Documents mix int32, int64, double, Decimal128, date, ObjectId, string, nested document, array
// and binary. Goal: the row batches take at most 1.5x libbson's time, and the memory the batches
// use does not grow with the number of documents (one batch of 500 rows at a time).
#include <bson/bson.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "providers/database/mongodb/command/bson_doc.hpp"
#include "providers/database/mongodb/provider/mongo_row_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::mongo::BsonDoc;

BsonDoc make_document(std::size_t i) {
  bson_t* doc = bson_new();
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(doc, "_id", &oid);
  BSON_APPEND_INT32(doc, "i32", static_cast<std::int32_t>(i));
  BSON_APPEND_INT64(doc, "i64", static_cast<std::int64_t>(i) * 1000003);
  BSON_APPEND_DOUBLE(doc, "d", static_cast<double>(i) / 7.0);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1234.5678", &dec);
  BSON_APPEND_DECIMAL128(doc, "dec", &dec);
  BSON_APPEND_DATE_TIME(doc, "at", 1700000000000 + static_cast<std::int64_t>(i) * 1000);
  const std::string name = "document " + std::to_string(i) + " \"quoted\"";
  BSON_APPEND_UTF8(doc, "name", name.c_str());
  bson_t nested;
  BSON_APPEND_DOCUMENT_BEGIN(doc, "nested", &nested);
  BSON_APPEND_INT32(&nested, "a", static_cast<std::int32_t>(i % 97));
  BSON_APPEND_UTF8(&nested, "city", "Springfield");
  bson_append_document_end(doc, &nested);
  bson_t tags;
  BSON_APPEND_ARRAY_BEGIN(doc, "tags", &tags);
  BSON_APPEND_UTF8(&tags, "0", "x");
  BSON_APPEND_INT32(&tags, "1", 2);
  BSON_APPEND_DOUBLE(&tags, "2", 3.5);
  bson_append_array_end(doc, &tags);
  const std::uint8_t bytes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  BSON_APPEND_BINARY(doc, "bin", BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  return BsonDoc::adopt(doc);
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Run {
  double seconds = 0;
  std::size_t bytes = 0;
  std::size_t largest_batch = 0;
};

// The stream's conversion: batches of 500 documents into row text under the batch's columns
// (canonical cells, the open-table form), or into JSON values (relaxed cells, the editor's form).
Run row_batches(const std::vector<BsonDoc>& docs, bool as_values = false) {
  Run run;
  const auto t0 = Clock::now();
  qv::mongo::FieldColumns columns;
  std::vector<BsonDoc> batch;
  for (std::size_t start = 0; start < docs.size(); start += 500) {
    const std::size_t end = std::min(docs.size(), start + 500);
    batch.assign(docs.begin() + static_cast<std::ptrdiff_t>(start), docs.begin() + static_cast<std::ptrdiff_t>(end));
    columns.add_new_fields(batch);
    qv::RowText text(columns.names().size());
    qv::mongo::append_document_rows(batch, columns,
                                    as_values ? qv::mongo::EjsonMode::Relaxed : qv::mongo::EjsonMode::Canonical, text);
    run.bytes += text.text.size();
    if (as_values) run.largest_batch += qv::mongo::row_text_values(text).size();
    run.largest_batch = std::max(run.largest_batch, text.text.capacity());
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return run;
}

Run libbson_text(const std::vector<BsonDoc>& docs) {
  Run run;
  const auto t0 = Clock::now();
  for (const BsonDoc& doc : docs) {
    std::size_t length = 0;
    char* text = bson_as_canonical_extended_json(doc.get(), &length);
    run.bytes += length;
    bson_free(text);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::vector<BsonDoc> docs;
  docs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) docs.push_back(make_document(i));
  // The batch copies the documents it converts, as a stream holds one batch of them.
  const long before = peak_rss_kb();
  Run ours;
  Run theirs;
  // Alternate and keep the best of three, so neither side pays for a cold cache alone.
  for (int round = 0; round < 3; ++round) {
    const Run a = row_batches(docs);
    const Run b = libbson_text(docs);
    if (round == 0 || a.seconds < ours.seconds) ours = a;
    if (round == 0 || b.seconds < theirs.seconds) theirs = b;
  }
  const Run values = row_batches(docs, true);
  const long after = peak_rss_kb();
  std::printf("documents: %zu\n", count);
  std::printf("row batches (canonical cells): %.3f s, %zu bytes of row text, largest batch buffer %zu KiB\n",
              ours.seconds, ours.bytes, ours.largest_batch / 1024);
  std::printf("libbson bson_as_canonical_extended_json: %.3f s, %zu bytes of text\n", theirs.seconds, theirs.bytes);
  std::printf("row batches as JSON values (relaxed cells, the editor's form): %.3f s\n", values.seconds);
  std::printf("ratio (row batches / libbson): %.2fx (goal <= 1.5x)\n", ours.seconds / theirs.seconds);
  std::printf("peak RSS with the documents loaded %ld KiB, after converting %ld KiB (growth %ld KiB)\n", before,
              after, after - before);
  return 0;
}

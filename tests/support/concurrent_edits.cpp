/*
 * Starts one thread per field, releases them together through a latch and, once all have answered,
 * compares the stored record with the values sent.
 */
#include "support/concurrent_edits.hpp"

#include <future>
#include <latch>

#include <gtest/gtest.h>

namespace qv::test {

void expect_concurrent_field_edits_kept(IpcHarness& ipc, const std::string& command, const std::string& id,
                                        const std::vector<std::string>& fields,
                                        const std::function<Json(const std::string& field, int round)>& value,
                                        const std::function<Json()>& read, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    // Declared before the futures: a failed assertion returns early, and destroying futures from
    // std::async waits for their threads, which still use this latch.
    std::latch go(static_cast<std::ptrdiff_t>(fields.size()));
    std::vector<std::future<IpcAnswer>> edits;
    for (const auto& field : fields) {
      Json data = {{field, value(field, round)}};
      // A deferred task would run only inside get() and, with two or more fields, wait on the
      // latch forever.
      edits.push_back(std::async(std::launch::async, [&ipc, &go, &command, id, data] {
        go.arrive_and_wait();
        return ipc.call(command, {{"id", id}, {"data", data}});
      }));
    }
    for (auto& e : edits) {
      IpcAnswer answer = e.get();
      ASSERT_TRUE(answer.ok) << answer.value.dump();
    }
    const Json record = read();
    for (const auto& field : fields) {
      ASSERT_EQ(record[field], value(field, round)) << "round " << round << ": an older value of " << field
                                                    << " overwrote the last acknowledged one";
    }
  }
}

}  // namespace qv::test

#pragma once
// Waiting in a test for an event the test cannot be told of (a row on a server, a file made by a
// tool): the check is asked every 20 ms until it holds, for at most `limit`.
#include <chrono>
#include <thread>

namespace qv::test {

template <typename F>
bool eventually(F&& check, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qv::test

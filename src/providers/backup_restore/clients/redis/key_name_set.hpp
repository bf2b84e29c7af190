#pragma once
// The key names a Redis backup has taken, so that a key SCAN hands out again is written once.
// The names' bytes lie end to end in one buffer, each after its length; an open-addressed table
// of (hash, place) with linear probing finds them. A million names cost one buffer and one
// table, not a million allocations, and a lookup touches one slot unless the hashes match.
//
// Thread-safety: one thread uses a set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::backup {

class KeyNameSet {
 public:
  // Adds the name; true when it was not in the set.
  bool insert(std::string_view name);
  bool contains(std::string_view name) const;
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t place = 0;  // 1 + the offset of the name's length in names_; 0 for an empty slot
  };
  // The slot holding the name, or the empty slot where it would go.
  std::size_t find(std::string_view name, std::uint64_t hash) const;
  std::string_view name_at(std::uint64_t place) const;
  void grow();

  std::vector<Slot> slots_;
  std::string names_;
  std::size_t size_ = 0;
};

}  // namespace qv::backup

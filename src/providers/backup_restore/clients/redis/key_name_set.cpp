/*
 * Adds and looks up names through one probe routine, find(), which yields either the matching slot
 * or the free one to fill. Names are not removed, so a probe may stop at the first empty slot.
 * Growing rearranges slots by their stored hashes and leaves the name bytes where they are.
 */
#include "providers/backup_restore/clients/redis/key_name_set.hpp"

#include <cstring>
#include <functional>

namespace qv::backup {

namespace {

constexpr std::size_t kFirstSlots = 1024;

std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

std::string_view KeyNameSet::name_at(std::uint64_t place) const {
  const std::size_t at = static_cast<std::size_t>(place - 1);
  std::uint32_t length = 0;
  // Lengths follow names of any size and may be unaligned, hence memcpy.
  std::memcpy(&length, names_.data() + at, sizeof length);
  return std::string_view(names_).substr(at + sizeof length, length);
}

// The mask needs a power of two slots, and the loop needs one empty slot to end.
std::size_t KeyNameSet::find(std::string_view name, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.place == 0 || (s.hash == hash && name_at(s.place) == name)) return i;
  }
}

bool KeyNameSet::contains(std::string_view name) const {
  if (slots_.empty()) return false;
  return slots_[find(name, hash_of(name))].place != 0;
}

// With 1024 slots, the 717th name doubles the table: 7170 exceeds 7168.
void KeyNameSet::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.place == 0) continue;
    std::size_t i = static_cast<std::size_t>(s.hash) & mask;
    while (slots_[i].place != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

bool KeyNameSet::insert(std::string_view name) {
  // At most seven tenths full, so that probes stay short.
  if ((size_ + 1) * 10 > slots_.size() * 7) grow();
  const std::uint64_t hash = hash_of(name);
  Slot& slot = slots_[find(name, hash)];
  if (slot.place != 0) return false;
  // Redis keys are at most 512 MB, so their length fits 32 bits.
  const auto length = static_cast<std::uint32_t>(name.size());
  slot.hash = hash;
  // Taken before appending: after a first name "ab" (4 + 2 bytes) the next place is 7.
  slot.place = names_.size() + 1;
  names_.append(reinterpret_cast<const char*>(&length), sizeof length);
  names_.append(name);
  ++size_;
  return true;
}

}  // namespace qv::backup

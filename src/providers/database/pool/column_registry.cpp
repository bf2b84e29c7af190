/*
 * Answers which columns and which primary key a table has, from a cache kept per connection,
 * database and table. A lookup tries the cached slot first, then joins a running fetch of the same
 * table and kind, and only then asks the connection's source. With a memo the lookup uses the
 * memo's own cells and leaves the shared cache alone. A shared fetch carries a stamp of source and
 * generations; invalidation bumps a generation, so a result read under an older stamp is not
 * stored. Where locks nest, the order is entries, sources, generations.
 */
#include "providers/database/pool/column_registry.hpp"

#include <atomic>
#include <condition_variable>

#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "support/errors/errors.hpp"
#include "support/sql/lexer.hpp"
#include "support/sql/parser.hpp"
#include "support/text/ascii.hpp"

namespace qv {

// Two stamps without a source are equal whatever their other fields hold. With a source all four
// values must match; the pointer is compared for identity and never dereferenced.
bool SourceStamp::operator==(const SourceStamp& o) const {
  if (!has_source || !o.has_source) return has_source == o.has_source;
  return instance_token == o.instance_token && invalidation_generation == o.invalidation_generation &&
         transaction_generation == o.transaction_generation && source == o.source;
}

namespace {

struct TableKeyHash {
  std::size_t operator()(const TableKey& k) const {
    std::hash<std::string> h;
    std::size_t seed = h(k.connection_id);
    seed ^= h(k.database) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(k.table) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

struct FetchKey {
  TableKey key;
  MetadataKind kind;
  bool operator==(const FetchKey&) const = default;
};

struct FetchKeyHash {
  std::size_t operator()(const FetchKey& k) const {
    return TableKeyHash{}(k.key) * 31 + static_cast<std::size_t>(k.kind);
  }
};

// An entry is not changed once it is in the map: store_slot builds a replacement, and readers go
// on with the one they hold. Token and generation apply to both slots together.
struct TableMetadataEntry {
  std::optional<std::uint64_t> instance_token;
  MetadataSlot descriptors;
  MetadataSlot primary_key;
  std::uint64_t invalidation_generation = 0;
};

LookupOutcome cache_outcome(const MetadataSlot& slot) {
  switch (slot.state) {
    case SlotState::Ready: return LookupOutcome::Cached;
    case SlotState::NotFound: return LookupOutcome::Missing;
    default: return LookupOutcome::Absent;
  }
}

LookupOutcome fetch_outcome(const MetadataSlot& slot) {
  switch (slot.state) {
    case SlotState::Ready: return LookupOutcome::Fetched;
    case SlotState::NotFound: return LookupOutcome::Missing;
    default: return LookupOutcome::Absent;
  }
}

const std::shared_ptr<const DescriptorMap>& empty_map() {
  static const auto map = std::make_shared<const DescriptorMap>();
  return map;
}

}  // namespace

// Set at most once; one initialiser at a time.
struct ResultCell {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<MetadataSlot> value;
  bool permit = false;

  // The value, or none when the caller now holds the permit and must initialise.
  std::optional<MetadataSlot> acquire() {
    std::unique_lock lock(mutex);
    // Waiters sleep while another caller holds the permit. After release() one of them finds no
    // value and takes the permit itself, so a failed fetch is tried again by the next waiter
    // instead of failing them all.
    cv.wait(lock, [&] { return value.has_value() || !permit; });
    if (value) return value;
    permit = true;
    return std::nullopt;
  }
  // For the permit holder only. An acquire() that returned none must be followed by set() or
  // release(), or the waiters sleep for good.
  void set(MetadataSlot slot) {
    {
      std::lock_guard lock(mutex);
      value = std::move(slot);
      permit = false;
    }
    cv.notify_all();
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      permit = false;
    }
    cv.notify_all();
  }
};

struct InflightFetch {
  SourceStamp stamp;
  std::shared_ptr<ResultCell> cell;
  // Callers now using this fetch. The counter is shared because each caller works on its own copy
  // of this struct, and the last to leave removes the map entry.
  std::shared_ptr<std::atomic<std::uint64_t>> participants;
  std::uint64_t fetch_id = 0;
  bool bypass = false;
};

struct MetadataMemo::Impl {
  std::mutex mutex;
  std::unordered_map<FetchKey, std::pair<SourceStamp, std::shared_ptr<ResultCell>>, FetchKeyHash> cells;
};

MetadataMemo::MetadataMemo() : impl_(std::make_unique<Impl>()) {}
MetadataMemo::~MetadataMemo() = default;

struct ColumnRegistry::Impl {
  Clock clock;
  std::chrono::seconds ready_ttl;
  std::chrono::seconds not_found_ttl;
  std::atomic<std::uint64_t> next_fetch_id{1};

  mutable std::mutex entries_mutex;
  std::unordered_map<TableKey, std::shared_ptr<const TableMetadataEntry>, TableKeyHash> entries;
  mutable std::mutex sources_mutex;
  std::unordered_map<std::string, std::shared_ptr<ColumnMetadataSource>> sources;
  mutable std::mutex generations_mutex;
  // Counters are kept when a connection is forgotten, so an id that comes back does not start
  // again from an old generation. An id not listed counts as 0.
  std::unordered_map<std::string, std::uint64_t> invalidation;
  std::unordered_map<std::string, std::uint64_t> transaction;
  mutable std::mutex inflight_mutex;
  std::unordered_map<FetchKey, InflightFetch, FetchKeyHash> inflight;

  std::shared_ptr<ColumnMetadataSource> source(const std::string& id) const {
    std::lock_guard lock(sources_mutex);
    auto it = sources.find(id);
    return it == sources.end() ? nullptr : it->second;
  }
  std::uint64_t inv_gen(const std::string& id) const {
    std::lock_guard lock(generations_mutex);
    auto it = invalidation.find(id);
    return it == invalidation.end() ? 0 : it->second;
  }
  std::uint64_t tx_gen(const std::string& id) const {
    std::lock_guard lock(generations_mutex);
    auto it = transaction.find(id);
    return it == transaction.end() ? 0 : it->second;
  }
  void bump_inv(const std::string& id) {
    std::lock_guard lock(generations_mutex);
    invalidation[id] += 1;
  }
  void bump_tx(const std::string& id) {
    std::lock_guard lock(generations_mutex);
    transaction[id] += 1;
  }

  SourceStamp current_stamp(const std::string& id) const {
    auto src = source(id);
    if (!src) return SourceStamp{};
    SourceStamp stamp;
    stamp.has_source = true;
    stamp.instance_token = src->instance_token();
    stamp.invalidation_generation = inv_gen(id);
    stamp.transaction_generation = tx_gen(id);
    stamp.source = src.get();
    return stamp;
  }

  std::optional<MetadataSlot> lookup_cached_slot(const TableKey& key, MetadataKind kind) const {
    auto src = source(key.connection_id);
    std::optional<std::uint64_t> token = src ? src->instance_token() : std::nullopt;
    std::shared_ptr<const TableMetadataEntry> entry;
    {
      std::lock_guard lock(entries_mutex);
      auto it = entries.find(key);
      if (it == entries.end()) return std::nullopt;
      entry = it->second;
    }
    // An entry from before the last invalidation, or from another instance of the source, counts
    // as a miss; it stays in the map until it is replaced or removed. The transaction generation
    // is not compared here, so bumping it leaves cached entries usable.
    if (entry->invalidation_generation != inv_gen(key.connection_id)) return std::nullopt;
    if (entry->instance_token != token) return std::nullopt;
    const MetadataSlot& slot = kind == MetadataKind::Descriptors ? entry->descriptors : entry->primary_key;
    auto age = clock() - slot.at;
    switch (slot.state) {
      case SlotState::Empty: return std::nullopt;
      case SlotState::Ready:
      case SlotState::Unavailable:
        // An age equal to the limit is already too old: with a ready_ttl of 60 seconds a slot aged
        // 59 seconds is returned and one aged 60 is not. Unavailable is held as long as Ready.
        if (age < ready_ttl) return slot;
        return std::nullopt;
      case SlotState::NotFound:
        if (age < not_found_ttl) return slot;
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Throws AppError from the source.
  std::pair<MetadataSlot, bool> fetch_slot(ColumnMetadataSource& src, const TableKey& key,
                                           MetadataKind kind) const {
    MetadataSlot slot;
    bool in_tx = false;
    MetadataForm form;
    if (kind == MetadataKind::Descriptors) {
      auto answer = src.load_descriptors(key.database, key.table);
      in_tx = answer.in_transaction;
      form = answer.answer.form;
      if (form == MetadataForm::List) {
        auto map = std::make_shared<DescriptorMap>();
        for (auto& record : answer.answer.items) {
          // The name is copied before the record is moved. A repeated name overwrites, so the last
          // record wins.
          std::string name = record.descriptor.name;
          (*map)[name] = std::move(record);
        }
        slot.descriptors = std::move(map);
      }
    } else {
      auto answer = src.load_primary_key(key.database, key.table);
      in_tx = answer.in_transaction;
      form = answer.answer.form;
      if (form == MetadataForm::List) {
        slot.keys = std::make_shared<const KeyColumnSet>(answer.answer.items.begin(), answer.answer.items.end());
      }
    }
    slot.state = form == MetadataForm::List        ? SlotState::Ready
                 : form == MetadataForm::NotFound ? SlotState::NotFound
                                                  : SlotState::Unavailable;
    slot.at = clock();
    return {std::move(slot), in_tx};
  }

  void store_slot(const TableKey& key, MetadataKind kind, const SourceStamp& stamp, MetadataSlot slot) {
    std::lock_guard lock(entries_mutex);
    // Checked while holding entries_mutex: an invalidation bumps first and then waits for this
    // mutex to erase, so a late result is either refused here or removed right after.
    if (!(current_stamp(key.connection_id) == stamp)) return;
    auto entry = std::make_shared<TableMetadataEntry>();
    auto it = entries.find(key);
    // Keeps the other kind's slot when it belongs to the same instance and generation: storing a
    // primary key must not throw away descriptors that still hold. Otherwise the other slot starts
    // out default-constructed.
    if (it != entries.end() && it->second->instance_token == stamp.instance_token &&
        it->second->invalidation_generation == stamp.invalidation_generation) {
      *entry = *it->second;
    }
    (kind == MetadataKind::Descriptors ? entry->descriptors : entry->primary_key) = std::move(slot);
    entry->instance_token = stamp.instance_token;
    entry->invalidation_generation = stamp.invalidation_generation;
    entries[key] = std::move(entry);
  }

  std::pair<MetadataSlot, LookupOutcome> get_or_fetch(const TableKey& key, MetadataKind kind,
                                                      MetadataMemo* memo, bool bypass) {
    if (memo) return get_or_fetch_scoped(key, kind, *memo->impl_, bypass);
    if (!bypass) {
      if (auto hit = lookup_cached_slot(key, kind)) return {*hit, cache_outcome(*hit)};
    }
    auto src = source(key.connection_id);
    if (!src) return {MetadataSlot{}, LookupOutcome::Absent};
    SourceStamp stamp = current_stamp(key.connection_id);
    FetchKey fk{key, kind};
    InflightFetch mine;
    {
      std::lock_guard lock(inflight_mutex);
      auto it = inflight.find(fk);
      // A new fetch starts when none runs, when the running one began under another stamp, or when
      // this caller bypasses the cache and the running one did not, since that one may answer from
      // the cache. An ordinary caller may join a bypassing fetch.
      bool fresh = it == inflight.end() || (bypass && !it->second.bypass) || !(it->second.stamp == stamp);
      if (fresh) {
        InflightFetch f;
        f.stamp = stamp;
        f.cell = std::make_shared<ResultCell>();
        f.participants = std::make_shared<std::atomic<std::uint64_t>>(1);
        f.fetch_id = next_fetch_id.fetch_add(1);
        f.bypass = bypass;
        inflight[fk] = f;
        mine = f;
      } else {
        it->second.participants->fetch_add(1);
        mine = it->second;
      }
    }
    struct Leave {
      Impl& impl;
      const FetchKey& fk;
      const InflightFetch& f;
      ~Leave() {
        // Between the decrement and the lock another caller may join, taking the count from 0 back
        // to 1, or a newer fetch may take this place in the map. So both the id and the count are
        // checked again before erasing.
        if (f.participants->fetch_sub(1) == 1) {
          std::lock_guard lock(impl.inflight_mutex);
          auto it = impl.inflight.find(fk);
          if (it != impl.inflight.end() && it->second.fetch_id == f.fetch_id &&
              it->second.participants->load() == 0) {
            impl.inflight.erase(it);
          }
        }
      }
    } leave{*this, fk, mine};

    if (auto value = mine.cell->acquire()) return {*value, LookupOutcome::Joined};
    // This request initialises the cell.
    if (!bypass) {
      // A second look at the cache: another request may have stored the slot and left between this
      // caller's first miss and the permit. Those waiting on the cell then get the cached value
      // too.
      if (auto hit = lookup_cached_slot(key, kind)) {
        mine.cell->set(*hit);
        return {*hit, cache_outcome(*hit)};
      }
    }
    std::pair<MetadataSlot, bool> fetched;
    try {
      fetched = fetch_slot(*src, key, kind);
    } catch (...) {
      mine.cell->release();
      return {MetadataSlot{}, LookupOutcome::Failed};
    }
    if (fetched.second) {
      // Read inside the connection's open transaction: neither published nor shared.
      mine.cell->release();
      // Declared after leave, so this lock is given up before Leave's destructor takes the same
      // mutex. Erasing the fetch makes later callers start one of their own.
      std::lock_guard lock(inflight_mutex);
      auto it = inflight.find(fk);
      if (it != inflight.end() && it->second.fetch_id == mine.fetch_id) inflight.erase(it);
      return {fetched.first, fetch_outcome(fetched.first)};
    }
    // store_slot silently refuses the slot when the stamp has moved, yet this caller and those
    // waiting on the cell still get it. descriptors_for_table notices such a change by comparing
    // stamps itself.
    store_slot(key, kind, mine.stamp, fetched.first);
    mine.cell->set(fetched.first);
    return {fetched.first, fetch_outcome(fetched.first)};
  }

  std::pair<MetadataSlot, LookupOutcome> get_or_fetch_scoped(const TableKey& key, MetadataKind kind,
                                                             MetadataMemo::Impl& memo, bool bypass) {
    auto src = source(key.connection_id);
    if (!src) return {MetadataSlot{}, LookupOutcome::Absent};
    SourceStamp stamp = current_stamp(key.connection_id);
    std::shared_ptr<ResultCell> cell;
    {
      std::lock_guard lock(memo.mutex);
      FetchKey fk{key, kind};
      auto it = memo.cells.find(fk);
      // A cell is reused only under an unchanged stamp. Bypass puts a new cell in place, which
      // later lookups through this memo then share.
      if (it != memo.cells.end() && !bypass && it->second.first == stamp) {
        cell = it->second.second;
      } else {
        cell = std::make_shared<ResultCell>();
        memo.cells[fk] = {stamp, cell};
      }
    }
    if (auto value = cell->acquire()) return {*value, LookupOutcome::Scoped};
    try {
      auto fetched = fetch_slot(*src, key, kind);
      cell->set(fetched.first);
      return {fetched.first, LookupOutcome::Scoped};
    } catch (...) {
      cell->release();
      return {MetadataSlot{}, LookupOutcome::Failed};
    }
  }

  void remove_connection_entries(const std::string& id) {
    {
      std::lock_guard lock(entries_mutex);
      for (auto it = entries.begin(); it != entries.end();) {
        it = it->first.connection_id == id ? entries.erase(it) : std::next(it);
      }
    }
    remove_connection_inflight(id);
  }
  void remove_connection_inflight(const std::string& id) {
    std::lock_guard lock(inflight_mutex);
    for (auto it = inflight.begin(); it != inflight.end();) {
      it = it->first.key.connection_id == id ? inflight.erase(it) : std::next(it);
    }
  }
};

ColumnRegistry::ColumnRegistry(Clock clock, std::chrono::seconds ready_ttl, std::chrono::seconds not_found_ttl)
    : impl_(std::make_unique<Impl>()) {
  impl_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  impl_->ready_ttl = ready_ttl;
  impl_->not_found_ttl = not_found_ttl;
}

ColumnRegistry::~ColumnRegistry() = default;

void ColumnRegistry::ensure_source(const std::string& id,
                                   const std::function<std::shared_ptr<ColumnMetadataSource>()>& make) {
  if (impl_->source(id)) return;
  auto fresh = make();
  // make() ran without the lock, so two callers may both build a source; the second one here finds
  // the id taken and drops its own. The generation is bumped before the source becomes visible, so
  // nothing cached under this id earlier matches.
  std::lock_guard lock(impl_->sources_mutex);
  if (impl_->sources.count(id) != 0) return;
  impl_->bump_inv(id);
  impl_->sources.emplace(id, std::move(fresh));
}

void ColumnRegistry::ensure_registry_entry(const std::string& id, const std::shared_ptr<ConnectionPool>& pool) {
  std::weak_ptr<ConnectionPool> weak = pool;
  ensure_source(id, [&] { return std::make_shared<PoolMetadataSource>(weak, id); });
}

TableMetadata ColumnRegistry::descriptors_for_table(const std::string& id, const std::string& database,
                                                    const std::string& table, MetadataMemo* memo,
                                                    bool bypass, bool timed) {
  TableKey key{id, database, table};
  TableMetadata out;
  out.marks.reserve(2);
  auto pass = [&](bool pass_bypass) {
    auto timed_lookup = [&](MetadataKind kind) {
      auto start = std::chrono::steady_clock::now();
      auto result = impl_->get_or_fetch(key, kind, memo, pass_bypass);
      std::optional<std::chrono::nanoseconds> elapsed;
      if (timed) elapsed = std::chrono::steady_clock::now() - start;
      return std::make_pair(result, elapsed);
    };
    using Lookup = decltype(timed_lookup(MetadataKind::Descriptors));
    std::optional<Lookup> found[2];
    std::exception_ptr failed[2];
    // Both in the cache: answered here, as the lookups below would answer them.
    if (memo == nullptr && !pass_bypass) {
      // Stops at the first miss. If the descriptors hit and the key does not, found[1] stays empty
      // and both lookups run below, where emplace replaces found[0].
      for (int i = 0; i < 2; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto hit = impl_->lookup_cached_slot(key, i == 0 ? MetadataKind::Descriptors : MetadataKind::PrimaryKey);
        if (!hit) break;
        std::optional<std::chrono::nanoseconds> elapsed;
        if (timed) elapsed = std::chrono::steady_clock::now() - start;
        found[i].emplace(std::make_pair(std::make_pair(*hit, cache_outcome(*hit)), elapsed));
      }
    }
    if (!found[0] || !found[1]) {
      // Both lookups at once: the descriptors on this thread, the key on the blocking pool.
      std::vector<std::function<void()>> lookups;
      for (int i = 0; i < 2; ++i) {
        lookups.emplace_back([&, i] {
          try {
            found[i].emplace(timed_lookup(i == 0 ? MetadataKind::Descriptors : MetadataKind::PrimaryKey));
          } catch (...) {
            // Kept per lookup and rethrown once both are done. An error thrown while loading from
            // the source arrives as a Failed outcome instead, not here.
            failed[i] = std::current_exception();
          }
        });
      }
      run_all(blocking_pool(), std::move(lookups), "column registry");
    }
    for (const auto& error : failed) {
      if (error) std::rethrow_exception(error);
    }
    Lookup descriptors = std::move(*found[0]);
    Lookup keys = std::move(*found[1]);
    TableMetadata result;
    // Descriptors are never null: anything but a Ready slot with a map gives the shared empty one.
    // The primary key stays null when unknown, which differs from a known but empty key.
    result.descriptors = descriptors.first.first.state == SlotState::Ready && descriptors.first.first.descriptors
                             ? descriptors.first.first.descriptors
                             : empty_map();
    if (keys.first.first.state == SlotState::Ready && keys.first.first.keys) {
      result.primary_key = keys.first.first.keys;
    }
    out.marks.push_back(TimingMark{"open_table.descriptors", descriptors.second,
                                   result.descriptors->size(), descriptors.first.second});
    out.marks.push_back(TimingMark{"open_table.primary_key", keys.second,
                                   result.primary_key ? result.primary_key->size() : 0, keys.first.second});
    return result;
  };
  // The pass counts only if the stamp is the same before and after it. Otherwise it runs once more
  // past the cache, and if the stamp moves again the caller gets an empty map and no key. Marks of
  // both passes are kept, so a retry leaves four instead of two.
  SourceStamp before = impl_->current_stamp(id);
  TableMetadata first = pass(bypass);
  if (impl_->current_stamp(id) == before) {
    out.descriptors = first.descriptors;
    out.primary_key = first.primary_key;
    return out;
  }
  before = impl_->current_stamp(id);
  TableMetadata retry = pass(true);
  if (impl_->current_stamp(id) == before) {
    out.descriptors = retry.descriptors;
    out.primary_key = retry.primary_key;
  } else {
    out.descriptors = empty_map();
  }
  return out;
}

TableMetadata ColumnRegistry::descriptors_for_query(const std::string& id, const std::string& database,
                                                    const std::string& table, MetadataMemo* memo,
                                                    const TableMetadata& metadata,
                                                    const std::vector<ColumnDescriptor>& columns,
                                                    std::string_view sql, ParserDialect dialect) {
  TableMetadata unchanged{metadata.descriptors ? metadata.descriptors : empty_map(), metadata.primary_key, {}};
  if (!metadata.primary_key) return unchanged;
  if (columns.empty() || dialect == ParserDialect::None) return unchanged;
  std::unordered_set<std::string> names;
  for (const auto& c : columns) names.insert(c.name);
  // Example: the known key is {id, region} and SELECT * returned id and name. region is missing,
  // so the metadata is read again past the cache, and a fresh key of {id} is then used. Names are
  // compared exactly, case included. The statement is parsed only after a column proved missing.
  bool missing = false;
  for (const auto& k : *metadata.primary_key) {
    if (names.count(k) == 0) missing = true;
  }
  if (!missing || !is_plain_select_star(sql, dialect)) return unchanged;
  TableMetadata fresh = descriptors_for_table(id, database, table, memo, true);
  if (fresh.primary_key) {
    for (const auto& k : *fresh.primary_key) {
      if (names.count(k) == 0) {
        // A key the result cannot supply in full is dropped whole. The break is needed: reset()
        // may free the set this loop walks over.
        fresh.primary_key.reset();
        break;
      }
    }
  }
  return fresh;
}

std::optional<TableColumnDescriptor> ColumnRegistry::fetch_table_descriptors(
    const std::string& id, const std::string& database, const std::string& table,
    const std::string& column, MetadataMemo* memo, bool bypass) {
  auto result = impl_->get_or_fetch(TableKey{id, database, table}, MetadataKind::Descriptors, memo, bypass);
  if (result.first.state != SlotState::Ready || !result.first.descriptors) return std::nullopt;
  auto it = result.first.descriptors->find(column);
  if (it == result.first.descriptors->end()) return std::nullopt;
  return it->second;
}

// Keeps shared fetches already running from being stored, through the stamp check in store_slot,
// and makes descriptors_for_table repeat a pass it overlaps.
void ColumnRegistry::bump_connection_generation(const std::string& id) { impl_->bump_tx(id); }

void ColumnRegistry::invalidate_connection_columns(const std::string& id) {
  // Bump first, erase second: in the other order a running fetch could still store an old result
  // between the two and leave an unusable entry behind.
  impl_->bump_inv(id);
  impl_->remove_connection_entries(id);
}

void ColumnRegistry::invalidate_after_statement(const std::string& id, bool read_only, StatementKind kind) {
  // Statements marked read-only and those of kind Write keep the cache; other kinds drop the
  // entries of the whole connection, whichever table they touched.
  if (read_only || kind == StatementKind::Write) return;
  invalidate_connection_columns(id);
}

void ColumnRegistry::forget_connection(const std::string& id) {
  impl_->bump_tx(id);
  invalidate_connection_columns(id);
  impl_->bump_inv(id);
  {
    std::lock_guard lock(impl_->sources_mutex);
    impl_->sources.erase(id);
  }
  // Swept a second time because a lookup could still find the source after the first sweep and
  // start a fetch. Its result is refused by store_slot, as a stamp without a source equals no
  // stamp with one.
  impl_->remove_connection_inflight(id);
}

std::uint64_t ColumnRegistry::invalidation_generation(const std::string& id) const { return impl_->inv_gen(id); }
std::uint64_t ColumnRegistry::transaction_generation(const std::string& id) const { return impl_->tx_gen(id); }
bool ColumnRegistry::has_source(const std::string& id) const { return impl_->source(id) != nullptr; }
std::uint64_t ColumnRegistry::next_fetch_id() const { return impl_->next_fetch_id.load(); }

// The parser settles that there is one query without CTEs whose body is a single SELECT; the
// tokens then settle the exact shape. SELECT * FROM hr.emp e WHERE id = 1 passes: hr, then .emp,
// then the alias e, then the follower WHERE. SELECT *, x FROM t stops at the comma, where FROM is
// expected.
bool is_plain_select_star(std::string_view sql, ParserDialect dialect) {
  auto parsed = sql::parse_sql(sql, dialect);
  if (!parsed.ok || parsed.statements.size() != 1) return false;
  const auto& st = parsed.statements.front();
  if (st.error || st.type != sql::StatementType::Query) return false;
  const auto* root = st.root_query();
  if (!root || !root->ctes.empty() || root->body < 0) return false;
  if (st.expr_at(root->body).kind != sql::SetExprKind::Select) return false;
  auto lexed = sql::lex_sql(sql, dialect);
  const auto& t = lexed.tokens;
  std::size_t i = 0;
  auto word_is = [&](std::size_t at, std::string_view upper) {
    if (at >= t.size() || t[at].kind != sql::TokenKind::Word) return false;
    auto text = sql::token_text(sql, t[at]);
    return ascii_upper(text) == upper;
  };
  if (!word_is(i++, "SELECT")) return false;
  if (i >= t.size() || t[i].kind != sql::TokenKind::Punct || sql::token_text(sql, t[i]) != "*") return false;
  ++i;
  if (!word_is(i++, "FROM")) return false;
  auto is_name = [&](std::size_t at) {
    return at < t.size() && ((t[at].kind == sql::TokenKind::Word && t[at].keyword == sql::Keyword::None) ||
                             t[at].kind == sql::TokenKind::QuotedIdentifier);
  };
  if (!is_name(i++)) return false;
  while (i + 1 < t.size() && t[i].kind == sql::TokenKind::Dot && is_name(i + 1)) i += 2;
  if (i < t.size() && t[i].kind == sql::TokenKind::LParen) return false;  // a table function
  // The alias is optional. Clause and join words are shut out of the form without AS, so that the
  // WHERE in FROM t WHERE is left for the follower check.
  if (word_is(i, "AS")) {
    ++i;
    if (!is_name(i)) return false;
    ++i;
  } else if (is_name(i) && !word_is(i, "WHERE") && !word_is(i, "ORDER") && !word_is(i, "GROUP") &&
             !word_is(i, "JOIN") && !word_is(i, "LEFT") && !word_is(i, "RIGHT") && !word_is(i, "INNER") &&
             !word_is(i, "CROSS") && !word_is(i, "NATURAL") && !word_is(i, "HAVING") && !word_is(i, "OUTER")) {
    ++i;
  }
  if (i < t.size() && t[i].kind == sql::TokenKind::LParen) return false;  // an alias column list
  if (i >= t.size() || t[i].kind == sql::TokenKind::Semicolon) return true;
  static constexpr std::string_view kFollowers[] = {"WHERE", "ORDER", "LIMIT", "OFFSET", "FETCH",
                                                    "FOR", "GROUP", "HAVING", "WINDOW"};
  // Whatever else follows the table gives false: a comma or JOIN brings in a second table, so the
  // result's columns would no longer be those of one table.
  for (auto f : kFollowers) {
    if (word_is(i, f)) return true;
  }
  return false;
}

}  // namespace qv

#pragma once

// Exchange phases: data moves between tiles only in globally synchronised phases, in which every
// tile of the region being lowered takes part. A lowering step describes one phase as an ordered
// collection of (key, destination views) pairs and an order function that turns each key into
// its source view and the order in which the source bytes pair with the destination bytes;
// `WorkRecorder::append_phase`, defined here, makes the phase of it. The collections in use are
// the maps below: by source view (with one order for the whole phase), by source view and
// planned geometry (listed through `PlannedTransferMap::take_sorted`), and the chained gathers
// that carry their order in the key.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "vyx/codegen/copy_geometry.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/work/work_recorder.h"

namespace vyx::codegen::low {

// The destination views of each source view, in source-view order.
using TransferMap = std::map<ShardView, std::vector<ShardView>>;

// A source view with the geometry that pairs its bytes, ordered by view, then geometry.
using PlannedSource = std::pair<ShardView, CopyGeometry>;
// The destination views of each planned source, so that one view can be sent under several
// geometries in one phase. Sources are kept in a list in the order they first came and found
// through a hash index of their positions; `take_sorted` lists them in planned-source order,
// as an ordered map would. A conversion out of narrow columns adds hundreds of thousands of
// transfers, for each of which an ordered map allocated a node and compared views and
// geometries down a deep path. The index points into the list, so the map stays where it was
// made.
class PlannedTransferMap {
 public:
  using Entry = std::pair<PlannedSource, std::vector<ShardView>>;

  PlannedTransferMap() : index_(0, PositionHash{&entries_}, PositionEqual{&entries_}) {}
  PlannedTransferMap(const PlannedTransferMap&) = delete;
  PlannedTransferMap& operator=(const PlannedTransferMap&) = delete;

  // The destinations of `source`, an empty list when it is new; lent until the next call.
  [[nodiscard]] std::vector<ShardView>& operator[](const PlannedSource& source);
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  // Room for `sources` distinct sources (at most kMostRecordsReservedAhead), so that neither
  // the list nor the index moves while they are added; an estimate past the truth costs
  // address space and the index's control bytes, not entries written.
  void reserve(std::size_t sources) {
    reserve_room(entries_, sources);
    index_.reserve(entries_.capacity());
  }
  // Every (planned source, destinations) pair, in planned-source order, the destinations in the
  // order they were added; the map is left empty.
  [[nodiscard]] std::vector<Entry> take_sorted();

 private:
  // Hash and equality of list positions by the source at that position, and of a source
  // itself, so that a source is looked up without being copied into the index.
  struct PositionHash {
    using is_transparent = void;
    const std::vector<Entry>* entries;
    std::size_t operator()(uint32_t position) const {
      return absl::HashOf((*entries)[position].first);
    }
    std::size_t operator()(const PlannedSource& source) const { return absl::HashOf(source); }
  };
  struct PositionEqual {
    using is_transparent = void;
    const std::vector<Entry>* entries;
    const PlannedSource& source(uint32_t position) const { return (*entries)[position].first; }
    const PlannedSource& source(const PlannedSource& source) const { return source; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return source(a) == source(b);
    }
  };

  std::vector<Entry> entries_;
  absl::flat_hash_set<uint32_t, PositionHash, PositionEqual> index_;
};

// A source view with the order of its transfer.
using OrderedSource = std::pair<ShardView, ExchangeOrder>;
// (source with its order, destination views) pairs in the order the phase lists them.
using OrderedTransfers = std::vector<std::pair<OrderedSource, std::vector<ShardView>>>;

// Order functions: the source view of a key with the order of its transfer.
// Bytes paired in storage order.
[[nodiscard]] OrderedSource physical_exchange(const ShardView& source);
// Bytes paired in logical element order (storage order where the storage orders agree).
[[nodiscard]] OrderedSource semantic_exchange(const ShardView& source);
// Bytes paired by the key's copy geometry.
[[nodiscard]] OrderedSource planned_exchange(const PlannedSource& source);
// The key itself, which carries its order.
[[nodiscard]] OrderedSource keyed_exchange(const OrderedSource& source);

// Every transfer of `semantic` in logical order, then every transfer of `physical` in storage
// order: a view present in both maps is sent twice, the semantic transfer first.
[[nodiscard]] OrderedTransfers semantic_then_physical(TransferMap semantic, TransferMap physical);

template <class Transfers, class Order>
LowResult<void> WorkRecorder::append_phase(Transfers transfers, WorkProvenance provenance,
                                           Order order, std::span<TileWorkList> tiles) {
  std::vector<LogicalExchange> exchanges;
  exchanges.reserve(std::ranges::size(transfers));
  for (auto& [key, destinations] : transfers) {
    auto [source, exchange_order] = order(key);
    // Equal views are identical, so an unstable sort lists each one once all the same. The
    // source stays among its destinations when a caller put it there.
    std::ranges::sort(destinations);
    const auto repeated = std::ranges::unique(destinations);
    destinations.erase(repeated.begin(), repeated.end());
    exchanges.push_back(
        LogicalExchange{std::move(source), std::move(destinations), std::move(exchange_order)});
  }
  return push_phase(std::move(exchanges), std::move(provenance), tiles);
}

}  // namespace vyx::codegen::low

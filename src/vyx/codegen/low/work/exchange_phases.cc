/*
 * Groups planned transfers by source, attaches a byte order to each source and records the result
 * as exchange phases. A lowering step hands its collected pairs to `append_phase` with one of the
 * order functions; `append_phase` applies that function to each key and passes the finished list
 * to `push_phase`, which stores the phase and adds it to the tile lists.
 */
#include "vyx/codegen/low/work/exchange_phases.h"

#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>

#include "vyx/codegen/low/diagnostics.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// The number of an optional id, so that the event shows "Some(3)" rather than the id's name.
template <class IdT>
std::optional<uint32_t> optional_index(const std::optional<IdT>& id) {
  if (!id)
    return std::nullopt;
  return id->index();
}

}  // namespace

OrderedSource physical_exchange(const ShardView& source) {
  return {source, ExchangeOrder::Physical{}};
}

OrderedSource semantic_exchange(const ShardView& source) {
  return {source, ExchangeOrder::Semantic{}};
}

OrderedSource planned_exchange(const PlannedSource& source) {
  return {source.first, ExchangeOrder::Planned{source.second}};
}

// Lets `append_phase` take collections whose keys already carry an order, such as the result of
// `semantic_then_physical`.
OrderedSource keyed_exchange(const OrderedSource& source) {
  return source;
}

std::vector<ShardView>& PlannedTransferMap::operator[](const PlannedSource& source) {
  const auto found = index_.find(source);
  if (found != index_.end())
    return entries_[*found].second;
  const auto position = checked_narrow_u32(entries_.size());
  VYX_ASSERT(position.has_value(), "more planned sources than 32-bit positions");
  // The entry goes in before its position, because the index hashes and compares a position by
  // reading `entries_` there.
  entries_.emplace_back(source, std::vector<ShardView>{});
  index_.insert(*position);
  return entries_.back().second;
}

std::vector<PlannedTransferMap::Entry> PlannedTransferMap::take_sorted() {
  // The sources are distinct, so the order does not depend on the order they came in.
  std::vector<uint32_t> order(entries_.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  // Sorts positions instead of entries, so each destination list moves only once. The explicit
  // return type keeps the projection from copying a source at each comparison.
  std::ranges::sort(order, {}, [this](uint32_t position) -> const PlannedSource& {
    return entries_[position].first;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries_.size());
  for (const uint32_t position : order)
    sorted.push_back(std::move(entries_[position]));
  index_.clear();
  entries_.clear();
  return sorted;
}

OrderedTransfers semantic_then_physical(TransferMap semantic, TransferMap physical) {
  OrderedTransfers transfers;
  transfers.reserve(semantic.size() + physical.size());
  for (auto& [source, destinations] : semantic)
    transfers.emplace_back(semantic_exchange(source), std::move(destinations));
  for (auto& [source, destinations] : physical)
    transfers.emplace_back(physical_exchange(source), std::move(destinations));
  return transfers;
}

LowResult<void> WorkRecorder::push_phase(std::vector<LogicalExchange> transfers,
                                         WorkProvenance provenance, std::span<TileWorkList> tiles) {
  // An empty list is a success that leaves no phase and no tile work behind.
  if (transfers.empty())
    return {};
  // The id is settled before anything is appended, so a failure here changes neither `phases` nor
  // the tile lists.
  const auto id = next_id<ExchangePhaseId>(phases.size());
  if (!id)
    return std::unexpected(id.error());
  phases.push_back(ExchangePhase{*id, std::move(provenance), std::move(transfers)});
  // Read back from the stored phase, because `provenance` has been moved from.
  const WorkProvenance& recorded = phases.back().provenance;
  diag::debug(kDiagTarget, "scheduled exchange phase", diag::field("phase", id->index()),
              diag::field("operation", optional_index(recorded.operation)),
              diag::field("value", optional_index(recorded.value)),
              diag::field("reason", recorded.reason));
  // Each given tile gets the phase, even one that sends and receives nothing, since phases are
  // synchronised across tiles.
  for (TileWorkList& list : tiles)
    list.work.push_back(TileWork::Exchange(*id));
  return {};
}

}  // namespace vyx::codegen::low

#include "vyx/codegen/low/steps/conversion.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vyx/codegen/kernel_spec/requirements.h"
#include "vyx/codegen/low/diagnostics.h"
#include "vyx/codegen/low/work/exchange_phases.h"
#include "vyx/codegen/low/work/kernel_runs.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/diag/diag.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

using conversion::ConversionMapping;
using conversion::ConversionStrategy;

// A mapping with the source shard and the exchange target it names.
struct BoundMapping {
  const ConversionMapping* mapping = nullptr;
  LowShardId source;
  LowShardId target;
};

// How a bound mapping's bytes travel: its exchange copies go from the sending shard to the
// receiving one, which are the mapping's own shards when it is direct, else its staging
// buffers, into which it packs and out of which it unpacks. `packs` is false for a staged
// mapping that sends a buffer an earlier mapping already packs.
struct MappingRoute {
  BoundMapping bound;
  uint16_t source_tile = 0;
  uint16_t target_tile = 0;
  LowShardId sending;
  LowShardId receiving;
  bool packs = true;
};

// What a staged mapping packs: its source shard, the copies that fill the buffer and the
// exchange copies that read it. Mappings that agree on all three pack the same bytes.
struct PackedSource {
  LowShardId source;
  std::span<const CopyGeometry> source_copies;
  std::span<const CopyGeometry> copies;

  friend bool operator==(const PackedSource& a, const PackedSource& b) {
    return a.source == b.source && std::ranges::equal(a.source_copies, b.source_copies) &&
           std::ranges::equal(a.copies, b.copies);
  }
  // Hashed whole: a conversion out of narrow columns makes hundreds of thousands of staged
  // mappings, many from one source shard, which an ordered look-up would tell apart only deep
  // in their copy lists.
  template <class H>
  friend H AbslHashValue(H h, const PackedSource& key) {
    h = H::combine_contiguous(std::move(h), key.source_copies.data(), key.source_copies.size());
    h = H::combine_contiguous(std::move(h), key.copies.data(), key.copies.size());
    return H::combine(std::move(h), key.source, key.source_copies.size(), key.copies.size());
  }
};

// The packed buffer of each distinct packing of one conversion. The replicas of a value read
// the same piece of a source shard; packing it once and sending that buffer to all of them
// keeps a source tile's staging to one copy of what it sends. Only looked up, never walked, so
// its order cannot reach the program.
using PackedBuffers = absl::flat_hash_map<PackedSource, LowShardId>;

// The local copies of `geometry` from `source` to `destination`, appended on `tile`.
LowResult<void> append_planned_copies(WorkRecorder& work, std::span<TileWorkList> tiles,
                                      LowShardId source, LowShardId destination,
                                      const CopyGeometry& geometry, uint16_t tile) {
  auto copies = planned_local_copies(source, destination, geometry);
  if (!copies)
    return std::unexpected(copies.error());
  for (LocalCopy& copy : *copies) {
    if (auto appended = work.append_local_copy(tiles, tile, std::move(copy)); !appended)
      return appended;
  }
  return {};
}

// The bytes a staged mapping exchanges, which both of its staging buffers hold; IdOverflow
// when they do not fit in 32 bits.
LowResult<uint32_t> staging_bytes(std::span<const CopyGeometry> copies) {
  uint64_t total = 0;
  for (const CopyGeometry& geometry : copies) {
    const auto sum = checked_add_u64(total, geometry.bytes());
    if (!sum)
      return id_overflow();
    total = *sum;
  }
  const auto bytes = checked_narrow_u32(total);
  if (!bytes)
    return id_overflow();
  return *bytes;
}

// Binds every mapping to its source shard and exchange target, checking each against the
// storage it was planned for.
LowResult<std::vector<BoundMapping>> bind_mappings(const ShardTable& shards,
                                                   std::span<const ConversionMapping> mappings,
                                                   std::span<const LowShardId> sources,
                                                   std::span<const LowShardId> targets) {
  std::vector<BoundMapping> bound;
  bound.reserve(mappings.size());
  for (const ConversionMapping& mapping : mappings) {
    if (mapping.source_shard >= sources.size() || mapping.destination_shard >= targets.size())
      return invalid_conversion_plan();
    const LowShardId source = sources[mapping.source_shard];
    const LowShardId target = targets[mapping.destination_shard];
    const TensorRegion& actual_source = shards.shard(source).extents;
    const TensorRegion& actual_target = shards.shard(target).extents;
    if (actual_source != mapping.source_storage || actual_target != mapping.destination_storage) {
      diag::error(kDiagTarget, "selected conversion geometry did not bind to low shards",
                  diag::field("source_shard", mapping.source_shard),
                  diag::field("destination_shard", mapping.destination_shard),
                  diag::field("actual_source", actual_source),
                  diag::field("planned_source", mapping.source_storage),
                  diag::field("actual_destination", actual_target),
                  diag::field("planned_destination", mapping.destination_storage));
      return invalid_conversion_plan();
    }
    bound.push_back(BoundMapping{&mapping, source, target});
  }
  return bound;
}

// The route of one bound mapping. A staged one gets its two transfer staging buffers and the
// zero fill of the source one, appended at once; every exchange geometry between tiles joins
// `transfers`.
LowResult<MappingRoute> route_mapping(ShardTable& shards, WorkRecorder& work,
                                      const BoundMapping& bound, const WorkProvenance& provenance,
                                      std::span<TileWorkList> tiles, PlannedTransferMap& transfers,
                                      PackedBuffers& packed_buffers) {
  const ConversionMapping& mapping = *bound.mapping;
  MappingRoute route{bound, shards.shard(bound.source).tile, shards.shard(bound.target).tile,
                     bound.source, bound.target};
  ShardView sending_view{bound.source, mapping.source_region};
  ShardView receiving_view{bound.target, mapping.destination_region};

  if (!mapping.is_direct()) {
    const auto bytes = staging_bytes(mapping.copies);
    if (!bytes)
      return std::unexpected(bytes.error());
    // The staging buffers hold the source's elements: the conversion does not change them.
    const Precision precision = shards.shard(bound.source).tensor_type.format.precision;
    const PackedSource key{bound.source, mapping.source_copies, mapping.copies};
    auto packed = packed_buffers.find(key);
    route.packs = packed == packed_buffers.end();
    if (route.packs) {
      // The packed buffer is zero-filled first, and the fill kernel writes whole words: the
      // buffer takes the bytes the fill covers, its tail past the copies' bytes unused.
      const std::optional<uint32_t> filled = kernel::fill_zero_covered_bytes(*bytes);
      if (!filled)
        return id_overflow();
      const auto buffer = shards.push_transfer_staging(route.source_tile, precision, *filled,
                                                       ShardDefinition::Staging{});
      if (!buffer)
        return std::unexpected(buffer.error());
      packed = packed_buffers.emplace(key, *buffer).first;
    }
    const auto received = shards.push_transfer_staging(route.target_tile, precision, *bytes,
                                                       ShardDefinition::ExchangeStaging{});
    if (!received)
      return std::unexpected(received.error());
    if (route.packs) {
      if (auto filled = work.append_fill_zero(shards, tiles, packed->second, provenance); !filled)
        return std::unexpected(filled.error());
    }
    route.sending = packed->second;
    route.receiving = *received;
    sending_view = shards.full_view(packed->second);
    receiving_view = shards.full_view(*received);
  }
  if (route.source_tile != route.target_tile) {
    for (const CopyGeometry& geometry : mapping.copies)
      transfers[PlannedSource{sending_view, geometry}].push_back(receiving_view);
  }
  return route;
}

// The copy lists of a route's three parts: packing on the source tile, the exchange copies of
// a mapping within one tile, unpacking on the target tile. A part a route does not have
// lists no geometry.
struct RouteCopies {
  std::span<const CopyGeometry> geometries;
  LowShardId source;
  LowShardId destination;
  uint16_t tile = 0;
};

RouteCopies packing(const MappingRoute& route) {
  if (!route.packs)
    return {{}, route.bound.source, route.sending, route.source_tile};
  return {route.bound.mapping->source_copies, route.bound.source, route.sending, route.source_tile};
}

RouteCopies within_tile(const MappingRoute& route) {
  if (route.source_tile != route.target_tile)
    return {{}, route.sending, route.receiving, route.source_tile};
  return {route.bound.mapping->copies, route.sending, route.receiving, route.source_tile};
}

RouteCopies unpacking(const MappingRoute& route) {
  return {route.bound.mapping->destination_copies, route.receiving, route.bound.target,
          route.target_tile};
}

// Appends, route by route, the copies of one part of every mapping.
LowResult<void> append_route_copies(WorkRecorder& work, std::span<TileWorkList> tiles,
                                    std::span<const MappingRoute> routes,
                                    RouteCopies (*part)(const MappingRoute&)) {
  for (const MappingRoute& route : routes) {
    const RouteCopies copies = part(route);
    for (const CopyGeometry& geometry : copies.geometries) {
      if (auto appended = append_planned_copies(work, tiles, copies.source, copies.destination,
                                                geometry, copies.tile);
          !appended)
        return appended;
    }
  }
  return {};
}

// The Rearrange run that turns the row-major staging copy of `destination` into the
// destination's own order on its tile, in the memory space every staged rearrangement has.
LowResult<KernelRun> staged_rearrangement(const ShardTable& shards, LowShardId staging,
                                          LowShardId destination, WorkProvenance provenance) {
  const TensorFormat& staged = shards.shard(staging).tensor_type.format;
  const TensorFormat& wanted = shards.shard(destination).tensor_type.format;
  if (staged.precision != Precision::F16 || staged.layout.order != StorageOrder::Linear ||
      !is_staged_rearrangement_target(wanted.layout.order))
    return invalid_conversion_plan();
  const ShardView input = shards.full_view(staging);
  const ShardView output = shards.full_view(destination);
  auto kernel = rearrange_kernel_spec(staged.layout, wanted.layout, input, output);
  if (!kernel)
    return std::unexpected(kernel.error());
  return KernelRun(std::move(provenance), std::move(*kernel), {KernelOperand{{input}}}, output,
                   conversion::staged_rearrangement_memory_space());
}

// The shards the exchange writes, one per destination shard: the destination itself, or under
// a staged conversion a row-major copy of it (`push_conversion_staging`), which the caller
// rearranges into the destination at the end.
LowResult<std::vector<LowShardId>> exchange_targets(ShardTable& shards,
                                                    std::span<const LowShardId> destinations,
                                                    bool staged) {
  std::vector<LowShardId> targets;
  targets.reserve(destinations.size());
  for (const LowShardId destination : destinations) {
    if (!staged) {
      targets.push_back(destination);
      continue;
    }
    const auto staging = shards.push_conversion_staging(destination);
    if (!staging)
      return std::unexpected(staging.error());
    targets.push_back(*staging);
  }
  return targets;
}

// A zero fill of every shard that stores padding, each on its own tile.
LowResult<void> zero_fill_padded_shards(const ShardTable& shards, WorkRecorder& work,
                                        std::span<TileWorkList> tiles,
                                        std::span<const LowShardId> padded,
                                        const WorkProvenance& provenance) {
  for (const LowShardId shard : padded) {
    if (!shards.shard_has_padding(shard))
      continue;
    if (auto filled = work.append_fill_zero(shards, tiles, shard, provenance); !filled)
      return filled;
  }
  return {};
}

// The padded destinations some of whose padding no source stores: a retile copies the padding
// two shards share (where both end their elements alike), never elements into padding, so such
// padding is left unwritten. Per axis and end of elements, how far the sources pad.
std::vector<LowShardId> padded_past_sources(const ShardTable& shards,
                                            std::span<const LowShardId> sources,
                                            std::span<const LowShardId> destinations) {
  std::map<std::pair<uint16_t, uint32_t>, uint32_t> padded_to;
  for (const LowShardId source : sources) {
    for (const ShardExtent& extent : shards.shard(source).extents.extents) {
      uint32_t& end = padded_to[{extent.axis, extent.logical_end}];
      end = std::max(end, extent.physical_end);
    }
  }
  std::vector<LowShardId> uncovered;
  for (const LowShardId destination : destinations) {
    const TensorRegion& region = shards.shard(destination).extents;
    const bool past = std::ranges::any_of(region.extents, [&](const ShardExtent& extent) {
      if (extent.physical_end <= extent.logical_end)
        return false;
      const auto stored = padded_to.find({extent.axis, extent.logical_end});
      return stored == padded_to.end() || stored->second < extent.physical_end;
    });
    if (past)
      uncovered.push_back(destination);
  }
  return uncovered;
}

// Room in the shard, kernel-run and local-copy lists and in the transfers for what the routes
// of `bound` add: a staged mapping makes at most two staging buffers and one zero fill, every
// geometry makes at least one local copy, and every exchange geometry at most one transfer.
void reserve_route_room(ShardTable& shards, WorkRecorder& work, std::span<const BoundMapping> bound,
                        PlannedTransferMap& transfers) {
  std::size_t staged = 0;
  std::size_t geometries = 0;
  std::size_t exchanged = 0;
  for (const BoundMapping& mapping : bound) {
    const ConversionMapping& planned = *mapping.mapping;
    staged += planned.is_direct() ? 0 : 1;
    geometries +=
        planned.source_copies.size() + planned.copies.size() + planned.destination_copies.size();
    exchanged += planned.copies.size();
  }
  reserve_room(shards.list, 2 * staged);
  reserve_room(work.kernel_runs, staged);
  reserve_room(work.local_copies, geometries);
  transfers.reserve(exchanged);
}

// Every mapping's route before any copy, so that on a tile all staging fills come first, then
// the packing (once for mappings that pack the same bytes), the exchange, the copies within tiles
// and the unpacking, each in plan order. The copies are made as they are appended: a large plan
// makes millions of them.
LowResult<void> append_mapping_routes(ShardTable& shards, WorkRecorder& work,
                                      std::span<TileWorkList> tiles,
                                      std::span<const BoundMapping> bound,
                                      const WorkProvenance& provenance) {
  PlannedTransferMap transfers;
  reserve_route_room(shards, work, bound, transfers);
  PackedBuffers packed_buffers;
  std::vector<MappingRoute> routes;
  routes.reserve(bound.size());
  for (const BoundMapping& mapping : bound) {
    auto route = route_mapping(shards, work, mapping, provenance, tiles, transfers, packed_buffers);
    if (!route)
      return std::unexpected(route.error());
    routes.push_back(*route);
  }
  if (auto appended = append_route_copies(work, tiles, routes, packing); !appended)
    return appended;
  if (auto phase = work.append_phase(transfers.take_sorted(), provenance, planned_exchange, tiles);
      !phase)
    return phase;
  if (auto appended = append_route_copies(work, tiles, routes, within_tile); !appended)
    return appended;
  return append_route_copies(work, tiles, routes, unpacking);
}

// One Rearrange per destination shard, on its tile, from its row-major staging copy
// (`staged_rearrangement`), in destination order.
LowResult<void> append_staged_rearrangements(const ShardTable& shards, WorkRecorder& work,
                                             std::span<TileWorkList> tiles,
                                             std::span<const LowShardId> staging,
                                             std::span<const LowShardId> destinations,
                                             const WorkProvenance& provenance) {
  for (std::size_t i = 0; i < staging.size(); ++i) {
    const LowShardId destination = destinations[i];
    auto run = staged_rearrangement(shards, staging[i], destination, provenance);
    if (!run)
      return std::unexpected(run.error());
    if (auto appended =
            work.append_kernel(shards, tiles, shards.shard(destination).tile, std::move(*run));
        !appended)
      return appended;
  }
  return {};
}

}  // namespace

bool is_executable_mapping(const ConversionMapping& mapping) {
  return !mapping.copies.empty() &&
         mapping.source_copies.empty() == mapping.destination_copies.empty();
}

// ---------------------------------------------------------------------------------------------
// Dispatch and local conversions

LowResult<void> lower_conversion(ShardTable& shards, WorkRecorder& work,
                                 const mid::MidOperation& operation,
                                 const mid::MidOperationKind& kind, std::span<TileWorkList> tiles) {
  const auto planned = operation.conversion();
  if (!planned)
    return invalid_conversion_plan();
  // The local road never reads the mappings, but a plan that was never finalised is refused
  // on every road.
  const auto* convert = kind.get_if<mid::MidOperationKind::Convert>();
  if (convert == nullptr || !convert->mappings)
    return invalid_conversion_plan();
  const ConversionStrategy strategy = planned->first;
  if (strategy == ConversionStrategy::LocalKernel)
    return lower_local_conversion(shards, work, operation, tiles);
  return lower_intersection_conversion(shards, work, operation, kind, strategy, tiles);
}

LowResult<void> lower_local_conversion(const ShardTable& shards, WorkRecorder& work,
                                       const mid::MidOperation& operation,
                                       std::span<TileWorkList> tiles) {
  if (operation.inputs.size() != 1)
    return invalid_conversion_plan();
  if (operation.results.size() != 1)
    return std::unexpected<LowLoweringError>(LowLoweringError::ResultArity{});
  const MidValueId input = operation.inputs.front();
  const MidValueId result = operation.results.front();
  const auto input_shards = shards.value_shards(input);
  if (!input_shards)
    return std::unexpected(input_shards.error());
  const TensorFormat from = shards.shard(input_shards->front()).tensor_type.format;
  const auto result_shards = shards.value_shards(result);
  if (!result_shards)
    return std::unexpected(result_shards.error());
  const TensorFormat to = shards.shard(result_shards->front()).tensor_type.format;

  std::optional<kernel::TileKernelSpec> cast;
  WorkReason reason = WorkReason::LayoutRearrangement{};
  if (from.precision != to.precision) {
    cast = kernel::TileKernelSpec::Cast{from.precision, to.precision};
    reason = WorkReason::PrecisionCast{};
  }
  const WorkProvenance provenance = operation_provenance(operation, std::move(reason));

  for (const LowShardId destination : *result_shards) {
    const uint16_t tile = shards.shard(destination).tile;
    const auto source = shards.local_shard(input, tile);
    if (!source)
      return std::unexpected(source.error());
    const ShardView input_view = shards.full_view(*source);
    const ShardView output_view = shards.full_view(destination);
    // The rearrangement's sizes come from each shard's own views.
    auto kernel = cast ? LowResult<kernel::TileKernelSpec>(*cast)
                       : rearrange_kernel_spec(from.layout, to.layout, input_view, output_view);
    if (!kernel)
      return std::unexpected(kernel.error());
    KernelRun run(provenance, std::move(*kernel), {KernelOperand{{input_view}}}, output_view,
                  MemorySpaceRequirements{});
    if (auto appended = work.append_kernel(shards, tiles, tile, std::move(run)); !appended)
      return appended;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Intersection conversions

LowResult<void> lower_intersection_conversion(ShardTable& shards, WorkRecorder& work,
                                              const mid::MidOperation& operation,
                                              const mid::MidOperationKind& kind,
                                              ConversionStrategy strategy,
                                              std::span<TileWorkList> tiles) {
  if (operation.inputs.size() != 1)
    return invalid_conversion_plan();
  if (operation.results.size() != 1)
    return std::unexpected<LowLoweringError>(LowLoweringError::ResultArity{});
  const auto sources = shards.value_shards(operation.inputs.front());
  if (!sources)
    return std::unexpected(sources.error());
  const auto destinations = shards.value_shards(operation.results.front());
  if (!destinations)
    return std::unexpected(destinations.error());
  const auto* convert = kind.get_if<mid::MidOperationKind::Convert>();
  if (convert == nullptr || !convert->mappings)
    return invalid_conversion_plan();
  const std::span<const ConversionMapping> mappings(convert->mappings->begin(),
                                                    convert->mappings->end());
  const WorkProvenance provenance = operation_provenance(operation);
  const bool staged = strategy == ConversionStrategy::StageLogicalThenTransform;

  const auto targets = exchange_targets(shards, *destinations, staged);
  if (!targets)
    return std::unexpected(targets.error());
  // Logical copies write no padding, which must read as zero. A retile copies whole stored
  // blocks, padding included, but only the padding its sources store: a destination padded past
  // them is zeroed first too. A retile into a view copies logical elements only
  // (`plan_view_conversion`), so it is zeroed as a logical copy is.
  const bool logical_copies =
      strategy == ConversionStrategy::DirectLogical ||
      (strategy == ConversionStrategy::DirectRetile && convert->transform.has_value());
  if (logical_copies) {
    if (auto filled = zero_fill_padded_shards(shards, work, tiles, *destinations, provenance);
        !filled)
      return filled;
  } else if (strategy == ConversionStrategy::DirectRetile) {
    const std::vector<LowShardId> uncovered =
        padded_past_sources(shards, *sources, *destinations);
    if (auto filled = zero_fill_padded_shards(shards, work, tiles, uncovered, provenance); !filled)
      return filled;
  }

  if (!std::ranges::all_of(mappings, is_executable_mapping))
    return invalid_conversion_plan();
  const auto bound = bind_mappings(shards, mappings, *sources, *targets);
  if (!bound)
    return std::unexpected(bound.error());
  if (auto routed = append_mapping_routes(shards, work, tiles, *bound, provenance); !routed)
    return routed;
  if (!staged)
    return {};
  return append_staged_rearrangements(shards, work, tiles, *targets, *destinations, provenance);
}

std::vector<IntersectingShard> intersecting_shard_set(const ShardTable& shards,
                                                      std::span<const LowShardId> sources,
                                                      std::span<const ShardExtent> target,
                                                      uint16_t local_tile) {
  return intersecting_shard_set(ShardOverlapIndex::build(shards.list, sources), target, local_tile);
}

std::vector<IntersectingShard> intersecting_shard_set(const ShardOverlapIndex& sources,
                                                      std::span<const ShardExtent> target,
                                                      uint16_t local_tile) {
  // Each overlapping piece's common region with the first positions of its shards, overall and
  // on the local tile; pieces of different extents may share a common region.
  struct Candidate {
    TensorRegion region;
    std::size_t first = 0;
    std::optional<std::size_t> first_local;
  };
  std::vector<Candidate> candidates;
  for (const std::size_t piece : sources.overlapping_pieces(target)) {
    candidates.push_back(Candidate{*intersect_extents(sources.piece_extents(piece), target),
                                   sources.piece_first(piece),
                                   sources.piece_first_on_tile(piece, local_tile)});
  }
  std::ranges::sort(candidates, {}, [](const Candidate& candidate) {
    return std::tie(candidate.region, candidate.first);
  });
  std::vector<IntersectingShard> chosen;
  for (auto group = candidates.begin(); group != candidates.end();) {
    const auto end = std::ranges::find_if(group, candidates.end(), [&](const Candidate& next) {
      return next.region != group->region;
    });
    // The list order decides: the first shard of the region on the tile, else the first one.
    std::optional<std::size_t> local;
    for (const Candidate& candidate : std::ranges::subrange(group, end)) {
      if (candidate.first_local && (!local || *candidate.first_local < *local))
        local = candidate.first_local;
    }
    chosen.push_back(IntersectingShard{std::move(group->region),
                                       sources.listed()[local.value_or(group->first)]});
    group = end;
  }
  return chosen;
}

}  // namespace vyx::codegen::low

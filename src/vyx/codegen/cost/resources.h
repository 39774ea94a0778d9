#pragma once

// The memory side of planning and the GEMM bookkeeping that the cycle model shares: tensor and
// shard sizes under a layout, the memory estimate of one operator plan or conversion, the peak
// memory of a planned region by a liveness sweep, whether a blocked GEMM needs a panel buffer,
// and the exchange a parallel GEMM pays to bring its operands to the replica counts of its grid.
//
// Everything is a pure function. Memory is counted per tile in bytes and split by memory class;
// byte arithmetic is unsigned 64-bit and saturates. What cannot be worked out is never an error:
// a size whose layout does not resolve is kUnresolvedBytes, traffic that cannot be worked out is
// saturated_traffic(), and a plan with a zero grid partition or block size gets a saturated
// size instead of dividing by zero, so planning treats it as not fitting.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/exchange.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/cow_vector.h"
#include "vyx/support/sorted_vector.h"

namespace vyx::codegen::cost {
class CostModel;
}  // namespace vyx::codegen::cost
#include "vyx/target/hardware.h"

namespace vyx::codegen::cost::resources {

// The size of a tensor whose layout does not resolve onto its shape: "does not fit".
inline constexpr uint64_t kUnresolvedBytes = std::numeric_limits<uint64_t>::max();

// Every maximum of traffic that cannot be worked out. Far below the u64 maximum, so sums of a few
// such values do not wrap.
inline constexpr uint64_t kSaturatedTrafficLoad = std::numeric_limits<uint64_t>::max() >> 4;

// Traffic with every maximum at kSaturatedTrafficLoad.
[[nodiscard]] ExchangeEndpointTraffic saturated_traffic();

// ---------------------------------------------------------------------------------------------
// Sizes of one tensor

// Elements of all tiles, replicas and padding included; without a resolution, the shape's
// elements times the tiling's replicas.
[[nodiscard]] uint64_t physical_elements(const TensorShape& shape, const Layout& layout);
// Bytes of the largest shard.
[[nodiscard]] uint64_t maximum_shard_bytes(const TensorType& tensor);
// The same from the tensor's layout already resolved on its shape.
[[nodiscard]] uint64_t maximum_shard_bytes(const ResolvedLayout& resolved,
                                           const TensorType& tensor);
// Bytes of all shards spread evenly over the tiles, rounded up.
[[nodiscard]] uint64_t average_shard_bytes(const TensorType& tensor);
// The largest stored extent of dimension `axis` over the tiles; kUnresolvedBytes when the layout
// does not resolve or the dimension does not exist.
[[nodiscard]] uint64_t maximum_axis_shard_extent(const TensorType& tensor, std::size_t axis);
// Each resolved shard's tile with its region cut to its logical extents, in shard order; none
// when the layout does not resolve.
[[nodiscard]] std::optional<std::vector<std::pair<uint16_t, TensorRegion>>> layout_extents(
    const TensorShape& shape, const Layout& layout);
// The largest shard's bytes in the tensor's memory class.
[[nodiscard]] MemoryUsage tensor_memory(const TensorType& tensor);

// ---------------------------------------------------------------------------------------------
// Sizes of planned values

// The largest shard plus the access tail, in whole memory elements when the requirement asks for
// distinct elements.
[[nodiscard]] MemoryUsage allocation_memory(const TensorType& tensor,
                                            const AllocationRequirements& requirement);
// allocation_memory of a planned value; an id outside the table is a broken invariant.
[[nodiscard]] MemoryUsage value_allocation(mid::MidValueId id,
                                           std::span<const mid::MidValue> values);
// The value whose storage the id occupies; the id itself when it is outside the table.
[[nodiscard]] mid::MidValueId allocation_root(mid::MidValueId id,
                                              std::span<const mid::MidValue> values);
// The largest standard part of the values' allocations; 0 for none.
[[nodiscard]] uint64_t maximum_standard_allocation(const std::set<mid::MidValueId>& ids,
                                                   std::span<const mid::MidValue> values);

// The weight staging buffer of an output-stationary product whose weights are `right`: one inner
// block of weights by `maximum_columns` output columns (the widest output column partition),
// replicated on every result tile, in the weights' staging class. None when every kernel reads
// the weights where they lie (direct weights with unsplit rows). The schedule builds this buffer
// and the estimate counts it, so both take it from here.
[[nodiscard]] std::optional<TensorType> weight_staging_type(const TensorType& right,
                                                            const GemmGeometry& geometry,
                                                            const OperandRequirement& weights,
                                                            uint32_t maximum_columns);

// The buffer a parallel product gathers a tile's right panels into when its kernels do not read
// them where they lie: the right shard that holds the tile's first panel (`source`, a region of
// `right`), cut on the right's inner axis `inner_axis` to `inner`, the inner extent of the
// tile's left shard, in the staging class `right_requirement` asks for. It keeps every other
// extent of the source, the batch axes among them. Lowering builds each buffer from here and the
// estimate counts the largest (parallel_panel_staging_memory), so the two size it alike.
struct PanelStaging {
  TensorType tensor_type;
  TensorRegion extents;
};
[[nodiscard]] PanelStaging parallel_panel_staging(const TensorType& right, TensorRegion source,
                                                  std::size_t inner_axis, const ShardExtent& inner,
                                                  const OperandRequirement& right_requirement);

// A bound on the largest parallel_panel_staging of a parallel product on `grid` over its
// physical operands `left` and `right`: the right shards' largest extents, the inner one cut to
// the left shards' largest inner extent, in the staging class.
[[nodiscard]] MemoryUsage parallel_panel_staging_memory(const GemmGeometry& geometry,
                                                        const GemmGrid& grid,
                                                        const TensorType& left,
                                                        const TensorType& right,
                                                        const OperandRequirement& right_requirement);

// ---------------------------------------------------------------------------------------------
// Estimates

// The memory of one operator plan on operands in the formats the plan requires.
[[nodiscard]] MemoryEstimate operator_memory_estimate(const OperatorDispatch& dispatch,
                                                      const OperatorRequirements& requirements,
                                                      std::span<const TensorType> inputs,
                                                      const TensorType& output);

// The fullest tile's buffers for the pieces of a conversion from `input` into `output` that an
// exchange cannot carry as whole words (conversion::part_word_pieces_per_tile): each is packed
// on its sending tile and received apart, every buffer rounded up to whole words. 0 when every
// piece is whole words. A materialised conversion holds them while it runs, a streamed one
// while its reader does.
[[nodiscard]] uint64_t part_word_staging(const TensorType& input, const TensorType& output);

// The same for a conversion streamed to its reader
// (conversion::streamed_part_word_pieces_per_tile), which the reader holds while it runs.
[[nodiscard]] uint64_t streamed_part_word_staging(const TensorType& input,
                                                  const TensorType& output);

// The memory of converting `input` into `output` with the strategy.
[[nodiscard]] MemoryEstimate conversion_memory_estimate(const TensorType& input,
                                                        const TensorType& output,
                                                        conversion::ConversionStrategy strategy);

// The fullest tile's staging buffers for converting `input` into its view `view`
// (conversion::staged_view_pieces_per_tile): every piece a view slice reads from one source
// shard counted as staged, packed on its sending tile and received apart, every buffer rounded
// up to whole words.
[[nodiscard]] uint64_t view_staging(const TensorType& input, const TensorType& view,
                                    const conversion::DeferredTransform& transform);

// The memory of converting `input` into its view `view` with the strategy: the largest shard of
// each, the logical staging of a staged strategy and the buffers of `view_staging`.
[[nodiscard]] MemoryEstimate view_memory_estimate(const TensorType& input, const TensorType& view,
                                                  conversion::ConversionStrategy strategy,
                                                  const conversion::DeferredTransform& transform);

// Values a region writes over the storage of another, each with that other value: a loop body
// writes each carried value's yield over its argument.
using WrittenOver = std::span<const std::pair<mid::MidValueId, mid::MidValueId>>;

// The per-tile peaks of a planned region by a liveness sweep over its operations. A value counts
// while any value sharing its allocation root is live, each root once per sample, times its
// multiplicity (1 when absent); a value in `written_over` counts as the storage it is written
// over. Bodies of repeats and stages of schedules are not swept.
[[nodiscard]] MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
    std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values,
    const std::map<mid::MidValueId, uint32_t>& allocation_multiplicity,
    target::HardwareTarget target, WrittenOver written_over = {});
// The same over a planning branch's copy-on-write lists, swept in place. The planner sizes the
// allocations through `sizes` (`allocation_memory_estimate`, which its memoizing model shares
// across the call); without it, each allocation is sized on its own.
[[nodiscard]] MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial, const CowVector<mid::MidOperation>& operations,
    std::span<const mid::MidValueId> outputs, const CowVector<mid::MidValue>& values,
    const std::map<mid::MidValueId, uint32_t>& allocation_multiplicity,
    target::HardwareTarget target, const CostModel* sizes = nullptr, WrittenOver written_over = {});

// The largest samples of a liveness sweep between two first touches of inputs it holds as
// pending (see PeakSweep), without those inputs: exact sums, so that adding the pending inputs
// back and saturating gives what sampling them would have.
struct SweepSegment {
  __extension__ typedef unsigned __int128 ExactBytes;
  ExactBytes standard = 0;
  ExactBytes interleaved = 0;
  ExactBytes total = 0;
  uint64_t maximum_standard_allocation = 0;
  bool sampled = false;

  friend bool operator==(const SweepSegment&, const SweepSegment&) = default;
};

// The inputs of a region's iterated sequences, one block per sequence (sequences that share an
// input make one block). Placement holds a sequence's inputs in one block of strides from the
// first touch of any of them to the last, so the sweep holds them together too: making one live
// makes all live, and reading one reads all.
struct IteratedBlocks {
  SortedVectorMap<mid::MidValueId, uint32_t> block_of;
  std::vector<std::vector<mid::MidValueId>> members;

  friend bool operator==(const IteratedBlocks&, const IteratedBlocks&) = default;
};

// Where a region's liveness sweep stands after its last operation, before the closing sample:
// what the sweep of the same region with operations appended goes on from, so that measuring
// a branch extended by one step does not walk its earlier operations again.
//
// An input of the region that owns its storage alone is held as pending until an operation
// first touches it: until then it is live in every sample at one size, so the sweep keeps the
// samples without it and adds it back at its size when the peaks are read. A step that changes
// such an input before its first use (the planner fixes the layout of an input, or the
// allocation needs of an operand, when its first consumer is planned) can therefore still go on
// from the earlier sweep.
struct PeakSweep {
  // How many operations and values the swept region had.
  std::size_t operations = 0;
  std::size_t values = 0;
  // The values live after the last operation, the pending inputs, and the inputs that stopped
  // pending, in the order operations first touched them.
  SortedVectorSet<mid::MidValueId> live;
  SortedVectorSet<mid::MidValueId> pending;
  std::vector<mid::MidValueId> settled;
  // One more than `settled`: the samples before the first settled input was touched, between
  // two, and after the last.
  std::vector<SweepSegment> segments;
  // The exchange rows of the operations so far.
  uint64_t exchange_rows = 0;
  // Every streamed view made so far, with its source (see count_uses).
  SortedVectorMap<mid::MidValueId, mid::MidValueId> view_sources;
  // The iterated blocks of the operations so far.
  IteratedBlocks iterated_blocks;

  // The one-copy allocation of every allocation root the sweep sized, by value index, and the
  // model that sized them (null: allocation_memory). A sweep that goes on from this one takes the
  // sizes of the roots whose records it shares instead of sizing them again. They are no part of
  // where the sweep stood, so sweeps compare equal whatever sizes they kept.
  struct RootSizes {
    std::vector<std::optional<MemoryUsage>> allocations;
    const CostModel* sized_by = nullptr;

    friend bool operator==(const RootSizes&, const RootSizes&) { return true; }
  };
  RootSizes root_sizes;

  friend bool operator==(const PeakSweep&, const PeakSweep&) = default;
};

// A region's peaks with the state of its sweep.
struct SweptPeaks {
  MemoryPeaks peaks;
  PeakSweep sweep;
};

// region_peak_memory_with_multiplicity over a branch's lists, with the sweep's state.
[[nodiscard]] SweptPeaks swept_region_peaks(
    std::span<const mid::MidValueId> initial, const CowVector<mid::MidOperation>& operations,
    std::span<const mid::MidValueId> outputs, const CowVector<mid::MidValue>& values,
    const std::map<mid::MidValueId, uint32_t>& allocation_multiplicity,
    target::HardwareTarget target, const CostModel* sizes = nullptr);

// The same peaks and state, swept on from `before`, the state of a region whose lists were
// `swept_operations` and `swept_values` and which `operations` and `values` extend unchanged
// but for the type and allocation needs of inputs still pending or touched and still live at
// the end of the earlier sweep (the samples holding such an input move by its change of size),
// and those of other values where they keep the allocation's size (by `sizes` when given, else
// allocation_memory), the only thing the sweep reads of them: only the appended operations are
// walked. None when going on would not give what the whole sweep gives: the earlier lists changed
// otherwise, an earlier value the earlier sweep did not hold is read or named an output, a value
// the earlier sweep kept live is no longer read, or a touched input shrank where it may have been
// the largest standard allocation of the samples holding it.
[[nodiscard]] std::optional<SweptPeaks> resumed_region_peaks(
    const PeakSweep& before, const CowVector<mid::MidOperation>& swept_operations,
    const CowVector<mid::MidValue>& swept_values, const CowVector<mid::MidOperation>& operations,
    std::span<const mid::MidValueId> outputs, const CowVector<mid::MidValue>& values,
    const std::map<mid::MidValueId, uint32_t>& allocation_multiplicity,
    target::HardwareTarget target, const CostModel* sizes = nullptr);

[[nodiscard]] MemoryPeaks region_peak_memory(std::span<const mid::MidValueId> initial,
                                             std::span<const mid::MidOperation> operations,
                                             std::span<const mid::MidValueId> outputs,
                                             std::span<const mid::MidValue> values,
                                             target::HardwareTarget target);

// The values an operation touches, with repetitions: its inputs, then the views of a schedule's
// stages (move sources and destinations, kernel inputs and outputs), then a repeat's iterated
// inputs.
[[nodiscard]] std::vector<mid::MidValueId> operation_value_inputs(
    const mid::MidOperation& operation);

// ---------------------------------------------------------------------------------------------
// GEMM bookkeeping

// Whether a blocked GEMM stages its physical right operand `right` in a panel buffer.
[[nodiscard]] bool gemm_uses_panel_buffer(const OperatorDispatch& dispatch, const TensorType& right,
                                          const TensorType& output);
// A panel buffer whose operand is not already stored block-major.
[[nodiscard]] bool gemm_requires_panel_repacking(const OperatorDispatch& dispatch,
                                                 const TensorType& right, const TensorType& output);
// The inner blocks of a blocked GEMM, one exchange phase each; 0 for other dispatches. The
// output is not used.
[[nodiscard]] uint64_t gemm_exchange_phase_count(const OperatorDispatch& dispatch,
                                                 std::span<const TensorType> inputs,
                                                 const TensorType& output);

// ---------------------------------------------------------------------------------------------
// Parallel GEMM traffic

// The traffic of bringing every region of the operand to the tiles of the consumer layout that
// lack it; none when a layout does not resolve or the consumer needs a region no tile holds.
[[nodiscard]] std::optional<ExchangeEndpointTraffic> replica_shortfall_traffic(
    const TensorType& operand, const Layout& consumer_layout);
// The traffic of raising both operands to the required replica counts.
[[nodiscard]] ExchangeEndpointTraffic parallel_gemm_operand_traffic(
    const TensorType& left, uint16_t left_required_replicas, const TensorType& right,
    uint16_t right_required_replicas);
// The operand traffic of a parallel blocked GEMM: the left operand once per output column
// partition, the right once per output row partition. Empty for dispatches other than a blocked
// GEMM; none for a blocked GEMM without exactly two inputs or without a parallel grid.
[[nodiscard]] std::optional<ExchangeEndpointTraffic> parallel_gemm_endpoint_traffic(
    const OperatorDispatch& dispatch, std::span<const TensorType> inputs);

}  // namespace vyx::codegen::cost::resources

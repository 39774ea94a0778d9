#pragma once

// Private to the output-stationary schedule: what its checks establish about one matrix product
// (the facts), and the emission of one owner's stages from those facts. An owner is one inner
// partition of the weights; its stages walk its inner blocks, and for every block the output
// row runs, column classes and the pieces each output column partition is cut into.
//
// Index arithmetic is written as grid expressions over the schedule's axes (below). Overflow of
// a count, offset or coefficient is a broken invariant: the checks have bounded every field.

#include <cstdint>
#include <optional>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/lowering_error.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::mid::gemm::os_schedule {

// The axes of the schedule's expressions, domains and loops.
//
// Output row partition within a row run.
inline constexpr uint8_t kRowAxis = 0;
// Output column partition within a column class.
inline constexpr uint8_t kColumnAxis = 1;
// Output-column panel within a right column shard.
inline constexpr uint8_t kPanelAxis = 2;
// Owner within an inner class, bound by a loop.
inline constexpr uint8_t kOwnerAxis = 3;
// Other row group receiving an owner's weights (direct weights only).
inline constexpr uint8_t kGroupAxis = 4;
// Inner block within an owner, bound by a loop.
inline constexpr uint8_t kBlockAxis = 5;
// Right column shard within an output column partition.
inline constexpr uint8_t kSourceColumnAxis = 6;

// offset, with no terms.
[[nodiscard]] stage::GridExpr constant(uint32_t offset);
// offset + coordinate[axis].
[[nodiscard]] stage::GridExpr varying(uint8_t axis, uint32_t offset);

// Consecutive output row partitions start .. start + count of one physical height.
struct RowRun {
  uint32_t start = 0;
  uint32_t count = 0;
  uint32_t physical = 0;
};

// Consecutive output column partitions start .. start + count of equal logical and physical
// widths.
struct ColumnClass {
  uint32_t start = 0;
  uint32_t count = 0;
  uint32_t logical = 0;
  uint32_t physical = 0;
};

// What the checks of one product established; emission only reads it.
struct ScheduleFacts {
  BlockedGemmPlan plan;
  MemorySpaceRequirements memory_space;
  MidValue left;
  MidValue right;
  MidValue output;
  // Product of the output dimensions before the last two.
  uint32_t outer_rows = 1;
  std::vector<RowRun> row_classes;
  std::vector<ColumnClass> column_classes;
  // Kernels read the weights where they are stored.
  bool direct = false;
  uint16_t inner_partitions = 1;
  // The weight layout's replicas, at least 1.
  uint16_t stored_row_copies = 1;
  // Output rows per row group: rows / inner_partitions with direct weights, else rows.
  uint32_t row_copies = 0;
  // With direct weights, the one physical height of every output row partition.
  std::optional<uint32_t> direct_physical_rows;
  // Column partitions of the weights, and how many of them feed one output column partition.
  uint16_t right_columns = 1;
  uint32_t source_columns_per_output = 1;
  // Physical width of every right column shard, and its number of output-column panels.
  uint32_t source_physical_columns = 0;
  uint32_t source_panels = 0;
  // The weights' shards in their layout's order.
  std::vector<ResolvedShard> right_shards;
  // The weight staging buffer, when kernels read (some) weights from a local copy.
  std::optional<MidValue> staging;
  // The staging buffer's first shard rebased to the origin, or why it has none. Resolved once;
  // the error surfaces where the first copy needs the shard.
  std::optional<LoweringResult<TensorRegion>> staging_storage;
};

// The shard's region moved to the origin: every extent starts at 0 and ends, logically and
// physically, at its physical size. Copy geometry of a whole shard is computed on this form.
[[nodiscard]] TensorRegion rebased_storage(const TensorRegion& storage);

// The stages of one owner: its first inner block in `first_mode`, every later block
// accumulating. `owner` is the owner's index and `global` the index along the whole inner
// dimension of its first block.
[[nodiscard]] LoweringResult<std::vector<stage::Stage>> owner_body(const ScheduleFacts& facts,
                                                                   GemmKernelMode first_mode,
                                                                   const stage::GridExpr& owner,
                                                                   const stage::GridExpr& global,
                                                                   uint32_t full, uint32_t tail);

}  // namespace vyx::codegen::mid::gemm::os_schedule

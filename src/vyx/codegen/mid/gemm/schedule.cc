/*
 * Turns a blocked GEMM plan into a list of stages that walks the K dimension one weight owner at a
 * time, or rejects the call. One ScheduleFacts record carries what the steps learn: the output's
 * row runs and column classes come first, the weight placement is checked against them, and the
 * owners' shares of K are then grouped into classes that become stages. The order of the steps
 * matters because later ones read fields, and rely on non-empty lists and nonzero divisors, that
 * earlier ones established. Unsupported shapes come back as errors, while bounds out of order or a
 * 32-bit overflow in the block arithmetic assert. The existence query runs this same path on
 * values of its own, so both give the same verdict on a layout.
 */
#include "vyx/codegen/mid/gemm/schedule.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/mid/gemm/schedule_emission.h"
#include "vyx/diag/error_lines.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::mid::gemm {

using os_schedule::ColumnClass;
using os_schedule::RowRun;
using os_schedule::ScheduleFacts;
using stage::GridExpr;
using stage::Stage;

namespace {

// The error carries no detail, so some callers print a diagnostic line with the offending numbers
// before returning it.
std::unexpected<LoweringError> invalid_schedule() {
  return std::unexpected<LoweringError>(LoweringError::InvalidSchedule{});
}

// Consecutive owners start .. start + count, each owning `blocks` physical inner blocks, the
// first owner's first block being block `block_base` along K. Each owner has `full` complete
// logical blocks and `tail` (< the inner block) more logical rows.
struct InnerClass {
  uint32_t start = 0;
  uint32_t count = 0;
  // Counts stored blocks, padding included, so it equals `full`, plus one when `tail` is not zero.
  // panel_loop refuses a class that breaks this.
  uint32_t blocks = 0;
  // Counted in blocks, not rows, and true of the first owner only; the owner i places later starts
  // at block_base + i × blocks.
  uint32_t block_base = 0;
  uint32_t full = 0;
  // With an inner block of 64, an owner of 150 logical rows stored as 192 has blocks 3, full 2 and
  // tail 22.
  uint32_t tail = 0;
};

// to − from of bounds that resolution has already ordered.
uint32_t length(uint32_t from, uint32_t to) {
  // The checked subtraction yields nothing when `to` lies before `from`, so bad bounds stop at the
  // assertion instead of wrapping to a huge length.
  const std::optional<uint32_t> difference = checked_sub(to, from);
  VYX_ASSERT(difference.has_value(), "resolved axis bounds are ordered");
  return *difference;
}

// The stored length of bounds that resolution has already ordered.
uint32_t stored_length(const AxisBounds& bounds) {
  const std::optional<uint32_t> stored = bounds.physical_length();
  VYX_ASSERT(stored.has_value(), "resolved axis bounds are ordered");
  return *stored;
}

// Overflow asserts here rather than becoming a LoweringError, so pass only values that earlier
// checks have bounded.
uint32_t narrow(uint64_t value) {
  const std::optional<uint32_t> narrowed = checked_narrow_u32(value);
  VYX_ASSERT(narrowed.has_value(), "output-stationary schedule arithmetic overflows 32 bits");
  return *narrowed;
}

// The product's call shape this schedule can express at all.
bool schedulable_call(const MidOperation& operation, const GemmGeometry& geometry,
                      const OperatorRequirements& requirements) {
  // The size checks also protect the fixed indexes inputs[0], inputs[1] and results[0] that the
  // later steps use without checking again.
  if (operation.inputs.size() != 2 || operation.results.size() != 1 ||
      geometry.orientation != GemmOrientation::Normal || requirements.inputs.size() != 2)
    return false;
  // A block without rows or columns cannot walk K or cut panels, and a grid without rows runs
  // no kernel at all.
  if (geometry.block.inner == 0 || geometry.block.output_columns == 0 || geometry.result.rows == 0)
    return false;
  // The tile expressions count tiles row by row; a RowsFast grid numbers them column by column,
  // which agrees only when there is a single column.
  return geometry.order == GridOrder::ColumnsFast || geometry.result.columns <= 1;
}

// The reference points into the vector and a push_back may invalidate it, so the caller copies the
// value into the facts before append_staging grows the vector.
const MidValue& value_at(const std::vector<MidValue>& values, MidValueId id) {
  VYX_ASSERT(id.index() < values.size(), "a matrix product operand names a planned value");
  return values[id.index()];
}

// A layout that cannot be resolved keeps its own error instead of being folded into
// InvalidSchedule.
LoweringResult<ResolvedLayout> resolved(const MidValue& value) {
  auto layout = value.tensor_type.format.layout.resolve(value.tensor_type.shape);
  if (!layout)
    return std::unexpected<LoweringError>(std::move(layout.error()));
  return std::move(*layout);
}

// The rows each kernel call covers per output row: the product of the batch dimensions.
LoweringResult<uint32_t> outer_rows_of(const TensorShape& shape) {
  // A plain matrix has no batch dimensions, so the loop does not run and the result stays 1. A
  // shape [4, 8, 32, 128] gives 4 × 8 = 32.
  uint32_t rows = 1;
  for (std::size_t i = 0; i + 2 < shape.rank(); ++i) {
    // The product is checked at each step, so a batch too large for 32 bits is reported as an
    // overflow rather than wrapped to a small row count.
    const std::optional<uint32_t> next = checked_mul(rows, shape[i]);
    if (!next)
      return std::unexpected(LoweringError::TileAssignmentOverflow{});
    rows = *next;
  }
  return rows;
}

// Neighbouring grid rows of equal stored height share one run: heights 16, 16, 16, 8 become a run
// of three from row 0 and a run of one from row 3. A row without bounds or with nothing stored
// rejects the schedule.
LoweringResult<std::vector<RowRun>> row_classes_of(const ResolvedLayout& output, uint64_t dimension,
                                                   uint16_t rows) {
  std::vector<RowRun> classes;
  for (uint32_t row = 0; row < rows; ++row) {
    const std::optional<AxisBounds> bounds = output.axis_bounds(dimension, row);
    if (!bounds)
      return invalid_schedule();
    const uint32_t physical = stored_length(*bounds);
    if (physical == 0)
      return invalid_schedule();
    // Only stored heights are compared, so a last row that is padded to full height still joins
    // the run of the rows before it.
    if (!classes.empty() && classes.back().start + classes.back().count == row &&
        classes.back().physical == physical)
      ++classes.back().count;
    else
      classes.push_back(RowRun{row, 1, physical});
  }
  return classes;
}

// Unlike the row runs, classes split on logical width as well as stored width. With columns stored
// as 128 each but holding 128, 128 and 100 logical columns, the result is a class of two and a
// class of one.
LoweringResult<std::vector<ColumnClass>> column_classes_of(const ResolvedLayout& output,
                                                           uint64_t dimension, uint16_t columns,
                                                           uint32_t panel_width) {
  std::vector<ColumnClass> classes;
  for (uint32_t column = 0; column < columns; ++column) {
    const std::optional<AxisBounds> bounds = output.axis_bounds(dimension, column);
    if (!bounds)
      return invalid_schedule();
    const uint32_t logical = length(bounds->start, bounds->logical_end);
    const uint32_t physical = stored_length(*bounds);
    // The stored width must be whole panels, while the logical width may end inside one.
    // schedulable_call has already refused a zero panel width, so the remainder is defined.
    if (logical == 0 || physical == 0 || physical % panel_width != 0)
      return invalid_schedule();
    if (!classes.empty() && classes.back().start + classes.back().count == column &&
        classes.back().logical == logical && classes.back().physical == physical)
      ++classes.back().count;
    else
      classes.push_back(ColumnClass{column, 1, logical, physical});
  }
  return classes;
}

// The output's batch rows, row runs and column classes; the widest column class.
LoweringResult<uint32_t> classify_output(ScheduleFacts& facts) {
  const GemmGeometry& geometry = facts.plan.geometry;
  const TensorShape& shape = facts.output.tensor_type.shape;
  const LoweringResult<ResolvedLayout> layout = resolved(facts.output);
  if (!layout)
    return std::unexpected(layout.error());
  LoweringResult<uint32_t> outer_rows = outer_rows_of(shape);
  if (!outer_rows)
    return std::unexpected(outer_rows.error());
  facts.outer_rows = *outer_rows;
  // The subtractions from the rank need a rank of at least 2, which output_stationary_schedule
  // checks before calling this.
  auto row_classes = row_classes_of(*layout, shape.rank() - 2, geometry.result.rows);
  if (!row_classes)
    return std::unexpected(row_classes.error());
  facts.row_classes = std::move(*row_classes);
  auto column_classes = column_classes_of(*layout, shape.rank() - 1, geometry.result.columns,
                                          geometry.block.output_columns);
  if (!column_classes)
    return std::unexpected(column_classes.error());
  facts.column_classes = std::move(*column_classes);
  // A grid with zero columns ends here. Taking the maximum below needs a non-empty list, and
  // place_weight_columns later divides by the column count.
  if (facts.column_classes.empty())
    return invalid_schedule();
  // The widest stored width is handed to append_staging, where it goes into the choice of the
  // staging buffer's type.
  return std::ranges::max(facts.column_classes, {}, &ColumnClass::physical).physical;
}

// The padded length of K in the left operand; it must be whole inner blocks.
LoweringResult<uint32_t> inner_extent_of(const MidValue& left, const GemmBlockShape& block) {
  const LoweringResult<ResolvedLayout> layout = resolved(left);
  if (!layout)
    return std::unexpected(layout.error());
  const TensorShape& padded = layout->padded_shape();
  // K is the left operand's last axis. With an inner block of 64, a padded extent of 192 passes
  // and 200 is refused.
  const uint32_t extent = padded[padded.rank() - 1];
  if (extent == 0 || extent % block.inner != 0) {
    diag::error_line("OS reject inner extent {} block={}", extent, debug_text(block));
    return invalid_schedule();
  }
  return extent;
}

// How the weights' rows are owned and, with direct weights, which output rows read which
// stored copy.
LoweringResult<void> place_weight_rows(ScheduleFacts& facts,
                                       const OperatorRequirements& requirements) {
  const TensorTiling& tiling = facts.right.tensor_type.format.layout.tiling;
  const uint64_t rank = facts.right.tensor_type.shape.rank();
  // The weights' second-to-last axis is K, so its partition count is the number of owners. Zero is
  // refused because the count divides the grid rows below.
  facts.inner_partitions = tiling.dimension_partitions(rank - 2, rank);
  if (facts.inner_partitions == 0)
    return invalid_schedule();
  facts.direct = requirements.inputs[1].local_staging.is<LocalOperandStaging::Direct>();
  // A tiling that records zero replicas still stands for one stored copy.
  facts.stored_row_copies = std::max<uint16_t>(tiling.replicas, 1);
  const uint32_t rows = facts.plan.geometry.result.rows;
  // With direct weights, 8 grid rows and 2 owners need 4 copies of each owner's weights, and the
  // tiling must store exactly that many. Staged weights count one copy per grid row and skip the
  // checks below.
  facts.row_copies = facts.direct ? rows / facts.inner_partitions : rows;
  if (!facts.direct)
    return {};
  // Each row group holds exactly one stored copy of its owner's weights.
  if (rows % facts.inner_partitions != 0 || facts.stored_row_copies != facts.row_copies)
    return invalid_schedule();
  // There is a first run because schedulable_call demands at least one grid row and row_classes_of
  // puts each row into a run.
  const uint32_t height = facts.row_classes.front().physical;
  // Adjacent runs differ in height by construction, so this passes only when the whole grid forms
  // a single run.
  if (std::ranges::any_of(facts.row_classes,
                          [height](const RowRun& run) { return run.physical != height; }))
    return invalid_schedule();
  facts.direct_physical_rows = height;
  return {};
}

// How the weights' column shards line up with the output column partitions: a whole number of
// equally wide shards, each a whole number of panels, per output column partition.
LoweringResult<void> place_weight_columns(ScheduleFacts& facts, const ResolvedLayout& right) {
  // Runs after classify_output, which guarantees a nonzero column count and the column classes
  // compared below, and after place_weight_rows, which sets `direct`.
  const uint64_t rank = facts.right.tensor_type.shape.rank();
  const uint16_t columns = facts.plan.geometry.result.columns;
  const uint32_t panel_width = facts.plan.geometry.block.output_columns;
  facts.right_columns =
      facts.right.tensor_type.format.layout.tiling.dimension_partitions(rank - 1, rank);
  if (facts.right_columns == 0 || facts.right_columns % columns != 0)
    return invalid_schedule();
  // Four weight shards over two output columns give 2 source shards per output column; direct
  // weights allow only 1.
  facts.source_columns_per_output = facts.right_columns / columns;
  // Kernels read direct weights where they lie, on their own tile, which holds one column shard.
  if (facts.direct && facts.source_columns_per_output != 1)
    return invalid_schedule();

  const std::optional<uint32_t> width = right.maximum_axis_extent(rank - 1);
  if (!width || *width == 0 || *width % panel_width != 0)
    return invalid_schedule();
  // The maximum extent alone would let a narrower shard through, so each shard is compared with
  // it; source_physical_columns then holds for all of them.
  for (uint32_t column = 0; column < facts.right_columns; ++column) {
    const std::optional<AxisBounds> bounds = right.axis_bounds(rank - 1, column);
    if (!bounds || stored_length(*bounds) != *width)
      return invalid_schedule();
  }
  // Multiplied in 64 bits so that a large product cannot wrap and match by accident. With 2 shards
  // of width 128 per output column, each column class must store 256.
  const uint64_t class_width = uint64_t{facts.source_columns_per_output} * *width;
  if (std::ranges::any_of(facts.column_classes, [class_width](const ColumnClass& c) {
        return c.physical != class_width;
      }))
    return invalid_schedule();
  facts.source_physical_columns = *width;
  // Panels in one source shard, not in an output column: a shard of width 128 with panels of 64
  // has 2.
  facts.source_panels = *width / panel_width;
  return {};
}

// The owners' shares of K grouped into runs of owners alike in shape and contiguous in K.
LoweringResult<std::vector<InnerClass>> inner_classes_of(const ScheduleFacts& facts,
                                                         const ResolvedLayout& right,
                                                         uint32_t inner_extent) {
  const GemmBlockShape& block = facts.plan.geometry.block;
  const uint64_t dimension = facts.right.tensor_type.shape.rank() - 2;
  // Stands in when the layout gives no bounds for an owner: the share is then all of K, logically
  // as long as the weights' rows and stored as long as the left operand's padded extent.
  const AxisBounds unsplit{0, facts.right.tensor_type.shape[dimension], inner_extent};
  std::vector<InnerClass> classes;
  for (uint32_t owner = 0; owner < facts.inner_partitions; ++owner) {
    const AxisBounds bounds = right.axis_bounds(dimension, owner).value_or(unsplit);
    const uint32_t stored = stored_length(bounds);
    // Owners must start and end on inner block boundaries, since everything after this counts in
    // whole blocks and the divisions below would drop a remainder.
    if (bounds.start % block.inner != 0 || stored % block.inner != 0) {
      diag::error_line("OS reject inner owner={} bounds={},{},{} block={}", owner, bounds.start,
                       bounds.logical_end, bounds.physical_end, debug_text(block));
      return invalid_schedule();
    }
    const uint32_t logical = length(bounds.start, bounds.logical_end);
    // With an inner block of 64, bounds 192 to 300 stored up to 320 give 2 blocks from block 3, of
    // which 1 is full, and a tail of 44.
    const InnerClass owned{owner,
                           1,
                           stored / block.inner,
                           bounds.start / block.inner,
                           logical / block.inner,
                           logical % block.inner};
    // A stored length of zero passes the remainder test above, so an owner without blocks needs
    // its own rejection.
    if (owned.blocks == 0) {
      diag::error_line("OS reject empty inner shape owner={}", owner);
      return invalid_schedule();
    }
    if (!classes.empty()) {
      InnerClass& last = classes.back();
      // Two owners of 3 blocks from block 0 require the next one to start at block 6. The loop
      // over a class steps by a fixed number of blocks, so a gap would make it address the wrong
      // ones.
      const bool contiguous =
          uint64_t{last.block_base} + uint64_t{last.count} * last.blocks == owned.block_base;
      if (last.start + last.count == owner && last.blocks == owned.blocks && contiguous &&
          last.full == owned.full && last.tail == owned.tail) {
        ++last.count;
        continue;
      }
    }
    classes.push_back(owned);
  }
  return classes;
}

// The staging buffer's first shard, rebased; the error when its layout has none.
LoweringResult<TensorRegion> staging_storage_of(const MidValue& staging) {
  const LoweringResult<ResolvedLayout> layout = resolved(staging);
  if (!layout)
    return std::unexpected(layout.error());
  const std::vector<ResolvedShard> shards = layout->shard_extents();
  // Only the first shard describes the buffer, and reading the front of an empty list would be
  // undefined.
  if (shards.empty())
    return invalid_schedule();
  return os_schedule::rebased_storage(shards.front().extents);
}

// Appends the weight staging buffer unless every kernel reads the weights where they lie.
void append_staging(ScheduleFacts& facts, const OperatorRequirements& requirements,
                    std::vector<MidValue>& values, uint32_t maximum_columns) {
  std::optional<TensorType> staged = cost::resources::weight_staging_type(
      facts.right.tensor_type, facts.plan.geometry, requirements.inputs[1], maximum_columns);
  if (!staged.has_value())
    return;
  // The id is the value's index in the vector, so it must be taken right before the push_back with
  // no other value added in between.
  VYX_ASSERT(values.size() < std::numeric_limits<uint32_t>::max(), "planned value ids fit 32 bits");
  MidValue staging;
  staging.id = MidValueId::from_index(static_cast<uint32_t>(values.size()));
  staging.tensor_type = std::move(*staged);
  staging.allocation = requirements.inputs[1].allocation;
  // The buffer names itself as root and group rather than pointing at the weights it is staged
  // from.
  staging.allocation_root = staging.id;
  staging.storage_group = staging.id;
  // Pushed as a copy because the facts keep the value too; the storage is worked out before the
  // move that empties the local one.
  values.push_back(staging);
  facts.staging_storage = staging_storage_of(staging);
  facts.staging = std::move(staging);
}

// The schedule proper: per inner class, owner 0's stages (when the class holds it), then one
// loop over the class's other owners.
LoweringResult<std::vector<Stage>> panel_loop(const ScheduleFacts& facts,
                                              std::span<const InnerClass> classes) {
  std::vector<Stage> stages;
  for (const InnerClass& c : classes) {
    // Refuses owners whose padding spans a whole block or more: 3 blocks with full 2 and tail 22
    // pass, while 3 blocks with full 1 and tail 10 do not.
    if (uint64_t{c.full} + (c.tail != 0 ? 1 : 0) != c.blocks || (c.full == 0 && c.tail == 0)) {
      diag::error_line("OS reject class {},{},{},{},{},{}", c.start, c.count, c.blocks,
                       c.block_base, c.full, c.tail);
      return invalid_schedule();
    }
    // Owner 0 is kept out of the loop because it runs in another kernel mode than the rest.
    const uint32_t first = std::max<uint32_t>(c.start, 1);
    if (c.start == 0) {
      // Owner 0 initializes the output and the others accumulate onto it, so its stages must come
      // first. They do, because the classes are in owner order and the one holding owner 0 leads.
      LoweringResult<std::vector<Stage>> body =
          owner_body(facts, GemmKernelMode::Initialize, os_schedule::constant(0),
                     os_schedule::constant(c.block_base), c.full, c.tail);
      if (!body)
        return std::unexpected(std::move(body.error()));
      for (Stage& stage : *body)
        stages.push_back(std::move(stage));
    }
    // A class of owners 0 to 3 loops 3 times from owner 1, one of owners 4 and 5 loops twice from
    // owner 4, and one holding owner 0 alone has no loop.
    const uint32_t loop_count = c.start + c.count - first;
    if (loop_count == 0)
      continue;
    // Owner first + c3 starts at block block_base + (first − start + c3) × blocks.
    const GridExpr global =
        GridExpr::affine(narrow(uint64_t{first - c.start} * c.blocks + c.block_base),
                         {{os_schedule::kOwnerAxis, c.blocks}});
    // The owner and its first block advance together on the same axis. For a class from owner 0
    // with 3 blocks each and base 0, owners 1, 2 and 3 start at blocks 3, 6 and 9.
    LoweringResult<std::vector<Stage>> body =
        owner_body(facts, GemmKernelMode::Accumulate,
                   os_schedule::varying(os_schedule::kOwnerAxis, first), global, c.full, c.tail);
    if (!body)
      return std::unexpected(std::move(body.error()));
    stages.emplace_back(Stage::Loop{os_schedule::kOwnerAxis, loop_count, std::move(*body)});
  }
  return stages;
}

}  // namespace

LoweringResult<std::vector<Stage>> output_stationary_schedule(
    const MidOperation& operation, BlockedGemmPlan plan, const OperatorRequirements& requirements,
    std::vector<MidValue>& values, uint16_t tile_count) {
  if (!schedulable_call(operation, plan.geometry, requirements))
    return invalid_schedule();
  ScheduleFacts facts;
  facts.memory_space = requirements.memory_space;
  facts.left = value_at(values, operation.inputs[0]);
  facts.right = value_at(values, operation.inputs[1]);
  facts.output = value_at(values, operation.results[0]);
  facts.plan = std::move(plan);
  // Bound after the plan has moved into the facts, so it refers to the copy that stays alive and
  // not to the moved-from parameter.
  const GemmGeometry& geometry = facts.plan.geometry;
  // The helpers compute rank − 2 and rank − 1 in unsigned arithmetic, which would wrap for smaller
  // ranks.
  if (facts.left.tensor_type.shape.rank() < 2 || facts.right.tensor_type.shape.rank() < 2 ||
      facts.output.tensor_type.shape.rank() < 2)
    return invalid_schedule();

  const LoweringResult<uint32_t> maximum_columns = classify_output(facts);
  if (!maximum_columns)
    return std::unexpected(maximum_columns.error());
  const LoweringResult<uint32_t> inner_extent = inner_extent_of(facts.left, geometry.block);
  if (!inner_extent)
    return std::unexpected(inner_extent.error());
  if (auto rows = place_weight_rows(facts, requirements); !rows)
    return std::unexpected(rows.error());
  const LoweringResult<ResolvedLayout> right_layout = resolved(facts.right);
  if (!right_layout)
    return std::unexpected(right_layout.error());
  if (auto columns = place_weight_columns(facts, *right_layout); !columns)
    return std::unexpected(columns.error());
  auto inner_classes = inner_classes_of(facts, *right_layout, *inner_extent);
  if (!inner_classes)
    return std::unexpected(inner_classes.error());

  // The grid may use fewer tiles than the target offers, so equality passes and only an excess is
  // refused.
  const uint16_t result_tiles = geometry.result.tile_count();
  if (result_tiles > tile_count) {
    diag::error_line("OS reject tile count {}>{}", result_tiles, tile_count);
    return invalid_schedule();
  }
  // Rejections up to this point leave `values` as it was. panel_loop runs afterwards, so an error
  // from it can come with the buffer already appended.
  append_staging(facts, requirements, values, *maximum_columns);
  facts.right_shards = right_layout->shard_extents();
  return panel_loop(facts, *inner_classes);
}

bool output_stationary_schedule_exists(const OperatorPlan& plan, std::span<const TensorType> inputs,
                                       const TensorShape& output, uint16_t tile_count) {
  const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
  const OperatorRequirements& requirements = plan.requirements;
  if (blocked == nullptr || inputs.size() != 2 || requirements.inputs.size() != 2)
    return false;
  // The operands and the result as the applied plan leaves them: values 0 and 1, result 2.
  std::vector<MidValue> values;
  // Each id equals the value's position in the vector, which is how value_at finds it again.
  const auto add_value = [&values](TensorShape shape, const TensorFormat& format) {
    MidValue value;
    value.id = MidValueId::from_index(static_cast<uint32_t>(values.size()));
    value.tensor_type = TensorType{std::move(shape), format};
    value.allocation_root = value.id;
    value.storage_group = value.id;
    values.push_back(std::move(value));
    return values.back().id;
  };
  MidOperation operation;
  // A braced list is evaluated left to right, so the left operand gets id 0 and the weights id 1.
  operation.inputs = {add_value(inputs[0].shape, requirements.inputs[0].format),
                      add_value(inputs[1].shape, requirements.inputs[1].format)};
  operation.results = {add_value(output, requirements.output.format)};
  const diag::HeldErrorLines dropped;
  // A staging buffer may be appended to the local `values`, which is discarded along with the
  // stages; only the verdict leaves this function.
  const LoweringResult<std::vector<Stage>> stages =
      output_stationary_schedule(operation, blocked->plan, requirements, values, tile_count);
  // Validation is reached only when stages were built, so an error result is never dereferenced.
  return stages.has_value() && Stage::validate(*stages);
}

}  // namespace vyx::codegen::mid::gemm

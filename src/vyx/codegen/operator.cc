/*
 * Checks whether a planned operator can run on given tensor types, and works out the memory and
 * grid figures such a plan needs. OperatorPlan::supports is the wider question: it tests the
 * plan's own requirements against the input and output shapes, then builds the tensor types those
 * requirements describe and hands them to OperatorPlan::validate. That method picks the GEMM,
 * attention or pointwise rules by the kind of dispatch and returns the first error met. The
 * remaining functions build and combine operand and allocation requirements or compute the strides
 * of iterated shards; no state is shared between calls.
 */
#include "vyx/codegen/operator.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <vector>

#include "vyx/support/checked.h"

namespace vyx::codegen {

namespace {

// Clamps at 65535 where a plain cast would wrap: 300 * 300 = 90000 gives 65535, not 24464. The
// product is formed in 32 bits first, which two 16-bit factors can never overflow.
uint16_t saturating_u16_product(uint32_t a, uint32_t b) {
  return static_cast<uint16_t>(std::min<uint32_t>(a * b, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

uint16_t GemmResultGrid::tile_count() const {
  return saturating_u16_product(rows, columns);
}

// Clamps after each factor, so once rows * columns has reached 65535, any nonzero inner count
// leaves it there. A grid of 4 rows, 2 columns and 3 inner parts counts 24 tiles.
uint16_t GemmGrid::tile_count() const {
  return saturating_u16_product(saturating_u16_product(rows, columns), inner);
}

uint32_t AttentionBlocking::query_rows() const {
  return std::visit([](const auto& blocking) { return blocking.query_rows; }, *this);
}

// Flash blocking carries its own key block height. Any other blocking works in blocks of 64, the
// same unit attention_blocking_fits demands of padded_key_rows.
uint32_t AttentionBlocking::key_block_rows() const {
  if (const auto* flash = std::get_if<Flash>(this))
    return flash->key_rows;
  return 64;
}

// Describes attention as two chained products: queries by keys, then that result by values. The
// key count is therefore the output width of the first block and the inner size of the second.
// With 128 padded key rows, a query dimension of 64 and a value dimension of 32, the blocks are 64
// by 128 and 128 by 32.
std::pair<GemmBlockShape, GemmBlockShape> AttentionPlan::gemm_blocks() const {
  const uint32_t keys = blocking.is<AttentionBlocking::Flash>()
                            ? std::get<AttentionBlocking::Flash>(blocking).key_rows
                            : std::get<AttentionBlocking::Materialized>(blocking).padded_key_rows;
  return {GemmBlockShape{.inner = padding.query_dimension, .output_columns = keys},
          GemmBlockShape{.inner = keys, .output_columns = padding.value_dimension}};
}

// Only Gelu and Add tolerate an output layout that leaves some shards empty. Any other dispatch
// gets Reject, which makes validate fail with EmptyOutputShard before it looks at
// operator-specific rules.
EmptyOutputShardPolicy OperatorDispatch::empty_output_shard_policy() const {
  return std::holds_alternative<Gelu>(*this) || std::holds_alternative<Add>(*this)
             ? EmptyOutputShardPolicy::Skip
             : EmptyOutputShardPolicy::Reject;
}

void AllocationRequirements::require_distinct_element() {
  memory_element = MemoryElementRequirement::Distinct;
}

// Keeps the stricter side of each field, so the result satisfies both sets of requirements. Taking
// the larger alignment is enough because alignments are expected to be powers of two
// (valid_requirement checks this): 64 also satisfies 16. Distinct is sticky; merging never relaxes
// it.
void AllocationRequirements::merge(const AllocationRequirements& other) {
  alignment = std::max(alignment, other.alignment);
  access_tail_bytes = std::max(access_tail_bytes, other.access_tail_bytes);
  if (other.memory_element == MemoryElementRequirement::Distinct)
    memory_element = MemoryElementRequirement::Distinct;
  iterated = iterated || other.iterated;
}

// Rounds the byte count up in sequence: to the memory element size when a distinct element is
// required, then to the block alignment, then to kIteratedStrideMultiple. A step that yields no
// value ends the chain, so callers get nullopt and never a wrapped stride.
std::optional<uint64_t> iterated_stride_bytes(uint64_t bytes, const AllocationRequirements& block,
                                              MemoryClass memory_class) {
  std::optional<uint64_t> stride = bytes;
  if (block.memory_element == MemoryElementRequirement::Distinct)
    stride = checked_align_up_u64(bytes, memory_element_bytes(memory_class));
  if (!stride)
    return std::nullopt;
  // An alignment of 0 is treated as 1, so the rounding is never asked for a multiple of zero.
  stride = checked_align_up_u64(*stride, std::max<uint64_t>(block.alignment, 1));
  return stride ? checked_align_up_u64(*stride, kIteratedStrideMultiple) : std::nullopt;
}

// The access tail is added before rounding, so it can be absorbed by padding that alignment would
// add anyway. With 100 shard bytes, a tail of 16 and an alignment of 64, the 116 bytes round to
// 128; the final stride multiple then applies on top.
std::optional<uint64_t> iterated_shard_stride_bytes(uint64_t shard_bytes,
                                                    const AllocationRequirements& block,
                                                    MemoryClass memory_class) {
  const std::optional<uint64_t> bytes = checked_add_u64(shard_bytes, block.access_tail_bytes);
  return bytes ? iterated_stride_bytes(*bytes, block, memory_class) : std::nullopt;
}

MemoryClass LocalOperandStaging::memory_class() const {
  return std::visit([](const auto& staging) { return staging.memory_class; }, *this);
}

bool LocalOperandStaging::stages_local() const {
  return std::holds_alternative<Staged>(*this);
}

// Appends a new group and does not join it to existing ones. Chaining (a, b) and then (b, c)
// leaves two groups, so nothing is said about a against c.
MemorySpaceRequirements MemorySpaceRequirements::with_distinct_elements(MemoryOperand first,
                                                                        MemoryOperand second) && {
  distinct_element_groups.push_back({first, second});
  return std::move(*this);
}

MemorySpaceRequirements MemorySpaceRequirements::with_distinct_elements(
    MemoryOperand first, MemoryOperand second) const& {
  // The temporary copy is an rvalue, so this call picks the && overload and does not recurse. The
  // other const& builders below rely on the same rule.
  return MemorySpaceRequirements(*this).with_distinct_elements(first, second);
}

bool MemorySpaceRequirements::requires_distinct_element(const MemoryOperand& operand) const {
  return std::ranges::any_of(distinct_element_groups, [&](const auto& group) {
    return std::ranges::find(group, operand) != group.end();
  });
}

// Starts from the plainest operand: read directly from standard memory and completely
// materialized. The alignment is stored unchecked; valid_requirement later refuses one that is not
// a power of two.
OperandRequirement::OperandRequirement(TensorFormat format, uint32_t alignment)
    : format(std::move(format)),
      allocation{.alignment = alignment},
      local_staging(LocalOperandStaging::Direct{MemoryClass::Standard}),
      materialization(OperandMaterialization::Complete) {}

// Replaces any earlier tail, unlike AllocationRequirements::merge, which keeps the larger. In a
// chain of calls the last one wins.
OperandRequirement OperandRequirement::with_access_tail(uint32_t bytes) && {
  allocation.access_tail_bytes = bytes;
  return std::move(*this);
}
OperandRequirement OperandRequirement::with_access_tail(uint32_t bytes) const& {
  return OperandRequirement(*this).with_access_tail(bytes);
}

OperandRequirement OperandRequirement::with_local_staging(LocalOperandStaging staging) && {
  local_staging = staging;
  return std::move(*this);
}
OperandRequirement OperandRequirement::with_local_staging(LocalOperandStaging staging) const& {
  return OperandRequirement(*this).with_local_staging(staging);
}

OperandRequirement OperandRequirement::with_materialization(OperandMaterialization value) && {
  materialization = value;
  return std::move(*this);
}
OperandRequirement OperandRequirement::with_materialization(OperandMaterialization value) const& {
  return OperandRequirement(*this).with_materialization(value);
}

// The switch has no default, which lets compilers that check enum switches report an enumerator
// without a case. A value outside the enumerators falls through to the final write.
void debug_write(DebugOut& out, OperatorPlanError error) {
  switch (error) {
    case OperatorPlanError::OperandArity:
      out.write("OperandArity");
      return;
    case OperatorPlanError::InvalidBlocking:
      out.write("InvalidBlocking");
      return;
    case OperatorPlanError::IncompatibleTileGroups:
      out.write("IncompatibleTileGroups");
      return;
    case OperatorPlanError::EmptyOutputShard:
      out.write("EmptyOutputShard");
      return;
    case OperatorPlanError::UnsupportedGemmLayout:
      out.write("UnsupportedGemmLayout");
      return;
  }
  out.write("OperatorPlanError?");
}

// A layout that cannot be resolved for the shape counts as having empty shards. Callers thus
// refuse it along with the truly empty ones, and layout_shards_are_nonempty returns true only for
// a layout that resolves.
bool layout_has_empty_shards(const Layout& layout, const TensorShape& shape) {
  const auto resolved = layout.resolve(shape);
  return !resolved.has_value() || resolved->has_empty_shards();
}

bool layout_shards_are_nonempty(const TensorType& tensor) {
  return !layout_has_empty_shards(tensor.format.layout, tensor.shape);
}

namespace {

using Check = std::expected<void, OperatorPlanError>;

std::unexpected<OperatorPlanError> fail(OperatorPlanError error) {
  return std::unexpected(error);
}

uint16_t tile_count(const TensorType& t) {
  return t.format.layout.tiling.tile_count;
}
uint16_t replicas(const TensorType& t) {
  return t.format.layout.tiling.replicas;
}
const StorageOrder& order(const TensorType& t) {
  return t.format.layout.order;
}
const Precision& precision(const TensorType& t) {
  return t.format.precision;
}

bool is_native(const StorageOrder& order, NativeKernelOrder kernel_order) {
  return order.is_native(kernel_order);
}
bool is_blocked_matrix(const StorageOrder& order) {
  const BlockedOrder* blocked = order.blocked();
  return blocked != nullptr && blocked->is_matrix();
}
bool is_blocked_transposed_matrix(const StorageOrder& order) {
  const BlockedOrder* blocked = order.blocked();
  return blocked != nullptr && blocked->is_transposed_matrix();
}

// Pointwise work pairs tiles one to one, so only the tile counts are compared here. Precision,
// order and shape are not looked at, and an empty input list passes.
Check validate_pointwise(std::span<const TensorType> inputs, const TensorType& out) {
  for (const TensorType& input : inputs) {
    if (tile_count(input) != tile_count(out))
      return fail(OperatorPlanError::IncompatibleTileGroups);
  }
  return {};
}

// In the normal orientation in0 is the native left operand and in1 the blocked matrix; in the
// transposed one the two roles swap and each order is the transposed variant. At F16 the output
// must have the left operand's native order, while other precisions use the separate output order.
bool gemm_orders_match(GemmOrientation orientation, const TensorType& in0, const TensorType& in1,
                       const TensorType& out, const Precision& p) {
  const bool f16 = p == Precision::F16;
  if (orientation == GemmOrientation::Normal) {
    return is_native(order(in0), NativeKernelOrder::Left) && is_blocked_matrix(order(in1)) &&
           is_native(order(out), f16 ? NativeKernelOrder::Left : NativeKernelOrder::Output);
  }
  return is_blocked_transposed_matrix(order(in0)) &&
         is_native(order(in1), NativeKernelOrder::TransposedLeft) &&
         is_native(order(out),
                   f16 ? NativeKernelOrder::TransposedLeft : NativeKernelOrder::TransposedOutput);
}

// For a parallel product the output holds one partial result per inner part along axis 0. A grid
// of 4 rows, 2 columns and 3 inner parts needs a 4 by 2 result, an output whose first dimension is
// 3, 24 tiles, and partitions of 4, 2 and 3 on the row, column and first axes. Without the
// parallel distribution only the result grid counts, so 4 by 2 needs 8 tiles.
bool gemm_grid_fits(const GemmGeometry& geometry, const TensorType& out) {
  const TensorTiling& tiling = out.format.layout.tiling;
  const TensorAxis row = row_axis(geometry.orientation);
  const TensorAxis column = column_axis(geometry.orientation);
  if (const auto* parallel = geometry.distribution.get_if<GemmDistribution::Parallel>()) {
    const GemmGrid& grid = parallel->grid;
    // The rank test must come before out.shape[0] is read. Fewer than two inner parts is refused
    // for a parallel grid.
    return grid.rows != 0 && grid.columns != 0 && grid.inner >= 2 &&
           geometry.result.rows == grid.rows && geometry.result.columns == grid.columns &&
           out.shape.rank() >= 1 && out.shape[0] == grid.inner &&
           tiling.tile_count == grid.tile_count() && tiling.axis_partitions(row) == grid.rows &&
           tiling.axis_partitions(column) == grid.columns &&
           tiling.axis_partitions(TensorAxis::FromStart(0)) == grid.inner;
  }
  return tiling.tile_count == geometry.result.tile_count() &&
         tiling.axis_partitions(row) == geometry.result.rows &&
         tiling.axis_partitions(column) == geometry.result.columns;
}

// Whether every column partition of a parallel product's partial sums lies within one column
// part of its weights: a partition's kernel reads each weight panel out of one shard, and the
// weights may be cut apart from the grid (one stored copy in blocks of the kernel's width, say,
// while the grid deals its columns in 16-wide groups). Both lists run in column order, so each
// partition is looked up in the last weight part that starts at or before it.
bool weight_parts_hold_column_partitions(const ResolvedLayout& partial, uint64_t partial_column,
                                         const ResolvedLayout& right, uint64_t right_column) {
  const std::vector<ShardExtent> partitions = partial.part_extents(partial_column);
  const std::vector<ShardExtent> weights = right.part_extents(right_column);
  // The index is kept across partitions because both lists ascend, which makes this a single pass
  // over each.
  std::size_t part = 0;
  for (const ShardExtent& partition : partitions) {
    while (part + 1 < weights.size() && weights[part + 1].start <= partition.start)
      ++part;
    const ShardExtent& holder = weights[part];
    // With weight parts 0 to 64 and 64 to 128, a partition from 48 to 96 is looked up in the first
    // part, whose end of 64 falls short, so the layout is refused. A partition from 64 to 96 moves
    // on to the second part and fits.
    if (holder.start > partition.start || holder.physical_end < partition.physical_end)
      return false;
  }
  return true;
}

// The extent rule of a blocked GEMM; any failure, layout errors included, is a blocking error.
bool gemm_extents_fit(const GemmGeometry& geometry, const TensorType& in0, const TensorType& in1,
                      const TensorType& left, const TensorType& right, const TensorType& out) {
  const TensorAxis column = column_axis(geometry.orientation);
  const bool parallel = geometry.distribution.is<GemmDistribution::Parallel>();
  const GemmBlockShape& block = geometry.block;

  const auto resolved_left = left.format.layout.resolve(left.shape);
  const auto resolved_out = out.format.layout.resolve(out.shape);
  if (!resolved_left.has_value() || !resolved_out.has_value())
    return false;
  const TensorShape& left_padded = resolved_left->padded_shape();
  const TensorShape& out_padded = resolved_out->padded_shape();

  const auto out_column = column.resolve(out_padded.rank());
  if (!out_column.has_value())
    return false;
  const std::optional<uint32_t> out_extent = resolved_out->maximum_axis_extent(*out_column);
  if (!out_extent.has_value())
    return false;

  const auto resolved_right = right.format.layout.resolve(right.shape);
  if (!resolved_right.has_value())
    return false;
  const auto right_column = column.resolve(resolved_right->padded_shape().rank());
  if (!right_column.has_value())
    return false;
  const std::optional<uint32_t> right_extent = resolved_right->maximum_axis_extent(*right_column);
  if (!right_extent.has_value())
    return false;

  const bool right_rows_split = in1.format.layout.tiling.splits_axis(TensorAxis::FromEnd(2));
  // Once an operand is replicated or the rows of in1 are split, all three layouts must resolve and
  // leave no shard empty. Plans with neither skip this test.
  if (replicas(in0) > 1 || replicas(in1) > 1 || right_rows_split) {
    if (!layout_shards_are_nonempty(in0) || !layout_shards_are_nonempty(in1) ||
        !layout_shards_are_nonempty(out))
      return false;
  }

  const auto left_column = column.resolve(left_padded.rank());
  if (!left_column.has_value())
    return false;
  // With output_columns of 64, a parallel plan accepts a largest output extent of 48, a multiple
  // of 16 within the block, but refuses 80 as wider than the block. Other distributions need whole
  // blocks, so 48 is refused and 128 passes. In both cases the largest weight extent must cover at
  // least one full block width.
  const uint32_t granule = parallel ? 16 : block.output_columns;
  return left_padded[*left_column] % block.inner == 0 && out_padded[*out_column] % granule == 0 &&
         *out_extent % granule == 0 && (!parallel || *out_extent <= block.output_columns) &&
         *right_extent >= block.output_columns &&
         (!parallel || weight_parts_hold_column_partitions(*resolved_out, *out_column,
                                                           *resolved_right, *right_column));
}

// The order of the checks decides which error a caller sees when several rules are broken, and
// later steps rely on earlier ones: the arity test guards the indexing, and the zero and rank
// tests guard the grid and extent rules.
Check validate_gemm(const BlockedGemmPlan& plan, std::span<const TensorType> inputs,
                    const TensorType& out) {
  if (inputs.size() != 2)
    return fail(OperatorPlanError::OperandArity);
  const TensorType& in0 = inputs[0];
  const TensorType& in1 = inputs[1];
  const GemmGeometry& geometry = plan.geometry;
  const auto [left, right] = physical_order(geometry.orientation, std::pair{in0, in1});

  const Precision& p = precision(left);
  if (precision(right) != p || precision(out) != p)
    return fail(OperatorPlanError::InvalidBlocking);
  if (geometry.distribution.is<GemmDistribution::OutputStationary>() &&
      tile_count(in0) != tile_count(out))
    return fail(OperatorPlanError::IncompatibleTileGroups);
  // The transpose flags in the options must be off; a transposed product is expressed through
  // geometry.orientation, from which the expected storage orders follow.
  if (plan.options.transpose_left || plan.options.transpose_right ||
      !gemm_orders_match(geometry.orientation, in0, in1, out, p))
    return fail(OperatorPlanError::UnsupportedGemmLayout);
  if (geometry.block.inner == 0 || geometry.block.output_columns == 0 || in0.shape.rank() < 2 ||
      out.shape.rank() < 2)
    return fail(OperatorPlanError::InvalidBlocking);
  if (!gemm_grid_fits(geometry, out))
    return fail(OperatorPlanError::InvalidBlocking);
  if (!gemm_extents_fit(geometry, in0, in1, left, right, out))
    return fail(OperatorPlanError::InvalidBlocking);
  return {};
}

// Flash must use key blocks of exactly 64 rows, while materialized blocking may use any nonzero
// multiple: 192 passes and 100 does not. Zero query rows are refused for both.
bool attention_blocking_fits(const AttentionBlocking& blocking) {
  if (const auto* flash = blocking.get_if<AttentionBlocking::Flash>())
    return flash->query_rows != 0 && flash->key_rows == 64;
  const auto& materialized = std::get<AttentionBlocking::Materialized>(blocking);
  return materialized.query_rows != 0 && materialized.padded_key_rows != 0 &&
         materialized.padded_key_rows % 64 == 0;
}

// Apart from a wrong operand count, every mismatch is reported as InvalidBlocking. Queries must
// share their tile count with the output, and keys with values, but the two pairs may differ from
// each other. Inputs are F16 while accumulation is F32, and causal plans are refused.
Check validate_attention(const AttentionPlan& plan, std::span<const TensorType> inputs,
                         const TensorType& out) {
  if (inputs.size() != 3)
    return fail(OperatorPlanError::OperandArity);
  const TensorType& q = inputs[0];
  const TensorType& k = inputs[1];
  const TensorType& v = inputs[2];
  const bool fits =
      !plan.options.causal && plan.kernel.accumulate == AccumulationPrecision::F32 &&
      attention_blocking_fits(plan.blocking) && plan.padding.query_dimension != 0 &&
      plan.padding.value_dimension != 0 && is_native(order(q), NativeKernelOrder::Left) &&
      is_native(order(k), NativeKernelOrder::TransposedRight) && is_blocked_matrix(order(v)) &&
      is_linear(order(out)) && tile_count(q) == tile_count(out) && tile_count(k) == tile_count(v) &&
      precision(q) == Precision::F16 && precision(k) == Precision::F16 &&
      precision(v) == Precision::F16 && plan.kernel.weights == GemmWeightLoad::Standard;
  if (!fits)
    return fail(OperatorPlanError::InvalidBlocking);
  return {};
}

// has_single_bit accepts only powers of two, so an alignment of 0 fails as well.
bool valid_requirement(const OperandRequirement& requirement, const TensorShape& shape) {
  return std::has_single_bit(requirement.allocation.alignment) &&
         requirement.format.layout.resolve(shape).has_value();
}

// Only Input operands carry an index to check against the operand count; other kinds are accepted
// as they are.
bool valid_memory_operand(const MemoryOperand& operand, std::size_t input_count) {
  const auto* input = operand.get_if<MemoryOperand::Input>();
  return input == nullptr || input->index < input_count;
}

// Compares the input's actual shape but its required format, because supports judges operands in
// the formats the plan asks for. The bounds tests come first so that a bad index gives false.
bool alias_compatible(std::size_t index, const std::vector<OperandRequirement>& requirements,
                      std::span<const TensorType> inputs,
                      const OperandRequirement& output_requirement,
                      const TensorShape& output_shape) {
  return index < requirements.size() && index < inputs.size() &&
         inputs[index].shape == output_shape &&
         requirements[index].format == output_requirement.format;
}

// When aliasing is optional, one compatible input is enough, though an empty candidate list fails
// because any_of finds nothing. Mandatory aliasing tests just the named input, and plans with
// neither kind pass.
bool aliasing_supported(const OperatorRequirements& requirements,
                        std::span<const TensorType> inputs, const TensorShape& output_shape) {
  const auto compatible = [&](std::size_t index) {
    return alias_compatible(index, requirements.inputs, inputs, requirements.output, output_shape);
  };
  const OutputAliasing& aliasing = requirements.output_aliasing;
  if (const auto* may = aliasing.get_if<OutputAliasing::MayAliasInputs>())
    return std::ranges::any_of(may->inputs, compatible);
  if (const auto* must = aliasing.get_if<OutputAliasing::MustAliasInput>())
    return compatible(must->input);
  return true;
}

// Having no groups at all is fine, but each group present needs at least two operands, since
// distinctness is a relation between operands. One operand may still appear in several groups.
bool memory_groups_supported(const MemorySpaceRequirements& memory_space, std::size_t input_count) {
  for (const std::vector<MemoryOperand>& group : memory_space.distinct_element_groups) {
    if (group.size() < 2)
      return false;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!valid_memory_operand(group[i], input_count))
        return false;
      // Searches only the entries before i, so a repeat is caught at its second occurrence: in
      // input 0, input 1, input 0 the third entry finds the first. An operand cannot be kept
      // distinct from itself.
      if (std::find(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(i), group[i]) !=
          group.begin() + static_cast<std::ptrdiff_t>(i))
        return false;
    }
  }
  return true;
}

}  // namespace

// Judges the tensor types exactly as given; supports is the entry point that substitutes the
// required formats. Any dispatch other than BlockedGemm and Attention falls to the pointwise rule.
std::expected<void, OperatorPlanError> OperatorPlan::validate(std::span<const TensorType> inputs,
                                                              const TensorType& output) const {
  if (requirements.inputs.size() != inputs.size())
    return fail(OperatorPlanError::OperandArity);
  if (dispatch.empty_output_shard_policy() == EmptyOutputShardPolicy::Reject &&
      layout_has_empty_shards(output.format.layout, output.shape))
    return fail(OperatorPlanError::EmptyOutputShard);
  if (const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>())
    return validate_gemm(gemm->plan, inputs, output);
  if (const auto* attention = dispatch.get_if<OperatorDispatch::Attention>())
    return validate_attention(attention->plan, inputs, output);
  return validate_pointwise(inputs, output);
}

// The size comparison must stay first, because the loops below index requirements.inputs by input
// position.
bool OperatorPlan::supports(std::span<const TensorType> inputs, const TensorShape& output) const {
  if (requirements.inputs.size() != inputs.size())
    return false;
  if (!valid_requirement(requirements.output, output))
    return false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!valid_requirement(requirements.inputs[i], inputs[i].shape))
      return false;
  }
  if (!aliasing_supported(requirements, inputs, output))
    return false;
  if (!memory_groups_supported(requirements.memory_space, inputs.size()))
    return false;

  // Pairs each input's shape with the format the plan requires, not the format the input has now.
  // The answer therefore depends on the inputs' shapes and count alone, and an input in another
  // format does not make the plan unsupported.
  std::vector<TensorType> operands;
  operands.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    operands.push_back(TensorType{inputs[i].shape, requirements.inputs[i].format});
  return validate(operands, TensorType{output, requirements.output.format}).has_value();
}

}  // namespace vyx::codegen

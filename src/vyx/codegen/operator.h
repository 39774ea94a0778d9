#pragma once

// Operator plans: how one graph operation runs on the tiles (the kernel family with its blocking
// and geometry) and what each operand must look like for it, with the checks of a plan against
// concrete operands.
//
// Plans and every record they hold are plain values, compared field by field and hashable
// (absl::Hash), so that long candidate lists drop duplicates by look-up.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/codegen/graph.h"
#include "vyx/codegen/layout.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/variant.h"

namespace vyx::codegen {

// Whether validation rejects an output layout with an empty shard.
enum class EmptyOutputShardPolicy : uint8_t { Skip, Reject };

// How the inputs of a pointwise kernel are matched to the output's tiles.
enum class PointwiseInputMapping : uint8_t { BroadcastToOutput, TileLocal };

// The precision of a GEMM kernel's accumulator.
enum class AccumulationPrecision : uint8_t { F16, F32 };

// How a GEMM kernel loads its weight operand (the physical right input).
enum class GemmWeightLoad : uint8_t { Standard, Interleaved };

// Whether one kernel call writes its output block or adds to it.
enum class GemmKernelMode : uint8_t { Initialize, Accumulate };

// How the partial results of a parallel GEMM are combined by the reduction step.
enum class ReductionStaging : uint8_t { Complete, Streamed };

// Whether an operand's storage must own its memory elements of the tile.
enum class MemoryElementRequirement : uint8_t { Any, Distinct };

// Whether an operand exists whole before the operator runs or may arrive per kernel dispatch.
enum class OperandMaterialization : uint8_t { Complete, DispatchSlices };

struct GemmKernelFamily {
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  GemmWeightLoad weights = GemmWeightLoad::Standard;
  friend bool operator==(const GemmKernelFamily&, const GemmKernelFamily&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GemmKernelFamily& value) {
    return H::combine(std::move(h), value.accumulate, value.weights);
  }
};

// The kernel block: reduction elements per block and output columns per block.
struct GemmBlockShape {
  uint32_t inner = 0;
  uint32_t output_columns = 0;
  friend bool operator==(const GemmBlockShape&, const GemmBlockShape&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GemmBlockShape& value) {
    return H::combine(std::move(h), value.inner, value.output_columns);
  }
};

// The grid of output partitions.
struct GemmResultGrid {
  uint16_t rows = 0;
  uint16_t columns = 0;
  // rows × columns, saturating at 65535.
  [[nodiscard]] uint16_t tile_count() const;
  friend bool operator==(const GemmResultGrid&, const GemmResultGrid&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GemmResultGrid& value) {
    return H::combine(std::move(h), value.rows, value.columns);
  }
};

// The grid of a parallel distribution; inner is the number of reduction partitions.
struct GemmGrid {
  uint16_t rows = 0;
  uint16_t columns = 0;
  uint16_t inner = 0;
  // rows × columns × inner, each product saturating at 65535.
  [[nodiscard]] uint16_t tile_count() const;
  friend auto operator<=>(const GemmGrid&, const GemmGrid&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GemmGrid& value) {
    return H::combine(std::move(h), value.rows, value.columns, value.inner);
  }
};

namespace gemm_distribution {
// Every output partition is computed completely on the tiles that hold it.
struct OutputStationary {
  friend bool operator==(const OutputStationary&, const OutputStationary&) = default;
  template <class H>
  friend H AbslHashValue(H h, const OutputStationary&) {
    return h;
  }
};
// The reduction dimension is split too; the partial results form a leading output dimension
// of grid.inner entries that a reduction step combines.
struct Parallel {
  GemmGrid grid;
  friend bool operator==(const Parallel&, const Parallel&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Parallel& value) {
    return H::combine(std::move(h), value.grid);
  }
};
}  // namespace gemm_distribution

struct GemmDistribution
    : Variant<gemm_distribution::OutputStationary, gemm_distribution::Parallel> {
  using OutputStationary = gemm_distribution::OutputStationary;
  using Parallel = gemm_distribution::Parallel;
  using Variant::Variant;
  GemmDistribution() = default;
};

struct GemmGeometry {
  GemmBlockShape block;
  GemmOrientation orientation = GemmOrientation::Normal;
  GemmResultGrid result;
  GridOrder order = GridOrder::ColumnsFast;
  GemmDistribution distribution;
  friend bool operator==(const GemmGeometry&, const GemmGeometry&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GemmGeometry& value) {
    return H::combine(std::move(h), value.block, value.orientation, value.result, value.order,
                      value.distribution);
  }
};

struct BlockedGemmPlan {
  GemmOptions options;
  GemmKernelFamily kernel;
  GemmGeometry geometry;
  friend bool operator==(const BlockedGemmPlan&, const BlockedGemmPlan&) = default;
  template <class H>
  friend H AbslHashValue(H h, const BlockedGemmPlan& value) {
    return H::combine(std::move(h), value.options, value.kernel, value.geometry);
  }
};

namespace attention_blocking {
// Walks the keys in blocks of key_rows rows.
struct Flash {
  uint32_t query_rows = 0;
  uint32_t key_rows = 0;
  friend bool operator==(const Flash&, const Flash&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Flash& value) {
    return H::combine(std::move(h), value.query_rows, value.key_rows);
  }
};
// Holds all padded_key_rows key rows at once.
struct Materialized {
  uint32_t query_rows = 0;
  uint32_t padded_key_rows = 0;
  friend bool operator==(const Materialized&, const Materialized&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Materialized& value) {
    return H::combine(std::move(h), value.query_rows, value.padded_key_rows);
  }
};
}  // namespace attention_blocking

struct AttentionBlocking : Variant<attention_blocking::Flash, attention_blocking::Materialized> {
  using Flash = attention_blocking::Flash;
  using Materialized = attention_blocking::Materialized;
  using Variant::Variant;
  AttentionBlocking() = default;

  [[nodiscard]] uint32_t query_rows() const;
  // key_rows for Flash; a materialized plan is walked in blocks of 64 key rows.
  [[nodiscard]] uint32_t key_block_rows() const;
};

// The padded width of the query and key rows and of the value rows.
struct AttentionPadding {
  uint32_t query_dimension = 0;
  uint32_t value_dimension = 0;
  friend bool operator==(const AttentionPadding&, const AttentionPadding&) = default;
  template <class H>
  friend H AbslHashValue(H h, const AttentionPadding& value) {
    return H::combine(std::move(h), value.query_dimension, value.value_dimension);
  }
};

struct AttentionPlan {
  AttentionOptions options;
  GemmKernelFamily kernel;
  AttentionBlocking blocking;
  AttentionPadding padding;
  friend bool operator==(const AttentionPlan&, const AttentionPlan&) = default;
  template <class H>
  friend H AbslHashValue(H h, const AttentionPlan& value) {
    return H::combine(std::move(h), value.options, value.kernel, value.blocking, value.padding);
  }

  // The blocks of the query-key product and of the product with the values, in that order.
  [[nodiscard]] std::pair<GemmBlockShape, GemmBlockShape> gemm_blocks() const;
};

namespace operator_dispatch {
struct Gelu {
  PointwiseInputMapping mapping = PointwiseInputMapping::BroadcastToOutput;
  friend bool operator==(const Gelu&, const Gelu&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Gelu& value) {
    return H::combine(std::move(h), value.mapping);
  }
};
struct Add {
  AddOptions options;
  PointwiseInputMapping mapping = PointwiseInputMapping::BroadcastToOutput;
  friend bool operator==(const Add&, const Add&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Add& value) {
    return H::combine(std::move(h), value.options, value.mapping);
  }
};
struct BlockedGemm {
  BlockedGemmPlan plan;
  friend bool operator==(const BlockedGemm&, const BlockedGemm&) = default;
  template <class H>
  friend H AbslHashValue(H h, const BlockedGemm& value) {
    return H::combine(std::move(h), value.plan);
  }
};
struct Attention {
  AttentionPlan plan;
  friend bool operator==(const Attention&, const Attention&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Attention& value) {
    return H::combine(std::move(h), value.plan);
  }
};
}  // namespace operator_dispatch

// The kernel family of a plan and its parameters.
struct OperatorDispatch : Variant<operator_dispatch::Gelu, operator_dispatch::Add,
                                  operator_dispatch::BlockedGemm, operator_dispatch::Attention> {
  using Gelu = operator_dispatch::Gelu;
  using Add = operator_dispatch::Add;
  using BlockedGemm = operator_dispatch::BlockedGemm;
  using Attention = operator_dispatch::Attention;
  using Variant::Variant;
  OperatorDispatch() = default;

  [[nodiscard]] EmptyOutputShardPolicy empty_output_shard_policy() const;
};

// Constraints on an operand's storage.
struct AllocationRequirements {
  // Byte alignment; 0 means none was given.
  uint32_t alignment = 0;
  // Bytes past the end of each shard's data that the kernel may touch.
  uint32_t access_tail_bytes = 0;
  MemoryElementRequirement memory_element = MemoryElementRequirement::Any;
  // Whether the storage lies in an iterated block (an input of it, or the argument striding
  // through it), where every shard takes a whole stride (`iterated_shard_stride_bytes`).
  bool iterated = false;
  friend bool operator==(const AllocationRequirements&, const AllocationRequirements&) = default;
  template <class H>
  friend H AbslHashValue(H h, const AllocationRequirements& value) {
    return H::combine(std::move(h), value.alignment, value.access_tail_bytes, value.memory_element,
                      value.iterated);
  }

  void require_distinct_element();
  // Keeps the larger alignment and access tail; Distinct never returns to Any, nor iterated to
  // not iterated.
  void merge(const AllocationRequirements& other);
};

// Placement aligns both operands of every local copy to this many bytes.
inline constexpr uint32_t kLocalCopyAlignment = 8;

// Every iterated stride is a multiple of this: a repeat pointer steps through a block in whole
// 32-bit words, and an input may also be the operand of a local copy (a carried start copied
// before its loop, say), which placement aligns to `kLocalCopyAlignment` while the block's inputs
// lie whole strides past its start. Tile program assembly refuses any other stride.
inline constexpr uint32_t kIteratedStrideMultiple = kLocalCopyAlignment;

// The stride of an iterated block of `memory_class` whose inputs each hold `bytes` (their access
// tail counted) under the block's requirements: whole memory elements when an input needs
// elements of its own, then rounded up to the alignment and to `kIteratedStrideMultiple`; none
// past 64 bits. Tile lowering lays the inputs of an iterated
// sequence this far apart, placement holds them as one allocation of `count` strides, and the
// planner counts that allocation alike.
[[nodiscard]] std::optional<uint64_t> iterated_stride_bytes(uint64_t bytes,
                                                            const AllocationRequirements& block,
                                                            MemoryClass memory_class);
// The stride of one shard of `shard_bytes` (its stored bytes, without the tail) in an iterated
// block of `memory_class`: its bytes and the block's access tail, as `iterated_stride_bytes`
// rounds them. Tile lowering lays the shards of an iterated input this far apart, each piece of
// a tile (a row segment of linear ownership, say) on a stride of its own, and the planner counts
// every shard of a value in such a block alike.
[[nodiscard]] std::optional<uint64_t> iterated_shard_stride_bytes(
    uint64_t shard_bytes, const AllocationRequirements& block, MemoryClass memory_class);

namespace local_operand_staging {
struct Direct {
  MemoryClass memory_class = MemoryClass::Standard;
  friend auto operator<=>(const Direct&, const Direct&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Direct& value) {
    return H::combine(std::move(h), value.memory_class);
  }
};
struct Staged {
  MemoryClass memory_class = MemoryClass::Standard;
  friend auto operator<=>(const Staged&, const Staged&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Staged& value) {
    return H::combine(std::move(h), value.memory_class);
  }
};
}  // namespace local_operand_staging

// Whether a kernel reads an operand where it lies or from a local staging copy, and in which
// memory class. Direct orders before Staged, then by memory class.
struct LocalOperandStaging : Variant<local_operand_staging::Direct, local_operand_staging::Staged> {
  using Direct = local_operand_staging::Direct;
  using Staged = local_operand_staging::Staged;
  using Variant::Variant;
  LocalOperandStaging() = default;

  [[nodiscard]] MemoryClass memory_class() const;
  [[nodiscard]] bool stages_local() const;
};

// A pinned plan for one GEMM of the graph.
struct GemmPlanConstraint {
  // The number of the graph OperationId of that GEMM.
  uint32_t source_operation = 0;
  GemmGeometry geometry;
  ReductionStaging reduction = ReductionStaging::Complete;
  MemoryClass weight_memory_class = MemoryClass::Standard;
  LocalOperandStaging local_weight_staging;
  friend bool operator==(const GemmPlanConstraint&, const GemmPlanConstraint&) = default;
};

namespace output_aliasing {
// The output gets storage of its own.
struct Fresh {
  friend bool operator==(const Fresh&, const Fresh&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Fresh&) {
    return h;
  }
};
// The output may reuse the storage of one of these inputs.
struct MayAliasInputs {
  std::vector<uint16_t> inputs;
  friend bool operator==(const MayAliasInputs&, const MayAliasInputs&) = default;
  template <class H>
  friend H AbslHashValue(H h, const MayAliasInputs& value) {
    return H::combine(std::move(h), value.inputs);
  }
};
// The output must reuse the storage of this input.
struct MustAliasInput {
  uint16_t input = 0;
  friend bool operator==(const MustAliasInput&, const MustAliasInput&) = default;
  template <class H>
  friend H AbslHashValue(H h, const MustAliasInput& value) {
    return H::combine(std::move(h), value.input);
  }
};
}  // namespace output_aliasing

struct OutputAliasing : Variant<output_aliasing::Fresh, output_aliasing::MayAliasInputs,
                                output_aliasing::MustAliasInput> {
  using Fresh = output_aliasing::Fresh;
  using MayAliasInputs = output_aliasing::MayAliasInputs;
  using MustAliasInput = output_aliasing::MustAliasInput;
  using Variant::Variant;
  OutputAliasing() = default;
};

namespace memory_operand {
struct Output {
  friend bool operator==(const Output&, const Output&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Output&) {
    return h;
  }
};
struct Input {
  uint16_t index = 0;
  friend bool operator==(const Input&, const Input&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Input& value) {
    return H::combine(std::move(h), value.index);
  }
};
}  // namespace memory_operand

// One operand of a plan named in a memory-space requirement.
struct MemoryOperand : Variant<memory_operand::Output, memory_operand::Input> {
  using Output = memory_operand::Output;
  using Input = memory_operand::Input;
  using Variant::Variant;
  MemoryOperand() = default;
};

struct MemorySpaceRequirements {
  // The operands of one group must lie in pairwise distinct memory elements.
  std::vector<std::vector<MemoryOperand>> distinct_element_groups;
  friend bool operator==(const MemorySpaceRequirements&, const MemorySpaceRequirements&) = default;
  template <class H>
  friend H AbslHashValue(H h, const MemorySpaceRequirements& value) {
    return H::combine(std::move(h), value.distinct_element_groups);
  }

  // Appends the group [first, second]; nothing is checked here.
  [[nodiscard]] MemorySpaceRequirements with_distinct_elements(MemoryOperand first,
                                                               MemoryOperand second) &&;
  [[nodiscard]] MemorySpaceRequirements with_distinct_elements(MemoryOperand first,
                                                               MemoryOperand second) const&;
  // Whether some group names `operand`: its storage must own whole memory elements.
  [[nodiscard]] bool requires_distinct_element(const MemoryOperand& operand) const;
};

// What one operand must look like for a kernel.
struct OperandRequirement {
  TensorFormat format;
  AllocationRequirements allocation;
  LocalOperandStaging local_staging;
  OperandMaterialization materialization = OperandMaterialization::Complete;

  OperandRequirement() = default;
  OperandRequirement(TensorFormat format, uint32_t alignment);
  friend bool operator==(const OperandRequirement&, const OperandRequirement&) = default;
  template <class H>
  friend H AbslHashValue(H h, const OperandRequirement& value) {
    return H::combine(std::move(h), value.format, value.allocation, value.local_staging,
                      value.materialization);
  }

  [[nodiscard]] OperandRequirement with_access_tail(uint32_t bytes) &&;
  [[nodiscard]] OperandRequirement with_access_tail(uint32_t bytes) const&;
  [[nodiscard]] OperandRequirement with_local_staging(LocalOperandStaging staging) &&;
  [[nodiscard]] OperandRequirement with_local_staging(LocalOperandStaging staging) const&;
  [[nodiscard]] OperandRequirement with_materialization(OperandMaterialization value) &&;
  [[nodiscard]] OperandRequirement with_materialization(OperandMaterialization value) const&;
};

struct OperatorRequirements {
  // One requirement per operator input, in operand order.
  std::vector<OperandRequirement> inputs;
  OperandRequirement output;
  OutputAliasing output_aliasing;
  MemorySpaceRequirements memory_space;
  friend bool operator==(const OperatorRequirements&, const OperatorRequirements&) = default;
  template <class H>
  friend H AbslHashValue(H h, const OperatorRequirements& value) {
    return H::combine(std::move(h), value.inputs, value.output, value.output_aliasing,
                      value.memory_space);
  }
};

// Why a plan does not run on the given operands; the text form is the variant name.
enum class OperatorPlanError : uint8_t {
  OperandArity,
  InvalidBlocking,
  IncompatibleTileGroups,
  EmptyOutputShard,
  UnsupportedGemmLayout,
};

void debug_write(DebugOut& out, OperatorPlanError error);

struct OperatorPlan {
  OperatorDispatch dispatch;
  OperatorRequirements requirements;
  friend bool operator==(const OperatorPlan&, const OperatorPlan&) = default;
  template <class H>
  friend H AbslHashValue(H h, const OperatorPlan& value) {
    return H::combine(std::move(h), value.dispatch, value.requirements);
  }

  // Whether the plan runs correctly on these operands; the first broken rule's error.
  [[nodiscard]] std::expected<void, OperatorPlanError> validate(std::span<const TensorType> inputs,
                                                                const TensorType& output) const;
  // Whether the plan is consistent in itself and applies to operands of these shapes; the
  // operand formats come from the plan's own requirements.
  [[nodiscard]] bool supports(std::span<const TensorType> inputs, const TensorShape& output) const;
};

// True when the layout does not resolve onto the shape or resolves with an empty shard.
[[nodiscard]] bool layout_has_empty_shards(const Layout& layout, const TensorShape& shape);
// True when the tensor's layout resolves onto its shape without an empty shard.
[[nodiscard]] bool layout_shards_are_nonempty(const TensorType& tensor);

// Debug texts of the plan vocabulary: records as `Name { field: value, ... }`, variants by their
// alternative, enumerators by name.
void debug_write(DebugOut& out, EmptyOutputShardPolicy policy);
void debug_write(DebugOut& out, PointwiseInputMapping mapping);
void debug_write(DebugOut& out, AccumulationPrecision precision);
void debug_write(DebugOut& out, GemmWeightLoad load);
void debug_write(DebugOut& out, GemmKernelMode mode);
void debug_write(DebugOut& out, ReductionStaging staging);
void debug_write(DebugOut& out, MemoryElementRequirement requirement);
void debug_write(DebugOut& out, OperandMaterialization materialization);
void debug_write(DebugOut& out, const GemmKernelFamily& family);
void debug_write(DebugOut& out, const GemmBlockShape& block);
void debug_write(DebugOut& out, const GemmResultGrid& grid);
void debug_write(DebugOut& out, const GemmGrid& grid);
void debug_write(DebugOut& out, const GemmDistribution& distribution);
void debug_write(DebugOut& out, const GemmGeometry& geometry);
void debug_write(DebugOut& out, const BlockedGemmPlan& plan);
void debug_write(DebugOut& out, const AttentionBlocking& blocking);
void debug_write(DebugOut& out, const AttentionPadding& padding);
void debug_write(DebugOut& out, const AttentionPlan& plan);
void debug_write(DebugOut& out, const OperatorDispatch& dispatch);
void debug_write(DebugOut& out, const AllocationRequirements& allocation);
void debug_write(DebugOut& out, const LocalOperandStaging& staging);
void debug_write(DebugOut& out, const OutputAliasing& aliasing);
void debug_write(DebugOut& out, const MemoryOperand& operand);
void debug_write(DebugOut& out, const MemorySpaceRequirements& requirements);
void debug_write(DebugOut& out, const OperandRequirement& requirement);
void debug_write(DebugOut& out, const OperatorRequirements& requirements);
void debug_write(DebugOut& out, const OperatorPlan& plan);
void debug_write(DebugOut& out, const GemmPlanConstraint& constraint);

}  // namespace vyx::codegen

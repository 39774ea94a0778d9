#pragma once

// Tile kernels: the kernel family a tile calls with the parameters that select one
// specialization of its source, how a calling convention names its kernel, the matrix-unit sides
// of rearrangements, the error of the kernel module, and the makers of kernel symbol names.
//
// Every kernel symbol begins with "vyx_stack_". TileKernelSpec values are plain values, totally
// ordered (family first, in declaration order, then the parameters in declaration order), so they
// key the build plan's symbol map and every set of specs deterministically.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"
#include "vyx/support/result.h"
#include "vyx/support/variant.h"

namespace vyx::codegen::kernel {

// ---------------------------------------------------------------------------------------------
// Tile kernels and their parameters

namespace tile_kernel_spec {
// Writes zeros over the whole output view.
struct FillZero {
  friend auto operator<=>(const FillZero&, const FillZero&) = default;
};
// Matrix-unit product of one row block: `Initialize` overwrites the output, `Accumulate` adds
// into it; `inner_block` is the reduction block, `rows` the rows of one call.
struct Gemm {
  Precision multiply{};
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  GemmKernelMode mode = GemmKernelMode::Initialize;
  GemmWeightLoad weights = GemmWeightLoad::Standard;
  uint32_t inner_block = 0;
  uint32_t output_columns = 0;
  uint32_t rows = 0;
  friend auto operator<=>(const Gemm&, const Gemm&) = default;
};
// Element-wise GELU.
struct Gelu {
  friend auto operator<=>(const Gelu&, const Gelu&) = default;
};
// Sums `partials` partial results element-wise.
struct ReductionSum {
  uint16_t partials = 0;
  friend auto operator<=>(const ReductionSum&, const ReductionSum&) = default;
};
// Element-wise addition.
struct Add {
  friend auto operator<=>(const Add&, const Add&) = default;
};
// Softmax stage of blocked attention over one query block.
struct AttentionSoftmax {
  uint32_t query_rows = 0;
  uint32_t head_dimension = 0;
  uint32_t key_columns = 0;
  uint32_t padded_key_columns = 0;
  friend auto operator<=>(const AttentionSoftmax&, const AttentionSoftmax&) = default;
};
// Merge stage of blocked attention over one key block; `initial` marks the first key block,
// `final_block` the last.
struct AttentionMerge {
  uint32_t query_rows = 0;
  uint32_t value_dimension = 0;
  uint32_t padded_value_dimension = 0;
  uint32_t key_block_columns = 0;
  bool initial = false;
  bool final_block = false;
  friend auto operator<=>(const AttentionMerge&, const AttentionMerge&) = default;
};
// Element-wise precision conversion.
struct Cast {
  Precision from{};
  Precision to{};
  friend auto operator<=>(const Cast&, const Cast&) = default;
};
// Rewrites `matrices` matrices from the storage order of `from` to that of `to`; logical
// extents are the data, physical extents include padding. The kernel writes its whole output
// view: the data at the logical rows and columns, and zeros at every padding row and column
// past them. Readers rely on those zeros: attention's padded key and value rows meet softmax
// weights of 0, and 0 times a stale NaN would still be NaN.
struct Rearrange {
  Layout from{};
  Layout to{};
  uint32_t matrices = 0;
  uint32_t logical_rows = 0;
  uint32_t physical_rows = 0;
  uint32_t logical_columns = 0;
  uint32_t physical_columns = 0;
  friend auto operator<=>(const Rearrange&, const Rearrange&) = default;
};
}  // namespace tile_kernel_spec

// A tile kernel family with its parameters. The alternatives' order is the first key of the
// ordering: FillZero lowest, Rearrange highest.
struct TileKernelSpec
    : Variant<tile_kernel_spec::FillZero, tile_kernel_spec::Gemm, tile_kernel_spec::Gelu,
              tile_kernel_spec::ReductionSum, tile_kernel_spec::Add,
              tile_kernel_spec::AttentionSoftmax, tile_kernel_spec::AttentionMerge,
              tile_kernel_spec::Cast, tile_kernel_spec::Rearrange> {
  using FillZero = tile_kernel_spec::FillZero;
  using Gemm = tile_kernel_spec::Gemm;
  using Gelu = tile_kernel_spec::Gelu;
  using ReductionSum = tile_kernel_spec::ReductionSum;
  using Add = tile_kernel_spec::Add;
  using AttentionSoftmax = tile_kernel_spec::AttentionSoftmax;
  using AttentionMerge = tile_kernel_spec::AttentionMerge;
  using Cast = tile_kernel_spec::Cast;
  using Rearrange = tile_kernel_spec::Rearrange;
  using Variant::Variant;
  TileKernelSpec() = default;
};

// Debug texts: the family name alone without parameters, else
// "Gemm { multiply: F16, accumulate: F32, ... }".
void debug_write(DebugOut& out, const TileKernelSpec& spec);
void debug_write(DebugOut& out, const tile_kernel_spec::FillZero& spec);
void debug_write(DebugOut& out, const tile_kernel_spec::Gemm& spec);
void debug_write(DebugOut& out, const tile_kernel_spec::Gelu& spec);
void debug_write(DebugOut& out, const tile_kernel_spec::ReductionSum& spec);
void debug_write(DebugOut& out, const tile_kernel_spec::Add& spec);
void debug_write(DebugOut& out, const tile_kernel_spec::AttentionSoftmax& spec);
void debug_write(DebugOut& out, const tile_kernel_spec::AttentionMerge& spec);
void debug_write(DebugOut& out, const tile_kernel_spec::Cast& spec);
void debug_write(DebugOut& out, const tile_kernel_spec::Rearrange& spec);

// ---------------------------------------------------------------------------------------------
// Calling-convention vocabulary

namespace kernel_symbols {
// A fixed symbol known without a build plan; always a text constant of the program.
struct Exact {
  std::string_view symbol;
  friend bool operator==(const Exact&, const Exact&) = default;
};
// The symbol the build plan recorded for the run's spec.
struct Planned {
  friend bool operator==(const Planned&, const Planned&) = default;
};
}  // namespace kernel_symbols

// How a calling convention names its kernel.
struct KernelSymbols : Variant<kernel_symbols::Exact, kernel_symbols::Planned> {
  using Exact = kernel_symbols::Exact;
  using Planned = kernel_symbols::Planned;
  using Variant::Variant;
  KernelSymbols() = default;

  // The fixed symbol of an Exact convention, else none.
  [[nodiscard]] std::optional<std::string_view> exact() const;
  [[nodiscard]] bool is_planned() const { return std::holds_alternative<Planned>(*this); }
};

// Renders Exact("symbol") or Planned.
void debug_write(DebugOut& out, const KernelSymbols& symbols);

// Whether a kernel has a device implementation; any use of a Required kernel in a program is
// refused.
enum class KernelAvailability : uint8_t { Implemented, Required };
void debug_write(DebugOut& out, KernelAvailability availability);

namespace rearrange_target {
struct MpuLeft {
  friend auto operator<=>(const MpuLeft&, const MpuLeft&) = default;
};
struct MpuTransposedRight {
  friend auto operator<=>(const MpuTransposedRight&, const MpuTransposedRight&) = default;
};
struct BlockMajor {
  uint16_t row_block = 0;
  uint16_t column_block = 0;
  friend auto operator<=>(const BlockMajor&, const BlockMajor&) = default;
};
}  // namespace rearrange_target

// The matrix-unit side of a rearrangement from row-major storage. Ordered MpuLeft <
// MpuTransposedRight < BlockMajor, then by row block and column block.
struct RearrangeTarget : Variant<rearrange_target::MpuLeft, rearrange_target::MpuTransposedRight,
                                 rearrange_target::BlockMajor> {
  using MpuLeft = rearrange_target::MpuLeft;
  using MpuTransposedRight = rearrange_target::MpuTransposedRight;
  using BlockMajor = rearrange_target::BlockMajor;
  using Variant::Variant;
  RearrangeTarget() = default;

  // Native Left, Native TransposedRight, or a plain blocked matrix (with its two block
  // extents); none for every other order.
  [[nodiscard]] static std::optional<RearrangeTarget> from_order(const StorageOrder& order);
  // MpuLeft 0, MpuTransposedRight 1, BlockMajor 2: the order number the kernels are built for.
  [[nodiscard]] uint32_t entry_index() const;
};

void debug_write(DebugOut& out, const RearrangeTarget& target);

// The matrix-unit side of an unpacking to row-major storage. Ordered MpuOutput <
// MpuTransposedLeft.
class UnpackSource {
 public:
  enum class Kind : uint8_t { MpuOutput, MpuTransposedLeft };

  constexpr UnpackSource() = default;
  constexpr explicit UnpackSource(Kind kind) : kind_(kind) {}
  static const UnpackSource MpuOutput;
  static const UnpackSource MpuTransposedLeft;

  // Native Output or Native TransposedLeft; none for every other order.
  [[nodiscard]] static std::optional<UnpackSource> from_order(const StorageOrder& order);

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // MpuOutput 0, MpuTransposedLeft 1.
  [[nodiscard]] constexpr uint32_t entry_index() const { return static_cast<uint32_t>(kind_); }

  friend constexpr bool operator==(const UnpackSource&, const UnpackSource&) = default;
  friend constexpr auto operator<=>(const UnpackSource&, const UnpackSource&) = default;

 private:
  Kind kind_ = Kind::MpuOutput;
};

inline constexpr UnpackSource UnpackSource::MpuOutput = UnpackSource(Kind::MpuOutput);
inline constexpr UnpackSource UnpackSource::MpuTransposedLeft =
    UnpackSource(Kind::MpuTransposedLeft);

void debug_write(DebugOut& out, const UnpackSource& source);

// The sizes that select one compiled rearrangement kernel (see rearrangement_specialization).
struct RearrangementSpecialization {
  RearrangeTarget target{};
  uint32_t logical_rows = 0;
  uint32_t physical_rows = 0;
  uint32_t logical_columns = 0;
  uint32_t physical_columns = 0;
  friend bool operator==(const RearrangementSpecialization&,
                         const RearrangementSpecialization&) = default;
  friend std::strong_ordering operator<=>(const RearrangementSpecialization&,
                                          const RearrangementSpecialization&) = default;
};

void debug_write(DebugOut& out, const RearrangementSpecialization& key);

// ---------------------------------------------------------------------------------------------
// Errors

namespace kernel_abi_error {
struct RequirementMismatch {
  friend bool operator==(const RequirementMismatch&, const RequirementMismatch&) = default;
};
struct PointerArity {
  std::size_t expected = 0;
  std::size_t actual = 0;
  friend bool operator==(const PointerArity&, const PointerArity&) = default;
};
struct FragmentedOperand {
  std::size_t operand = 0;
  friend bool operator==(const FragmentedOperand&, const FragmentedOperand&) = default;
};
struct Unavailable {
  TileKernelSpec spec{};
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
struct ElementCountOverflow {
  friend bool operator==(const ElementCountOverflow&, const ElementCountOverflow&) = default;
};
struct UnsupportedElementCount {
  std::string_view symbol;
  uint32_t count = 0;
  uint32_t divisor = 0;
  friend bool operator==(const UnsupportedElementCount&, const UnsupportedElementCount&) = default;
};
}  // namespace kernel_abi_error

// The error of calling conventions, run validation and build planning. message() gives the
// fixed display text of each variant.
struct KernelAbiError
    : ErrorVariant<kernel_abi_error::RequirementMismatch, kernel_abi_error::PointerArity,
                   kernel_abi_error::FragmentedOperand, kernel_abi_error::Unavailable,
                   kernel_abi_error::ElementCountOverflow,
                   kernel_abi_error::UnsupportedElementCount> {
  using RequirementMismatch = kernel_abi_error::RequirementMismatch;
  using PointerArity = kernel_abi_error::PointerArity;
  using FragmentedOperand = kernel_abi_error::FragmentedOperand;
  using Unavailable = kernel_abi_error::Unavailable;
  using ElementCountOverflow = kernel_abi_error::ElementCountOverflow;
  using UnsupportedElementCount = kernel_abi_error::UnsupportedElementCount;
  using ErrorVariant::ErrorVariant;

  // The display text, e.g. "kernel run has 3 pointer operands, ABI requires 2".
  [[nodiscard]] std::string message() const;
};

// Variant name and fields, e.g. PointerArity { expected: 2, actual: 3 }.
void debug_write(DebugOut& out, const KernelAbiError& error);

// ---------------------------------------------------------------------------------------------
// Symbol makers (pure functions)

// "vyx_stack_cast_identity" for two precisions of one kind (the F8E4M3 scale exponent plays no
// part), else "vyx_stack_cast_<from>_<to>" with kinds written f8, f16, f32.
[[nodiscard]] std::string_view cast_symbol(Precision from, Precision to);

// "vyx_stack_gelu_tanh_approx_f16" for exactly one F16 input whose layout equals the F16
// output's; none otherwise.
[[nodiscard]] std::optional<std::string_view> gelu_symbol(std::span<const TensorFormat> inputs,
                                                          const TensorFormat& output);

// Exact of f16_symbol for F16, of f32_symbol for F32, of "vyx_stack_unsupported_f8_kernel" for
// F8E4M3.
[[nodiscard]] KernelSymbols exact_symbol(Precision precision, std::string_view f16_symbol,
                                         std::string_view f32_symbol);

// "vyx_stack_gemm_{prefix}_{init|accumulate}{weight_suffix}_k{inner}_c{columns}_r{rows}".
[[nodiscard]] std::string specialized_gemm_symbol(std::string_view prefix, GemmKernelMode mode,
                                                  std::string_view weight_suffix,
                                                  uint32_t inner_block, uint32_t output_columns,
                                                  uint32_t rows);

// The build-plan symbol of a planned GEMM (F16 or F32 operands) or rearrangement spec;
// RequirementMismatch for every other spec.
[[nodiscard]] Result<std::string, KernelAbiError> specialized_kernel_symbol(
    const TileKernelSpec& spec);

// The symbol of an attention softmax or merge stage; RequirementMismatch for every other spec.
[[nodiscard]] Result<std::string, KernelAbiError> attention_kernel_symbol(
    const TileKernelSpec& spec);

// The key of the compiled rearrangement kernel for these sizes. A padded 64-row block towards a
// target other than MpuLeft is served by one kernel whatever its logical extents, so its logical
// rows and columns are replaced by 0; every other key keeps its sizes.
[[nodiscard]] RearrangementSpecialization rearrangement_specialization(
    const RearrangeTarget& target, uint32_t logical_rows, uint32_t physical_rows,
    uint32_t logical_columns, uint32_t physical_columns);

// The f32 bits of the scale the attention kernels apply to the scores: 1 / sqrt(head dimension),
// computed in 32-bit floating point. The kernels are built with it, so it is also the only
// explicit scale an attention plan can honour.
[[nodiscard]] uint32_t attention_kernel_scale_bits(uint32_t head_dimension);

}  // namespace vyx::codegen::kernel

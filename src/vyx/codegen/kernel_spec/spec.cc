/*
 * Turns kernel parameters into the symbol names of compiled kernels, and renders the same values
 * as debug text and error messages. A TileKernelSpec goes to specialized_kernel_symbol, which
 * names Gemm and Rearrange, or to attention_kernel_symbol, which names the two attention stages;
 * each refuses the families it does not name with RequirementMismatch. Cast, GELU and
 * precision-selected names are picked from existing text instead of being formatted. For a
 * rearrangement the storage order is first reduced to a RearrangeTarget or UnpackSource, whose
 * index becomes part of the name. The functions keep no state between calls, so they may be called
 * in any order.
 */
#include "vyx/codegen/kernel_spec/spec.h"

#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace vyx::codegen::kernel {

namespace {

// A variant name written bare in a debug text (the enumerations of operator plans have no debug
// text of their own).
struct VariantName {
  // Not owned: the variant_name overloads fill it with string literals, which live as long as the
  // program.
  std::string_view name;
};

void debug_write(DebugOut& out, const VariantName& name) {
  out.write(name.name);
}

// The switch has no default, so a compiler that checks enum switches can report a newly added
// enumerator. The "?" after it is reached only by a value outside the enumerators.
VariantName variant_name(AccumulationPrecision precision) {
  switch (precision) {
    case AccumulationPrecision::F16:
      return {"F16"};
    case AccumulationPrecision::F32:
      return {"F32"};
  }
  return {"?"};
}

VariantName variant_name(GemmKernelMode mode) {
  switch (mode) {
    case GemmKernelMode::Initialize:
      return {"Initialize"};
    case GemmKernelMode::Accumulate:
      return {"Accumulate"};
  }
  return {"?"};
}

VariantName variant_name(GemmWeightLoad weights) {
  switch (weights) {
    case GemmWeightLoad::Standard:
      return {"Standard"};
    case GemmWeightLoad::Interleaved:
      return {"Interleaved"};
  }
  return {"?"};
}

// This word becomes part of the GEMM symbol, unlike the capitalised variant_name text, which is
// for debug output only. Changing it renames kernels.
std::string_view gemm_mode_word(GemmKernelMode mode) {
  return mode == GemmKernelMode::Initialize ? "init" : "accumulate";
}

// The symbol of one compiled rearrangement or unpack kernel:
// "{base}_o{entry}_r{lr}_p{pr}_c{lc}_p{pc}".
std::string sized_matrix_kernel_symbol(std::string_view base, uint32_t entry_index,
                                       uint32_t logical_rows, uint32_t physical_rows,
                                       uint32_t logical_columns, uint32_t physical_columns) {
  // Both extents padded to a physical size use the letter p, so position tells them apart: the
  // first follows the rows, the second the columns. Entry 0 with 3 of 4 rows and 5 of 8 columns
  // gives "{base}_o0_r3_p4_c5_p8".
  return fmt::format("{}_o{}_r{}_p{}_c{}_p{}", base, entry_index, logical_rows, physical_rows,
                     logical_columns, physical_columns);
}

// The multiply precision alone picks the prefix. gemm.accumulate does not enter the name, so specs
// that differ only in that field share one symbol.
Result<std::string, KernelAbiError> gemm_symbol(const TileKernelSpec::Gemm& gemm) {
  std::string_view prefix;
  switch (gemm.multiply.kind()) {
    case Precision::Kind::F16:
      prefix = "f16";
      break;
    case Precision::Kind::F32:
      prefix = "f32";
      break;
    // There is no F8E4M3 prefix, so the spec is refused before a name is built.
    case Precision::Kind::F8E4M3:
      return std::unexpected(KernelAbiError::RequirementMismatch{});
  }
  // The suffix brings its own underscore because the format puts no separator before it; Standard
  // weights therefore leave no trace in the name.
  const std::string_view weight_suffix =
      gemm.weights == GemmWeightLoad::Interleaved ? "_interleaved" : "";
  return specialized_gemm_symbol(prefix, gemm.mode, weight_suffix, gemm.inner_block,
                                 gemm.output_columns, gemm.rows);
}

// From row-major storage towards a matrix-unit order (sizes specialized), or from a
// matrix-unit order back to row-major (sizes unchanged; the target order is not examined).
Result<std::string, KernelAbiError> rearrange_symbol(const TileKernelSpec::Rearrange& spec) {
  // The source order alone decides the direction: Linear packs into a matrix-unit order, anything
  // else is tried as an unpack. spec.matrices enters neither name.
  if (spec.from.order.kind() == StorageOrder::Kind::Linear) {
    const std::optional<RearrangeTarget> target = RearrangeTarget::from_order(spec.to.order);
    if (!target)
      return std::unexpected(KernelAbiError::RequirementMismatch{});
    // The name is built from the key, not from the spec, so that specs served by one kernel get
    // one symbol. With 40 of 64 rows and 100 of 128 columns towards MpuTransposedRight, the key
    // zeroes the logical extents and the name ends in "_o1_r0_p64_c0_p128".
    const RearrangementSpecialization key =
        rearrangement_specialization(*target, spec.logical_rows, spec.physical_rows,
                                     spec.logical_columns, spec.physical_columns);
    return sized_matrix_kernel_symbol("vyx_stack_rearrange_row_major_to_mpu_f16",
                                      key.target.entry_index(), key.logical_rows, key.physical_rows,
                                      key.logical_columns, key.physical_columns);
  }
  const std::optional<UnpackSource> source = UnpackSource::from_order(spec.from.order);
  if (!source)
    return std::unexpected(KernelAbiError::RequirementMismatch{});
  // Unpack kernels do not go through rearrangement_specialization, so a padded 64-row block keeps
  // its logical extents: 40 of 64 rows and 100 of 128 columns from native Output end in
  // "_o0_r40_p64_c100_p128".
  return sized_matrix_kernel_symbol("vyx_stack_unpack_mpu_to_row_major_f16", source->entry_index(),
                                    spec.logical_rows, spec.physical_rows, spec.logical_columns,
                                    spec.physical_columns);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Debug texts

void debug_write(DebugOut& out, const tile_kernel_spec::FillZero&) {
  out.write("FillZero");
}

void debug_write(DebugOut& out, const tile_kernel_spec::Gemm& spec) {
  DebugRecord(out, "Gemm")
      .field("multiply", spec.multiply)
      .field("accumulate", variant_name(spec.accumulate))
      .field("mode", variant_name(spec.mode))
      .field("weights", variant_name(spec.weights))
      .field("inner_block", spec.inner_block)
      .field("output_columns", spec.output_columns)
      .field("rows", spec.rows);
}

void debug_write(DebugOut& out, const tile_kernel_spec::Gelu&) {
  out.write("Gelu");
}

void debug_write(DebugOut& out, const tile_kernel_spec::ReductionSum& spec) {
  DebugRecord(out, "ReductionSum").field("partials", spec.partials);
}

void debug_write(DebugOut& out, const tile_kernel_spec::Add&) {
  out.write("Add");
}

void debug_write(DebugOut& out, const tile_kernel_spec::AttentionSoftmax& spec) {
  DebugRecord(out, "AttentionSoftmax")
      .field("query_rows", spec.query_rows)
      .field("head_dimension", spec.head_dimension)
      .field("key_columns", spec.key_columns)
      .field("padded_key_columns", spec.padded_key_columns);
}

void debug_write(DebugOut& out, const tile_kernel_spec::AttentionMerge& spec) {
  DebugRecord(out, "AttentionMerge")
      .field("query_rows", spec.query_rows)
      .field("value_dimension", spec.value_dimension)
      .field("padded_value_dimension", spec.padded_value_dimension)
      .field("key_block_columns", spec.key_block_columns)
      .field("initial", spec.initial)
      .field("final_block", spec.final_block);
}

void debug_write(DebugOut& out, const tile_kernel_spec::Cast& spec) {
  DebugRecord(out, "Cast").field("from", spec.from).field("to", spec.to);
}

void debug_write(DebugOut& out, const tile_kernel_spec::Rearrange& spec) {
  DebugRecord(out, "Rearrange")
      .field("from", spec.from)
      .field("to", spec.to)
      .field("matrices", spec.matrices)
      .field("logical_rows", spec.logical_rows)
      .field("physical_rows", spec.physical_rows)
      .field("logical_columns", spec.logical_columns)
      .field("physical_columns", spec.physical_columns);
}

// The cast exposes the underlying variant to std::visit, and overload resolution then picks the
// debug_write of the active family. A new family needs its own overload.
void debug_write(DebugOut& out, const TileKernelSpec& spec) {
  std::visit([&out](const auto& family) { debug_write(out, family); },
             static_cast<const TileKernelSpec::variant&>(spec));
}

// The returned view points at the same characters as the stored one; nothing is copied.
std::optional<std::string_view> KernelSymbols::exact() const {
  if (const auto* exact = std::get_if<Exact>(this))
    return exact->symbol;
  return std::nullopt;
}

void debug_write(DebugOut& out, const KernelSymbols& symbols) {
  if (const auto symbol = symbols.exact()) {
    DebugTuple(out, "Exact").item(*symbol);
  } else {
    out.write("Planned");
  }
}

void debug_write(DebugOut& out, KernelAvailability availability) {
  out.write(availability == KernelAvailability::Implemented ? "Implemented" : "Required");
}

// ---------------------------------------------------------------------------------------------
// Rearrangement targets and unpack sources

std::optional<RearrangeTarget> RearrangeTarget::from_order(const StorageOrder& order) {
  // Built in place: copying a variant whose payload-free alternative is active trips g++ 12's
  // maybe-uninitialized warning.
  if (order.is_native(NativeKernelOrder::Left))
    return std::optional<RearrangeTarget>(std::in_place, MpuLeft{});
  if (order.is_native(NativeKernelOrder::TransposedRight))
    return std::optional<RearrangeTarget>(std::in_place, MpuTransposedRight{});
  // The order of the tests matters: the pointer is checked before it is used, and is_matrix()
  // before block_shape is read at 0 for the rows and 1 for the columns. A 16 by 32 block gives
  // BlockMajor{16, 32}.
  if (const BlockedOrder* blocked = order.blocked(); blocked != nullptr && blocked->is_matrix()) {
    return std::optional<RearrangeTarget>(
        std::in_place, BlockMajor{blocked->block_shape[0], blocked->block_shape[1]});
  }
  // rearrange_symbol turns this empty result into RequirementMismatch.
  return std::nullopt;
}

// The number is the position of the active alternative in the variant's declaration, so reordering
// the alternatives would rename the kernels. BlockMajor yields 2 whatever its block extents.
uint32_t RearrangeTarget::entry_index() const {
  return static_cast<uint32_t>(index());
}

void debug_write(DebugOut& out, const RearrangeTarget& target) {
  if (target.is<RearrangeTarget::MpuLeft>()) {
    out.write("MpuLeft");
  } else if (target.is<RearrangeTarget::MpuTransposedRight>()) {
    out.write("MpuTransposedRight");
  } else {
    // std::get throws if another alternative is active; the two tests above leave only BlockMajor.
    const auto& block = std::get<RearrangeTarget::BlockMajor>(target);
    DebugRecord(out, "BlockMajor")
        .field("row_block", block.row_block)
        .field("column_block", block.column_block);
  }
}

// Accepts different native orders from RearrangeTarget::from_order: Output and TransposedLeft
// here, Left and TransposedRight there. An order that can be packed into is thus not automatically
// one that can be unpacked.
std::optional<UnpackSource> UnpackSource::from_order(const StorageOrder& order) {
  if (order.is_native(NativeKernelOrder::Output))
    return MpuOutput;
  if (order.is_native(NativeKernelOrder::TransposedLeft))
    return MpuTransposedLeft;
  return std::nullopt;
}

void debug_write(DebugOut& out, const UnpackSource& source) {
  out.write(source == UnpackSource::MpuOutput ? "MpuOutput" : "MpuTransposedLeft");
}

// For a key shared by several logical sizes, the zeros set by rearrangement_specialization show up
// here as they are.
void debug_write(DebugOut& out, const RearrangementSpecialization& key) {
  DebugRecord(out, "RearrangementSpecialization")
      .field("target", key.target)
      .field("logical_rows", key.logical_rows)
      .field("physical_rows", key.physical_rows)
      .field("logical_columns", key.logical_columns)
      .field("physical_columns", key.physical_columns);
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string KernelAbiError::message() const {
  // std::visit needs one return type for all alternatives, hence the explicit std::string: some
  // branches return a literal, others a formatted string.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RequirementMismatch>) {
          return "kernel requirements do not match the tile-kernel family";
        } else if constexpr (std::is_same_v<E, PointerArity>) {
          // The actual count is printed first, although the struct declares expected first;
          // swapping the arguments would still compile.
          return fmt::format("kernel run has {} pointer operands, ABI requires {}", e.actual,
                             e.expected);
        } else if constexpr (std::is_same_v<E, FragmentedOperand>) {
          return fmt::format("kernel operand {} is fragmented into multiple views", e.operand);
        } else if constexpr (std::is_same_v<E, Unavailable>) {
          return fmt::format("kernel {} has no device implementation", e.spec);
        } else if constexpr (std::is_same_v<E, ElementCountOverflow>) {
          return "kernel element count overflowed";
        } else {
          // The condition depends on E, so it is checked only for types that reach this last
          // branch. A new error variant without a branch of its own stops the build here instead
          // of being reported as an element count problem.
          static_assert(std::is_same_v<E, UnsupportedElementCount>);
          return fmt::format("kernel {} requires an element count divisible by {}, got {}",
                             e.symbol, e.divisor, e.count);
        }
      },
      *this);
}

// Mirrors message() branch by branch but prints the variant name and raw fields; a new variant has
// to be added in both.
void debug_write(DebugOut& out, const KernelAbiError& error) {
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, KernelAbiError::RequirementMismatch>) {
          out.write("RequirementMismatch");
        } else if constexpr (std::is_same_v<E, KernelAbiError::PointerArity>) {
          DebugRecord(out, "PointerArity").field("expected", e.expected).field("actual", e.actual);
        } else if constexpr (std::is_same_v<E, KernelAbiError::FragmentedOperand>) {
          DebugTuple(out, "FragmentedOperand").item(e.operand);
        } else if constexpr (std::is_same_v<E, KernelAbiError::Unavailable>) {
          DebugTuple(out, "Unavailable").item(e.spec);
        } else if constexpr (std::is_same_v<E, KernelAbiError::ElementCountOverflow>) {
          out.write("ElementCountOverflow");
        } else {
          static_assert(std::is_same_v<E, KernelAbiError::UnsupportedElementCount>);
          DebugRecord(out, "UnsupportedElementCount")
              .field("symbol", e.symbol)
              .field("count", e.count)
              .field("divisor", e.divisor);
        }
      },
      error);
}

// ---------------------------------------------------------------------------------------------
// Symbol makers

std::string_view cast_symbol(Precision from, Precision to) {
  using Kind = Precision::Kind;
  // Has to come first: the cases below test one target kind and take the other for granted, so F16
  // to F16 would otherwise be named as a cast to F32.
  if (from.kind() == to.kind())
    return "vyx_stack_cast_identity";
  // Spelled out so that every symbol stays a constant of the program.
  switch (from.kind()) {
    case Kind::F8E4M3:
      return to.kind() == Kind::F16 ? "vyx_stack_cast_f8_f16" : "vyx_stack_cast_f8_f32";
    case Kind::F16:
      return to.kind() == Kind::F8E4M3 ? "vyx_stack_cast_f16_f8" : "vyx_stack_cast_f16_f32";
    case Kind::F32:
      return to.kind() == Kind::F8E4M3 ? "vyx_stack_cast_f32_f8" : "vyx_stack_cast_f32_f16";
  }
  // Reached only if the source kind is none of the enumerators.
  return "vyx_stack_cast_identity";
}

std::optional<std::string_view> gelu_symbol(std::span<const TensorFormat> inputs,
                                            const TensorFormat& output) {
  // Also keeps front() from being called on an empty span, which is undefined.
  if (inputs.size() != 1)
    return std::nullopt;
  const TensorFormat& input = inputs.front();
  // The layout is not part of the name, so the only demand on it is that input and output agree.
  if (input.precision != Precision::F16 || output.precision != Precision::F16 ||
      input.layout != output.layout)
    return std::nullopt;
  return "vyx_stack_gelu_tanh_approx_f16";
}

// The Exact result keeps the view it is given, so the characters behind both arguments must
// outlive it; string literals do.
KernelSymbols exact_symbol(Precision precision, std::string_view f16_symbol,
                           std::string_view f32_symbol) {
  switch (precision.kind()) {
    case Precision::Kind::F16:
      return KernelSymbols::Exact{f16_symbol};
    case Precision::Kind::F32:
      return KernelSymbols::Exact{f32_symbol};
    case Precision::Kind::F8E4M3:
      break;
  }
  // The return type has no error form, so F8E4M3 also yields an ordinary Exact value that a caller
  // can tell apart only by its text.
  return KernelSymbols::Exact{"vyx_stack_unsupported_f8_kernel"};
}

std::string specialized_gemm_symbol(std::string_view prefix, GemmKernelMode mode,
                                    std::string_view weight_suffix, uint32_t inner_block,
                                    uint32_t output_columns, uint32_t rows) {
  // Mode word and suffix are joined directly. Prefix "f16", Initialize, "_interleaved", 16, 32 and
  // 8 give "vyx_stack_gemm_f16_init_interleaved_k16_c32_r8".
  return fmt::format("vyx_stack_gemm_{}_{}{}_k{}_c{}_r{}", prefix, gemm_mode_word(mode),
                     weight_suffix, inner_block, output_columns, rows);
}

Result<std::string, KernelAbiError> specialized_kernel_symbol(const TileKernelSpec& spec) {
  if (const auto* gemm = spec.get_if<TileKernelSpec::Gemm>())
    return gemm_symbol(*gemm);
  if (const auto* rearrange = spec.get_if<TileKernelSpec::Rearrange>())
    return rearrange_symbol(*rearrange);
  // Attention specs end here too, although they have symbols; those come from
  // attention_kernel_symbol.
  return std::unexpected(KernelAbiError::RequirementMismatch{});
}

Result<std::string, KernelAbiError> attention_kernel_symbol(const TileKernelSpec& spec) {
  if (const auto* softmax = spec.get_if<TileKernelSpec::AttentionSoftmax>()) {
    // Here p is the padded form of the key columns just before it: 64 query rows, head dimension
    // 64 and 100 keys padded to 128 give "_q64_d64_k100_p128".
    return fmt::format("vyx_stack_attention_softmax_f16_q{}_d{}_k{}_p{}", softmax->query_rows,
                       softmax->head_dimension, softmax->key_columns, softmax->padded_key_columns);
  }
  // initial and final_block are scalar arguments of the call, not part of the symbol.
  if (const auto* merge = spec.get_if<TileKernelSpec::AttentionMerge>()) {
    // In this name p belongs to the value dimension before it, and k, the key block's columns,
    // comes last, unlike in the softmax name.
    return fmt::format("vyx_stack_attention_merge_f16_q{}_v{}_p{}_k{}", merge->query_rows,
                       merge->value_dimension, merge->padded_value_dimension,
                       merge->key_block_columns);
  }
  return std::unexpected(KernelAbiError::RequirementMismatch{});
}

RearrangementSpecialization rearrangement_specialization(const RearrangeTarget& target,
                                                         uint32_t logical_rows,
                                                         uint32_t physical_rows,
                                                         uint32_t logical_columns,
                                                         uint32_t physical_columns) {
  constexpr uint32_t kPaddedBlockRows = 64;
  // Only row padding counts, and the comparison is strict: 40 of 64 rows is a padded block, 64 of
  // 64 is not, even if its columns are padded.
  const bool padded_block = physical_rows == kPaddedBlockRows && logical_rows < kPaddedBlockRows;
  // Physical columns stay in the key, so blocks of different padded width still get different
  // kernels. 40 of 64 rows and 100 of 128 columns become 0, 64, 0, 128 towards BlockMajor, but
  // stay 40, 64, 100, 128 towards MpuLeft.
  if (padded_block && !target.is<RearrangeTarget::MpuLeft>())
    return {target, 0, kPaddedBlockRows, 0, physical_columns};
  return {target, logical_rows, physical_rows, logical_columns, physical_columns};
}

uint32_t attention_kernel_scale_bits(uint32_t head_dimension) {
  // The cast selects the float overload of std::sqrt, so no step is rounded from double, which
  // could change the last bit. Head dimension 64 gives 1 / 8 = 0.125, returned as 0x3E000000. With
  // IEEE floats, 0 divides by zero and gives the bits of infinity.
  const float scale = 1.0F / std::sqrt(static_cast<float>(head_dimension));
  return std::bit_cast<uint32_t>(scale);
}

}  // namespace vyx::codegen::kernel

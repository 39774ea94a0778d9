/*
 * Maps each tile kernel spec to a calling convention and turns one lowered run into the scalar
 * words that convention lists. tile_kernel_abi picks a branch by kernel family and hands a symbol,
 * an input count and an ordered list of names to convention, which assigns the registers.
 * validate_kernel_run reads the operand formats from the shards, builds the convention from them
 * and then checks arity and size. scalar_values resolves the listed names against the run's spec
 * and output, so the names link the two halves. Validation belongs before scalar_values, which
 * does not repeat the arity and size checks.
 */
#include "vyx/codegen/kernel/abi.h"

#include <array>
#include <optional>
#include <type_traits>
#include <variant>

#include "vyx/codegen/kernel_spec/requirements.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::kernel {

namespace {

using Error = KernelAbiError;
namespace names = scalar_name;

constexpr uint8_t kFirstInputRegister = 3;
constexpr std::string_view kUnsupportedGeluSymbol = "vyx_stack_unsupported_gelu";
// Fill-zero spreads its words over the tile's six workers.
constexpr uint32_t kTileWorkers = 6;

// 8-bit register arithmetic; a convention has at most two inputs and five scalars, so an
// overflow is a broken invariant.
uint8_t register_after(uint8_t base, std::size_t offset) {
  // The addition happens in size_t, so a sum past 255 is still visible to the assertion instead of
  // being cut to 8 bits first.
  const std::size_t number = base + offset;
  VYX_ASSERT(number <= UINT8_MAX, "kernel register numbers pass 8 bits");
  return static_cast<uint8_t>(number);
}

// Leaves the output and return registers at their KernelAbi defaults and derives the others from
// the input count: two inputs and one scalar give inputs in 3 and 4 and the scalar in 5. The span
// is read only during the call, so callers can pass a local array.
KernelAbi convention(KernelSymbols symbols, KernelAvailability availability, uint8_t input_count,
                     std::span<const std::string_view> scalars) {
  KernelAbi abi;
  abi.symbols = std::move(symbols);
  abi.availability = availability;
  for (uint8_t i = 0; i < input_count; ++i)
    abi.input_registers.push_back(register_after(kFirstInputRegister, i));
  abi.scalar_arguments = scalar_arguments(input_count, scalars);
  return abi;
}

// Only an F8E4M3 multiply carries a scalar, its scale exponent, which lands in register 5 behind
// the two inputs. Other precisions pass pointers alone.
KernelAbi gemm_convention(const TileKernelSpec::Gemm& gemm, KernelAvailability availability) {
  if (gemm.multiply.kind() == Precision::Kind::F8E4M3) {
    constexpr std::array scalars = {names::kScaleExponent};
    return convention(KernelSymbols::Planned{}, availability, 2, scalars);
  }
  return convention(KernelSymbols::Planned{}, availability, 2, {});
}

KernelAbi gelu_convention(std::span<const TensorFormat> inputs, const TensorFormat& output,
                          KernelAvailability availability) {
  constexpr std::array scalars = {names::kElementCount};
  // A format pair without a GELU symbol still gets a full convention under the placeholder name.
  // It is not an error here; the refusal is left to the availability.
  const std::optional<std::string_view> symbol = gelu_symbol(inputs, output);
  return convention(KernelSymbols::Exact{symbol.value_or(kUnsupportedGeluSymbol)}, availability,
                    1, scalars);
}

KernelAbi rearrange_convention(const TileKernelSpec::Rearrange& spec,
                               KernelAvailability availability) {
  // Without an implementation there is no scalar list to describe, so the convention holds one
  // input and a fixed symbol. This test must precede the order test below, which assumes one of
  // the two implemented directions.
  if (availability != KernelAvailability::Implemented)
    return convention(KernelSymbols::Exact{"vyx_stack_rearrange"}, availability, 1, {});
  // An implemented rearrangement either unpacks into Linear storage or packs out of it.
  if (spec.to.order.kind() == StorageOrder::Kind::Linear) {
    // The array order is the register order: with one input in register 3, matrices goes to 4 and
    // physical_columns to 8.
    constexpr std::array scalars = {names::kMatrices, names::kLogicalRows, names::kPhysicalRows,
                                    names::kLogicalColumns, names::kPhysicalColumns};
    return convention(KernelSymbols::Planned{}, availability, 1, scalars);
  }
  // Packing passes the target order in register 6 and has no matrices word, so the two directions
  // cannot share one list.
  constexpr std::array scalars = {names::kLogicalRows, names::kPhysicalRows, names::kTargetOrder,
                                  names::kLogicalColumns, names::kPhysicalColumns};
  return convention(KernelSymbols::Planned{}, availability, 1, scalars);
}

// A shard id is an index into `shards`. An index past the end gives null, which the callers report
// as RequirementMismatch, and the returned pointer is valid only as long as the span's storage.
const low::LowShard* shard_of(std::span<const low::LowShard> shards, low::LowShardId id) {
  return id.index() < shards.size() ? &shards[id.index()] : nullptr;
}

// The rearrangement scalars are the spec's own fields.
Result<uint32_t, Error> rearrange_scalar(const TileKernelSpec& spec, std::string_view name) {
  const auto* rearrange = spec.get_if<TileKernelSpec::Rearrange>();
  if (rearrange == nullptr)
    return std::unexpected(Error::RequirementMismatch{});
  if (name == names::kMatrices)
    return rearrange->matrices;
  if (name == names::kLogicalRows)
    return rearrange->logical_rows;
  if (name == names::kPhysicalRows)
    return rearrange->physical_rows;
  if (name == names::kLogicalColumns)
    return rearrange->logical_columns;
  if (name == names::kPhysicalColumns)
    return rearrange->physical_columns;
  // Only target_order is left at this point. An unknown name and a storage order that has no
  // RearrangeTarget end in the same mismatch.
  const std::optional<RearrangeTarget> target = RearrangeTarget::from_order(rearrange->to.order);
  if (name != names::kTargetOrder || !target)
    return std::unexpected(Error::RequirementMismatch{});
  return target->entry_index();
}

// Must list the same names as rearrange_scalar: a name handled there but absent here never reaches
// it and ends as a mismatch in scalar_value.
bool is_rearrange_scalar(std::string_view name) {
  return name == names::kMatrices || name == names::kLogicalRows || name == names::kPhysicalRows ||
         name == names::kLogicalColumns || name == names::kPhysicalColumns ||
         name == names::kTargetOrder;
}

// Dispatches on the name and then checks that the run's spec is of the family the name needs, so a
// convention paired with the wrong run fails instead of reading another family's fields. The
// element count and the fill-zero words depend on the output alone and have no family check.
Result<uint32_t, Error> scalar_value(const low::KernelRun& run,
                                     std::span<const low::LowShard> shards, std::string_view name,
                                     uint32_t elements) {
  const TileKernelSpec& spec = run.kernel();
  const auto mismatch = std::unexpected(Error::RequirementMismatch{});
  if (name == names::kElementCount)
    return elements;
  if (name == names::kNumPartials) {
    const auto* reduction = spec.get_if<TileKernelSpec::ReductionSum>();
    // Validation admits only two partials or more; without any there is no word to pass, not
    // a wrapped one.
    if (reduction == nullptr || reduction->partials == 0)
      return mismatch;
    // The word is one less than the partial count: three partials pass 2.
    return static_cast<uint32_t>(reduction->partials - 1);
  }
  if (name == names::kScaleExponent) {
    const auto* gemm = spec.get_if<TileKernelSpec::Gemm>();
    if (gemm == nullptr || gemm->multiply.kind() != Precision::Kind::F8E4M3)
      return mismatch;
    // Sign-extended: the kernel reads the exponent as a signed word.
    return static_cast<uint32_t>(static_cast<int32_t>(gemm->multiply.scale_exponent()));
  }
  if (name == names::kInitialBlock || name == names::kFinalBlock) {
    const auto* merge = spec.get_if<TileKernelSpec::AttentionMerge>();
    if (merge == nullptr)
      return mismatch;
    return (name == names::kInitialBlock ? merge->initial : merge->final_block) ? 1U : 0U;
  }
  if (name == names::kWordsPerWorker || name == names::kRemainderWorkers) {
    // The split works on bytes, so it needs the precision of the output shard and not just
    // `elements`.
    const Result<uint32_t, Error> bytes = output_byte_count(run, shards);
    if (!bytes)
      return std::unexpected(bytes.error());
    // With 8-byte words, 104 bytes are 13 words: 104 / 48 gives 2 words for each of the six
    // workers, and 13 % 6 leaves 1 worker with an extra word. Both divisions drop a trailing part
    // of a word, so the size rule of validate_kernel_run has to hold beforehand.
    if (name == names::kWordsPerWorker)
      return *bytes / (kFillZeroWordBytes * kTileWorkers);
    return (*bytes / kFillZeroWordBytes) % kTileWorkers;
  }
  if (is_rearrange_scalar(name))
    return rearrange_scalar(spec, name);
  return mismatch;
}

}  // namespace

void debug_write(DebugOut& out, const ScalarArgument& argument) {
  DebugRecord(out, "ScalarArgument")
      .field("register", argument.register_number)
      .field("name", argument.name);
}

void debug_write(DebugOut& out, const KernelAbi& abi) {
  DebugRecord(out, "KernelAbi")
      .field("symbols", abi.symbols)
      .field("availability", abi.availability)
      .field("output_register", abi.output_register)
      .field("input_registers", abi.input_registers)
      .field("scalar_arguments", abi.scalar_arguments)
      .field("return_register", abi.return_register);
}

// The result keeps the string views and not copies of the text, so the characters behind `names`
// must outlive it; the scalar_name constants do.
std::vector<ScalarArgument> scalar_arguments(uint8_t input_count,
                                             std::span<const std::string_view> names) {
  const uint8_t first = register_after(kFirstInputRegister, input_count);
  std::vector<ScalarArgument> arguments;
  arguments.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    arguments.push_back(ScalarArgument{register_after(first, i), names[i]});
  return arguments;
}

Result<KernelAbi, KernelAbiError> tile_kernel_abi(const TileKernelSpec& spec,
                                                  std::span<const TensorFormat> inputs,
                                                  const TensorFormat& output) {
  using Spec = TileKernelSpec;
  // Computed once for every branch and only recorded. A missing implementation does not stop the
  // convention from being built.
  const KernelAvailability availability = kernel_availability(spec, inputs, output);
  if (spec.is<Spec::FillZero>()) {
    constexpr std::array scalars = {names::kWordsPerWorker, names::kRemainderWorkers};
    return convention(KernelSymbols::Exact{kFillZeroSymbol}, availability, 0, scalars);
  }
  if (const auto* gemm = spec.get_if<Spec::Gemm>()) {
    // Tested ahead of gemm_convention, which looks at the multiply precision alone and would
    // accept interleaved weights.
    if (gemm->weights == GemmWeightLoad::Interleaved && gemm->multiply != Precision::F16)
      return std::unexpected(Error::RequirementMismatch{});
    return gemm_convention(*gemm, availability);
  }
  if (spec.is<Spec::Gelu>())
    return gelu_convention(inputs, output, availability);
  if (spec.is<Spec::ReductionSum>()) {
    // The reduction names one fixed symbol, so another output precision has no kernel to fall back
    // on.
    if (output.precision != Precision::F16)
      return std::unexpected(Error::RequirementMismatch{});
    constexpr std::array scalars = {names::kNumPartials, names::kElementCount};
    return convention(KernelSymbols::Exact{kReductionSumSymbol}, availability, 2, scalars);
  }
  if (spec.is<Spec::Add>()) {
    constexpr std::array scalars = {names::kElementCount, names::kLeftBroadcastStride,
                                    names::kRightBroadcastStride};
    // Here the output precision selects the symbol: an F32 output names vyx_stack_add_f32.
    return convention(exact_symbol(output.precision, "vyx_stack_add_f16", "vyx_stack_add_f32"),
                      availability, 2, scalars);
  }
  if (spec.is<Spec::AttentionSoftmax>())
    return convention(KernelSymbols::Planned{}, availability, 1, {});
  if (spec.is<Spec::AttentionMerge>()) {
    constexpr std::array scalars = {names::kInitialBlock, names::kFinalBlock};
    return convention(KernelSymbols::Planned{}, availability, 2, scalars);
  }
  if (const auto* cast = spec.get_if<Spec::Cast>()) {
    constexpr std::array scalars = {names::kElementCount};
    // The symbol follows the precisions stored in the spec, not the operand formats passed in.
    return convention(KernelSymbols::Exact{cast_symbol(cast->from, cast->to)}, availability, 1,
                      scalars);
  }
  // The other families have to return above, since std::get throws when the spec holds a different
  // alternative. A new family needs its own branch before this line.
  return rearrange_convention(std::get<Spec::Rearrange>(spec), availability);
}

// Checks run from operands to output shard, convention, arity and size, and the first failure is
// returned. The order matters: the convention needs the formats, and the arity needs the
// convention.
Result<KernelAbi, KernelAbiError> validate_kernel_run(const low::KernelRun& run,
                                                      std::span<const low::LowShard> shards) {
  std::vector<TensorFormat> input_formats;
  input_formats.reserve(run.inputs.size());
  for (std::size_t i = 0; i < run.inputs.size(); ++i) {
    const low::KernelOperand& operand = run.inputs[i];
    // Zero views fail just like two or more, which also makes the front() call below valid. The
    // error carries the operand's index.
    if (operand.views.size() != 1)
      return std::unexpected(Error::FragmentedOperand{i});
    const low::LowShard* shard = shard_of(shards, operand.views.front().shard);
    if (shard == nullptr)
      return std::unexpected(Error::RequirementMismatch{});
    input_formats.push_back(shard->tensor_type.format);
  }
  const low::LowShard* output = shard_of(shards, run.output.shard);
  if (output == nullptr)
    return std::unexpected(Error::RequirementMismatch{});
  Result<KernelAbi, Error> abi =
      tile_kernel_abi(run.kernel(), input_formats, output->tensor_type.format);
  if (!abi)
    return abi;
  // The number of input registers is the convention's arity. The error holds the required count
  // first and the run's count second.
  if (run.inputs.size() != abi->input_registers.size())
    return std::unexpected(Error::PointerArity{abi->input_registers.size(), run.inputs.size()});
  const Result<uint32_t, Error> elements = element_count(run);
  if (!elements)
    return std::unexpected(elements.error());
  if (const Result<void, Error> counted = check_output_elements(
          run.kernel(), input_formats, output->tensor_type.format, *elements);
      !counted)
    return std::unexpected(counted.error());
  return abi;
}

Result<uint32_t, KernelAbiError> element_count(const low::KernelRun& run) {
  // Starting from 1 makes an output without extents count as one element, while an extent of
  // length zero brings the product to 0.
  uint32_t count = 1;
  for (const ShardExtent& extent : run.output.extents) {
    // An extent ending before its start counts as an overflow, never as a wrapped length.
    const std::optional<uint32_t> length = extent.physical_length();
    const std::optional<uint32_t> product = length ? checked_mul(count, *length) : std::nullopt;
    if (!product)
      return std::unexpected(Error::ElementCountOverflow{});
    count = *product;
  }
  return count;
}

Result<uint32_t, KernelAbiError> output_byte_count(const low::KernelRun& run,
                                                   std::span<const low::LowShard> shards) {
  const low::LowShard* shard = shard_of(shards, run.output.shard);
  if (shard == nullptr)
    return std::unexpected(Error::RequirementMismatch{});
  const Result<uint32_t, Error> elements = element_count(run);
  if (!elements)
    return elements;
  const auto element_bytes = static_cast<uint32_t>(shard->tensor_type.format.precision.bytes());
  // A count that fits 32 bits can still overflow here: 2147483647 F32 elements need almost 8 GiB.
  const std::optional<uint32_t> bytes = checked_mul(*elements, element_bytes);
  if (!bytes)
    return std::unexpected(Error::ElementCountOverflow{});
  return *bytes;
}

Result<std::vector<uint32_t>, KernelAbiError> scalar_values(const low::KernelRun& run,
                                                            std::span<const low::LowShard> shards,
                                                            const KernelAbi& abi) {
  // Computed before the loop even if no argument asks for it, so an overflowing output fails the
  // call for an empty scalar list too.
  const Result<uint32_t, Error> elements = element_count(run);
  if (!elements)
    return std::unexpected(elements.error());
  std::vector<uint32_t> words;
  words.reserve(abi.scalar_arguments.size());
  for (const ScalarArgument& argument : abi.scalar_arguments) {
    const Result<uint32_t, Error> word = scalar_value(run, shards, argument.name, *elements);
    // The first failing word ends the call, so a caller never sees a shortened list.
    if (!word)
      return std::unexpected(word.error());
    words.push_back(*word);
  }
  return words;
}

}  // namespace vyx::codegen::kernel

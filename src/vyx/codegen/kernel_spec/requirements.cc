/*
 * Decides from a kernel spec and its operand formats alone whether a device kernel exists, and
 * whether that kernel can take a given element count. Availability gates the output size rules:
 * check_output_elements succeeds for a spec with no device kernel, so its success does not mean
 * the spec can run, and require_device_kernel has to be asked as well. The functions keep no state
 * and report a refusal as a KernelAbiError value.
 */
#include "vyx/codegen/kernel_spec/requirements.h"

#include "vyx/codegen/copy_geometry.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::kernel {

namespace {

using Error = KernelAbiError;

// The GELU kernel works on pairs of F16 elements.
constexpr uint32_t kGeluElementDivisor = 2;
// The reduction kernel works on 8 elements at a time, over two partial results or more.
constexpr uint32_t kReductionElementDivisor = 8;
constexpr uint16_t kReductionMinimumPartials = 2;

constexpr auto kImplemented = KernelAvailability::Implemented;
constexpr auto kRequired = KernelAvailability::Required;

KernelAvailability implemented_if(bool condition) {
  return condition ? kImplemented : kRequired;
}

// A count of 0 passes, since 0 leaves no remainder. `divisor` must not be 0.
Result<void, Error> divisible(std::string_view symbol, uint32_t count, uint32_t divisor) {
  if (count % divisor != 0)
    return std::unexpected(Error::UnsupportedElementCount{symbol, count, divisor});
  return {};
}

}  // namespace

KernelAvailability rearrangement_availability(const StorageOrder& from, const StorageOrder& to,
                                              const Precision& precision) {
  if (precision != Precision::F16)
    return kRequired;
  // One side has to be Linear and the other a matrix-unit order, so going from one matrix-unit
  // order to another satisfies neither test.
  const bool unpacking = to.kind() == StorageOrder::Kind::Linear &&
                         UnpackSource::from_order(from).has_value();
  const bool packing = from.kind() == StorageOrder::Kind::Linear &&
                       RearrangeTarget::from_order(to).has_value();
  return implemented_if(unpacking || packing);
}

KernelAvailability kernel_availability(const TileKernelSpec& spec,
                                       std::span<const TensorFormat> inputs,
                                       const TensorFormat& output) {
  using Spec = TileKernelSpec;
  if (const auto* gemm = spec.get_if<Spec::Gemm>()) {
    // Has to come before the general rule below, which would accept interleaved F32 because it
    // rules out F8E4M3 alone.
    if (gemm->weights == GemmWeightLoad::Interleaved && gemm->multiply != Precision::F16)
      return kRequired;
    // Compares the kind, not the whole value, because F8E4M3 carries a parameter and every
    // parameter is refused alike.
    return implemented_if(gemm->multiply.kind() != Precision::Kind::F8E4M3);
  }
  if (spec.is<Spec::Gelu>())
    return implemented_if(gelu_symbol(inputs, output).has_value());
  if (spec.is<Spec::ReductionSum>())
    return implemented_if(output.precision == Precision::F16);
  if (spec.is<Spec::Add>() || spec.is<Spec::Cast>())
    return kRequired;
  if (const auto* rearrange = spec.get_if<Spec::Rearrange>())
    return rearrangement_availability(rearrange->from.order, rearrange->to.order,
                                      output.precision);
  // Fill-zero and the attention stages.
  return kImplemented;
}

Result<void, KernelAbiError> require_device_kernel(const TileKernelSpec& spec,
                                                   std::span<const TensorFormat> inputs,
                                                   const TensorFormat& output) {
  if (kernel_availability(spec, inputs, output) != kImplemented)
    return std::unexpected(Error::Unavailable{spec});
  return {};
}

Result<void, KernelAbiError> check_output_elements(const TileKernelSpec& spec,
                                                   std::span<const TensorFormat> inputs,
                                                   const TensorFormat& output,
                                                   uint32_t elements) {
  // Also guards the dereference below: a Gelu gets past this line only when gelu_symbol has a
  // symbol for these same formats.
  if (kernel_availability(spec, inputs, output) != kImplemented)
    return {};
  if (spec.is<TileKernelSpec::Gelu>())
    return divisible(*gelu_symbol(inputs, output), elements, kGeluElementDivisor);
  if (const auto* reduction = spec.get_if<TileKernelSpec::ReductionSum>()) {
    // Fewer than two partials are refused whatever the count, with the count's own message.
    if (reduction->partials < kReductionMinimumPartials)
      return std::unexpected(
          Error::UnsupportedElementCount{kReductionSumSymbol, elements, kReductionElementDivisor});
    return divisible(kReductionSumSymbol, elements, kReductionElementDivisor);
  }
  if (spec.is<TileKernelSpec::FillZero>()) {
    const auto element_bytes = static_cast<uint32_t>(output.precision.bytes());
    // 2^30 F32 elements are 2^32 bytes; unchecked 32-bit arithmetic would wrap that to 0, which
    // passes as divisible by 8.
    const std::optional<uint32_t> bytes = checked_mul(elements, element_bytes);
    if (!bytes)
      return std::unexpected(Error::ElementCountOverflow{});
    return divisible(kFillZeroSymbol, *bytes, kFillZeroWordBytes);
  }
  return {};
}

Result<void, KernelAbiError> check_copied_elements(const Precision& precision,
                                                   uint32_t elements) {
  const uint64_t element_bytes = precision.bytes();
  if (element_bytes >= kNarrowestCopyWordBytes)
    return {};
  // Reached only by elements narrower than the copy word. For 1-byte elements the divisor is 2 / 1
  // = 2, so 33 elements are refused and 34 accepted.
  return divisible(kStaticCopyU16Symbol, elements,
                   kNarrowestCopyWordBytes / static_cast<uint32_t>(element_bytes));
}

std::optional<uint32_t> fill_zero_covered_bytes(uint32_t bytes) {
  return checked_align_up(bytes, kFillZeroWordBytes);
}

}  // namespace vyx::codegen::kernel

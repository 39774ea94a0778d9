/*
 * Runs tables of specs, formats and counts through the availability and size rules, and holds the
 * code that depends on those rules to the same answers: the calling convention, run validation,
 * build planning and the choice of a local copy kernel. Refusals are mostly compared as full
 * message text, so a changed symbol, divisor or wording fails here too. A rule changed in one
 * place alone shows up as a disagreement between two of these answers.
 */
#include "vyx/codegen/kernel_spec/requirements.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/copy_geometry.h"
#include "vyx/codegen/kernel/abi.h"
#include "vyx/codegen/kernel/build.h"
#include "vyx/codegen/kernel/kernel_test_support.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::kernel {
namespace {

using namespace test_support;
using Spec = TileKernelSpec;

const TensorFormat kRequirementF8{Precision::F8E4M3(0), Layout::row_sharded(1)};

// This layout and the native one below are both single-tile and differ in storage order alone, so
// a rearrangement built from them changes nothing but the order.
Layout linear_layout() {
  return single_tile_layout(StorageOrder::Linear);
}

Layout native_layout(NativeKernelOrder order) {
  return single_tile_layout(StorageOrder::Native(order));
}

// Many rows differ from a neighbour in one property, such as precision or storage order, so a
// failing row points at the condition that decided it.
TEST(KernelAvailability, OnlyFamiliesWithADeviceKernelAreImplemented) {
  struct Case {
    Spec spec;
    std::vector<TensorFormat> inputs;
    TensorFormat output;
    KernelAvailability expected;
  };
  constexpr auto kImplemented = KernelAvailability::Implemented;
  constexpr auto kRequired = KernelAvailability::Required;
  const Spec::Gemm f16_product{.multiply = Precision::F16};
  const Spec::Gemm f8_product{.multiply = Precision::F8E4M3(0)};
  // F32 products have a device kernel otherwise, so the interleaved weights alone make this one
  // Required.
  const Spec::Gemm f32_interleaved{.multiply = Precision::F32,
                                   .weights = GemmWeightLoad::Interleaved};
  const TensorFormat linear_f16{Precision::F16, linear_layout()};
  const TensorFormat left_f16{Precision::F16, native_layout(NativeKernelOrder::Left)};
  // The F32 pair repeats the packing row with orders that are accepted in F16, leaving precision
  // as the only ground for refusal.
  const TensorFormat linear_f32{Precision::F32, linear_layout()};
  const TensorFormat left_f32{Precision::F32, native_layout(NativeKernelOrder::Left)};
  const Spec::Rearrange pack{.from = linear_layout(), .to = native_layout(NativeKernelOrder::Left)};
  // Its row passes a Left-ordered input although the spec says Output. kernel_availability takes
  // both orders from the spec and the precision from the output, so the input format does not
  // affect its answer.
  const Spec::Rearrange unpack{.from = native_layout(NativeKernelOrder::Output), .to = linear_layout()};
  // Linear on both sides: with no matrix-unit order involved, this is neither a packing nor an
  // unpacking, even in F16.
  const Spec::Rearrange retile{.from = linear_layout(), .to = linear_layout()};
  const Case cases[] = {
      {Spec::FillZero{}, {}, kHandF16, kImplemented},
      {f16_product, {kHandF16, kHandF16}, kHandF16, kImplemented},
      {f8_product, {kRequirementF8, kRequirementF8}, kHandF16, kRequired},
      {f32_interleaved, {kHandF32, kHandF32}, kHandF32, kRequired},
      {Spec::Gelu{}, {kHandF16}, kHandF16, kImplemented},
      {Spec::Gelu{}, {kHandF32}, kHandF32, kRequired},
      {Spec::Gelu{}, {kHandF16}, linear_f16, kRequired},
      {Spec::ReductionSum{2}, {kHandF16, kHandF16}, kHandF16, kImplemented},
      {Spec::ReductionSum{2}, {kHandF32, kHandF32}, kHandF32, kRequired},
      {Spec::Add{}, {kHandF16, kHandF16}, kHandF16, kRequired},
      {Spec::Cast{Precision::F32, Precision::F16}, {kHandF32}, kHandF16, kRequired},
      {Spec::AttentionSoftmax{}, {kHandF16}, kHandF32, kImplemented},
      {pack, {linear_f16}, left_f16, kImplemented},
      {unpack, {left_f16}, linear_f16, kImplemented},
      {pack, {linear_f32}, left_f32, kRequired},
      {retile, {linear_f16}, linear_f16, kRequired},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernel_availability(c.spec, c.inputs, c.output), c.expected) << debug_text(c.spec);
    // The calling convention and the refusal planning reports say the same.
    const auto abi = tile_kernel_abi(c.spec, c.inputs, c.output);
    // tile_kernel_abi may return an error instead of a convention; such a row is still checked by
    // the other two comparisons.
    if (abi.has_value()) {
      EXPECT_EQ(abi->availability, c.expected) << debug_text(c.spec);
    }
    const auto required = require_device_kernel(c.spec, c.inputs, c.output);
    EXPECT_EQ(required.has_value(), c.expected == kImplemented) << debug_text(c.spec);
    if (!required.has_value()) {
      EXPECT_EQ(required.error(), KernelAbiError(KernelAbiError::Unavailable{c.spec}));
    }
  }
}

// Each row goes through the rule itself and then through validate_kernel_run, and both must give
// the same text, with an empty string standing for acceptance.
TEST(KernelOutputElements, EachKernelSplitsTheCountsItIsBuiltFor) {
  struct Case {
    std::string name;
    Spec spec;
    std::vector<TensorFormat> inputs;
    TensorFormat output;
    uint32_t elements = 0;
    // The refusal's message; empty when the count is accepted.
    std::string refusal;
  };
  // Fill rows give elements, but their messages count bytes: 78 F16 elements are 156 bytes, which
  // leaves 4 over after whole 8-byte words, while 80 elements are 160 bytes and fit. The overflow
  // row is 2^30 elements of 4 bytes, one byte more than 32 bits can hold. The single-partial row
  // uses 16 elements, a multiple of 8, so only the number of partials can be what refuses it.
  const Case cases[] = {
      {"gelu pairs", Spec::Gelu{}, {kHandF16}, kHandF16, 4, ""},
      {"odd gelu", Spec::Gelu{}, {kHandF16}, kHandF16, 3,
       "kernel vyx_stack_gelu_tanh_approx_f16 requires an element count divisible by 2, got 3"},
      {"a gelu without a device kernel has no size rule", Spec::Gelu{}, {kHandF32}, kHandF32, 3,
       ""},
      {"reduction blocks", Spec::ReductionSum{2}, {kHandF16, kHandF16}, kHandF16, 16, ""},
      {"part of a reduction block", Spec::ReductionSum{3}, {kHandF16, kHandF16}, kHandF16, 12,
       "kernel vyx_stack_reduce_sum_f16 requires an element count divisible by 8, got 12"},
      {"a single partial", Spec::ReductionSum{1}, {kHandF16, kHandF16}, kHandF16, 16,
       "kernel vyx_stack_reduce_sum_f16 requires an element count divisible by 8, got 16"},
      {"fill of whole words", Spec::FillZero{}, {}, kHandF16, 80, ""},
      {"fill of 156 bytes", Spec::FillZero{}, {}, kHandF16, 78,
       "kernel vyx_stack_fill_zero_u64 requires an element count divisible by 8, got 156"},
      {"fill of 92 bytes", Spec::FillZero{}, {}, kHandF32, 23,
       "kernel vyx_stack_fill_zero_u64 requires an element count divisible by 8, got 92"},
      {"fill past 32 bits", Spec::FillZero{}, {}, kHandF32, 1U << 30,
       "kernel element count overflowed"},
      {"products have no count rule", Spec::Gemm{.multiply = Precision::F16},
       {kHandF16, kHandF16}, kHandF16, 3, ""},
  };
  for (const Case& c : cases) {
    const auto checked = check_output_elements(c.spec, c.inputs, c.output, c.elements);
    EXPECT_EQ(checked.has_value() ? "" : checked.error().message(), c.refusal) << c.name;
    // Run validation enforces the very same rule.
    HandProgram hand;
    // A fresh program for each row keeps the shards of earlier rows out; the run has to be
    // validated against the shards of the program that made it.
    const low::KernelRun run = hand.run(c.spec, c.inputs, c.output, flat_region(c.elements));
    const auto validated = validate_kernel_run(run, hand.program.shards);
    EXPECT_EQ(validated.has_value() ? "" : validated.error().message(), c.refusal) << c.name;
  }
}

TEST(KernelBuildPlanRefusals, AKernelWithoutADeviceImplementationIsUnavailableWhateverItsCount) {
  // Before, the missing F32 GELU was blamed for its element count.
  HandProgram hand;
  // Three is odd on purpose: were the pair rule applied before availability, the plan would fail
  // with a divisibility message instead.
  hand.add(Spec::Gelu{}, {kHandF32}, kHandF32, 3);
  const auto plan = KernelBuildPlan::from_program(hand.program);
  EXPECT_EQ(failure_message(plan), "kernel Gelu has no device implementation");
}

TEST(FillZeroCoveredBytes, RoundsUpToWholeWords) {
  EXPECT_EQ(fill_zero_covered_bytes(0), 0u);
  EXPECT_EQ(fill_zero_covered_bytes(4), 8u);
  EXPECT_EQ(fill_zero_covered_bytes(12), 16u);
  EXPECT_EQ(fill_zero_covered_bytes(92), 96u);
  EXPECT_EQ(fill_zero_covered_bytes(156), 160u);
  EXPECT_EQ(fill_zero_covered_bytes(160), 160u);
  // Rounding 2^32 - 1 up to a multiple of 8 gives 2^32, which no longer fits.
  EXPECT_EQ(fill_zero_covered_bytes(std::numeric_limits<uint32_t>::max()), std::nullopt);
  // Ties the rounding to the size rule: 92 bytes are covered by 96, which is 48 F16 elements, and
  // a fill of 48 elements must be accepted. The halving turns bytes into 2-byte elements.
  for (const uint32_t bytes : {4u, 12u, 92u, 156u}) {
    const uint32_t covered = *fill_zero_covered_bytes(bytes);
    EXPECT_TRUE(check_output_elements(Spec::FillZero{}, {}, kHandF16, covered / 2).has_value())
        << bytes;
  }
}

// Planning refuses exactly the counts of elements that no copy kernel takes, as a run's length
// or as the offset it starts at (a run of two elements there).
TEST(CopiedElements, ACountIsRefusedExactlyWhenNoCopyKernelTakesItsBytes) {
  // Odd and even counts are mixed because only 1-byte elements can be refused: 33 of them are 33
  // bytes, while 33 F16 elements are 66 bytes and always make whole 2-byte words.
  for (const Precision precision : {Precision::F8E4M3(0), Precision::F16, Precision::F32}) {
    const auto element_bytes = static_cast<uint32_t>(precision.bytes());
    for (const uint32_t elements : {1u, 2u, 3u, 5u, 6u, 33u, 48u}) {
      SCOPED_TRACE(fmt::format("{} elements of {}", elements, debug_text(precision)));
      const bool accepted = check_copied_elements(precision, elements).has_value();
      const uint32_t bytes = elements * element_bytes;
      // Here the count is the length of a copy that starts at offset 0. The next check makes it
      // the offset and fixes the length at two elements, which is an even number of bytes in each
      // precision, so only the offset can cause a refusal.
      EXPECT_EQ(accepted, local_copy_kernel(CopyGeometry{0, 0, bytes, {}}).has_value());
      EXPECT_EQ(accepted,
                local_copy_kernel(CopyGeometry{bytes, 0, 2 * element_bytes, {}}).has_value());
    }
  }
  // Uses a different F8E4M3 parameter from the loop above; the rule reads only the element's byte
  // width, so the parameter makes no difference.
  EXPECT_EQ(check_copied_elements(Precision::F8E4M3(3), 33).error().message(),
            "kernel vyx_stack_static_copy_u16 requires an element count divisible by 2, got 33");
}

}  // namespace
}  // namespace vyx::codegen::kernel

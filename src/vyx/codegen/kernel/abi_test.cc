/*
 * Checks the calling conventions, the validation of runs and the scalar words by comparing them
 * with expected values written out by hand. The convention tests call tile_kernel_abi with bare
 * specs and formats. The later tests build runs with a HandProgram, whose shard list has to
 * accompany each run because operands refer to shards by id. From there they follow the path of a
 * real call, validation first and scalar_values second, or leave that path on purpose to reach a
 * single check.
 */
#include "vyx/codegen/kernel/abi.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/kernel/kernel_test_support.h"

namespace vyx::codegen::kernel {
namespace {

using Spec = TileKernelSpec;
using test_support::failed_with;
using test_support::failure_message;
using test_support::failure_of;
using test_support::flat_region;
using test_support::HandProgram;
using test_support::kHandF16;
using test_support::kHandF32;
using test_support::single_tile_layout;

// Varies the two GEMM fields that tile_kernel_abi itself reads, the multiply precision and the
// weight loading, and holds the others fixed.
Spec abi_gemm(Precision multiply, GemmWeightLoad weights) {
  return Spec::Gemm{.multiply = multiply,
                    .accumulate = AccumulationPrecision::F32,
                    .mode = GemmKernelMode::Accumulate,
                    .weights = weights,
                    .inner_block = 64,
                    .output_columns = 64,
                    .rows = 8};
}

// Fixes the element type for the nested brace lists in the case table below.
std::vector<ScalarArgument> scalars(std::initializer_list<ScalarArgument> list) {
  return list;
}

// ---------------------------------------------------------------------------------------------
// Conventions

TEST(KernelAbiConventions, FamiliesChooseSymbolsAvailabilityAndRegisters) {
  struct Case {
    std::string label;
    Spec spec;
    std::vector<TensorFormat> inputs;
    TensorFormat output;
    std::optional<KernelAbi> expected;  // none: RequirementMismatch
  };
  // Fills in output register 2 and return register 10 for every case, so the equality check below
  // covers these two defaults as well.
  const auto abi = [](KernelSymbols symbols, KernelAvailability availability,
                      std::vector<uint8_t> inputs, std::vector<ScalarArgument> scalar_list) {
    return KernelAbi{std::move(symbols), availability,           2,
                     std::move(inputs),  std::move(scalar_list), 10};
  };
  // Shared by the F16, F32 and interleaved F16 cases: without a scale exponent the GEMM
  // conventions are identical.
  const auto planned_gemm =
      abi(KernelSymbols::Planned{}, KernelAvailability::Implemented, {3, 4}, {});
  // Has the precision of kHandF16 but another layout, so the GELU case using it fails to find a
  // symbol because of the layout alone.
  const TensorFormat f16_other_layout{Precision::F16, Layout::row_sharded(2)};
  // Scalar registers start right after the inputs, which is why element_count sits in 4 for GELU
  // with one input but in 6 for the reduction, behind two inputs and num_partials. Fill-zero has
  // no inputs, so its words start at 3. Cases marked Required still expect a complete convention;
  // only the F32 interleaved GEMM and the reduction to F32 expect an error.
  const std::vector<Case> cases = {
      {"gemm f16",
       abi_gemm(Precision::F16, GemmWeightLoad::Standard),
       {kHandF16, kHandF16},
       kHandF32,
       planned_gemm},
      {"gemm f32",
       abi_gemm(Precision::F32, GemmWeightLoad::Standard),
       {kHandF32, kHandF32},
       kHandF32,
       planned_gemm},
      {"gemm f16 interleaved",
       abi_gemm(Precision::F16, GemmWeightLoad::Interleaved),
       {kHandF16, kHandF16},
       kHandF16,
       planned_gemm},
      {"gemm f32 interleaved",
       abi_gemm(Precision::F32, GemmWeightLoad::Interleaved),
       {kHandF32, kHandF32},
       kHandF32,
       std::nullopt},
      {"gemm f8",
       abi_gemm(Precision::F8E4M3(2), GemmWeightLoad::Standard),
       {kHandF16, kHandF16},
       kHandF16,
       abi(KernelSymbols::Planned{}, KernelAvailability::Required, {3, 4},
           scalars({{5, "scale_exponent"}}))},
      {"gelu",
       Spec::Gelu{},
       {kHandF16},
       kHandF16,
       abi(KernelSymbols::Exact{"vyx_stack_gelu_tanh_approx_f16"}, KernelAvailability::Implemented,
           {3}, scalars({{4, "element_count"}}))},
      {"gelu across layouts",
       Spec::Gelu{},
       {kHandF16},
       f16_other_layout,
       abi(KernelSymbols::Exact{"vyx_stack_unsupported_gelu"}, KernelAvailability::Required, {3},
           scalars({{4, "element_count"}}))},
      {"reduction f32", Spec::ReductionSum{2}, {kHandF16, kHandF16}, kHandF32, std::nullopt},
      {"reduction f16",
       Spec::ReductionSum{2},
       {kHandF16, kHandF16},
       kHandF16,
       abi(KernelSymbols::Exact{"vyx_stack_reduce_sum_f16"}, KernelAvailability::Implemented,
           {3, 4}, scalars({{5, "num_partials"}, {6, "element_count"}}))},
      {"fill zero",
       Spec::FillZero{},
       {},
       kHandF32,
       abi(KernelSymbols::Exact{"vyx_stack_fill_zero_u64"}, KernelAvailability::Implemented, {},
           scalars({{3, "words_per_worker"}, {4, "remainder_workers"}}))},
      {"add",
       Spec::Add{},
       {kHandF32, kHandF32},
       kHandF32,
       abi(KernelSymbols::Exact{"vyx_stack_add_f32"}, KernelAvailability::Required, {3, 4},
           scalars({{5, "element_count"},
                    {6, "left_broadcast_stride"},
                    {7, "right_broadcast_stride"}}))},
      {"merge",
       Spec::AttentionMerge{},
       {kHandF16, kHandF16},
       kHandF16,
       abi(KernelSymbols::Planned{}, KernelAvailability::Implemented, {3, 4},
           scalars({{5, "initial_block"}, {6, "final_block"}}))},
      {"cast",
       Spec::Cast{Precision::F16, Precision::F32},
       {kHandF16},
       kHandF32,
       abi(KernelSymbols::Exact{"vyx_stack_cast_f16_f32"}, KernelAvailability::Required, {3},
           scalars({{4, "element_count"}}))},
  };
  for (const Case& c : cases) {
    const auto result = tile_kernel_abi(c.spec, c.inputs, c.output);
    if (c.expected) {
      // ASSERT leaves the whole test at the first failure, since the next line dereferences the
      // result. Later cases are then not run.
      ASSERT_TRUE(result.has_value()) << c.label;
      EXPECT_EQ(*result, *c.expected) << c.label << ": " << debug_text(*result);
    } else {
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_TRUE(failed_with<KernelAbiError::RequirementMismatch>(result)) << c.label;
    }
  }
}

TEST(KernelAbiConventions, RearrangementsTakeTheUnpackTheRowMajorOrTheMissingPath) {
  // Only the two storage orders vary. Logical and physical sizes are equal, so no padding is
  // involved.
  const auto rearrange = [](StorageOrder from, StorageOrder to) {
    return Spec::Rearrange{.from = single_tile_layout(std::move(from)),
                           .to = single_tile_layout(std::move(to)),
                           .matrices = 1,
                           .logical_rows = 64,
                           .physical_rows = 64,
                           .logical_columns = 16,
                           .physical_columns = 16};
  };
  // Three routes through rearrange_convention: out of a native order into Linear, out of Linear
  // into a native order, and a source order that has no kernel even though the target is Linear.
  const Spec unpack =
      rearrange(StorageOrder::Native(NativeKernelOrder::Output), StorageOrder::Linear);
  const Spec pack =
      rearrange(StorageOrder::Linear, StorageOrder::Native(NativeKernelOrder::TransposedRight));
  const Spec missing =
      rearrange(StorageOrder::Native(NativeKernelOrder::Left), StorageOrder::Linear);

  const auto unpacked = tile_kernel_abi(unpack, std::vector{kHandF16}, kHandF16);
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_TRUE(unpacked->symbols.is_planned());
  // The single input takes register 3, so the first scalar is in 4. Only the unpacking list begins
  // with matrices, which shows the branch taken.
  EXPECT_EQ(unpacked->scalar_arguments.front(), (ScalarArgument{4, "matrices"}));
  const auto packed = tile_kernel_abi(pack, std::vector{kHandF16}, kHandF16);
  ASSERT_TRUE(packed.has_value());
  // Index 2 of the packing list, hence register 4 + 2 = 6. The unpacking list has physical_rows at
  // this place.
  EXPECT_EQ(packed->scalar_arguments[2], (ScalarArgument{6, "target_order"}));
  // An F32 output has no rearrangement kernel.
  const auto f32_pack = tile_kernel_abi(pack, std::vector{kHandF32}, kHandF32);
  ASSERT_TRUE(f32_pack.has_value());
  // The pack spec is the same as above, so the change in availability comes from the formats
  // alone.
  EXPECT_EQ(f32_pack->availability, KernelAvailability::Required);
  const auto none = tile_kernel_abi(missing, std::vector{kHandF16}, kHandF16);
  ASSERT_TRUE(none.has_value());
  // A planned symbol would not compare equal here: the missing path names a fixed symbol and lists
  // no scalars.
  EXPECT_EQ(none->symbols, KernelSymbols(KernelSymbols::Exact{"vyx_stack_rearrange"}));
  EXPECT_EQ(none->availability, KernelAvailability::Required);
  EXPECT_TRUE(none->scalar_arguments.empty());
}

// ---------------------------------------------------------------------------------------------
// Validation and scalar words

TEST(KernelRunValidation, FillZeroSplitsWholeWordsOverSixWorkers) {
  struct Case {
    uint32_t f16_elements;
    std::vector<uint32_t> words;  // empty: refused
  };
  // 96, 104, 40 and 44 bytes.
  const std::vector<Case> cases = {{48, {2, 0}}, {52, {2, 1}}, {20, {0, 5}}, {22, {}}};
  for (const Case& c : cases) {
    // Each case gets a fresh program, so no shards carry over from the case before.
    HandProgram hand;
    const low::KernelRun run =
        hand.run(Spec::FillZero{}, {}, kHandF16, flat_region(c.f16_elements));
    const auto abi = validate_kernel_run(run, hand.program.shards);
    if (c.words.empty()) {
      ASSERT_FALSE(abi.has_value());
      // The number in the message is in bytes: 22 F16 elements are 44 bytes, which leaves 4 after
      // five 8-byte words.
      EXPECT_EQ(failure_message(abi),
                "kernel vyx_stack_fill_zero_u64 requires an element count divisible by 8, got 44");
      continue;
    }
    ASSERT_TRUE(abi.has_value()) << c.f16_elements;
    // Worked through for 52 elements: 104 bytes are 13 words, 2 for each of six workers and 1 left
    // over. With 20 elements there are 5 words, fewer than workers, so the per-worker share is 0
    // and five workers take one word each.
    EXPECT_EQ(scalar_values(run, hand.program.shards, *abi), c.words) << c.f16_elements;
  }
}

TEST(KernelRunValidation, GeluAndReductionNeedDivisibleCounts) {
  HandProgram hand;
  // Seven elements miss the GELU kernel's divisor of 2; the error carries the symbol, the count
  // and the divisor.
  const low::KernelRun gelu = hand.run(Spec::Gelu{}, {kHandF16}, kHandF16, flat_region(7));
  EXPECT_EQ(failure_of(validate_kernel_run(gelu, hand.program.shards)),
            KernelAbiError(
                KernelAbiError::UnsupportedElementCount{"vyx_stack_gelu_tanh_approx_f16", 7, 2}));

  // Sixteen is a multiple of 8 and passes with three partials below, so the refusal here is due to
  // the single partial, though it is reported as an element count error.
  const low::KernelRun single =
      hand.run(Spec::ReductionSum{1}, {kHandF16, kHandF16}, kHandF16, flat_region(16));
  EXPECT_EQ(
      failure_of(validate_kernel_run(single, hand.program.shards)),
      KernelAbiError(KernelAbiError::UnsupportedElementCount{"vyx_stack_reduce_sum_f16", 16, 8}));
  const low::KernelRun three =
      hand.run(Spec::ReductionSum{3}, {kHandF16, kHandF16}, kHandF16, flat_region(16));
  const auto abi = validate_kernel_run(three, hand.program.shards);
  ASSERT_TRUE(abi.has_value());
  // Three partials give the word 2, followed by the element count, in the order of the
  // convention's scalar list.
  EXPECT_EQ(scalar_values(three, hand.program.shards, *abi), (std::vector<uint32_t>{2, 16}));
  // Same spec as the accepted run, but 12 is not a multiple of 8.
  const low::KernelRun uneven =
      hand.run(Spec::ReductionSum{3}, {kHandF16, kHandF16}, kHandF16, flat_region(12));
  EXPECT_FALSE(validate_kernel_run(uneven, hand.program.shards).has_value());
}

TEST(KernelRunValidation, OperandsAreCheckedBeforeTheConvention) {
  HandProgram hand;
  // A reduction with an F32 output has no convention, yet the operand faults come first.
  low::KernelRun run =
      hand.run(Spec::ReductionSum{2}, {kHandF16, kHandF16}, kHandF32, flat_region(16));
  // The unchanged run gets as far as the convention and fails there. The altered copies below have
  // to report their operand fault instead, which proves the order of the checks.
  EXPECT_TRUE(failed_with<KernelAbiError::RequirementMismatch>(
      validate_kernel_run(run, hand.program.shards)));

  low::KernelRun fragmented = run;
  // A second view of the same shard is enough: the rule counts views and does not ask whether they
  // are equal.
  fragmented.inputs[1].views.push_back(fragmented.inputs[1].views.front());
  EXPECT_EQ(failure_of(validate_kernel_run(fragmented, hand.program.shards)),
            KernelAbiError(KernelAbiError::FragmentedOperand{1}));
  low::KernelRun empty_operand = run;
  // An operand without views takes the same error as a split one, and the reported index now is 0.
  empty_operand.inputs[0].views.clear();
  EXPECT_EQ(failure_of(validate_kernel_run(empty_operand, hand.program.shards)),
            KernelAbiError(KernelAbiError::FragmentedOperand{0}));

  // Shard ids past the list are refused, never read.
  low::KernelRun unknown_input = run;
  unknown_input.inputs[0].views[0].shard = low::LowShardId{1000};
  EXPECT_TRUE(failed_with<KernelAbiError::RequirementMismatch>(
      validate_kernel_run(unknown_input, hand.program.shards)));
  // Switches to GELU, which has a convention for these formats, so the mismatch stems from the
  // output shard id and not from the spec.
  low::KernelRun unknown_output = hand.run(Spec::Gelu{}, {kHandF16}, kHandF16, flat_region(8));
  unknown_output.output.shard = low::LowShardId{1000};
  EXPECT_TRUE(failed_with<KernelAbiError::RequirementMismatch>(
      validate_kernel_run(unknown_output, hand.program.shards)));
  // output_byte_count looks the shard up itself and must refuse the id without a prior validation.
  EXPECT_TRUE(failed_with<KernelAbiError::RequirementMismatch>(
      output_byte_count(unknown_output, hand.program.shards)));
}

TEST(KernelRunValidation, ArityIsCheckedAndAvailabilityIsNot) {
  HandProgram hand;
  // The convention is built without trouble from three formats, as the GEMM branch does not count
  // them. The arity check afterwards compares 3 operands with 2 input registers.
  const low::KernelRun three = hand.run(abi_gemm(Precision::F16, GemmWeightLoad::Standard),
                                        {kHandF16, kHandF16, kHandF16}, kHandF32, flat_region(16));
  EXPECT_EQ(failure_message(validate_kernel_run(three, hand.program.shards)),
            "kernel run has 3 pointer operands, ABI requires 2");

  // An addition has no device implementation, but it is refused where it is called.
  const low::KernelRun add = hand.run(Spec::Add{}, {kHandF16, kHandF16}, kHandF16, flat_region(6));
  // Six elements would break the reduction's multiple of 8, but no size rule applies to an
  // addition, so the run validates.
  const auto abi = validate_kernel_run(add, hand.program.shards);
  ASSERT_TRUE(abi.has_value());
  EXPECT_EQ(abi->availability, KernelAvailability::Required);
}

TEST(KernelRunValidation, ElementCountsUsePhysicalExtentsAndNeverWrap) {
  struct Case {
    TensorRegion region;
    std::optional<uint32_t> count;  // none: ElementCountOverflow
  };
  // The length of an extent is its last number minus its second, so the first case counts 8 * 4 =
  // 32 and ignores the smaller logical ends 5 and 3. An empty region is the empty product 1, and a
  // zero-length extent gives 0. The product 65536 * 65536 is 2^32, one more than a uint32_t can
  // hold.
  const std::vector<Case> cases = {
      {TensorRegion{{0, 0, 5, 8}, {1, 0, 3, 4}}, 32},
      {TensorRegion{}, 1},
      {TensorRegion{{0, 2, 2, 2}}, 0},
      {TensorRegion{{0, 0, 65536, 65536}, {1, 0, 65536, 65536}}, std::nullopt},
      // An extent that ends before it starts.
      {TensorRegion{{0, 5, 3, 3}}, std::nullopt},
  };
  HandProgram hand;
  for (const Case& c : cases) {
    const low::KernelRun run = hand.run(Spec::Gelu{}, {kHandF16}, kHandF16, c.region);
    const auto count = element_count(run);
    if (c.count) {
      EXPECT_EQ(count, *c.count) << debug_text(c.region);
    } else {
      // The streamed *count is evaluated only if the assertion fails, which is exactly when a
      // value exists.
      ASSERT_FALSE(count.has_value()) << debug_text(c.region) << " counted " << *count;
      EXPECT_TRUE(failed_with<KernelAbiError::ElementCountOverflow>(count));
    }
  }
  // Bytes past 32 bits overflow as well.
  const low::KernelRun wide = hand.run(Spec::FillZero{}, {}, kHandF32, flat_region(UINT32_MAX / 2));
  // The element count, 2147483647, fits 32 bits by itself; multiplying by the 4 bytes of F32 is
  // what overflows.
  EXPECT_TRUE(failed_with<KernelAbiError::ElementCountOverflow>(
      output_byte_count(wide, hand.program.shards)));
}

TEST(KernelScalarWords, WordsFollowTheirNamesAndFamilies) {
  HandProgram hand;
  // A negative exponent is needed to tell sign extension from zero extension.
  const low::KernelRun f8 = hand.run(abi_gemm(Precision::F8E4M3(-3), GemmWeightLoad::Standard),
                                     {kHandF16, kHandF16}, kHandF16, flat_region(8));
  const auto f8_abi = tile_kernel_abi(f8.kernel(), std::vector{kHandF16, kHandF16}, kHandF16);
  ASSERT_TRUE(f8_abi.has_value());
  // The exponent -3 as a 32-bit two's complement word is 2^32 - 3, or 0xFFFFFFFD.
  EXPECT_EQ(scalar_values(f8, hand.program.shards, *f8_abi), (std::vector<uint32_t>{0xFFFFFFFDU}));

  // The two flags differ, so swapped words would be noticed.
  const low::KernelRun merge = hand.run(Spec::AttentionMerge{.initial = false, .final_block = true},
                                        {kHandF16, kHandF16}, kHandF16, flat_region(8));
  const auto merge_abi = validate_kernel_run(merge, hand.program.shards);
  ASSERT_TRUE(merge_abi.has_value());
  EXPECT_EQ(scalar_values(merge, hand.program.shards, *merge_abi), (std::vector<uint32_t>{0, 1}));

  // A name that does not belong to the run's family, or no name at all, is a mismatch.
  const low::KernelRun fill = hand.run(Spec::FillZero{}, {}, kHandF16, flat_region(8));
  for (const std::string_view name :
       {"num_partials", "scale_exponent", "target_order", "left_broadcast_stride", "unknown"}) {
    // Writing the convention by hand goes around tile_kernel_abi, which would not list these names
    // for a fill-zero run, and so reaches the checks inside scalar_values.
    KernelAbi abi;
    abi.scalar_arguments = {{3, name}};
    EXPECT_TRUE(failed_with<KernelAbiError::RequirementMismatch>(
        scalar_values(fill, hand.program.shards, abi)))
        << name;
  }
  // Zero partials minus one would wrap to 0xFFFFFFFF, so the word has to be refused. The
  // convention is handwritten again because validation would not let this spec through.
  const low::KernelRun no_partials =
      hand.run(Spec::ReductionSum{0}, {kHandF16, kHandF16}, kHandF16, flat_region(8));
  KernelAbi partials_abi;
  partials_abi.scalar_arguments = {{5, "num_partials"}};
  EXPECT_TRUE(failed_with<KernelAbiError::RequirementMismatch>(
      scalar_values(no_partials, hand.program.shards, partials_abi)));

  // The element count fails the call whatever scalars are listed.
  low::KernelRun reversed = fill;
  reversed.output.extents = TensorRegion{{0, 4, 1, 1}};
  // A default KernelAbi lists no scalars, so the error can only come from the element count taken
  // before the loop.
  EXPECT_TRUE(failed_with<KernelAbiError::ElementCountOverflow>(
      scalar_values(reversed, hand.program.shards, KernelAbi{})));
}

}  // namespace
}  // namespace vyx::codegen::kernel

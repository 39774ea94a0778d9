/*
 * Checks how kernel specs become linker symbols, how specs order and compare, and what text specs
 * and ABI errors print. Small builders fill in the fields a test does not care about, and most
 * tests walk a table of cases and compare each result with a literal. Symbol strings are spelled
 * out in full rather than rebuilt from parts, so a change in naming shows up as a failed
 * comparison. Refusals are checked as values too, either an empty optional or a KernelAbiError.
 * The tests share no mutable state and can run in any order.
 */
#include "vyx/codegen/kernel_spec/spec.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::codegen::kernel {
namespace {

using Spec = TileKernelSpec;

// The tiling is replicated and the memory class is Standard, so two layouts built here with the
// same tile count differ in nothing but their storage order. That keeps the rearrangement cases
// about orders and sizes.
Layout layout_in(StorageOrder order, uint16_t tile_count = 1) {
  return Layout{.order = std::move(order),
                .tiling = TensorTiling::replicated(tile_count),
                .memory_class = MemoryClass::Standard};
}

const StorageOrder kLinear = StorageOrder::Linear;
StorageOrder native(NativeKernelOrder order) {
  return StorageOrder::Native(order);
}

// The fixed inner block of 64 and the 128 output columns are where the k64_c128 part of the
// expected GEMM symbols comes from. Changing either here means changing those literals as well.
Spec::Gemm gemm(Precision multiply, GemmKernelMode mode, GemmWeightLoad weights, uint32_t rows,
                AccumulationPrecision accumulate = AccumulationPrecision::F32) {
  return Spec::Gemm{.multiply = multiply,
                    .accumulate = accumulate,
                    .mode = mode,
                    .weights = weights,
                    .inner_block = 64,
                    .output_columns = 128,
                    .rows = rows};
}

// Each logical size comes before its physical size, rows before columns. All of them are uint32_t,
// so swapped arguments still compile and show up only as a wrong symbol such as p30_r64. The
// matrix count defaults to 3, a number that appears in none of the expected symbols.
Spec::Rearrange rearrange(StorageOrder from, StorageOrder to, uint32_t logical_rows,
                          uint32_t physical_rows, uint32_t logical_columns,
                          uint32_t physical_columns, uint32_t matrices = 3) {
  return Spec::Rearrange{.from = layout_in(std::move(from)),
                         .to = layout_in(std::move(to)),
                         .matrices = matrices,
                         .logical_rows = logical_rows,
                         .physical_rows = physical_rows,
                         .logical_columns = logical_columns,
                         .physical_columns = physical_columns};
}

// ---------------------------------------------------------------------------------------------
// Fixed symbols

TEST(KernelSymbolNames, CastsChooseByPrecisionKindOnly) {
  struct Case {
    Precision from;
    Precision to;
    std::string_view expected;
  };
  // The rows cover the nine ordered pairs of the three precision kinds. Scale exponents vary on
  // purpose: F8E4M3(3) to F8E4M3(-2) must still give the identity cast, because the symbol depends
  // on the kinds and not on the exponents.
  const std::vector<Case> cases = {
      {Precision::F8E4M3(3), Precision::F8E4M3(-2), "vyx_stack_cast_identity"},
      {Precision::F16, Precision::F16, "vyx_stack_cast_identity"},
      {Precision::F32, Precision::F32, "vyx_stack_cast_identity"},
      {Precision::F8E4M3(1), Precision::F16, "vyx_stack_cast_f8_f16"},
      {Precision::F8E4M3(-4), Precision::F32, "vyx_stack_cast_f8_f32"},
      {Precision::F16, Precision::F8E4M3(0), "vyx_stack_cast_f16_f8"},
      {Precision::F16, Precision::F32, "vyx_stack_cast_f16_f32"},
      {Precision::F32, Precision::F8E4M3(7), "vyx_stack_cast_f32_f8"},
      {Precision::F32, Precision::F16, "vyx_stack_cast_f32_f16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cast_symbol(c.from, c.to), c.expected) << fmt::format("{} -> {}", c.from, c.to);
  }
}

TEST(KernelSymbolNames, GeluNeedsOneF16InputInTheOutputLayout) {
  const TensorFormat f16_rows{Precision::F16, Layout::row_sharded(4)};
  // Same precision and sharded axis as f16_rows, but spread over 2 tiles instead of 4, so
  // comparing the two isolates the tiling part of the layout check.
  const TensorFormat f16_rows_on_two{Precision::F16, Layout::row_sharded(2)};
  const TensorFormat f32_rows{Precision::F32, Layout::row_sharded(4)};

  const std::vector<TensorFormat> one{f16_rows};
  EXPECT_EQ(gelu_symbol(one, f16_rows), "vyx_stack_gelu_tanh_approx_f16");

  struct Case {
    std::string name;
    std::vector<TensorFormat> inputs;
    TensorFormat output;
  };
  // Each row breaks one condition of the accepted call above: the number of inputs, the precision
  // on either side, or the equality of the layouts. A refusal is an empty optional, not an error
  // value.
  const std::vector<Case> refused = {
      {"no input", {}, f16_rows},
      {"two inputs", {f16_rows, f16_rows}, f16_rows},
      {"F32 output", {f16_rows}, f32_rows},
      {"F32 input", {f32_rows}, f16_rows},
      {"layouts differ in tiling only", {f16_rows}, f16_rows_on_two},
  };
  for (const Case& c : refused)
    EXPECT_EQ(gelu_symbol(c.inputs, c.output), std::nullopt) << c.name;
}

// The precision picks one of the two names passed in. F8E4M3 has no name of its own in the call,
// so it yields a fixed placeholder symbol whatever the two arguments say, and the result is still
// an Exact symbol rather than a failure.
TEST(KernelSymbolNames, ExactSymbolsByPrecision) {
  EXPECT_EQ(exact_symbol(Precision::F16, "vyx_stack_add_f16", "vyx_stack_add_f32"),
            KernelSymbols(KernelSymbols::Exact{"vyx_stack_add_f16"}));
  EXPECT_EQ(exact_symbol(Precision::F32, "vyx_stack_add_f16", "vyx_stack_add_f32"),
            KernelSymbols(KernelSymbols::Exact{"vyx_stack_add_f32"}));
  EXPECT_EQ(exact_symbol(Precision::F8E4M3(2), "vyx_stack_add_f16", "vyx_stack_add_f32"),
            KernelSymbols(KernelSymbols::Exact{"vyx_stack_unsupported_f8_kernel"}));
}

// The pieces are joined as prefix, mode word, suffix and then the three sizes. Initialize is
// shortened to init while accumulate is written in full. The suffix brings its own leading
// underscore, so an empty suffix leaves no doubled underscore behind.
TEST(KernelSymbolNames, SpecializedGemmSymbols) {
  struct Case {
    std::string_view prefix;
    GemmKernelMode mode;
    std::string_view suffix;
    uint32_t inner_block;
    uint32_t output_columns;
    uint32_t rows;
    std::string_view expected;
  };
  // The last row takes the sizes to their limits: 0 is printed rather than left out, and
  // 4294967295 must appear as an unsigned decimal, which a signed conversion would turn into -1.
  const std::vector<Case> cases = {
      {"f16", GemmKernelMode::Accumulate, "_interleaved", 64, 128, 7,
       "vyx_stack_gemm_f16_accumulate_interleaved_k64_c128_r7"},
      {"f16", GemmKernelMode::Initialize, "", 64, 128, 7, "vyx_stack_gemm_f16_init_k64_c128_r7"},
      {"f32", GemmKernelMode::Initialize, "", 0, 4294967295u, 1,
       "vyx_stack_gemm_f32_init_k0_c4294967295_r1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(specialized_gemm_symbol(c.prefix, c.mode, c.suffix, c.inner_block, c.output_columns,
                                      c.rows),
              c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Planned symbols

TEST(KernelSymbolNames, SpecializedKernelSymbols) {
  // The expected text is an owned std::string here, compared with the string held in a successful
  // result.
  struct Case {
    std::string name;
    Spec spec;
    std::string expected;
  };
  // The digit after _o is the entry index of the target or source: Left is 0, TransposedRight 1
  // and a blocked matrix 2, while for unpacking Output is 0 and TransposedLeft is 1. In the padded
  // TransposedRight row, 30 logical rows in 64 physical ones give r0_p64_c0_p16, so one kernel
  // serves every such logical size. The blocked row fills its 64 rows and therefore keeps c12,
  // although its columns are padded to 16.
  const std::vector<Case> cases = {
      {"F16 GEMM, standard weights",
       gemm(Precision::F16, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 7),
       "vyx_stack_gemm_f16_init_k64_c128_r7"},
      {"F16 GEMM, interleaved weights",
       gemm(Precision::F16, GemmKernelMode::Accumulate, GemmWeightLoad::Interleaved, 7),
       "vyx_stack_gemm_f16_accumulate_interleaved_k64_c128_r7"},
      {"F32 GEMM", gemm(Precision::F32, GemmKernelMode::Accumulate, GemmWeightLoad::Standard, 16),
       "vyx_stack_gemm_f32_accumulate_k64_c128_r16"},
      {"to TransposedRight, padded block",
       rearrange(kLinear, native(NativeKernelOrder::TransposedRight), 30, 64, 16, 16),
       "vyx_stack_rearrange_row_major_to_mpu_f16_o1_r0_p64_c0_p16"},
      {"to Left keeps its sizes",
       rearrange(kLinear, native(NativeKernelOrder::Left), 30, 64, 16, 16),
       "vyx_stack_rearrange_row_major_to_mpu_f16_o0_r30_p64_c16_p16"},
      {"to a blocked matrix",
       rearrange(kLinear, StorageOrder::Blocked(BlockedOrder::matrix(64, 16)), 64, 64, 12, 16),
       "vyx_stack_rearrange_row_major_to_mpu_f16_o2_r64_p64_c12_p16"},
      {"unpack from Output keeps its sizes",
       rearrange(native(NativeKernelOrder::Output), kLinear, 30, 64, 15, 16),
       "vyx_stack_unpack_mpu_to_row_major_f16_o0_r30_p64_c15_p16"},
      {"unpack from TransposedLeft; the target order is not examined",
       rearrange(native(NativeKernelOrder::TransposedLeft), native(NativeKernelOrder::Left), 8, 8,
                 4, 4),
       "vyx_stack_unpack_mpu_to_row_major_f16_o1_r8_p8_c4_p4"},
  };
  for (const Case& c : cases) {
    const auto symbol = specialized_kernel_symbol(c.spec);
    // The assertion must come before the dereference below, since a failed result holds no string.
    // The streamed error text is evaluated only when the assertion fails, which is exactly when an
    // error exists to be read.
    ASSERT_TRUE(symbol.has_value()) << c.name << ": " << symbol.error().message();
    EXPECT_EQ(*symbol, c.expected) << c.name;
  }
}

// Families without a planned symbol and planned families with an unsupported precision or order
// all end in the same RequirementMismatch. Callers therefore cannot tell from the error which of
// the two reasons applied.
TEST(KernelSymbolNames, SpecializedKernelSymbolRefusals) {
  struct Case {
    std::string name;
    Spec spec;
  };
  // Direction matters in the rearrange rows. Native Left is accepted as a target but refused as a
  // source, and Native Output is the reverse. A blocked matrix is accepted as a target, but its
  // transposed form is not.
  const std::vector<Case> cases = {
      {"F8 GEMM",
       gemm(Precision::F8E4M3(0), GemmKernelMode::Initialize, GemmWeightLoad::Standard, 8)},
      {"from Native Left", rearrange(native(NativeKernelOrder::Left), kLinear, 64, 64, 16, 16)},
      {"from a blocked matrix",
       rearrange(StorageOrder::Blocked(BlockedOrder::matrix(64, 16)), kLinear, 64, 64, 16, 16)},
      {"row-major to row-major", rearrange(kLinear, kLinear, 64, 64, 16, 16)},
      {"row-major to Native Output",
       rearrange(kLinear, native(NativeKernelOrder::Output), 64, 64, 16, 16)},
      {"row-major to a transposed blocked matrix",
       rearrange(kLinear, StorageOrder::Blocked(BlockedOrder::transposed_matrix(64, 16)), 64, 64,
                 16, 16)},
      {"FillZero", Spec::FillZero{}},
      {"Gelu", Spec::Gelu{}},
      {"ReductionSum", Spec::ReductionSum{4}},
      {"Add", Spec::Add{}},
      {"Cast", Spec::Cast{Precision::F16, Precision::F32}},
      {"AttentionSoftmax", Spec::AttentionSoftmax{16, 64, 64, 64}},
      {"AttentionMerge", Spec::AttentionMerge{16, 64, 64, 64, true, false}},
  };
  for (const Case& c : cases) {
    const auto symbol = specialized_kernel_symbol(c.spec);
    // Here the message reads the value, which is present precisely when this assertion fails.
    ASSERT_FALSE(symbol.has_value()) << c.name << " gave " << *symbol;
    EXPECT_EQ(symbol.error(), KernelAbiError(KernelAbiError::RequirementMismatch{})) << c.name;
  }
}

// The count is still part of the spec, so specs for 1 and 900 matrices compare unequal while
// naming the same kernel. Code that collects kernels by spec can therefore meet one symbol several
// times.
TEST(KernelSymbolNames, MatrixCountNeverEntersASymbol) {
  const Spec one = rearrange(kLinear, native(NativeKernelOrder::Left), 64, 64, 16, 16, 1);
  const Spec many = rearrange(kLinear, native(NativeKernelOrder::Left), 64, 64, 16, 16, 900);
  EXPECT_NE(one, many);
  EXPECT_EQ(specialized_kernel_symbol(one), specialized_kernel_symbol(many));
}

// Accumulation precision is missing from the symbol but takes part in equality and ordering. A map
// keyed by spec keeps both entries, whereas a map keyed by symbol would merge them.
TEST(KernelSymbolNames, GemmsDifferingInAccumulationShareASymbolButNotAKey) {
  const Spec f16_accumulator = gemm(Precision::F16, GemmKernelMode::Initialize,
                                    GemmWeightLoad::Standard, 8, AccumulationPrecision::F16);
  const Spec f32_accumulator = gemm(Precision::F16, GemmKernelMode::Initialize,
                                    GemmWeightLoad::Standard, 8, AccumulationPrecision::F32);
  EXPECT_EQ(specialized_kernel_symbol(f16_accumulator), specialized_kernel_symbol(f32_accumulator));
  const std::map<Spec, std::string> symbols = {{f16_accumulator, "a"}, {f32_accumulator, "b"}};
  EXPECT_EQ(symbols.size(), 2u);
  // All earlier fields are equal, so this order comes from the accumulation precision alone, with
  // F16 before F32.
  EXPECT_LT(f16_accumulator, f32_accumulator);
}

TEST(KernelSymbolNames, AttentionStageSymbols) {
  const Spec softmax = Spec::AttentionSoftmax{
      .query_rows = 16, .head_dimension = 64, .key_columns = 100, .padded_key_columns = 128};
  // The sizes appear in field order, and both the real and the padded key widths are kept. Unlike
  // the padded rearrangements, 100 columns in 128 stay k100_p128 and are not reduced to zero.
  EXPECT_EQ(attention_kernel_symbol(softmax), "vyx_stack_attention_softmax_f16_q16_d64_k100_p128");

  // The block flags are call arguments, so every merge of one shape shares its symbol.
  for (const bool initial : {false, true}) {
    for (const bool final_block : {false, true}) {
      const Spec merge = Spec::AttentionMerge{.query_rows = 32,
                                              .value_dimension = 80,
                                              .padded_value_dimension = 96,
                                              .key_block_columns = 64,
                                              .initial = initial,
                                              .final_block = final_block};
      EXPECT_EQ(attention_kernel_symbol(merge), "vyx_stack_attention_merge_f16_q32_v80_p96_k64");
    }
  }

  const Spec gemm_spec =
      gemm(Precision::F16, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 8);
  // The GEMM is the telling case, because it does have a planned symbol, just not one that this
  // function hands out. FillZero and ReductionSum stand for families that are planned by neither
  // function.
  for (const Spec& other : {gemm_spec, Spec(Spec::FillZero{}), Spec(Spec::ReductionSum{2})}) {
    const auto symbol = attention_kernel_symbol(other);
    ASSERT_FALSE(symbol.has_value()) << *symbol;
    EXPECT_TRUE(symbol.error().is<KernelAbiError::RequirementMismatch>())
        << fmt::format("{}", other);
  }
}

// ---------------------------------------------------------------------------------------------
// Rearrangement targets, unpack sources, specializations

TEST(RearrangeTargets, FromStorageOrders) {
  // An empty expected value means that the order cannot be a rearrangement target.
  struct Case {
    std::string name;
    StorageOrder order;
    std::optional<RearrangeTarget> expected;
  };
  // Block sizes are carried over from the order, so matrix(32, 8) becomes row_block 32 and
  // column_block 8. The transposed order with the same sizes is refused, which shows that the
  // permutation is checked and not just the block shape.
  const std::vector<Case> cases = {
      {"Native Left", native(NativeKernelOrder::Left), RearrangeTarget::MpuLeft{}},
      {"Native TransposedRight", native(NativeKernelOrder::TransposedRight),
       RearrangeTarget::MpuTransposedRight{}},
      {"blocked matrix", StorageOrder::Blocked(BlockedOrder::matrix(32, 8)),
       RearrangeTarget::BlockMajor{.row_block = 32, .column_block = 8}},
      {"transposed blocked matrix", StorageOrder::Blocked(BlockedOrder::transposed_matrix(32, 8)),
       std::nullopt},
      {"Linear", kLinear, std::nullopt},
      {"Native Output", native(NativeKernelOrder::Output), std::nullopt},
      {"Native TransposedLeft", native(NativeKernelOrder::TransposedLeft), std::nullopt},
      {"Native TransposedOutput", native(NativeKernelOrder::TransposedOutput), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RearrangeTarget::from_order(c.order), c.expected) << c.name;

  // These indexes are the digits that follow _o in the rearrange symbols. Reordering the
  // alternatives would rename kernels, so the numbers are pinned here.
  EXPECT_EQ(RearrangeTarget(RearrangeTarget::MpuLeft{}).entry_index(), 0u);
  EXPECT_EQ(RearrangeTarget(RearrangeTarget::MpuTransposedRight{}).entry_index(), 1u);
  EXPECT_EQ(RearrangeTarget(RearrangeTarget::BlockMajor{64, 16}).entry_index(), 2u);
}

TEST(RearrangeTargets, OrderByVariantThenBlocks) {
  // The target kind decides first, then row_block, then column_block: {16, 64} sorts before {64,
  // 8} because 16 is less than 64, even though its column block is larger. Comparing neighbours is
  // enough, since a consistent order carries over to the remaining pairs.
  const std::vector<RearrangeTarget> ascending = {
      RearrangeTarget::MpuLeft{},
      RearrangeTarget::MpuTransposedRight{},
      RearrangeTarget::BlockMajor{.row_block = 16, .column_block = 64},
      RearrangeTarget::BlockMajor{.row_block = 64, .column_block = 8},
      RearrangeTarget::BlockMajor{.row_block = 64, .column_block = 16},
  };
  for (std::size_t i = 1; i < ascending.size(); ++i)
    EXPECT_LT(ascending[i - 1], ascending[i]) << i;
}

// Unpacking reads the orders that rearranging does not write: Output and TransposedLeft are
// sources here and are refused as targets above. Left goes the other way.
TEST(UnpackSources, FromStorageOrdersAndOrder) {
  EXPECT_EQ(UnpackSource::from_order(native(NativeKernelOrder::Output)), UnpackSource::MpuOutput);
  EXPECT_EQ(UnpackSource::from_order(native(NativeKernelOrder::TransposedLeft)),
            UnpackSource::MpuTransposedLeft);
  for (const StorageOrder& other :
       {kLinear, native(NativeKernelOrder::Left), native(NativeKernelOrder::TransposedOutput),
        StorageOrder::Blocked(BlockedOrder::matrix(64, 16))}) {
    EXPECT_EQ(UnpackSource::from_order(other), std::nullopt) << fmt::format("{}", other);
  }
  // As with the targets, these indexes supply the digit after _o, here in the unpack symbols.
  EXPECT_EQ(UnpackSource::MpuOutput.entry_index(), 0u);
  EXPECT_EQ(UnpackSource::MpuTransposedLeft.entry_index(), 1u);
  EXPECT_LT(UnpackSource::MpuOutput, UnpackSource::MpuTransposedLeft);
}

// Zero in a logical field stands for a size that is not fixed in the kernel name, so shapes that
// differ only in that size can share one kernel. The physical sizes stay in every case.
TEST(RearrangementSpecializations, PaddedBlocksDropTheirLogicalSizes) {
  const RearrangeTarget left = RearrangeTarget::MpuLeft{};
  const RearrangeTarget right = RearrangeTarget::MpuTransposedRight{};
  const RearrangeTarget blocks = RearrangeTarget::BlockMajor{64, 16};
  struct Case {
    RearrangeTarget target;
    uint32_t lr, pr, lc, pc;
    RearrangementSpecialization expected;
  };
  // With 30 of 64 or 63 of 64 rows filled, the TransposedRight and blocked targets lose both
  // logical sizes, including the columns. Keeping them are a full block (64 of 64), a taller
  // matrix (30 of 128), a shorter one (30 of 32) and any Left target, even with the same 30 of 64
  // rows.
  const std::vector<Case> cases = {
      {right, 30, 64, 16, 16, {right, 0, 64, 0, 16}},
      {blocks, 63, 64, 5, 32, {blocks, 0, 64, 0, 32}},
      {left, 30, 64, 16, 16, {left, 30, 64, 16, 16}},
      {right, 64, 64, 16, 16, {right, 64, 64, 16, 16}},
      {right, 30, 128, 16, 16, {right, 30, 128, 16, 16}},
      {blocks, 30, 32, 12, 16, {blocks, 30, 32, 12, 16}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rearrangement_specialization(c.target, c.lr, c.pr, c.lc, c.pc), c.expected)
        << fmt::format("{} ({}, {}, {}, {})", c.target, c.lr, c.pr, c.lc, c.pc);
  }
}

// ---------------------------------------------------------------------------------------------
// Spec order and debug texts

TEST(TileKernelSpecs, FamiliesOrderBeforeParameters) {
  // One spec per family in declaration order, each with parameters that would sort it last
  // if parameters came first.
  const std::vector<Spec> ascending = {
      Spec::FillZero{},
      gemm(Precision::F32, GemmKernelMode::Accumulate, GemmWeightLoad::Interleaved, 4294967295u),
      Spec::Gelu{},
      Spec::ReductionSum{65535},
      Spec::Add{},
      Spec::AttentionSoftmax{4294967295u, 4294967295u, 4294967295u, 4294967295u},
      Spec::AttentionMerge{4294967295u, 0, 0, 0, true, true},
      Spec::Cast{Precision::F32, Precision::F32},
      rearrange(kLinear, kLinear, 0, 0, 0, 0, 0),
  };
  // Starting at 1 pairs each spec with the one before it, so a family moved out of place fails at
  // its neighbours and the printed index tells where.
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(ascending[i - 1], ascending[i]) << i;
    // Checked separately from the less-than above so that equality and ordering cannot disagree
    // about the same pair.
    EXPECT_NE(ascending[i - 1], ascending[i]) << i;
  }
}

// The order of fields inside a family is observable, because sorted containers of specs iterate by
// it. Moving a field in its struct changes that order.
TEST(TileKernelSpecs, ParametersOrderInDeclarationOrder) {
  struct Case {
    std::string name;
    Spec lower;
    Spec higher;
  };
  // In most rows the lower spec has the larger value in a later field, so the pair sorts correctly
  // only if the earlier field decides. For example, the F16 GEMM with 999 rows still precedes the
  // F32 GEMM with 1 row. The exponent row needs a signed comparison, as -2 read as unsigned would
  // land after 3. The merge row shows that initial is compared before final_block.
  const std::vector<Case> cases = {
      {"F16 multiply before F32 whatever the later fields",
       gemm(Precision::F16, GemmKernelMode::Accumulate, GemmWeightLoad::Interleaved, 999),
       gemm(Precision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 1)},
      {"F8E4M3 multiply before F16",
       gemm(Precision::F8E4M3(100), GemmKernelMode::Accumulate, GemmWeightLoad::Standard, 9),
       gemm(Precision::F16, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 1)},
      {"F8E4M3 by signed scale exponent",
       gemm(Precision::F8E4M3(-2), GemmKernelMode::Accumulate, GemmWeightLoad::Standard, 9),
       gemm(Precision::F8E4M3(3), GemmKernelMode::Initialize, GemmWeightLoad::Standard, 1)},
      {"Initialize before Accumulate",
       gemm(Precision::F16, GemmKernelMode::Initialize, GemmWeightLoad::Interleaved, 9),
       gemm(Precision::F16, GemmKernelMode::Accumulate, GemmWeightLoad::Standard, 1)},
      {"Standard before Interleaved weights",
       gemm(Precision::F16, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 9),
       gemm(Precision::F16, GemmKernelMode::Initialize, GemmWeightLoad::Interleaved, 1)},
      {"rows last", gemm(Precision::F16, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 1),
       gemm(Precision::F16, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 2)},
      {"merge flags: false before true", Spec::AttentionMerge{1, 1, 1, 1, false, true},
       Spec::AttentionMerge{1, 1, 1, 1, true, false}},
      {"cast source first", Spec::Cast{Precision::F16, Precision::F32},
       Spec::Cast{Precision::F32, Precision::F8E4M3(0)}},
      {"rearrange layouts before sizes",
       rearrange(kLinear, native(NativeKernelOrder::Left), 64, 64, 16, 16),
       rearrange(kLinear, native(NativeKernelOrder::TransposedRight), 1, 1, 1, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.lower, c.higher) << c.name;
    // Tests the opposite operator with the operands exchanged, so that both directions agree.
    EXPECT_GT(c.higher, c.lower) << c.name;
  }

  // Every GEMM sorts before every GELU, and a set of specs iterates in that order.
  const std::set<Spec> specs = {
      Spec::Gelu{}, gemm(Precision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 4),
      gemm(Precision::F16, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 8)};
  std::vector<Spec> order(specs.begin(), specs.end());
  // Stops the test before the indexing below if two specs compared equal and were merged by the
  // set. The three were inserted out of order, GELU first, so the positions that follow come from
  // sorting and not from insertion.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].get_if<Spec::Gemm>()->multiply, Precision::F16);
  EXPECT_EQ(order[1].get_if<Spec::Gemm>()->multiply, Precision::F32);
  EXPECT_TRUE(order[2].is<Spec::Gelu>());
}

TEST(TileKernelSpecs, DebugTexts) {
  // The two layouts are printed through their own formatter when the Rearrange text is built. That
  // case therefore checks how the fields are framed and stays valid if the layout text changes.
  const Layout row_major = layout_in(kLinear);
  const Layout left = layout_in(native(NativeKernelOrder::Left));
  struct Case {
    Spec spec;
    std::string expected;
  };
  // Fields print in declaration order with their names, and a family without parameters prints its
  // bare name. A negative scale exponent keeps its sign. The doubled braces in the last case are
  // the fmt escape for single literal ones.
  const std::vector<Case> cases = {
      {Spec::FillZero{}, "FillZero"},
      {Spec::Gelu{}, "Gelu"},
      {Spec::Add{}, "Add"},
      {gemm(Precision::F16, GemmKernelMode::Accumulate, GemmWeightLoad::Interleaved, 7),
       "Gemm { multiply: F16, accumulate: F32, mode: Accumulate, weights: Interleaved, "
       "inner_block: 64, output_columns: 128, rows: 7 }"},
      {gemm(Precision::F8E4M3(-3), GemmKernelMode::Initialize, GemmWeightLoad::Standard, 1,
            AccumulationPrecision::F16),
       "Gemm { multiply: F8E4M3 { scale_exponent: -3 }, accumulate: F16, mode: Initialize, "
       "weights: Standard, inner_block: 64, output_columns: 128, rows: 1 }"},
      {Spec::ReductionSum{4}, "ReductionSum { partials: 4 }"},
      {Spec::AttentionSoftmax{16, 64, 100, 128},
       "AttentionSoftmax { query_rows: 16, head_dimension: 64, key_columns: 100, "
       "padded_key_columns: 128 }"},
      {Spec::AttentionMerge{16, 80, 96, 64, true, false},
       "AttentionMerge { query_rows: 16, value_dimension: 80, padded_value_dimension: 96, "
       "key_block_columns: 64, initial: true, final_block: false }"},
      {Spec::Cast{Precision::F8E4M3(2), Precision::F32},
       "Cast { from: F8E4M3 { scale_exponent: 2 }, to: F32 }"},
      {Spec::Rearrange{row_major, left, 2, 30, 64, 15, 16},
       fmt::format("Rearrange {{ from: {}, to: {}, matrices: 2, logical_rows: 30, "
                   "physical_rows: 64, logical_columns: 15, physical_columns: 16 }}",
                   row_major, left)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fmt::format("{}", c.spec), c.expected);
}

// ---------------------------------------------------------------------------------------------
// Calling-convention vocabulary and errors

TEST(KernelSymbolsAndAvailability, EqualityAndDebugTexts) {
  // Planned carries no name and Exact carries one, so exact() is empty for the first and returns
  // the stored name for the second. Two Exact values are equal only when their names match.
  const KernelSymbols planned = KernelSymbols::Planned{};
  const KernelSymbols fill = KernelSymbols::Exact{"vyx_stack_fill_zero_u64"};
  EXPECT_EQ(planned, KernelSymbols(KernelSymbols::Planned{}));
  EXPECT_EQ(fill, KernelSymbols(KernelSymbols::Exact{"vyx_stack_fill_zero_u64"}));
  EXPECT_NE(fill, KernelSymbols(KernelSymbols::Exact{"vyx_stack_reduce_sum_f16"}));
  EXPECT_NE(fill, planned);
  EXPECT_EQ(fill.exact(), "vyx_stack_fill_zero_u64");
  EXPECT_EQ(planned.exact(), std::nullopt);
  EXPECT_TRUE(planned.is_planned());
  EXPECT_EQ(fmt::format("{}", planned), "Planned");
  // The name is quoted in the debug text, which sets an Exact symbol apart from the bare word
  // Planned.
  EXPECT_EQ(fmt::format("{}", fill), "Exact(\"vyx_stack_fill_zero_u64\")");
  EXPECT_EQ(fmt::format("{}", KernelAvailability::Implemented), "Implemented");
  EXPECT_EQ(fmt::format("{}", KernelAvailability::Required), "Required");
}

TEST(KernelAbiErrors, Messages) {
  struct Case {
    KernelAbiError error;
    std::string expected;
  };
  // In the arity message the actual count comes first and the required one second, the reverse of
  // the field order. Unavailable embeds the debug text of its spec, so changing a spec's text
  // changes this message too. The element count of 44 leaves a remainder of 4 when divided by 8.
  const std::vector<Case> cases = {
      {KernelAbiError::RequirementMismatch{},
       "kernel requirements do not match the tile-kernel family"},
      {KernelAbiError::PointerArity{.expected = 2, .actual = 3},
       "kernel run has 3 pointer operands, ABI requires 2"},
      {KernelAbiError::FragmentedOperand{1}, "kernel operand 1 is fragmented into multiple views"},
      {KernelAbiError::Unavailable{Spec::ReductionSum{3}},
       "kernel ReductionSum { partials: 3 } has no device implementation"},
      {KernelAbiError::Unavailable{Spec::Add{}}, "kernel Add has no device implementation"},
      {KernelAbiError::ElementCountOverflow{}, "kernel element count overflowed"},
      {KernelAbiError::UnsupportedElementCount{
           .symbol = "vyx_stack_fill_zero_u64", .count = 44, .divisor = 8},
       "kernel vyx_stack_fill_zero_u64 requires an element count divisible by 8, got 44"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.error.message(), c.expected);
}

// Debug text differs from message(): it names the variant and its raw fields. An error with
// several fields prints as a record, one that wraps a single spec prints it in parentheses, and
// one without data prints its name alone.
TEST(KernelAbiErrors, DebugTextsNameTheVariant) {
  EXPECT_EQ(fmt::format("{}", KernelAbiError(KernelAbiError::PointerArity{2, 3})),
            "PointerArity { expected: 2, actual: 3 }");
  EXPECT_EQ(fmt::format("{}", KernelAbiError(KernelAbiError::Unavailable{Spec::Gelu{}})),
            "Unavailable(Gelu)");
  EXPECT_EQ(fmt::format("{}", KernelAbiError(KernelAbiError::RequirementMismatch{})),
            "RequirementMismatch");
  EXPECT_EQ(fmt::format("{}", KernelAbiError(KernelAbiError::UnsupportedElementCount{"s", 7, 2})),
            "UnsupportedElementCount { symbol: \"s\", count: 7, divisor: 2 }");
}

}  // namespace
}  // namespace vyx::codegen::kernel

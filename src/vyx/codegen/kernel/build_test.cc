/*
 * Pins down how KernelBuildPlan turns small hand-built programs into kernel builds, symbols and
 * calls. The helpers make specs, place them on the tiles of a HandProgram and hand the program to
 * from_program, and the tests then compare build names, definitions and kept symbols as exact
 * text. Many assertions address builds by position, so a change in build order breaks them even
 * where the content stays right. Attention plans with several build sets also go through a shared
 * check that ties the planned symbols to the builds that define and keep them. The last tests
 * cover refusals and the symbol and scalar words that a planned run is called with.
 */
#include "vyx/codegen/kernel/build.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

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
using test_support::single_tile_layout;

// Inner block and output columns stay at 64, which is why the GEMM names below contain k64_c64.
// Tests vary the rows first and the other spec fields through the defaults.
Spec build_gemm(uint32_t rows, Precision multiply = Precision::F16,
                GemmWeightLoad weights = GemmWeightLoad::Standard,
                GemmKernelMode mode = GemmKernelMode::Initialize,
                AccumulationPrecision accumulate = AccumulationPrecision::F32) {
  return Spec::Gemm{.multiply = multiply,
                    .accumulate = accumulate,
                    .mode = mode,
                    .weights = weights,
                    .inner_block = 64,
                    .output_columns = 64,
                    .rows = rows};
}

// The arguments appear in the same order in the symbol: softmax(64, 80, 48, 64) is called as
// vyx_stack_attention_softmax_f16_q64_d80_k48_p64.
Spec softmax(uint32_t query, uint32_t head, uint32_t key, uint32_t padded_key) {
  return Spec::AttentionSoftmax{query, head, key, padded_key};
}

// The four numbers go into the symbol in this order, so merge(32, 80, 80, 64) ends in
// q32_v80_p80_k64. The head dimension is not part of a merge spec; the plan has to take it from
// the softmax that comes before the merge.
Spec merge(uint32_t query, uint32_t value, uint32_t padded_value, uint32_t key_block) {
  return Spec::AttentionMerge{query, value, padded_value, key_block, true, false};
}

// The plan of a program whose tile i runs `tiles[i]` in order, each over 64 elements.
Result<KernelBuildPlan, KernelAbiError> plan_on_tiles(const std::vector<std::vector<Spec>>& tiles) {
  // The tile count must fit in uint16_t, because both this cast and the loop index below use that
  // type.
  HandProgram hand(static_cast<uint16_t>(tiles.size()));
  for (uint16_t tile = 0; tile < tiles.size(); ++tile) {
    for (const Spec& spec : tiles[tile]) {
      // These three kernels take two inputs and the rest get one. A kernel without inputs, such as
      // FillZero, does not fit this helper and is added by hand in the call test.
      if (spec.is<Spec::Gemm>() || spec.is<Spec::AttentionMerge>() || spec.is<Spec::Add>())
        hand.add(spec, {kHandF16, kHandF16}, kHandF16, 64, tile);
      else
        hand.add(spec, {kHandF16}, kHandF16, 64, tile);
    }
  }
  // The hand program is destroyed on return. The plan can outlive it because names and symbols are
  // owned strings and the sources are text constants.
  return KernelBuildPlan::from_program(hand.program);
}

// The plan of a one-tile program that runs `specs` in order.
Result<KernelBuildPlan, KernelAbiError> plan_of(const std::vector<Spec>& specs) {
  return plan_on_tiles({specs});
}

// Keeps the order of the compilations, so a comparison with a list of names also fixes the build
// order.
std::vector<std::string> names_of(const KernelBuildPlan& plan) {
  std::vector<std::string> names;
  for (const KernelCompilation& compilation : plan.compilations)
    names.push_back(compilation.name);
  return names;
}

std::string definition(const KernelCompilation& compilation, std::string_view name) {
  const auto found = std::ranges::find(compilation.definitions, name, &KernelDefinition::first);
  return found == compilation.definitions.end() ? "<none>" : found->second;
}

// ---------------------------------------------------------------------------------------------
// GEMM builds

TEST(KernelBuildPlanGemm, OneRowCountBuildsASingleRowKernel) {
  // Initialize and Accumulate at one row count share a build. With 8 as the sole row count it
  // fills both the small and the large slot, hence r8_r8 in the name.
  const auto plan = plan_of({build_gemm(8), build_gemm(8, Precision::F16, GemmWeightLoad::Standard,
                                                       GemmKernelMode::Accumulate)});
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->compilations.size(), 1U);
  const KernelCompilation& build = plan->compilations.front();
  EXPECT_EQ(build.source, "gemm_f16_mpu.S");
  EXPECT_EQ(build.name, "gemm_f16_k64_c64_r8_r8");
  EXPECT_EQ(build.optimization, std::nullopt);
  const std::vector<KernelDefinition> expected = {
      {"GEMM_SMALL_ROWS", "8"},
      {"GEMM_LARGE_ROWS", "8"},
      {"GEMM_OUTPUT_COLUMNS", "64"},
      {"GEMM_INNER_BLOCK_DIMENSION", "64"},
      {"GEMM_INIT_SMALL_SYMBOL", "vyx_stack_gemm_f16_init_k64_c64_r8"},
      {"GEMM_INIT_LARGE_SYMBOL", "vyx_stack_gemm_f16_init_k64_c64_r8"},
      {"GEMM_ACCUMULATE_SMALL_SYMBOL", "vyx_stack_gemm_f16_accumulate_k64_c64_r8"},
      {"GEMM_ACCUMULATE_LARGE_SYMBOL", "vyx_stack_gemm_f16_accumulate_k64_c64_r8"},
      {"GEMM_SINGLE_ROWS", "1"}};
  // Comparing the whole vector also fixes the order of the definitions and rules out extra ones.
  // GEMM_SINGLE_ROWS accompanies equal row counts, where the small and large symbols of a mode
  // coincide.
  EXPECT_EQ(build.definitions, expected);
  // Four symbol definitions name two distinct symbols, and the kept list holds each of them once.
  EXPECT_EQ(build.retained_symbols,
            (std::vector<std::string>{"vyx_stack_gemm_f16_init_k64_c64_r8",
                                      "vyx_stack_gemm_f16_accumulate_k64_c64_r8"}));
  // The mode is part of the spec, so the two runs are separate keys in the map although one build
  // serves both.
  EXPECT_EQ(plan->symbols.size(), 2U);
}

// The row counts 12, 4 and 8 are sorted to 4, 8, 12 and taken two at a time: 4 pairs with 8, and
// the leftover 12 pairs with itself.
TEST(KernelBuildPlanGemm, RowCountsPairUpInAscendingOrder) {
  const auto plan = plan_of({build_gemm(12), build_gemm(4), build_gemm(8)});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(names_of(*plan),
            (std::vector<std::string>{"gemm_f16_k64_c64_r4_r8", "gemm_f16_k64_c64_r12_r12"}));
  // The program has Initialize runs alone, yet four symbols are kept: the build keeps both modes
  // for both of its row counts.
  EXPECT_EQ(plan->compilations[0].retained_symbols.size(), 4U);
  EXPECT_EQ(definition(plan->compilations[0], "GEMM_SINGLE_ROWS"), "<none>");
  EXPECT_EQ(definition(plan->compilations[1], "GEMM_SINGLE_ROWS"), "1");
  // Every planned GEMM spec calls a symbol its build keeps.
  const auto retained = plan->retained_symbols();
  // The joined view borrows the vectors inside the plan, so the strings are copied into a set for
  // lookup.
  const std::set<std::string> kept(retained.begin(), retained.end());
  for (const auto& [spec, symbol] : plan->symbols)
    EXPECT_TRUE(kept.contains(symbol)) << symbol;
}

// The specs are given out of order on purpose. Both F16 builds come before F32, and within F16 the
// standard weight load comes before the interleaved one.
TEST(KernelBuildPlanGemm, KeysOrderByPrecisionThenWeights) {
  const auto plan = plan_of({
      build_gemm(4, Precision::F32),
      build_gemm(4, Precision::F16, GemmWeightLoad::Interleaved),
      build_gemm(4, Precision::F16),
  });
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(names_of(*plan), (std::vector<std::string>{"gemm_f16_k64_c64_r4_r4",
                                                       "gemm_f16_interleaved_k64_c64_r4_r4",
                                                       "gemm_f32_k64_c64_r4_r4"}));
  const KernelCompilation& interleaved = plan->compilations[1];
  // The interleaved flag is appended after GEMM_SINGLE_ROWS, so the two checks together fix the
  // tail of the list.
  EXPECT_EQ(interleaved.definitions.back(), KernelDefinition("GEMM_INTERLEAVED_WEIGHTS", "1"));
  EXPECT_EQ(interleaved.definitions[interleaved.definitions.size() - 2],
            KernelDefinition("GEMM_SINGLE_ROWS", "1"));
  // In the symbol the word interleaved follows the mode, while in the build name it follows the
  // precision.
  EXPECT_EQ(interleaved.retained_symbols.front(), "vyx_stack_gemm_f16_init_interleaved_k64_c64_r4");
  EXPECT_EQ(plan->compilations[2].source, "gemm_f32_64_mpu.S");
}

// The accumulation precision is a field of the spec but appears in neither the build name nor the
// symbol. Two specs that differ in it therefore become two map keys that lead to one symbol.
TEST(KernelBuildPlanGemm, AccumulationPrecisionSharesABuildButNotASymbolKey) {
  const Spec f16_sum = build_gemm(8, Precision::F16, GemmWeightLoad::Standard,
                                  GemmKernelMode::Initialize, AccumulationPrecision::F16);
  const auto plan = plan_of({build_gemm(8), f16_sum});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->compilations.size(), 1U);
  EXPECT_EQ(plan->symbols.size(), 2U);
  EXPECT_EQ(plan->symbols.at(f16_sum), "vyx_stack_gemm_f16_init_k64_c64_r8");
}

TEST(KernelBuildPlanGemm, ProgramsWithoutKernelsPlanNothing) {
  // Two tiles with empty work lists are a valid program. The result is a successful, empty plan,
  // without even the worker_support build.
  const auto plan = KernelBuildPlan::from_program(HandProgram(2).program);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, KernelBuildPlan{});
  EXPECT_TRUE(std::ranges::empty(plan->retained_symbols()));
}

TEST(KernelBuildPlanGemm, RepeatBodiesAreCollected) {
  HandProgram hand;
  low::TileWorkList body{0, {}};
  // The run goes into the body and not into a tile's work list, so the planner can reach it only
  // by following the repeat.
  hand.add(hand.run(build_gemm(16), {kHandF16, kHandF16}, kHandF16, flat_region(64)), body);
  low::RepeatRun repeat;
  repeat.count = 2;
  repeat.body = body;
  hand.program.repeat_runs.push_back(repeat);
  // The id is the index of the repeat pushed just above, so it has to stay 0 as long as this is
  // the program's one repeat. The repeat count of 2 does not lead to a second build.
  hand.program.tiles[0].work.push_back(low::TileWork::Repeat(low::RepeatRunId{0}));
  const auto plan = KernelBuildPlan::from_program(hand.program);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(names_of(*plan), std::vector<std::string>{"gemm_f16_k64_c64_r16_r16"});
}

// ---------------------------------------------------------------------------------------------
// Rearrangements

Spec rearrange_to(StorageOrder to, uint32_t lr, uint32_t pr, uint32_t lc, uint32_t pc) {
  // The source is linear here, which makes this a rearrangement into a kernel order; the unpack
  // test below builds the opposite direction itself.
  return Spec::Rearrange{.from = single_tile_layout(StorageOrder::Linear),
                         .to = single_tile_layout(std::move(to)),
                         .matrices = 1,
                         .logical_rows = lr,
                         .physical_rows = pr,
                         .logical_columns = lc,
                         .physical_columns = pc};
}

// Only 30 of 64 physical rows are logical, and that padding rules out the transposed assembly
// kernel that the 64 by 64 case in the next test gets. The spec is planned twice to show that a
// repeated spec adds no builds.
TEST(KernelBuildPlanRearrangement, PaddedTransposedBlocksTakeTheGenericPath) {
  const StorageOrder transposed = StorageOrder::Native(NativeKernelOrder::TransposedRight);
  const Spec padded = rearrange_to(transposed, 30, 64, 16, 16);
  const auto plan = plan_of({padded, rearrange_to(transposed, 30, 64, 16, 16)});
  ASSERT_TRUE(plan.has_value());
  // The generic builds carry r0 and c0 in place of the logical 30 and 16, and keep the physical
  // blocks p64 and p16. Compare the unpack names below, which do carry r30 and c16.
  EXPECT_EQ(names_of(*plan),
            (std::vector<std::string>{"rearrange_f16_entry_o1_r0_p64_c0_p16",
                                      "rearrange_f16_wrapper_o1_r0_p64_c0_p16", "worker_support"}));
  const KernelCompilation& entry = plan->compilations[0];
  EXPECT_EQ(entry.source, "rearrange_f16.cpp");
  EXPECT_EQ(entry.optimization, KernelOptimization::Speed);
  EXPECT_EQ(definition(entry, "REARRANGE_ROW_BLOCK"), "64");
  EXPECT_EQ(definition(entry, "REARRANGE_COLUMN_BLOCK"), "16");
  EXPECT_EQ(definition(entry, "REARRANGE_ROUTINE_NAME"),
            "RearrangeRowMajorToMpuF16_o1_r0_p64_c0_p16");
  // Tile programs call the wrapper, so the entry build has nothing to keep for them.
  EXPECT_TRUE(entry.retained_symbols.empty());
  const KernelCompilation& wrapper = plan->compilations[1];
  EXPECT_EQ(wrapper.source, "rearrange_f16.S");
  EXPECT_EQ(wrapper.retained_symbols,
            std::vector<std::string>{"vyx_stack_rearrange_row_major_to_mpu_f16_o1_r0_p64_c0_p16"});
  // This must be the entry build's REARRANGE_ROUTINE_NAME with the prefix __runEntry_, or the
  // wrapper would refer to a routine that the entry build does not provide under that name.
  EXPECT_EQ(definition(wrapper, "REARRANGE_ENTRY_SYMBOL"),
            "__runEntry_RearrangeRowMajorToMpuF16_o1_r0_p64_c0_p16");
  EXPECT_EQ(plan->symbols.at(padded), wrapper.retained_symbols.front());
}

// Padding alone does not decide the path: the left order keeps its assembly kernel with 30 of 64
// rows, and loses it when the logical columns drop from 16 to 15.
TEST(KernelBuildPlanRearrangement, AssemblyKernelsServeTheirSizes) {
  struct Case {
    Spec spec;
    std::string_view source;
  };
  const std::vector<Case> cases = {
      {rearrange_to(StorageOrder::Native(NativeKernelOrder::TransposedRight), 64, 64, 16, 16),
       "rearrange_transposed_right_f16.S"},
      {rearrange_to(StorageOrder::Native(NativeKernelOrder::Left), 30, 64, 16, 16),
       "rearrange_mpu_left_f16.S"},
      // An odd column count has no assembly kernel.
      {rearrange_to(StorageOrder::Native(NativeKernelOrder::Left), 30, 64, 15, 16),
       "rearrange_f16.cpp"},
  };
  for (const Case& c : cases) {
    const auto plan = plan_of({c.spec});
    ASSERT_TRUE(plan.has_value());
    // The rearrangement comes first and worker_support last, for the assembly kernels as well as
    // for the generic one.
    EXPECT_EQ(plan->compilations.front().source, c.source);
    EXPECT_EQ(plan->compilations.back().name, "worker_support");
  }
}

// The program runs the rearrangement first, but the plan lists the unpack builds ahead of it. Both
// kinds need worker_support, which is built once, at the end.
TEST(KernelBuildPlanRearrangement, UnpacksBuildBeforeRearrangementsAndShareWorkerSupport) {
  const Spec unpack =
      Spec::Rearrange{.from = single_tile_layout(StorageOrder::Native(NativeKernelOrder::Output)),
                      .to = single_tile_layout(StorageOrder::Linear),
                      .matrices = 2,
                      .logical_rows = 30,
                      .physical_rows = 64,
                      .logical_columns = 16,
                      .physical_columns = 16};
  const auto plan = plan_of(
      {rearrange_to(StorageOrder::Native(NativeKernelOrder::Left), 64, 64, 16, 16), unpack});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(names_of(*plan), (std::vector<std::string>{"unpack_mpu_f16_entry_o0_r30_p64_c16_p16",
                                                       "unpack_mpu_f16_wrapper_o0_r30_p64_c16_p16",
                                                       "rearrange_mpu_left_f16_o0_r64_p64_c16_p16",
                                                       "worker_support"}));
  EXPECT_EQ(plan->symbols.at(unpack), "vyx_stack_unpack_mpu_to_row_major_f16_o0_r30_p64_c16_p16");
}

// ---------------------------------------------------------------------------------------------
// Attention

// Every stage's symbol is kept by exactly one build, and that build defines it; no two build sets
// define one symbol (their builds could not be linked together).
void expect_every_symbol_kept_and_defined_once(const KernelBuildPlan& plan) {
  std::set<std::string> defined;
  for (const KernelCompilation& compilation : plan.compilations) {
    // One stages build per set is enough to detect clashes between sets. A wrapper that keeps a
    // softmax must carry its name as well, so counting wrappers here would report names that a set
    // legitimately shares among its own builds.
    if (compilation.source != "attention_stages_f16.S")
      continue;
    for (const auto& [name, value] : compilation.definitions) {
      if (name.ends_with("_SYMBOL")) {
        // A repeated value within one build fails here too, which is why slots of equal size need
        // distinct names such as those ending in _alternate_query.
        EXPECT_TRUE(defined.insert(value).second) << value << " is defined by two build sets";
      }
    }
  }
  for (const auto& [spec, symbol] : plan.symbols) {
    std::size_t keepers = 0;
    for (const KernelCompilation& compilation : plan.compilations) {
      if (std::ranges::find(compilation.retained_symbols, symbol) ==
          compilation.retained_symbols.end())
        continue;
      ++keepers;
      // The search goes by value, since the same symbol can sit under different definition names,
      // for example in a small or a large query slot.
      EXPECT_NE(std::ranges::find(compilation.definitions, symbol, &KernelDefinition::second),
                compilation.definitions.end())
          << compilation.name << " keeps " << symbol << " without defining it";
    }
    // Zero keepers would mean that a tile calls a symbol no build was told to keep; two would mean
    // that more than one build claims it.
    EXPECT_EQ(keepers, 1U) << debug_text(spec) << " calls " << symbol;
  }
}

// One query size and one key size still fill four softmax slots and two merge slots in the stages
// source. The small slots take the symbol that is called, and the others get suffixes so that no
// name is defined twice.
TEST(KernelBuildPlanAttention, OneSizeEverywhereGivesAlternateSymbols) {
  const auto plan = plan_of({softmax(64, 64, 64, 64), merge(64, 64, 64, 64)});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(names_of(*plan), (std::vector<std::string>{
                                 "worker_support", "attention_softmax_q64_q64_d64",
                                 "attention_softmax_wrapper", "attention_stages_q64_q64_d64_v64"}));
  const std::string ss = "vyx_stack_attention_softmax_f16_q64_d64_k64_p64";
  const std::string ms = "vyx_stack_attention_merge_f16_q64_v64_p64_k64";
  const KernelCompilation& stages = plan->compilations[3];
  EXPECT_EQ(stages.optimization, KernelOptimization::Speed);
  EXPECT_EQ(definition(stages, "ATTENTION_SOFTMAX_SMALL_QUERY_SMALL_KEY_SYMBOL"), ss);
  EXPECT_EQ(definition(stages, "ATTENTION_SOFTMAX_LARGE_QUERY_SMALL_KEY_SYMBOL"),
            ss + "_alternate_query");
  EXPECT_EQ(definition(stages, "ATTENTION_SOFTMAX_SMALL_QUERY_LARGE_KEY_SYMBOL"),
            ss + "_alternate_key");
  EXPECT_EQ(definition(stages, "ATTENTION_SOFTMAX_LARGE_QUERY_LARGE_KEY_SYMBOL"),
            ss + "_alternate_query_key");
  EXPECT_EQ(definition(stages, "ATTENTION_MERGE_SMALL_QUERY_SYMBOL"), ms);
  EXPECT_EQ(definition(stages, "ATTENTION_MERGE_LARGE_QUERY_SYMBOL"), ms + "_alternate_query");
  // Read as a single-precision float this is 0.125, which equals 1 / sqrt(64) for the head
  // dimension of 64.
  EXPECT_EQ(definition(stages, "ATTENTION_SCALE_BITS"), "0x3e000000");
  // The key of 64 fills its padded size of 64, so the softmax is kept by the wrapper and the
  // stages build keeps the merge alone.
  EXPECT_EQ(stages.retained_symbols, std::vector<std::string>{ms});
  EXPECT_EQ(plan->compilations[2].retained_symbols, std::vector<std::string>{ss});
  EXPECT_EQ(plan->compilations[1].optimization, KernelOptimization::Size);
  EXPECT_EQ(plan->symbols.size(), 2U);
}

// Two query sizes and two key sizes use up the four softmax slots exactly. The small key, 48
// padded to 64, goes to the assembly softmax in the stages build; the large key fills its block
// and stays with the wrapper.
TEST(KernelBuildPlanAttention, PaddedKeysUseTheAssemblySoftmax) {
  // Two query sizes, two key sizes; the small key is padded to the key block.
  const auto plan =
      plan_of({softmax(32, 80, 48, 64), softmax(64, 80, 64, 64), softmax(32, 80, 64, 64),
               softmax(64, 80, 48, 64), merge(32, 80, 80, 64), merge(64, 80, 80, 64)});
  ASSERT_TRUE(plan.has_value());
  const KernelCompilation& wrapper = plan->compilations[2];
  const KernelCompilation& stages = plan->compilations[3];
  EXPECT_EQ(definition(wrapper, "ATTENTION_USE_ASSEMBLY_SMALL_KEY"), "1");
  EXPECT_EQ(definition(wrapper, "ATTENTION_USE_ASSEMBLY_LARGE_KEY"), "<none>");
  EXPECT_EQ(definition(stages, "ATTENTION_BUILD_ASSEMBLY_SOFTMAX_SMALL_KEY"), "1");
  // As a single-precision float this is about 0.1118, or 1 / sqrt(80), so the scale follows the
  // head dimension.
  EXPECT_EQ(definition(stages, "ATTENTION_SCALE_BITS"), "0x3de4f92e");
  // The kept symbols follow the order of the runs, not of the sizes: the softmax of 64 rows over
  // 64 keys runs before the one of 32 rows.
  EXPECT_EQ(wrapper.retained_symbols,
            (std::vector<std::string>{"vyx_stack_attention_softmax_f16_q64_d80_k64_p64",
                                      "vyx_stack_attention_softmax_f16_q32_d80_k64_p64"}));
  // Merges are listed ahead of the padded softmaxes, and within both groups the run order holds.
  EXPECT_EQ(stages.retained_symbols,
            (std::vector<std::string>{"vyx_stack_attention_merge_f16_q32_v80_p80_k64",
                                      "vyx_stack_attention_merge_f16_q64_v80_p80_k64",
                                      "vyx_stack_attention_softmax_f16_q32_d80_k48_p64",
                                      "vyx_stack_attention_softmax_f16_q64_d80_k48_p64"}));
  EXPECT_EQ(plan->symbols.size(), 6U);
}

TEST(KernelBuildPlanAttention, StagesOutsideTheBuiltConfigurationAreRefused) {
  const std::vector<std::vector<Spec>> cases = {
      // Merges without a softmax.
      {merge(64, 64, 64, 64)},
      // A merge of a second value dimension without a softmax of its own attention before it.
      {softmax(64, 64, 64, 64), merge(64, 64, 64, 64), merge(64, 32, 32, 64)},
      // A softmax padded to other than the merged key block.
      {softmax(64, 64, 64, 64), merge(64, 64, 64, 128)},
      // A merge first leaves the head dimension unset.
      {merge(64, 64, 64, 64), softmax(64, 64, 64, 64)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto plan = plan_of(cases[i]);
    // The message is evaluated only when the assertion fails, that is when a plan exists, so
    // dereferencing it here is valid.
    ASSERT_FALSE(plan.has_value()) << "case " << i << ": " << debug_text(*plan);
    EXPECT_TRUE(failed_with<KernelAbiError::RequirementMismatch>(plan)) << "case " << i;
  }
}

// One stages build has a single head dimension, so two of them need two sets. The sets come in
// ascending head dimension, 32 before 64, although the first tile runs the wide attention first.
TEST(KernelBuildPlanAttention, EveryHeadDimensionGetsItsOwnBuildSet) {
  // Two attentions, one head of 64 and two heads of 32, run on both tiles in opposite orders.
  const std::vector<Spec> wide = {softmax(8, 64, 16, 64), merge(8, 64, 64, 64)};
  const std::vector<Spec> narrow = {softmax(16, 32, 16, 64), merge(16, 32, 32, 64)};
  std::vector<Spec> first = wide;
  first.insert(first.end(), narrow.begin(), narrow.end());
  std::vector<Spec> second = narrow;
  second.insert(second.end(), wide.begin(), wide.end());
  const auto plan = plan_on_tiles({first, second});
  ASSERT_TRUE(plan.has_value()) << failure_message(plan);
  // After worker_support a set takes three consecutive builds: softmax, wrapper and stages.
  // Indices 1 to 3 are thus the first set and 4 to 6 the second. With more than one set the
  // wrapper name also carries the sizes.
  EXPECT_EQ(names_of(*plan),
            (std::vector<std::string>{
                "worker_support", "attention_softmax_q16_q16_d32",
                "attention_softmax_wrapper_q16_q16_d32", "attention_stages_q16_q16_d32_v32",
                "attention_softmax_q8_q8_d64", "attention_softmax_wrapper_q8_q8_d64",
                "attention_stages_q8_q8_d64_v64"}));
  EXPECT_EQ(definition(plan->compilations[3], "ATTENTION_HEAD_DIMENSION"), "32");
  EXPECT_EQ(definition(plan->compilations[3], "ATTENTION_VALUE_DIMENSION"), "32");
  EXPECT_EQ(definition(plan->compilations[6], "ATTENTION_SCALE_BITS"), "0x3e000000");
  EXPECT_EQ(definition(plan->compilations[6], "ATTENTION_VALUE_DIMENSION"), "64");

  // The two tiles run the same four specs in different orders, so the map holds two softmaxes and
  // two merges.
  ASSERT_EQ(plan->symbols.size(), 4U);
  expect_every_symbol_kept_and_defined_once(*plan);
}

TEST(KernelBuildPlanAttention, EveryPairOfQuerySizesGetsItsOwnBuildSet) {
  // Rows split unevenly over three tiles give one head dimension three query sizes.
  std::vector<std::vector<Spec>> tiles;
  // Listed in descending order to show the sorting: 3 pairs with 4, and the leftover 5 fills both
  // slots of a second set.
  for (const uint32_t query : {5U, 4U, 3U})
    tiles.push_back({softmax(query, 32, 100, 128), merge(query, 32, 32, 128)});
  const auto plan = plan_on_tiles(tiles);
  ASSERT_TRUE(plan.has_value()) << failure_message(plan);
  EXPECT_EQ(names_of(*plan),
            (std::vector<std::string>{
                "worker_support", "attention_softmax_q3_q4_d32",
                "attention_softmax_wrapper_q3_q4_d32", "attention_stages_q3_q4_d32_v32",
                "attention_softmax_q5_q5_d32", "attention_softmax_wrapper_q5_q5_d32",
                "attention_stages_q5_q5_d32_v32"}));
  EXPECT_EQ(definition(plan->compilations[1], "ATTENTION_SMALL_QUERY_ROWS"), "3");
  EXPECT_EQ(definition(plan->compilations[1], "ATTENTION_LARGE_QUERY_ROWS"), "4");
  EXPECT_EQ(definition(plan->compilations[4], "ATTENTION_SMALL_QUERY_ROWS"), "5");
  ASSERT_EQ(plan->symbols.size(), 6U);
  expect_every_symbol_kept_and_defined_once(*plan);
}

// The names every stages build defines, in definition order.
std::vector<std::string> defined_symbols(const KernelCompilation& stages) {
  // Callers may rely on the order: the first entry is the softmax of the small query and the small
  // key, the slot that gets no alternate suffix.
  std::vector<std::string> symbols;
  for (const auto& [name, value] : stages.definitions) {
    if (name.ends_with("_SYMBOL"))
      symbols.push_back(value);
  }
  return symbols;
}

// The key sizes 32, 48 and 64 pair up as (32, 48) and (64, 64). The first set then sees query
// sizes 48 and 24, while the second sees 48 alone, which gives q24_q48 and q48_q48.
TEST(KernelBuildPlanAttention, EveryPairOfKeySizesGetsItsOwnBuildSet) {
  // Two attentions of one shape over 96 and 48 keys in blocks of 64: their softmaxes cover 64,
  // 32 and 48 keys; the merges of 48 query rows go with the first pair of key sizes.
  const auto plan = plan_on_tiles({{softmax(48, 128, 64, 64), merge(48, 128, 128, 64),
                                    softmax(48, 128, 32, 64), merge(48, 128, 128, 64)},
                                   {softmax(24, 128, 48, 64), merge(24, 128, 128, 64)}});
  ASSERT_TRUE(plan.has_value()) << failure_message(plan);
  EXPECT_EQ(names_of(*plan),
            (std::vector<std::string>{
                "worker_support", "attention_softmax_q24_q48_d128",
                "attention_softmax_wrapper_q24_q48_d128", "attention_stages_q24_q48_d128_v128",
                "attention_softmax_q48_q48_d128", "attention_softmax_wrapper_q48_q48_d128",
                "attention_stages_q48_q48_d128_v128"}));
  EXPECT_EQ(definition(plan->compilations[1], "ATTENTION_SMALL_KEY_ROWS"), "32");
  EXPECT_EQ(definition(plan->compilations[1], "ATTENTION_LARGE_KEY_ROWS"), "48");
  EXPECT_EQ(definition(plan->compilations[4], "ATTENTION_SMALL_KEY_ROWS"), "64");
  // The second set has no merges; it still builds them for its shape, under names of its own.
  const KernelCompilation& second = plan->compilations[6];
  EXPECT_EQ(definition(second, "ATTENTION_VALUE_DIMENSION"), "128");
  // The first set already defines and keeps this merge under its plain name. The suffix is the
  // index of the set, counted from 0.
  EXPECT_EQ(definition(second, "ATTENTION_MERGE_SMALL_QUERY_SYMBOL"),
            "vyx_stack_attention_merge_f16_q48_v128_p128_k64_set1");
  EXPECT_EQ(second.retained_symbols, std::vector<std::string>{});
  EXPECT_EQ(plan->compilations[5].retained_symbols,
            std::vector<std::string>{"vyx_stack_attention_softmax_f16_q48_d128_k64_p64"});
  // Both 32 and 48 are below the block of 64, so these softmaxes are kept by the stages build. The
  // set also defines 48 rows over 48 keys and 24 rows over 32 keys, which no run calls and which
  // are therefore not kept.
  EXPECT_EQ(plan->compilations[3].retained_symbols,
            (std::vector<std::string>{"vyx_stack_attention_merge_f16_q48_v128_p128_k64",
                                      "vyx_stack_attention_merge_f16_q24_v128_p128_k64",
                                      "vyx_stack_attention_softmax_f16_q48_d128_k32_p64",
                                      "vyx_stack_attention_softmax_f16_q24_d128_k48_p64"}));
  // Six runs give five symbols, because the merge of 48 query rows runs twice.
  ASSERT_EQ(plan->symbols.size(), 5U);
  expect_every_symbol_kept_and_defined_once(*plan);
}

TEST(KernelBuildPlanAttention, AttentionsOfOtherKeyBlocksOrValueDimensionsGetSetsOfTheirOwn) {
  // Two attentions of head dimension 64 and 16 query rows, one streamed in key blocks of 64,
  // the other whole over 192 keys: equal query sizes and head dimensions, so the names also
  // carry the key sizes, the key block and the value dimensions.
  const auto blocks = plan_of({softmax(16, 64, 64, 64), merge(16, 64, 64, 64),
                               softmax(16, 64, 192, 192), merge(16, 64, 64, 192)});
  ASSERT_TRUE(blocks.has_value()) << failure_message(blocks);
  EXPECT_EQ(names_of(*blocks),
            (std::vector<std::string>{
                "worker_support", "attention_softmax_q16_q16_d64_k64_k64_b64_v64_p64",
                "attention_softmax_wrapper_q16_q16_d64_k64_k64_b64_v64_p64",
                "attention_stages_q16_q16_d64_v64_k64_k64_b64_v64_p64",
                "attention_softmax_q16_q16_d64_k192_k192_b192_v64_p64",
                "attention_softmax_wrapper_q16_q16_d64_k192_k192_b192_v64_p64",
                "attention_stages_q16_q16_d64_v64_k192_k192_b192_v64_p64"}));
  // The key block comes from the last argument of the merge, here 192 for the second attention.
  EXPECT_EQ(definition(blocks->compilations[6], "ATTENTION_KEY_BLOCK_COLUMNS"), "192");
  expect_every_symbol_kept_and_defined_once(*blocks);

  // One head dimension, two value dimensions: both attentions call one softmax, which the
  // first set (value dimension 32) defines and keeps; the second defines it under its own name.
  const auto values = plan_on_tiles({{softmax(16, 64, 64, 64), merge(16, 64, 64, 64)},
                                     {softmax(16, 64, 64, 64), merge(16, 32, 32, 64)}});
  ASSERT_TRUE(values.has_value()) << failure_message(values);
  const std::string shared = "vyx_stack_attention_softmax_f16_q16_d64_k64_p64";
  // Index 2 is the wrapper of the first set and index 5 that of the second. The key is not padded,
  // so a wrapper is where this softmax is kept, and only the first one keeps it.
  EXPECT_EQ(values->compilations[2].retained_symbols, std::vector<std::string>{shared});
  EXPECT_EQ(definition(values->compilations[3], "ATTENTION_VALUE_DIMENSION"), "32");
  EXPECT_EQ(values->compilations[5].retained_symbols, std::vector<std::string>{});
  EXPECT_EQ(defined_symbols(values->compilations[6]).front(), shared + "_set1");
  expect_every_symbol_kept_and_defined_once(*values);

  // Two head dimensions calling one merge: the first set keeps it.
  const auto merges = plan_of({softmax(64, 64, 64, 64), merge(64, 64, 64, 64),
                               softmax(64, 32, 64, 64), merge(64, 64, 64, 64)});
  ASSERT_TRUE(merges.has_value()) << failure_message(merges);
  // The sets are ordered by head dimension, so 32 leads even though the program runs 64 first. The
  // merge spec carries no head dimension, which is how both attentions come to call one symbol.
  EXPECT_EQ(definition(merges->compilations[3], "ATTENTION_HEAD_DIMENSION"), "32");
  EXPECT_EQ(merges->compilations[3].retained_symbols,
            std::vector<std::string>{"vyx_stack_attention_merge_f16_q64_v64_p64_k64"});
  expect_every_symbol_kept_and_defined_once(*merges);
}

// Elsewhere the earlier set holds the plain name and the later one is renamed. Here the set that
// calls the symbol takes precedence over the set that comes first.
TEST(KernelBuildPlanAttention, ANameASetDefinesButAnotherCallsIsLeftToTheCaller) {
  // The first set (value dimension 32) pairs query sizes 8 and 16 with key sizes 32 and 64, so
  // it defines the softmax of 16 query rows over 32 keys without calling it; the second set
  // (value dimension 64) calls that softmax, so it defines and keeps it, and the first renames
  // its own.
  const auto plan = plan_on_tiles({{softmax(8, 64, 32, 64), merge(8, 32, 32, 64)},
                                   {softmax(16, 64, 64, 64), merge(16, 32, 32, 64)},
                                   {softmax(16, 64, 32, 64), merge(16, 64, 64, 64)}});
  ASSERT_TRUE(plan.has_value()) << failure_message(plan);
  const std::string called = "vyx_stack_attention_softmax_f16_q16_d64_k32_p64";
  // In the first set 16 is the large query and 32 the small key. In the second set 16 is the one
  // query size and 32 the one key size, so the same shape sits in the small slots there.
  EXPECT_EQ(definition(plan->compilations[2], "ATTENTION_SOFTMAX_LARGE_QUERY_SMALL_KEY_SYMBOL"),
            called + "_set0");
  EXPECT_EQ(definition(plan->compilations[5], "ATTENTION_SOFTMAX_SMALL_QUERY_SMALL_KEY_SYMBOL"),
            called);
  // The 32 keys are padded to 64, so the stages build keeps this softmax, after its merge.
  EXPECT_EQ(plan->compilations[6].retained_symbols,
            (std::vector<std::string>{"vyx_stack_attention_merge_f16_q16_v64_p64_k64", called}));
  expect_every_symbol_kept_and_defined_once(*plan);
}

// ---------------------------------------------------------------------------------------------
// Refusals and calls

TEST(KernelBuildPlanCalls, KernelsWithoutDeviceImplementationHaveNoPlan) {
  // The GEMM alone would plan well; a single unavailable kernel makes the whole plan fail.
  const auto add = plan_of({build_gemm(8), Spec::Add{}});
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(failure_message(add), "kernel Add has no device implementation");
  const auto cast = plan_of({Spec::Cast{Precision::F16, Precision::F32}});
  ASSERT_FALSE(cast.has_value());
  EXPECT_EQ(
      failure_of(cast),
      KernelAbiError(KernelAbiError::Unavailable{Spec::Cast{Precision::F16, Precision::F32}}));

  // Tile order decides which failing run is reported.
  HandProgram hand(2);
  // The Add is inserted first but sits on tile 1. The Gelu on tile 0 fails on its 7 elements and
  // is the one reported, so the order of insertion does not matter.
  hand.add(Spec::Add{}, {kHandF16, kHandF16}, kHandF16, 64, 1);
  hand.add(Spec::Gelu{}, {kHandF16}, kHandF16, 7, 0);
  EXPECT_TRUE(failed_with<KernelAbiError::UnsupportedElementCount>(
      KernelBuildPlan::from_program(hand.program)));
}

TEST(KernelBuildPlanCalls, CallsNameThePlannedOrExactSymbolWithScalarWords) {
  HandProgram hand;
  const low::KernelRunId gemm = hand.add(build_gemm(8), {kHandF16, kHandF16}, kHandF16);
  const low::KernelRunId fill = hand.add(Spec::FillZero{}, {}, kHandF16, 52);
  const low::KernelRunId gelu = hand.add(Spec::Gelu{}, {kHandF16}, kHandF16, 10);
  const auto plan = KernelBuildPlan::from_program(hand.program);
  ASSERT_TRUE(plan.has_value());
  // References rather than copies, so that anything hand.run adds to the program further down is
  // visible to the later calls.
  const auto& runs = hand.program.kernel_runs;
  const auto& shards = hand.program.shards;

  // The GEMM sizes are part of the symbol, so the call has no scalar words.
  EXPECT_EQ(plan->call(runs[gemm.index()], shards),
            (PlannedKernelCall{"vyx_stack_gemm_f16_init_k64_c64_r8", {}}));
  // The fill gets two words worked out from its size instead of the element count 52, whereas the
  // Gelu call below passes its 10 elements directly.
  EXPECT_EQ(plan->call(runs[fill.index()], shards),
            (PlannedKernelCall{"vyx_stack_fill_zero_u64", {2, 1}}));
  EXPECT_EQ(plan->call(runs[gelu.index()], shards),
            (PlannedKernelCall{"vyx_stack_gelu_tanh_approx_f16", {10}}));

  // A run of another program: its planned spec is not in this plan.
  const low::KernelRun other =
      hand.run(build_gemm(12), {kHandF16, kHandF16}, kHandF16, flat_region(64));
  // The plan knows the GEMM of 8 rows but not the one of 12, and the lookup reports this as an
  // error instead of inventing a symbol that no build defines.
  EXPECT_TRUE(failed_with<KernelAbiError::RequirementMismatch>(plan->call(other, shards)));
  const low::KernelRun add = hand.run(Spec::Add{}, {kHandF16, kHandF16}, kHandF16, flat_region(64));
  // A kernel without a device implementation gets its own error, distinct from the mismatch above,
  // and the error carries the spec.
  EXPECT_EQ(failure_of(plan->call(add, shards)),
            KernelAbiError(KernelAbiError::Unavailable{Spec::Add{}}));
}

}  // namespace
}  // namespace vyx::codegen::kernel

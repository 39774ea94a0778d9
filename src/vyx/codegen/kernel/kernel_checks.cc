// Randomized checks of kernel calling conventions: every matrix-unit product the build plan can
// specialize takes its two operands in registers 3 and 4 and names its symbol through the plan,
// a GELU whose input and output share a supported layout calls the device kernel with its
// element count, and a planned batched product compiles to one GEMM build, specialized for the
// rows every kernel run of the program writes, whose symbols every kernel call uses.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/kernel/abi.h"
#include "vyx/codegen/kernel/build.h"
#include "vyx/codegen/kernel/materialize.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/check_lowering.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/random.h"

namespace vyx::codegen::kernel::tests {

using vyx::checks::require;

// Asks tile_kernel_abi for the convention of 64 drawn specs directly, with no program or build
// plan behind them, so only the convention itself is under test. The constant seed makes each run
// draw the same cases, and a failing case can be repeated.
VYX_CHECK(randomized_gemm_abis_resolve_to_retained_symbols) {
  Rng random(0x61626921);  // "abi!"
  constexpr uint32_t kOutputColumns[] = {32, 64, 128};
  for (uint32_t case_index = 0; case_index < 64; ++case_index) {
    const Precision multiply = random.boolean() ? Precision::F16 : Precision::F32;
    const GemmKernelMode mode =
        random.boolean() ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate;
    // Interleaved weights are drawn only for F16. The short circuit also means an F32 case
    // consumes one random value fewer, so reordering these draws changes all later cases.
    const GemmWeightLoad weights = multiply == Precision::F16 && random.boolean()
                                       ? GemmWeightLoad::Interleaved
                                       : GemmWeightLoad::Standard;
    // The bound passed to index must stay equal to the length of kOutputColumns.
    const uint32_t output_columns = kOutputColumns[random.index(3)];
    const uint32_t rows = random.inclusive<uint32_t>(1, 64);

    // One format serves both operands and the output, and its precision is the spec's multiply
    // precision, so the spec and the operands can't disagree.
    const TensorFormat operand{multiply, Layout{.order = StorageOrder::Linear,
                                                .tiling = TensorTiling::replicated(1),
                                                .memory_class = MemoryClass::Standard}};
    const TileKernelSpec spec = TileKernelSpec::Gemm{.multiply = multiply,
                                                     .accumulate = AccumulationPrecision::F32,
                                                     .mode = mode,
                                                     .weights = weights,
                                                     .inner_block = 64,
                                                     .output_columns = output_columns,
                                                     .rows = rows};
    const std::vector<TensorFormat> inputs = {operand, operand};
    const KernelAbi abi = require(tile_kernel_abi(spec, inputs, operand), "GEMM convention");

    VYX_ASSERT(abi.availability == KernelAvailability::Implemented,
               "abi.availability == KernelAvailability::Implemented");
    // The convention must leave the name open, because the symbol depends on the rows a build is
    // specialized for. The GELU check below expects an exact name instead.
    VYX_ASSERT(abi.symbols.is_planned(), "abi.symbols is Planned");
    // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
    // comma in {3, 4} would otherwise split the macro argument.
    VYX_ASSERT((abi.input_registers == std::vector<uint8_t>{3, 4}),
               "abi.input_registers == [3, 4]");
    VYX_ASSERT(abi.return_register == 10, "abi.return_register == 10");
  }
}

// Draws one of two layout families and a tile count, and expects the same registers and the same
// symbol whichever is drawn, so the assertions need no branch on the layout.
VYX_CHECK(randomized_gelu_abis_select_supported_layout_paths) {
  Rng random(0x67656C75);  // "gelu"
  for (uint32_t case_index = 0; case_index < 64; ++case_index) {
    // The exponent runs from 0 to 5, so the tile count is a power of two from 1 to 32; an exponent
    // of 3 gives 8 tiles.
    const auto tiles = static_cast<uint16_t>(1U << random.inclusive<uint32_t>(0, 5));
    const Layout layout =
        random.boolean() ? Layout::mpu_left_result(tiles) : Layout::row_sharded(tiles);
    const TensorFormat input{Precision::F16, layout};
    const TensorFormat output = input;
    const std::vector<TensorFormat> inputs = {input};
    const KernelAbi abi =
        require(tile_kernel_abi(TileKernelSpec::Gelu{}, inputs, output), "GELU convention");

    VYX_ASSERT(abi.availability == KernelAvailability::Implemented,
               "abi.availability == KernelAvailability::Implemented");
    VYX_ASSERT(abi.input_registers == std::vector<uint8_t>{3}, "abi.input_registers == [3]");
    // The emptiness test must come first, since front() on an empty vector is undefined. Register
    // 4 is free for the scalar because the single input takes register 3.
    VYX_ASSERT(!abi.scalar_arguments.empty() && abi.scalar_arguments.front().register_number == 4,
               "abi.scalar_arguments[0].register == 4");
    VYX_ASSERT(abi.symbols == KernelSymbols(KernelSymbols::Exact{"vyx_stack_gelu_tanh_approx_f16"}),
               "abi.symbols == Exact(\"vyx_stack_gelu_tanh_approx_f16\")");
  }
}

namespace {

// Every shard at its own 64 KiB slot from 0x60000: distinct, aligned and large enough for any
// shard of these small products.
std::map<low::LowShardId, uint32_t> spread_shard_addresses(const low::LowProgram& program) {
  std::map<low::LowShardId, uint32_t> addresses;
  for (const low::LowShard& shard : program.shards) {
    // The shard index picks the slot: index 0 lands at 0x60000 and index 2 at 0x60000 + 0x20000 =
    // 0x80000. Both steps are checked, so a large index fails the assertion instead of wrapping
    // onto another shard's slot.
    const auto slot = checked_mul(0x10000, shard.id.index());
    const auto address = slot ? checked_add(0x60000, *slot) : std::nullopt;
    VYX_ASSERT(address.has_value(), "shard address overflowed");
    addresses.emplace(shard.id, *address);
  }
  return addresses;
}

// Scans in order and returns the first match; nullopt means the name is not defined, which differs
// from being defined as empty text. The returned view doesn't own its characters, so the
// compilation must outlive it.
std::optional<std::string_view> definition_value(const KernelCompilation& compilation,
                                                 std::string_view name) {
  for (const KernelDefinition& definition : compilation.definitions) {
    if (definition.first == name)
      return definition.second;
  }
  return std::nullopt;
}

// The value of the build's definition `name`, which must exist and parse as a u32.
uint32_t defined_number(const KernelCompilation& compilation, std::string_view name) {
  const auto text = definition_value(compilation, name);
  VYX_ASSERT(text.has_value(), fmt::format("the GEMM build defines {}", name));
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Both conditions are needed: from_chars reports no error for "12u", it just stops at the "u",
  // and only the end pointer shows that text was left over. A value too large for a u32 is caught
  // by the error code.
  VYX_ASSERT(error == std::errc{} && end == text->data() + text->size(),
             fmt::format("{} parses as a u32", name));
  return value;
}

uint32_t planned_small_rows(const KernelCompilation& compilation) {
  return defined_number(compilation, "GEMM_SMALL_ROWS");
}

// The elements a view spans, padding included.
uint64_t stored_elements(const low::ShardView& view) {
  const auto elements = physical_shard_elements(view.extents.extents);
  VYX_ASSERT(elements.has_value(), "the elements of a view have a count");
  return *elements;
}

// The symbol the build defines for a run of `mode` at its (only) row count.
std::optional<std::string_view> defined_symbol(const KernelCompilation& compilation,
                                               GemmKernelMode mode) {
  // Looking up only the SMALL names is enough because the check below requires the large row count
  // to equal the small one.
  return definition_value(compilation, mode == GemmKernelMode::Initialize
                                           ? "GEMM_INIT_SMALL_SYMBOL"
                                           : "GEMM_ACCUMULATE_SMALL_SYMBOL");
}

}  // namespace

// Follows a product from lowering through the build plan to materialized steps. The plan's
// definitions are checked first, then each scheduled run is compared with them, and last the step
// built from the run is compared with the plan's own call.
VYX_CHECK(randomized_gemm_plans_compile_and_select_scheduled_row_specializations) {
  Rng random(0x73706563);  // "spec"
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto tiles = low::tests::power_of_two<uint16_t>(random, 0, 3);
    const uint32_t rows_per_tile = random.inclusive<uint32_t>(1, 12);
    const uint32_t batch = random.inclusive<uint32_t>(1, 4);
    // Rows are derived from the tile count so that they divide evenly among the tiles: 4 tiles
    // with 3 rows each give 12 rows. An uneven split could schedule runs with different row
    // counts, which one specialized build would not match.
    const auto rows = checked_mul(tiles, rows_per_tile);
    VYX_ASSERT(rows.has_value(), "tiles * rows per tile overflowed");

    const low::LowProgram program = low::tests::lowered_fixed_format_gemm(
        tiles, {batch, *rows, 64}, 64, low::tests::single_count_config(tiles));
    const KernelBuildPlan plan =
        require(KernelBuildPlan::from_program(program), "kernel build plan");
    // Each shard of the program gets an address, so materialization below can't fail for lack of a
    // placement.
    const PlacedShardAddresses addresses(spread_shard_addresses(program));

    // Must precede front(): a failed ASSERT_EQ returns from the check, so an empty plan is never
    // dereferenced.
    ASSERT_EQ(plan.compilations.size(), std::size_t{1}) << fmt::format("case {}", case_index);
    const KernelCompilation& gemm = plan.compilations.front();
    const uint32_t planned_rows = planned_small_rows(gemm);
    const std::string small_rows = std::to_string(planned_rows);
    // Compares the text as well as the number, because parsing alone would accept a leading zero:
    // "012" also reads as 12.
    VYX_ASSERT(definition_value(gemm, "GEMM_SMALL_ROWS") == std::string_view(small_rows),
               "GEMM_SMALL_ROWS is the decimal text of its value");
    VYX_ASSERT(definition_value(gemm, "GEMM_SINGLE_ROWS") == std::string_view("1"),
               "GEMM_SINGLE_ROWS is 1");
    // Only the number of symbols is checked here; the loop below checks that each symbol a run
    // calls is among them.
    ASSERT_EQ(gemm.retained_symbols.size(), std::size_t{2}) << fmt::format("case {}", case_index);

    // The build is compiled for the row count it defines, so that count must be the one every
    // run was scheduled with, and the symbols it defines the ones the runs call.
    ASSERT_EQ(defined_number(gemm, "GEMM_LARGE_ROWS"), planned_rows)
        << fmt::format("case {}: a one-row build", case_index);
    // Counts the runs visited, so that a program without any can't pass just because the loops had
    // nothing to compare.
    std::size_t gemm_runs = 0;
    for (const low::TileWorkList& list : program.tiles) {
      low::SpanMemo spans;
      for (const low::KernelRun* run : low::tests::kernel_runs_of(program, list)) {
        // get_if yields null for another kind of kernel, and the assertion after it returns before
        // spec is dereferenced.
        const auto* spec = run->kernel().get_if<TileKernelSpec::Gemm>();
        ASSERT_NE(spec, nullptr) << fmt::format("case {}: a kernel run that is not a GEMM: {}",
                                                case_index, debug_text(*run));
        ++gemm_runs;
        ASSERT_EQ(spec->rows, planned_rows)
            << fmt::format("case {}: the rows of a run and GEMM_SMALL_ROWS", case_index);
        ASSERT_EQ(spec->output_columns, defined_number(gemm, "GEMM_OUTPUT_COLUMNS"))
            << fmt::format("case {}", case_index);
        ASSERT_EQ(spec->inner_block, defined_number(gemm, "GEMM_INNER_BLOCK_DIMENSION"))
            << fmt::format("case {}", case_index);
        // The row count is the number of output rows the run writes.
        ASSERT_EQ(uint64_t{spec->rows} * spec->output_columns, stored_elements(run->output))
            << fmt::format("case {}: rows times columns of a run and its output view {}",
                           case_index, debug_text(run->output));
        const PlannedKernelCall call = require(plan.call(*run, program.shards), "kernel call");
        // Wrapping the symbol in an optional lets a missing definition compare as unequal, rather
        // than being dereferenced.
        ASSERT_EQ(std::optional<std::string_view>(call.symbol), defined_symbol(gemm, spec->mode))
            << fmt::format("case {}: the called symbol and the build's symbol of its mode",
                           case_index);
        VYX_ASSERT(
            std::ranges::find(gemm.retained_symbols, call.symbol) != gemm.retained_symbols.end(),
            "the call's symbol is retained by the plan");
        // Unlike the GELU, which takes a scalar in register 4, these kernels have their row count
        // compiled in, so nothing is passed at run time.
        VYX_ASSERT(call.arguments.empty(), "the call has no arguments");
        // The override map is empty, so the addresses can come only from the spread slots. The
        // step is built through the same plan, which is why its symbol must equal that of the
        // direct call above.
        const auto step = materialize_kernel_run(*run, program.shards, spans, addresses, plan, {});
        // The streamed message is evaluated only when the assertion fails, so error() is not read
        // on a successful step.
        ASSERT_TRUE(step.has_value()) << fmt::format("batch={} tiles={} run={}: {}", batch, tiles,
                                                     debug_text(*run), step.error().message());
        ASSERT_EQ(step->symbol, call.symbol) << fmt::format("case {}", case_index);
        ASSERT_EQ(step->input_addresses.size(), std::size_t{2})
            << fmt::format("case {}", case_index);
      }
    }
    ASSERT_GT(gemm_runs, 0u) << fmt::format("case {}: no GEMM run to check", case_index);
  }
}

}  // namespace vyx::codegen::kernel::tests

// Randomized checks of how the planner prices head splits planned as deferred views: a view no
// consumer reads slice by slice keeps the cost of materializing it, while the splits an attention
// reads slice by slice are claimed by it, cost nothing themselves and are priced as the
// attention's exchange traffic. Both kinds of graph lower to tiles and get a kernel build plan.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/kernel/build.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/random.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::mid::tests {

namespace {

using vyx::checks::require;

// A product of drawn check quantities; the drawn ranges never overflow, so an overflow is a
// broken check.
uint32_t deferred_view_product(uint32_t a, uint32_t b) {
  // The largest products drawn in these checks are small: 8 heads of width 64 give 512, and 4
  // batches of 8 heads give 32 tiles.
  const std::optional<uint32_t> product = checked_mul(a, b);
  VYX_ASSERT(product.has_value(), "check arithmetic overflows 32 bits");
  return *product;
}

uint16_t deferred_view_tiles(uint32_t tiles) {
  const std::optional<uint16_t> narrowed = checked_narrow_u16(tiles);
  VYX_ASSERT(narrowed.has_value(), "the tile count does not fit 16 bits");
  return *narrowed;
}

// Only a Convert that carries a transform counts; a plain change of layout or precision does not.
// The null test must come first, since get_if returns null for other kinds.
bool is_deferred_view(const MidOperation& operation) {
  const auto* convert = operation.kind.get_if<MidOperationKind::Convert>();
  return convert != nullptr && convert->transform.has_value();
}

// The tile program of `planned` and its kernel build plan; either failing ends the check with
// `lowering_context` before the lowering error, or with "random case {}" before the kernel error.
low::LowProgram tiles_with_build_plan(const MidGraph& planned, const PipelineConfig& config,
                                      uint32_t case_index, const std::string& lowering_context) {
  auto tiled = low::lower_to_tiles(planned, config);
  // error() may be called only on a failed result, so the message asks for it only when there is
  // one. The text then stays valid even if it is built on success.
  VYX_ASSERT(tiled.has_value(), fmt::format("{}: {}", lowering_context,
                                            tiled.has_value() ? "" : tiled.error().message()));
  const auto plan = kernel::KernelBuildPlan::from_program(*tiled);
  VYX_ASSERT(plan.has_value(), fmt::format("random case {}: {}", case_index,
                                           plan.has_value() ? "" : plan.error().message()));
  // The build plan only had to be possible; the caller gets just the program, moved out of the
  // result.
  return std::move(*tiled);
}

}  // namespace

// The split is itself the graph's output, so no operation follows that could claim it and take
// over its cost.
VYX_CHECK(randomized_unclaimed_views_retain_materialization_cost) {
  // A fixed seed draws the same cases on every run, so the case index in a message is enough to
  // find a failing one.
  Rng random(0x756E636C61696D65);  // "unclaime"
  for (uint32_t case_index = 0; case_index < 16; ++case_index) {
    const uint32_t batch = random.inclusive<uint32_t>(1, 4);
    const uint32_t heads = random.inclusive<uint32_t>(1, 8);
    const uint32_t rows = 64 * random.inclusive<uint32_t>(1, 4);
    const uint32_t head_width = 16 * random.inclusive<uint32_t>(1, 4);
    const std::string message = fmt::format("random case {}", case_index);

    ComputeGraph graph;
    // The input width is built as heads times head width, so the split always divides evenly: 8
    // heads of width 64 need an input 512 wide.
    const ValueId input =
        require(graph.host_input("input", {batch, rows, deferred_view_product(heads, head_width)}),
                "input");
    const ValueId output = require(graph.split_heads(input, heads), "split heads");
    require(graph.set_outputs({output}), "outputs");
    // One tile for each head of each batch entry, so 4 batches of 8 heads give 32 tiles and each
    // stream of the split has a single tile.
    const uint16_t tiles = deferred_view_tiles(deferred_view_product(batch, heads));
    const PipelineConfig config = PipelineConfig(tiles).with_automatic_input(input, Precision::F16);
    const MidGraph lowered = require(lower(graph, config, cost::Vyx21CostModel{}), "planning");

    const auto operation = std::ranges::find_if(lowered.operations, is_deferred_view);
    // Has to come before the iterator is dereferenced below.
    VYX_ASSERT(operation != lowered.operations.end(), "the split is planned as a deferred view");
    // With no consumer to charge for the exchange, the conversion must keep a cost of its own.
    VYX_ASSERT(operation->metrics.cost.cycles > 0, message);
    const auto conversion = operation->conversion();
    // The local variable does not hide the namespace of the same name: lookup of a name before ::
    // ignores variables.
    VYX_ASSERT(conversion.has_value() && conversion::uses_intersections(conversion->first),
               message);

    (void)tiles_with_build_plan(lowered, config, case_index, message);
  }
}

// Builds three projections, splits each into heads and feeds the splits to one attention. Each
// split is read exactly once, so the attention can claim all three.
VYX_CHECK(randomized_single_use_views_are_claimed_by_slice_consumers) {
  Rng random(0x6465666572726564);  // "deferred"
  for (uint32_t case_index = 0; case_index < 4; ++case_index) {
    const uint32_t heads = random.inclusive<uint32_t>(2, 6);
    const uint32_t head_width = 2 * random.inclusive<uint32_t>(4, 40);
    const uint32_t tokens = 64 * random.inclusive<uint32_t>(1, 3);
    const uint32_t model_width = deferred_view_product(heads, head_width);
    // The tokens are a multiple of 64, so the division is exact, and the block size matches the
    // key rows per partition that head splits are planned with. For example, 192 tokens give 3
    // blocks.
    const uint32_t key_blocks = div_ceil<uint32_t>(tokens, 64);
    // The batch is 1, so there is one stream per head, and each gets one tile per key block: 6
    // heads with 3 blocks use 18 tiles.
    const uint16_t tiles = deferred_view_tiles(deferred_view_product(heads, key_blocks));
    const std::string message = fmt::format("random case {}", case_index);

    ComputeGraph graph;
    const ValueId input = require(graph.host_input("input", {1, tokens, model_width}), "input");
    std::vector<ValueId> parameters;
    std::vector<ValueId> split;
    for (uint32_t index = 0; index < 3; ++index) {
      // Square weights keep the projected width at the model width, so it still divides evenly
      // into heads.
      parameters.push_back(
          require(graph.parameter(fmt::format("projection.{}", index), {model_width, model_width}),
                  "projection"));
      const ValueId projected = require(graph.gemm(input, parameters.back()), "projection product");
      split.push_back(require(graph.split_heads(projected, heads), "split heads"));
    }
    const ValueId output =
        require(graph.flash_attention(split[0], split[1], split[2]), "attention");
    require(graph.set_outputs({output}), "outputs");

    PipelineConfig config = PipelineConfig(tiles).with_automatic_input(input, Precision::F16);
    for (const ValueId parameter : parameters)
      config = std::move(config).with_automatic_input(parameter, Precision::F16);
    // Under Always, streaming_variants keeps each candidate as generated and adds no version with
    // complete inputs, so the planner cannot choose an attention that takes its operands whole
    // just because it is cheaper.
    config.conversion_streaming = ConversionStreamingPolicy::Always;
    const MidGraph lowered = require(lower(graph, config, cost::Vyx21CostModel{}), "planning");

    std::vector<const MidOperation*> producers;
    for (const MidOperation& operation : lowered.operations) {
      if (is_deferred_view(operation))
        producers.push_back(&operation);
    }
    // One view per split. The pointers stay valid because the lowered graph is const and outlives
    // them.
    VYX_ASSERT(producers.size() == 3, message);
    for (const MidOperation* producer : producers) {
      const auto conversion = producer->conversion();
      // A claimed view is marked as dispatched in slices and costs nothing itself, though it still
      // has a conversion that uses intersections.
      VYX_ASSERT(producer->metrics.cost.cycles == 0 && conversion.has_value() &&
                     conversion->second == OperandMaterialization::DispatchSlices &&
                     conversion::uses_intersections(conversion->first),
                 message);
    }

    const auto consumer = std::ranges::find_if(lowered.operations, [](const MidOperation& op) {
      // Operations without an operator plan, such as the conversions, give null here and must be
      // skipped before the dispatch is read.
      const OperatorPlan* plan = op.operator_plan();
      return plan != nullptr && plan->dispatch.is<OperatorDispatch::Attention>();
    });
    VYX_ASSERT(consumer != lowered.operations.end(), "an attention operator is planned");
    // The traffic the views no longer pay for has to appear here: the attention must show several
    // exchange phases and a nonzero number of bytes, or the cost would have vanished instead of
    // moving.
    VYX_ASSERT(consumer->metrics.cost.exchange_footprint.phases >= 2, message);
    VYX_ASSERT(consumer->metrics.cost.exchange_row_bytes(target::HardwareTarget::Vyx21) > 0,
               message);
    uint64_t operation_cycles = 0;
    for (const MidOperation& operation : lowered.operations)
      operation_cycles += operation.metrics.cost.cycles;
    // The graph's total must be the plain sum over its operations. As the views add zero, their
    // exchange is not counted a second time beside the attention's.
    VYX_ASSERT(lowered.metrics.cost.cycles == operation_cycles, message);

    const low::LowProgram tiled =
        tiles_with_build_plan(lowered, config, case_index,
                              fmt::format("random case {}, heads {}, width {}, tokens {}",
                                          case_index, heads, head_width, tokens));
    // Exchange phases record the graph operation they came from, so comparing that with the
    // attention's source picks out its phases among those of the whole program.
    const auto attention_phases =
        std::ranges::count_if(tiled.exchange_phases, [&consumer](const low::ExchangePhase& phase) {
          return phase.provenance.operation == consumer->source;
        });
    // The number of phases may grow with the key blocks but not with heads or width: 192 tokens
    // give 3 blocks and allow at most 5 phases. This is only an upper bound.
    VYX_ASSERT(
        attention_phases <= key_blocks + 2,
        fmt::format("random case {}: {} attention exchange phases", case_index, attention_phases));
  }
}

}  // namespace vyx::codegen::mid::tests

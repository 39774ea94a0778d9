#include "vyx/execute/road.h"

#include <string_view>
#include <utility>

#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/tile/assembly.h"

namespace vyx::execute {

using namespace vyx::codegen;

Result<RoadProducts, RoadFailure> compile(const ComputeGraph& graph, const PipelineConfig& config,
                                          const RoadOptions& options) {
  auto plan = at_stage("planning", mid::lower(graph, config, cost::Vyx21CostModel{}));
  if (!plan)
    return std::unexpected(std::move(plan.error()));
  return compile_plan(std::move(*plan), config, options);
}

Result<RoadProducts, RoadFailure> compile_plan(mid::MidGraph plan, const PipelineConfig& config,
                                               const RoadOptions& options) {
  RoadProducts products;
  products.plan = std::move(plan);
  auto program = at_stage("tile-level lowering", low::lower_to_tiles(products.plan, config));
  if (!program)
    return std::unexpected(std::move(program.error()));
  products.program = std::move(*program);
  auto placement = at_stage("placement", place::place(products.program));
  if (!placement)
    return std::unexpected(std::move(placement.error()));
  products.placement = std::move(*placement);
  auto kernels = at_stage("kernel build planning",
                          kernel::KernelBuildPlan::from_program(products.program));
  if (!kernels)
    return std::unexpected(std::move(kernels.error()));
  products.kernels = std::move(*kernels);
  auto phases = at_stage("exchange lowering",
                         exchange::lower_exchanges(products.program, products.placement,
                                                   config.target));
  if (!phases)
    return std::unexpected(std::move(phases.error()));
  products.phases = std::move(*phases);
  auto tiles = assemble_tiles(products.program, products.placement, products.phases,
                              products.kernels, options);
  if (!tiles)
    return std::unexpected(std::move(tiles.error()));
  products.tiles = std::move(tiles->programs);
  products.exchange_code_end = tiles->exchange_code_end;
  return products;
}

Result<AssembledTiles, RoadFailure> assemble_tiles(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& phases,
    const kernel::KernelBuildPlan& kernels, const RoadOptions& options) {
  constexpr std::string_view kStage = "tile program assembly";
  const uint16_t executing = options.executing_tiles.value_or(program.tile_count);
  auto lowering = at_stage(kStage, tile::TileProgramLowering::create(
                                       program, placement, phases, kernels,
                                       options.exchange_code_base, executing,
                                       options.validate_exchange_placement));
  if (!lowering)
    return std::unexpected(std::move(lowering.error()));
  AssembledTiles tiles{.programs = {}, .exchange_code_end = lowering->exchange_code_end()};
  tiles.programs.reserve(executing);
  for (uint16_t tile = 0; tile < executing; ++tile) {
    auto assembled = at_stage(kStage, lowering->lower_tile(tile));
    if (!assembled)
      return std::unexpected(std::move(assembled.error()));
    tiles.programs.push_back(std::move(*assembled));
  }
  return tiles;
}

}  // namespace vyx::execute

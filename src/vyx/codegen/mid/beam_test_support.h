#pragma once

// A small planning fixture for unit tests of the beam search: a compute graph built by the
// test, a configuration with its active tile counts resolved, and the entry value map and value
// table of graph inputs in fixed formats.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyx/codegen/config.h"
#include "vyx/codegen/cost/chip_prices_test_support.h"
#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/beam_search.h"
#include "vyx/codegen/mid/expansion.h"
#include "vyx/codegen/mid/lowering_state.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"

namespace vyx::codegen::mid::test_support {

// The F16 format in `layout`, the precision most planning tests use.
inline TensorFormat f16(Layout layout) {
  return TensorFormat{Precision::F16, std::move(layout)};
}

struct PlanningFixture {
  // The fixtures plan additions and casts, whose device kernels are missing, to exercise the
  // search itself: the planner may call any kernel.
  explicit PlanningFixture(uint16_t tiles) : config(tiles) {
    config.search_domain.planned_kernels = PlannedKernels::Any;
  }

  // A host input (or parameter) planned in `format` at region entry.
  ValueId input(std::initializer_list<uint32_t> dims, TensorFormat format, bool parameter = false) {
    const std::string name = "v" + std::to_string(graph.inputs().size());
    auto value = parameter ? graph.parameter(name, dims) : graph.host_input(name, dims);
    VYX_ASSERT(value.has_value(), "test input is valid");
    const MidValueId id = state.value(*value, TensorType(TensorShape(dims), std::move(format)));
    if (parameter)
      state.parameter_values.insert(id);
    values[*value] = id;
    return *value;
  }

  // Resolves the active tile counts from every graph value's shape, as the planning entry does.
  void resolve_tile_counts() {
    std::vector<TensorShape> shapes;
    for (const auto& [value, shape] : graph.value_shapes())
      shapes.push_back(shape);
    config.resolved_active_tile_counts =
        config.search_domain.active_tile_counts(config.tile_count, shapes);
  }

  // Plans every graph operation as one region that must deliver `outputs`.
  [[nodiscard]] LoweringResult<std::vector<BeamBranch>> frontier(
      const cost::CostModel& model, const std::vector<ValueId>& outputs,
      const RegionPlanningConstraints& constraints = {}) const {
    const cost::MemoizedCostModel costs(model, config.tile_count);
    return plan_region_frontier(graph.operations(), outputs, values, graph.value_shapes(), graph,
                                config, costs, state, constraints);
  }

  ComputeGraph graph;
  PipelineConfig config;
  PlannedValues values;
  LoweringState state;
  cost::Vyx21CostModel chip;
};

// The chip's prices through the cost model's required methods (cost/chip_prices_test_support.h).
using ChipPrices = cost::test_support::ChipPrices;

// The region of all of a fixture's operations that must deliver `outputs`, for driving its
// expansions directly, with the cost model and constraints the region borrows.
struct FixtureRegion {
  FixtureRegion(const PlanningFixture& fixture, std::vector<ValueId> required,
                RegionPlanningConstraints region_constraints = {})
      : costs(fixture.chip, fixture.config.tile_count),
        constraints(std::move(region_constraints)),
        outputs(std::move(required)),
        region(planning_region(fixture.graph.operations(), outputs, fixture.values,
                               fixture.graph.value_shapes(), fixture.graph, fixture.config, costs,
                               constraints)) {}

  cost::MemoizedCostModel costs;
  RegionPlanningConstraints constraints;
  std::vector<ValueId> outputs;
  PlanningRegion region;
};

// The names of an event's fields, in order.
inline std::vector<std::string> field_names(const diag::Event& event) {
  std::vector<std::string> names;
  for (const diag::Field& field : event.fields)
    names.push_back(field.name);
  return names;
}

}  // namespace vyx::codegen::mid::test_support

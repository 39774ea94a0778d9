#pragma once

// The seed plans of a matrix product: output-stationary plans in which every tile of a
// rows × columns grid computes one block of the product with the matrix unit, the left operand
// in the unit's native left order and the weights block-major. Every other GEMM candidate is
// derived from these seeds.
//
// Pure and reentrant: the planner calls it from pool workers, so nothing here keeps state
// between calls; the per-precision tables are constants.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/config.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::mid::gemm {

// Where the weight matrix lives: its inner (reduction) axis split over `inner_partitions`
// tiles, stored in `memory_class`.
struct MpuWeightPlacement {
  uint16_t inner_partitions = 1;
  MemoryClass memory_class = MemoryClass::Standard;

  // One inner partition: every tile of a grid row holds its whole column share.
  [[nodiscard]] static MpuWeightPlacement resident(MemoryClass memory_class);
  // The inner axis split over `partitions` tiles.
  [[nodiscard]] static MpuWeightPlacement sharded(uint16_t partitions, MemoryClass memory_class);

  friend bool operator==(const MpuWeightPlacement&, const MpuWeightPlacement&) = default;
};

// The per-precision tables. Each depends on the precision's kind alone, never on the scale
// exponent of an F8E4M3 precision.
//
// The accumulator of the kernel: F32 for F32, F16 otherwise.
[[nodiscard]] AccumulationPrecision gemm_accumulation_precision(const Precision& multiply);
// The bytes the kernel may read past a left operand shard; none for a precision the matrix-unit
// seeds do not use as a left operand (F8E4M3).
[[nodiscard]] std::optional<uint32_t> gemm_left_access_tail(const Precision& precision);
// The output column blocks of the precision, in the order seeds try them.
[[nodiscard]] std::span<const uint32_t> mpu_output_column_blocks(const Precision& precision);
// Whether weights of the precision may be stored in the memory class.
[[nodiscard]] bool gemm_supports_weight_memory(const Precision& precision,
                                               MemoryClass memory_class);

// The blocked GEMM dispatch of the geometry with the kernel family of the multiply precision
// and standard weight loads.
[[nodiscard]] OperatorDispatch blocked_gemm_dispatch(const GemmOptions& options,
                                                     const Precision& multiply,
                                                     const GemmGeometry& geometry);

// The plan of one output-stationary grid GEMM: left operand in the matrix unit's left order
// with a `left_tail` access tail, weights block-major with `storage_column_block` columns per
// block as `weights` places them, output in the unit's output order (the left order for F16, so
// it can feed a following product), all aligned to 32 bytes; the output and the left operand
// in distinct memory elements.
[[nodiscard]] OperatorPlan mpu_grid_gemm_plan(const GemmOptions& options,
                                              const Precision& precision, uint32_t left_tail,
                                              const GemmGeometry& geometry,
                                              uint32_t storage_column_block,
                                              const MpuWeightPlacement& weights);

// The blocked GEMM plan of an output-stationary plan, the distribution of every seed; nullptr
// for any other dispatch or distribution.
[[nodiscard]] const BlockedGemmPlan* output_stationary_gemm(const OperatorPlan& plan);

// The distinct seed plans of one tile count, in generation order: grids from 1 × T to T × 1,
// then per grid every precision, weight placement and column block the domain permits.
[[nodiscard]] std::vector<OperatorPlan> gemm_seed_plans_for_tile_count(
    const GemmOptions& options, uint16_t tile_count, const PlannerSearchDomain& domain);

}  // namespace vyx::codegen::mid::gemm

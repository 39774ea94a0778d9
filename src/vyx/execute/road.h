#pragma once

// The whole road of one compilation in one call: plan, lower to tiles, place, plan the kernel
// build, lower the exchanges and assemble every executing tile's program. Tests, checks and
// benchmarks drive the stages through it so that each of them builds a product the same way; a
// failing stage is reported by name with its error text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyx/codegen/config.h"
#include "vyx/codegen/exchange/lower.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/kernel/build.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/result.h"
#include "vyx/target/hardware.h"
#include "vyx/target/program.h"

namespace vyx::execute {

// Where the road puts what the configuration does not say.
struct RoadOptions {
  // Where every tile's exchange code starts.
  uint32_t exchange_code_base = 0x4D000;
  // How many tiles execute; none means the configuration's tile count.
  std::optional<uint16_t> executing_tiles;
  // Whether tile assembly checks that no active exchange row shares a memory element with data
  // its phase sends or receives. `compile` never builds such a row, asked or not (it plans again
  // leaving the code its elements); `compile_plan` and `assemble_tiles` check only when asked.
  bool validate_exchange_placement = false;
};

// The stage a road stopped at ("planning", "tile-level lowering", "placement", "kernel build
// planning", "exchange lowering" or "tile program assembly") and its error's text.
struct RoadFailure {
  std::string stage;
  std::string error;

  friend bool operator==(const RoadFailure&, const RoadFailure&) = default;
};

// An error's text: its fixed message where it has one, else its debug text.
template <class E>
[[nodiscard]] std::string error_text(const E& error) {
  if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else {
    return vyx::debug_text(error);
  }
}

// A stage's product, or its failure under the stage's name.
template <class T, class E>
[[nodiscard]] Result<T, RoadFailure> at_stage(std::string_view stage, Result<T, E> result) {
  if (!result)
    return std::unexpected(RoadFailure{std::string(stage), error_text(result.error())});
  return std::move(*result);
}

// Every product of one road.
struct RoadProducts {
  codegen::mid::MidGraph plan;
  codegen::low::LowProgram program;
  codegen::place::Placement placement;
  codegen::kernel::KernelBuildPlan kernels;
  std::vector<codegen::exchange::PhysicalExchangePhase> phases;
  // One program per executing tile, in tile order.
  std::vector<target::TileProgram> tiles;
  // The end (exclusive) of every tile's exchange code region.
  uint32_t exchange_code_end = 0;

  friend bool operator==(const RoadProducts&, const RoadProducts&) = default;
};

// Plans the graph with the chip's cost model, calling only kernels the device has
// (PlannedKernels::DeviceImplemented, whatever the configuration says), then runs the rest of
// the road. When placement finds no room for a plan, the graph is planned again holding back
// more of the memory class that ran out (more standard memory, or the weights kept out of
// interleaved memory), until a plan places or planning refuses: a placement's OutOfMemory never
// follows a plan. When a plan's exchange code runs into its placed data, the graph is planned
// again leaving the code that room (ExchangeCodeRoom), until the code fits or planning refuses.
// So too when an exchange row shares a memory element with data its phase moves: the row's fetch
// and the transfer would contend for the element, which the exchange's fixed timing does not
// allow for, so the road checks every row whatever `validate_exchange_placement` says.
[[nodiscard]] Result<RoadProducts, RoadFailure> compile(const codegen::ComputeGraph& graph,
                                                        const codegen::PipelineConfig& config,
                                                        const RoadOptions& options = {});

// The room a road leaves exchange code. The code starts below standard memory and may run on
// into it up to the lowest placed data, which placement puts anywhere in standard memory. When
// the code of a plan ran into its data, the next plan's standard data is placed from the end of
// the memory element the code ends in up (`data_floor`), and the planner holds back the standard
// bytes that takes, so that its account leaves that room.
struct ExchangeCodeRoom {
  uint32_t data_floor = target::VYX21_DATA_BASE;

  // Raises the floor to exchange code that ended at `code_end`, holding back the bytes it
  // takes in `planned`. False, and nothing changed, when that leaves no standard memory for
  // data or does not raise the floor (nothing more to hold back).
  [[nodiscard]] bool make_room_until(uint32_t code_end, codegen::PipelineConfig& planned);

  // Raises the floor to the end of the memory element in which exchange code that ended at
  // `code_end` ends, so that no standard data shares an element with a row; as
  // `make_room_until` otherwise.
  [[nodiscard]] bool make_elements_until(uint32_t code_end, codegen::PipelineConfig& planned);

  // The standard memory data may take: [data_floor, the start of interleaved memory).
  [[nodiscard]] package::AddressRegion standard_range() const {
    return {data_floor, target::VYX21_INTERLEAVED_MEMORY_BASE};
  }
};

// The road from a plan on.
[[nodiscard]] Result<RoadProducts, RoadFailure> compile_plan(codegen::mid::MidGraph plan,
                                                             const codegen::PipelineConfig& config,
                                                             const RoadOptions& options = {});

// The assembled programs of `executing_tiles` tiles, with the end of their exchange code.
struct AssembledTiles {
  std::vector<target::TileProgram> programs;
  uint32_t exchange_code_end = 0;
};

// A 48-bit digest (so that a benchmark's double counter holds it exactly) of what a compilation
// hands the device: every tile program, step by step with every address, word and argument, the
// end of the exchange code and the kernel build plan. Equal products give equal digests; a
// change of any of them shows as a changed digest.
[[nodiscard]] uint64_t product_digest(const RoadProducts& products);

// Where some tile's placed bytes of a memory class exceed the plan's estimate (the estimate
// without the exchange code rows it counts in standard memory), said as a line; empty when every
// tile stays within it.
[[nodiscard]] std::string placed_beyond_estimate(const RoadProducts& products);

// The planned values of the graph's parameters, in input order: the weights a program keeps for
// its next run, which an execution holds at its end (ExecutionOptions::held_at_end).
[[nodiscard]] std::vector<codegen::mid::MidValueId> parameter_values(const RoadProducts& products);

// Tile program assembly alone, on the earlier products.
[[nodiscard]] Result<AssembledTiles, RoadFailure> assemble_tiles(
    const codegen::low::LowProgram& program, const codegen::place::Placement& placement,
    const std::vector<codegen::exchange::PhysicalExchangePhase>& phases,
    const codegen::kernel::KernelBuildPlan& kernels, const RoadOptions& options);

}  // namespace vyx::execute

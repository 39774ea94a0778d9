#include "vyx/execute/road.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/tile/assembly.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"

namespace vyx::execute {

using namespace vyx::codegen;

namespace {

// FNV-1a over the fields of the tile programs, each mixed as its own bytes.
class Fnv1a {
 public:
  void mix(std::string_view bytes) {
    for (const char byte : bytes)
      mix_byte(static_cast<unsigned char>(byte));
  }
  void mix(uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8)
      mix_byte(static_cast<unsigned char>(value >> shift));
  }
  void mix(const std::optional<uint32_t>& value) {
    mix(uint64_t{value.has_value()});
    mix(uint64_t{value.value_or(0)});
  }
  void mix(const target::PlacedExchangeRow& row) {
    mix(uint64_t{row.address});
    mix(uint64_t{row.words.size()});
    for (const uint32_t word : row.words)
      mix(uint64_t{word});
  }
  void mix(const target::TileAddress& address) {
    if (const auto* absolute = std::get_if<target::TileAddress::Absolute>(&address.value)) {
      mix(uint64_t{0});
      mix(uint64_t{absolute->address});
    } else {
      const auto& pointer = std::get<target::TileAddress::RepeatPointer>(address.value);
      mix(uint64_t{1});
      mix(uint64_t{pointer.index});
      mix(uint64_t{pointer.offset});
    }
  }
  void mix(const target::StepProfile& profile) {
    mix(profile.before);
    mix(profile.after);
  }
  void mix(const target::ExchangeStep& step) {
    mix(uint64_t{step.active});
    mix(uint64_t{step.incoming_base});
    mix(uint64_t{step.preserve_base_registers});
    mix(step.incoming_mux.has_value() ? std::optional<uint32_t>(*step.incoming_mux) : std::nullopt);
    mix(uint64_t{step.incoming_format});
    mix(step.incoming_mux_pair.has_value() ? std::optional<uint32_t>(*step.incoming_mux_pair)
                                           : std::nullopt);
    mix(step.incoming_dcount);
    mix(uint64_t{step.sync_in_program});
    mix(step.program);
    mix(uint64_t{step.setup_patch.has_value()});
    if (step.setup_patch) {
      mix(step.setup_patch->offsets);
      mix(step.setup_patch->values);
    }
    mix(uint64_t{step.repeat_patches.size()});
    for (const target::ExchangePatch& patch : step.repeat_patches) {
      mix(uint64_t{patch.word_offset});
      mix(patch.values);
    }
    mix(step.profile);
  }
  void mix(const target::ComputeStep& step) {
    mix(step.symbol);
    mix(step.output_address);
    mix(uint64_t{step.input_addresses.size()});
    for (const target::TileAddress& address : step.input_addresses)
      mix(address);
    mix(uint64_t{step.arguments.size()});
    for (const uint32_t argument : step.arguments)
      mix(uint64_t{argument});
    mix(step.profile);
  }
  void mix(const target::RepeatStep& step) {
    mix(uint64_t{step.count});
    mix(uint64_t{step.iterated_pointers.size()});
    for (const target::RepeatPointer& pointer : step.iterated_pointers) {
      mix(uint64_t{pointer.initial_address});
      mix(uint64_t{pointer.stride_bytes});
    }
    mix(step.body);
    mix(step.profile);
  }
  void mix(const target::CheckpointStep& step) {
    mix(uint64_t{step.operation});
    mix(uint64_t{step.breakpoint});
    mix(step.profile);
  }
  void mix(const std::vector<target::TileStep>& steps) {
    mix(uint64_t{steps.size()});
    for (const target::TileStep& step : steps) {
      mix(uint64_t{step.value.index()});
      std::visit([this](const auto& alternative) { mix(alternative); }, step.value);
    }
  }

  [[nodiscard]] uint64_t digest() const { return hash_ >> 16; }

 private:
  void mix_byte(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ULL;
  }

  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

namespace {

// The plan lowered to tiles and placed with its standard data in `standard_range`; a placement
// error is kept as it is, so that `compile` can tell a tile without room from the other
// failures.
struct PlacedPlan {
  RoadProducts products;
  std::optional<place::PlacementError> placement_error;
};

// A plan and its tile-level program.
struct LoweredPlan {
  mid::MidGraph plan;
  low::LowProgram program;
};

Result<LoweredPlan, RoadFailure> lower_plan(mid::MidGraph plan, const PipelineConfig& config) {
  auto program = at_stage("tile-level lowering", low::lower_to_tiles(plan, config));
  if (!program)
    return std::unexpected(std::move(program.error()));
  return LoweredPlan{.plan = std::move(plan), .program = std::move(*program)};
}

PlacedPlan place_lowered(LoweredPlan lowered, const package::AddressRegion& standard_range) {
  PlacedPlan placed;
  placed.products.plan = std::move(lowered.plan);
  placed.products.program = std::move(lowered.program);
  auto placement =
      place::place_with_standard_ranges(placed.products.program, std::span(&standard_range, 1));
  if (!placement)
    placed.placement_error = std::move(placement.error());
  else
    placed.products.placement = std::move(*placement);
  return placed;
}

Result<PlacedPlan, RoadFailure> lower_and_place(mid::MidGraph plan, const PipelineConfig& config,
                                                const package::AddressRegion& standard_range) {
  auto lowered = lower_plan(std::move(plan), config);
  if (!lowered)
    return std::unexpected(std::move(lowered.error()));
  return place_lowered(std::move(*lowered), standard_range);
}

// The plan and program of a road's last run, taken back from its products.
LoweredPlan lowered_part(RoadProducts& products) {
  return LoweredPlan{.plan = std::move(products.plan), .program = std::move(products.program)};
}

constexpr std::string_view kAssemblyStage = "tile program assembly";
using tile::TileLoweringError;

uint16_t executing_tiles(const low::LowProgram& program, const RoadOptions& options) {
  return options.executing_tiles.value_or(program.tile_count);
}

// The lowering of every executing tile's program, before any tile is assembled.
Result<tile::TileProgramLowering, TileLoweringError> tile_lowering(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& phases,
    const kernel::KernelBuildPlan& kernels, const RoadOptions& options) {
  return tile::TileProgramLowering::create(
      program, placement, phases, kernels, options.exchange_code_base,
      executing_tiles(program, options), options.validate_exchange_placement);
}

// Every executing tile assembled. Tiles assemble independently; the lowest failing tile's error
// is reported, so that the failure does not depend on the number of threads either.
Result<AssembledTiles, TileLoweringError> assemble_every_tile(
    const tile::TileProgramLowering& lowering, uint16_t executing) {
  auto assembled = parallel_map(executing, [&lowering](std::size_t tile) {
    return lowering.lower_tile(static_cast<uint16_t>(tile));
  });
  AssembledTiles tiles{.programs = {}, .exchange_code_end = lowering.exchange_code_end()};
  tiles.programs.reserve(executing);
  for (auto& program : assembled) {
    if (!program)
      return std::unexpected(std::move(program.error()));
    tiles.programs.push_back(std::move(*program));
  }
  return tiles;
}

// Whether `error` says the exchange code has no room: its region ran into placed data or past
// standard memory, or a row shares a memory element with data its phase moves.
bool code_without_room(const TileLoweringError& error) {
  return error.is<TileLoweringError::ExchangeCodeMemory>() ||
         error.is<TileLoweringError::ExchangeRowDataConflict>();
}

// The road after placement, or where the exchange code has no room: kept as it is, with the
// end of the code, so that `compile` can plan again leaving the code room.
struct BuiltPlan {
  RoadProducts products;
  std::optional<TileLoweringError> no_code_room;
};

Result<BuiltPlan, RoadFailure> build_placed(RoadProducts products, const PipelineConfig& config,
                                            const RoadOptions& options) {
  auto kernels =
      at_stage("kernel build planning", kernel::KernelBuildPlan::from_program(products.program));
  if (!kernels)
    return std::unexpected(std::move(kernels.error()));
  products.kernels = std::move(*kernels);
  auto phases =
      at_stage("exchange lowering",
               exchange::lower_exchanges(products.program, products.placement, config.target));
  if (!phases)
    return std::unexpected(std::move(phases.error()));
  products.phases = std::move(*phases);
  auto lowering = tile_lowering(products.program, products.placement, products.phases,
                                products.kernels, options);
  if (!lowering && !code_without_room(lowering.error()))
    return std::unexpected(RoadFailure{std::string(kAssemblyStage), error_text(lowering.error())});
  if (!lowering)
    return BuiltPlan{.products = std::move(products), .no_code_room = std::move(lowering.error())};
  products.exchange_code_end = lowering->exchange_code_end();
  auto tiles = assemble_every_tile(*lowering, executing_tiles(products.program, options));
  if (!tiles && !code_without_room(tiles.error()))
    return std::unexpected(RoadFailure{std::string(kAssemblyStage), error_text(tiles.error())});
  if (!tiles)
    return BuiltPlan{.products = std::move(products), .no_code_room = std::move(tiles.error())};
  products.tiles = std::move(tiles->programs);
  return BuiltPlan{.products = std::move(products), .no_code_room = std::nullopt};
}

// The road after placement, an exchange code region without room being its failure.
Result<RoadProducts, RoadFailure> after_placement(RoadProducts products,
                                                  const PipelineConfig& config,
                                                  const RoadOptions& options) {
  auto built = build_placed(std::move(products), config, options);
  if (!built)
    return std::unexpected(std::move(built.error()));
  if (built->no_code_room)
    return std::unexpected(
        RoadFailure{std::string(kAssemblyStage), error_text(*built->no_code_room)});
  return std::move(built->products);
}

// How often planning runs again after placement found no room, or the exchange code ran into
// the data, each time with more held back. The standard reservation doubles its step every time
// placement lacks it, so planning refuses long before the last run on any tile.
constexpr int kPlanningRuns = 12;

// What the next plan holds back of the memory class placement found no room in. Standard memory
// is reserved in growing steps: one standard element more the first time, twice the step each
// time after. Interleaved memory has no reservation of its own; its largest users are the
// weights, so the next plan keeps them in standard memory, which also spans the interleaved
// memory that interleaved data leaves free. False when there is nothing more to hold back.
class HeldBack {
 public:
  bool more_of(MemoryClass memory_class, PipelineConfig& planned) {
    if (memory_class == MemoryClass::Interleaved) {
      if (!planned.search_domain.permits_weight_memory(MemoryClass::Interleaved))
        return false;
      planned.search_domain =
          std::move(planned.search_domain).with_weight_memory_classes({MemoryClass::Standard});
      return true;
    }
    planned.standard_memory_reservation_bytes =
        saturating_add(planned.standard_memory_reservation_bytes, step_);
    step_ = saturating_mul(step_, 2);
    return true;
  }

  // What was held back, for the road's refusal.
  [[nodiscard]] static std::string said(const PipelineConfig& planned) {
    const bool weights = !planned.search_domain.permits_weight_memory(MemoryClass::Interleaved);
    return fmt::format("{} standard bytes held back{}", planned.standard_memory_reservation_bytes,
                       weights ? " and weights kept out of interleaved memory" : "");
  }

 private:
  uint64_t step_ = memory_element_bytes(MemoryClass::Standard);
};

}  // namespace

bool ExchangeCodeRoom::make_room_until(uint32_t code_end, PipelineConfig& planned) {
  if (code_end <= data_floor || code_end >= target::VYX21_INTERLEAVED_MEMORY_BASE)
    return false;
  planned.standard_memory_reservation_bytes =
      saturating_add(planned.standard_memory_reservation_bytes, uint64_t{code_end - data_floor});
  data_floor = code_end;
  return true;
}

bool ExchangeCodeRoom::make_elements_until(uint32_t code_end, PipelineConfig& planned) {
  const std::optional<uint32_t> elements_end =
      checked_align_up(code_end, memory_element_bytes(MemoryClass::Standard));
  return elements_end && make_room_until(*elements_end, planned);
}

namespace {

// Raises the data floor past the memory element in which the built plan's exchange code ends:
// the end of a region that ran into data, or of rows that share an element with data. Code that
// ran into data is given whole elements too where standard memory has them: data placed right
// at its end would share the last row's element, and a row of a phase that moves that data would
// cost the road one more plan.
bool leave_code_room(const BuiltPlan& built, ExchangeCodeRoom& room, PipelineConfig& planned) {
  const TileLoweringError& error = *built.no_code_room;
  if (const auto* overflow = error.get_if<TileLoweringError::ExchangeCodeMemory>())
    return room.make_elements_until(overflow->end, planned) ||
           room.make_room_until(overflow->end, planned);
  return room.make_elements_until(built.products.exchange_code_end, planned);
}

}  // namespace

Result<RoadProducts, RoadFailure> compile(const ComputeGraph& graph, const PipelineConfig& config,
                                          const RoadOptions& options) {
  // The memory account counts every allocation as placement sizes it, but not how placement
  // packs them: a tile whose allocations add up within the estimate may still leave no gap for
  // one of them. Then the graph is planned again with more of the class that ran out held back
  // (HeldBack), until placement finds room or planning refuses, so that a placement refusal
  // never follows an accepted plan. Nor does the account bound the exchange code that lowering
  // writes where a conversion pairs single elements; when the code runs into the placed data,
  // the graph is planned again with the data placed above the code (ExchangeCodeRoom), and
  // above the code's memory elements when a row shares one with data its phase moves: that is
  // checked whatever the options say, since the row's fetch and the transfer would contend.
  // The road builds kernels, so it plans with those the device has only, as the default
  // configuration does, also when the caller's configuration lets the planner call any kernel.
  PipelineConfig planned = config;
  planned.search_domain.planned_kernels = PlannedKernels::DeviceImplemented;
  RoadOptions checked = options;
  checked.validate_exchange_placement = true;
  HeldBack held_back;
  ExchangeCodeRoom code_room;
  // The last run's plan and program. Tile-level lowering depends only on the plan and the
  // caller's configuration, so a run whose planning gives the same plan again (more held back
  // need not change it) places the program already lowered.
  std::optional<LoweredPlan> earlier;
  for (int run = 1;; ++run) {
    auto plan = at_stage("planning", mid::lower(graph, planned, cost::Vyx21CostModel{}));
    if (!plan)
      return std::unexpected(std::move(plan.error()));
    auto placed = earlier && earlier->plan == *plan
                      ? place_lowered(std::move(*earlier), code_room.standard_range())
                      : lower_and_place(std::move(*plan), config, code_room.standard_range());
    if (!placed)
      return std::unexpected(std::move(placed.error()));
    if (!placed->placement_error) {
      auto built = build_placed(std::move(placed->products), config, checked);
      if (!built || !built->no_code_room)
        return built ? Result<RoadProducts, RoadFailure>(std::move(built->products))
                     : std::unexpected(std::move(built.error()));
      if (run == kPlanningRuns || !leave_code_room(*built, code_room, planned))
        return std::unexpected(RoadFailure{
            "planning", fmt::format("no plan's exchange code fits below its data within {}: {}",
                                    HeldBack::said(planned), error_text(*built->no_code_room))});
      earlier = lowered_part(built->products);
      continue;
    }
    const auto* no_room = placed->placement_error->get_if<place::PlacementError::OutOfMemory>();
    if (no_room == nullptr)
      return std::unexpected(RoadFailure{"placement", error_text(*placed->placement_error)});
    if (run == kPlanningRuns || !held_back.more_of(no_room->memory_class, planned))
      return std::unexpected(RoadFailure{
          "planning", fmt::format("no plan placed within {}: {}", HeldBack::said(planned),
                                  error_text(*placed->placement_error))});
    earlier = lowered_part(placed->products);
  }
}

Result<RoadProducts, RoadFailure> compile_plan(mid::MidGraph plan, const PipelineConfig& config,
                                               const RoadOptions& options) {
  auto placed = lower_and_place(std::move(plan), config, ExchangeCodeRoom{}.standard_range());
  if (!placed)
    return std::unexpected(std::move(placed.error()));
  if (placed->placement_error)
    return std::unexpected(RoadFailure{"placement", error_text(*placed->placement_error)});
  return after_placement(std::move(placed->products), config, options);
}

uint64_t product_digest(const RoadProducts& products) {
  Fnv1a hash;
  for (const target::TileProgram& program : products.tiles) {
    hash.mix(uint64_t{program.tile});
    hash.mix(program.steps);
  }
  hash.mix(uint64_t{products.exchange_code_end});
  hash.mix(vyx::debug_text(products.kernels));
  return hash.digest();
}

Result<AssembledTiles, RoadFailure> assemble_tiles(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& phases,
    const kernel::KernelBuildPlan& kernels, const RoadOptions& options) {
  auto lowering =
      at_stage(kAssemblyStage, tile_lowering(program, placement, phases, kernels, options));
  if (!lowering)
    return std::unexpected(std::move(lowering.error()));
  return at_stage(kAssemblyStage,
                  assemble_every_tile(*lowering, executing_tiles(program, options)));
}

std::vector<codegen::mid::MidValueId> parameter_values(const RoadProducts& products) {
  std::vector<codegen::mid::MidValueId> parameters;
  for (const codegen::mid::MidInput& input : products.plan.inputs) {
    if (input.kind == codegen::GraphInputKind::Parameter)
      parameters.push_back(input.value);
  }
  return parameters;
}

std::string placed_beyond_estimate(const RoadProducts& products) {
  const auto demands = codegen::place::tile_demands(products.program);
  if (!demands)
    return "no tile demands: " + vyx::debug_text(demands.error());
  const codegen::MemoryUsage estimate = products.plan.metrics.memory.conservative_tensor_usage();
  for (std::size_t tile = 0; tile < demands->size(); ++tile) {
    const codegen::MemoryUsage& placed = (*demands)[tile];
    if (placed.standard > estimate.standard || placed.interleaved > estimate.interleaved)
      return fmt::format("tile {} places {} standard and {} interleaved bytes, estimated {} and {}",
                         tile, placed.standard, placed.interleaved, estimate.standard,
                         estimate.interleaved);
  }
  return {};
}

}  // namespace vyx::execute

#pragma once

// Helpers shared by the planner's randomized checks. Each random helper advances the check's
// generator by a fixed number of draws, so the order of calls fixes a check's whole sequence
// of cases. The look-ups and the conversion assertion end the running check with a fatal
// assertion when the planned graph breaks what they expect.

#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/conversion.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/support/assert.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"

namespace vyx::codegen::mid::tests {

// An extent in [1, 128] (one draw).
inline uint32_t dimension(Rng& random) {
  return random.inclusive<uint32_t>(1, 128);
}

// An extent in [1, 4] (one draw).
inline uint32_t small_dimension(Rng& random) {
  return random.inclusive<uint32_t>(1, 4);
}

// F16 or F32 with equal chance, never F8E4M3 (one draw).
inline Precision precision(Rng& random) {
  return random.boolean() ? Precision::F16 : Precision::F32;
}

// `config` with a planner that may call any kernel, also those the device has none of yet
// (additions, casts, F32 GELU): for the checks that plan such operators on purpose, to check
// planning and lowering ahead of their kernels.
inline PipelineConfig planning_any_kernel(PipelineConfig config) {
  config.search_domain.planned_kernels = PlannedKernels::Any;
  return config;
}

// The format of a precision and a layout, unchanged.
inline TensorFormat format(Precision precision, Layout layout) {
  return TensorFormat{precision, std::move(layout)};
}

// A row-major format for `tiles` tiles (three draws, in this order): replicated or rows
// sharded, standard or interleaved memory, F16 or F32.
inline TensorFormat random_format(Rng& random, uint16_t tiles) {
  const TensorTiling tiling = random.boolean()
                                  ? TensorTiling::replicated(tiles)
                                  : TensorTiling::sharded(TensorAxis::FromEnd(2), tiles);
  Layout layout = Layout::row_major(tiling);
  if (random.boolean())
    layout.memory_class = MemoryClass::Interleaved;
  return format(precision(random), std::move(layout));
}

// The planned value `id` of `lowered`; an id past the value list ends the check.
inline const MidValue& value(const MidGraph& lowered, MidValueId id) {
  VYX_ASSERT(id.index() < lowered.values.size(),
             fmt::format("planned value {} is outside a value list of {}", id.index(),
                         lowered.values.size()));
  return lowered.values[id.index()];
}

// The first GEMM kernel of a stage list, searched in order and depth first (loop bodies before
// the stages after the loop); none when the list holds no GEMM kernel.
inline const kernel::TileKernelSpec* gemm_kernel(std::span<const stage::Stage> stages) {
  for (const stage::Stage& stage : stages) {
    if (const stage::Stage::Compute* compute = stage.compute()) {
      for (const stage::StageKernel& kernel : compute->kernels) {
        if (kernel.kernel.is<kernel::TileKernelSpec::Gemm>())
          return &kernel.kernel;
      }
    } else if (const stage::Stage::Loop* loop = stage.loop()) {
      if (const kernel::TileKernelSpec* found = gemm_kernel(loop->body))
        return found;
    }
  }
  return nullptr;
}

// Ends the check unless `left` (the checked value) equals `right` (the expected one); the
// message names the case and shows both values in their debug form. Checks compare planner
// records with these rather than with the runner's assertions, whose printing of a type
// depends on which translation unit instantiated it first.
template <class T>
void assert_equal(const T& left, const T& right, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  if (left == right) [[likely]]
    return;
  fail_invariant("left == right",
                 fmt::format("{}\n  left: {}\n right: {}", message, dbg(left), dbg(right)),
                 where.file_name(), static_cast<int>(where.line()));
}

// Ends the check when `left` equals `right`, showing the value.
template <class T>
void assert_not_equal(const T& left, const T& right, std::string_view message,
                      std::source_location where = std::source_location::current()) {
  if (!(left == right)) [[likely]]
    return;
  fail_invariant("left != right", fmt::format("{}\n  both: {}", message, dbg(left)),
                 where.file_name(), static_cast<int>(where.line()));
}

// Whether `id` is an element a repeat among `operations` iterates.
inline bool iterated_by_a_repeat(std::span<const MidOperation> operations, MidValueId id) {
  return std::ranges::any_of(operations, [id](const MidOperation& operation) {
    const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>();
    return repeat != nullptr &&
           std::ranges::any_of(repeat->repeat.iterated_inputs, [id](const auto& sequence) {
             return std::ranges::find(sequence, id) != sequence.end();
           });
  });
}

// Asserts that every conversion among `operations` is explicit and consistent: its copy plan is
// resolved; a cast is a tile-local kernel that keeps shape and layout; a materialised layout
// change really changes the layout, unless it copies a value into storage of its own for a loop
// to iterate (a value a sequence names twice, or one another loop iterates), keeps shape and
// precision and uses the strategy the conversion planner derives; every strategy that moves data
// between shards has mappings. Values are looked up in `lowered`, so `operations` may be a repeat
// body's list; bodies are not entered.
inline void assert_conversions_are_explicit(const MidGraph& lowered,
                                            std::span<const MidOperation> operations) {
  for (const MidOperation& operation : operations) {
    if (operation.inputs.size() != 1 || operation.results.size() != 1)
      continue;
    const TensorType& before = value(lowered, operation.inputs.front()).tensor_type;
    const TensorType& after = value(lowered, operation.results.front()).tensor_type;
    const auto* convert = operation.kind.get_if<MidOperationKind::Convert>();
    if (convert == nullptr)
      continue;
    const std::optional<DeferredTransform>& transform = convert->transform;
    const ConversionStrategy strategy = convert->strategy;
    const std::optional<SharedList<ConversionMapping>>& mappings = convert->mappings;
    VYX_ASSERT(mappings.has_value(), "finalized conversion has resolved geometry");

    if (before.format.precision != after.format.precision) {
      assert_equal(strategy, ConversionStrategy::LocalKernel, "cast strategy == LocalKernel");
      assert_equal(before.shape, after.shape, "cast shapes are equal");
      assert_equal(before.format.layout, after.format.layout, "cast layouts are equal");
    } else if (!transform.has_value()) {
      const MidValue& result = value(lowered, operation.results.front());
      const bool iterated_copy = result.allocation_root == result.id &&
                                 iterated_by_a_repeat(operations, result.id);
      if (!iterated_copy)
        assert_not_equal(before.format.layout, after.format.layout, "converted layouts differ");
      assert_equal(strategy,
                   conversion::layout_conversion_strategy(
                       before.format.precision, before.format.layout, after.format.layout),
                   "strategy == layout_conversion_strategy(precision, from, to)");
      assert_equal(before.shape, after.shape, "converted shapes are equal");
      assert_equal(before.format.precision, after.format.precision,
                   "converted precisions are equal");
    }
    VYX_ASSERT(!conversion::uses_intersections(strategy) || !mappings->empty(),
               "!uses_intersections(strategy) || !mappings.empty()");
  }
}

// The body of a counted repeat whose next carried value is `Step` (a RegionBuilder operation such
// as &RegionBuilder::add or &RegionBuilder::gemm) of the first carried and the first iterated
// argument; the operation's error is the body's.
template <auto Step>
ComputeGraph::RepeatResult carried_step_body(RegionBuilder& builder,
                                             const RepeatArguments& arguments) {
  Result<ValueId, GraphError> next =
      (builder.*Step)(arguments.carried.at(0), arguments.iterated.at(0));
  if (!next.has_value())
    return std::unexpected(std::move(next).error());
  return std::vector<ValueId>{*next};
}

}  // namespace vyx::codegen::mid::tests

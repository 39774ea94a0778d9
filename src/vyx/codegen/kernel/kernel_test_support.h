#pragma once

// Small lowered programs written by hand for the unit tests of calling conventions and build
// plans: shards with a format and a region, kernel runs over them, and tile work lists.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"
#include "vyx/support/result.h"

namespace vyx::codegen::kernel::test_support {

// The operand formats most hand-written runs use: rows on one tile.
inline const TensorFormat kHandF16{Precision::F16, Layout::row_sharded(1)};
inline const TensorFormat kHandF32{Precision::F32, Layout::row_sharded(1)};

// A layout of `order` replicated on one tile, in standard memory.
inline Layout single_tile_layout(StorageOrder order) {
  return Layout{.order = std::move(order),
                .tiling = TensorTiling::replicated(1),
                .memory_class = MemoryClass::Standard};
}

// A one-axis region of `elements` elements without padding.
inline TensorRegion flat_region(uint32_t elements) {
  return TensorRegion{ShardExtent{0, 0, elements, elements}};
}

// The error of a result expected to fail; none when it succeeded, so comparing it with the
// expected error fails the test instead of reading an error that is not there.
template <class T>
std::optional<KernelAbiError> failure_of(const Result<T, KernelAbiError>& result) {
  if (result.has_value())
    return std::nullopt;
  return result.error();
}

template <class V, class T>
bool failed_with(const Result<T, KernelAbiError>& result) {
  return !result.has_value() && result.error().template is<V>();
}

template <class T>
std::string failure_message(const Result<T, KernelAbiError>& result) {
  return result.has_value() ? "<succeeded>" : result.error().message();
}

// A program on one tile (or more) grown run by run.
struct HandProgram {
  low::LowProgram program;

  explicit HandProgram(uint16_t tiles = 1) {
    program.tile_count = tiles;
    for (uint16_t tile = 0; tile < tiles; ++tile)
      program.tiles.push_back(low::TileWorkList{tile, {}});
  }

  low::LowShardId shard(const TensorFormat& format, const TensorRegion& region, uint16_t tile = 0) {
    const auto id = low::LowShardId::from_index(static_cast<uint32_t>(program.shards.size()));
    program.shards.push_back(
        low::LowShard{id, tile, TensorType({1U << 16}, format), region, {}, {}});
    return id;
  }

  // A run of `spec` with one single-view operand per input format, each over the output's
  // region.
  low::KernelRun run(const TileKernelSpec& spec, const std::vector<TensorFormat>& inputs,
                     const TensorFormat& output, const TensorRegion& region, uint16_t tile = 0) {
    std::vector<low::KernelOperand> operands;
    for (const TensorFormat& input : inputs)
      operands.push_back(low::KernelOperand{{low::ShardView{shard(input, region, tile), region}}});
    const low::ShardView out{shard(output, region, tile), region};
    return low::KernelRun(low::WorkProvenance{}, spec, std::move(operands), out, {});
  }

  // Appends a run to a work list of the program (a tile's by default).
  low::KernelRunId add(low::KernelRun run, low::TileWorkList& list) {
    const auto id = low::KernelRunId::from_index(static_cast<uint32_t>(program.kernel_runs.size()));
    program.kernel_runs.push_back(std::move(run));
    list.work.push_back(low::TileWork::Kernel(id));
    return id;
  }

  // `spec` run on `tile` over `elements` elements of these formats.
  low::KernelRunId add(const TileKernelSpec& spec, const std::vector<TensorFormat>& inputs,
                       const TensorFormat& output, uint32_t elements = 64, uint16_t tile = 0) {
    return add(run(spec, inputs, output, flat_region(elements), tile), program.tiles[tile]);
  }
};

}  // namespace vyx::codegen::kernel::test_support

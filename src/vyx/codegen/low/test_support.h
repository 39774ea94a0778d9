#pragma once

// A lowering state for unit tests of the work appends, with the work lists of its tiles.

#include <cstdint>
#include <vector>

#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/state.h"

namespace vyx::codegen::low::test_support {

// A lowering state over `tile_count` tiles with no planned value, and one empty work list per
// tile, list t for tile t.
struct Lowering {
  LoweringState state;
  std::vector<TileWorkList> tiles;

  explicit Lowering(uint16_t tile_count) {
    state.tile_count = tile_count;
    for (uint16_t tile = 0; tile < tile_count; ++tile)
      tiles.push_back(TileWorkList{tile, {}});
  }
};

}  // namespace vyx::codegen::low::test_support

#pragma once

// The symbolic executor of a compilation's tile programs: it runs every tile's program step by
// step on tagged memory, exchanges globally synchronised (every tile's k-th exchange step is one
// phase), and reports every byte that does not hold what the graph says it must.
//
// Graph inputs start where placement put their shards, their padding zero as their layouts
// say. Copies run from their call's symbol and arguments, exchanges from
// their encoded words, kernel calls check their operands and tag their outputs (kernels.h).
// Storage a shard takes over from a former occupant holds nothing until the shard's own work
// writes it (handovers.h). At the end every graph output element must be in every shard that the
// lowered program names for it, finished (a product accumulated over its whole inner axis exactly
// once).

#include <cstdint>
#include <string>
#include <vector>

#include "vyx/codegen/graph.h"
#include "vyx/execute/report.h"
#include "vyx/execute/road.h"

namespace vyx::execute {

struct ExecutionOptions {
  // Mismatches kept in the report; all of them are counted.
  std::size_t mismatch_limit = 16;
  // Planned values that, like the outputs, must hold all their elements in every one of their
  // shards at the end (a parameter the next run reads again, say).
  std::vector<codegen::mid::MidValueId> held_at_end;
};

struct ExecutionReport {
  // The first mismatches, in the order they were found.
  std::vector<Mismatch> mismatches;
  uint64_t mismatch_count = 0;
  // Exchange phases and kernel calls (copies included) run.
  uint64_t phases = 0;
  uint64_t calls = 0;
  // The most runs of tags any tile's memory held at the end: the executor's own size.
  std::size_t largest_tile_runs = 0;

  [[nodiscard]] bool clean() const { return mismatch_count == 0; }
  // One line per kept mismatch, then the count when more were found.
  [[nodiscard]] std::string text() const;
};

// Runs the tile programs of `products`, compiled from `graph`.
[[nodiscard]] ExecutionReport execute(const codegen::ComputeGraph& graph,
                                      const RoadProducts& products,
                                      const ExecutionOptions& options = {});

}  // namespace vyx::execute

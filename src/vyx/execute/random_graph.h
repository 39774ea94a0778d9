#pragma once

// Random graphs drawn from what the graph API and the configuration accept, for the random road
// test and for sweeps over more seeds than the test runs. A graph is a few operations, each
// reading any earlier value whose shape fits (an input, a parameter, an earlier result, a head
// split, a loop's result), with inputs drawn so that they fit an earlier value often; its
// configuration draws every setting the pipeline takes, fixed input formats in every public
// layout among them, and the road's own options. Sizes are those users write: extents up to
// 1024 (round, odd and prime) on many tiles, long graphs and loops of up to 24 iterations on few,
// several independent pieces side by side on one board.
//
// With `model_sizes`, graphs come at the sizes real models use instead, for sweeps (they take
// seconds to minutes each): transformer blocks of hidden 768 to 4096 over 128 to 2048 rows with
// feed-forwards four times as wide, products of extents up to 8192, loops of up to 96 iterations,
// on tens to all tiles, and inputs fixed in narrow columns or rows over hundreds of tiles.

#include <cstdint>
#include <string>

#include "vyx/codegen/config.h"
#include "vyx/codegen/graph.h"
#include "vyx/execute/road.h"
#include "vyx/support/random.h"

namespace vyx::execute {

// One drawn graph with its configuration and a text that says what it is, call by call.
struct RandomGraph {
  codegen::ComputeGraph graph;
  codegen::PipelineConfig config{1};
  // The road's own options: its exchange placement check, more executing tiles than the plan's.
  RoadOptions road;
  std::string description;
  // The builder refused a drawn call (an empty axis, say): nothing to compile.
  bool refused_by_builder = false;
  // The multiplications of its products, counted as the limit below counts them.
  uint64_t multiplications = 0;
};

struct RandomGraphLimits {
  // The largest tile count drawn, executing tiles among them; most counts are small whatever
  // the limit.
  uint16_t max_tiles = 1472;
  // The most multiplications of a graph's products, a loop's times its iterations, and times each
  // 64 tiles past the first: a heavier graph is drawn again, since executing 2^28 takes about a
  // second.
  uint64_t most_multiplications = uint64_t{1} << 28;
  // Draw graphs of the sizes real models use (see above) rather than the random road test's.
  bool model_sizes = false;
};

[[nodiscard]] RandomGraph random_graph(Rng& random, const RandomGraphLimits& limits = {});

// A graph around one or two host inputs of small extents ([8..64, 100..512] in columns or its
// transpose in rows) fixed over a hundred to 600 tiles, on a hundred tiles or more (at most the
// limit's), each read by a GELU or a product. Kept apart from `random_graph`, so that the graphs
// it draws stay as they were.
[[nodiscard]] RandomGraph random_narrow_input_graph(Rng& random,
                                                    const RandomGraphLimits& limits = {});

}  // namespace vyx::execute

// A sweep of random graphs over seeds of one's choosing, as the random road test runs them on
// its own seeds: not a benchmark and not run by any test.
//
//   random_sweep FIRST_SEED SEEDS GRAPHS_PER_SEED [MAX_TILES [all]]
//
// Each seed is an Rng seed (FIRST_SEED, FIRST_SEED + 1, ...), from which GRAPHS_PER_SEED graphs
// are drawn (random_graph.h) and compiled with their road options. Per graph one line: seed,
// graph, tiles, milliseconds, what happened (planning refused, a late stage failed, placed beyond
// estimate, executed with mismatches, clean) and, for a graph that built, each memory class's
// estimate against the bytes its fullest tile places. Faults and graphs of half a second or more
// (with `all`, every graph) are followed by the graph's description. A summary closes: counts by
// outcome, and how far the estimate lies above what placement places (median, 99th percentile,
// largest and smallest, in bytes), per memory class.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyx/codegen/place/placement.h"
#include "vyx/execute/executor.h"
#include "vyx/execute/random_graph.h"
#include "vyx/execute/road.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"

namespace {

using vyx::Rng;
using namespace vyx::execute;

// The estimate and the fullest tile's placed bytes of each class.
struct Account {
  int64_t standard_estimate = 0;
  int64_t standard_placed = 0;
  int64_t interleaved_estimate = 0;
  int64_t interleaved_placed = 0;
};

// The estimate against the fullest tile's demand per class, as placed_beyond_estimate compares
// them; nullopt without tile demands.
std::optional<Account> account_of(const RoadProducts& road) {
  const auto demands = vyx::codegen::place::tile_demands(road.program);
  if (!demands)
    return std::nullopt;
  const vyx::codegen::MemoryUsage estimate = road.plan.metrics.memory.conservative_tensor_usage();
  Account account{.standard_estimate = static_cast<int64_t>(estimate.standard),
                  .interleaved_estimate = static_cast<int64_t>(estimate.interleaved)};
  for (const vyx::codegen::MemoryUsage& placed : *demands) {
    account.standard_placed =
        std::max(account.standard_placed, static_cast<int64_t>(placed.standard));
    account.interleaved_placed =
        std::max(account.interleaved_placed, static_cast<int64_t>(placed.interleaved));
  }
  return account;
}

// The value at fraction `q` of sorted `values`.
int64_t quantile(const std::vector<int64_t>& sorted, double q) {
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void print_spread(const char* name, std::vector<int64_t> margins) {
  if (margins.empty()) {
    fmt::print("{}: no graph built\n", name);
    return;
  }
  std::ranges::sort(margins);
  const auto exact = std::ranges::count(margins, 0);
  fmt::print(
      "{} estimate above placed over {} graphs: median {}, 99th percentile {}, largest {}, "
      "smallest {}; exact in {}\n",
      name, margins.size(), quantile(margins, 0.5), quantile(margins, 0.99), margins.back(),
      margins.front(), exact);
}

struct Sweep {
  std::map<std::string, uint64_t> outcomes;
  std::vector<int64_t> standard_margins;
  std::vector<int64_t> interleaved_margins;
  bool describe_all = false;

  // Compiles, checks and executes one graph; returns its outcome and a line of what it found.
  void run(uint64_t seed, uint32_t index, const RandomGraph& made) {
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    std::string found;
    const auto road = compile(made.graph, made.config, made.road);
    const auto compiled = std::chrono::steady_clock::now();
    if (!road) {
      outcome = road.error().stage == "planning" ? "planning refused" : "late-stage failure";
      found = fmt::format("{}: {}", road.error().stage, road.error().error);
    } else if (const std::optional<Account> account = account_of(*road); !account) {
      outcome = "late-stage failure";
      found = "no tile demands";
    } else {
      standard_margins.push_back(account->standard_estimate - account->standard_placed);
      interleaved_margins.push_back(account->interleaved_estimate - account->interleaved_placed);
      found = fmt::format("standard {} / {}, interleaved {} / {}", account->standard_placed,
                          account->standard_estimate, account->interleaved_placed,
                          account->interleaved_estimate);
      const std::string beyond = placed_beyond_estimate(*road);
      const ExecutionReport report =
          vyx::execute::execute(made.graph, *road, {.held_at_end = parameter_values(*road)});
      if (!beyond.empty()) {
        outcome = "placed beyond estimate";
        found += "; " + beyond;
      } else if (!report.clean()) {
        outcome = "executor mismatch";
        found += "; " + report.text();
      } else {
        outcome = "clean";
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    const auto compile_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(compiled - start).count();
    ++outcomes[outcome];
    fmt::print("seed {:#x} graph {} tiles {} {} ms ({} compiling): {}: {}\n", seed, index,
               made.config.tile_count, ms, compile_ms, outcome, found);
    // Faults, and graphs slow enough to weigh on the random road test's time, are said.
    if ((outcome != "clean" && outcome != "planning refused") || ms >= 500 || describe_all)
      fmt::print("  graph: {}\n", made.description);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: {} FIRST_SEED SEEDS GRAPHS_PER_SEED [MAX_TILES [all]]\n", argv[0]);
    return 2;
  }
  const uint64_t first = std::strtoull(argv[1], nullptr, 0);
  const uint64_t seeds = std::strtoull(argv[2], nullptr, 0);
  const auto graphs = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  const RandomGraphLimits limits{
      .max_tiles =
          argc > 4 ? static_cast<uint16_t>(std::strtoul(argv[4], nullptr, 0)) : uint16_t{1472}};
  Sweep sweep;
  sweep.describe_all = argc > 5 && std::string(argv[5]) == "all";
  for (uint64_t seed = first; seed < first + seeds; ++seed) {
    Rng random(seed);
    for (uint32_t g = 0; g < graphs; ++g) {
      const RandomGraph made = random_graph(random, limits);
      if (made.refused_by_builder) {
        ++sweep.outcomes["builder refused"];
        continue;
      }
      sweep.run(seed, g, made);
    }
  }
  fmt::print("summary:");
  for (const auto& [outcome, count] : sweep.outcomes)
    fmt::print(" {} {};", outcome, count);
  fmt::print("\n");
  print_spread("standard", sweep.standard_margins);
  print_spread("interleaved", sweep.interleaved_margins);
  return 0;
}

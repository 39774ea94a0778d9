// A sweep of random graphs over seeds of one's choosing, as the random road test runs them on
// its own seeds: not a benchmark and not run by any test.
//
//   random_sweep FIRST_SEED SEEDS GRAPHS_PER_SEED [MAX_TILES [all]] [OPTION...]
//
// Each seed is an Rng seed (FIRST_SEED, FIRST_SEED + 1, ...), from which GRAPHS_PER_SEED graphs
// are drawn (random_graph.h) and compiled with their road options. Per graph one line: seed,
// graph, tiles, milliseconds, what happened (planning refused, a late stage failed, placed beyond
// estimate, executed with mismatches, clean) and, for a graph that built, each memory class's
// estimate against the bytes its fullest tile places. Faults and graphs of half a second or more
// (with `all`, every graph) are followed by the graph's description. A summary closes: counts by
// outcome, how far the estimate lies above what placement places (median, 99th percentile,
// largest and smallest, in bytes), per memory class, and the slowest compiles.
//
// Options:
//   --model            graphs of the sizes real models use (RandomGraphLimits::model_sizes)
//   --narrow           graphs around inputs fixed in narrow columns or rows over hundreds of
//                      tiles (random_narrow_input_graph), as the random road test draws after
//                      its others
//   --timeout=S        each graph in a process of its own, stopped after S seconds (a stopped or
//                      crashed graph is counted and said, and the sweep goes on)
//   --threads=N        at most N threads for the parallel sections (products do not depend on it)
//   --execute-up-to=M  execute only graphs of at most M multiplications (as the generator counts
//                      them); heavier ones are built and checked against their estimate only
//   --only=G           of each seed, compile graph G only (the graphs before it are drawn still)
//   --from=G           of each seed, compile graphs G and later only
//   --then-narrow=M    after each seed's graphs, M more around narrow inputs from the same
//                      generator (numbered on), as the random road test draws them
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <tbb/global_control.h>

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

// What one graph came to, as a child process hands it back.
enum class Outcome : uint8_t {
  Clean,
  BuiltNotExecuted,
  PlanningRefused,
  LateStageFailure,
  PlacedBeyondEstimate,
  ExecutorMismatch,
  Exception,
};

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Clean:
      return "clean";
    case Outcome::BuiltNotExecuted:
      return "built within estimate, not executed";
    case Outcome::PlanningRefused:
      return "planning refused";
    case Outcome::LateStageFailure:
      return "late-stage failure";
    case Outcome::PlacedBeyondEstimate:
      return "placed beyond estimate";
    case Outcome::ExecutorMismatch:
      return "executor mismatch";
    case Outcome::Exception:
      return "exception";
  }
  return "?";
}

// One graph's result: its outcome, its account when it built, and its compile time.
struct GraphResult {
  Outcome outcome = Outcome::Clean;
  bool has_account = false;
  Account account;
  int64_t compile_ms = 0;
};

struct Options {
  bool describe_all = false;
  // Seconds a graph may take in its own process; none runs every graph in this one.
  std::optional<unsigned> timeout;
  std::optional<int> threads;
  uint64_t execute_up_to = UINT64_MAX;
  std::optional<uint32_t> only;
  uint32_t from = 0;
};

// Compiles, checks and executes one graph; prints its line (and its description when it is a
// fault or slow) and returns what it came to.
GraphResult run_graph(uint64_t seed, uint32_t index, const RandomGraph& made,
                      const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  GraphResult result;
  std::string found;
  try {
    const auto road = compile(made.graph, made.config, made.road);
    result.compile_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    if (!road) {
      result.outcome = road.error().stage == "planning" ? Outcome::PlanningRefused
                                                        : Outcome::LateStageFailure;
      found = fmt::format("{}: {}", road.error().stage, road.error().error);
    } else if (const std::optional<Account> account = account_of(*road); !account) {
      result.outcome = Outcome::LateStageFailure;
      found = "no tile demands";
    } else {
      result.has_account = true;
      result.account = *account;
      found = fmt::format("standard {} / {}, interleaved {} / {}", account->standard_placed,
                          account->standard_estimate, account->interleaved_placed,
                          account->interleaved_estimate);
      const std::string beyond = placed_beyond_estimate(*road);
      if (!beyond.empty()) {
        result.outcome = Outcome::PlacedBeyondEstimate;
        found += "; " + beyond;
      } else if (made.multiplications > options.execute_up_to) {
        result.outcome = Outcome::BuiltNotExecuted;
      } else if (const ExecutionReport report = vyx::execute::execute(
                     made.graph, *road, {.held_at_end = parameter_values(*road)});
                 !report.clean()) {
        result.outcome = Outcome::ExecutorMismatch;
        found += "; " + report.text();
      } else {
        result.outcome = Outcome::Clean;
      }
    }
  } catch (const std::exception& error) {
    result.outcome = Outcome::Exception;
    found = error.what();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  fmt::print("seed {:#x} graph {} tiles {} {} ms ({} compiling): {}: {}\n", seed, index,
             made.config.tile_count, ms, result.compile_ms, outcome_name(result.outcome), found);
  // Faults, and graphs slow enough to weigh on the random road test's time, are said.
  const bool fault = result.outcome != Outcome::Clean &&
                     result.outcome != Outcome::PlanningRefused &&
                     result.outcome != Outcome::BuiltNotExecuted;
  if (fault || ms >= 500 || options.describe_all)
    fmt::print("  graph: {}\n", made.description);
  std::fflush(stdout);
  return result;
}

// `run_graph` in a child process stopped after the timeout; a graph stopped or crashed is said
// here, with its description, and comes back as nullopt with what happened in `stopped`.
std::optional<GraphResult> run_graph_apart(uint64_t seed, uint32_t index, const RandomGraph& made,
                                           const Options& options, std::string& stopped) {
  int channel[2];
  if (pipe(channel) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    alarm(*options.timeout);
    std::optional<tbb::global_control> limit;
    if (options.threads)
      limit.emplace(tbb::global_control::max_allowed_parallelism, *options.threads);
    const GraphResult result = run_graph(seed, index, made, options);
    const ssize_t written = write(channel[1], &result, sizeof result);
    _exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
  }
  close(channel[1]);
  GraphResult result;
  const ssize_t got = read(channel[0], &result, sizeof result);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got == static_cast<ssize_t>(sizeof result) && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return result;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM
                ? fmt::format("timeout after {} s", *options.timeout)
                : WIFSIGNALED(status) ? fmt::format("crashed (signal {})", WTERMSIG(status))
                                      : fmt::format("child failed (status {})", status);
  fmt::print("seed {:#x} graph {} tiles {} {} ms: {}\n  graph: {}\n", seed, index,
             made.config.tile_count, ms, stopped, made.description);
  std::fflush(stdout);
  return std::nullopt;
}

struct Sweep {
  Options options;
  std::map<std::string, uint64_t> outcomes;
  std::vector<int64_t> standard_margins;
  std::vector<int64_t> interleaved_margins;
  // Compile milliseconds (a timeout counts as its whole time) with the seed and graph.
  std::vector<std::tuple<int64_t, uint64_t, uint32_t>> compiles;

  void run(uint64_t seed, uint32_t index, const RandomGraph& made) {
    std::optional<GraphResult> result;
    std::string stopped;
    if (options.timeout) {
      result = run_graph_apart(seed, index, made, options, stopped);
    } else {
      result = run_graph(seed, index, made, options);
    }
    if (!result) {
      ++outcomes[stopped.starts_with("timeout") ? "timeout" : "crashed"];
      compiles.emplace_back(int64_t{*options.timeout} * 1000, seed, index);
      return;
    }
    ++outcomes[outcome_name(result->outcome)];
    compiles.emplace_back(result->compile_ms, seed, index);
    if (result->has_account) {
      standard_margins.push_back(result->account.standard_estimate -
                                 result->account.standard_placed);
      interleaved_margins.push_back(result->account.interleaved_estimate -
                                    result->account.interleaved_placed);
    }
  }

  void summarize() {
    fmt::print("summary:");
    for (const auto& [outcome, count] : outcomes)
      fmt::print(" {} {};", outcome, count);
    fmt::print("\n");
    print_spread("standard", standard_margins);
    print_spread("interleaved", interleaved_margins);
    std::ranges::sort(compiles, std::greater<>());
    fmt::print("slowest compiles:");
    for (std::size_t k = 0; k < std::min<std::size_t>(compiles.size(), 10); ++k) {
      const auto& [ms, seed, index] = compiles[k];
      fmt::print(" {} ms (seed {:#x} graph {});", ms, seed, index);
    }
    fmt::print("\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  Options options;
  RandomGraphLimits limits;
  bool narrow = false;
  uint32_t then_narrow = 0;
  for (int a = 1; a < argc; ++a) {
    const std::string argument = argv[a];
    const auto value = [&](std::string_view flag) -> std::optional<uint64_t> {
      if (!argument.starts_with(flag))
        return std::nullopt;
      return std::strtoull(argument.c_str() + flag.size(), nullptr, 0);
    };
    if (argument == "--model") {
      limits.model_sizes = true;
    } else if (argument == "--narrow") {
      narrow = true;
    } else if (const auto seconds = value("--timeout=")) {
      options.timeout = static_cast<unsigned>(*seconds);
    } else if (const auto threads = value("--threads=")) {
      options.threads = static_cast<int>(*threads);
    } else if (const auto most = value("--execute-up-to=")) {
      options.execute_up_to = *most;
    } else if (const auto only = value("--only=")) {
      options.only = static_cast<uint32_t>(*only);
    } else if (const auto from = value("--from=")) {
      options.from = static_cast<uint32_t>(*from);
    } else if (const auto more = value("--then-narrow=")) {
      then_narrow = static_cast<uint32_t>(*more);
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() < 3) {
    fmt::print(stderr,
               "usage: {} FIRST_SEED SEEDS GRAPHS_PER_SEED [MAX_TILES [all]] [--model] [--narrow] "
               "[--timeout=S] [--threads=N] [--execute-up-to=M] [--only=G] [--from=G] "
               "[--then-narrow=M]\n",
               argv[0]);
    return 2;
  }
  const uint64_t first = std::strtoull(positional[0].c_str(), nullptr, 0);
  const uint64_t seeds = std::strtoull(positional[1].c_str(), nullptr, 0);
  const auto graphs = static_cast<uint32_t>(std::strtoul(positional[2].c_str(), nullptr, 0));
  if (positional.size() > 3)
    limits.max_tiles = static_cast<uint16_t>(std::strtoul(positional[3].c_str(), nullptr, 0));
  // Graphs of a model's sizes are drawn up to 2^40 multiplications; the sweep's execution limit
  // decides which of them run.
  if (limits.model_sizes)
    limits.most_multiplications = uint64_t{1} << 40;
  options.describe_all = positional.size() > 4 && positional[4] == "all";
  Sweep sweep;
  sweep.options = options;
  // Without a process per graph the limit holds for the whole sweep.
  std::optional<tbb::global_control> limit;
  if (options.threads && !options.timeout)
    limit.emplace(tbb::global_control::max_allowed_parallelism, *options.threads);
  for (uint64_t seed = first; seed < first + seeds; ++seed) {
    Rng random(seed);
    for (uint32_t g = 0; g < graphs + then_narrow; ++g) {
      const RandomGraph made = narrow || g >= graphs ? random_narrow_input_graph(random, limits)
                                                     : random_graph(random, limits);
      if ((options.only && g != *options.only) || g < options.from)
        continue;
      if (made.refused_by_builder) {
        ++sweep.outcomes["builder refused"];
        continue;
      }
      sweep.run(seed, g, made);
    }
  }
  sweep.summarize();
  return 0;
}

#pragma once

// The kernel build plan of a lowered program: which kernel sources to compile, under which build
// names, with which optimisation goal and preprocessor definitions, which symbols each build must
// keep, and the symbol every planned kernel spec of the program calls. The plan only names the
// sources; building them is a later step outside the code generator.

#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyx/codegen/kernel/abi.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/low/program.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/result.h"

namespace vyx::codegen::kernel {

enum class KernelOptimization : uint8_t { Size, Speed };

void debug_write(DebugOut& out, KernelOptimization optimization);

// One preprocessor definition of a build: a fixed name and its value (numbers in decimal).
using KernelDefinition = std::pair<std::string_view, std::string>;

// One build of one kernel source.
struct KernelCompilation {
  // A text constant of the program, such as "gemm_f16_mpu.S".
  std::string_view source;
  std::string name;
  // None for a default build.
  std::optional<KernelOptimization> optimization;
  std::vector<KernelDefinition> definitions;
  // The entry points tile programs call; the build must keep them.
  std::vector<std::string> retained_symbols;

  friend bool operator==(const KernelCompilation&, const KernelCompilation&) = default;
};

void debug_write(DebugOut& out, const KernelCompilation& compilation);

// The call of one kernel run: the symbol and the scalar words in calling-convention order.
struct PlannedKernelCall {
  std::string symbol;
  std::vector<uint32_t> arguments;

  friend bool operator==(const PlannedKernelCall&, const PlannedKernelCall&) = default;
};

void debug_write(DebugOut& out, const PlannedKernelCall& call);

struct KernelBuildPlan {
  std::vector<KernelCompilation> compilations;
  // The symbol of every spec whose convention is planned.
  std::map<TileKernelSpec, std::string> symbols;

  // The plan of every kernel run in the program's work lists (repeat bodies included), or the
  // error of the first run, in tile order, that fails validation or has no device
  // implementation. An addition or a cast therefore has no plan. Attention stages get one build
  // set when one set defines all their symbols, else one per configuration they need (the
  // attention's head dimension, value dimensions and key block, a pair of query sizes, a pair of
  // key sizes); merges without a softmax of their attention before them are refused.
  [[nodiscard]] static Result<KernelBuildPlan, KernelAbiError> from_program(
      const low::LowProgram& program);

  // The symbol and scalar words of one run; the run's planned spec must be in this plan.
  [[nodiscard]] Result<PlannedKernelCall, KernelAbiError> call(
      const low::KernelRun& run, std::span<const low::LowShard> shards) const;

  // Every retained symbol of every compilation, in order, without copying; borrows the plan.
  [[nodiscard]] auto retained_symbols() const {
    return compilations |
           std::views::transform(
               [](const KernelCompilation& compilation) -> const std::vector<std::string>& {
                 return compilation.retained_symbols;
               }) |
           std::views::join;
  }

  friend bool operator==(const KernelBuildPlan&, const KernelBuildPlan&) = default;
};

void debug_write(DebugOut& out, const KernelBuildPlan& plan);

}  // namespace vyx::codegen::kernel

#pragma once

// Kernel calling conventions: for every tile kernel family, which symbol a call names, whether a
// device implementation exists, which pointer operands and scalar words it takes and in which
// registers; and the validation of a lowered kernel run against its convention together with
// the scalar words of the call.
//
// A call passes the output address in register 2, input addresses from register 3 on, the scalar
// words directly after the inputs, and returns in register 10.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/result.h"

namespace vyx::codegen::kernel {

// The names of the scalar words a convention can list; each selects how scalar_values computes
// its word.
namespace scalar_name {
inline constexpr std::string_view kElementCount = "element_count";
inline constexpr std::string_view kNumPartials = "num_partials";
inline constexpr std::string_view kScaleExponent = "scale_exponent";
inline constexpr std::string_view kInitialBlock = "initial_block";
inline constexpr std::string_view kFinalBlock = "final_block";
inline constexpr std::string_view kWordsPerWorker = "words_per_worker";
inline constexpr std::string_view kRemainderWorkers = "remainder_workers";
inline constexpr std::string_view kLeftBroadcastStride = "left_broadcast_stride";
inline constexpr std::string_view kRightBroadcastStride = "right_broadcast_stride";
inline constexpr std::string_view kMatrices = "matrices";
inline constexpr std::string_view kLogicalRows = "logical_rows";
inline constexpr std::string_view kPhysicalRows = "physical_rows";
inline constexpr std::string_view kLogicalColumns = "logical_columns";
inline constexpr std::string_view kPhysicalColumns = "physical_columns";
inline constexpr std::string_view kTargetOrder = "target_order";
}  // namespace scalar_name

// One scalar word of a call. (`register` itself is a reserved word.)
struct ScalarArgument {
  uint8_t register_number = 0;
  // A text constant of the program, one of scalar_name.
  std::string_view name;

  friend bool operator==(const ScalarArgument&, const ScalarArgument&) = default;
};

void debug_write(DebugOut& out, const ScalarArgument& argument);

// The calling convention of one spec for given operand formats.
struct KernelAbi {
  KernelSymbols symbols;
  KernelAvailability availability = KernelAvailability::Implemented;
  uint8_t output_register = 2;
  // One per pointer input, in input order: 3, 4, ...
  std::vector<uint8_t> input_registers;
  // In call order, in the registers after the inputs.
  std::vector<ScalarArgument> scalar_arguments;
  uint8_t return_register = 10;

  friend bool operator==(const KernelAbi&, const KernelAbi&) = default;
};

void debug_write(DebugOut& out, const KernelAbi& abi);

// The calling convention of `spec` with these operand formats, its availability that of
// kernel_availability. Only the output precision is examined, except for GELU, whose symbol
// depends on both formats. RequirementMismatch for an
// interleaved GEMM without F16 operands and for a reduction whose output is not F16.
[[nodiscard]] Result<KernelAbi, KernelAbiError> tile_kernel_abi(
    const TileKernelSpec& spec, std::span<const TensorFormat> inputs, const TensorFormat& output);

// The scalar arguments `names` of a kernel with `input_count` pointer inputs: argument i sits in
// register 3 + input_count + i.
[[nodiscard]] std::vector<ScalarArgument> scalar_arguments(uint8_t input_count,
                                                           std::span<const std::string_view> names);

// The run's convention, after checking that every operand is a single view of a listed shard,
// that the run has as many operands as the convention has inputs, and that the run's output
// view passes check_output_elements (the size rule planning asks too). Availability is not
// examined: a run of a kernel without device implementation validates (no size rule applies to
// it) and is refused where it is called.
[[nodiscard]] Result<KernelAbi, KernelAbiError> validate_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards);

// The elements of the run's output view, padding included; ElementCountOverflow when the count
// passes 32 bits or an extent ends before it starts.
[[nodiscard]] Result<uint32_t, KernelAbiError> element_count(const low::KernelRun& run);

// The bytes of the run's output view in its shard's precision.
[[nodiscard]] Result<uint32_t, KernelAbiError> output_byte_count(
    const low::KernelRun& run, std::span<const low::LowShard> shards);

// One word per scalar argument of `abi`, in its order, for this run.
[[nodiscard]] Result<std::vector<uint32_t>, KernelAbiError> scalar_values(
    const low::KernelRun& run, std::span<const low::LowShard> shards, const KernelAbi& abi);

}  // namespace vyx::codegen::kernel

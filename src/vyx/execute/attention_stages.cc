#include "vyx/execute/attention_stages.h"

#include <functional>

#include <absl/container/flat_hash_map.h>

namespace vyx::execute {

using namespace vyx::codegen;

namespace {

using Spec = kernel::TileKernelSpec;

// One task as its merges name it, and the merges of it met so far in the walk since its last
// final one: the key block of its next stages.
struct Task {
  low::LowShardId result;
  low::LowShardId weights;
  uint32_t block_rows = 0;
  uint32_t merged = 0;
};

// The shard of input `index` of `run`, when the input is one view.
std::optional<low::LowShardId> input_shard(const low::KernelRun& run, std::size_t index) {
  if (index >= run.inputs.size() || run.inputs[index].views.size() != 1)
    return std::nullopt;
  return run.inputs[index].views.front().shard;
}

// Walks every work list in execution order (a repeat's body once, where the repeat stands) and
// gives each attention stage its task and key block.
class StageWalk {
 public:
  StageWalk(const low::LowProgram& program, std::vector<std::optional<AttentionStage>>& stages)
      : program_(&program), stages_(&stages) {
    for (const low::KernelRun& run : program.kernel_runs) {
      const auto* merge = run.kernel().get_if<Spec::AttentionMerge>();
      const auto scratch = input_shard(run, 0);
      const auto weights = input_shard(run, 1);
      if (merge != nullptr && scratch && weights)
        tasks_.insert_or_assign(scratch->index(),
                                Task{run.output.shard, *weights, merge->key_block_columns, 0});
    }
  }

  void walk(const low::TileWorkList& list) {
    for (const low::TileWorkRef& item : program_->work(list)) {
      if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>())
        walk(repeat->run->body);
      else if (const auto* kernel = item.get_if<low::TileWorkRef::Kernel>())
        note(*kernel->run);
    }
  }

 private:
  void note(const low::KernelRun& run) {
    const Spec& spec = run.kernel();
    // Products write the task's scratch; the softmax and the merge read it first.
    const auto scratch =
        spec.is<Spec::Gemm>() ? std::optional(run.output.shard) : input_shard(run, 0);
    if (!scratch || !(spec.is<Spec::Gemm>() || spec.is<Spec::AttentionSoftmax>() ||
                      spec.is<Spec::AttentionMerge>()))
      return;
    const auto found = tasks_.find(scratch->index());
    if (found == tasks_.end())
      return;
    Task& task = found->second;
    AttentionStage stage{AttentionStage::Kind::Scores, task.result, task.merged, task.block_rows};
    if (spec.is<Spec::AttentionSoftmax>())
      stage.kind = AttentionStage::Kind::Softmax;
    else if (spec.is<Spec::Gemm>() && input_shard(run, 0) == task.weights)
      stage.kind = AttentionStage::Kind::WeightedValues;
    else if (const auto* merge = spec.get_if<Spec::AttentionMerge>()) {
      stage.kind = AttentionStage::Kind::Merge;
      task.merged = merge->final_block ? 0 : task.merged + 1;
    }
    const auto index = static_cast<std::size_t>(&run - program_->kernel_runs.data());
    (*stages_)[index] = stage;
  }

  const low::LowProgram* program_;
  std::vector<std::optional<AttentionStage>>* stages_;
  // By the index of the task's scratch shard.
  absl::flat_hash_map<uint32_t, Task> tasks_;
};

}  // namespace

AttentionStages::AttentionStages(const low::LowProgram& program)
    : program_(&program), stages_(program.kernel_runs.size()) {
  StageWalk walk(program, stages_);
  for (const low::TileWorkList& list : program.tiles)
    walk.walk(list);
}

const AttentionStage* AttentionStages::find(const low::KernelRun& run) const {
  const low::KernelRun* first = program_->kernel_runs.data();
  const std::less<const low::KernelRun*> before;
  if (before(&run, first) || !before(&run, first + program_->kernel_runs.size()))
    return nullptr;
  const auto& stage = stages_[static_cast<std::size_t>(&run - first)];
  return stage ? &*stage : nullptr;
}

}  // namespace vyx::execute

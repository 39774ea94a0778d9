#pragma once

// The attention tasks of a lowered program, read back from its kernel runs. An attention runs,
// per task (one shard of its result: one head and a run of query rows) and per key block, four
// stages on the task's tile: the scores (the query times the block's keys, into the task's
// scratch), their softmax (into the task's weights), the weighted values (the weights times the
// block's values, into the scratch) and the merge of those into the result shard. Which task and
// which key block a stage works on says which query, key and value element each of its operand
// positions must hold. The runs name neither: the merges name each task's scratch, weights and
// result, and the order of a task's runs on its tile numbers its key blocks.

#include <cstdint>
#include <optional>
#include <vector>

#include "vyx/codegen/low/program.h"

namespace vyx::execute {

struct AttentionStage {
  enum class Kind : uint8_t { Scores, Softmax, WeightedValues, Merge };

  Kind kind = Kind::Scores;
  // The task's result shard: its head, its first query row and its query rows.
  codegen::low::LowShardId result;
  // The key block: its number from 0 and its key rows (a flash block's 64, or every padded key
  // row of a materialised attention, which has one block).
  uint32_t block = 0;
  uint32_t block_rows = 0;
};

class AttentionStages {
 public:
  // Borrows `program`, which must outlive the table.
  explicit AttentionStages(const codegen::low::LowProgram& program);

  // The stage a kernel run of the program is, or null for a run that is none (or a run of
  // another program).
  [[nodiscard]] const AttentionStage* find(const codegen::low::KernelRun& run) const;

 private:
  const codegen::low::LowProgram* program_;
  // Per kernel run of the program, in its order.
  std::vector<std::optional<AttentionStage>> stages_;
};

}  // namespace vyx::execute

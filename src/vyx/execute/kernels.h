#pragma once

// Kernel calls on tagged bytes. A kernel computes no numbers: it checks that every operand byte
// holds exactly the element it must read, and tags its output with what it computes. Which
// elements those are comes from the lowered kernel run the call was assembled from (its spec and
// its views, in their shards' storage orders); where they are comes from the call's own
// addresses, so a call that reads the wrong place is caught.
//
//   matrix products   left (rows, inner) and right (inner, column) with the same inner indices
//                     in the same order, whichever operand holds which factor; the output holds
//                     partial products over the inner indices read, finished once they are the
//                     whole inner axis; an accumulating call adds them to the partial it finds
//   reductions        element j of every partial is the same element, over disjoint inner sets,
//                     or zero in every partial (the partials' padding, summed to zero)
//   point-wise kernels, casts and rearrangements
//                     element x from element x (broadcast axes of an addition taken at 0)
//   attention stages  the products read, at row j and column c of the query, key or value
//                     operand, the element (head, first row + j, c) of the attention's input
//                     for the task's head and query rows or the stage's key block
//                     (attention_stages.h); zeros in the padding columns, and written bytes
//                     (zeros or the input's elements) in the rows past the query's or the
//                     block's elements, which a weight of 0 multiplies; every other operand is
//                     the attention's own scratch of the head

#include <cstdint>
#include <string>
#include <vector>

#include "vyx/codegen/low/program.h"
#include "vyx/execute/attention_stages.h"
#include "vyx/execute/memory.h"
#include "vyx/execute/report.h"
#include "vyx/execute/values.h"
#include "vyx/execute/views.h"

namespace vyx::execute {

// One kernel call with its addresses resolved.
struct KernelCall {
  const codegen::low::KernelRun* run = nullptr;
  uint32_t output_address = 0;
  std::vector<uint32_t> input_addresses;
  uint16_t tile = 0;
  uint16_t iteration = 0;
  std::string where;
};

// Where a slot of an operand (its view's width of bytes from the operand's address) holds a
// whole element (or zero) inside one run of the operand's tags: the run's index in the tags read
// and the element's number.
struct OperandSlot {
  static constexpr uint32_t kNoRun = UINT32_MAX;
  uint32_t run = kNoRun;
  uint32_t element = 0;
};

// Working lists a kernel call fills and drops, kept from call to call: a product's operands run
// to millions of elements, and lists allocated afresh per call cost more in page faults and
// zero fills than the checks that read them. What a call leaves in them means nothing to the
// next one; each call sizes and writes every entry it reads.
struct KernelBuffers {
  // A matrix product's factors read as (outer, inner) per position.
  std::vector<uint32_t> left_outer;
  std::vector<uint32_t> left_inner;
  std::vector<uint32_t> right_outer;
  std::vector<uint32_t> right_inner;
  // A product's output elements' row-major indices.
  std::vector<uint64_t> elements;
  // The output tags of a call, per output position.
  std::vector<Tag> tags;
  // Slot lists of operands read before, for the next operands to fill.
  std::vector<std::vector<OperandSlot>> spare_slots;
};

// Checks the call's operands in `memory` and writes its output tags; a wrong operand is
// reported (first wrong element per call) and leaves the output undefined.
// Partial products name their inner index sets in `sets`; operand views are listed in `views`;
// `stages` names the program's attention stages.
void execute_kernel(TaggedMemory& memory, const codegen::low::LowProgram& program,
                    const ValueCatalog& values, InnerSets& sets, ViewTable& views,
                    const AttentionStages& stages, const KernelCall& call, MismatchLog& log);
// The same with working lists kept by the caller from call to call.
void execute_kernel(TaggedMemory& memory, const codegen::low::LowProgram& program,
                    const ValueCatalog& values, InnerSets& sets, ViewTable& views,
                    const AttentionStages& stages, const KernelCall& call, MismatchLog& log,
                    KernelBuffers& buffers);

}  // namespace vyx::execute

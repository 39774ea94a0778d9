/*
 * Turns a lowered program into an address for its shards, or only into the memory each tile needs.
 * Both paths first check the ids held in the program's lists, then build one set of shared tables:
 * shards that must share storage are joined by union-find, and each resulting group carries the
 * merged requirements and the widened lifetime of its members. Lifetimes come from walking every
 * tile's work list with a step counter. The tables are complete before any tile is placed and are
 * only read from then on, so tiles can be placed in parallel and their results merged in tile
 * order. Failures come back as error values, while a repeat that contains itself is an assertion.
 */
#include "vyx/codegen/place/placement.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/codegen/place/arena.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::place {

// ---------------------------------------------------------------------------------------------
// Debug texts

void debug_write(DebugOut& out, const PlacementError& error) {
  std::visit(
      [&out](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PlacementError::Storage>) {
          DebugTuple(out, "Storage").item(e.error);
        } else if constexpr (std::is_same_v<E, PlacementError::InvalidAlias>) {
          DebugTuple(out, "InvalidAlias").item(e.index);
        } else if constexpr (std::is_same_v<E, PlacementError::IncompatibleAlias>) {
          out.write("IncompatibleAlias");
        } else if constexpr (std::is_same_v<E, PlacementError::IteratedOverlap>) {
          out.write("IteratedOverlap");
        } else if constexpr (std::is_same_v<E, PlacementError::IteratedStride>) {
          out.write("IteratedStride");
        } else if constexpr (std::is_same_v<E, PlacementError::OutOfMemory>) {
          DebugRecord(out, "OutOfMemory")
              .field("tile", e.tile)
              .field("class", e.memory_class)
              .field("bytes", e.bytes);
        } else {
          // The last branch names its type, so a new kind of error stops the build here instead of
          // being printed as an overflow.
          static_assert(std::is_same_v<E, PlacementError::Overflow>);
          out.write("Overflow");
        }
      },
      error);
}

void debug_write(DebugOut& out, const Placement& placement) {
  DebugRecord(out, "Placement")
      .field("shard_addresses", placement.shard_addresses)
      .field("tile_auxiliary_ranges", placement.tile_auxiliary_ranges);
}

void debug_write(DebugOut& out, const Lifetime& lifetime) {
  DebugRecord(out, "Lifetime")
      .field("first", lifetime.first)
      .field("last", lifetime.last)
      .field("seen", lifetime.seen);
}

void debug_write(DebugOut& out, const IteratedGroup& group) {
  DebugRecord(out, "IteratedGroup")
      .field("tile", group.tile)
      .field("shards", group.shards)
      .field("stride", group.stride)
      .field("alignment", group.alignment);
}

// ---------------------------------------------------------------------------------------------
// Lifetimes and groups

void Lifetime::touch(uint32_t step) {
  // Until `seen` is set the two ends mean nothing, so the first touch sets both rather than
  // widening a default range. Touches at 5, 2 and 9 give first 2 and last 9, whatever their order.
  if (seen) {
    first = std::min(first, step);
    last = std::max(last, step);
  } else {
    first = step;
    last = step;
    seen = true;
  }
}

void Lifetime::include(const Lifetime& other) {
  // An untouched lifetime has no real ends; merging them would stretch this one towards steps at
  // which nothing happened.
  if (!other.seen)
    return;
  // Touching both ends is enough to cover everything between them, and it also works when this
  // lifetime is still unseen.
  touch(other.first);
  touch(other.last);
}

GroupMembers::GroupMembers(std::span<const std::size_t> root_of_member)
    : starts_(root_of_member.size() + 1, 0), members_(root_of_member.size()) {
  // A counting sort by root: count each root's members, start each list after the ones before
  // it, then fill every list in ascending shard order.
  for (const std::size_t root : root_of_member) {
    // The bound also keeps `root + 1` inside `starts_`, which has one slot more than there are
    // shards.
    VYX_ASSERT(root < root_of_member.size(), "a group's root is one of the shards");
    ++starts_[root + 1];
  }
  // Counts sit one slot to the right, so the running sum leaves each list's start at its root and
  // its end in the next slot. Roots {0, 0, 2, 0} count to {0, 3, 0, 1, 0} and sum to {0, 3, 3, 4,
  // 4}: root 0 holds shards 0, 1 and 3, root 2 holds shard 2, and roots 1 and 3 are empty.
  for (std::size_t root = 0; root < root_of_member.size(); ++root)
    starts_[root + 1] += starts_[root];
  // A separate copy of the starts moves forward as the lists fill, since `starts_` itself must
  // keep the bounds. The last slot is only an end, so it is left out.
  std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
  for (std::size_t member = 0; member < root_of_member.size(); ++member)
    members_[next[root_of_member[member]]++] = member;
}

DisjointSets::DisjointSets(std::size_t length) : parents_(length) {
  // An index that is its own parent is a root, so every index begins as a set of one.
  for (std::size_t i = 0; i < length; ++i)
    parents_[i] = i;
}

std::size_t DisjointSets::find(std::size_t index) {
  // Iterative, so that a long chain of unions cannot exhaust the stack.
  std::size_t root = index;
  while (parents_[root] != root)
    root = parents_[root];
  // The second pass points every index on the way straight at the root; `std::exchange` hands back
  // the old parent before it is overwritten. With the chain 3, 2, 1, 0, finding 3 leaves both 3
  // and 2 pointing at 0, and 1 already did. This is why a lookup changes the object and cannot be
  // shared between threads.
  while (parents_[index] != root)
    index = std::exchange(parents_[index], root);
  return root;
}

// The root of `left` survives and the root of `right` becomes a plain member. A root read earlier
// may therefore be stale after a union, so look it up again with `find`.
void DisjointSets::unite(std::size_t left, std::size_t right) {
  const std::size_t l = find(left);
  const std::size_t r = find(right);
  // Sets that are already joined are left alone, so repeated links and cycles of aliases do no
  // harm.
  if (l != r)
    parents_[r] = l;
}

namespace {

// The index counts within the list the bad id belongs to, which may be shards, phases, copies,
// kernel runs or repeats; the error does not say which.
std::unexpected<PlacementError> invalid(uint32_t index) {
  return std::unexpected<PlacementError>(PlacementError::InvalidAlias{index});
}

std::unexpected<PlacementError> incompatible() {
  return std::unexpected<PlacementError>(PlacementError::IncompatibleAlias{});
}

MemoryClass class_of(const low::LowShard& shard) {
  return shard.tensor_type.format.layout.memory_class;
}

// ---------------------------------------------------------------------------------------------
// Every id placement reads lies inside its list. Later passes then read the program through
// its checked accessors without meeting a broken invariant.

class ReferenceCheck {
 public:
  explicit ReferenceCheck(const low::LowProgram& program)
      : program_(program),
        entered_(program.repeat_runs.size(), false),
        checked_phases_(program.exchange_phases.size(), false) {}

  // Stops at the first bad reference. Alias targets inside shard definitions are not visited here:
  // `checked_union` looks them up when `link_aliases` runs.
  Result<void, PlacementError> program() {
    for (const low::LowInput& input : program_.inputs) {
      if (auto checked = shards(input.shards); !checked)
        return checked;
    }
    for (const low::LowValue& output : program_.outputs) {
      if (auto checked = shards(output.shards); !checked)
        return checked;
    }
    for (const low::TileWorkList& list : program_.tiles) {
      if (auto checked = work_list(list); !checked)
        return checked;
    }
    return {};
  }

 private:
  Result<void, PlacementError> shard(low::LowShardId id) const {
    if (program_.find_shard(id) == nullptr)
      return invalid(id.index());
    return {};
  }

  Result<void, PlacementError> shards(std::span<const low::LowShardId> ids) const {
    for (const low::LowShardId id : ids) {
      if (auto checked = shard(id); !checked)
        return checked;
    }
    return {};
  }

  Result<void, PlacementError> work_list(const low::TileWorkList& list) {
    for (const low::TileWork& entry : list.work) {
      if (auto checked = work(entry); !checked)
        return checked;
    }
    return {};
  }

  // At most one of the accessors answers for the entry's kind, and an entry that answers to none
  // of them passes.
  Result<void, PlacementError> work(const low::TileWork& entry) {
    if (const auto phase = entry.exchange_phase())
      return exchange(*phase);
    if (const auto copy = entry.local_copy())
      return local_copy(*copy);
    if (const auto run = entry.kernel_run())
      return kernel(*run);
    if (const auto run = entry.repeat_run())
      return repeat(*run);
    return {};
  }

  Result<void, PlacementError> exchange(low::ExchangePhaseId id) {
    const low::ExchangePhase* phase = program_.find_phase(id);
    if (phase == nullptr)
      return invalid(id.index());
    // Every tile's list names the phase; its transfers need checking once.
    if (checked_phases_[id.index()])
      return {};
    // Set before the transfers are looked at. That hides no error, because the first bad shard
    // ends the whole check.
    checked_phases_[id.index()] = true;
    for (const low::LogicalExchange& transfer : phase->transfers) {
      if (auto checked = shard(transfer.source.shard); !checked)
        return checked;
      for (const low::ShardView& destination : transfer.destinations) {
        if (auto checked = shard(destination.shard); !checked)
          return checked;
      }
    }
    return {};
  }

  Result<void, PlacementError> local_copy(low::LocalCopyId id) const {
    const low::LocalCopy* copy = program_.find_local_copy(id);
    if (copy == nullptr)
      return invalid(id.index());
    if (auto checked = shard(copy->source); !checked)
      return checked;
    return shard(copy->destination);
  }

  Result<void, PlacementError> kernel(low::KernelRunId id) const {
    const low::KernelRun* run = program_.find_kernel_run(id);
    if (run == nullptr)
      return invalid(id.index());
    for (const low::KernelOperand& operand : run->inputs) {
      for (const low::ShardView& view : operand.views) {
        if (auto checked = shard(view.shard); !checked)
          return checked;
      }
    }
    return shard(run->output.shard);
  }

  // The loop interface is checked before the body, so a bad id in both is reported from the
  // interface.
  Result<void, PlacementError> repeat(low::RepeatRunId id) {
    const low::RepeatRun* run = program_.find_repeat_run(id);
    if (run == nullptr)
      return invalid(id.index());
    for (const low::RepeatCarried& carried : run->carried) {
      const low::LowShardId faces[] = {carried.initial, carried.argument, carried.yielded,
                                       carried.result};
      if (auto checked = shards(faces); !checked)
        return checked;
    }
    for (const low::RepeatInvariant& invariant : run->invariants) {
      const low::LowShardId faces[] = {invariant.input, invariant.argument};
      if (auto checked = shards(faces); !checked)
        return checked;
    }
    for (const low::RepeatIterated& iterated : run->iterated) {
      if (auto checked = shards(iterated.inputs); !checked)
        return checked;
      if (auto checked = shard(iterated.argument); !checked)
        return checked;
    }
    // A body that enters its own repeat would make every later walk endless.
    VYX_ASSERT(!entered_[id.index()], "a repeat body contains its own repeat");
    entered_[id.index()] = true;
    auto checked = work_list(run->body);
    // Cleared on the way out, so the mark means "the walk is inside this repeat now". Two entries
    // naming the same repeat side by side are each walked; only entering it again from its own
    // body trips the assertion.
    entered_[id.index()] = false;
    return checked;
  }

  // Held by reference, so the program must outlive the check.
  const low::LowProgram& program_;
  // One flag per repeat run, set only while its body is being walked.
  std::vector<bool> entered_;
  std::vector<bool> checked_phases_;
};

// ---------------------------------------------------------------------------------------------
// Links

Result<void, PlacementError> checked_union(const low::LowProgram& program, DisjointSets& sets,
                                           low::LowShardId left, low::LowShardId right) {
  // Both ids are looked up before either is used as an index into the sets, which do no bounds
  // check of their own. Alias targets reach this point unchecked.
  const low::LowShard* l = program.find_shard(left);
  if (l == nullptr)
    return invalid(left.index());
  const low::LowShard* r = program.find_shard(right);
  if (r == nullptr)
    return invalid(right.index());
  // A group gets one storage, and storage lies on one tile, so a link across tiles cannot be met.
  // Memory classes are compared later, over whole groups, by `validate_alias_groups`.
  if (l->tile != r->tile)
    return incompatible();
  sets.unite(left.index(), right.index());
  return {};
}

Result<void, PlacementError> link_aliases(const low::LowProgram& program, DisjointSets& sets) {
  for (const low::LowShard& shard : program.shards) {
    std::optional<low::LowShardId> target;
    if (const auto* alias = shard.definition.get_if<low::ShardDefinition::Alias>())
      target = alias->target;
    else if (const auto* writable = shard.definition.get_if<low::ShardDefinition::WritableAlias>())
      target = writable->target;
    if (!target)
      continue;
    // Chains need no special care, as unions carry over. If shard 1 aliases 0 and shard 2 aliases
    // 1, the first link makes 1 the root of 0 and the second makes 2 the root of 1, so all three
    // end up under root 2.
    if (auto linked = checked_union(program, sets, shard.id, *target); !linked)
      return linked;
  }
  return {};
}

// Links the storage a repeat shares across its iterations and collects its iterated groups.
Result<void, PlacementError> collect_repeat_constraints(const low::LowProgram& program,
                                                        const low::TileWorkList& list,
                                                        DisjointSets& sets,
                                                        std::vector<IteratedGroup>& iterated) {
  for (const low::TileWorkRef& work : program.work(list)) {
    const auto* item = work.get_if<low::TileWorkRef::Repeat>();
    if (item == nullptr)
      continue;
    const low::RepeatRun& run = *item->run;
    for (const low::RepeatCarried& carried : run.carried) {
      // All four faces share one storage, so the value one iteration yields already lies where the
      // next one reads its argument, and where the result is read after the loop.
      for (const low::LowShardId face : {carried.argument, carried.yielded, carried.result}) {
        if (auto linked = checked_union(program, sets, carried.initial, face); !linked)
          return linked;
      }
    }
    for (const low::RepeatInvariant& invariant : run.invariants) {
      if (auto linked = checked_union(program, sets, invariant.input, invariant.argument); !linked)
        return linked;
    }
    for (const low::RepeatIterated& entry : run.iterated) {
      // The link below reads the first input, so an entry without inputs has to be turned away
      // before it.
      if (entry.inputs.empty())
        return std::unexpected<PlacementError>(PlacementError::IteratedStride{});
      // Only the first input shares the argument's storage. The others keep groups of their own
      // and are tied to it by the stride: with inputs A, B and C and a stride of 64 bytes, the
      // argument lies on A, and B and C are wanted 64 and 128 bytes further on.
      if (auto linked = checked_union(program, sets, entry.inputs.front(), entry.argument); !linked)
        return linked;
      iterated.push_back(
          IteratedGroup{list.tile, entry.inputs, entry.stride_bytes, entry.alignment});
    }
    // Groups of inner repeats follow those of the outer one in `iterated`, and take their tile
    // from the body's list rather than from the list outside it.
    if (auto nested = collect_repeat_constraints(program, run.body, sets, iterated); !nested)
      return nested;
  }
  return {};
}

// One storage serves a whole group, so its members must agree on tile and memory class.
Result<void, PlacementError> validate_alias_groups(const low::LowProgram& program,
                                                   const GroupMembers& members) {
  for (std::size_t root = 0; root < members.size(); ++root) {
    const std::span<const std::size_t> group = members[root];
    // Only roots have members; the slot of every other shard is empty.
    if (group.empty())
      continue;
    // Comparing each member with the first is enough, since members equal to the first are equal
    // to each other.
    const low::LowShard& first = program.shards[group.front()];
    for (const std::size_t member : group) {
      const low::LowShard& shard = program.shards[member];
      if (shard.tile != first.tile || class_of(shard) != class_of(first))
        return incompatible();
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Requirements

// Local copies move whole double words: their operands are aligned to `kLocalCopyAlignment`.

void require_distinct_elements(const low::KernelRun& run,
                               std::vector<AllocationRequirements>& requirements) {
  // The requirement falls on the whole shard, even when the kernel sees only part of it through a
  // view. It spreads to the shard's alias group later, when `group_tables` merges the
  // requirements.
  const auto mark = [&](low::LowShardId shard) {
    requirements[shard.index()].require_distinct_element();
  };
  for (const auto& group : run.memory_space().distinct_element_groups) {
    for (const MemoryOperand& operand : group) {
      if (const auto* input = operand.get_if<MemoryOperand::Input>()) {
        // An index past the run's operands names no shard and so adds no requirement.
        if (input->index >= run.inputs.size())
          continue;
        for (const low::ShardView& view : run.inputs[input->index].views)
          mark(view.shard);
      } else {
        // Every operand that is not an input is taken to be the run's single output.
        mark(run.output.shard);
      }
    }
  }
}

// Tightens the per-shard requirements by what the work needs. `requirements` must already hold one
// entry per shard, filled with the shard's own demands, because entries are changed in place and
// found by shard index.
void collect_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                          std::vector<AllocationRequirements>& requirements) {
  for (const low::TileWorkRef& work : program.work(list)) {
    if (const auto* copy = work.get_if<low::TileWorkRef::LocalCopy>()) {
      for (const low::LowShardId shard : {copy->copy->source, copy->copy->destination}) {
        uint32_t& alignment = requirements[shard.index()].alignment;
        // The alignment is only ever raised: a stricter one asked for by the shard itself stands,
        // and further copies of the same shard change nothing.
        alignment = std::max(alignment, kLocalCopyAlignment);
      }
    } else if (const auto* kernel = work.get_if<low::TileWorkRef::Kernel>()) {
      require_distinct_elements(*kernel->run, requirements);
    } else if (const auto* repeat = work.get_if<low::TileWorkRef::Repeat>()) {
      collect_requirements(program, repeat->run->body, requirements);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Lifetimes

// Every shard of a repeat's loop interface: live for the whole loop.
std::vector<low::LowShardId> loop_interface(const low::RepeatRun& run) {
  // A shard may appear more than once, for instance when a loop yields its own argument. That is
  // harmless for touching, where a repeated step changes nothing.
  std::vector<low::LowShardId> shards;
  for (const low::RepeatCarried& carried : run.carried)
    shards.insert(shards.end(),
                  {carried.initial, carried.argument, carried.yielded, carried.result});
  for (const low::RepeatInvariant& invariant : run.invariants)
    shards.insert(shards.end(), {invariant.input, invariant.argument});
  for (const low::RepeatIterated& iterated : run.iterated) {
    shards.insert(shards.end(), iterated.inputs.begin(), iterated.inputs.end());
    shards.push_back(iterated.argument);
  }
  return shards;
}

// Where the walk of one tile's list records lifetimes. The lists are walked at once, one per
// task: a walk widens the shared table straight away only for the shards of its own tile (the
// tile it alone walks), and keeps every other touch for `apply_deferred`, which runs after all
// walks. Widening commutes, so the table ends the same on any number of threads.
class LifetimeSink {
 public:
  LifetimeSink(const low::LowProgram& program, std::vector<Lifetime>& lifetimes,
               std::optional<uint16_t> own_tile)
      : program_(&program), lifetimes_(&lifetimes), own_tile_(own_tile) {}

  void touch(low::LowShardId shard, uint32_t step) {
    // An empty optional equals no tile number, so without an owner every touch is deferred. With
    // an owner, each table element is written by at most one walk, because a shard has one tile
    // and that tile has one walk; this is what lets the walks share the table without a lock.
    if (program_->shards[shard.index()].tile == own_tile_)
      (*lifetimes_)[shard.index()].touch(step);
    else
      deferred_.emplace_back(shard, step);
  }

  // Records the touches kept back; call after every walk has ended.
  void apply_deferred() const {
    // Writes to the shared table without looking at tiles, so the sinks must be applied one after
    // another.
    for (const auto& [shard, step] : deferred_)
      (*lifetimes_)[shard.index()].touch(step);
  }

 private:
  const low::LowProgram* program_;
  std::vector<Lifetime>* lifetimes_;
  // None when the tile has several lists: then no walk owns it.
  std::optional<uint16_t> own_tile_;
  // Touches in the order the walk made them, duplicates included.
  std::vector<std::pair<low::LowShardId, uint32_t>> deferred_;
};

// Per tile number up to the highest with a list, whether exactly one list walks it.
std::vector<bool> tiles_walked_once(const low::LowProgram& program) {
  std::vector<uint32_t> lists;
  for (const low::TileWorkList& list : program.tiles) {
    // Grows to fit the highest tile seen, as a list's number need not follow its position. Lists
    // for tiles 0, 2 and 2 count to {1, 0, 2} and give {true, false, false}.
    if (list.tile >= lists.size())
      lists.resize(std::size_t{list.tile} + 1, 0);
    ++lists[list.tile];
  }
  std::vector<bool> once(lists.size());
  for (std::size_t tile = 0; tile < lists.size(); ++tile)
    once[tile] = lists[tile] == 1;
  return once;
}

void touch_shards(std::span<const low::LowShardId> shards, uint32_t step, LifetimeSink& sink) {
  for (const low::LowShardId shard : shards)
    sink.touch(shard, step);
}

void advance(uint32_t& counter) {
  // Stops at the largest value instead of wrapping. Wrapped steps would start again from zero and
  // make late work look early; at the limit, late steps fall together and their lifetimes overlap.
  counter = saturating_add_u32(counter, 1);
}

// The shards on each tile of every exchange phase, and of what stays to the end of the program:
// the outputs, and the parameters, which stay on the device for the next run. Every tile's list
// names every phase, so each tile looks up its own shards instead of walking all transfers:
// lifetimes stay linear in the program rather than tiles times transfers.
class ShardsByTile {
 public:
  // Indexes the shard list directly by id, so the program's references must have been checked
  // before.
  explicit ShardsByTile(const low::LowProgram& program) : phases_(program.exchange_phases.size()) {
    const auto on_tile = [&program](low::LowShardId shard) {
      return std::pair(program.shards[shard.index()].tile, shard);
    };
    for (std::size_t phase = 0; phase < phases_.size(); ++phase) {
      for (const low::LogicalExchange& transfer : program.exchange_phases[phase].transfers) {
        phases_[phase].push_back(on_tile(transfer.source.shard));
        for (const low::ShardView& destination : transfer.destinations)
          phases_[phase].push_back(on_tile(destination.shard));
      }
      // Pairs sort by tile first, which puts each tile's shards side by side; the binary search in
      // `touch_tile` depends on it.
      std::ranges::sort(phases_[phase]);
    }
    for (const low::LowValue& output : program.outputs) {
      for (const low::LowShardId shard : output.shards)
        held_to_end_.push_back(on_tile(shard));
    }
    for (const low::LowInput& input : program.inputs) {
      // Other inputs are needed only until their last use, so nothing holds them to the end.
      if (input.kind != GraphInputKind::Parameter)
        continue;
      for (const low::LowShardId shard : input.shards)
        held_to_end_.push_back(on_tile(shard));
    }
    std::ranges::sort(held_to_end_);
  }

  void touch_phase(low::ExchangePhaseId phase, uint16_t tile, uint32_t step,
                   LifetimeSink& sink) const {
    touch_tile(phases_[phase.index()], tile, step, sink);
  }
  void touch_held_to_end(uint16_t tile, uint32_t step, LifetimeSink& sink) const {
    touch_tile(held_to_end_, tile, step, sink);
  }

 private:
  using TileShard = std::pair<uint16_t, low::LowShardId>;

  static void touch_tile(std::span<const TileShard> shards, uint16_t tile, uint32_t step,
                         LifetimeSink& sink) {
    // With shards on tiles 0, 2, 2 and 5, tile 2 starts at position 1 and the loop stops at
    // position 3. A tile with no shards here touches nothing, as the search lands on a higher tile
    // or on the end.
    const auto first = std::ranges::lower_bound(shards, tile, {}, &TileShard::first);
    for (auto it = first; it != shards.end() && it->first == tile; ++it)
      sink.touch(it->second, step);
  }

  std::vector<std::vector<TileShard>> phases_;
  std::vector<TileShard> held_to_end_;
};

void touch_work(const low::LowProgram& program, const ShardsByTile& by_tile,
                const low::TileWorkRef& work, uint16_t tile, uint32_t& counter,
                LifetimeSink& sink) {
  // Copied, because a repeat's body moves `counter` on while `step` must stay the step at which
  // this entry began.
  const uint32_t step = counter;
  const auto touch = [&](low::LowShardId shard) { sink.touch(shard, step); };
  if (const auto* exchange = work.get_if<low::TileWorkRef::Exchange>()) {
    by_tile.touch_phase(exchange->phase, tile, step, sink);
  } else if (const auto* copy = work.get_if<low::TileWorkRef::LocalCopy>()) {
    touch(copy->copy->source);
    touch(copy->copy->destination);
  } else if (const auto* kernel = work.get_if<low::TileWorkRef::Kernel>()) {
    for (const low::KernelOperand& operand : kernel->run->inputs) {
      for (const low::ShardView& view : operand.views)
        touch(view.shard);
    }
    touch(kernel->run->output.shard);
  } else if (const auto* repeat = work.get_if<low::TileWorkRef::Repeat>()) {
    // A repeat takes a step before its body and one after it, and its interface is touched at
    // both, so nothing in the body falls outside the interface's lifetime. A repeat that begins at
    // step 4 with two kernels touches the interface at 4, runs the kernels at 5 and 6, touches the
    // interface again at 7, and leaves the counter at 8. The body is walked once, however often it
    // runs.
    const std::vector<low::LowShardId> interface = loop_interface(*repeat->run);
    touch_shards(interface, step, sink);
    advance(counter);
    for (const low::TileWorkRef& body : program.work(repeat->run->body))
      touch_work(program, by_tile, body, tile, counter, sink);
    touch_shards(interface, counter, sink);
  }
  advance(counter);
}

// ---------------------------------------------------------------------------------------------
// The whole program

bool standard_ranges_accepted(std::span<const AddressRegion> ranges) {
  if (ranges.empty())
    return false;
  // Ranges are half open and must be non-empty, inside the standard data memory, and in ascending
  // order without overlap. Counted from the base, 0 to 64 followed by 64 to 128 is accepted, while
  // 0 to 64 followed by 32 to 128 is not.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const AddressRegion& range = ranges[i];
    if (range.start < target::VYX21_DATA_BASE ||
        range.end > target::VYX21_INTERLEAVED_MEMORY_BASE || range.start >= range.end)
      return false;
    if (i > 0 && range.start < ranges[i - 1].end)
      return false;
  }
  return true;
}

// Whether the iterated group `part` lays out, in order and one stride apart, the first storage
// of the block `whole` lays out: a loop that iterates the first elements of a sequence another
// loop iterates whole (or the same ones: a model applying its weights again) takes that block as
// it lies.
bool leads_iterated_block(const GroupTables& tables, const IteratedGroup& part,
                          const IteratedGroup& whole) {
  const auto root = [&](low::LowShardId shard) { return tables.root_of_member[shard.index()]; };
  // Shards are compared by root, so two loops that name the same storage through different aliases
  // still match. Roots {4, 7} lead {4, 7, 9}, but {7, 9} do not, since the match starts at the
  // first storage. The size test must come before the comparison: `first` may not ask for more
  // shards than `whole` has.
  return part.tile == whole.tile && part.stride == whole.stride &&
         part.alignment == whole.alignment && part.shards.size() <= whole.shards.size() &&
         std::ranges::equal(part.shards, std::span(whole.shards).first(part.shards.size()), {},
                            root, root);
}

// Shards and iterated groups on tiles at or above the tile count are never placed. Each block
// is placed once, by the longest group that lays it out.
void index_tables_by_tile(const low::LowProgram& program, GroupTables& tables) {
  tables.tile_roots.resize(program.tile_count);
  tables.tile_iterated.resize(program.tile_count);
  for (std::size_t root = 0; root < tables.members.size(); ++root) {
    if (tables.members[root].empty())
      continue;
    // Any member would do, as `validate_alias_groups` has already made sure that a group lies on
    // one tile.
    const uint16_t tile = program.shards[tables.members[root].front()].tile;
    if (tile < program.tile_count)
      tables.tile_roots[tile].push_back(root);
  }
  for (std::size_t position = 0; position < tables.iterated.size(); ++position) {
    const IteratedGroup& group = tables.iterated[position];
    if (group.tile >= program.tile_count)
      continue;
    std::vector<std::size_t>& on_tile = tables.tile_iterated[group.tile];
    // A longer group takes over the slot of the one it extends, and a shorter one is dropped. For
    // groups of 2, 5 and 3 shards from the start of one sequence, the second replaces the first,
    // the third is left out, and only the group of 5 remains. Replacing the first match is enough:
    // two kept groups that both led this one would also lead one another, and so would already
    // have been reduced to one.
    const auto led = std::ranges::find_if(on_tile, [&](std::size_t earlier) {
      return leads_iterated_block(tables, tables.iterated[earlier], group);
    });
    if (led != on_tile.end())
      *led = position;
    else if (std::ranges::none_of(on_tile, [&](std::size_t earlier) {
               return leads_iterated_block(tables, group, tables.iterated[earlier]);
             }))
      on_tile.push_back(position);
  }
}

// The tables every tile reads: groups, their merged requirements and lifetimes, and the
// iterated groups.
Result<GroupTables, PlacementError> group_tables(const low::LowProgram& program) {
  const std::size_t count = program.shards.size();
  // Every link is made before any root is read. A later union could turn a root into a plain
  // member, and whatever had been merged under it would be lost to the group.
  DisjointSets sets(count);
  if (auto linked = link_aliases(program, sets); !linked)
    return std::unexpected(linked.error());

  GroupTables tables;
  for (const low::TileWorkList& list : program.tiles) {
    if (auto linked = collect_repeat_constraints(program, list, sets, tables.iterated); !linked)
      return std::unexpected(linked.error());
  }

  // Gathered per shard first and merged per group below, so the work only has to name the shards
  // it touches and needs to know nothing of aliases.
  std::vector<AllocationRequirements> requirements;
  requirements.reserve(count);
  for (const low::LowShard& shard : program.shards)
    requirements.push_back(shard.allocation);
  for (const low::TileWorkList& list : program.tiles)
    collect_requirements(program, list, requirements);

  tables.root_of_member.resize(count);
  tables.root_requirements.resize(count);
  tables.root_lifetimes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t root = sets.find(i);
    tables.root_requirements[root].merge(requirements[i]);
    tables.root_of_member[i] = root;
  }
  tables.members = GroupMembers(tables.root_of_member);

  // Has to come before the tables are indexed by tile, which reads a group's tile from its first
  // member alone.
  if (auto valid = validate_alias_groups(program, tables.members); !valid)
    return std::unexpected(valid.error());
  index_tables_by_tile(program, tables);

  const std::vector<Lifetime> lifetimes = collect_lifetimes(program);
  // A group's storage must last from the earliest touch of any member to the latest: members live
  // over 2 to 4 and 6 to 9 give the group 2 to 9, the gap included.
  for (std::size_t i = 0; i < count; ++i)
    tables.root_lifetimes[tables.root_of_member[i]].include(lifetimes[i]);
  return tables;
}

// The group tables of a program whose every shard reference is checked first.
Result<GroupTables, PlacementError> checked_group_tables(const low::LowProgram& program) {
  // The steps behind this check index shards by id without looking, so it has to run first.
  if (auto checked = ReferenceCheck(program).program(); !checked)
    return std::unexpected(checked.error());
  return group_tables(program);
}

}  // namespace

// Gives one lifetime per shard, in shard order, not yet merged by alias group. Shard ids are used
// as indices directly, so the caller must pass a program whose references are valid.
std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program) {
  std::vector<Lifetime> lifetimes(program.shards.size());
  for (const low::LowInput& input : program.inputs) {
    // Step 0 lies before all work, so an input is live before the first entry that reads it.
    for (const low::LowShardId shard : input.shards)
      lifetimes[shard.index()].touch(0);
  }
  const ShardsByTile by_tile(program);
  const std::vector<bool> walked_once = tiles_walked_once(program);
  std::vector<LifetimeSink> sinks = parallel_map(program.tiles, [&](const low::TileWorkList& list) {
    LifetimeSink sink(program, lifetimes,
                      walked_once[list.tile] ? std::optional(list.tile) : std::nullopt);
    // Work starts at 1, leaving 0 for what exists beforehand. On a tile with three kernels the
    // steps are 1, 2 and 3, and what is held to the end is touched at 4, so a parameter shard
    // there is live from 0 to 4.
    uint32_t counter = 1;
    for (const low::TileWorkRef& work : program.work(list))
      touch_work(program, by_tile, work, list.tile, counter, sink);
    // An output or parameter shard stays live past its own tile's last step, wherever its
    // value's shard list puts it.
    by_tile.touch_held_to_end(list.tile, counter, sink);
    return sink;
  });
  // All walks have ended once `parallel_map` returns, so the deferred touches can now reach shards
  // of any tile.
  for (const LifetimeSink& sink : sinks)
    sink.apply_deferred();
  for (std::size_t i = 0; i < program.shards.size(); ++i) {
    // A shard that nothing touches is still given step 0, so that it counts as seen. Only
    // unmaterialized shards may stay unseen, and this must come last, when all touches are known.
    if (!lifetimes[i].seen &&
        !program.shards[i].definition.is<low::ShardDefinition::Unmaterialized>())
      lifetimes[i].touch(0);
  }
  return lifetimes;
}

Result<Placement, PlacementError> place(const low::LowProgram& program) {
  // The whole standard data memory, from its base up to where interleaved memory begins, as one
  // range.
  const AddressRegion range{target::VYX21_DATA_BASE, target::VYX21_INTERLEAVED_MEMORY_BASE};
  return place_with_standard_ranges(program, std::span(&range, 1));
}

Result<Placement, PlacementError> place_with_standard_ranges(
    const low::LowProgram& program, std::span<const AddressRegion> standard_ranges) {
  // A refused list of ranges is reported as out of memory on tile 0 with zero bytes. It is tested
  // before the program, so it hides any bad reference the program may hold.
  if (!standard_ranges_accepted(standard_ranges))
    return std::unexpected<PlacementError>(
        PlacementError::OutOfMemory{0, MemoryClass::Standard, 0});
  const auto tables = checked_group_tables(program);
  if (!tables)
    return std::unexpected(tables.error());

  // Each tile reads only the program, the ranges and the tables, and builds its own arenas.
  auto tiles = parallel_map(program.tile_count, [&](std::size_t tile) {
    return place_tile(program, static_cast<uint16_t>(tile), standard_ranges, *tables);
  });

  Placement placement;
  // Sized up front, so that each tile's leftover ranges are stored under its own number.
  placement.tile_auxiliary_ranges.resize(program.tile_count);
  // The lowest failing tile's error, so that errors do not depend on the number of threads
  // either.
  for (auto& tile : tiles) {
    if (!tile)
      return std::unexpected(std::move(tile.error()));
    placement.shard_addresses.merge(tile->shard_addresses);
    placement.tile_auxiliary_ranges[tile->tile] = std::move(tile->unused_standard_ranges);
  }
  return placement;
}

// Runs the same check and builds the same tables as `place`, but takes no address ranges. The
// result has one entry per tile, at the tile's number, and the first tile that fails ends the loop
// with its error.
Result<std::vector<MemoryUsage>, PlacementError> tile_demands(const low::LowProgram& program) {
  const auto tables = checked_group_tables(program);
  if (!tables)
    return std::unexpected(tables.error());
  std::vector<MemoryUsage> demands;
  demands.reserve(program.tile_count);
  for (uint16_t tile = 0; tile < program.tile_count; ++tile) {
    const auto demand = tile_demand(program, tile, *tables);
    if (!demand)
      return std::unexpected(demand.error());
    demands.push_back(*demand);
  }
  return demands;
}

}  // namespace vyx::codegen::place

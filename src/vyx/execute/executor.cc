#include "vyx/execute/executor.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <absl/container/node_hash_map.h>
#include <fmt/format.h>

#include "vyx/codegen/storage.h"
#include "vyx/execute/copies.h"
#include "vyx/execute/element_tables.h"
#include "vyx/execute/exchange.h"
#include "vyx/execute/handovers.h"
#include "vyx/execute/kernels.h"
#include "vyx/execute/values.h"

namespace vyx::execute {

using namespace vyx::codegen;

namespace {

constexpr std::string_view kEnd = "after the last step";

// Every element of a shard (padding included) with its byte offset, in offset order; an element
// without a name is padding.
struct ShardElement {
  uint32_t offset = 0;
  std::optional<ElementName> name;
};

// Names every point of `box` in `elements` (in the box's row-major order; padding: none) as
// `values` names the elements of `value` outside repeats. The box lies in `shard`.
void name_points(const low::LowShard& shard, const ValueCatalog& values, uint32_t value,
                 const PointBox& box, std::vector<ShardElement>& elements) {
  // A point past the logical end of an axis is padding: it has no row-major index in the
  // logical ends. One list of indices serves both passes: until named, a point inside the
  // logical ends holds an empty name, padding none.
  std::vector<uint32_t> logical_ends;
  for (const ShardExtent& extent : shard.extents.extents)
    logical_ends.push_back(extent.logical_end);
  std::vector<uint64_t> indices;
  box_row_major_indices(logical_ends, box, indices);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (indices[i] != kOutsideShape)
      elements[i].name.emplace();
  }
  const auto naming = values.naming(value, 0);
  if (!naming) {
    std::vector<uint32_t> point = box.starts;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i != 0)
        advance(point, box);
      if (elements[i].name)
        elements[i].name = values.name(value, 0, point);
    }
    return;
  }
  // Coordinates of another rank than the shape's have no row-major index.
  if (naming->shape == nullptr || naming->shape->rank() != box.dims.size()) {
    for (ShardElement& element : elements)
      element.name.reset();
    return;
  }
  box_row_major_indices(naming->shape->dims(), box, indices);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!elements[i].name)
      continue;
    if (indices[i] != kOutsideShape)
      elements[i].name = ElementName{naming->value, static_cast<uint32_t>(indices[i])};
    else
      elements[i].name.reset();
  }
}

// Every element of a shard (padding included) with its byte offset, in offset order; an element
// without a name is padding.
std::optional<std::vector<ShardElement>> shard_elements(const low::LowShard& shard,
                                                        const ValueCatalog& values,
                                                        uint32_t value) {
  PointBox box;
  for (std::size_t axis = 0; axis < shard.extents.extents.size(); ++axis) {
    const ShardExtent& extent = shard.extents.extents[axis];
    const std::optional<uint32_t> length = extent.physical_length();
    if (extent.axis != axis || !length)
      return std::nullopt;
    box.starts.push_back(extent.start);
    box.dims.push_back(*length);
  }
  const auto offsets = box_byte_offsets(shard.tensor_type.format.layout.order,
                                        shard.tensor_type.format.precision, shard.extents, box);
  if (!offsets)
    return std::nullopt;
  std::vector<ShardElement> elements(offsets->size());
  for (std::size_t i = 0; i < elements.size(); ++i)
    elements[i].offset = (*offsets)[i];
  name_points(shard, values, value, box, elements);
  sort_by_offset(elements, shard.tensor_type.format.precision.bytes());
  return elements;
}

// `shard_elements` answered once per geometry and value: a value's shards of one extents recur
// on the tiles that replicate them, and an output's shards are listed again to be checked.
class ShardTable {
 public:
  using Elements = std::optional<std::vector<ShardElement>>;

  [[nodiscard]] const Elements& elements(const low::LowShard& shard, const ValueCatalog& values,
                                         uint32_t value) {
    Key key{shard.tensor_type, shard.extents, value};
    auto it = table_.find(key);
    if (it == table_.end())
      it = table_.emplace(std::move(key), shard_elements(shard, values, value)).first;
    return it->second;
  }
  void clear() { table_.clear(); }

 private:
  struct Key {
    TensorType type;
    TensorRegion extents;
    uint32_t value = 0;

    friend bool operator==(const Key&, const Key&) = default;
    template <class H>
    friend H AbslHashValue(H h, const Key& key) {
      return H::combine(std::move(h), key.extents, key.value);
    }
  };

  // Node-held answers: a caller keeps a reference while the table grows.
  absl::node_hash_map<Key, Elements> table_;
};

Tag finished(const ElementName& name, uint8_t width) {
  return Tag{.kind = Tag::Kind::Element,
             .width = width,
             .iteration = name.value.iteration,
             .value = name.value.value,
             .element = name.element};
}

// One loop level of a tile's walk: the steps, the work items they were assembled from (none
// for a tile past the program's tiles, or when the two lists do not pair up), and the repeat;
// the placement step of the level's first item and of the current one (Handovers).
struct Frame {
  const std::vector<target::TileStep>* steps = nullptr;
  const low::TileWorkList* work = nullptr;
  const target::RepeatStep* repeat = nullptr;
  std::size_t index = 0;
  uint32_t iteration = 0;
  uint32_t first_step = 1;
  uint32_t step = 1;
};

class Executor {
 public:
  Executor(const ComputeGraph& graph, const RoadProducts& products, const ExecutionOptions& options)
      : products_(&products),
        held_at_end_(options.held_at_end),
        values_(graph, products.plan),
        attention_stages_(products.program),
        handovers_(products.program, products.placement),
        log_(options.mismatch_limit),
        tiles_(products.tiles.size()) {}

  ExecutionReport run() {
    place_inputs();
    std::vector<std::vector<Frame>> walks(tiles_.size());
    for (std::size_t t = 0; t < tiles_.size(); ++t)
      walks[t].push_back(Frame{&products_->tiles[t].steps, work_list(t), nullptr, 0, 0, 1, 1});
    for (;;) {
      std::vector<PhaseStep> phase;
      std::vector<uint16_t> finished;
      for (std::size_t t = 0; t < tiles_.size(); ++t) {
        auto step = run_to_exchange(static_cast<uint16_t>(t), walks[t]);
        if (step)
          phase.push_back(std::move(*step));
        else
          finished.push_back(static_cast<uint16_t>(t));
      }
      if (phase.empty())
        break;
      for (const uint16_t tile : finished)
        log_.add(Mismatch{tile, 0, std::string(kEnd),
                          fmt::format("exchange phase {} like the other tiles", report_.phases),
                          "the end of the program"});
      execute_phase(tiles_, phase, log_);
      ++report_.phases;
    }
    // The program has run: the listed views and the kernels' lists are done with, and the
    // memory they hold serves the outputs' lists instead.
    views_ = ViewTable();
    kernel_buffers_ = KernelBuffers();
    check_outputs();
    report_.mismatches = log_.kept();
    report_.mismatch_count = log_.total();
    for (const TileState& tile : tiles_)
      report_.largest_tile_runs = std::max(report_.largest_tile_runs, tile.data.run_count());
    return std::move(report_);
  }

 private:
  [[nodiscard]] const low::TileWorkList* work_list(std::size_t tile) const {
    const auto& lists = products_->program.tiles;
    return tile < products_->program.tile_count && tile < lists.size() ? &lists[tile] : nullptr;
  }

  // Tags every graph input's elements where placement put its shards.
  void place_inputs() {
    for (const low::LowInput& input : products_->program.inputs) {
      const auto origin = values_.origin(input.value);
      for (const low::LowShardId id : input.shards)
        tag_shard(id, origin);
    }
    // The inputs' lists served their replicas; kept, they would hold tens of megabytes through
    // the whole run for the few outputs that share a geometry with an input.
    shards_.clear();
  }

  void tag_shard(low::LowShardId id, std::optional<uint32_t> origin) {
    const low::LowShard* shard = products_->program.find_shard(id);
    const auto address = products_->placement.address_of(id);
    if (shard == nullptr || !address || !origin || shard->tile >= tiles_.size())
      return;
    const auto& elements = shards_.elements(*shard, values_, *origin);
    if (!elements)
      return;
    const auto width = static_cast<uint8_t>(shard->tensor_type.format.precision.bytes());
    RunWriter writer(tiles_[shard->tile].data);
    // The host delivers an input in its format, whose layout pads with zeros: padding the
    // program reads is defined, whether it reads it in place or moves it elsewhere.
    for (const ShardElement& element : *elements) {
      writer.element(*address + element.offset, element.name
                                                    ? finished(*element.name, width)
                                                    : Tag{.kind = Tag::Kind::Zero, .width = width});
    }
  }

  // Where the walk of a tile is, for reports: "step 4" or "step 4 (repeat), iteration 1, body
  // step 2", with what the step calls.
  static std::string where(const std::vector<Frame>& walk, std::string_view what) {
    std::string text;
    for (std::size_t level = 0; level < walk.size(); ++level) {
      const Frame& frame = walk[level];
      if (level == 0)
        text = fmt::format("step {}", frame.index);
      else
        text += fmt::format(" (repeat), iteration {}, body step {}", frame.iteration, frame.index);
    }
    return what.empty() ? text : fmt::format("{}: {}", text, what);
  }

  // Runs the tile's steps up to its next exchange step, which it returns (moving past it);
  // none at the end of the program.
  std::optional<PhaseStep> run_to_exchange(uint16_t tile, std::vector<Frame>& walk) {
    while (!walk.empty()) {
      Frame& frame = walk.back();
      if (frame.index == 0 && frame.iteration == 0)
        check_pairing(tile, walk);
      if (frame.index >= frame.steps->size()) {
        if (frame.repeat != nullptr && frame.iteration + 1 < frame.repeat->count) {
          ++frame.iteration;
          frame.index = 0;
          frame.step = frame.first_step;
          continue;
        }
        walk.pop_back();
        if (!walk.empty())
          next_item(walk.back());
        continue;
      }
      const target::TileStep& step = (*frame.steps)[frame.index];
      const low::TileWorkRef* item = nullptr;
      std::optional<low::TileWorkRef> resolved;
      if (frame.work != nullptr) {
        resolved = products_->program.resolve(frame.work->work[frame.index]);
        item = &*resolved;
        hand_over(tile, frame.step);
      }
      if (const auto* exchange = std::get_if<target::ExchangeStep>(&step.value)) {
        PhaseStep phase{tile, exchange, frame.iteration, where(walk, "exchange")};
        next_item(frame);
        return phase;
      }
      if (const auto* repeat = std::get_if<target::RepeatStep>(&step.value)) {
        const low::TileWorkList* body = nullptr;
        if (item != nullptr) {
          if (const auto* run = item->get_if<low::TileWorkRef::Repeat>())
            body = &run->run->body;
        }
        if (repeat->count == 0) {
          next_item(frame);
          continue;
        }
        walk.push_back(Frame{&repeat->body, body, repeat, 0, 0, frame.step + 1, frame.step + 1});
        continue;
      }
      if (const auto* compute = std::get_if<target::ComputeStep>(&step.value))
        run_compute(tile, walk, *compute, item);
      next_item(walk.back());
    }
    return std::nullopt;
  }

  // Moves past the frame's item, counting the placement steps it takes.
  void next_item(Frame& frame) const {
    if (frame.work != nullptr && frame.index < frame.work->work.size())
      frame.step += Handovers::steps_of(products_->program, frame.work->work[frame.index]);
    ++frame.index;
  }

  // What former occupants left in the storage that shards take over at `step` is not theirs.
  void hand_over(uint16_t tile, uint32_t step) {
    for (const Handover& handover : handovers_.at(tile, step))
      tiles_[tile].data.clear(handover.address, handover.bytes);
  }

  // A step list and its work list pair up item by item, kind by kind; a list that does not is
  // reported once and walked unpaired.
  void check_pairing(uint16_t tile, std::vector<Frame>& walk) {
    Frame& frame = walk.back();
    if (frame.work == nullptr)
      return;
    const auto& steps = *frame.steps;
    const auto& work = frame.work->work;
    std::optional<std::size_t> broken;
    if (steps.size() != work.size())
      broken = std::min(steps.size(), work.size());
    for (std::size_t i = 0; !broken && i < steps.size(); ++i) {
      using Kind = low::TileWork::Kind;
      const Kind kind = work[i].kind();
      const auto& value = steps[i].value;
      const bool pairs =
          (kind == Kind::Exchange && std::holds_alternative<target::ExchangeStep>(value)) ||
          ((kind == Kind::LocalCopy || kind == Kind::Kernel) &&
           std::holds_alternative<target::ComputeStep>(value)) ||
          (kind == Kind::Repeat && std::holds_alternative<target::RepeatStep>(value)) ||
          (kind == Kind::Checkpoint && std::holds_alternative<target::CheckpointStep>(value));
      if (!pairs)
        broken = i;
    }
    if (!broken)
      return;
    log_.add(Mismatch{tile, 0, where(walk, ""),
                      fmt::format("one step per work item ({} items)", work.size()),
                      fmt::format("{} steps, the first unpaired at {}", steps.size(), *broken)});
    frame.work = nullptr;
  }

  std::optional<uint32_t> resolve(uint16_t tile, const std::vector<Frame>& walk,
                                  const target::TileAddress& address, std::string_view what) {
    if (const auto* absolute = std::get_if<target::TileAddress::Absolute>(&address.value))
      return absolute->address;
    const auto& pointer = std::get<target::TileAddress::RepeatPointer>(address.value);
    for (auto frame = walk.rbegin(); frame != walk.rend(); ++frame) {
      if (frame->repeat == nullptr)
        continue;
      if (pointer.index >= frame->repeat->iterated_pointers.size())
        break;
      const target::RepeatPointer& loop = frame->repeat->iterated_pointers[pointer.index];
      return loop.initial_address + frame->iteration * loop.stride_bytes + pointer.offset;
    }
    log_.add(Mismatch{tile, 0, where(walk, what), "a repeat pointer of the enclosing repeat",
                      fmt::format("pointer {}", pointer.index)});
    return std::nullopt;
  }

  void run_compute(uint16_t tile, const std::vector<Frame>& walk, const target::ComputeStep& step,
                   const low::TileWorkRef* item) {
    ++report_.calls;
    const auto output = resolve(tile, walk, step.output_address, step.symbol);
    std::vector<uint32_t> inputs;
    for (const target::TileAddress& address : step.input_addresses) {
      const auto input = resolve(tile, walk, address, step.symbol);
      if (!input || !output)
        return;
      inputs.push_back(*input);
    }
    TaggedMemory& memory = tiles_[tile].data;
    if (is_copy_symbol(step.symbol)) {
      const auto rows = inputs.size() == 1 && output
                            ? copy_rows(step.symbol, step.arguments, inputs[0], *output)
                            : std::nullopt;
      if (!rows) {
        log_.add(Mismatch{tile, output.value_or(0), where(walk, step.symbol),
                          "copy arguments the kernel takes",
                          fmt::format("[{}]", fmt::join(step.arguments, ", "))});
        return;
      }
      if (item != nullptr && !item->is<low::TileWorkRef::LocalCopy>())
        log_.add(Mismatch{tile, *output, where(walk, step.symbol), "a kernel call", "a copy"});
      execute_copy(memory, *rows);
      return;
    }
    const auto* kernel = item != nullptr ? item->get_if<low::TileWorkRef::Kernel>() : nullptr;
    if (kernel == nullptr) {
      log_.add(Mismatch{tile, output.value_or(0), where(walk, step.symbol),
                        "a kernel call with the work item it was assembled from",
                        item != nullptr ? "a copy's work item" : "no work item"});
      return;
    }
    const Frame& frame = walk.back();
    execute_kernel(memory, products_->program, values_, inner_sets_, views_, attention_stages_,
                   KernelCall{kernel->run, output.value_or(0), std::move(inputs), tile,
                              static_cast<uint16_t>(frame.repeat != nullptr ? frame.iteration : 0),
                              where(walk, step.symbol)},
                   log_, kernel_buffers_);
  }

  // Every graph output element, and every element of a value held at the end, must be finished
  // in every shard the program names for it.
  void check_outputs() {
    for (const low::LowValue& output : products_->program.outputs)
      check_held(output);
    for (const mid::MidValueId value : held_at_end_) {
      const auto held = std::ranges::find(products_->program.values, value, &low::LowValue::value);
      if (held != products_->program.values.end()) {
        check_held(*held);
      } else {
        log_.add(Mismatch{0, 0, std::string(kEnd),
                          fmt::format("shards of value {} held at the end", value.index()),
                          "none"});
      }
    }
  }

  // Every element of `held` must be finished in each of its shards.
  void check_held(const low::LowValue& held) {
    const auto origin = values_.origin(held.value);
    for (const low::LowShardId id : held.shards) {
      const low::LowShard* shard = products_->program.find_shard(id);
      const auto address = products_->placement.address_of(id);
      if (shard == nullptr || !address || !origin || shard->tile >= tiles_.size()) {
        log_.add(Mismatch{shard != nullptr ? shard->tile : uint16_t{0}, 0, std::string(kEnd),
                          fmt::format("output shard {} placed on an executing tile", id.index()),
                          "none"});
        continue;
      }
      check_output_shard(*shard, *address, *origin);
    }
  }

  void check_output_shard(const low::LowShard& shard, uint32_t address, uint32_t origin) {
    const auto& elements = shards_.elements(shard, values_, origin);
    if (!elements)
      return;
    const auto width = static_cast<uint8_t>(shard.tensor_type.format.precision.bytes());
    if (elements->empty())
      return;
    const ReadTags memory(tiles_[shard.tile].data, address, elements->back().offset + width);
    for (const ShardElement& element : *elements) {
      if (!element.name)
        continue;
      Tag expected = finished(*element.name, width);
      if (memory.holds_element(address + element.offset, expected))
        continue;
      for (uint8_t b = 0; b < width; ++b) {
        expected.byte = b;
        const uint32_t at = address + element.offset + b;
        const auto found = memory.at(at);
        if (found != expected) {
          log_.add(Mismatch{shard.tile, at, std::string(kEnd), tag_text(expected),
                            tag_text(found, &inner_sets_)});
          return;
        }
      }
    }
  }

  const RoadProducts* products_;
  std::vector<mid::MidValueId> held_at_end_;
  ValueCatalog values_;
  AttentionStages attention_stages_;
  Handovers handovers_;
  InnerSets inner_sets_;
  ViewTable views_;
  ShardTable shards_;
  KernelBuffers kernel_buffers_;
  MismatchLog log_;
  std::vector<TileState> tiles_;
  ExecutionReport report_;
};

}  // namespace

std::string ExecutionReport::text() const {
  std::string text;
  for (const Mismatch& mismatch : mismatches)
    text += mismatch_text(mismatch) + "\n";
  if (mismatch_count > mismatches.size())
    text += fmt::format("... {} mismatches in all\n", mismatch_count);
  return text;
}

ExecutionReport execute(const ComputeGraph& graph, const RoadProducts& products,
                        const ExecutionOptions& options) {
  return Executor(graph, products, options).run();
}

}  // namespace vyx::execute

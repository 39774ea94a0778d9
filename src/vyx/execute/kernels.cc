#include "vyx/execute/kernels.h"

#include <algorithm>
#include <array>
#include <expected>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "vyx/codegen/storage.h"
#include "vyx/execute/element_tables.h"
#include "vyx/execute/factor_grid.h"
#include "vyx/execute/views.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::execute {

using namespace vyx::codegen;

namespace {

using Spec = kernel::TileKernelSpec;

// The tags of one operand's bytes as the call finds them.
struct Operand {
  Operand() = default;
  // `spare` is a slot list to refill, kept from an operand read before.
  Operand(const ViewElements& elements, const low::LowShard& owner, uint32_t at,
          const TaggedMemory& memory, std::vector<OperandSlot> spare)
      : shard(&owner),
        address(at),
        tags(memory, at, elements.span),
        slots(std::move(spare)),
        view_(&elements) {
    slot_whole_elements();
  }

  // The view's elements, listed once per geometry for the whole execution.
  [[nodiscard]] const ViewElements& view() const { return *view_; }

  const low::LowShard* shard = nullptr;
  uint32_t address = 0;
  ReadTags tags;
  // Per slot of the view's width from the operand's address, where the slot holds a whole
  // element (or zero) inside one run of tags: the run (its index in `tags.runs()`) and the
  // element's number. Elements are asked position by position in the view's order, which jumps
  // about the storage; the slots answer the usual case without a search for the run.
  using Slot = OperandSlot;
  std::vector<Slot> slots;

  // The whole element `index` (its byte-0 tag), or the first wrong byte's address and tag.
  [[nodiscard]] std::expected<Tag, std::pair<uint32_t, std::optional<Tag>>> element(
      std::size_t index) const {
    Tag tag;
    if (whole_element(index, tag))
      return tag;
    return element_by_bytes(index);
  }

  // `element` where a slot answers it: writes the tag into `tag`, or answers false. The tag is
  // copied whole and then changed in place, which keeps this path of every element read cheap.
  [[nodiscard]] bool whole_element(std::size_t index, Tag& tag) const {
    const Slot* slot = whole_slot(index);
    if (slot == nullptr)
      return false;
    tag = tags.runs()[slot->run].run.first;
    if (tag.kind != Tag::Kind::Zero) {
      tag.byte = 0;
      tag.element = slot->element;
    }
    return true;
  }

  // The slot that holds position `index` whole, or null: `whole_element` answers from its
  // run's first tag and its element.
  [[nodiscard]] const Slot* whole_slot(std::size_t index) const {
    const uint32_t place = view_->slot(index);
    if (place >= slots.size())
      return nullptr;
    const Slot& slot = slots[place];
    return slot.run == Slot::kNoRun ? nullptr : &slot;
  }

  // `element` from the run of each byte.
  [[nodiscard]] std::expected<Tag, std::pair<uint32_t, std::optional<Tag>>> element_by_bytes(
      std::size_t index) const {
    const uint32_t at = address + view_->offset(index);
    const PlacedRun* placed = tags.run_at(at);
    if (placed == nullptr)
      return std::unexpected(std::pair{at, std::optional<Tag>()});
    const Tag first = placed->run.at(at - placed->address);
    const bool zero = first.kind == Tag::Kind::Zero;
    if (!zero && (first.byte != 0 || first.width != view_->width))
      return std::unexpected(std::pair{at, std::optional(first)});
    // Every further byte continues the element (a zero stays zero). Those in the first byte's
    // run do: a run holds consecutive bytes of its elements, and the first byte starts one of
    // the view's width.
    const uint64_t in_run = uint64_t{placed->address} + placed->run.length - at;
    Tag expected = first;
    for (uint32_t b = static_cast<uint32_t>(std::min<uint64_t>(in_run, view_->width));
         b < view_->width; ++b) {
      if (!zero)
        expected.byte = static_cast<uint8_t>(b);
      const std::optional<Tag> found = tags.at(at + b);
      if (found != expected)
        return std::unexpected(std::pair{at + b, found});
    }
    return first;
  }
  [[nodiscard]] uint32_t address_of(std::size_t index) const {
    return address + view_->offset(index);
  }

 private:
  // No view before the operand is read: no elements and an empty span.
  static const ViewElements kNoView;
  const ViewElements* view_ = &kNoView;

  // Fills `slots` run by run. A slot whose bytes lie in one run and whose first byte starts an
  // element of the view's width (or is zero) holds that element whole: `element_by_bytes`
  // would return its first byte's tag.
  void slot_whole_elements() {
    const uint32_t width = view_->width;
    if (width == 0)
      return;
    slots.assign(view_->span / width, Slot{});
    const std::vector<PlacedRun>& runs = tags.runs();
    for (uint32_t r = 0; r < runs.size(); ++r) {
      const PlacedRun& placed = runs[r];
      const uint64_t start = placed.address - address;
      const uint64_t end = start + placed.run.length;
      uint64_t slot = (start + width - 1) / width;
      if (slot >= slots.size() || (slot + 1) * width > end)
        continue;
      // The tag of the slot's first byte: the run's first tag but for the element and byte.
      const Tag tag = placed.run.at(static_cast<uint32_t>(slot * width - start));
      const bool zero = tag.kind == Tag::Kind::Zero;
      // A run of elements of another width, or cut inside its elements, holds none whole.
      if (!zero && (tag.byte != 0 || tag.width != width))
        continue;
      uint32_t element = tag.element;
      for (; slot < slots.size() && (slot + 1) * width <= end; ++slot) {
        slots[slot] = Slot{r, element};
        element = static_cast<uint32_t>(int64_t{element} + placed.run.stride);
      }
    }
  }
};

const ViewElements Operand::kNoView;

// An element name as a byte-0 tag of the given width.
Tag element_tag(const ElementName& name, uint8_t width) {
  return Tag{.kind = Tag::Kind::Element,
             .width = width,
             .byte = 0,
             .iteration = name.value.iteration,
             .value = name.value.value,
             .element = name.element,
             .inner = 0};
}

std::string element_text(const ValueCatalog& values, const Tag& tag,
                         const InnerSets* sets = nullptr) {
  std::string text = tag_text(tag, sets);
  if (tag.kind != Tag::Kind::Element)
    return text;
  if (const TensorShape* shape = values.shape(tag.value))
    text +=
        fmt::format(" at ({})", fmt::join(row_major_coordinates(shape->dims(), tag.element), ", "));
  return text;
}

class KernelRunner {
 public:
  KernelRunner(TaggedMemory& memory, const low::LowProgram& program, const ValueCatalog& values,
               InnerSets& sets, ViewTable& views, const AttentionStages& stages,
               const KernelCall& call, MismatchLog& log, KernelBuffers& buffers)
      : memory_(&memory),
        program_(&program),
        values_(&values),
        sets_(&sets),
        views_(&views),
        stage_(stages.find(*call.run)),
        call_(&call),
        log_(&log),
        buffers_(&buffers) {}
  KernelRunner(const KernelRunner&) = delete;
  KernelRunner& operator=(const KernelRunner&) = delete;
  // Hands the operands' slot lists back for the next call's operands.
  ~KernelRunner() {
    const auto keep = [this](Operand& operand) {
      if (operand.slots.capacity() != 0)
        buffers_->spare_slots.push_back(std::move(operand.slots));
    };
    std::ranges::for_each(inputs_, keep);
    keep(output_);
    for (auto& padded : padded_inputs_) {
      if (padded)
        keep(*padded);
    }
    if (padded_output_)
      keep(*padded_output_);
  }

  void run() {
    const low::KernelRun& run = *call_->run;
    if (!load())
      return;
    const Spec& spec = run.kernel();
    bool ok = false;
    if (spec.is<Spec::FillZero>())
      ok = fill_zero();
    else if (attention_operation() != nullptr && !spec.is<Spec::Rearrange>() &&
             !spec.is<Spec::Cast>())
      ok = attention();
    else if (const auto* gemm = spec.get_if<Spec::Gemm>())
      ok = matrix_product(*gemm);
    else if (const auto* reduction = spec.get_if<Spec::ReductionSum>())
      ok = reduction_sum(*reduction);
    else if (spec.is<Spec::Gelu>() || spec.is<Spec::Add>() || spec.is<Spec::Cast>() ||
             spec.is<Spec::Rearrange>())
      ok = point_wise();
    else
      ok = fail(call_->output_address, "a kernel the executor knows", std::nullopt);
    if (!ok)
      memory_->clear(call_->output_address, output_.view().span);
  }

 private:
  // Reads every operand; a view the executor cannot map is reported. An attention stage's
  // operands are read with their padding, which its kernels read too. A matrix product's
  // factors are read as their elements, and besides with their padding where they have some:
  // the kernel multiplies whole rows and blocks, which makes the output's padding.
  bool load() {
    const low::KernelRun& run = *call_->run;
    if (run.inputs.size() != call_->input_addresses.size())
      return fail(call_->output_address, fmt::format("{} input addresses", run.inputs.size()),
                  std::nullopt, fmt::format("{}", call_->input_addresses.size()));
    for (std::size_t i = 0; i < run.inputs.size(); ++i) {
      if (run.inputs[i].views.size() != 1)
        return fail(call_->input_addresses[i], "one view per operand", std::nullopt);
      auto input = read(run.inputs[i].views.front(), call_->input_addresses[i], stage_ != nullptr);
      if (!input)
        return fail(call_->input_addresses[i], "an operand view in its shard", std::nullopt);
      inputs_.push_back(std::move(*input));
    }
    auto output = read(run.output, call_->output_address, false);
    if (!output)
      return fail(call_->output_address, "an output view in its shard", std::nullopt);
    output_ = std::move(*output);
    if (stage_ == nullptr && run.kernel().is<Spec::Gemm>()) {
      padded_inputs_.resize(run.inputs.size());
      for (std::size_t i = 0; i < run.inputs.size(); ++i) {
        if (!read_padding(run.inputs[i].views.front(), call_->input_addresses[i],
                          padded_inputs_[i]))
          return false;
      }
      if (!read_padding(run.output, call_->output_address, padded_output_))
        return false;
    }
    return true;
  }

  // Reads `view` at `address` with its padding into `padded` where it has padding.
  bool read_padding(const low::ShardView& view, uint32_t address, std::optional<Operand>& padded) {
    if (std::ranges::all_of(view.extents.extents, [](const ShardExtent& extent) {
          return extent.logical_end == extent.physical_end;
        }))
      return true;
    padded = read(view, address, true);
    return padded ? true : fail(address, "a padded view in its shard", std::nullopt);
  }

  // The operand of `view` at `address`, its padding included when `with_padding`; none when the
  // view's elements cannot be listed.
  std::optional<Operand> read(const low::ShardView& view, uint32_t address, bool with_padding) {
    const low::LowShard* shard = program_->find_shard(view.shard);
    std::optional<low::ShardView> padded;
    if (with_padding) {
      padded = view;
      for (ShardExtent& extent : padded->extents.extents)
        extent.logical_end = extent.physical_end;
    }
    const ViewElements* elements =
        shard != nullptr ? views_->elements(*shard, padded ? *padded : view) : nullptr;
    if (elements == nullptr)
      return std::nullopt;
    std::vector<OperandSlot> spare;
    if (!buffers_->spare_slots.empty()) {
      spare = std::move(buffers_->spare_slots.back());
      buffers_->spare_slots.pop_back();
    }
    return Operand(*elements, *shard, address, *memory_, std::move(spare));
  }

  bool fail(uint32_t address, std::string expected, const std::optional<Tag>& found,
            std::optional<std::string> found_text = std::nullopt) {
    log_->add(Mismatch{
        call_->tile, address, call_->where, std::move(expected),
        found_text ? *found_text : (found ? element_text(*values_, *found, sets_) : "undefined")});
    return false;
  }

  // The element of `operand` at `index`, reporting a torn or undefined element.
  std::optional<Tag> element(const Operand& operand, std::size_t index, std::string_view what) {
    std::optional<Tag> whole(std::in_place);
    if (operand.whole_element(index, *whole))
      return whole;
    auto tag = operand.element_by_bytes(index);
    if (!tag) {
      fail(tag.error().first, std::string(what), tag.error().second);
      return std::nullopt;
    }
    return *tag;
  }

  // The graph value the run's planned value stands for, canonical at this iteration.
  [[nodiscard]] std::optional<ValueAt> planned_value(mid::MidValueId value) const {
    const auto origin = values_->origin(value);
    return origin ? values_->canonical(*origin, call_->iteration) : std::nullopt;
  }

  [[nodiscard]] const mid::MidOperation* planned_step() const {
    const auto& value = call_->run->provenance().value;
    return value ? values_->producer(*value) : nullptr;
  }

  // The expected canonical value of input `index`: the planned step's operand, unless the run
  // only prepares (converts or rearranges) the run's value, whose elements it then reads.
  [[nodiscard]] std::optional<ValueAt> expected_input(std::size_t index) const {
    const auto& provenance = call_->run->provenance();
    // Attention prepares its keys and values under one provenance: which of the two a
    // rearrangement moves is left to the attention stages' head check.
    if (attention_operation() != nullptr)
      return std::nullopt;
    if (!provenance.reason.is<low::WorkReason::OperatorKernel>() ||
        call_->run->kernel().is<Spec::Rearrange>() || call_->run->kernel().is<Spec::Cast>()) {
      return provenance.value ? planned_value(*provenance.value) : std::nullopt;
    }
    const codegen::Operation* op =
        provenance.operation ? values_->operation(*provenance.operation) : nullptr;
    if (op == nullptr || index >= op->inputs.size())
      return std::nullopt;
    return values_->canonical(op->inputs[index].index(), call_->iteration);
  }

  [[nodiscard]] std::optional<ValueAt> output_value() const {
    const auto& value = call_->run->provenance().value;
    return value ? planned_value(*value) : std::nullopt;
  }

  // Per position of `operand`, the element name of the position when the operand's shard holds
  // `planned`'s elements in the value's own coordinates, else none.
  [[nodiscard]] std::vector<std::optional<ElementName>> names_in_place(
      const Operand& operand, std::optional<mid::MidValueId> planned) const {
    std::vector<std::optional<ElementName>> names(operand.view().count());
    if (!planned)
      return names;
    const auto origin = values_->origin(*planned);
    const TensorShape* shape = origin ? values_->shape(*origin) : nullptr;
    if (shape == nullptr || !(operand.shard->tensor_type.shape == *shape))
      return names;
    const auto naming = values_->naming(*origin, call_->iteration);
    if (!naming) {
      for (std::size_t index = 0; index < names.size(); ++index)
        names[index] = values_->name(*origin, call_->iteration, operand.view().coordinates(index));
      return names;
    }
    // Coordinates of another rank than the shape's have no row-major index.
    if (naming->shape == nullptr || naming->shape->rank() != operand.view().box.dims.size())
      return names;
    const auto indices = box_row_major_indices(naming->shape->dims(), operand.view().box);
    for (std::size_t index = 0; index < names.size(); ++index) {
      if (indices[index] != kOutsideShape)
        names[index] = ElementName{naming->value, static_cast<uint32_t>(indices[index])};
    }
    return names;
  }

  bool fill_zero() {
    memory_->write(
        call_->output_address,
        Run{.length = output_.view().span, .first = Tag{.kind = Tag::Kind::Zero}, .stride = 1});
    return true;
  }

  // A kernel writes its whole output view, padding included: a rearrangement is told the
  // physical extents and writes zeros past the logical ones (the contract of
  // kernel::tile_kernel_spec::Rearrange), and point-wise kernels and products write whole rows
  // and blocks. The padding it writes holds zeros. `tags` are in the view's positions.
  void write_outputs(std::span<const Tag> tags) {
    RunWriter writer(*memory_, call_->output_address, output_.view().span);
    const std::vector<uint32_t>& order = output_.view().write_order;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const std::size_t position = order.empty() ? i : order[i];
      writer.element(output_.address_of(position), tags[position]);
    }
  }

  // A tag per output position, to be written whole before `write_outputs` reads them.
  [[nodiscard]] std::span<Tag> output_tags() {
    const std::size_t count = output_.view().count();
    buffers_->tags.resize(count);
    return std::span(buffers_->tags).first(count);
  }

  bool is_value(const Tag& tag, const std::optional<ValueAt>& expected) const {
    return tag.kind == Tag::Kind::Element && !tag.partial() &&
           (!expected || (tag.value == expected->value && tag.iteration == expected->iteration));
  }

  std::string expected_text(const std::optional<ValueAt>& value, std::string_view what) const {
    if (!value)
      return fmt::format("a finished element ({})", what);
    return fmt::format("a finished element of value {}{} ({})", value->value,
                       value->iteration != 0 ? fmt::format(" iteration {}", value->iteration) : "",
                       what);
  }

  // ----- matrix products

  // One operand of a product as its tags name it: per position the row (the left factor's
  // index without its inner coordinate, or the right factor's column) and the inner index.
  struct Factor {
    std::span<uint32_t> outer;
    std::span<uint32_t> inner;
  };

  // Reads the factor of a value numbered by `numbering` ([..., inner] on the left,
  // [..., inner, columns] on the right, its leading axes of one element) from operand
  // `operand`, in the value's own coordinates.
  std::optional<Factor> factor(const Operand& operand, const ValueCatalog::Numbering& numbering,
                               bool left, std::string_view what) {
    const ValueAt& value = numbering.canonical();
    const TensorShape& shape = numbering.shape();
    const uint32_t columns = shape[shape.rank() - 1];
    const std::size_t count = operand.view().count();
    // Every position is written below before it is read: the lists keep what they held.
    std::vector<uint32_t>& outer = left ? buffers_->left_outer : buffers_->right_outer;
    std::vector<uint32_t>& inner = left ? buffers_->left_inner : buffers_->right_inner;
    outer.resize(count);
    inner.resize(count);
    const Factor read{std::span(outer).first(count), std::span(inner).first(count)};
    const std::string expected = expected_text(value, what);
    // Every element a run holds whole is of the value when the run's first tag is: the
    // usual element is answered by its slot alone, without a tag.
    const std::vector<PlacedRun>& runs = operand.tags.runs();
    std::vector<uint8_t> run_of_value(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r)
      run_of_value[r] = is_value(runs[r].run.first, value) ? 1 : 0;
    // The element's row and column; consecutive positions mostly hold consecutive elements,
    // whose column is the next one.
    uint32_t last_element = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    const bool keeps_elements = numbering.keeps_elements();
    for (std::size_t index = 0; index < count; ++index) {
      uint32_t number = 0;
      if (const auto* slot = operand.whole_slot(index);
          slot != nullptr && run_of_value[slot->run]) {
        number = slot->element;
      } else {
        const auto tag = element(operand, index, expected);
        if (!tag)
          return std::nullopt;
        if (!is_value(*tag, value)) {
          fail(operand.address_of(index), expected, *tag);
          return std::nullopt;
        }
        number = tag->element;
      }
      // Asked only where a head split renumbers: the answer's optional costs a stall per
      // position in this loop.
      if (!keeps_elements) {
        const auto own = numbering.own(number);
        if (!own) {
          fail(operand.address_of(index), expected,
               element_tag(ElementName{value, number}, operand.view().width));
          return std::nullopt;
        }
        number = *own;
      }
      if (index != 0 && uint64_t{number} == uint64_t{last_element} + 1 && minor + 1 < columns) {
        ++minor;
      } else {
        major = number / columns;
        minor = number % columns;
      }
      last_element = number;
      read.outer[index] = left ? major : minor;
      read.inner[index] = left ? minor : major;
    }
    return read;
  }

  // The view axis along which a factor's inner indices run; `otherwise` where its view shows
  // none (a single inner index).
  static std::size_t inner_axis(const Operand& operand, const Factor& read,
                                std::size_t otherwise) {
    const auto& dims = operand.view().box.dims;
    std::size_t stride = 1;
    for (std::size_t axis = dims.size(); axis-- > 0;) {
      if (dims[axis] > 1 && read.inner[stride] != read.inner[0])
        return axis;
      stride *= dims[axis];
    }
    return otherwise;
  }

  // The inner indices along the view axis on which they change, from position 0.
  static std::vector<uint32_t> inner_sequence(const Operand& operand, const Factor& read) {
    const auto& dims = operand.view().box.dims;
    std::size_t stride = 1;
    for (std::size_t axis = dims.size(); axis-- > 0;) {
      if (dims[axis] > 1 && read.inner[stride] != read.inner[0]) {
        std::vector<uint32_t> sequence;
        for (uint32_t i = 0; i < dims[axis]; ++i)
          sequence.push_back(read.inner[i * stride]);
        return sequence;
      }
      stride *= dims[axis];
    }
    return {read.inner.front()};
  }

  // Whether every position of a factor holds the inner index that `sequence`, the inner
  // indices along the view axis on which they change, gives its place on that axis: the
  // kernel pairs the factors' inner indices by place, so each row of the left factor and each
  // column of the right one must list them in the one order.
  static bool inner_in_order(const Operand& operand, const Factor& read,
                             const std::vector<uint32_t>& sequence) {
    const auto& dims = operand.view().box.dims;
    std::size_t stride = 1;
    std::size_t axis = dims.size();
    while (axis-- > 0) {
      if (dims[axis] > 1 && read.inner[stride] != read.inner[0])
        break;
      stride *= dims[axis];
    }
    if (axis == static_cast<std::size_t>(-1))
      return std::ranges::all_of(read.inner, [&](uint32_t k) { return k == sequence.front(); });
    // Position p lies at place p / stride % dims[axis] on the axis: the positions come in
    // blocks of `stride` at one place, the places in order, over and over.
    std::size_t position = 0;
    while (position < read.inner.size()) {
      for (uint32_t place = 0; place < dims[axis]; ++place) {
        for (std::size_t i = 0; i < stride; ++i, ++position) {
          if (read.inner[position] != sequence[place])
            return false;
        }
      }
    }
    return true;
  }

  // Per point of the last axis of `box`, whether its coordinate is among the sorted `columns`:
  // the column of an element of the box inside the product's shape.
  static std::vector<uint8_t> held_columns(const PointBox& box,
                                           const std::vector<uint32_t>& columns) {
    VYX_ASSERT(!box.dims.empty(), "a product's output view has a column axis");
    std::vector<uint8_t> held(box.dims.back());
    for (uint32_t step = 0; step < held.size(); ++step)
      held[step] = std::ranges::binary_search(columns, uint64_t{box.starts.back()} + step) ? 1 : 0;
    return held;
  }

  // The product two operands form when read as its left and right factor: the left factor's
  // rows, the right factor's columns, and the inner indices they share.
  struct ProductReading {
    std::vector<uint32_t> rows;
    std::vector<uint32_t> inner;
    std::vector<uint32_t> columns;
    // Per output position, its element's row-major index in the product (empty for an empty
    // output), in the call's buffers.
    std::span<const uint64_t> elements;
    // The operands read as the left and the right factor, and the view axis of each one's
    // inner indices.
    const Operand* left = nullptr;
    const Operand* right = nullptr;
    std::size_t left_inner_axis = 0;
    std::size_t right_inner_axis = 0;
  };

  // Why two operands read one way do not form the product: where and what, as `fail` says it.
  struct ReadingMismatch {
    uint32_t address = 0;
    std::string expected;
    std::string found;
  };

  // Reads `left` and `right` as the factors (of the values `left_value` and `right_value`
  // number) of the product written into `out_shape`: each a full grid of its outer and inner
  // indices, both over one inner order, and every output element inside the shape at one of
  // the left factor's rows and one of the right factor's columns, which come in the output's
  // order. A wrong tag in an operand is reported here, and the answer is none; a pairing that
  // forms no product is returned for the caller to report, as the caller may try the other one
  // first.
  std::optional<std::expected<ProductReading, ReadingMismatch>> read_product(
      const Operand& left, const ValueCatalog::Numbering& left_value, const Operand& right,
      const ValueCatalog::Numbering& right_value, const TensorShape& out_shape) {
    const auto a = factor(left, left_value, true, "left factor");
    if (!a)
      return std::nullopt;
    const auto b = factor(right, right_value, false, "right factor");
    if (!b)
      return std::nullopt;
    ProductReading reading;
    std::vector<uint32_t> inner_b;
    if (!full_grid(a->outer, a->inner, reading.rows, reading.inner))
      return std::unexpected(ReadingMismatch{left.address,
                                             "the left factor's rows over one set of inner indices",
                                             "elements of another pattern"});
    if (!full_grid(b->outer, b->inner, reading.columns, inner_b))
      return std::unexpected(
          ReadingMismatch{right.address, "the right factor's columns over one set of inner indices",
                          "elements of another pattern"});
    reading.left = &left;
    reading.right = &right;
    reading.left_inner_axis = inner_axis(left, *a, left.view().box.dims.size() - 1);
    reading.right_inner_axis = inner_axis(right, *b, right.view().box.dims.size() - 2);
    const auto sequence_a = inner_sequence(left, *a);
    const auto sequence_b = inner_sequence(right, *b);
    if (!inner_in_order(left, *a, sequence_a))
      return std::unexpected(ReadingMismatch{
          left.address, "the left factor's rows each over its inner indices in one order",
          "a row in another order"});
    if (!inner_in_order(right, *b, sequence_b))
      return std::unexpected(ReadingMismatch{
          right.address, "the right factor's columns each over its inner indices in one order",
          "a column in another order"});
    if (reading.inner != inner_b || sequence_a != sequence_b)
      return std::unexpected(ReadingMismatch{
          right.address,
          fmt::format("the left factor's inner indices in its order, from {}", sequence_a.front()),
          fmt::format("inner indices from {} ({} of them)", sequence_b.front(),
                      sequence_b.size())});
    const std::size_t count = output_.view().count();
    if (count != reading.rows.size() * reading.columns.size())
      return std::unexpected(ReadingMismatch{call_->output_address,
                                             "an output of the factors' rows by columns",
                                             fmt::format("{} output elements", count)});
    if (count == 0)
      return reading;
    // The output's coordinates are the product's, below any leading axis of partials.
    if (output_.view().box.dims.size() < out_shape.rank())
      return std::unexpected(ReadingMismatch{
          call_->output_address, "an output view in the product's coordinates", "undefined"});
    // The indices depend on the output view and shape alone: a second reading of the same call
    // refills the list with the same indices in place, which a first reading kept still sees.
    box_row_major_indices(out_shape.dims(), output_.view().box, buffers_->elements);
    reading.elements = buffers_->elements;
    const auto held = held_columns(output_.view().box, reading.columns);
    const uint32_t out_columns = out_shape[out_shape.rank() - 1];
    // Whether the factors hold the row of the current row of the box: one search per row, as
    // every element inside the shape in one row of the box lies in one row of the product.
    std::optional<bool> row_held;
    for (std::size_t index = 0, column = 0; index < count; ++index, ++column) {
      if (column == held.size()) {
        column = 0;
        row_held.reset();
      }
      const uint64_t element_index = reading.elements[index];
      if (element_index != kOutsideShape && !row_held)
        row_held = std::ranges::binary_search(reading.rows, element_index / out_columns);
      if (element_index == kOutsideShape || !*row_held || held[column] == 0) {
        std::vector<uint32_t> point = output_.view().coordinates(index);
        point.erase(point.begin(), point.end() - static_cast<std::ptrdiff_t>(out_shape.rank()));
        return std::unexpected(ReadingMismatch{
            output_.address_of(index), "an output element of the factors' rows and columns",
            fmt::format("position ({})", fmt::join(point, ", "))});
      }
    }
    // The kernel makes the output's k-th row from the left factor's k-th row and its k-th
    // column from the right factor's k-th column, in the order each view lists them: a factor
    // whose rows or columns come in another order puts their products at other places.
    const std::size_t width = held.size();
    std::vector<uint32_t> out_rows(count / width);
    for (std::size_t row = 0; row < out_rows.size(); ++row)
      out_rows[row] = static_cast<uint32_t>(reading.elements[row * width] / out_columns);
    std::vector<uint32_t> out_columns_read(width);
    for (std::size_t column = 0; column < width; ++column)
      out_columns_read[column] = static_cast<uint32_t>(reading.elements[column] % out_columns);
    if (first_appearances(a->outer, reading.rows) != first_appearances(out_rows, reading.rows))
      return std::unexpected(ReadingMismatch{left.address,
                                             "the left factor's rows in the output's order",
                                             "its rows in another order"});
    if (first_appearances(b->outer, reading.columns) !=
        first_appearances(out_columns_read, reading.columns))
      return std::unexpected(ReadingMismatch{right.address,
                                             "the right factor's columns in the output's order",
                                             "its columns in another order"});
    return reading;
  }

  // The distinct indices of `indices` in the order they first appear; all are among the
  // sorted `set`.
  static std::vector<uint32_t> first_appearances(std::span<const uint32_t> indices,
                                                 const std::vector<uint32_t>& set) {
    std::vector<uint8_t> seen(set.size());
    std::vector<uint32_t> order;
    order.reserve(set.size());
    // Once every index of the set has appeared, no further one can appear first.
    for (std::size_t i = 0; i < indices.size() && order.size() < set.size(); ++i) {
      if (i != 0 && indices[i] == indices[i - 1])
        continue;
      const auto place =
          static_cast<std::size_t>(std::ranges::lower_bound(set, indices[i]) - set.begin());
      if (place < seen.size() && seen[place] == 0) {
        seen[place] = 1;
        order.push_back(indices[i]);
      }
    }
    return order;
  }

  // Whether a product of `left` by `right` makes `out` as the road plans products: the
  // right factor [..., inner, columns] broadcast over the batch (its leading axes of one
  // element), and the output the left factor's rows by the right factor's columns, with as many
  // leading axes as the longer factor. Its rows are then the left factor's, index for index.
  static bool product_shapes(const TensorShape& left, const TensorShape& right,
                             const TensorShape& out) {
    const std::size_t l = left.rank();
    const std::size_t r = right.rank();
    if (l < 2 || r < 2 || out.rank() != std::max(l, r) || left[l - 1] != right[r - 2] ||
        out[out.rank() - 1] != right[r - 1])
      return false;
    for (std::size_t axis = 0; axis + 2 < r; ++axis) {
      if (right[axis] != 1)
        return false;
    }
    // The output's axes before the columns: the left factor's rows, after leading ones.
    const std::size_t extra = out.rank() - l;
    for (std::size_t axis = 0; axis + 1 < out.rank(); ++axis) {
      if (out[axis] != (axis < extra ? 1 : left[axis - extra]))
        return false;
    }
    return true;
  }

  bool matrix_product(const Spec::Gemm& gemm) {
    const codegen::Operation* op = call_->run->provenance().operation
                                       ? values_->operation(*call_->run->provenance().operation)
                                       : nullptr;
    const auto out_value = output_value();
    if (inputs_.size() != 2 || op == nullptr || !op->kind.is<OperationKind::Gemm>() || !out_value)
      return fail(call_->output_address, "two operands of a graph matrix product", std::nullopt);
    const auto left_value = values_->numbering(op->inputs[0].index(), call_->iteration);
    const auto right_value = values_->numbering(op->inputs[1].index(), call_->iteration);
    const TensorShape* out_shape = values_->shape(out_value->value);
    if (!left_value || !right_value || out_shape == nullptr)
      return fail(call_->output_address, "a matrix product of known values", std::nullopt);
    if (!product_shapes(left_value->shape(), right_value->shape(), *out_shape))
      return fail(
          call_->output_address,
          "a product of a left factor by a right factor broadcast over its batch", std::nullopt,
          fmt::format("factors of ({}) and ({})", fmt::join(left_value->shape().dims(), ", "),
                      fmt::join(right_value->shape().dims(), ", ")));
    // Which kernel operand holds which factor depends on the product's orientation; the tags of
    // the first element say, unless both factors are one value (a loop that starts from one of
    // the weights it iterates, or a square's product): then the operands are read as the left
    // factor and the right in kernel order and, when that forms no product, the other way.
    const auto first = inputs_[0].element(0);
    const bool one_value = left_value->canonical() == right_value->canonical();
    const bool swapped = !one_value && first && first->kind == Tag::Kind::Element &&
                         first->value == right_value->canonical().value;
    auto reading = read_product(inputs_[swapped ? 1 : 0], *left_value, inputs_[swapped ? 0 : 1],
                                *right_value, *out_shape);
    if (!reading)
      return false;
    if (!reading->has_value() && one_value) {
      auto other = read_product(inputs_[1], *left_value, inputs_[0], *right_value, *out_shape);
      if (other && other->has_value())
        reading = std::move(other);
    }
    if (!reading->has_value()) {
      const ReadingMismatch& mismatch = reading->error();
      return fail(mismatch.address, mismatch.expected, std::nullopt, mismatch.found);
    }
    const ProductReading& product = **reading;
    std::vector<uint32_t> undefined_padding;
    if (!product_padding(product, gemm.mode == GemmKernelMode::Accumulate, undefined_padding))
      return false;
    const TensorShape& left_shape = left_value->shape();
    const uint32_t full = left_shape[left_shape.rank() - 1];
    const uint32_t inner_set = sets_->of_indices(product.inner);
    const std::span<Tag> tags = output_tags();
    for (std::size_t index = 0; index < tags.size(); ++index) {
      Tag tag = element_tag(ElementName{*out_value, static_cast<uint32_t>(product.elements[index])},
                            output_.view().width);
      tag.inner = inner_set;
      if (gemm.mode == GemmKernelMode::Accumulate && !accumulate(tag, index))
        return false;
      finish(tag, full);
      tags[index] = tag;
    }
    write_outputs(tags);
    for (const uint32_t address : undefined_padding)
      memory_->clear(address, output_.view().width);
    return true;
  }

  // Adds the partial the output already holds at `index` to `tag`'s range.
  bool accumulate(Tag& tag, std::size_t index) {
    auto found = output_.element(index);
    if (found && found->kind == Tag::Kind::Zero)
      return true;
    Tag sum = tag;
    if (!found || !combine(sum, *found))
      return fail(output_.address_of(index),
                  fmt::format("a partial of the same element to add to {}",
                              element_text(*values_, tag, sets_)),
                  found ? std::optional(*found) : found.error().second);
    tag = sum;
    return true;
  }

  // Joins the partial `other` into `sum`: the same element with none of the same inner indices.
  bool combine(Tag& sum, Tag other) {
    if (other.kind != Tag::Kind::Element || !other.partial() || sum.value != other.value ||
        sum.element != other.element || sum.iteration != other.iteration)
      return false;
    const auto joined = sets_->join(sum.inner, other.inner);
    if (!joined)
      return false;
    sum.inner = *joined;
    return true;
  }

  // A partial over the whole inner axis is the finished element.
  void finish(Tag& tag, uint32_t full) const {
    if (tag.partial() && sets_->whole(tag.inner, full))
      tag.inner = 0;
  }

  // A factor's whole view as the kernel multiplies it: per outer index (the left factor's row
  // over its leading axes, the right factor's column) and inner index, whether the place may
  // hold anything but zero. Elements may; padding may unless it holds a written zero.
  struct PaddedFactor {
    const Operand* padded = nullptr;
    std::size_t inner_axis = 0;
    // The view's extents with its padding and without.
    std::vector<uint32_t> dims;
    std::vector<uint32_t> logical;
    uint32_t inner = 0;
    std::vector<uint8_t> nonzero;
    // Per outer index, whether it is one of the factor's elements rather than padding.
    std::vector<uint8_t> real;

    [[nodiscard]] std::size_t outer() const { return real.size(); }
    [[nodiscard]] uint32_t logical_inner() const { return logical[inner_axis]; }
    [[nodiscard]] bool at(std::size_t o, uint32_t k) const { return nonzero[o * inner + k] != 0; }
    // The outer index of the coordinates `point` of the view (inner axis included), or none
    // outside the padded view.
    [[nodiscard]] std::optional<std::size_t> outer_of(std::span<const uint32_t> point) const {
      std::size_t o = 0;
      for (std::size_t axis = 0; axis < dims.size(); ++axis) {
        if (axis == inner_axis)
          continue;
        if (point[axis] >= dims[axis])
          return std::nullopt;
        o = o * dims[axis] + point[axis];
      }
      return o;
    }
  };

  static bool inside(std::span<const uint32_t> point, std::span<const uint32_t> dims) {
    for (std::size_t axis = 0; axis < dims.size(); ++axis) {
      if (point[axis] >= dims[axis])
        return false;
    }
    return true;
  }

  // Whether padding position `index` of `operand` holds a written zero.
  static bool holds_zero(const Operand& operand, std::size_t index) {
    Tag tag;
    if (operand.whole_element(index, tag))
      return tag.kind == Tag::Kind::Zero;
    const auto found = operand.element_by_bytes(index);
    return found && found->kind == Tag::Kind::Zero;
  }

  // The whole matrix of the factor `logical`, from its padded view where it has one.
  [[nodiscard]] PaddedFactor padded_factor(const Operand& logical, std::size_t inner_axis) const {
    PaddedFactor matrix;
    matrix.padded = padded_of(logical);
    matrix.inner_axis = inner_axis;
    matrix.logical = logical.view().box.dims;
    matrix.dims = (matrix.padded != nullptr ? *matrix.padded : logical).view().box.dims;
    matrix.inner = matrix.dims[inner_axis];
    std::size_t outer = 1;
    for (std::size_t axis = 0; axis < matrix.dims.size(); ++axis)
      outer *= axis == inner_axis ? 1 : matrix.dims[axis];
    matrix.nonzero.assign(outer * matrix.inner, 1);
    // A view without padding is its elements.
    matrix.real.assign(outer, matrix.padded != nullptr ? 0 : 1);
    if (matrix.padded == nullptr)
      return matrix;
    std::vector<uint32_t> point(matrix.dims.size());
    const std::size_t count = outer * matrix.inner;
    const PointBox box{std::vector<uint32_t>(point.size()), matrix.dims};
    for (std::size_t index = 0; index < count; ++index, advance(point, box)) {
      const std::size_t o = *matrix.outer_of(point);
      if (inside(point, matrix.logical))
        matrix.real[o] = 1;
      else
        matrix.nonzero[o * matrix.inner + point[inner_axis]] =
            holds_zero(*matrix.padded, index) ? 0 : 1;
    }
    return matrix;
  }

  // The padded view read for `operand`, an input of the call, or null where it has no padding.
  [[nodiscard]] const Operand* padded_of(const Operand& operand) const {
    const auto index = static_cast<std::size_t>(&operand - inputs_.data());
    return index < padded_inputs_.size() && padded_inputs_[index] ? &*padded_inputs_[index]
                                                                  : nullptr;
  }

  // The kernel sums every product of the factors' places over the whole inner block, padding
  // included. Each inner padding index must be zero in the left factor's rows or the right
  // factor's columns, or it is summed into the real elements. An output padding element sums
  // its row of the left factor with its column of the right: it holds zero only where no inner
  // index pairs two places that may not be zero, and nothing known otherwise (its addresses
  // are added to `undefined`); an accumulating call keeps it zero only where it found zero.
  // Output padding that no place of the factors makes (an output wider than they are) keeps
  // the zeros `write_outputs` writes.
  bool product_padding(const ProductReading& product, bool accumulates,
                       std::vector<uint32_t>& undefined) {
    if (std::ranges::none_of(padded_inputs_, [](const auto& p) { return p.has_value(); }) &&
        !padded_output_)
      return true;
    const PaddedFactor left = padded_factor(*product.left, product.left_inner_axis);
    const PaddedFactor right = padded_factor(*product.right, product.right_inner_axis);
    const uint32_t inner = std::min(left.inner, right.inner);
    const auto summed = [&](const PaddedFactor& factor, uint32_t k) -> std::optional<std::size_t> {
      for (std::size_t o = 0; o < factor.outer(); ++o) {
        if (factor.real[o] != 0 && factor.at(o, k))
          return o;
      }
      return std::nullopt;
    };
    for (uint32_t k = left.logical_inner(); k < inner; ++k) {
      const auto row = summed(left, k);
      if (!row || !summed(right, k))
        continue;
      return inner_padding_fault(left, *row, k);
    }
    if (!padded_output_)
      return true;
    const auto& dims = padded_output_->view().box.dims;
    const auto& logical = output_.view().box.dims;
    // The output's last axis is the right factor's column; the axes before it, as many as the
    // left factor has outer axes, are the left factor's row. A right factor broadcast over the
    // batch shows one point on each of its leading axes.
    if (dims.size() < left.dims.size() || right.dims.size() < 2 ||
        !std::all_of(right.dims.begin(), right.dims.end() - 2, [](uint32_t d) { return d == 1; }))
      return true;
    const std::size_t skipped = dims.size() - left.dims.size();
    std::vector<uint32_t> point(dims.size());
    std::vector<uint32_t> left_point(left.dims.size());
    const std::size_t count = padded_output_->view().count();
    const PointBox box{std::vector<uint32_t>(point.size()), dims};
    for (std::size_t index = 0; index < count; ++index, advance(point, box)) {
      if (inside(point, logical))
        continue;
      bool from_factors = true;
      for (std::size_t axis = 0; axis < skipped; ++axis)
        from_factors = from_factors && point[axis] < logical[axis];
      // The left factor's coordinates: the output's row coordinates in its outer axes.
      for (std::size_t axis = 0, from = skipped; axis < left_point.size(); ++axis)
        left_point[axis] = axis == left.inner_axis ? 0 : point[from++];
      const auto row = left.outer_of(left_point);
      const uint32_t column = point.back();
      bool zero = true;
      if (from_factors && row && column < right.outer()) {
        for (uint32_t k = 0; k < inner && zero; ++k)
          zero = !(left.at(*row, k) && right.at(column, k));
      }
      if (zero && accumulates) {
        const auto found = padded_output_->element(index);
        zero = found && found->kind == Tag::Kind::Zero;
      }
      if (!zero)
        undefined.push_back(padded_output_->address_of(index));
    }
    return true;
  }

  // Reports inner padding index `k` that the left factor's row `row` and some column of the
  // right factor both may hold other than zero.
  bool inner_padding_fault(const PaddedFactor& left, std::size_t row, uint32_t k) {
    // The padded view's position of (row, k).
    std::vector<uint32_t> point(left.dims.size());
    for (std::size_t axis = left.dims.size(); axis-- > 0;) {
      if (axis == left.inner_axis) {
        point[axis] = k;
      } else {
        point[axis] = static_cast<uint32_t>(row % left.dims[axis]);
        row /= left.dims[axis];
      }
    }
    const auto index = row_major_index(left.dims, point);
    VYX_ASSERT(index.has_value(), "a padding place lies inside its view");
    const auto found = left.padded->element(*index);
    return fail(left.padded->address_of(*index),
                fmt::format("zero padding (inner index {} past its {}) in the left or the right "
                            "factor",
                            k, left.logical_inner()),
                found ? std::optional(*found) : found.error().second);
  }

  // ----- reductions

  // A reduction moves and sums whole physical regions of the partials, so a region's padding
  // lands at the same position of every buffer, zero in each, and sums to the zero that the
  // output's padding must hold. Position `j` holds zero in the accumulator: it must in every
  // received partial too, since a zero beside a partial product is a lost partial.
  bool zero_in_every_remote(std::size_t j, uint32_t partials) {
    const std::size_t n = inputs_[0].view().count();
    for (uint32_t p = 0; p + 1 < partials; ++p) {
      const std::size_t index = p * n + j;
      const auto next = element(inputs_[1], index, "zero padding, as in the accumulator");
      if (!next)
        return false;
      if (next->kind != Tag::Kind::Zero)
        return fail(inputs_[1].address_of(index), "zero padding, as in the accumulator", *next);
    }
    return true;
  }

  bool reduction_sum(const Spec::ReductionSum& reduction) {
    const std::size_t n = output_.view().count();
    const uint32_t partials = reduction.partials;
    if (inputs_.size() != 2 || partials < 2 || inputs_[0].view().count() != n ||
        inputs_[1].view().count() != n * (partials - 1))
      return fail(call_->output_address, "a reduction's partials in its operand views",
                  std::nullopt);
    const std::span<Tag> tags = output_tags();
    for (std::size_t j = 0; j < n; ++j) {
      auto sum = element(inputs_[0], j, "a partial product");
      if (!sum)
        return false;
      if (sum->kind == Tag::Kind::Zero) {
        if (!zero_in_every_remote(j, partials))
          return false;
        tags[j] = Tag{.kind = Tag::Kind::Zero, .width = output_.view().width};
        continue;
      }
      if (sum->kind != Tag::Kind::Element || !sum->partial())
        return fail(inputs_[0].address_of(j), "a partial product", *sum);
      for (uint32_t p = 0; p + 1 < partials; ++p) {
        const std::size_t index = p * n + j;
        const auto next = element(inputs_[1], index, "a partial product");
        if (!next)
          return false;
        if (!combine(*sum, *next))
          return fail(inputs_[1].address_of(index),
                      fmt::format("another partial of {}", element_text(*values_, *sum, sets_)),
                      *next);
      }
      sum->width = output_.view().width;
      if (const auto full = values_->inner_extent(sum->value))
        finish(*sum, *full);
      tags[j] = *sum;
    }
    write_outputs(tags);
    return true;
  }

  // ----- point-wise kernels, casts and rearrangements

  // The position in `operand` that output position `index` reads: the same coordinates
  // relative to each view, right-aligned, with an operand's axes of one element broadcast.
  static std::optional<std::size_t> source_position(const Operand& operand, const Operand& output,
                                                    std::size_t index) {
    if (operand.view().count() == output.view().count())
      return index;
    const auto point = row_major_coordinates(output.view().box.dims, static_cast<uint32_t>(index));
    const std::size_t rank = operand.view().box.dims.size();
    if (rank > point.size())
      return std::nullopt;
    std::vector<uint32_t> mapped(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
      const uint32_t coordinate = point[point.size() - rank + axis];
      mapped[axis] = operand.view().box.dims[axis] == 1 ? 0 : coordinate;
    }
    return row_major_index(operand.view().box.dims, mapped);
  }

  bool point_wise() {
    const Spec& spec = call_->run->kernel();
    const bool moves = spec.is<Spec::Cast>() || spec.is<Spec::Rearrange>();
    const auto out_value = output_value();
    std::vector<std::optional<ValueAt>> expected_values;
    std::vector<std::string> expected_texts;
    std::vector<std::vector<std::optional<ElementName>>> input_names;
    // A computed element is its operand's at the operand's own coordinates, which a head split
    // renumbers.
    std::vector<std::optional<ValueCatalog::Numbering>> numberings;
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      expected_values.push_back(expected_input(i));
      expected_texts.push_back(expected_text(expected_values.back(), "operand"));
      input_names.push_back(names_in_place(inputs_[i], input_planned_value(i)));
      numberings.push_back(moves ? std::nullopt : operand_numbering(i));
    }
    const auto output_names = names_in_place(output_, call_->run->provenance().value);
    const std::span<Tag> tags = output_tags();
    for (std::size_t index = 0; index < tags.size(); ++index) {
      std::optional<Tag> produced;
      std::size_t producer = 0;
      for (std::size_t i = 0; i < inputs_.size(); ++i) {
        const auto position = source_position(inputs_[i], output_, index);
        if (!position)
          return fail(call_->output_address, "operand views that broadcast to the output",
                      std::nullopt);
        const auto& expected_value = expected_values[i];
        const auto tag = element(inputs_[i], *position, expected_texts[i]);
        if (!tag)
          return false;
        if (!moves && !is_value(*tag, expected_value))
          return fail(inputs_[i].address_of(*position), expected_texts[i], *tag);
        if (moves && (tag->kind != Tag::Kind::Element ||
                      (expected_value && (tag->value != expected_value->value ||
                                          tag->iteration != expected_value->iteration))))
          return fail(inputs_[i].address_of(*position), expected_texts[i], *tag);
        // An input named in its own value's coordinates must be exactly that element.
        if (const auto& named = input_names[i][*position];
            named && (tag->value != named->value.value || tag->element != named->element ||
                      tag->iteration != named->value.iteration)) {
          return fail(inputs_[i].address_of(*position),
                      element_text(*values_, element_tag(*named, tag->width), sets_), *tag);
        }
        // The output names the element of the full-shaped operand.
        if (!produced || inputs_[i].view().count() == output_.view().count()) {
          produced = *tag;
          producer = i;
        }
      }
      Tag tag = *produced;
      tag.width = output_.view().width;
      if (!moves && out_value) {
        if (const auto& numbering = numberings[producer]) {
          const auto own = numbering->own(tag.element);
          if (!own)
            return fail(call_->output_address, "operand elements inside their values", std::nullopt,
                        element_text(*values_, tag, sets_));
          tag.element = *own;
        }
        tag.value = out_value->value;
        tag.iteration = out_value->iteration;
      }
      if (!place_output(tag, index, output_names[index]))
        return false;
      tags[index] = tag;
    }
    write_outputs(tags);
    return true;
  }

  // Where the output shard holds the run's value in the value's own coordinates, the output
  // position names the element; an element computed from another one must be that one.
  bool place_output(Tag& tag, std::size_t index, const std::optional<ElementName>& named) {
    if (!named)
      return true;
    const TensorShape* produced = values_->shape(tag.value);
    const TensorShape* placed = values_->shape(named->value.value);
    const bool comparable = produced != nullptr && placed != nullptr && *produced == *placed;
    if (comparable && tag.element != named->element)
      return fail(output_.address_of(index),
                  fmt::format("the output position of {}", element_text(*values_, tag, sets_)),
                  element_tag(*named, tag.width),
                  fmt::format("the position of {}",
                              element_text(*values_, element_tag(*named, tag.width), sets_)));
    tag.value = named->value.value;
    tag.iteration = named->value.iteration;
    tag.element = named->element;
    return true;
  }

  // How the graph operation's operand `index` numbers its elements, for a kernel of the
  // operation itself.
  [[nodiscard]] std::optional<ValueCatalog::Numbering> operand_numbering(std::size_t index) const {
    const auto& provenance = call_->run->provenance();
    const codegen::Operation* op =
        provenance.operation ? values_->operation(*provenance.operation) : nullptr;
    if (!provenance.reason.is<low::WorkReason::OperatorKernel>() || op == nullptr ||
        index >= op->inputs.size())
      return std::nullopt;
    return values_->numbering(op->inputs[index].index(), call_->iteration);
  }

  // The planned value operand `index` holds, where the planned step says it.
  [[nodiscard]] std::optional<mid::MidValueId> input_planned_value(std::size_t index) const {
    const auto& provenance = call_->run->provenance();
    const mid::MidOperation* step = planned_step();
    const Spec& spec = call_->run->kernel();
    if (spec.is<Spec::Rearrange>() || spec.is<Spec::Cast>() ||
        !provenance.reason.is<low::WorkReason::OperatorKernel>())
      return std::nullopt;
    if (step == nullptr || index >= step->inputs.size())
      return std::nullopt;
    return step->inputs[index];
  }

  // ----- attention

  [[nodiscard]] const codegen::Operation* attention_operation() const {
    const auto& operation = call_->run->provenance().operation;
    const codegen::Operation* op = operation ? values_->operation(*operation) : nullptr;
    return op != nullptr && op->kind.is<OperationKind::FlashAttention>() ? op : nullptr;
  }

  // The task an attention stage works for: the attention's scratch value, the head and query
  // rows of the task's result shard, and the stage's key block.
  struct AttentionTask {
    const codegen::Operation* op = nullptr;
    ValueAt scratch;
    uint32_t head = 0;
    uint32_t first_query_row = 0;
    uint32_t query_rows = 0;
    uint32_t block_start = 0;
    uint32_t block_rows = 0;
  };

  [[nodiscard]] std::optional<AttentionTask> attention_task() const {
    const codegen::Operation* op = attention_operation();
    if (op == nullptr || stage_ == nullptr || op->inputs.size() != 3 || op->results.empty())
      return std::nullopt;
    const auto scratch = values_->canonical(op->results[0].index(), call_->iteration);
    const low::LowShard* result = program_->find_shard(stage_->result);
    if (!scratch || result == nullptr || result->extents.extents.size() != 3)
      return std::nullopt;
    const ShardExtent& rows = result->extents.extents[1];
    const auto query_rows = rows.physical_length();
    const auto block_start = checked_mul(stage_->block, stage_->block_rows);
    if (!query_rows || !block_start)
      return std::nullopt;
    return AttentionTask{
        op,           *scratch,          result->extents.extents[0].start, rows.start, *query_rows,
        *block_start, stage_->block_rows};
  }

  // How a product of an attention stage reads a query, key or value operand: row j, column c
  // is the element (head, first_row + j, c) of the attention's input, for the rows that hold
  // elements (`rows_held`) and the input's columns. The columns past the input's are padding,
  // which the product sums with the other factor's padding: zeros. The rows past the elements
  // of a value (masked keys) are multiplied by weights of 0, and a query's rows past the query
  // make the result's padding rows, but a NaN or an infinity there would still spoil them: they
  // must be written, zeros or elements of the input (a key block's rows left by an earlier
  // block, say). A key's masked rows only make scores the softmax does not read.
  struct RowsRead {
    ValueId input;
    std::string_view role;
    uint32_t first_row = 0;
    uint32_t rows_held = 0;
    bool rows_past_read = true;
    // The rows and columns the product reads.
    uint32_t rows = 0;
    uint32_t columns = 0;
  };

  // The rows of `input` held from `first_row` within `rows`.
  [[nodiscard]] uint32_t rows_held(ValueId input, uint32_t first_row, uint32_t rows) const {
    const TensorShape* shape = values_->shape(input.index());
    if (shape == nullptr || shape->rank() != 3 || (*shape)[1] <= first_row)
      return 0;
    return std::min(rows, (*shape)[1] - first_row);
  }

  // Per run of the operand's tags, whether its first tag passes `accepts`: the elements a run
  // holds whole are the first one's kind, value and iteration, so that a position answered by
  // its slot needs no tag of its own.
  template <class Accepts>
  static std::vector<uint8_t> runs_where(const Operand& operand, Accepts&& accepts) {
    const std::vector<PlacedRun>& runs = operand.tags.runs();
    std::vector<uint8_t> accepted(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r)
      accepted[r] = accepts(runs[r].run.first) ? 1 : 0;
    return accepted;
  }

  // What position `index` of an operand holds: the element number where its run is one
  // `accepted` vouches for (the run's kind, value and iteration), else its tag.
  struct Position {
    bool vouched = false;
    Tag tag;
    uint32_t number = 0;
  };

  // The position, or the first wrong byte's address and tag when its element is torn or
  // undefined.
  static std::expected<Position, std::pair<uint32_t, std::optional<Tag>>> position(
      const Operand& operand, std::size_t index, const std::vector<uint8_t>& accepted) {
    if (const Operand::Slot* slot = operand.whole_slot(index);
        slot != nullptr && accepted[slot->run] != 0)
      return Position{true, Tag{}, slot->element};
    const auto found = operand.element_by_bytes(index);
    if (!found)
      return std::unexpected(found.error());
    return Position{false, *found, found->element};
  }

  // The number of rows and columns of an operand's view: one matrix, its leading axes holding
  // one point each.
  static std::optional<std::pair<uint32_t, uint32_t>> matrix_of(const PointBox& box) {
    if (box.dims.size() < 2)
      return std::nullopt;
    for (std::size_t axis = 0; axis + 2 < box.dims.size(); ++axis) {
      if (box.dims[axis] != 1)
        return std::nullopt;
    }
    return std::pair{box.dims[box.dims.size() - 2], box.dims.back()};
  }

  // How the rows `read` names name their first elements: row j's is `first`'s element plus j
  // strides. A row's elements are consecutive elements of the canonical value, and its rows
  // follow each other at one stride: a head split moves a row's columns together, and every
  // other name keeps the coordinates.
  struct RowNaming {
    ElementName first;
    uint32_t stride = 0;
  };

  [[nodiscard]] std::optional<RowNaming> row_naming(const RowsRead& read, uint32_t head) const {
    if (read.rows_held == 0)
      return RowNaming{};
    const auto name = [&](uint32_t row) {
      return values_->name(read.input.index(), call_->iteration,
                           std::array{head, read.first_row + row, 0U});
    };
    const auto first = name(0);
    const auto second = read.rows_held > 1 ? name(1) : first;
    if (!first || !second || second->value != first->value)
      return std::nullopt;
    return RowNaming{*first, second->element - first->element};
  }

  // Compares every position the product reads of a query, key or value operand with what
  // `read` says it holds.
  bool attention_operand(const Operand& operand, const AttentionTask& task, const RowsRead& read) {
    const TensorShape* shape = values_->shape(read.input.index());
    const auto input = values_->canonical(read.input.index(), call_->iteration);
    const auto matrix = matrix_of(operand.view().box);
    if (shape == nullptr || shape->rank() != 3 || !input || !matrix || matrix->first < read.rows ||
        matrix->second < read.columns)
      return fail(
          operand.address,
          fmt::format("a {} operand of {} rows and {} columns", read.role, read.rows, read.columns),
          std::nullopt, fmt::format("a view of ({})", fmt::join(operand.view().box.dims, ", ")));
    const uint32_t input_columns = (*shape)[2];
    const std::vector<uint8_t> of_input =
        runs_where(operand, [&](const Tag& tag) { return is_value(tag, *input); });
    const uint32_t rows = read.rows_past_read ? read.rows : std::min(read.rows, read.rows_held);
    const auto row_names = row_naming(read, task.head);
    if (!row_names)
      return fail(operand.address, fmt::format("named elements of the {}", read.role), std::nullopt,
                  "none");
    for (uint32_t row = 0; row < rows; ++row) {
      std::optional<ElementName> first;
      if (row < read.rows_held)
        first =
            ElementName{row_names->first.value, row_names->first.element + row * row_names->stride};
      for (uint32_t column = 0; column < read.columns; ++column) {
        const std::size_t index = std::size_t{row} * matrix->second + column;
        const auto held = position(operand, index, of_input);
        if (held && held->vouched && first && column < input_columns &&
            held->number == first->element + column)
          continue;
        const bool zero = held && !held->vouched && held->tag.kind == Tag::Kind::Zero;
        const bool element = held && (held->vouched || is_value(held->tag, *input));
        const bool named = first && column < input_columns;
        const bool padding = !named && column >= input_columns;
        if (named ? element && held->number == first->element + column
                  : (padding ? zero : zero || element))
          continue;
        // The expected content of the position, as the report says it.
        const std::string place =
            fmt::format("the {} at row {}, column {}", read.role, row, column);
        std::string expected;
        if (named)
          expected = fmt::format(
              "{} ({})",
              element_text(*values_, element_tag(ElementName{first->value, first->element + column},
                                                 operand.view().width)),
              place);
        else if (padding)
          expected = fmt::format("zero padding ({}, past its {} columns)", place, input_columns);
        else
          expected = "zero or " + expected_text(*input, fmt::format("{}, past its {} rows", place,
                                                                    read.rows_held));
        if (!held)
          return fail(held.error().first, expected, held.error().second);
        return fail(operand.address_of(index), expected,
                    held->vouched
                        ? element_tag(ElementName{*input, held->number}, operand.view().width)
                        : held->tag);
      }
    }
    return true;
  }

  // An operand a stage computed for the task: the scores, weights or weighted values of its
  // head, or zeros.
  bool scratch_operand(const Operand& operand, const AttentionTask& task) {
    const auto is_scratch = [&](const Tag& tag) {
      return tag.kind == Tag::Kind::Zero ||
             (tag.kind == Tag::Kind::Attention && tag.value == task.scratch.value &&
              tag.iteration == task.scratch.iteration && tag.element == task.head);
    };
    const std::vector<uint8_t> accepted = runs_where(operand, is_scratch);
    for (std::size_t index = 0; index < operand.view().count(); ++index) {
      const auto held = position(operand, index, accepted);
      if (held && (held->vouched || is_scratch(held->tag)))
        continue;
      const std::string what = fmt::format("the attention's scratch of head {}", task.head);
      if (!held)
        return fail(held.error().first, what, held.error().second);
      return fail(operand.address_of(index), what, held->tag);
    }
    return true;
  }

  // The scores: the task's query rows against the block's keys.
  bool attention_scores(const Spec::Gemm& gemm, const AttentionTask& task) {
    if (inputs_.size() != 2 || gemm.output_columns != task.block_rows)
      return fail(
          call_->output_address,
          fmt::format("a product of the query with the {} keys of a block", task.block_rows),
          std::nullopt, fmt::format("{} output columns", gemm.output_columns));
    const ValueId query = task.op->inputs[0];
    const ValueId key = task.op->inputs[1];
    return attention_operand(inputs_[0], task,
                             RowsRead{query, "query", task.first_query_row,
                                      rows_held(query, task.first_query_row, gemm.rows), true,
                                      gemm.rows, gemm.inner_block}) &&
           attention_operand(inputs_[1], task,
                             RowsRead{key, "key", task.block_start,
                                      rows_held(key, task.block_start, task.block_rows), false,
                                      task.block_rows, gemm.inner_block});
  }

  // The softmax of the scores over the block's keys that exist.
  bool attention_softmax(const Spec::AttentionSoftmax& softmax, const AttentionTask& task) {
    const uint32_t keys = rows_held(task.op->inputs[1], task.block_start, task.block_rows);
    if (inputs_.size() != 1 || softmax.key_columns != keys ||
        softmax.padded_key_columns != task.block_rows)
      return fail(call_->output_address,
                  fmt::format("a softmax over {} keys of a block of {}", keys, task.block_rows),
                  std::nullopt,
                  fmt::format("{} of {}", softmax.key_columns, softmax.padded_key_columns));
    return scratch_operand(inputs_[0], task);
  }

  // The weighted values: the weights times the block's values.
  bool attention_weighted_values(const Spec::Gemm& gemm, const AttentionTask& task) {
    if (inputs_.size() != 2 || gemm.inner_block != task.block_rows)
      return fail(
          call_->output_address,
          fmt::format("a product of the weights with the {} values of a block", task.block_rows),
          std::nullopt, fmt::format("an inner block of {}", gemm.inner_block));
    const ValueId value = task.op->inputs[2];
    return scratch_operand(inputs_[0], task) &&
           attention_operand(inputs_[1], task,
                             RowsRead{value, "value", task.block_start,
                                      rows_held(value, task.block_start, task.block_rows), true,
                                      task.block_rows, gemm.output_columns});
  }

  // Checks the operands of the stage, then tags its output: the task's scratch, or the result
  // itself where the last merge completes it.
  bool attention() {
    const auto task = attention_task();
    if (!task)
      return fail(call_->output_address, "an attention stage of a task that a merge completes",
                  std::nullopt);
    const Spec& spec = call_->run->kernel();
    bool ok = false;
    switch (stage_->kind) {
      case AttentionStage::Kind::Scores:
        ok = spec.is<Spec::Gemm>() && attention_scores(*spec.get_if<Spec::Gemm>(), *task);
        break;
      case AttentionStage::Kind::Softmax:
        ok = attention_softmax(*spec.get_if<Spec::AttentionSoftmax>(), *task);
        break;
      case AttentionStage::Kind::WeightedValues:
        ok = spec.is<Spec::Gemm>() && attention_weighted_values(*spec.get_if<Spec::Gemm>(), *task);
        break;
      case AttentionStage::Kind::Merge:
        ok = inputs_.size() == 2 && scratch_operand(inputs_[0], *task) &&
             scratch_operand(inputs_[1], *task);
        break;
    }
    if (!ok)
      return false;
    const auto* merge = spec.get_if<Spec::AttentionMerge>();
    const std::span<Tag> tags = output_tags();
    std::vector<std::optional<ElementName>> names(tags.size());
    if (merge != nullptr && merge->final_block)
      names = names_in_place(output_, call_->run->provenance().value);
    for (std::size_t index = 0; index < tags.size(); ++index) {
      if (const auto& named = names[index]) {
        tags[index] = element_tag(*named, output_.view().width);
      } else {
        tags[index] = Tag{.kind = Tag::Kind::Attention,
                          .width = output_.view().width,
                          .iteration = task->scratch.iteration,
                          .value = task->scratch.value,
                          .element = task->head};
      }
    }
    write_outputs(tags);
    return true;
  }

  TaggedMemory* memory_;
  const low::LowProgram* program_;
  const ValueCatalog* values_;
  InnerSets* sets_;
  ViewTable* views_;
  // The attention stage the call is, if any.
  const AttentionStage* stage_;
  const KernelCall* call_;
  MismatchLog* log_;
  KernelBuffers* buffers_;
  std::vector<Operand> inputs_;
  Operand output_;
  // A matrix product's operands with their padding, where they have some.
  std::vector<std::optional<Operand>> padded_inputs_;
  std::optional<Operand> padded_output_;
};

}  // namespace

void execute_kernel(TaggedMemory& memory, const low::LowProgram& program,
                    const ValueCatalog& values, InnerSets& sets, ViewTable& views,
                    const AttentionStages& stages, const KernelCall& call, MismatchLog& log) {
  KernelBuffers buffers;
  execute_kernel(memory, program, values, sets, views, stages, call, log, buffers);
}

void execute_kernel(TaggedMemory& memory, const low::LowProgram& program,
                    const ValueCatalog& values, InnerSets& sets, ViewTable& views,
                    const AttentionStages& stages, const KernelCall& call, MismatchLog& log,
                    KernelBuffers& buffers) {
  KernelRunner(memory, program, values, sets, views, stages, call, log, buffers).run();
}

}  // namespace vyx::execute

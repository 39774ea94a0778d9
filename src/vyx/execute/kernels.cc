#include "vyx/execute/kernels.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vyx/codegen/storage.h"

namespace vyx::execute {

using namespace vyx::codegen;

namespace {

using Spec = kernel::TileKernelSpec;

// The logical elements of one operand view: their coordinates in the shard's tensor space and
// their byte offsets from the view's first byte, row-major over the view's logical extents.
struct ViewElements {
  uint8_t width = 0;
  std::vector<uint32_t> starts;
  std::vector<uint32_t> dims;
  std::vector<uint32_t> offsets;
  // Bytes from the view's first byte to its last, padding included.
  uint32_t span = 0;
  const low::LowShard* shard = nullptr;

  [[nodiscard]] std::size_t count() const { return offsets.size(); }
  [[nodiscard]] std::vector<uint32_t> coordinates(std::size_t index) const {
    std::vector<uint32_t> point = row_major_coordinates(dims, static_cast<uint32_t>(index));
    for (std::size_t axis = 0; axis < point.size(); ++axis)
      point[axis] += starts[axis];
    return point;
  }
};

std::optional<ViewElements> view_elements(const low::LowProgram& program,
                                          const low::ShardView& view) {
  const low::LowShard* shard = program.find_shard(view.shard);
  if (shard == nullptr)
    return std::nullopt;
  const auto spans = view_byte_spans(*shard, view);
  if (!spans || spans->empty())
    return std::nullopt;
  ViewElements elements;
  elements.shard = shard;
  const Precision& precision = shard->tensor_type.format.precision;
  elements.width = static_cast<uint8_t>(precision.bytes());
  const uint32_t start = spans->front().offset;
  elements.span = spans->back().offset + spans->back().bytes - start;
  for (std::size_t axis = 0; axis < view.extents.extents.size(); ++axis) {
    const ShardExtent& extent = view.extents.extents[axis];
    if (extent.axis != axis || extent.logical_end < extent.start)
      return std::nullopt;
    elements.starts.push_back(extent.start);
    elements.dims.push_back(extent.logical_end - extent.start);
  }
  uint64_t count = 1;
  for (const uint32_t dim : elements.dims)
    count *= dim;
  const StorageOffsets offsets(shard->tensor_type.format.layout.order, precision, shard->extents);
  elements.offsets.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const auto offset = offsets.byte_offset(elements.coordinates(i));
    if (!offset || *offset < start)
      return std::nullopt;
    elements.offsets.push_back(*offset - start);
  }
  return elements;
}

// The tags of one operand's bytes as the call finds them.
struct Operand {
  ViewElements view;
  uint32_t address = 0;
  std::vector<std::optional<Tag>> bytes;

  // The whole element `index` (its byte-0 tag), or the first wrong byte's address and tag.
  [[nodiscard]] std::expected<Tag, std::pair<uint32_t, std::optional<Tag>>> element(
      std::size_t index) const {
    const uint32_t offset = view.offsets[index];
    const std::optional<Tag>& first = bytes[offset];
    if (!first || first->byte != 0 || (first->kind != Tag::Kind::Zero && first->width != view.width))
      return std::unexpected(std::pair{address + offset, first});
    for (uint32_t b = 1; b < view.width; ++b) {
      const std::optional<Tag>& next = bytes[offset + b];
      Tag expected = first->kind == Tag::Kind::Zero ? *first : *first;
      if (first->kind != Tag::Kind::Zero)
        expected.byte = static_cast<uint8_t>(b);
      if (next != expected)
        return std::unexpected(std::pair{address + offset + b, next});
    }
    return *first;
  }
  [[nodiscard]] uint32_t address_of(std::size_t index) const {
    return address + view.offsets[index];
  }
};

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

std::string element_text(const ValueCatalog& values, const Tag& tag) {
  std::string text = tag_text(tag);
  if (tag.kind != Tag::Kind::Element)
    return text;
  if (const TensorShape* shape = values.shape(tag.value))
    text += fmt::format(" at ({})", fmt::join(row_major_coordinates(shape->dims(), tag.element), ", "));
  return text;
}

class KernelRunner {
 public:
  KernelRunner(TaggedMemory& memory, const low::LowProgram& program, const ValueCatalog& values,
               const KernelCall& call, MismatchLog& log)
      : memory_(&memory), program_(&program), values_(&values), call_(&call), log_(&log) {}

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
      memory_->clear(call_->output_address, output_.view.span);
  }

 private:
  // Reads every operand; a view the executor cannot map is reported.
  bool load() {
    const low::KernelRun& run = *call_->run;
    if (run.inputs.size() != call_->input_addresses.size())
      return fail(call_->output_address,
                  fmt::format("{} input addresses", run.inputs.size()),
                  std::nullopt, fmt::format("{}", call_->input_addresses.size()));
    for (std::size_t i = 0; i < run.inputs.size(); ++i) {
      if (run.inputs[i].views.size() != 1)
        return fail(call_->input_addresses[i], "one view per operand", std::nullopt);
      auto view = view_elements(*program_, run.inputs[i].views.front());
      if (!view)
        return fail(call_->input_addresses[i], "an operand view in its shard", std::nullopt);
      inputs_.push_back(read(std::move(*view), call_->input_addresses[i]));
    }
    auto view = view_elements(*program_, run.output);
    if (!view)
      return fail(call_->output_address, "an output view in its shard", std::nullopt);
    output_ = read(std::move(*view), call_->output_address);
    return true;
  }

  Operand read(ViewElements view, uint32_t address) const {
    Operand operand{std::move(view), address, {}};
    operand.bytes = memory_->bytes(address, operand.view.span);
    return operand;
  }

  bool fail(uint32_t address, std::string expected, const std::optional<Tag>& found,
            std::optional<std::string> found_text = std::nullopt) {
    log_->add(Mismatch{call_->tile, address, call_->where, std::move(expected),
                       found_text ? *found_text
                                  : (found ? element_text(*values_, *found) : "undefined")});
    return false;
  }

  // The element of `operand` at `index`, reporting a torn or undefined element.
  std::optional<Tag> element(const Operand& operand, std::size_t index, const std::string& what) {
    auto tag = operand.element(index);
    if (!tag) {
      fail(tag.error().first, what, tag.error().second);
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
    const codegen::Operation* op = provenance.operation ? values_->operation(*provenance.operation)
                                                        : nullptr;
    if (op == nullptr || index >= op->inputs.size())
      return std::nullopt;
    return values_->canonical(op->inputs[index].index(), call_->iteration);
  }

  [[nodiscard]] std::optional<ValueAt> output_value() const {
    const auto& value = call_->run->provenance().value;
    return value ? planned_value(*value) : std::nullopt;
  }

  // The element name of position `index` of `operand` when its shard holds `value`'s elements
  // in the value's own coordinates, else none.
  [[nodiscard]] std::optional<ElementName> name_in_place(const Operand& operand,
                                                         std::size_t index,
                                                         std::optional<mid::MidValueId> planned) const {
    if (!planned)
      return std::nullopt;
    const auto origin = values_->origin(*planned);
    const TensorShape* shape = origin ? values_->shape(*origin) : nullptr;
    if (shape == nullptr || !(operand.view.shard->tensor_type.shape == *shape))
      return std::nullopt;
    return values_->name(*origin, call_->iteration, operand.view.coordinates(index));
  }

  bool fill_zero() {
    memory_->write(call_->output_address,
                   Run{.length = output_.view.span, .first = Tag{.kind = Tag::Kind::Zero}, .stride = 1});
    return true;
  }

  void write_outputs(const std::vector<Tag>& tags) {
    memory_->clear(call_->output_address, output_.view.span);
    RunWriter writer(*memory_);
    for (std::size_t i = 0; i < tags.size(); ++i)
      writer.element(output_.address_of(i), tags[i]);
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

  bool matrix_product(const Spec::Gemm& gemm) {
    if (inputs_.size() != 2)
      return fail(call_->output_address, "two operands of a matrix product", std::nullopt);
    const Operand& left = inputs_[0];
    const Operand& right = inputs_[1];
    const uint32_t inner = left.view.dims.empty() ? 0 : left.view.dims.back();
    const uint32_t columns = output_.view.dims.empty() ? 0 : output_.view.dims.back();
    if (inner == 0 || columns == 0 || left.view.count() % inner != 0 ||
        right.view.count() != uint64_t{inner} * columns ||
        output_.view.count() != left.view.count() / inner * columns)
      return fail(call_->output_address, "operand views of one matrix product", std::nullopt);
    const std::size_t rows = left.view.count() / inner;
    const auto left_value = expected_input(0);
    const auto right_value = expected_input(1);
    const auto out_value = output_value();
    const TensorShape* left_shape = left_value ? values_->shape(left_value->value) : nullptr;
    const TensorShape* right_shape = right_value ? values_->shape(right_value->value) : nullptr;
    const TensorShape* out_shape = out_value ? values_->shape(out_value->value) : nullptr;
    if (left_shape == nullptr || right_shape == nullptr || out_shape == nullptr ||
        right_shape->rank() != 2 || left_shape->rank() != out_shape->rank())
      return fail(call_->output_address, "a matrix product of known values", std::nullopt);

    // The inner index of every position of the left operand's first row; every row and the
    // right operand must agree with it.
    std::vector<uint32_t> inner_index(inner);
    std::vector<std::vector<uint32_t>> row_prefix(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      for (uint32_t k = 0; k < inner; ++k) {
        const std::size_t index = r * inner + k;
        const auto tag = element(left, index, expected_text(left_value, "left operand"));
        if (!tag)
          return false;
        if (!is_value(*tag, left_value))
          return fail(left.address_of(index), expected_text(left_value, "left operand"), *tag);
        auto point = row_major_coordinates(left_shape->dims(), tag->element);
        const uint32_t k_index = point.back();
        point.pop_back();
        if (k == 0)
          row_prefix[r] = point;
        const bool inner_agrees = r == 0 ? (k == 0 || k_index == inner_index[0] + k)
                                         : k_index == inner_index[k];
        if (point != row_prefix[r] || !inner_agrees)
          return fail(left.address_of(index),
                      fmt::format("the left operand's row {} at inner position {}", r, k), *tag);
        if (r == 0)
          inner_index[k] = k_index;
      }
    }
    std::vector<uint32_t> column_index(columns);
    for (uint32_t k = 0; k < inner; ++k) {
      for (uint32_t c = 0; c < columns; ++c) {
        const std::size_t index = std::size_t{k} * columns + c;
        const auto tag = element(right, index, expected_text(right_value, "right operand"));
        if (!tag)
          return false;
        if (!is_value(*tag, right_value))
          return fail(right.address_of(index), expected_text(right_value, "right operand"), *tag);
        const auto point = row_major_coordinates(right_shape->dims(), tag->element);
        if (k == 0)
          column_index[c] = point[1];
        if (point[0] != inner_index[k] || point[1] != column_index[c])
          return fail(right.address_of(index),
                      fmt::format("the right operand at inner index {} of column position {}",
                                  inner_index[k], c),
                      *tag);
      }
    }
    const uint32_t full = (*left_shape)[left_shape->rank() - 1];
    const auto slots = inner_slots(inner_index[0], inner_index[0] + inner, full);
    if (!slots)
      return fail(left.address_of(0),
                  "an inner range on whole slots of the executor's partial sums",
                  std::nullopt,
                  fmt::format("inner [{}, {}) of {}", inner_index[0], inner_index[0] + inner, full));
    std::vector<Tag> tags(output_.view.count());
    const auto width = output_.view.width;
    for (std::size_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < columns; ++c) {
        std::vector<uint32_t> point = row_prefix[r];
        point.push_back(column_index[c]);
        const auto element_index = row_major_index(out_shape->dims(), point);
        if (!element_index)
          return fail(output_.address_of(r * columns + c), "an output element inside the product",
                      std::nullopt);
        Tag tag = element_tag(ElementName{*out_value, *element_index}, width);
        tag.inner_shift = slots->first;
        tag.inner = slots->second;
        const std::size_t index = r * columns + c;
        if (gemm.mode == GemmKernelMode::Accumulate && !accumulate(tag, index))
          return false;
        finish(tag, full);
        tags[index] = tag;
      }
    }
    write_outputs(tags);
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
                              element_text(*values_, tag)),
                  found ? std::optional(*found) : found.error().second);
    tag = sum;
    return true;
  }

  // Joins the partial `other` into `sum`: the same element with none of the same inner slots.
  static bool combine(Tag& sum, Tag other) {
    if (other.kind != Tag::Kind::Element || !other.partial() || sum.value != other.value ||
        sum.element != other.element || sum.iteration != other.iteration ||
        sum.inner_shift != other.inner_shift || (sum.inner & other.inner) != 0)
      return false;
    sum.inner |= other.inner;
    return true;
  }

  // The slots of inner range [begin, end) of an axis of `full` indices: the smallest slot size
  // (a power of two) that fits the axis in 64 slots. None for a range off the slot grid.
  static std::optional<std::pair<uint8_t, uint64_t>> inner_slots(uint32_t begin, uint32_t end,
                                                                 uint32_t full) {
    uint8_t shift = 0;
    while ((uint64_t{full} + (uint64_t{1} << shift) - 1) >> shift > 64)
      ++shift;
    const uint64_t slot = uint64_t{1} << shift;
    if (begin % slot != 0 || (end % slot != 0 && end != full) || end > full || begin >= end)
      return std::nullopt;
    const uint64_t first = begin >> shift;
    const uint64_t last = (end + slot - 1) >> shift;
    const uint64_t mask = (last - first == 64 ? ~uint64_t{0} : ((uint64_t{1} << (last - first)) - 1))
                          << first;
    return std::pair{shift, mask};
  }

  // A partial over the whole inner axis is the finished element.
  static void finish(Tag& tag, uint32_t full) {
    const auto all = inner_slots(0, full, full);
    if (all && tag.inner_shift == all->first && tag.inner == all->second) {
      tag.inner = 0;
      tag.inner_shift = 0;
    }
  }

  // ----- reductions

  bool reduction_sum(const Spec::ReductionSum& reduction) {
    const std::size_t n = output_.view.count();
    const uint32_t partials = reduction.partials;
    if (inputs_.size() != 2 || partials < 2 || inputs_[0].view.count() != n ||
        inputs_[1].view.count() != n * (partials - 1))
      return fail(call_->output_address, "a reduction's partials in its operand views",
                  std::nullopt);
    std::vector<Tag> tags(n);
    for (std::size_t j = 0; j < n; ++j) {
      auto sum = element(inputs_[0], j, "a partial product");
      if (!sum)
        return false;
      if (sum->kind != Tag::Kind::Element || !sum->partial())
        return fail(inputs_[0].address_of(j), "a partial product", *sum);
      for (uint32_t p = 0; p + 1 < partials; ++p) {
        const std::size_t index = p * n + j;
        const auto next = element(inputs_[1], index, "a partial product");
        if (!next)
          return false;
        if (!combine(*sum, *next))
          return fail(inputs_[1].address_of(index),
                      fmt::format("another partial of {}", element_text(*values_, *sum)),
                      *next);
      }
      sum->width = output_.view.width;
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
  static std::optional<std::size_t> source_position(const Operand& operand,
                                                    const Operand& output, std::size_t index) {
    if (operand.view.count() == output.view.count())
      return index;
    const auto point = row_major_coordinates(output.view.dims, static_cast<uint32_t>(index));
    const std::size_t rank = operand.view.dims.size();
    if (rank > point.size())
      return std::nullopt;
    std::vector<uint32_t> mapped(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
      const uint32_t coordinate = point[point.size() - rank + axis];
      mapped[axis] = operand.view.dims[axis] == 1 ? 0 : coordinate;
    }
    return row_major_index(operand.view.dims, mapped);
  }

  bool point_wise() {
    const Spec& spec = call_->run->kernel();
    const bool moves = spec.is<Spec::Cast>() || spec.is<Spec::Rearrange>();
    const auto out_value = output_value();
    std::vector<Tag> tags(output_.view.count());
    for (std::size_t index = 0; index < tags.size(); ++index) {
      std::optional<Tag> produced;
      for (std::size_t i = 0; i < inputs_.size(); ++i) {
        const auto position = source_position(inputs_[i], output_, index);
        if (!position)
          return fail(call_->output_address, "operand views that broadcast to the output",
                      std::nullopt);
        const auto expected_value = expected_input(i);
        const auto tag = element(inputs_[i], *position, expected_text(expected_value, "operand"));
        if (!tag)
          return false;
        if (!moves && !is_value(*tag, expected_value))
          return fail(inputs_[i].address_of(*position), expected_text(expected_value, "operand"),
                      *tag);
        if (moves && (tag->kind != Tag::Kind::Element ||
                      (expected_value && (tag->value != expected_value->value ||
                                          tag->iteration != expected_value->iteration))))
          return fail(inputs_[i].address_of(*position), expected_text(expected_value, "operand"),
                      *tag);
        // An input named in its own value's coordinates must be exactly that element.
        if (const auto named = name_in_place(inputs_[i], *position, input_planned_value(i));
            named && (tag->value != named->value.value || tag->element != named->element ||
                      tag->iteration != named->value.iteration)) {
          return fail(inputs_[i].address_of(*position),
                      element_text(*values_, element_tag(*named, tag->width)), *tag);
        }
        // The output names the element of the full-shaped operand.
        if (!produced || inputs_[i].view.count() == output_.view.count())
          produced = *tag;
      }
      Tag tag = *produced;
      tag.width = output_.view.width;
      if (!moves && out_value) {
        tag.value = out_value->value;
        tag.iteration = out_value->iteration;
      }
      if (!place_output(tag, index))
        return false;
      tags[index] = tag;
    }
    write_outputs(tags);
    return true;
  }

  // Where the output shard holds the run's value in the value's own coordinates, the output
  // position names the element; an element computed from another one must be that one.
  bool place_output(Tag& tag, std::size_t index) {
    const auto named = name_in_place(output_, index, call_->run->provenance().value);
    if (!named)
      return true;
    const TensorShape* produced = values_->shape(tag.value);
    const TensorShape* placed = values_->shape(named->value.value);
    const bool comparable = produced != nullptr && placed != nullptr && *produced == *placed;
    if (comparable && tag.element != named->element)
      return fail(output_.address_of(index),
                  fmt::format("the output position of {}", element_text(*values_, tag)),
                  element_tag(*named, tag.width),
                  fmt::format("the position of {}",
                              element_text(*values_, element_tag(*named, tag.width))));
    tag.value = named->value.value;
    tag.iteration = named->value.iteration;
    tag.element = named->element;
    return true;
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

  // The head a query, key or value element belongs to.
  [[nodiscard]] std::optional<uint32_t> head_of(const codegen::Operation& op, const Tag& tag) const {
    for (const ValueId input : op.inputs) {
      const auto canonical = values_->canonical(input.index(), call_->iteration);
      if (!canonical || canonical->value != tag.value || canonical->iteration != tag.iteration)
        continue;
      const TensorShape* shape = values_->shape(tag.value);
      if (shape == nullptr)
        return std::nullopt;
      const auto point = row_major_coordinates(shape->dims(), tag.element);
      if (const auto split = values_->head_split(input.index()); split && point.size() == 3)
        return point[0] * split->first + point[2] / split->second;
      return point.empty() ? std::nullopt : std::optional(point[0]);
    }
    return std::nullopt;
  }

  bool attention() {
    const codegen::Operation& op = *attention_operation();
    const auto out_value = values_->canonical(op.results[0].index(), call_->iteration);
    std::optional<uint32_t> head;
    for (const Operand& operand : inputs_) {
      for (std::size_t index = 0; index < operand.view.count(); ++index) {
        const auto tag = element(operand, index, "a query, key or value element");
        if (!tag)
          return false;
        if (tag->kind == Tag::Kind::Zero)
          continue;
        std::optional<uint32_t> tag_head;
        if (tag->kind == Tag::Kind::Attention && out_value && tag->value == out_value->value &&
            tag->iteration == out_value->iteration)
          tag_head = tag->element;
        else if (tag->kind == Tag::Kind::Element && !tag->partial())
          tag_head = head_of(op, *tag);
        if (!tag_head || (head && *head != *tag_head))
          return fail(operand.address_of(index),
                      head ? fmt::format("a query, key or value element of head {}", *head)
                           : std::string("a query, key or value element"),
                      *tag);
        head = tag_head;
      }
    }
    const auto* merge = call_->run->kernel().get_if<Spec::AttentionMerge>();
    std::vector<Tag> tags(output_.view.count());
    for (std::size_t index = 0; index < tags.size(); ++index) {
      std::optional<ElementName> named;
      if (merge != nullptr && merge->final_block)
        named = name_in_place(output_, index, call_->run->provenance().value);
      if (named) {
        tags[index] = element_tag(*named, output_.view.width);
      } else {
        tags[index] = Tag{.kind = Tag::Kind::Attention,
                          .width = output_.view.width,
                          .iteration = out_value ? out_value->iteration : uint16_t{0},
                          .value = out_value ? out_value->value : 0,
                          .element = head.value_or(0)};
      }
    }
    write_outputs(tags);
    return true;
  }

  TaggedMemory* memory_;
  const low::LowProgram* program_;
  const ValueCatalog* values_;
  const KernelCall* call_;
  MismatchLog* log_;
  std::vector<Operand> inputs_;
  Operand output_;
};

}  // namespace

void execute_kernel(TaggedMemory& memory, const low::LowProgram& program,
                    const ValueCatalog& values, const KernelCall& call, MismatchLog& log) {
  KernelRunner(memory, program, values, call, log).run();
}

}  // namespace vyx::execute

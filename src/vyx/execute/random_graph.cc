#include "vyx/execute/random_graph.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/support/debug_text.h"

namespace vyx::execute {
// A named namespace: library sources are compiled in batches, where file-local names of
// neighbouring files would meet.
namespace random_graph_drawing {
namespace {

using namespace vyx::codegen;

using Shape = std::vector<uint32_t>;

template <class T>
T one_of(Rng& random, std::initializer_list<T> choices) {
  return *(choices.begin() + random.index(choices.size()));
}

// True one time in `n`.
bool one_in(Rng& random, std::size_t n) { return random.index(n) == 0; }

// The builder's refusal of a drawn call, which ends the graph.
struct BuilderRefusal {
  std::string error;
};

template <class T>
T must(Result<T, GraphError> result) {
  if (!result)
    throw BuilderRefusal{debug_text(result.error())};
  return *std::move(result);
}

uint64_t element_count(const Shape& shape) {
  uint64_t elements = 1;
  for (const uint32_t extent : shape)
    elements *= extent;
  return elements;
}

std::string shape_text(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Where a value of the pool comes from.
enum class Origin : uint8_t { Host, Parameter, Result, Heads, Loop, Attention };

struct PoolValue {
  ValueId id;
  Shape shape;
  std::string name;
  Origin origin = Origin::Result;
  // F8E4M3 values are only copied: split into heads, carried or iterated by loops that copy.
  bool f8 = false;
  // Read by a later operation.
  bool read = false;
  // The independent piece of the graph the value belongs to: values of other pieces are not read.
  uint32_t piece = 0;
};

struct PoolSequence {
  ValueSequenceId id;
  Shape element;
  uint32_t length = 0;
  std::string name;
  bool f8 = false;
  uint32_t piece = 0;
};

// How a loop body reads one operand of a product: an iterated element, an invariant or a
// carried value (c · c).
struct Factor {
  enum class Source : uint8_t { Iterated, Invariant, Carried };
  Source source = Source::Iterated;
  std::size_t index = 0;
  // The factor is the product's left operand, the running value its right one.
  bool left = false;
};

// What the body does with one carried value: products with factors in order, or, with no
// factors, the value (or another carried value of its shape) unchanged.
struct CarriedPlan {
  std::vector<Factor> factors;
  std::size_t yields_carried = 0;
};

// Extents of the user's space: tiny, odd and round ones.
constexpr std::array<uint32_t, 13> kExtents = {1, 2, 3, 8, 15, 16, 24, 32, 48, 64, 96, 100, 128};
// The widths of models: round, odd and prime extents up to 1024.
constexpr std::array<uint32_t, 7> kLargeExtents = {129, 255, 257, 509, 768, 1000, 1024};
// Sizes of the graphs real models make: hidden widths, round ones, odd multiples of 64 and
// a few that no power of two past 4 divides; the rows (tokens) of their activations; the extents
// of their products, up to 8192.
constexpr std::array<uint32_t, 12> kModelWidths = {768,  1024, 1280, 2048, 3072, 4096,
                                                   832,  1088, 1600, 2112, 1000, 1537};
constexpr std::array<uint32_t, 10> kModelRows = {128,  256, 384, 512, 1024,
                                                 2048, 129, 200, 640, 1000};
constexpr std::array<uint32_t, 13> kModelExtents = {1,    8,    64,   128,  384,  768, 1000,
                                                    1024, 1537, 2048, 3072, 4096, 8192};
// A graph past the limit's multiplications, which ends it.
struct TooHeavy {};

// Heads of a model's attention over `hidden` channels: of 64 or 128 channels each where that
// divides, else the fewest of at most 128 channels.
uint32_t model_heads(uint32_t hidden, uint32_t preferred_width) {
  if (hidden % preferred_width == 0)
    return hidden / preferred_width;
  uint32_t heads = 1;
  while (hidden % heads != 0 || hidden / heads > 128)
    ++heads;
  return heads;
}

class Drawing {
 public:
  Drawing(Rng& random, RandomGraph& made, uint16_t tiles, const RandomGraphLimits& limits)
      : random_(random),
        made_(made),
        graph_(made.graph),
        tiles_(tiles),
        max_tiles_(limits.max_tiles),
        most_multiplications_(limits.most_multiplications),
        model_sizes_(limits.model_sizes) {}

  void draw_operations();
  void draw_piece();
  void draw_narrow_piece();
  void choose_outputs();
  void configure();
  uint64_t multiplications() const { return multiplications_; }

 private:
  // --- values
  std::size_t new_input(Shape shape, bool parameter, bool f8 = false);
  std::size_t new_input(Shape shape) { return new_input(std::move(shape), !one_in(random_, 4)); }
  std::size_t add_value(ValueId id, Shape shape, Origin origin, const std::string& text,
                        bool f8 = false);
  PoolValue& at(std::size_t index) { return pool_[index]; }
  bool readable(const PoolValue& value) const {
    return value.origin != Origin::Attention && !value.f8 && value.piece == piece_;
  }
  std::vector<std::size_t> readable_values() const;
  std::optional<std::size_t> any_readable();
  uint32_t extent();
  bool large_extent_now();
  uint32_t step_count();
  uint32_t loop_iterations();
  uint32_t small_extent() { return one_of<uint32_t>(random_, {1, 2, 3, 8, 15, 16, 32, 48, 64}); }
  // Counts a product's multiplications, times each 64 tiles past the first: the executor's time
  // for a product grows with the tiles that share it.
  void count_multiplications(uint64_t more) {
    multiplications_ += more * std::max<uint64_t>(1, tiles_ / 64);
    if (multiplications_ > most_multiplications_)
      throw TooHeavy{};
  }
  std::string fresh(const char* stem) { return fmt::format("{}{}", stem, names_++); }
  void say(const std::string& text) { made_.description += text + "; "; }

  // --- operations
  std::size_t product(std::size_t left, std::size_t right, GemmOptions options = {});
  void draw_add();
  std::size_t gelu(std::size_t value);
  std::size_t split(std::size_t value, uint32_t heads);
  void draw_product();
  void draw_chain(bool long_chain);
  void draw_gelu();
  void draw_split();
  void draw_attention();
  void draw_batched_product();
  // A loop's first start and first result.
  struct DrawnLoop {
    std::size_t start = 0;
    std::size_t result = 0;
    uint32_t iterations = 0;
  };
  DrawnLoop draw_loop(std::optional<std::size_t> start, std::optional<uint32_t> iterations);
  void draw_f8();
  std::size_t fitted_right(const Shape& left);
  std::size_t fitted_left(const Shape& right);
  std::size_t attention_operand(uint32_t batch, uint32_t heads, uint32_t rows, uint32_t width,
                                std::optional<std::size_t> source);
  std::optional<std::size_t> square_value(uint32_t side);
  std::size_t sequence_for(const Shape& element, uint32_t count, bool f8);
  std::size_t loop_start();
  void draw_loops();
  std::size_t attend(std::size_t query, std::size_t key, std::size_t value,
                     const AttentionOptions& options, const std::string& said);

  // --- inputs fixed in narrow columns or rows over hundreds of tiles
  std::pair<Layout, std::string> narrow_layout(const Shape& shape, bool columns,
                                               uint16_t most_tiles);
  std::size_t narrow_input(Shape shape, bool columns, uint16_t most_tiles);
  void draw_narrow();

  // --- model sizes
  void draw_model_piece();
  std::size_t model_input(Shape shape);
  void draw_block();
  void draw_wide_chain();
  void draw_model_loop();

  // --- configuration
  std::pair<Layout, std::string> random_layout(const Shape& shape);
  uint16_t partitions(uint16_t at_most);
  uint32_t linear_grain(const Shape& shape);
  std::pair<Layout, std::string> retained_order_linear_layout(const Shape& shape, uint16_t tiles,
                                                              uint16_t inner);
  void fix_inputs(bool f16_only);
  std::string draw_road_options();

  Rng& random_;
  RandomGraph& made_;
  ComputeGraph& graph_;
  uint16_t tiles_;
  // The most tiles the board may execute on.
  uint16_t max_tiles_;
  uint64_t most_multiplications_;
  bool model_sizes_;
  // The piece being drawn: its operations read only its own values.
  uint32_t piece_ = 0;
  std::vector<PoolValue> pool_;
  std::vector<PoolSequence> sequences_;
  std::vector<ValueId> outputs_;
  std::map<ValueId, TensorFormat> fixed_;
  // Host inputs drawn in narrow columns or rows, with their layouts as said.
  std::map<ValueId, std::pair<Layout, std::string>> narrow_;
  std::set<ValueId> f8_automatic_;
  uint32_t names_ = 0;
  // The multiplications of the products drawn so far, a loop's times its iterations.
  uint64_t multiplications_ = 0;
};

std::size_t Drawing::add_value(ValueId id, Shape shape, Origin origin, const std::string& text,
                               bool f8) {
  const std::string name = fmt::format("v{}", id.index());
  say(fmt::format("{} = {} {}", name, text, shape_text(shape)));
  pool_.push_back(PoolValue{id, std::move(shape), name, origin, f8, false, piece_});
  return pool_.size() - 1;
}

std::size_t Drawing::new_input(Shape shape, bool parameter, bool f8) {
  // Now and then a host input with an empty axis, which the builder refuses.
  if (!parameter && one_in(random_, 64))
    shape.front() = 0;
  const std::string name = fresh(parameter ? "w" : "x");
  const ValueId id = parameter ? must(graph_.parameter(name, shape))
                               : must(graph_.host_input(name, shape));
  return add_value(id, std::move(shape), parameter ? Origin::Parameter : Origin::Host,
                   fmt::format("{} {}{}", parameter ? "parameter" : "input", name,
                               f8 ? " F8E4M3" : ""),
                   f8);
}

std::vector<std::size_t> Drawing::readable_values() const {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    if (readable(pool_[i]))
      found.push_back(i);
  }
  return found;
}

std::optional<std::size_t> Drawing::any_readable() {
  const std::vector<std::size_t> found = readable_values();
  if (found.empty())
    return std::nullopt;
  return found[random_.index(found.size())];
}

// An extent: half the time one the pool's values already have, so that new inputs fit them.
uint32_t Drawing::extent() {
  if (!pool_.empty() && random_.boolean()) {
    const Shape& shape = pool_[random_.index(pool_.size())].shape;
    return shape[random_.index(shape.size())];
  }
  if (model_sizes_)
    return kModelExtents[random_.index(kModelExtents.size())];
  if (large_extent_now())
    return kLargeExtents[random_.index(kLargeExtents.size())];
  // Graphs on many tiles are drawn larger, as users write them: tiny values on tens of tiles
  // leave most tiles empty, which planning mostly refuses.
  if (tiles_ > 16 && !one_in(random_, 4))
    return one_of<uint32_t>(random_, {16, 32, 48, 64, 96, 100, 128});
  return kExtents[random_.index(kExtents.size())];
}

// Whether to draw an extent of a model's width: mostly on tens of tiles and more, where such
// values fit and compile in reasonable time; on few tiles now and then, which planning mostly
// refuses for want of memory.
bool Drawing::large_extent_now() {
  if (tiles_ >= 32)
    return one_in(random_, 3);
  return one_in(random_, tiles_ > 16 ? 8 : 32);
}

// Steps of a graph or of one of its pieces: few on many tiles, where each compiles slower; up
// to 16 now and then on a few tiles.
uint32_t Drawing::step_count() {
  if (tiles_ > 128)
    return random_.inclusive<uint32_t>(1, 2);
  if (tiles_ <= 8 && one_in(random_, 8))
    return random_.inclusive<uint32_t>(5, 16);
  return random_.inclusive<uint32_t>(1, 4);
}

// Iterations of a loop: mostly a few, now and then up to 24 (mostly on few tiles: executing
// every iteration's kernels on a hundred tiles takes seconds).
uint32_t Drawing::loop_iterations() {
  switch (random_.index(12)) {
    case 0:
      return tiles_ <= 32 || one_in(random_, 8) ? random_.inclusive<uint32_t>(9, 24)
                                                : random_.inclusive<uint32_t>(4, 8);
    case 1:
    case 2:
      return random_.inclusive<uint32_t>(4, 8);
    default:
      return random_.inclusive<uint32_t>(1, 3);
  }
}

std::size_t Drawing::product(std::size_t left, std::size_t right, GemmOptions options) {
  at(left).read = true;
  at(right).read = true;
  const ValueId id = must(graph_.gemm_with_options(at(left).id, at(right).id, options));
  const auto shape = graph_.value_shape(id);
  Shape made(shape->dims().begin(), shape->dims().end());
  const uint32_t inner = options.transpose_left ? at(left).shape[at(left).shape.size() - 2]
                                                : at(left).shape.back();
  count_multiplications(element_count(made) * inner);
  return add_value(id, std::move(made), Origin::Result,
                   fmt::format("{}{} · {}{}", at(left).name, options.transpose_left ? "ᵀ" : "",
                               at(right).name, options.transpose_right ? "ᵀ" : ""));
}

// The sum of an earlier value and another of its shape, or of a row that broadcasts over it.
// No device kernel adds yet, so planning refuses it; the graph API takes it.
void Drawing::draw_add() {
  const std::optional<std::size_t> some = any_readable();
  const std::size_t left = some ? *some : new_input({extent(), extent()});
  const Shape shape = at(left).shape;
  std::size_t right = left;
  if (random_.boolean())
    right = new_input(random_.boolean() ? shape : Shape{1, shape.back()});
  at(left).read = true;
  at(right).read = true;
  const ValueId id = must(graph_.add(at(left).id, at(right).id));
  add_value(id, shape, Origin::Result, fmt::format("{} + {}", at(left).name, at(right).name));
}

std::size_t Drawing::gelu(std::size_t value) {
  at(value).read = true;
  const ValueId id = must(graph_.gelu(at(value).id));
  return add_value(id, at(value).shape, Origin::Result, fmt::format("gelu {}", at(value).name));
}

std::size_t Drawing::split(std::size_t value, uint32_t heads) {
  at(value).read = true;
  const ValueId id = must(graph_.split_heads(at(value).id, heads));
  const Shape& from = at(value).shape;
  return add_value(id, {from[0] * heads, from[1], from[2] / heads}, Origin::Heads,
                   fmt::format("split_heads {} into {}", at(value).name, heads), at(value).f8);
}

// Whether a product's batch axes broadcast: equal, or one side 1 or missing.
bool batches_fit(const Shape& left, const Shape& right) {
  const std::size_t l = left.size() - 2;
  const std::size_t r = right.size() - 2;
  for (std::size_t k = 0; k < std::max(l, r); ++k) {
    const uint32_t a = k < l ? left[l - 1 - k] : 1;
    const uint32_t b = k < r ? right[r - 1 - k] : 1;
    if (a != b && a != 1 && b != 1)
      return false;
  }
  return true;
}

// A right operand for a left one of `left`: an earlier value whose rows match its columns (the
// left value itself when square), or a new weight [K, N], [1, K, N] or batch by batch.
std::size_t Drawing::fitted_right(const Shape& left) {
  const uint32_t inner = left.back();
  std::vector<std::size_t> fits;
  for (const std::size_t i : readable_values()) {
    const Shape& shape = pool_[i].shape;
    // Right operands of a batch of several (which planning refuses) come now and then.
    const bool batch_by_batch = shape.size() == 3 && shape[0] != 1;
    if (shape[shape.size() - 2] == inner && batches_fit(left, shape) &&
        std::max(shape.size(), left.size()) <= 3 && (!batch_by_batch || one_in(random_, 3)))
      fits.push_back(i);
  }
  if (!fits.empty() && random_.boolean())
    return fits[random_.index(fits.size())];
  const uint32_t columns = one_in(random_, 3) ? inner : extent();
  switch (random_.index(12)) {
    case 0:
    case 1:
      return new_input({1, inner, columns});
    case 2:
      return new_input({left.size() == 3 ? left[0] : one_of<uint32_t>(random_, {2, 3}), inner,
                        columns});
    default:
      return new_input({inner, columns});
  }
}

// A left operand for a right one of `right`: a new input whose columns match its rows.
std::size_t Drawing::fitted_left(const Shape& right) {
  const uint32_t inner = right[right.size() - 2];
  const uint32_t rows = extent();
  if (random_.index(4) == 0)
    return new_input({right.size() == 3 && random_.boolean() ? right[0] : 1, rows, inner});
  return new_input({rows, inner});
}

// A product: an earlier value times a fitting one, a new input times an earlier value, or a
// value times itself.
void Drawing::draw_product() {
  const std::optional<std::size_t> some = any_readable();
  const std::size_t mode = random_.index(8);
  if (!some || mode == 0) {
    // A new square value times itself (of a side up to 96 on hundreds of tiles, where planning a
    // larger one takes seconds), or a new input times a fitting weight.
    const uint32_t drawn = extent();
    const uint32_t side = tiles_ > 128 ? std::min<uint32_t>(drawn, 96) : drawn;
    const std::size_t x = new_input(one_in(random_, 4) ? Shape{2, side, side} : Shape{side, side});
    if (random_.boolean()) {
      const std::size_t xx = product(x, x);
      if (random_.boolean())
        product(xx, x);
      return;
    }
    product(x, fitted_right(at(x).shape));
    return;
  }
  const Shape shape = at(*some).shape;
  if (mode == 1) {
    product(fitted_left(shape), *some);
    return;
  }
  if (mode == 2 && shape[shape.size() - 2] == shape.back()) {
    // Now and then a transposed operand, which the matrix-unit kernels do not read (planning
    // refuses it).
    const GemmOptions options{.transpose_left = one_in(random_, 12),
                              .transpose_right = one_in(random_, 12)};
    const std::size_t xx = product(*some, *some, options);
    if (random_.boolean())
      product(xx, *some);
    return;
  }
  product(*some, fitted_right(shape));
}

// Products in a row from an earlier value or a new input, a GELU now and then between them; a
// long chain is four to eight products of a batch with square weights.
void Drawing::draw_chain(bool long_chain) {
  std::optional<std::size_t> value = random_.boolean() ? any_readable() : std::nullopt;
  if (!value) {
    value = long_chain ? new_input({one_of<uint32_t>(random_, {1, 3, 16}),
                                    one_of<uint32_t>(random_, {15, 64}),
                                    one_of<uint32_t>(random_, {32, 64})},
                                   false)
                       : new_input({extent(), extent()}, false);
  }
  const uint32_t count =
      long_chain ? random_.inclusive<uint32_t>(4, 8) : random_.inclusive<uint32_t>(1, 3);
  std::size_t current = *value;
  for (uint32_t p = 0; p < count; ++p) {
    const uint32_t inner = at(current).shape.back();
    const uint32_t next = long_chain ? inner : extent();
    current = product(current, new_input({inner, next}, true));
    if (!long_chain && random_.boolean())
      current = gelu(current);
  }
}

void Drawing::draw_gelu() {
  const std::optional<std::size_t> some = any_readable();
  gelu(some ? *some : new_input({extent(), extent()}));
}

// A head split of an earlier [batch, rows, channels] value, or of a new input.
void Drawing::draw_split() {
  std::vector<std::size_t> fits;
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    if (pool_[i].shape.size() == 3 && pool_[i].origin != Origin::Attention &&
        pool_[i].piece == piece_)
      fits.push_back(i);
  }
  const std::size_t value =
      !fits.empty() && !one_in(random_, 3)
          ? fits[random_.index(fits.size())]
          : new_input({one_of<uint32_t>(random_, {1, 1, 2}), small_extent(),
                       one_of<uint32_t>(random_, {4, 16, 32, 64, 96, 128})});
  const uint32_t channels = at(value).shape[2];
  // Heads of 16 channels or more mostly; narrower ones now and then.
  const bool narrow = at(value).f8 || one_in(random_, 4);
  std::vector<uint32_t> divisors{1};
  for (const uint32_t heads : {2u, 3u, 4u, 8u}) {
    if (channels % heads == 0 && (narrow || channels / heads >= 16))
      divisors.push_back(heads);
  }
  split(value, divisors[random_.index(divisors.size())]);
}

// One operand of an attention, [batch · heads, rows, width]: an earlier value of that shape, a
// head split of `source` or of a new input, or a projection of it split into heads.
std::size_t Drawing::attention_operand(uint32_t batch, uint32_t heads, uint32_t rows,
                                       uint32_t width, std::optional<std::size_t> source) {
  const Shape wanted{batch * heads, rows, width};
  std::vector<std::size_t> fits;
  for (const std::size_t i : readable_values()) {
    if (pool_[i].shape == wanted)
      fits.push_back(i);
  }
  if (!fits.empty() && one_in(random_, 3))
    return fits[random_.index(fits.size())];
  if (source && random_.boolean()) {
    // A projection of the source: [.., rows, channels] · [channels, heads · width].
    // A source of rank 2 takes a [1, channels, heads · width] weight to a rank-3 projection,
    // or, for one head, a plain weight to a [rows, width] operand.
    const Shape& from = at(*source).shape;
    const bool plain = from.size() == 3 || (heads == 1 && random_.boolean());
    const std::size_t weight = plain ? new_input({from.back(), heads * width}, true)
                                     : new_input({1, from.back(), heads * width}, true);
    const std::size_t projected = product(*source, weight);
    const bool whole = at(projected).shape.size() != 3 || (heads == 1 && one_in(random_, 3));
    return whole ? projected : split(projected, heads);
  }
  const std::size_t input = new_input({batch, rows, heads * width});
  return heads == 1 && random_.boolean() ? input : split(input, heads);
}

// An attention, self or cross, over several heads, its operands read from earlier values, split
// from inputs or projected from an earlier value; now and then with an explicit scale.
void Drawing::draw_attention() {
  const uint32_t width = one_of<uint32_t>(random_, {16, 32, 64, 64, 128});
  const uint32_t value_width =
      one_in(random_, 4) ? one_of<uint32_t>(random_, {16, 32, 64, 128}) : width;
  // Now and then on many tiles, sequences of a model's length.
  const bool long_sequences = tiles_ >= 64 && one_in(random_, 8);
  const uint32_t queries = long_sequences
                               ? one_of<uint32_t>(random_, {129, 255, 257, 509})
                               : one_of<uint32_t>(random_, {3, 15, 16, 32, 48, 64, 77, 100, 128});
  const bool cross = one_in(random_, 3);
  const uint32_t keys = !cross           ? queries
                        : long_sequences ? one_of<uint32_t>(random_, {129, 257, 509, 1000})
                                         : one_of<uint32_t>(random_, {15, 16, 32, 64, 77, 100,
                                                                      128});
  // Every head's key blocks take tiles of their own: mostly as many heads as the tiles hold, now
  // and then more, which planning refuses.
  uint32_t batch = one_in(random_, 6) ? 2 : 1;
  uint32_t heads = one_of<uint32_t>(random_, {1, 1, 2, 3, 4});
  const uint32_t key_blocks = (keys + 63) / 64;
  if (batch * heads * key_blocks > tiles_ && !one_in(random_, 8)) {
    batch = 1;
    heads = std::max<uint32_t>(1, std::min<uint32_t>(heads, tiles_ / key_blocks));
  }
  // Projections read an earlier value of the queries' rows, or a new input of them.
  std::optional<std::size_t> source;
  std::optional<std::size_t> key_source;
  for (const std::size_t i : readable_values()) {
    const Shape& shape = pool_[i].shape;
    // A source of rank 2 projects to a batch of one.
    const bool batch_fits = shape.size() == 2 ? batch == 1 : shape[0] == batch;
    if (shape[shape.size() - 2] == queries && batch_fits)
      source = i;
    if (shape[shape.size() - 2] == keys && batch_fits)
      key_source = i;
  }
  if (!source && one_in(random_, 3))
    source = new_input({batch, queries, one_of<uint32_t>(random_, {32, 64, 96, 128})}, false);
  if (!cross)
    key_source = source;
  const std::size_t query = attention_operand(batch, heads, queries, width, source);
  const std::size_t key = attention_operand(batch, heads, keys, width, key_source);
  // Values now and then the keys themselves.
  const std::size_t value = value_width == width && one_in(random_, 4)
                                ? key
                                : attention_operand(batch, heads, keys, value_width, key_source);
  AttentionOptions options;
  std::string scale;
  if (one_in(random_, 4)) {
    // The kernels' own scale mostly; another now and then, which planning refuses.
    const float factor = one_in(random_, 3) ? 0.5f
                                            : std::bit_cast<float>(
                                                  kernel::attention_kernel_scale_bits(width));
    options.scale = AttentionScale::value(factor);
    scale = fmt::format(", scale {}", factor);
  }
  if (one_in(random_, 32)) {
    options.causal = true;
    scale += ", causal";
  }
  attend(query, key, value, options, scale);
}

// The attention of `query`, `key` and `value` with `options` (said as `said`), an output.
std::size_t Drawing::attend(std::size_t query, std::size_t key, std::size_t value,
                            const AttentionOptions& options, const std::string& said) {
  for (const std::size_t operand : {query, key, value})
    at(operand).read = true;
  const ValueId id =
      must(graph_.flash_attention_with_options(at(query).id, at(key).id, at(value).id, options));
  const auto shape = graph_.value_shape(id);
  const std::size_t made = add_value(
      id, Shape(shape->dims().begin(), shape->dims().end()), Origin::Attention,
      fmt::format("attention({}, {}, {}{})", at(query).name, at(key).name, at(value).name, said));
  // An attention's result is F32: only an output takes it.
  outputs_.push_back(id);
  return made;
}

// Columns (or rows) of `shape` split over a hundred to `most_tiles` tiles (no more than the
// graph's), as a caller lays out an input it made on so many tiles itself: mostly no more tiles
// than the axis has elements, now and then more, which leaves some empty.
std::pair<Layout, std::string> Drawing::narrow_layout(const Shape& shape, bool columns,
                                                      uint16_t most_tiles) {
  const uint32_t axis_extent = columns ? shape.back() : shape[shape.size() - 2];
  auto most = std::min(tiles_, most_tiles);
  if (axis_extent >= 100 && !one_in(random_, 4))
    most = static_cast<uint16_t>(std::min<uint32_t>(most, axis_extent));
  const uint16_t n = random_.inclusive<uint16_t>(std::min<uint16_t>(100, most), most);
  if (columns)
    return {Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), n)),
            fmt::format("in columns over {} tiles", n)};
  return {Layout::row_sharded(n), fmt::format("in rows over {} tiles", n)};
}

// A host input of `shape` fixed in narrow columns (or rows) (narrow_layout).
std::size_t Drawing::narrow_input(Shape shape, bool columns, uint16_t most_tiles) {
  const std::size_t input = new_input(std::move(shape), false);
  narrow_.insert_or_assign(at(input).id, narrow_layout(at(input).shape, columns, most_tiles));
  return input;
}

// An input of small extents, [8..64, 100..512] in columns or [100..512, 8..64] in rows, fixed
// over a hundred to 600 tiles, then a GELU of it or a product with it on either side whose other
// extent is small too. Of at most 8192 elements, and products of at most 64 times 512: converting
// more out of such a layout takes seconds.
void Drawing::draw_narrow() {
  const uint32_t wide = one_of<uint32_t>(random_, {100, 128, 255, 256, 384, 509, 512});
  std::vector<uint32_t> narrows;
  for (const uint32_t n : {8u, 15u, 16u, 32u, 48u, 64u}) {
    if (n * wide <= 8192)
      narrows.push_back(n);
  }
  const uint32_t narrow = narrows[random_.index(narrows.size())];
  const bool columns = random_.boolean();
  const Shape shape = columns ? Shape{narrow, wide} : Shape{wide, narrow};
  const std::size_t x = narrow_input(shape, columns, 600);
  switch (random_.index(3)) {
    case 0:
      gelu(x);
      break;
    case 1:
      product(x, new_input({shape.back(), small_extent()}));
      break;
    default:
      product(new_input({small_extent(), shape.front()}), x);
      break;
  }
}

// A readable [side, side] value of the pool, now and then.
std::optional<std::size_t> Drawing::square_value(uint32_t side) {
  std::vector<std::size_t> fits;
  for (const std::size_t i : readable_values()) {
    if (pool_[i].shape == Shape{side, side})
      fits.push_back(i);
  }
  if (fits.empty() || one_in(random_, 3))
    return std::nullopt;
  return fits[random_.index(fits.size())];
}

// A sequence of at least `count` values of `element`: an earlier one (shared with its loop, maybe
// longer than the count), or a new one of pool values and new weights and inputs, which may name
// a value twice and in any order. Returns the index among the sequences.
std::size_t Drawing::sequence_for(const Shape& element, uint32_t count, bool f8) {
  std::vector<std::size_t> fits;
  for (std::size_t s = 0; s < sequences_.size(); ++s) {
    if (sequences_[s].element == element && sequences_[s].length >= count &&
        sequences_[s].f8 == f8 && sequences_[s].piece == piece_)
      fits.push_back(s);
  }
  if (!fits.empty() && !one_in(random_, 3))
    return fits[random_.index(fits.size())];
  const uint32_t length = count + (one_in(random_, 4) ? 1 : 0);
  std::vector<std::size_t> members;
  for (uint32_t k = 0; k < length; ++k) {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < pool_.size(); ++i) {
      if (pool_[i].shape == element && pool_[i].f8 == f8 &&
          pool_[i].origin != Origin::Attention && pool_[i].piece == piece_)
        candidates.push_back(i);
    }
    if (!candidates.empty() && random_.boolean())
      members.push_back(candidates[random_.index(candidates.size())]);
    else if (k > 0 && one_in(random_, 4))
      members.push_back(members[random_.index(members.size())]);
    else
      members.push_back(new_input(element, !one_in(random_, 5), f8));
  }
  std::vector<ValueId> values;
  std::vector<std::string> names;
  for (const std::size_t m : members) {
    at(m).read = true;
    values.push_back(at(m).id);
    names.push_back(at(m).name);
  }
  const std::string name = fresh("s");
  const ValueSequenceId id = must(graph_.value_sequence(name, std::move(values)));
  say(fmt::format("{} = sequence [{}]", name, fmt::join(names, ", ")));
  sequences_.push_back(PoolSequence{id, element, length, name, f8, piece_});
  return sequences_.size() - 1;
}

// The value a loop carries: an earlier one (an input, a parameter, a result, a head split, a
// loop's result) or a new input.
std::size_t Drawing::loop_start() {
  std::vector<std::size_t> fits;
  for (const std::size_t i : readable_values()) {
    if (pool_[i].shape.size() <= 3)
      fits.push_back(i);
  }
  if (!fits.empty() && !one_in(random_, 4))
    return fits[random_.index(fits.size())];
  const uint32_t side = extent();
  return new_input({random_.boolean() ? side : extent(), side});
}

// A loop, and now and then one or two more after it, each carrying the one before's result or
// start on (so that of its shapes, and mostly sharing its sequences), as layers of a model come.
void Drawing::draw_loops() {
  DrawnLoop last = draw_loop(std::nullopt, std::nullopt);
  const uint32_t followers = one_in(random_, 3) ? random_.inclusive<uint32_t>(1, 2) : 0;
  for (uint32_t f = 0; f < followers; ++f) {
    const std::size_t start = random_.boolean() ? last.result : last.start;
    const std::optional<uint32_t> iterations =
        random_.boolean() ? std::optional(last.iterations) : std::nullopt;
    last = draw_loop(start, iterations);
  }
}

// A loop of `iterations` (or drawn) with one to three carried values, the first `start` (or
// drawn), over one or two sequences (new, shared with another loop or its first elements), with
// invariants; each body product reads the carried value on either side, or the body passes it on
// unchanged.
Drawing::DrawnLoop Drawing::draw_loop(std::optional<std::size_t> start,
                                      std::optional<uint32_t> iterations) {
  std::vector<std::size_t> carried{start ? *start : loop_start()};
  // Long loops carry values of up to [128, 128] mostly: executing many iterations of products
  // of a model's width takes seconds.
  const bool wide = element_count(at(carried.front()).shape) > 128 * 128;
  uint32_t count = iterations ? *iterations : loop_iterations();
  if (wide && !model_sizes_ && !one_in(random_, 16))
    count = std::min<uint32_t>(count, 3);
  const std::size_t more = one_in(random_, 4) ? (one_in(random_, 3) ? 2 : 1) : 0;
  for (std::size_t m = 0; m < more; ++m)
    carried.push_back(loop_start());
  std::vector<ValueSequenceId> iterated;
  std::vector<std::string> iterated_names;
  std::vector<Shape> iterated_shapes;
  std::vector<ValueId> invariants;
  std::vector<std::string> invariant_names;
  std::vector<Shape> invariant_shapes;
  // A square factor of `side`: an iterated element (a sequence of its shape) or an invariant.
  const auto square_factor = [&](uint32_t side, bool left) -> Factor {
    const Shape element{side, side};
    if (random_.index(3) != 0) {
      for (std::size_t j = 0; j < iterated_shapes.size(); ++j) {
        if (iterated_shapes[j] == element && random_.boolean())
          return {Factor::Source::Iterated, j, left};
      }
      if (iterated.size() < 2) {
        const std::size_t s = sequence_for(element, count, false);
        iterated.push_back(sequences_[s].id);
        iterated_names.push_back(sequences_[s].name);
        iterated_shapes.push_back(element);
        return {Factor::Source::Iterated, iterated.size() - 1, left};
      }
    }
    for (std::size_t j = 0; j < invariant_shapes.size(); ++j) {
      if (invariant_shapes[j] == element && random_.boolean())
        return {Factor::Source::Invariant, j, left};
    }
    const std::optional<std::size_t> existing = square_value(side);
    const std::size_t value = existing ? *existing : new_input(element, !one_in(random_, 5));
    at(value).read = true;
    invariants.push_back(at(value).id);
    invariant_names.push_back(at(value).name);
    invariant_shapes.push_back(element);
    return {Factor::Source::Invariant, invariants.size() - 1, left};
  };
  std::vector<CarriedPlan> plans;
  for (std::size_t c = 0; c < carried.size(); ++c) {
    const Shape shape = at(carried[c]).shape;
    const uint32_t rows = shape[shape.size() - 2];
    const uint32_t columns = shape.back();
    CarriedPlan plan{{}, c};
    if (one_in(random_, 6)) {
      // Passed on unchanged, or swapped with another carried value of its shape.
      for (std::size_t o = 0; o < carried.size(); ++o) {
        if (o != c && at(carried[o]).shape == shape && random_.boolean())
          plan.yields_carried = o;
      }
      plans.push_back(plan);
      continue;
    }
    const std::size_t products = one_in(random_, 3) ? 2 : 1;
    for (std::size_t p = 0; p < products; ++p) {
      if (rows == columns && shape.size() == 2 && one_in(random_, 8)) {
        plan.factors.push_back({Factor::Source::Carried, c, false});
      } else {
        const bool left = random_.index(3) == 0;
        plan.factors.push_back(square_factor(left ? rows : columns, left));
      }
    }
    plans.push_back(plan);
  }
  // Now and then a sequence the body does not read, as loops that only copy are written.
  if (iterated.empty() || one_in(random_, 8)) {
    const std::size_t s = sequence_for({small_extent(), small_extent()}, count, false);
    iterated.push_back(sequences_[s].id);
    iterated_names.push_back(sequences_[s].name);
  }
  std::vector<ValueId> starts;
  std::vector<std::string> start_names;
  for (const std::size_t c : carried) {
    at(c).read = true;
    starts.push_back(at(c).id);
    start_names.push_back(at(c).name);
  }
  for (std::size_t c = 0; c < plans.size(); ++c) {
    const Shape& shape = at(carried[c]).shape;
    for (const Factor& factor : plans[c].factors)
      count_multiplications(element_count(shape) *
                            shape[factor.left ? shape.size() - 2 : shape.size() - 1] * count);
  }
  const auto body = [&plans](RegionBuilder& builder,
                             const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
    std::vector<ValueId> yields;
    for (const CarriedPlan& plan : plans) {
      ValueId value = arguments.carried.at(plan.yields_carried);
      for (const Factor& factor : plan.factors) {
        const ValueId operand = factor.source == Factor::Source::Iterated
                                    ? arguments.iterated.at(factor.index)
                                : factor.source == Factor::Source::Invariant
                                    ? arguments.invariants.at(factor.index)
                                    : value;
        value = must(factor.left ? builder.gemm(operand, value) : builder.gemm(value, operand));
      }
      yields.push_back(value);
    }
    return yields;
  };
  std::string body_text;
  for (std::size_t c = 0; c < plans.size(); ++c) {
    std::string text = fmt::format("c{}", plans[c].yields_carried);
    for (const Factor& factor : plans[c].factors) {
      const std::string operand =
          factor.source == Factor::Source::Iterated
              ? fmt::format("it{}", factor.index)
              : (factor.source == Factor::Source::Invariant ? fmt::format("inv{}", factor.index)
                                                            : std::string("self"));
      text = factor.left ? fmt::format("{} · ({})", operand, text)
                         : fmt::format("({}) · {}", text, operand);
    }
    body_text += fmt::format("{}yield {}", c ? ", " : "", text);
  }
  const std::vector<ValueId> results =
      must(graph_.repeat(count, std::move(starts), std::move(invariants), iterated, body));
  DrawnLoop drawn{.start = carried.front(), .result = 0, .iterations = count};
  for (std::size_t c = 0; c < results.size(); ++c) {
    const std::size_t result = add_value(
        results[c], at(carried[plans[c].yields_carried]).shape, Origin::Loop,
        fmt::format("result {} of repeat {} carrying [{}] invariants [{}] over [{}]: {}", c, count,
                    fmt::join(start_names, ", "), fmt::join(invariant_names, ", "),
                    fmt::join(iterated_names, ", "), body_text));
    if (c == 0)
      drawn.result = result;
  }
  return drawn;
}

// F8E4M3 values: a weight or input split into heads of an odd or even width, or a loop that
// carries an F8E4M3 weight through F8E4M3 weights, one of them named twice.
void Drawing::draw_f8() {
  if (random_.boolean()) {
    const uint32_t heads = one_of<uint32_t>(random_, {1, 1, 2});
    const uint32_t width = one_of<uint32_t>(random_, {1, 2, 3, 5, 6, 8, 16, 33});
    const std::size_t value =
        new_input({one_of<uint32_t>(random_, {1, 1, 2}), one_of<uint32_t>(random_, {1, 8, 16}),
                   heads * width},
                  !one_in(random_, 3), true);
    split(value, heads);
    return;
  }
  const Shape element{8, one_of<uint32_t>(random_, {2, 3, 4, 6, 8})};
  const std::size_t start = new_input(element, true, true);
  const uint32_t count = random_.inclusive<uint32_t>(1, 2);
  const std::size_t s = sequence_for(element, count, true);
  at(start).read = true;
  const auto body = [](RegionBuilder&, const RepeatArguments& arguments)
      -> ComputeGraph::RepeatResult { return std::vector<ValueId>{arguments.carried.at(0)}; };
  const std::vector<ValueId> results =
      must(graph_.repeat(count, {at(start).id}, {}, {sequences_[s].id}, body));
  add_value(results[0], element, Origin::Loop,
            fmt::format("repeat {} carrying {} over [{}], yield c0", count, at(start).name,
                        sequences_[s].name),
            true);
}

// A batch of sequences of a model's sizes times one weight, [2 or 3, rows, inner] · [inner,
// columns], drawn beside an attention on many tiles: the planner may run it swapped on a
// parallel grid, whose tiles then stage every batch of their panels beside the attention's
// values. Its rows are as many as an eighth of a graph's multiplications allow (executing the
// whole allowance on hundreds of tiles takes a second or more), within what the graph leaves
// and up to a model's length; 16 at least, and a graph with less room left is drawn again.
void Drawing::draw_batched_product() {
  const uint32_t batch = one_of<uint32_t>(random_, {2, 3});
  const uint32_t inner = one_of<uint32_t>(random_, {128, 255, 384, 509});
  const uint32_t columns = one_of<uint32_t>(random_, {129, 257, 509});
  const uint64_t per_row =
      uint64_t{batch} * inner * columns * std::max<uint64_t>(1, tiles_ / 64);
  const uint64_t room =
      std::min(most_multiplications_ - multiplications_, most_multiplications_ / 8) / per_row;
  const uint32_t rows = static_cast<uint32_t>(std::clamp<uint64_t>(
      room, 16, one_of<uint32_t>(random_, {257, 509, 1024})));
  const std::size_t x = new_input({batch, rows, inner}, false);
  product(x, new_input({inner, columns}, true));
}

// Operations of one piece, or now and then of several independent pieces side by side, as
// separate models share a board.
void Drawing::draw_operations() {
  const uint32_t pieces = one_in(random_, 6) ? random_.inclusive<uint32_t>(2, 3) : 1;
  for (uint32_t piece = 0; piece < pieces; ++piece) {
    piece_ = piece;
    if (pieces > 1)
      say(fmt::format("piece {}", piece));
    if (model_sizes_)
      draw_model_piece();
    else
      draw_piece();
  }
}

void Drawing::draw_piece() {
  const uint32_t steps = step_count();
  for (uint32_t s = 0; s < steps; ++s) {
    const std::size_t kind = random_.index(41);
    if (kind < 11)
      draw_product();
    else if (kind < 14)
      draw_chain(false);
    else if (kind < 16 && tiles_ <= 31)
      draw_chain(true);
    else if (kind < 19)
      draw_gelu();
    else if (kind < 22)
      draw_split();
    else if (kind < 29) {
      // Now and then two attentions in a row, as blocks of a model come: of other lengths, head
      // counts and widths, or reading the first one's operands.
      draw_attention();
      if (one_in(random_, 3))
        draw_attention();
      else if (tiles_ >= 64 && one_in(random_, 4))
        draw_batched_product();
    }
    else if (kind < 38)
      draw_loops();
    else if (kind < 40)
      draw_f8();
    else
      draw_add();
  }
}

// One or two inputs fixed in narrow columns or rows, of different sizes.
void Drawing::draw_narrow_piece() {
  const uint32_t narrow = random_.inclusive<uint32_t>(1, 2);
  for (uint32_t n = 0; n < narrow; ++n)
    draw_narrow();
}

// One or two steps at a model's sizes: transformer blocks mostly, wide products, long loops,
// attentions and products of model extents.
void Drawing::draw_model_piece() {
  const uint32_t steps = random_.inclusive<uint32_t>(1, 2);
  for (uint32_t s = 0; s < steps; ++s) {
    const std::size_t kind = random_.index(10);
    if (kind < 4)
      draw_block();
    else if (kind < 6)
      draw_wide_chain();
    else if (kind < 8)
      draw_model_loop();
    else if (kind < 9)
      draw_attention();
    else
      draw_product();
  }
}

// A host input of `shape`, on hundreds of tiles now and then fixed in narrow columns or rows.
std::size_t Drawing::model_input(Shape shape) {
  if (tiles_ >= 100 && one_in(random_, 12))
    return narrow_input(std::move(shape), random_.boolean(), tiles_);
  return new_input(std::move(shape), false);
}

// A transformer block as models write it: x [1, rows, hidden] (or [rows, hidden]) read by q, k
// and v projections, each split into heads, attended; and by a feed-forward of four times its
// width with a GELU between. Now and then a second block reads the first one's feed-forward.
void Drawing::draw_block() {
  const uint32_t hidden = kModelWidths[random_.index(kModelWidths.size())];
  const uint32_t heads = model_heads(hidden, random_.boolean() ? 64 : 128);
  uint32_t rows = kModelRows[random_.index(kModelRows.size())];
  // Every head's key blocks take tiles of their own: mostly the rows shrink to what the tiles
  // hold, now and then not, which planning refuses.
  if (!one_in(random_, 8)) {
    while (rows > 128 && heads * ((rows + 63) / 64) > tiles_)
      rows /= 2;
  }
  const bool batched = !one_in(random_, 4);
  std::size_t x = model_input(batched ? Shape{1, rows, hidden} : Shape{rows, hidden});
  // A rank-2 x takes [1, hidden, hidden] projections to rank-3 values that split into heads.
  const auto projection = [&](std::size_t from) {
    const Shape weight = batched ? Shape{hidden, hidden} : Shape{1, hidden, hidden};
    return split(product(from, new_input(weight, true)), heads);
  };
  const uint32_t layers = one_in(random_, 4) ? 2 : 1;
  for (uint32_t layer = 0; layer < layers; ++layer) {
    const std::size_t q = projection(x);
    const std::size_t k = projection(x);
    const std::size_t v = projection(x);
    attend(q, k, v, {}, "");
    const std::size_t up = product(x, new_input({hidden, 4 * hidden}, true));
    x = product(gelu(up), new_input({4 * hidden, hidden}, true));
  }
}

// Products in a row at a model's extents (up to 8192), a GELU now and then between, as a
// feed-forward or a classifier is written.
void Drawing::draw_wide_chain() {
  std::size_t current = model_input({kModelExtents[random_.index(kModelExtents.size())],
                                     kModelExtents[random_.index(kModelExtents.size())]});
  const uint32_t count = random_.inclusive<uint32_t>(1, 3);
  for (uint32_t p = 0; p < count; ++p) {
    const uint32_t next = kModelExtents[random_.index(kModelExtents.size())];
    current = product(current, new_input({at(current).shape.back(), next}, true));
    if (random_.boolean())
      current = gelu(current);
  }
}

// A loop of up to 96 iterations at a model's sizes: a [rows, width] value carried through
// products with iterated or invariant square weights, as a stack of layers is written.
void Drawing::draw_model_loop() {
  const uint32_t width = one_of<uint32_t>(random_, {64, 128, 255, 256, 384, 512, 768, 1024});
  const uint32_t rows = one_of<uint32_t>(random_, {1, 16, 64, 100, 128, 256, 512});
  const std::size_t start = model_input({rows, width});
  const uint32_t iterations = random_.boolean() ? one_of<uint32_t>(random_, {12, 24, 32, 48, 96})
                                                : random_.inclusive<uint32_t>(1, 96);
  draw_loop(start, iterations);
}

// Outputs: every result nothing reads (mostly), any other value now and then (inputs,
// parameters, results beside later ones), and now and then one value twice.
void Drawing::choose_outputs() {
  for (const PoolValue& value : pool_) {
    if (value.origin == Origin::Attention)
      continue;
    const bool leaf = !value.read && (value.origin == Origin::Result ||
                                      value.origin == Origin::Heads || value.origin == Origin::Loop);
    if (leaf ? !one_in(random_, 8) : one_in(random_, 8))
      outputs_.push_back(value.id);
  }
  if (outputs_.empty())
    outputs_.push_back(pool_.back().id);
  if (one_in(random_, 12))
    outputs_.push_back(outputs_[random_.index(outputs_.size())]);
  std::vector<std::string> names;
  for (const ValueId output : outputs_)
    names.push_back(fmt::format("v{}", output.index()));
  say(fmt::format("outputs [{}]", fmt::join(names, ", ")));
  (void)must(graph_.set_outputs(outputs_));
}

// Partitions for a layout: one, all `at_most`, or any count between.
uint16_t Drawing::partitions(uint16_t at_most) {
  at_most = std::max<uint16_t>(at_most, 1);
  switch (random_.index(4)) {
    case 0:
      return 1;
    case 1:
      return at_most;
    default:
      return random_.inclusive<uint16_t>(1, at_most);
  }
}

// A fixed layout from every public constructor, over 1 to all tiles (its extents may leave some
// empty), in standard or interleaved memory, with the call that makes it. A layout the shape does
// not resolve is the planner's to refuse.
std::pair<Layout, std::string> Drawing::random_layout(const Shape& shape) {
  const uint16_t p = partitions(tiles_);
  const uint16_t r = partitions(tiles_);
  const uint16_t c = partitions(static_cast<uint16_t>(tiles_ / r));
  const uint16_t inner = one_of<uint16_t>(random_, {16, 64});
  const uint32_t block = one_of<uint32_t>(random_, {16, 64});
  const auto orientation = one_in(random_, 3) ? GemmOrientation::Swapped : GemmOrientation::Normal;
  const auto order = random_.boolean() ? GridOrder::RowsFast : GridOrder::ColumnsFast;
  const char* orientation_text = orientation == GemmOrientation::Swapped ? "Swapped" : "Normal";
  const char* order_text = order == GridOrder::RowsFast ? "RowsFast" : "ColumnsFast";
  const auto rc = static_cast<uint16_t>(r * c);
  // Heads of an attention layout divide the leading extent of a rank-3 value, mostly.
  uint16_t heads = 1;
  if (shape.size() == 3) {
    for (const uint16_t h : {4, 3, 2}) {
      if (shape[0] % h == 0 && h <= tiles_ && random_.boolean()) {
        heads = h;
        break;
      }
    }
  }
  const auto per_head = partitions(static_cast<uint16_t>(tiles_ / heads));
  std::pair<Layout, std::string> made;
  auto& [layout, text] = made;
  switch (random_.index(21)) {
    case 0:
    case 1:
      layout = Layout::row_sharded(p);
      text = fmt::format("row_sharded({})", p);
      break;
    case 2:
      layout = Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), p));
      text = fmt::format("row_major(sharded(FromEnd(1), {}))", p);
      break;
    case 3:
      layout = Layout::row_major(TensorTiling::replicated(p));
      text = fmt::format("row_major(replicated({}))", p);
      break;
    case 4: {
      const uint32_t grain = linear_grain(shape);
      layout = Layout::logical_linear(p, grain);
      text = fmt::format("logical_linear({}, {})", p, grain);
      break;
    }
    case 5:
      layout = Layout::mpu_left(inner, p);
      text = fmt::format("mpu_left({}, {})", inner, p);
      break;
    case 6:
      layout = Layout::mpu_left_grid(inner, rc, r, c, order);
      text = fmt::format("mpu_left_grid({}, {}, {}, {}, {})", inner, rc, r, c, order_text);
      break;
    case 7: {
      const uint16_t i = partitions(static_cast<uint16_t>(tiles_ / rc));
      const auto all = static_cast<uint16_t>(rc * i);
      layout = Layout::mpu_left_parallel_grid(orientation, inner, all, r, c, i);
      text = fmt::format("mpu_left_parallel_grid({}, {}, {}, {}, {}, {})", orientation_text, inner,
                         all, r, c, i);
      break;
    }
    case 8:
      layout = Layout::mpu_output(p);
      text = fmt::format("mpu_output({})", p);
      break;
    case 9:
      layout = Layout::mpu_output_grid(orientation, block, rc, r, c, order);
      text = fmt::format("mpu_output_grid({}, {}, {}, {}, {}, {})", orientation_text, block, rc, r,
                         c, order_text);
      break;
    case 10:
      layout = Layout::mpu_output_replicated_grid(rc, r, c);
      text = fmt::format("mpu_output_replicated_grid({}, {}, {})", rc, r, c);
      break;
    case 11:
      layout = Layout::mpu_left_result(p);
      text = fmt::format("mpu_left_result({})", p);
      break;
    case 12:
      layout = Layout::mpu_left_result_grid(orientation, block, rc, r, c, order);
      text = fmt::format("mpu_left_result_grid({}, {}, {}, {}, {}, {})", orientation_text, block,
                         rc, r, c, order_text);
      break;
    case 13: {
      const uint16_t copies = partitions(static_cast<uint16_t>(tiles_ / rc));
      const bool standard = random_.boolean();
      layout = Layout::block_major_matrix_storage(
          orientation, inner, block, r, c, copies,
          standard ? MemoryClass::Standard : MemoryClass::Interleaved);
      text = fmt::format("block_major_matrix_storage({}, {}, {}, {}, {}, {}, {})",
                         orientation_text, inner, block, r, c, copies,
                         standard ? "Standard" : "Interleaved");
      break;
    }
    case 14:
      layout = Layout::block_major_matrix(inner, p);
      text = fmt::format("block_major_matrix({}, {})", inner, p);
      break;
    case 15:
      layout = Layout::block_major_matrix_grid(inner, block, rc, r, c, order);
      text = fmt::format("block_major_matrix_grid({}, {}, {}, {}, {}, {})", inner, block, rc, r, c,
                         order_text);
      break;
    case 16:
      layout = Layout::attention_query(heads, per_head);
      text = fmt::format("attention_query({}, {})", heads, per_head);
      break;
    case 17:
      layout = Layout::attention_output(heads, per_head);
      text = fmt::format("attention_output({}, {})", heads, per_head);
      break;
    case 18:
      layout = Layout::attention_key(heads, per_head);
      text = fmt::format("attention_key({}, {})", heads, per_head);
      break;
    case 19:
      layout = Layout::attention_block_major_key_value(heads, per_head);
      text = fmt::format("attention_block_major_key_value({}, {})", heads, per_head);
      break;
    default:
      made = retained_order_linear_layout(shape, p, inner);
      break;
  }
  if (one_in(random_, 5)) {
    const bool standard = layout.memory_class == MemoryClass::Interleaved;
    layout.memory_class = standard ? MemoryClass::Standard : MemoryClass::Interleaved;
    text += standard ? " in standard memory" : " in interleaved memory";
  }
  return made;
}

// A grain of linear ownership: mostly any divisor of the value's elements, now and then one of a
// few fixed sizes, which may leave a short last grain.
uint32_t Drawing::linear_grain(const Shape& shape) {
  const uint64_t elements = element_count(shape);
  if (elements == 0 || one_in(random_, 4))
    return one_of<uint32_t>(random_, {1, 2, 16, 64});
  std::vector<uint32_t> divisors;
  for (uint64_t d = 1; d * d <= elements; ++d) {
    if (elements % d != 0)
      continue;
    divisors.push_back(static_cast<uint32_t>(d));
    if (elements / d <= UINT32_MAX)
      divisors.push_back(static_cast<uint32_t>(elements / d));
  }
  return divisors[random_.index(divisors.size())];
}

// Linear ownership over `tiles` that keeps the storage order of a row-sharded, matrix-unit left
// or block-major layout.
std::pair<Layout, std::string> Drawing::retained_order_linear_layout(const Shape& shape,
                                                                     uint16_t tiles,
                                                                     uint16_t inner) {
  const uint32_t grain = linear_grain(shape);
  std::pair<Layout, std::string> base;
  switch (random_.index(3)) {
    case 0:
      base = {Layout::row_sharded(1), "row_sharded(1)"};
      break;
    case 1:
      base = {Layout::mpu_left(inner, 1), fmt::format("mpu_left({}, 1)", inner)};
      break;
    default:
      base = {Layout::block_major_matrix(inner, 1),
              fmt::format("block_major_matrix({}, 1)", inner)};
      break;
  }
  return {base.first.with_retained_order_linear_ownership(tiles, grain),
          fmt::format("{}.with_retained_order_linear_ownership({}, {})", base.second, tiles,
                      grain)};
}

// Inputs in every format the configuration takes: automatic F16 or F32 (F8E4M3 for F8E4M3
// values), or fixed in a random layout; now and then every host input fixed with its rows over
// all tiles, as a caller that splits a batch does.
void Drawing::fix_inputs(bool f16_only) {
  // F32 inputs need a cast to F16 products, which the device lacks: they come mostly where
  // products and GELUs may be F32 too.
  // Long graphs have many inputs: each is fixed or F32 less often there, so that a graph holds
  // a few such inputs, which planning may refuse, whatever its length.
  // At a model's sizes, inputs are automatic F16 mostly, as such models are written (besides
  // those drawn in narrow columns or rows): a random fixed layout of a weight of millions of
  // elements is mostly refused.
  const std::size_t inputs = graph_.inputs().size();
  const std::size_t f32_one_in = std::max<std::size_t>(f16_only ? 64 : 32, inputs * 4);
  const bool all_f32 = !f16_only && one_in(random_, model_sizes_ ? 16 : 4);
  const bool fixes_any = !model_sizes_ || one_in(random_, 8);
  const std::size_t fixed_one_in =
      model_sizes_ ? inputs : std::max<std::size_t>(one_in(random_, 5) ? 2 : 6, inputs / 2);
  const bool rows_split = one_in(random_, 10);
  std::vector<std::string> texts;
  for (const GraphInput& input : graph_.inputs()) {
    const auto found = std::ranges::find(pool_, input.value, &PoolValue::id);
    const bool f8 = found != pool_.end() && found->f8;
    const Shape shape(input.shape.dims().begin(), input.shape.dims().end());
    const std::string name = fmt::format("v{}", input.value.index());
    if (f8) {
      if (random_.boolean()) {
        made_.config.automatic_inputs[input.value] = Precision::F8E4M3(0);
        texts.push_back(fmt::format("{} automatic F8E4M3", name));
      } else {
        auto [layout, text] = random_.boolean() ? std::pair{Layout::row_sharded(1),
                                                            std::string("row_sharded(1)")}
                                                : random_layout(shape);
        texts.push_back(fmt::format("{} fixed F8E4M3 {}", name, text));
        made_.config.inputs.insert_or_assign(
            input.value, TensorFormat{Precision::F8E4M3(0), std::move(layout)});
      }
      continue;
    }
    if (const auto narrow = narrow_.find(input.value); narrow != narrow_.end()) {
      made_.config.inputs.insert_or_assign(input.value,
                                           TensorFormat{Precision::F16, narrow->second.first});
      texts.push_back(fmt::format("{} fixed F16 {}", name, narrow->second.second));
      continue;
    }
    if (rows_split && input.kind == GraphInputKind::Host) {
      made_.config.inputs.insert_or_assign(
          input.value, TensorFormat{Precision::F16, Layout::row_sharded(tiles_)});
      texts.push_back(fmt::format("{} rows over all tiles", name));
      continue;
    }
    const Precision precision = all_f32 || one_in(random_, f32_one_in) ? Precision::F32 : Precision::F16;
    if (fixes_any && one_in(random_, fixed_one_in)) {
      auto [layout, text] = random_layout(shape);
      texts.push_back(
          fmt::format("{} fixed {} {}", name, precision == Precision::F32 ? "F32" : "F16", text));
      made_.config.inputs.insert_or_assign(input.value,
                                           TensorFormat{precision, std::move(layout)});
    } else {
      made_.config.automatic_inputs[input.value] = precision;
      if (precision == Precision::F32)
        texts.push_back(fmt::format("{} automatic F32", name));
    }
  }
  if (!texts.empty())
    say(fmt::format("inputs: {}", fmt::join(texts, "; ")));
}

// Every setting the configuration takes: precisions, tile counts pinned or derived, weight
// memory classes, attention strategy, beam width, exchange finalists, reservation, budget and
// streaming.
void Drawing::configure() {
  PipelineConfig& config = made_.config;
  config = PipelineConfig(tiles_);
  const bool f16_only = model_sizes_ ? !one_in(random_, 4) : random_.boolean();
  fix_inputs(f16_only);
  std::vector<std::string> settings;
  PlannerSearchDomain domain;
  if (f16_only) {
    domain = std::move(domain)
                 .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
                 .with_operator_precisions(OperatorClass::Gelu, {Precision::F16});
    settings.push_back("F16 products and GELUs");
  }
  // Deriving tile counts plans the graph for several counts, which costs the most: seconds on
  // hundreds of tiles.
  if (tiles_ <= 64 && one_in(random_, 6))
    settings.push_back("derived tile counts");
  else
    domain = std::move(domain).with_active_tile_counts({tiles_});
  switch (random_.index(8)) {
    case 0:
      domain = std::move(domain).with_weight_memory_classes({MemoryClass::Standard});
      settings.push_back("weights in standard memory");
      break;
    case 1:
      domain = std::move(domain).with_weight_memory_classes({MemoryClass::Interleaved});
      settings.push_back("weights in interleaved memory");
      break;
    default:
      break;
  }
  switch (random_.index(6)) {
    case 0:
      domain.attention_strategy = AttentionStrategy::Flash;
      settings.push_back("flash attention");
      break;
    case 1:
      domain.attention_strategy = AttentionStrategy::Materialized;
      settings.push_back("materialized attention");
      break;
    default:
      break;
  }
  config.search_domain = std::move(domain);
  if (one_in(random_, 6)) {
    config = std::move(config).with_planning_beam_width(one_of<std::size_t>(random_, {1, 2, 4, 16}));
    settings.push_back(fmt::format("beam {}", config.planning_beam_width));
  }
  if (one_in(random_, 8)) {
    config.exchange_schedule_finalists = one_of<std::size_t>(random_, {2, 3});
    settings.push_back(fmt::format("{} finalists", config.exchange_schedule_finalists));
  }
  if (one_in(random_, 8)) {
    config.standard_memory_reservation_bytes = one_of<uint64_t>(random_, {1024, 16384, 65536});
    settings.push_back(fmt::format("reservation {}", config.standard_memory_reservation_bytes));
  }
  // Half the graphs get a tight budget: a half, a quarter or an eighth of a tile's memory; a
  // quarter at a model's sizes, where a tight budget mostly refuses.
  const bool tight = model_sizes_ ? one_in(random_, 4) : random_.boolean();
  const uint32_t divisor = tight ? one_of<uint32_t>(random_, {2, 4, 8}) : 1;
  config.tile_memory_budget_bytes /= divisor;
  if (divisor != 1)
    settings.push_back(fmt::format("budget 1/{}", divisor));
  config.conversion_streaming = one_of(random_, {ConversionStreamingPolicy::Never,
                                                 ConversionStreamingPolicy::WhenRequired,
                                                 ConversionStreamingPolicy::Always});
  if (config.conversion_streaming != ConversionStreamingPolicy::WhenRequired)
    settings.push_back(config.conversion_streaming == ConversionStreamingPolicy::Always
                           ? "conversions always streamed"
                           : "conversions never streamed");
  const std::string road = draw_road_options();
  if (!road.empty())
    settings.push_back(road);
  made_.description += fmt::format("on {} tiles", tiles_);
  if (!settings.empty())
    made_.description += fmt::format(", {}", fmt::join(settings, ", "));
}

// The road's own options: now and then its exchange placement check, and more executing tiles
// than the plan's (a few more, or the whole board), whose extra tiles own no data. Returns what
// it drew, said.
std::string Drawing::draw_road_options() {
  RoadOptions& road = made_.road;
  std::vector<std::string> texts;
  if (one_in(random_, 4)) {
    road.validate_exchange_placement = true;
    texts.push_back("exchange placement checked");
  }
  if (tiles_ < max_tiles_ && one_in(random_, 8)) {
    const auto spare = static_cast<uint16_t>(max_tiles_ - tiles_);
    const uint16_t extra = one_in(random_, 3)
                               ? spare
                               : random_.inclusive<uint16_t>(1, std::min<uint16_t>(spare, 64));
    road.executing_tiles = static_cast<uint16_t>(tiles_ + extra);
    texts.push_back(fmt::format("{} executing tiles", *road.executing_tiles));
  }
  return fmt::format("{}", fmt::join(texts, ", "));
}

// Any count of the board: mostly small ones, where graphs fill tiles, then the counts between
// them and the board's; with a limit of 128 or less (under the sanitizers), counts up to it.
uint16_t random_tile_count(Rng& random, uint16_t max_tiles) {
  const std::size_t band = random.index(16);
  uint16_t tiles = 0;
  if (band < 11)
    tiles = random.inclusive<uint16_t>(1, 16);
  else if (band < 13 || max_tiles <= 128)
    tiles = random.inclusive<uint16_t>(17, 128);
  else if (band < 15)
    tiles = random.inclusive<uint16_t>(129, 368);
  else
    tiles = random.inclusive<uint16_t>(369, 1472);
  return std::min(tiles, max_tiles);
}

// A tile count for a graph around inputs in narrow columns or rows: a hundred to 600 (the
// limit's at most).
uint16_t narrow_tile_count(Rng& random, uint16_t max_tiles) {
  const uint16_t most = std::min<uint16_t>(max_tiles, 600);
  return random.inclusive<uint16_t>(std::min<uint16_t>(100, most), most);
}

// A tile count for a graph of a model's sizes: tens of tiles now and then, mostly hundreds to
// the whole board.
uint16_t model_tile_count(Rng& random, uint16_t max_tiles) {
  const std::size_t band = random.index(8);
  uint16_t tiles = 0;
  if (band < 1)
    tiles = random.inclusive<uint16_t>(16, 63);
  else if (band < 4)
    tiles = random.inclusive<uint16_t>(64, 367);
  else
    tiles = random.inclusive<uint16_t>(368, 1472);
  return std::min(tiles, max_tiles);
}

}  // namespace
}  // namespace random_graph_drawing

namespace {

// A graph drawn on `tile_count(random, max_tiles)` tiles by `draw`, its outputs and its
// configuration; drawn again when it is heavier than the limit.
template <class TileCount, class Draw>
RandomGraph drawn_graph(Rng& random, const RandomGraphLimits& limits, TileCount tile_count,
                        Draw draw) {
  using random_graph_drawing::BuilderRefusal;
  using random_graph_drawing::Drawing;
  for (;;) {
    RandomGraph made;
    const uint16_t tiles = tile_count(random, limits.max_tiles);
    Drawing drawing(random, made, tiles, limits);
    try {
      draw(drawing);
      drawing.choose_outputs();
    } catch (const BuilderRefusal& refusal) {
      made.refused_by_builder = true;
      made.description += "the builder refused it: " + refusal.error;
      return made;
    } catch (const random_graph_drawing::TooHeavy&) {
      continue;
    }
    drawing.configure();
    made.multiplications = drawing.multiplications();
    return made;
  }
}

}  // namespace

RandomGraph random_graph(Rng& random, const RandomGraphLimits& limits) {
  return drawn_graph(random, limits,
                     limits.model_sizes ? random_graph_drawing::model_tile_count
                                        : random_graph_drawing::random_tile_count,
                     [](random_graph_drawing::Drawing& drawing) { drawing.draw_operations(); });
}

RandomGraph random_narrow_input_graph(Rng& random, const RandomGraphLimits& limits) {
  return drawn_graph(random, limits, random_graph_drawing::narrow_tile_count,
                     [](random_graph_drawing::Drawing& drawing) { drawing.draw_narrow_piece(); });
}

}  // namespace vyx::execute

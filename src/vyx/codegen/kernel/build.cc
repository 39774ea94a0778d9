#include "vyx/codegen/kernel/build.h"

#include <algorithm>
#include <array>
#include <compare>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "vyx/support/assert.h"

namespace vyx::codegen::kernel {

namespace {

using Error = KernelAbiError;
using Spec = TileKernelSpec;

// GEMM runs that one source builds for: operand precision, weight loading, inner block and
// output columns. Specs differing only in accumulation or mode share a key.
using GemmKey = std::tuple<Precision, GemmWeightLoad, uint32_t, uint32_t>;

struct UnpackKey {
  UnpackSource source;
  uint32_t logical_rows = 0;
  uint32_t physical_rows = 0;
  uint32_t logical_columns = 0;
  uint32_t physical_columns = 0;
  friend std::strong_ordering operator<=>(const UnpackKey&, const UnpackKey&) = default;
};

// What the kernels of one attention share besides their query and key sizes: the softmax's head
// dimension and the merge's value dimensions, and the key block both cover.
struct AttentionShape {
  uint32_t head_dimension = 0;
  uint32_t value_dimension = 0;
  uint32_t padded_value_dimension = 0;
  uint32_t key_block_columns = 0;
  friend auto operator<=>(const AttentionShape&, const AttentionShape&) = default;
};

// One attention kernel a program calls, with the shape of the attention it serves.
struct AttentionStage {
  Spec spec;
  uint32_t query_rows = 0;
  AttentionShape shape;
  friend bool operator==(const AttentionStage&, const AttentionStage&) = default;
};

// What the kernel runs of a program ask to be built.
struct KernelCollection {
  std::map<GemmKey, std::set<uint32_t>> gemm_rows;
  bool gelu = false;
  bool reduction = false;
  std::set<RearrangementSpecialization> rearrangements;
  std::set<UnpackKey> unpacks;
  // In first-seen order, without repeats; a spec serving attentions of two shapes is there twice.
  std::vector<AttentionStage> attention_stages;
  std::set<Spec> planned_specs;
  // Each attention runs a key block's softmax before its merge, so on the tile being walked the
  // head dimension of the last softmax is that of the attention its next merges belong to, and
  // the softmaxes since the last merge belong to the attention of the next merge.
  uint32_t walked_head_dimension = 0;
  std::vector<Spec> unmerged_softmaxes;
};

std::string decimal(uint32_t value) {
  return fmt::format("{}", value);
}

template <class T>
void append_once(std::vector<T>& list, T item) {
  if (std::ranges::find(list, item) == list.end())
    list.push_back(std::move(item));
}

// Records the softmaxes since the last merge of the walked tile as stages of an attention with
// these value dimensions (0 at the end of a tile, where no merge follows them).
void record_unmerged_softmaxes(uint32_t value_dimension, uint32_t padded_value_dimension,
                               KernelCollection& collection) {
  for (const Spec& spec : collection.unmerged_softmaxes) {
    const auto& softmax = std::get<Spec::AttentionSoftmax>(spec);
    append_once(collection.attention_stages,
                AttentionStage{spec, softmax.query_rows,
                               AttentionShape{softmax.head_dimension, value_dimension,
                                              padded_value_dimension, softmax.padded_key_columns}});
  }
  collection.unmerged_softmaxes.clear();
}

void record_family(const Spec& spec, KernelCollection& collection) {
  if (const auto* gemm = spec.get_if<Spec::Gemm>()) {
    collection.gemm_rows[{gemm->multiply, gemm->weights, gemm->inner_block, gemm->output_columns}]
        .insert(gemm->rows);
  } else if (spec.is<Spec::Gelu>()) {
    collection.gelu = true;
  } else if (spec.is<Spec::ReductionSum>()) {
    collection.reduction = true;
  } else if (const auto* rearrange = spec.get_if<Spec::Rearrange>()) {
    const std::optional<RearrangeTarget> target = RearrangeTarget::from_order(rearrange->to.order);
    const std::optional<UnpackSource> source = UnpackSource::from_order(rearrange->from.order);
    if (rearrange->from.order.kind() == StorageOrder::Kind::Linear && target) {
      collection.rearrangements.insert(
          rearrangement_specialization(*target, rearrange->logical_rows, rearrange->physical_rows,
                                       rearrange->logical_columns, rearrange->physical_columns));
    } else if (rearrange->to.order.kind() == StorageOrder::Kind::Linear && source) {
      collection.unpacks.insert(UnpackKey{*source, rearrange->logical_rows,
                                          rearrange->physical_rows, rearrange->logical_columns,
                                          rearrange->physical_columns});
    }
  } else if (const auto* softmax = spec.get_if<Spec::AttentionSoftmax>()) {
    collection.walked_head_dimension = softmax->head_dimension;
    append_once(collection.unmerged_softmaxes, spec);
  } else if (const auto* merge = spec.get_if<Spec::AttentionMerge>()) {
    record_unmerged_softmaxes(merge->value_dimension, merge->padded_value_dimension, collection);
    append_once(
        collection.attention_stages,
        AttentionStage{spec, merge->query_rows,
                       AttentionShape{collection.walked_head_dimension, merge->value_dimension,
                                      merge->padded_value_dimension, merge->key_block_columns}});
  }
}

Result<void, Error> collect_run(const low::LowProgram& program, const low::KernelRun& run,
                                KernelCollection& collection) {
  const Result<KernelAbi, Error> abi = validate_kernel_run(run, program.shards);
  if (!abi)
    return std::unexpected(abi.error());
  if (abi->availability != KernelAvailability::Implemented)
    return std::unexpected(Error::Unavailable{run.kernel()});
  if (abi->symbols.is_planned())
    collection.planned_specs.insert(run.kernel());
  record_family(run.kernel(), collection);
  return {};
}

// Adds the kernels of one work list, repeat bodies included, to the collection.
Result<void, Error> collect_kernels(const low::LowProgram& program, const low::TileWorkList& list,
                                    KernelCollection& collection) {
  for (const low::TileWorkRef& work : program.work(list)) {
    Result<void, Error> collected;
    if (const auto* kernel = work.get_if<low::TileWorkRef::Kernel>())
      collected = collect_run(program, *kernel->run, collection);
    else if (const auto* repeat = work.get_if<low::TileWorkRef::Repeat>())
      collected = collect_kernels(program, repeat->run->body, collection);
    if (!collected)
      return collected;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// GEMM, GELU and reduction builds

void append_gemm_build(const GemmKey& key, uint32_t small, uint32_t large,
                       std::vector<KernelCompilation>& compilations) {
  const auto& [multiply, weights, inner_block, output_columns] = key;
  const bool f16 = multiply == Precision::F16;
  const std::string_view prefix = f16 ? "f16" : "f32";
  const bool interleaved = weights == GemmWeightLoad::Interleaved;
  const std::string_view suffix = interleaved ? "_interleaved" : "";
  const auto symbol = [&](GemmKernelMode mode, uint32_t rows) {
    return specialized_gemm_symbol(prefix, mode, suffix, inner_block, output_columns, rows);
  };
  const std::string init_small = symbol(GemmKernelMode::Initialize, small);
  const std::string init_large = symbol(GemmKernelMode::Initialize, large);
  const std::string accumulate_small = symbol(GemmKernelMode::Accumulate, small);
  const std::string accumulate_large = symbol(GemmKernelMode::Accumulate, large);
  const bool single_rows = small == large;

  KernelCompilation build{
      .source = f16 ? "gemm_f16_mpu.S" : "gemm_f32_64_mpu.S",
      .name = fmt::format("gemm_{}{}_k{}_c{}_r{}_r{}", prefix, suffix, inner_block, output_columns,
                          small, large),
      .optimization = std::nullopt,
      .definitions = {{"GEMM_SMALL_ROWS", decimal(small)},
                      {"GEMM_LARGE_ROWS", decimal(large)},
                      {"GEMM_OUTPUT_COLUMNS", decimal(output_columns)},
                      {"GEMM_INNER_BLOCK_DIMENSION", decimal(inner_block)},
                      {"GEMM_INIT_SMALL_SYMBOL", init_small},
                      {"GEMM_INIT_LARGE_SYMBOL", init_large},
                      {"GEMM_ACCUMULATE_SMALL_SYMBOL", accumulate_small},
                      {"GEMM_ACCUMULATE_LARGE_SYMBOL", accumulate_large}},
      .retained_symbols = {},
  };
  if (single_rows)
    build.definitions.emplace_back("GEMM_SINGLE_ROWS", "1");
  if (interleaved)
    build.definitions.emplace_back("GEMM_INTERLEAVED_WEIGHTS", "1");
  build.retained_symbols =
      single_rows ? std::vector{init_small, accumulate_small}
                  : std::vector{init_small, init_large, accumulate_small, accumulate_large};
  compilations.push_back(std::move(build));
}

// One build per pair of row counts in ascending order; an odd count leaves a last build of one.
void append_gemm_builds(const KernelCollection& collection,
                        std::vector<KernelCompilation>& compilations) {
  for (const auto& [key, row_set] : collection.gemm_rows) {
    // 8-bit float products were refused as unavailable before they could get here.
    if (std::get<0>(key).kind() == Precision::Kind::F8E4M3)
      continue;
    const std::vector<uint32_t> rows(row_set.begin(), row_set.end());
    for (std::size_t i = 0; i < rows.size(); i += 2) {
      const uint32_t large = i + 1 < rows.size() ? rows[i + 1] : rows[i];
      append_gemm_build(key, rows[i], large, compilations);
    }
  }
}

KernelCompilation plain_build(std::string_view source, std::string name,
                              std::vector<std::string> retained) {
  return KernelCompilation{.source = source,
                           .name = std::move(name),
                           .optimization = std::nullopt,
                           .definitions = {},
                           .retained_symbols = std::move(retained)};
}

// ---------------------------------------------------------------------------------------------
// Unpacks and rearrangements

// "o{entry}_r{lr}_p{pr}_c{lc}_p{pc}": the part every name of one sized build shares.
std::string sized_spec(uint32_t entry, uint32_t logical_rows, uint32_t physical_rows,
                       uint32_t logical_columns, uint32_t physical_columns) {
  return fmt::format("o{}_r{}_p{}_c{}_p{}", entry, logical_rows, physical_rows, logical_columns,
                     physical_columns);
}

// The assembly wrapper that exposes a compiled routine's entry under its call symbol.
KernelCompilation wrapper_build(std::string name, const std::string& call_symbol,
                                const std::string& entry_symbol) {
  KernelCompilation build = plain_build("rearrange_f16.S", std::move(name), {call_symbol});
  build.definitions = {{"REARRANGE_CALL_SYMBOL", call_symbol},
                       {"REARRANGE_ENTRY_SYMBOL", entry_symbol}};
  return build;
}

void append_unpack_builds(const KernelCollection& collection,
                          std::vector<KernelCompilation>& compilations) {
  for (const UnpackKey& key : collection.unpacks) {
    const uint32_t entry = key.source.entry_index();
    const std::string spec = sized_spec(entry, key.logical_rows, key.physical_rows,
                                        key.logical_columns, key.physical_columns);
    const std::string routine = fmt::format("UnpackMpuToRowMajorF16_{}", spec);
    KernelCompilation routine_build =
        plain_build("unpack_mpu_f16.cpp", fmt::format("unpack_mpu_f16_entry_{}", spec), {});
    routine_build.optimization = KernelOptimization::Speed;
    routine_build.definitions = {{"UNPACK_SOURCE_ORDER", decimal(entry)},
                                 {"UNPACK_LOGICAL_ROWS", decimal(key.logical_rows)},
                                 {"UNPACK_PHYSICAL_ROWS", decimal(key.physical_rows)},
                                 {"UNPACK_LOGICAL_COLUMNS", decimal(key.logical_columns)},
                                 {"UNPACK_PHYSICAL_COLUMNS", decimal(key.physical_columns)},
                                 {"UNPACK_ROUTINE_NAME", routine}};
    compilations.push_back(std::move(routine_build));
    compilations.push_back(
        wrapper_build(fmt::format("unpack_mpu_f16_wrapper_{}", spec),
                      fmt::format("vyx_stack_unpack_mpu_to_row_major_f16_{}", spec),
                      fmt::format("__runEntry_{}", routine)));
  }
}

// One of the hand-written assembly kernels serving this target and these sizes, if any.
std::optional<KernelCompilation> assembly_rearrangement(const RearrangementSpecialization& key,
                                                        const std::string& spec,
                                                        const std::string& call_symbol) {
  const auto build = [&](std::string_view source, std::string_view base) {
    KernelCompilation compilation =
        plain_build(source, fmt::format("{}_{}", base, spec), {call_symbol});
    compilation.definitions = {{"REARRANGE_CALL_SYMBOL", call_symbol}};
    return compilation;
  };
  const uint32_t lr = key.logical_rows;
  const uint32_t pr = key.physical_rows;
  const uint32_t lc = key.logical_columns;
  const uint32_t pc = key.physical_columns;
  if (key.target.is<RearrangeTarget::MpuLeft>() && lc % 2 == 0 && pc % 16 == 0) {
    KernelCompilation compilation = build("rearrange_mpu_left_f16.S", "rearrange_mpu_left_f16");
    compilation.definitions.insert(compilation.definitions.end(),
                                   {{"REARRANGE_LOGICAL_ROWS", decimal(lr)},
                                    {"REARRANGE_PHYSICAL_ROWS", decimal(pr)},
                                    {"REARRANGE_LOGICAL_COLUMNS", decimal(lc)},
                                    {"REARRANGE_PHYSICAL_COLUMNS", decimal(pc)}});
    return compilation;
  }
  const auto* block = key.target.get_if<RearrangeTarget::BlockMajor>();
  if (block != nullptr && block->row_block == 64 && block->column_block == 16 && pr == 64 &&
      lc % 4 == 0 && pc % 16 == 0) {
    KernelCompilation compilation =
        build("rearrange_block_major_f16.S", "rearrange_block_major_f16");
    compilation.definitions.emplace_back("REARRANGE_PHYSICAL_COLUMNS", decimal(pc));
    return compilation;
  }
  if (key.target.is<RearrangeTarget::MpuTransposedRight>() && lr == 64 && pr == 64 && lc == 16 &&
      pc == 16)
    return build("rearrange_transposed_right_f16.S", "rearrange_transposed_right_f16");
  return std::nullopt;
}

void append_rearrangement_builds(const KernelCollection& collection,
                                 std::vector<KernelCompilation>& compilations) {
  for (const RearrangementSpecialization& key : collection.rearrangements) {
    const uint32_t entry = key.target.entry_index();
    const std::string spec = sized_spec(entry, key.logical_rows, key.physical_rows,
                                        key.logical_columns, key.physical_columns);
    const std::string call_symbol =
        fmt::format("vyx_stack_rearrange_row_major_to_mpu_f16_{}", spec);
    if (std::optional<KernelCompilation> assembly =
            assembly_rearrangement(key, spec, call_symbol)) {
      compilations.push_back(std::move(*assembly));
      continue;
    }
    const std::string routine = fmt::format("RearrangeRowMajorToMpuF16_{}", spec);
    const auto* block = key.target.get_if<RearrangeTarget::BlockMajor>();
    const uint32_t row_block = block != nullptr ? block->row_block : 64;
    const uint32_t column_block = block != nullptr ? block->column_block : 16;
    KernelCompilation routine_build =
        plain_build("rearrange_f16.cpp", fmt::format("rearrange_f16_entry_{}", spec), {});
    routine_build.optimization = KernelOptimization::Speed;
    routine_build.definitions = {{"REARRANGE_TARGET_ORDER", decimal(entry)},
                                 {"REARRANGE_LOGICAL_ROWS", decimal(key.logical_rows)},
                                 {"REARRANGE_PHYSICAL_ROWS", decimal(key.physical_rows)},
                                 {"REARRANGE_LOGICAL_COLUMNS", decimal(key.logical_columns)},
                                 {"REARRANGE_PHYSICAL_COLUMNS", decimal(key.physical_columns)},
                                 {"REARRANGE_INNER_DIMENSION", "16"},
                                 {"REARRANGE_ROW_BLOCK", decimal(row_block)},
                                 {"REARRANGE_COLUMN_BLOCK", decimal(column_block)},
                                 {"REARRANGE_ROUTINE_NAME", routine}};
    compilations.push_back(std::move(routine_build));
    compilations.push_back(wrapper_build(fmt::format("rearrange_f16_wrapper_{}", spec), call_symbol,
                                         fmt::format("__runEntry_{}", routine)));
  }
}

// ---------------------------------------------------------------------------------------------
// Attention builds

// The one size configuration the three attention builds are specialized for.
struct AttentionConfiguration {
  uint32_t small_query = 0;
  uint32_t large_query = 0;
  uint32_t small_key = 0;
  uint32_t large_key = 0;
  uint32_t head_dimension = 0;
  uint32_t value_dimension = 0;
  uint32_t padded_value_dimension = 0;
  uint32_t key_block_columns = 0;
  // Key sizes whose softmax pads its keys (served by the assembly softmax).
  std::set<uint32_t> padded_keys;
};

// The configuration of one build set serving `stages`: the least and greatest query and key
// sizes; the head dimension of the first softmax; the value dimensions and key block of the last
// merge (of the first softmax when no merge follows). RequirementMismatch without a softmax.
Result<AttentionConfiguration, Error> attention_configuration(
    std::span<const AttentionStage> stages) {
  AttentionConfiguration config;
  const auto [least_query, greatest_query] =
      std::ranges::minmax(stages | std::views::transform(&AttentionStage::query_rows));
  config.small_query = least_query;
  config.large_query = greatest_query;
  bool softmax_seen = false;
  bool configured = false;
  for (const AttentionStage& stage : stages) {
    if (const auto* softmax = stage.spec.get_if<Spec::AttentionSoftmax>()) {
      config.small_key =
          softmax_seen ? std::min(config.small_key, softmax->key_columns) : softmax->key_columns;
      config.large_key =
          softmax_seen ? std::max(config.large_key, softmax->key_columns) : softmax->key_columns;
      softmax_seen = true;
      if (softmax->key_columns != softmax->padded_key_columns)
        config.padded_keys.insert(softmax->key_columns);
      if (!configured) {
        config.head_dimension = softmax->head_dimension;
        config.key_block_columns = softmax->padded_key_columns;
      }
    } else if (const auto* merge = stage.spec.get_if<Spec::AttentionMerge>()) {
      config.value_dimension = merge->value_dimension;
      config.padded_value_dimension = merge->padded_value_dimension;
      config.key_block_columns = merge->key_block_columns;
    }
    configured = true;
  }
  if (!softmax_seen)
    return std::unexpected(Error::RequirementMismatch{});
  return config;
}

// The six symbols one attention build set defines, all distinct.
struct AttentionSymbols {
  std::string softmax_small_query_small_key;
  std::string softmax_large_query_small_key;
  std::string softmax_small_query_large_key;
  std::string softmax_large_query_large_key;
  std::string merge_small_query;
  std::string merge_large_query;

  [[nodiscard]] std::vector<KernelDefinition> softmax_definitions() const {
    return {{"ATTENTION_SOFTMAX_SMALL_QUERY_SMALL_KEY_SYMBOL", softmax_small_query_small_key},
            {"ATTENTION_SOFTMAX_LARGE_QUERY_SMALL_KEY_SYMBOL", softmax_large_query_small_key},
            {"ATTENTION_SOFTMAX_SMALL_QUERY_LARGE_KEY_SYMBOL", softmax_small_query_large_key},
            {"ATTENTION_SOFTMAX_LARGE_QUERY_LARGE_KEY_SYMBOL", softmax_large_query_large_key}};
  }
  [[nodiscard]] std::vector<KernelDefinition> merge_definitions() const {
    return {{"ATTENTION_MERGE_SMALL_QUERY_SYMBOL", merge_small_query},
            {"ATTENTION_MERGE_LARGE_QUERY_SYMBOL", merge_large_query}};
  }
  [[nodiscard]] bool defines_softmax(const std::string& symbol) const {
    return symbol == softmax_small_query_small_key || symbol == softmax_large_query_small_key ||
           symbol == softmax_small_query_large_key || symbol == softmax_large_query_large_key;
  }
  [[nodiscard]] bool defines_merge(const std::string& symbol) const {
    return symbol == merge_small_query || symbol == merge_large_query;
  }
  [[nodiscard]] bool defines(const std::string& symbol) const {
    return defines_softmax(symbol) || defines_merge(symbol);
  }
  [[nodiscard]] std::array<std::string*, 6> names() {
    return {&softmax_small_query_small_key,
            &softmax_large_query_small_key,
            &softmax_small_query_large_key,
            &softmax_large_query_large_key,
            &merge_small_query,
            &merge_large_query};
  }
};

// Where a size pair collapses, the build still needs distinct symbols, so the duplicate takes
// an "_alternate_..." suffix.
AttentionSymbols attention_symbols(const AttentionConfiguration& c) {
  const auto softmax = [&c](uint32_t query, uint32_t key) {
    return fmt::format("vyx_stack_attention_softmax_f16_q{}_d{}_k{}_p{}", query, c.head_dimension,
                       key, c.key_block_columns);
  };
  const auto merge = [&c](uint32_t query) {
    return fmt::format("vyx_stack_attention_merge_f16_q{}_v{}_p{}_k{}", query, c.value_dimension,
                       c.padded_value_dimension, c.key_block_columns);
  };
  const bool one_query = c.small_query == c.large_query;
  const bool one_key = c.small_key == c.large_key;
  const std::string ss = softmax(c.small_query, c.small_key);
  const std::string ms = merge(c.small_query);
  return AttentionSymbols{
      .softmax_small_query_small_key = ss,
      .softmax_large_query_small_key =
          one_query ? ss + "_alternate_query" : softmax(c.large_query, c.small_key),
      .softmax_small_query_large_key =
          one_key ? ss + "_alternate_key" : softmax(c.small_query, c.large_key),
      .softmax_large_query_large_key =
          one_query || one_key ? ss + "_alternate_query_key" : softmax(c.large_query, c.large_key),
      .merge_small_query = ms,
      .merge_large_query = one_query ? ms + "_alternate_query" : merge(c.large_query),
  };
}

// The symbols the stages call, sorted into the lists each build must keep.
struct AttentionStageSymbols {
  std::vector<std::string> plain_softmax;
  std::vector<std::string> padded_softmax;
  std::vector<std::string> merge;

  // Drops the symbols `defined` does not define: another set keeps those.
  void keep_only(const AttentionSymbols& defined) {
    for (auto* list : {&plain_softmax, &padded_softmax, &merge})
      std::erase_if(*list, [&defined](const std::string& s) { return !defined.defines(s); });
  }
  [[nodiscard]] std::set<std::string> all() const {
    std::set<std::string> symbols(plain_softmax.begin(), plain_softmax.end());
    symbols.insert(padded_softmax.begin(), padded_softmax.end());
    symbols.insert(merge.begin(), merge.end());
    return symbols;
  }
};

Result<AttentionStageSymbols, Error> attention_stage_symbols(std::span<const AttentionStage> stages,
                                                             const AttentionConfiguration& config,
                                                             std::map<Spec, std::string>& symbols) {
  AttentionStageSymbols lists;
  for (const AttentionStage& stage : stages) {
    Result<std::string, Error> symbol = attention_kernel_symbol(stage.spec);
    if (!symbol)
      return std::unexpected(symbol.error());
    if (const auto* softmax = stage.spec.get_if<Spec::AttentionSoftmax>()) {
      append_once(config.padded_keys.contains(softmax->key_columns) ? lists.padded_softmax
                                                                    : lists.plain_softmax,
                  *symbol);
    } else {
      append_once(lists.merge, *symbol);
    }
    symbols[stage.spec] = std::move(*symbol);
  }
  return lists;
}

// One build set defines one configuration; a stage of another size (a third query or key size,
// a second value dimension, a softmax padded to other than the merged key block) would call a
// symbol no build defines, and a head dimension of 0 has no scale.
bool builds_define_every_stage(const AttentionStageSymbols& lists, const AttentionSymbols& defined,
                               const AttentionConfiguration& config) {
  const auto softmax_defined = [&defined](const std::string& s) {
    return defined.defines_softmax(s);
  };
  const auto merge_defined = [&defined](const std::string& s) { return defined.defines_merge(s); };
  return config.head_dimension != 0 && std::ranges::all_of(lists.plain_softmax, softmax_defined) &&
         std::ranges::all_of(lists.padded_softmax, softmax_defined) &&
         std::ranges::all_of(lists.merge, merge_defined);
}

std::vector<KernelDefinition> attention_size_definitions(const AttentionConfiguration& c) {
  return {{"ATTENTION_SMALL_QUERY_ROWS", decimal(c.small_query)},
          {"ATTENTION_LARGE_QUERY_ROWS", decimal(c.large_query)},
          {"ATTENTION_SMALL_KEY_ROWS", decimal(c.small_key)},
          {"ATTENTION_LARGE_KEY_ROWS", decimal(c.large_key)}};
}

template <class T>
void append_all(std::vector<T>& list, std::vector<T> tail) {
  list.insert(list.end(), std::make_move_iterator(tail.begin()),
              std::make_move_iterator(tail.end()));
}

// One build set: its configuration, the symbols it defines and those it keeps.
struct AttentionBuildSet {
  AttentionConfiguration configuration;
  AttentionSymbols defined;
  AttentionStageSymbols kept;
};

// The names of a set's three builds.
struct AttentionBuildNames {
  std::string softmax;
  std::string wrapper;
  std::string stages;
};

// The set of `stages` as one set builds them, specialized for `shape` when given, else for the
// configuration the stages fold to; RequirementMismatch when it cannot define every stage's
// symbol.
Result<AttentionBuildSet, Error> attention_build_set(std::span<const AttentionStage> stages,
                                                     std::optional<AttentionShape> shape,
                                                     std::map<Spec, std::string>& symbols) {
  Result<AttentionConfiguration, Error> configured = attention_configuration(stages);
  if (!configured)
    return std::unexpected(configured.error());
  if (shape) {
    configured->head_dimension = shape->head_dimension;
    configured->value_dimension = shape->value_dimension;
    configured->padded_value_dimension = shape->padded_value_dimension;
    configured->key_block_columns = shape->key_block_columns;
  }
  Result<AttentionStageSymbols, Error> kept = attention_stage_symbols(stages, *configured, symbols);
  if (!kept)
    return std::unexpected(kept.error());
  AttentionSymbols defined = attention_symbols(*configured);
  if (!builds_define_every_stage(*kept, defined, *configured))
    return std::unexpected(Error::RequirementMismatch{});
  return AttentionBuildSet{*configured, std::move(defined), std::move(*kept)};
}

// The three builds of one set.
void append_attention_build_set(const AttentionBuildSet& set, AttentionBuildNames names,
                                KernelBuildPlan& plan) {
  const AttentionConfiguration& c = set.configuration;
  const bool small_key_padded = c.padded_keys.contains(c.small_key);
  const bool large_key_padded = c.large_key != c.small_key && c.padded_keys.contains(c.large_key);

  KernelCompilation softmax =
      plain_build("attention_softmax_f16.cpp", std::move(names.softmax), {});
  softmax.optimization = KernelOptimization::Size;
  softmax.definitions = {{"ATTENTION_HEAD_DIMENSION", decimal(c.head_dimension)},
                         {"ATTENTION_KEY_BLOCK_COLUMNS", decimal(c.key_block_columns)}};
  append_all(softmax.definitions, attention_size_definitions(c));

  KernelCompilation wrapper = plain_build("attention_softmax_f16_wrapper.S",
                                          std::move(names.wrapper), set.kept.plain_softmax);
  wrapper.definitions = set.defined.softmax_definitions();
  if (small_key_padded)
    wrapper.definitions.emplace_back("ATTENTION_USE_ASSEMBLY_SMALL_KEY", "1");
  if (large_key_padded)
    wrapper.definitions.emplace_back("ATTENTION_USE_ASSEMBLY_LARGE_KEY", "1");

  KernelCompilation stages_build =
      plain_build("attention_stages_f16.S", std::move(names.stages), set.kept.merge);
  append_all(stages_build.retained_symbols, set.kept.padded_softmax);
  stages_build.optimization = KernelOptimization::Speed;
  stages_build.definitions = {
      {"ATTENTION_HEAD_DIMENSION", decimal(c.head_dimension)},
      {"ATTENTION_VALUE_DIMENSION", decimal(c.value_dimension)},
      {"ATTENTION_PADDED_VALUE_DIMENSION", decimal(c.padded_value_dimension)},
      {"ATTENTION_KEY_BLOCK_COLUMNS", decimal(c.key_block_columns)}};
  append_all(stages_build.definitions, attention_size_definitions(c));
  stages_build.definitions.emplace_back(
      "ATTENTION_SCALE_BITS",
      fmt::format("0x{:08x}", attention_kernel_scale_bits(c.head_dimension)));
  append_all(stages_build.definitions, set.defined.softmax_definitions());
  append_all(stages_build.definitions, set.defined.merge_definitions());
  if (small_key_padded)
    stages_build.definitions.emplace_back("ATTENTION_BUILD_ASSEMBLY_SOFTMAX_SMALL_KEY", "1");
  if (large_key_padded)
    stages_build.definitions.emplace_back("ATTENTION_BUILD_ASSEMBLY_SOFTMAX_LARGE_KEY", "1");

  plan.compilations.push_back(std::move(softmax));
  plan.compilations.push_back(std::move(wrapper));
  plan.compilations.push_back(std::move(stages_build));
}

// The names of the only build set.
AttentionBuildNames only_set_names(const AttentionConfiguration& c) {
  return AttentionBuildNames{
      .softmax = fmt::format("attention_softmax_q{}_q{}_d{}", c.small_query, c.large_query,
                             c.head_dimension),
      .wrapper = "attention_softmax_wrapper",
      .stages = fmt::format("attention_stages_q{}_q{}_d{}_v{}", c.small_query, c.large_query,
                            c.head_dimension, c.value_dimension),
  };
}

// The names of one of several sets. The wrapper's name carries the query sizes and head
// dimension as the others do; where those do not tell `c`'s set apart (`shared`), every name
// adds the key sizes, the key block and the value dimensions, which together with them do.
AttentionBuildNames one_of_several_set_names(const AttentionConfiguration& c, bool shared) {
  const std::string sizes =
      shared ? fmt::format("_k{}_k{}_b{}_v{}_p{}", c.small_key, c.large_key, c.key_block_columns,
                           c.value_dimension, c.padded_value_dimension)
             : std::string();
  return AttentionBuildNames{
      .softmax = fmt::format("attention_softmax_q{}_q{}_d{}{}", c.small_query, c.large_query,
                             c.head_dimension, sizes),
      .wrapper = fmt::format("attention_softmax_wrapper_q{}_q{}_d{}{}", c.small_query,
                             c.large_query, c.head_dimension, sizes),
      .stages = fmt::format("attention_stages_q{}_q{}_d{}_v{}{}", c.small_query, c.large_query,
                            c.head_dimension, c.value_dimension, sizes),
  };
}

// Which set of the partition a stage belongs to: its attention's shape, then the pair of query
// sizes of that shape, then (softmaxes only) the pair of key sizes those query sizes' softmaxes
// use; a shape's merges go with the first pair of keys of their query pair.
struct AttentionSetKey {
  AttentionShape shape;
  std::size_t query_pair = 0;
  std::size_t key_pair = 0;
  friend auto operator<=>(const AttentionSetKey&, const AttentionSetKey&) = default;
};

// Where `size` falls among `sizes` cut into pairs in ascending order.
std::size_t pair_of(const std::set<uint32_t>& sizes, uint32_t size) {
  return static_cast<std::size_t>(std::distance(sizes.begin(), sizes.find(size))) / 2;
}

// The stages of every build set. One set specializes one shape (head dimension, value
// dimensions, key block), at most two query sizes and at most two key sizes, so a shape gets
// one set for each pair of its query sizes in ascending order, as the product builds pair their
// row counts, and each pair of query sizes one set for each pair of the key sizes its softmaxes
// use. Attentions of one shape share their sets. Sets are in key order; stages keep their
// first-seen order within a set.
std::map<AttentionSetKey, std::vector<AttentionStage>> attention_build_sets(
    std::span<const AttentionStage> stages) {
  std::map<AttentionShape, std::set<uint32_t>> query_sizes;
  for (const AttentionStage& stage : stages)
    query_sizes[stage.shape].insert(stage.query_rows);
  const auto query_pair = [&query_sizes](const AttentionStage& stage) {
    return std::pair{stage.shape, pair_of(query_sizes.at(stage.shape), stage.query_rows)};
  };
  std::map<std::pair<AttentionShape, std::size_t>, std::set<uint32_t>> key_sizes;
  for (const AttentionStage& stage : stages) {
    if (const auto* softmax = stage.spec.get_if<Spec::AttentionSoftmax>())
      key_sizes[query_pair(stage)].insert(softmax->key_columns);
  }
  std::map<AttentionSetKey, std::vector<AttentionStage>> sets;
  for (const AttentionStage& stage : stages) {
    const auto [shape, queries] = query_pair(stage);
    const auto* softmax = stage.spec.get_if<Spec::AttentionSoftmax>();
    const std::size_t keys =
        softmax != nullptr ? pair_of(key_sizes.at({shape, queries}), softmax->key_columns) : 0;
    sets[AttentionSetKey{shape, queries, keys}].push_back(stage);
  }
  return sets;
}

// Gives each of `set`'s names that some other set defines or calls a suffix of the set's own
// (`index`, its place among the sets), and drops what it no longer defines from what it keeps:
// two builds defining one symbol cannot be linked together, and a symbol called from a stage
// must come from the set that keeps it. Names that stages of this set call and no earlier set
// defines stay as they are; so does every name when there is one set.
void rename_names_of_others(AttentionBuildSet& set, std::size_t index,
                            const std::set<std::string>& called,
                            const std::set<std::string>& defined_before) {
  const std::set<std::string> own = set.kept.all();
  for (std::string* name : set.defined.names()) {
    if (defined_before.contains(*name) || (called.contains(*name) && !own.contains(*name)))
      *name += fmt::format("_set{}", index);
  }
  set.kept.keep_only(set.defined);
  // The sets before this one keep what it no longer defines.
  const bool every_call_defined = std::ranges::all_of(own, [&](const std::string& symbol) {
    return set.defined.defines(symbol) || defined_before.contains(symbol);
  });
  VYX_ASSERT(every_call_defined, "an attention stage calls a symbol no earlier set keeps");
}

// Several build sets, one per configuration the stages need (attention_build_sets). A symbol
// several sets could define, such as the merge of one query size that several pairs of key
// sizes share, is defined and kept by the first; the others define it under a name of their
// own. RequirementMismatch for a set no build can define (merges without a softmax).
Result<void, Error> append_partitioned_attention_builds(std::span<const AttentionStage> stages,
                                                        KernelBuildPlan& plan) {
  std::vector<AttentionBuildSet> sets;
  for (const auto& [key, set_stages] : attention_build_sets(stages)) {
    // The set's shape, not the fold of its stages: a set may start with a merge whose softmax
    // went to the set of another pair of key sizes, or have no merges of its own.
    Result<AttentionBuildSet, Error> set = attention_build_set(set_stages, key.shape, plan.symbols);
    if (!set)
      return std::unexpected(set.error());
    sets.push_back(std::move(*set));
  }
  std::set<std::string> called;
  for (const AttentionBuildSet& set : sets) {
    const std::set<std::string> own = set.kept.all();
    called.insert(own.begin(), own.end());
  }
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::size_t> sets_named_alike;
  for (const AttentionBuildSet& set : sets) {
    const AttentionConfiguration& c = set.configuration;
    ++sets_named_alike[{c.small_query, c.large_query, c.head_dimension}];
  }
  std::set<std::string> defined_before;
  for (std::size_t index = 0; index < sets.size(); ++index) {
    AttentionBuildSet& set = sets[index];
    rename_names_of_others(set, index, called, defined_before);
    for (std::string* name : set.defined.names())
      defined_before.insert(*name);
    const AttentionConfiguration& c = set.configuration;
    const bool shared = sets_named_alike.at({c.small_query, c.large_query, c.head_dimension}) > 1;
    append_attention_build_set(set, one_of_several_set_names(c, shared), plan);
  }
  return {};
}

// One stage per spec, in first-seen order: the stages as one build set sees them.
std::vector<AttentionStage> stages_of_distinct_specs(std::span<const AttentionStage> stages) {
  std::vector<AttentionStage> distinct;
  std::set<Spec> seen;
  for (const AttentionStage& stage : stages) {
    if (seen.insert(stage.spec).second)
      distinct.push_back(stage);
  }
  return distinct;
}

// The attention builds: one set with the fixed names when one set defines every stage's symbol,
// else one set per configuration the stages need.
Result<void, Error> append_attention_builds(std::span<const AttentionStage> stages,
                                            KernelBuildPlan& plan) {
  const std::vector<AttentionStage> distinct = stages_of_distinct_specs(stages);
  std::map<Spec, std::string> symbols;
  if (Result<AttentionBuildSet, Error> only = attention_build_set(distinct, std::nullopt, symbols);
      only) {
    plan.symbols.merge(symbols);
    append_attention_build_set(*only, only_set_names(only->configuration), plan);
    return {};
  }
  return append_partitioned_attention_builds(stages, plan);
}

Result<void, Error> append_compilations(const KernelCollection& collection, KernelBuildPlan& plan) {
  append_gemm_builds(collection, plan.compilations);
  if (collection.gelu) {
    plan.compilations.push_back(
        plain_build("gelu_f16.S", "gelu_f16", {"vyx_stack_gelu_tanh_approx_f16"}));
  }
  if (collection.reduction) {
    plan.compilations.push_back(
        plain_build("reduce_add_f16.S", "reduce_add_f16", {"vyx_stack_reduce_sum_f16"}));
  }
  append_unpack_builds(collection, plan.compilations);
  append_rearrangement_builds(collection, plan.compilations);
  if (!collection.unpacks.empty() || !collection.rearrangements.empty() ||
      !collection.attention_stages.empty())
    plan.compilations.push_back(plain_build("worker_support.S", "worker_support", {}));
  if (!collection.attention_stages.empty())
    return append_attention_builds(collection.attention_stages, plan);
  return {};
}

// GEMM and rearrangement specs call the symbol of the build that holds their sizes; attention
// specs got theirs with the attention builds.
Result<void, Error> assign_planned_symbols(const std::set<Spec>& planned, KernelBuildPlan& plan) {
  for (const Spec& spec : planned) {
    if (plan.symbols.contains(spec))
      continue;
    Result<std::string, Error> symbol = specialized_kernel_symbol(spec);
    if (!symbol)
      return std::unexpected(symbol.error());
    plan.symbols.emplace(spec, std::move(*symbol));
  }
  return {};
}

}  // namespace

void debug_write(DebugOut& out, KernelOptimization optimization) {
  out.write(optimization == KernelOptimization::Size ? "Size" : "Speed");
}

void debug_write(DebugOut& out, const KernelCompilation& compilation) {
  DebugRecord(out, "KernelCompilation")
      .field("source", compilation.source)
      .field("name", compilation.name)
      .field("optimization", compilation.optimization)
      .field("definitions", compilation.definitions)
      .field("retained_symbols", compilation.retained_symbols);
}

void debug_write(DebugOut& out, const PlannedKernelCall& call) {
  DebugRecord(out, "PlannedKernelCall")
      .field("symbol", call.symbol)
      .field("arguments", call.arguments);
}

void debug_write(DebugOut& out, const KernelBuildPlan& plan) {
  DebugRecord(out, "KernelBuildPlan")
      .field("compilations", plan.compilations)
      .field("symbols", plan.symbols);
}

Result<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_program(
    const low::LowProgram& program) {
  KernelCollection collection;
  for (const low::TileWorkList& list : program.tiles) {
    collection.walked_head_dimension = 0;
    if (const Result<void, Error> collected = collect_kernels(program, list, collection);
        !collected)
      return std::unexpected(collected.error());
    record_unmerged_softmaxes(0, 0, collection);
  }
  KernelBuildPlan plan;
  if (const Result<void, Error> appended = append_compilations(collection, plan); !appended)
    return std::unexpected(appended.error());
  if (const Result<void, Error> assigned = assign_planned_symbols(collection.planned_specs, plan);
      !assigned)
    return std::unexpected(assigned.error());
  return plan;
}

Result<PlannedKernelCall, KernelAbiError> KernelBuildPlan::call(
    const low::KernelRun& run, std::span<const low::LowShard> shards) const {
  const Result<KernelAbi, Error> abi = validate_kernel_run(run, shards);
  if (!abi)
    return std::unexpected(abi.error());
  if (abi->availability != KernelAvailability::Implemented)
    return std::unexpected(Error::Unavailable{run.kernel()});
  PlannedKernelCall call;
  if (const std::optional<std::string_view> exact = abi->symbols.exact()) {
    call.symbol = std::string(*exact);
  } else {
    const auto planned = symbols.find(run.kernel());
    if (planned == symbols.end())
      return std::unexpected(Error::RequirementMismatch{});
    call.symbol = planned->second;
  }
  Result<std::vector<uint32_t>, Error> arguments = scalar_values(run, shards, *abi);
  if (!arguments)
    return std::unexpected(arguments.error());
  call.arguments = std::move(*arguments);
  return call;
}

}  // namespace vyx::codegen::kernel

#include "vyx/codegen/tile/exchange_rows.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <utility>
#include <vector>

#include "vyx/support/checked.h"
#include "vyx/support/parallel.h"
#include "vyx/target/exchange/transfer.h"
#include "vyx/target/memory.h"

namespace vyx::codegen::tile {

namespace {

using Error = TileLoweringError;

// The byte length of `words` 32-bit words, none past 32 bits.
std::optional<uint32_t> word_bytes(std::size_t words) {
  const std::optional<uint32_t> count = checked_narrow_u32(words);
  return count ? checked_mul(*count, 4) : std::nullopt;
}

// What one phase gives the tile being laid out.
struct PhaseRow {
  const exchange::PhysicalExchangePhase* phase = nullptr;
  bool active = false;
  std::span<const uint32_t> words;
  uint32_t incoming_base = 0;
  std::span<const exchange::ExchangeRowPatch> repeat_patches;
  std::span<const exchange::ExchangeActivity> activities;
};

// The phase's part for `tile`: its own entries on a compute tile, the inactive return word on a
// tile past the program's tiles.
Result<PhaseRow, Error> phase_row(const exchange::PhysicalExchangePhase& phase, uint16_t tile,
                                  uint16_t scheduled_tiles,
                                  std::span<const uint32_t> inactive_program) {
  PhaseRow row;
  row.phase = &phase;
  row.words = inactive_program;
  if (tile >= scheduled_tiles)
    return row;
  if (phase.programs.size() <= tile || phase.incoming_bases.size() <= tile ||
      phase.activities.size() <= tile || phase.repeat_patches.size() <= tile)
    return std::unexpected(Error::MissingExchangeRow{tile});
  if (const auto& program = phase.programs[tile]; program.has_value()) {
    row.active = true;
    row.words = *program;
  }
  row.incoming_base = phase.incoming_bases[tile];
  row.repeat_patches = phase.repeat_patches[tile];
  row.activities = phase.activities[tile];
  return row;
}

// Rows equal up to their address operands share one placed row; a row with repeat patches also
// carries its phase's position, so it never shares (its patches rewrite its own words).
struct SharingKey {
  std::vector<uint32_t> normalized;
  std::optional<uint32_t> phase_index;

  friend auto operator<=>(const SharingKey&, const SharingKey&) = default;
};

// The row placed for a key and the byte offsets its phases restore before running it.
struct SharedRow {
  target::PlacedExchangeRow program;
  std::optional<target::PlacedExchangeRow> offsets;
};

// What the phases of one key have in common on this tile.
struct KeyUse {
  uint32_t uses = 0;
  // Per word of the normalized row: whether any phase of the key differs from it there.
  std::vector<bool> differs;
  std::optional<SharedRow> placed;
};

using KeyMap = std::map<SharingKey, KeyUse>;

// Hands out consecutive rows of the region.
class RegionCursor {
 public:
  explicit RegionCursor(uint32_t start) : position_(start) {}

  [[nodiscard]] Result<void, Error> align_row() {
    auto aligned = align_up(position_, kExchangeRowAlignment);
    if (!aligned)
      return std::unexpected(aligned.error());
    position_ = *aligned;
    return {};
  }

  // `words` placed at the cursor, which moves past them.
  [[nodiscard]] Result<target::PlacedExchangeRow, Error> place(std::vector<uint32_t> words) {
    const std::optional<uint32_t> bytes = word_bytes(words.size());
    const std::optional<uint32_t> next = bytes ? checked_add(position_, *bytes) : std::nullopt;
    if (!next)
      return std::unexpected(Error::Overflow{});
    target::PlacedExchangeRow row{position_, std::move(words)};
    position_ = *next;
    return row;
  }

  [[nodiscard]] uint32_t position() const { return position_; }

 private:
  uint32_t position_;
};

// The counting pass: every phase's key, with the use count and the positions at which the
// phases of each key differ from its normalized row.
Result<std::vector<KeyMap::iterator>, Error> count_keys(std::span<const PhaseRow> rows,
                                                        KeyMap& keys) {
  std::vector<KeyMap::iterator> phase_keys;
  phase_keys.reserve(rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const PhaseRow& row = rows[index];
    std::optional<uint32_t> phase_index;
    if (!row.repeat_patches.empty()) {
      phase_index = checked_narrow_u32(index);
      if (!phase_index)
        return std::unexpected(Error::Overflow{});
    }
    SharingKey key{target::normalized_exchange_address_words(row.words), phase_index};
    const auto [entry, inserted] = keys.try_emplace(std::move(key));
    const std::vector<uint32_t>& normalized = entry->first.normalized;
    KeyUse& use = entry->second;
    if (inserted)
      use.differs.assign(normalized.size(), false);
    ++use.uses;
    for (std::size_t i = 0; i < normalized.size(); ++i)
      use.differs[i] = use.differs[i] || row.words[i] != normalized[i];
    phase_keys.push_back(entry);
  }
  return phase_keys;
}

// Word positions at which the shared row of `use` is patched, ascending. A single use runs its
// own words and needs none. The positions are the union over every phase of the key: a phase
// restores each of them, also those where its own word equals the normalized one, since an
// earlier phase may have patched a different value there.
std::vector<uint32_t> patched_positions(const KeyUse& use) {
  std::vector<uint32_t> positions;
  if (use.uses < 2)
    return positions;
  for (std::size_t i = 0; i < use.differs.size(); ++i) {
    if (use.differs[i])
      positions.push_back(static_cast<uint32_t>(i));
  }
  return positions;
}

// The row of the phase's key, placed by the key's first phase (with its offsets row right after
// it when the key is patched).
Result<SharedRow, Error> shared_row(const PhaseRow& row, KeyMap::iterator key,
                                    std::span<const uint32_t> positions, RegionCursor& cursor) {
  KeyUse& use = key->second;
  if (use.placed)
    return *use.placed;
  if (auto aligned = cursor.align_row(); !aligned)
    return std::unexpected(aligned.error());
  const bool shared = use.uses >= 2;
  auto program = cursor.place(shared ? key->first.normalized
                                     : std::vector<uint32_t>(row.words.begin(), row.words.end()));
  if (!program)
    return std::unexpected(program.error());
  SharedRow placed{std::move(*program), std::nullopt};
  if (!positions.empty()) {
    std::vector<uint32_t> offsets;
    offsets.reserve(positions.size());
    for (const uint32_t position : positions) {
      const std::optional<uint32_t> offset = checked_mul(position, 4);
      if (!offset)
        return std::unexpected(Error::Overflow{});
      offsets.push_back(*offset);
    }
    auto offsets_row = cursor.place(std::move(offsets));
    if (!offsets_row)
      return std::unexpected(offsets_row.error());
    placed.offsets = std::move(*offsets_row);
  }
  use.placed = placed;
  return placed;
}

// The memory elements touched by `words` words from `address`, ascending.
std::vector<target::MemoryElement> touched_elements(uint32_t address, uint32_t words) {
  std::vector<target::MemoryElement> elements;
  target::MemoryElements range = target::memory_elements_for_words(address, words);
  while (const std::optional<target::MemoryElement> element = range.next())
    elements.push_back(*element);
  return elements;
}

// ExchangeRowDataConflict for the first activity of the phase on the tile whose data shares a
// memory element with the row the tile executes.
Result<void, Error> check_row_data(const PhaseRow& row, uint16_t tile,
                                   const target::PlacedExchangeRow& program) {
  const std::optional<uint32_t> row_words = checked_narrow_u32(program.words.size());
  if (!row_words)
    return std::unexpected(Error::Overflow{});
  const std::vector<target::MemoryElement> row_elements =
      touched_elements(program.address, *row_words);
  for (const exchange::ExchangeActivity& activity : row.activities) {
    target::MemoryElements data = target::memory_elements_for_words(activity.address,
                                                                    activity.words);
    while (const std::optional<target::MemoryElement> element = data.next()) {
      if (std::binary_search(row_elements.begin(), row_elements.end(), *element))
        return std::unexpected(Error::ExchangeRowDataConflict{
            .tile = tile,
            .phase = row.phase->id,
            .row_address = program.address,
            .transfer = activity.transfer,
            .kind = activity.kind,
            .data_address = activity.address,
        });
    }
  }
  return {};
}

// The phase placed at the cursor: its (possibly shared) row, its setup patch and its repeat
// patches.
Result<PlacedExchange, Error> place_phase(const PhaseRow& row, KeyMap::iterator key,
                                          RegionCursor& cursor) {
  const std::vector<uint32_t> positions = patched_positions(key->second);
  auto program = shared_row(row, key, positions, cursor);
  if (!program)
    return std::unexpected(program.error());
  PlacedExchange placed;
  placed.active = row.active;
  placed.incoming_base = row.incoming_base;
  placed.program = program->program;
  if (program->offsets) {
    std::vector<uint32_t> values;
    values.reserve(positions.size());
    for (const uint32_t position : positions)
      values.push_back(row.words[position]);
    auto values_row = cursor.place(std::move(values));
    if (!values_row)
      return std::unexpected(values_row.error());
    placed.setup_patch = target::ExchangeSetupPatch{*program->offsets, std::move(*values_row)};
  }
  for (const exchange::ExchangeRowPatch& patch : row.repeat_patches) {
    auto values_row = cursor.place(patch.values);
    if (!values_row)
      return std::unexpected(values_row.error());
    placed.repeat_patches.push_back(target::ExchangePatch{patch.word_offset, std::move(*values_row)});
  }
  return placed;
}

}  // namespace

Result<uint32_t, TileLoweringError> align_up(uint32_t value, uint32_t alignment) {
  const std::optional<uint32_t> aligned = checked_align_up(value, alignment);
  if (!aligned)
    return std::unexpected(Error::Overflow{});
  return *aligned;
}

Result<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, uint16_t tile,
    uint16_t scheduled_tiles, uint32_t base, bool check_data) {
  const auto start = align_up(base, kExchangeRowAlignment);
  if (!start)
    return std::unexpected(start.error());
  ExchangeRowLayout layout{.rows = {}, .end = *start};
  if (phases.empty())
    return layout;

  const std::vector<uint32_t> inactive_program = exchange::inactive_exchange_program();
  std::vector<PhaseRow> rows;
  rows.reserve(phases.size());
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    auto row = phase_row(phase, tile, scheduled_tiles, inactive_program);
    if (!row)
      return std::unexpected(row.error());
    rows.push_back(*row);
  }

  KeyMap keys;
  const auto phase_keys = count_keys(rows, keys);
  if (!phase_keys)
    return std::unexpected(phase_keys.error());

  RegionCursor cursor(*start);
  for (std::size_t index = 0; index < rows.size(); ++index) {
    auto placed = place_phase(rows[index], (*phase_keys)[index], cursor);
    if (!placed)
      return std::unexpected(placed.error());
    if (check_data && placed->active) {
      if (auto checked = check_row_data(rows[index], tile, placed->program); !checked)
        return std::unexpected(checked.error());
    }
    layout.rows.insert_or_assign(rows[index].phase->id, std::move(*placed));
  }
  layout.end = cursor.position();
  return layout;
}

Result<uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, uint16_t execution_tiles,
    uint16_t scheduled_tiles) {
  // Every tile past the program's tiles runs the same inactive layout, so the first of them
  // stands for all.
  const uint16_t compute_tiles = std::min(execution_tiles, scheduled_tiles);
  const uint32_t last = execution_tiles > scheduled_tiles ? compute_tiles + 1u : compute_tiles;
  // Tiles lay out independently; the lowest failing tile's error is the first error.
  const std::vector<Result<uint32_t, Error>> ends =
      parallel_map(last, [&](std::size_t tile) -> Result<uint32_t, Error> {
        const auto layout =
            layout_exchange_rows(phases, static_cast<uint16_t>(tile), scheduled_tiles, 0, false);
        if (!layout)
          return std::unexpected(layout.error());
        return layout->end;
      });
  uint32_t largest = 0;
  for (const Result<uint32_t, Error>& end : ends) {
    if (!end)
      return std::unexpected(end.error());
    largest = std::max(largest, *end);
  }
  return largest;
}

}  // namespace vyx::codegen::tile

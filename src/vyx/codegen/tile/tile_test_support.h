#pragma once

// Physical exchange phases written by hand for the unit tests of exchange row layout and tile
// program assembly, and the helpers that read their placed rows back.

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "vyx/codegen/exchange/lower.h"
#include "vyx/codegen/tile/error.h"
#include "vyx/codegen/tile/exchange_rows.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/result.h"
#include "vyx/target/instruction.h"

namespace vyx::codegen::tile {

// GoogleTest prints the error by its debug text.
inline void PrintTo(const TileLoweringError& error, std::ostream* os) {
  *os << debug_text(error);
}

}  // namespace vyx::codegen::tile

namespace vyx::codegen::tile::test_support {

inline constexpr uint32_t kReturnWord = target::RETURN_INSTRUCTION;

// A SEND word of one word whose address operand is `word_address` (bits 3 to 20).
inline uint32_t send_word(uint32_t word_address) {
  return *target::encode_send(0, 0, word_address);
}

// A row of sends from these word addresses, then the return word.
inline std::vector<uint32_t> send_row(std::initializer_list<uint32_t> word_addresses) {
  std::vector<uint32_t> row;
  for (const uint32_t address : word_addresses)
    row.push_back(send_word(address));
  row.push_back(kReturnWord);
  return row;
}

// A phase with one entry per tile: each tile's program (none: idle), incoming base 0, no
// activities and no repeat patches.
inline exchange::PhysicalExchangePhase hand_phase(
    uint32_t id, std::vector<std::optional<std::vector<uint32_t>>> programs) {
  exchange::PhysicalExchangePhase phase;
  phase.id = low::ExchangePhaseId::from_index(id);
  const std::size_t tiles = programs.size();
  phase.programs = std::move(programs);
  phase.incoming_bases.assign(tiles, 0);
  phase.activities.assign(tiles, {});
  phase.repeat_patches.assign(tiles, {});
  return phase;
}

// The words a step executes once its setup patch, if any, is applied to its row.
inline std::vector<uint32_t> executed_words(const PlacedExchange& placed) {
  std::vector<uint32_t> words = placed.program.words;
  if (placed.setup_patch) {
    const auto& offsets = placed.setup_patch->offsets.words;
    const auto& values = placed.setup_patch->values.words;
    for (std::size_t i = 0; i < offsets.size() && i < values.size(); ++i) {
      if (offsets[i] % 4 == 0 && offsets[i] / 4 < words.size())
        words[offsets[i] / 4] = values[i];
    }
  }
  return words;
}

// The error of a result expected to fail; none when it succeeded.
template <class T>
std::optional<TileLoweringError> failure_of(const Result<T, TileLoweringError>& result) {
  if (result.has_value())
    return std::nullopt;
  return result.error();
}

}  // namespace vyx::codegen::tile::test_support

#pragma once

// Exchange phases run from their encoded words. Each tile's exchange program is read from the
// tile's code memory (loaded with the step's words, then rewritten by its setup patch and, in a
// repeat, by its per-iteration patches), decoded with the target's decoder, and timed by the
// target's tables: a sender puts one word per cycle on the fabric from its outgoing pointer; a
// receiver whose mux selects a sender on cycle c takes the word that sender put out
// time_to_mux + 1 cycles earlier, and the word lands in memory a fixed latency later at the
// receive pointer, which then moves on by a word. Data never pass through the scheduler's own
// lists of sends and receives, so a fault in them shows up as wrong bytes.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vyx/execute/memory.h"
#include "vyx/execute/report.h"
#include "vyx/target/program.h"

namespace vyx::execute {

// One executing tile: its data and the words of its exchange code.
struct TileState {
  TaggedMemory data;
  // Words by address; only looked up, never walked.
  absl::flat_hash_map<uint32_t, uint32_t> code;
};

// One tile's step of a phase.
struct PhaseStep {
  uint16_t tile = 0;
  const target::ExchangeStep* step = nullptr;
  // The repeat iteration the step runs in, 0 outside repeats.
  uint32_t iteration = 0;
  // Where the step is, for reports.
  std::string where;
};

// Runs one phase on every tile of `steps` (the k-th exchange step of every tile). Tiles index
// `tiles` by logical number. Every receive reads what its sender held when the phase began. An
// undecodable program, a missing patch value, a paired receive (which the road never schedules)
// or a mux still selecting a sender at the end is reported; a word taken while the selected
// sender puts nothing towards the receiver lands as undefined bytes.
void execute_phase(std::vector<TileState>& tiles, std::span<const PhaseStep> steps,
                   MismatchLog& log);

// Cycles from the moment a receiver's mux takes a word to the moment it lands in memory, for a
// receiving tile of physical number `physical`.
[[nodiscard]] uint32_t receive_latency(uint16_t physical);

}  // namespace vyx::execute

#include "vyx/execute/exchange.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "vyx/support/assert.h"
#include "vyx/target/exchange/parse.h"
#include "vyx/target/hardware.h"
#include "vyx/target/topology.h"

namespace vyx::execute {

namespace {

namespace parse = target::parse;

// The receive-mux source that selects no sender.
constexpr uint32_t kNeutralSource = target::HardwareTarget::Vyx21.exchange().tile_mux_exchange;
// A word's mux source and paired flag; a PIC value's format flag.
constexpr uint32_t kSourceMask = 0x1FFF;
constexpr uint32_t kPairedFlag = 1u << 13;
constexpr uint32_t kFormatFlag = 1u << 18;
constexpr uint32_t kPicValueMask = 0x3FFFF;
// A receive pointer value counts words.
constexpr uint32_t kWordBytes = 4;

// Words a sender puts on the fabric: `words` consecutive ones from `address`, one per cycle from
// `start`, in the directions of `control`.
struct SendSegment {
  uint32_t start = 0;
  uint32_t words = 0;
  uint32_t address = 0;
  uint8_t control = 0;
};

// A receive control and the cycle it takes effect on.
struct ReceiveControl {
  uint32_t cycle = 0;
  parse::IncomingControl control;
};

// What one tile's program does in the phase.
struct DecodedTile {
  std::vector<SendSegment> sends;
  std::vector<ReceiveControl> controls;
  uint32_t end_cycle = 0;
  // Whether the sends follow each other in time without overlapping, as a program's sends do:
  // then the send on the fabric at a cycle is found by a search.
  bool sends_in_time_order = true;
};

// A word moved by a receive: from the sender's address (none: nothing was on the fabric) to
// the receiver's.
struct Move {
  uint16_t destination_tile = 0;
  uint32_t destination = 0;
  std::optional<uint16_t> source_tile;
  uint32_t source = 0;
  uint32_t bytes = 0;
};

// The step's program as it stands in the tile's code memory once its patches are applied.
std::vector<uint32_t> patched_program(TileState& state, const PhaseStep& part, MismatchLog& log) {
  const target::ExchangeStep& step = *part.step;
  const uint32_t base = step.program.address;
  for (std::size_t i = 0; i < step.program.words.size(); ++i)
    state.code.try_emplace(base + static_cast<uint32_t>(i * kWordBytes), step.program.words[i]);
  if (step.setup_patch) {
    const auto& offsets = step.setup_patch->offsets.words;
    const auto& values = step.setup_patch->values.words;
    for (std::size_t i = 0; i < offsets.size() && i < values.size(); ++i)
      state.code.insert_or_assign(base + offsets[i], values[i]);
  }
  for (const target::ExchangePatch& patch : step.repeat_patches) {
    if (part.iteration >= patch.values.words.size()) {
      log.add(Mismatch{part.tile, base + patch.word_offset * kWordBytes, part.where,
                       fmt::format("a patch value for iteration {}", part.iteration),
                       fmt::format("{} values", patch.values.words.size())});
      continue;
    }
    state.code.insert_or_assign(base + patch.word_offset * kWordBytes,
                                patch.values.words[part.iteration]);
  }
  std::vector<uint32_t> words(step.program.words.size());
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = state.code.at(base + static_cast<uint32_t>(i * kWordBytes));
  return words;
}

// The sends and receive controls of a decoded program, up to its Return.
DecodedTile decode_tile(const parse::PlanProgramDiagnostic& program, const PhaseStep& part,
                        MismatchLog& log) {
  DecodedTile tile;
  tile.end_cycle = program.end_cycle;
  std::optional<uint8_t> control;
  uint32_t pointer = 0;
  const auto send = [&](uint32_t start, uint32_t words) {
    if (control && (*control & 3u) != 0)
      tile.sends.push_back(SendSegment{start, words, pointer, *control});
    const uint32_t unit = control && (*control & 4u) != 0 ? 8 : kWordBytes;
    pointer += words * unit;
  };
  for (const parse::DecodedPlanInstruction& instruction : program.instructions) {
    const auto& kind = instruction.operation.kind;
    if (std::holds_alternative<parse::PlanOperation::Return>(kind))
      break;
    if (const auto* single = std::get_if<parse::PlanOperation::IncomingControl>(&kind)) {
      tile.controls.push_back(ReceiveControl{instruction.end_cycle, single->control});
    } else if (const auto* unknown = std::get_if<parse::PlanOperation::Unknown>(&kind)) {
      log.add(Mismatch{part.tile, instruction.address.value_or(0), part.where,
                       "an exchange instruction", fmt::format("word {:#010x}", unknown->word)});
    } else if (const auto* sent = std::get_if<parse::PlanOperation::Send>(&kind)) {
      using Encoding = parse::SendEncoding;
      if (sent->encoding == Encoding::Explicit ||
          (sent->encoding == Encoding::PicPair && sent->send_control.value_or(0) != 0)) {
        control = sent->send_control;
        pointer = sent->raw_operand * ((*control & 4u) != 0 ? 8 : kWordBytes);
        send(instruction.start_cycle, sent->words);
      } else if (sent->encoding == Encoding::Offset) {
        pointer += sent->raw_operand * kWordBytes;
        send(instruction.start_cycle, sent->words);
      } else if (sent->encoding == Encoding::Pic) {
        send(instruction.start_cycle, sent->words);
      }
      // Controls carried by a send take effect one cycle after it starts.
      for (const parse::IncomingControl& carried : sent->controls)
        tile.controls.push_back(ReceiveControl{instruction.start_cycle + 1, carried});
    }
  }
  std::ranges::stable_sort(tile.controls, {}, &ReceiveControl::cycle);
  for (std::size_t i = 1; i < tile.sends.size(); ++i) {
    const SendSegment& before = tile.sends[i - 1];
    if (uint64_t{before.start} + before.words > tile.sends[i].start)
      tile.sends_in_time_order = false;
  }
  return tile;
}

// The word a sender puts on the fabric on `cycle` towards `receiver`: its address, or none.
std::optional<uint32_t> word_on_fabric(const DecodedTile& sender, int64_t cycle,
                                       uint32_t direction_bits) {
  const auto word_of = [&](const SendSegment& segment) -> std::optional<uint32_t> {
    if ((segment.control & direction_bits) == 0)
      return std::nullopt;
    const uint32_t unit = (segment.control & 4u) != 0 ? 8 : kWordBytes;
    return segment.address + static_cast<uint32_t>(cycle - segment.start) * unit;
  };
  const auto holds = [cycle](const SendSegment& segment) {
    return cycle >= segment.start && cycle < int64_t{segment.start} + segment.words;
  };
  if (sender.sends_in_time_order) {
    // The last send starting at or before the cycle is the only one that can hold it.
    const auto after = std::ranges::upper_bound(
        sender.sends, cycle, {}, [](const SendSegment& s) { return int64_t{s.start}; });
    if (after == sender.sends.begin() || !holds(*std::prev(after)))
      return std::nullopt;
    return word_of(*std::prev(after));
  }
  for (const SendSegment& segment : sender.sends) {
    if (holds(segment))
      return word_of(segment);
  }
  return std::nullopt;
}

// Words a sender puts on the fabric towards a receiver, consecutive in time: `words` words of
// one send from `address` on, `unit` bytes apart, or none (no address).
struct FabricSpan {
  uint32_t words = 0;
  std::optional<uint32_t> address = std::nullopt;
  uint32_t unit = kWordBytes;
};

// The words on the fabric from `cycle` on, at most `most` (at least one), that one span holds.
FabricSpan fabric_span(const DecodedTile& sender, int64_t cycle, uint32_t direction_bits,
                       uint32_t most) {
  if (!sender.sends_in_time_order)
    return FabricSpan{.words = 1, .address = word_on_fabric(sender, cycle, direction_bits)};
  const auto after = std::ranges::upper_bound(
      sender.sends, cycle, {}, [](const SendSegment& s) { return int64_t{s.start}; });
  if (after != sender.sends.begin()) {
    const SendSegment& segment = *std::prev(after);
    const int64_t end = int64_t{segment.start} + segment.words;
    if (cycle < end) {
      const auto words = static_cast<uint32_t>(std::min<int64_t>(end - cycle, most));
      if ((segment.control & direction_bits) == 0)
        return FabricSpan{.words = words};
      const uint32_t unit = (segment.control & 4u) != 0 ? 8 : kWordBytes;
      return FabricSpan{
          words, segment.address + static_cast<uint32_t>(cycle - segment.start) * unit, unit};
    }
  }
  // Nothing until the next send starts.
  const int64_t next = after == sender.sends.end() ? INT64_MAX : int64_t{after->start};
  return FabricSpan{.words = static_cast<uint32_t>(std::min<int64_t>(next - cycle, most))};
}

// Appends a word move, extending the last move when it continues it on both sides.
void add_move(std::vector<Move>& moves, Move move) {
  if (!moves.empty()) {
    Move& last = moves.back();
    const bool continues = last.destination_tile == move.destination_tile &&
                           last.destination + last.bytes == move.destination &&
                           last.source_tile == move.source_tile &&
                           (!move.source_tile || last.source + last.bytes == move.source);
    if (continues) {
      last.bytes += move.bytes;
      return;
    }
  }
  moves.push_back(move);
}

class PhaseRun {
 public:
  PhaseRun(std::vector<TileState>& tiles, MismatchLog& log) : tiles_(&tiles), log_(&log) {}

  void run(std::span<const PhaseStep> steps) {
    decoded_.resize(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const PhaseStep& part = steps[i];
      const std::vector<uint32_t> words = patched_program((*tiles_)[part.tile], part, *log_);
      const auto program = parse::diagnose_plan_program(words, part.step->program.address);
      if (!program) {
        log_->add(Mismatch{part.tile, part.step->program.address, part.where,
                           "a decodable exchange program", "an undecodable one"});
        continue;
      }
      decoded_[i] = decode_tile(*program, part, *log_);
      senders_.emplace_back(target::r810_logical_to_physical(part.tile), i);
    }
    std::ranges::sort(senders_);
    VYX_ASSERT(std::ranges::adjacent_find(senders_, {}, &Sender::first) == senders_.end(),
               "a tile takes one step of a phase");
    std::vector<Move> moves;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (decoded_[i])
        receive(steps[i], *decoded_[i], steps, moves);
    }
    apply(moves);
  }

 private:
  // A decoded tile of the phase: its physical number and its step's index.
  using Sender = std::pair<uint16_t, std::size_t>;

  // The step index of the decoded tile of physical number `physical`, if any.
  [[nodiscard]] std::optional<std::size_t> sender(uint32_t physical) const {
    const auto it = std::ranges::lower_bound(senders_, physical, {}, &Sender::first);
    if (it == senders_.end() || it->first != physical)
      return std::nullopt;
    return it->second;
  }

  // The moves of one receiving tile.
  void receive(const PhaseStep& part, const DecodedTile& tile, std::span<const PhaseStep> steps,
               std::vector<Move>& moves) {
    const uint16_t receiver = target::r810_logical_to_physical(part.tile);
    const uint32_t latency = receive_latency(receiver);
    // Words taken by the mux, in cycle order, a span at a time: the first one's landing cycle,
    // the source tile and the span's words from it.
    struct Taken {
      uint64_t lands = 0;
      std::optional<uint16_t> tile;
      FabricSpan span;
    };
    std::vector<Taken> taken;
    std::vector<std::pair<uint32_t, uint32_t>> pointers;  // (cycle, address)
    std::optional<uint32_t> source;
    uint32_t since = 0;
    const auto take_until = [&](uint32_t end) {
      if (!source)
        return;
      const auto index = sender(*source);
      const DecodedTile* sender = index ? &*decoded_[*index] : nullptr;
      const int64_t flight = int64_t{target::time_to_mux(*source, receiver)} + 1;
      const uint32_t direction = target::direction(*source, receiver);
      for (uint32_t cycle = since; cycle < end;) {
        const FabricSpan span = sender != nullptr ? fabric_span(*sender, int64_t{cycle} - flight,
                                                                direction, end - cycle)
                                                  : FabricSpan{.words = end - cycle};
        taken.push_back(Taken{uint64_t{cycle} + latency,
                              span.address ? std::optional(steps[*index].tile) : std::nullopt,
                              span});
        cycle += span.words;
      }
    };
    for (const ReceiveControl& control : tile.controls) {
      const uint32_t value = control.control.value;
      if (control.control.stream == parse::IncomingControlStream::Xpic) {
        if ((value & kPairedFlag) != 0) {
          unsupported(part, "an ordinary receive mux control", "a paired one");
          continue;
        }
        take_until(control.cycle);
        const uint32_t selected = value & kSourceMask;
        source = selected == kNeutralSource ? std::nullopt : std::optional(selected);
        since = control.cycle;
      } else if ((value & kFormatFlag) != 0) {
        if ((value & kPicValueMask) != 0)
          unsupported(part, "the ordinary receive format", "a paired receive format");
      } else {
        pointers.emplace_back(control.cycle,
                              part.step->incoming_base + (value & kPicValueMask) * kWordBytes);
      }
    }
    if (source) {
      take_until(tile.end_cycle);
      unsupported(part, "the receive mux back on the neutral source at the end of the phase",
                  fmt::format("it still selecting tile {}", *source));
    }
    uint32_t pointer = part.step->incoming_base;
    std::size_t next_pointer = 0;
    for (const Taken& taken_span : taken) {
      const FabricSpan& span = taken_span.span;
      for (uint32_t k = 0; k < span.words;) {
        const uint64_t lands = taken_span.lands + k;
        while (next_pointer < pointers.size() && pointers[next_pointer].first <= lands)
          pointer = pointers[next_pointer++].second;
        // The words up to the one landing when the next pointer takes effect go on from here.
        uint64_t words = span.words - k;
        if (next_pointer < pointers.size())
          words = std::min<uint64_t>(words, pointers[next_pointer].first - lands);
        for (uint32_t w = 0; w < words; ++w) {
          const uint32_t source = span.address ? *span.address + (k + w) * span.unit : 0;
          // Words a word apart in the sender move together.
          const uint32_t together =
              !taken_span.tile || span.unit == kWordBytes ? static_cast<uint32_t>(words) : 1;
          add_move(moves, Move{part.tile, pointer, taken_span.tile, source, together * kWordBytes});
          pointer += together * kWordBytes;
          w += together - 1;
        }
        k += static_cast<uint32_t>(words);
      }
    }
  }

  void unsupported(const PhaseStep& part, std::string expected, std::string found) {
    log_->add(Mismatch{part.tile, part.step->program.address, part.where, std::move(expected),
                       std::move(found)});
  }

  // Every receive reads what the senders held when the phase began, then every receive lands.
  void apply(const std::vector<Move>& moves) {
    std::vector<std::vector<PlacedRun>> read(moves.size());
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (moves[i].source_tile)
        read[i] = (*tiles_)[*moves[i].source_tile].data.read(moves[i].source, moves[i].bytes);
    }
    for (std::size_t i = 0; i < moves.size(); ++i) {
      const Move& move = moves[i];
      TaggedMemory& memory = (*tiles_)[move.destination_tile].data;
      if (move.source_tile)
        memory.write_moved(read[i], move.source, move.destination, move.bytes);
      else
        memory.clear(move.destination, move.bytes);
    }
  }

  std::vector<TileState>* tiles_;
  MismatchLog* log_;
  // Per step of the phase, its decoded program; none where it did not decode.
  std::vector<std::optional<DecodedTile>> decoded_;
  // The tiles of `decoded_` by physical number.
  std::vector<Sender> senders_;
};

}  // namespace

uint32_t receive_latency(uint16_t physical) {
  // The pointer of an ordinary receive takes effect as its first word lands: 52 cycles after
  // the mux took it, plus two per board row of the receiver.
  return 52u + 2u * (physical >> 6);
}

void execute_phase(std::vector<TileState>& tiles, std::span<const PhaseStep> steps,
                   MismatchLog& log) {
  PhaseRun(tiles, log).run(steps);
}

}  // namespace vyx::execute

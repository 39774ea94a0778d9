#pragma once

// Structured diagnostics: levelled events with a target (a module path such as
// "vyx_target::exchange"), a message and named fields, and RAII spans with a level, a target, a
// name and fields. No sink is installed by default; then an event or a span costs one relaxed
// atomic load and formats nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vyx/support/debug_text.h"

namespace vyx::diag {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

// A field as the sink sees it: texts as given, everything else in its debug text.
struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<std::string> spans;  // the emitting thread's open spans, outermost first
};

// A span as the sink sees it when it opens.
struct SpanRecord {
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::vector<Field> fields;
  friend bool operator==(const SpanRecord&, const SpanRecord&) = default;
};

// Receives events and span boundaries; may be called from several threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_enter(const SpanRecord& /*span*/) {}
  virtual void on_span_exit(std::string_view /*name*/) {}
};

namespace detail {
extern std::atomic<Sink*> installed_sink;
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields);

template <class T>
std::string render(const T& value) {
  if constexpr (std::convertible_to<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    return debug_text(value);
  }
}
}  // namespace detail

// True while a sink listens.
[[nodiscard]] inline bool enabled() noexcept {
  return detail::installed_sink.load(std::memory_order_relaxed) != nullptr;
}

// A named field, rendered only when an event is actually delivered.
template <class T>
struct FieldRef {
  std::string_view name;
  const T& value;
};

template <class T>
[[nodiscard]] FieldRef<T> field(std::string_view name, const T& value) {
  return FieldRef<T>{name, value};
}

template <class... T>
void event(Level level, std::string_view target, std::string_view message,
           const FieldRef<T>&... fields) {
  if (!enabled())
    return;
  detail::emit(
      level, target, message,
      std::vector<Field>{Field{std::string(fields.name), detail::render(fields.value)}...});
}

template <class... T>
void trace(std::string_view target, std::string_view message, const FieldRef<T>&... fields) {
  event(Level::Trace, target, message, fields...);
}
template <class... T>
void debug(std::string_view target, std::string_view message, const FieldRef<T>&... fields) {
  event(Level::Debug, target, message, fields...);
}
template <class... T>
void info(std::string_view target, std::string_view message, const FieldRef<T>&... fields) {
  event(Level::Info, target, message, fields...);
}
template <class... T>
void warn(std::string_view target, std::string_view message, const FieldRef<T>&... fields) {
  event(Level::Warn, target, message, fields...);
}
template <class... T>
void error(std::string_view target, std::string_view message, const FieldRef<T>&... fields) {
  event(Level::Error, target, message, fields...);
}

// A span around a piece of work; events inside it carry its name. Its fields are rendered only
// when a sink listens.
class Span {
 public:
  template <class... T>
  Span(Level level, std::string_view target, std::string_view name, const FieldRef<T>&... fields) {
    if (!enabled())
      return;
    enter(SpanRecord{
        level, std::string(target), std::string(name),
        std::vector<Field>{Field{std::string(fields.name), detail::render(fields.value)}...}});
  }
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  void enter(SpanRecord record);

  std::string name_;
  bool entered_ = false;
};

// Installs a sink for its lifetime and restores the previous one afterwards. The sink must
// outlive the installation.
class ScopedSink {
 public:
  explicit ScopedSink(Sink& sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink* previous_;
};

// Keeps everything it receives, for tests.
class CapturingSink : public Sink {
 public:
  void on_event(const Event& event) override;
  void on_span_enter(const SpanRecord& span) override;
  void on_span_exit(std::string_view name) override;

  [[nodiscard]] std::vector<Event> events() const;
  // "enter NAME" and "exit NAME" in the order they happened.
  [[nodiscard]] std::vector<std::string> span_log() const;
  // Every span opened, with its level, target and fields, in the order they opened.
  [[nodiscard]] std::vector<SpanRecord> spans() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> span_log_;
  std::vector<SpanRecord> spans_;
};

}  // namespace vyx::diag

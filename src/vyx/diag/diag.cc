/*
 * Delivers events and span boundaries to the one sink installed for the whole process. The
 * header's templates render fields after a relaxed check, and the functions here load the pointer
 * again with acquire, returning if it is null by then. Names of open spans sit on a per-thread
 * stack that is copied into each event, so a thread must close its spans in reverse order of
 * opening.
 */
#include "vyx/diag/diag.h"

namespace vyx::diag {

namespace detail {
std::atomic<Sink*> installed_sink{nullptr};
}  // namespace detail

namespace {
thread_local std::vector<std::string> open_spans;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "UNKNOWN";
}

void detail::emit(Level level, std::string_view target, std::string_view message,
                  std::vector<Field> fields) {
  Sink* sink = installed_sink.load(std::memory_order_acquire);
  if (sink == nullptr)
    return;
  sink->on_event(
      Event{level, std::string(target), std::string(message), std::move(fields), open_spans});
}

void Span::enter(SpanRecord record) {
  Sink* sink = detail::installed_sink.load(std::memory_order_acquire);
  if (sink == nullptr)
    return;
  // Kept because the destructor reports the name after the record is gone.
  name_ = record.name;
  entered_ = true;
  open_spans.push_back(name_);
  sink->on_span_enter(record);
}

Span::~Span() {
  // A span opened without a sink pushed nothing, so it must not pop, even if a sink has been
  // installed since.
  if (!entered_)
    return;
  open_spans.pop_back();
  if (Sink* sink = detail::installed_sink.load(std::memory_order_acquire)) {
    sink->on_span_exit(name_);
  }
}

// The exchange hands back the sink it replaces, so nested installations form a chain that must be
// undone innermost first.
ScopedSink::ScopedSink(Sink& sink)
    : previous_(detail::installed_sink.exchange(&sink, std::memory_order_acq_rel)) {}

ScopedSink::~ScopedSink() {
  detail::installed_sink.store(previous_, std::memory_order_release);
}

void CapturingSink::on_event(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

void CapturingSink::on_span_enter(const SpanRecord& span) {
  std::lock_guard lock(mutex_);
  span_log_.push_back("enter " + span.name);
  spans_.push_back(span);
}

void CapturingSink::on_span_exit(std::string_view name) {
  std::lock_guard lock(mutex_);
  span_log_.push_back("exit " + std::string(name));
}

std::vector<Event> CapturingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> CapturingSink::span_log() const {
  std::lock_guard lock(mutex_);
  return span_log_;
}

std::vector<SpanRecord> CapturingSink::spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

}  // namespace vyx::diag

#pragma once

// The one "debug text" form of the system's records, as quoted in messages:
//   records  Name { field: value, ... }      tuple variants  Name(value, ...)
//   lists    [a, b]                           texts           "quoted"
//   options  None / Some(x)                   maps            {k: v, ...}
// A type opts in with an ADL-found `void debug_write(vyx::DebugOut&, const T&)` that declares
// its fields once through DebugRecord or DebugTuple; fmt::format("{}", v) then prints it.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vyx {

class DebugOut;

namespace debug_detail {
void debug_write();  // Anchors unqualified lookup; the real overloads are found by ADL.

template <class T>
concept HasDebugWrite = requires(DebugOut& out, const T& value) {
  debug_write(out, value);
};
}  // namespace debug_detail

template <class T>
concept DebugWritable = debug_detail::HasDebugWrite<T>;

class DebugOut {
 public:
  void write(std::string_view text) { text_.append(text); }

  template <class T>
  void value(const T& v);

  [[nodiscard]] const std::string& text() const& { return text_; }
  [[nodiscard]] std::string take() && { return std::move(text_); }

 private:
  void write_quoted(std::string_view text);
  void write_float(double v, bool single);

  std::string text_;
};

// Writes `Name { a: 1, b: 2 }` (or just `Name` without fields); closes at the end of the
// full expression that created it.
class DebugRecord {
 public:
  DebugRecord(DebugOut& out, std::string_view name) : out_(out) { out_.write(name); }
  DebugRecord(const DebugRecord&) = delete;
  DebugRecord& operator=(const DebugRecord&) = delete;
  ~DebugRecord() {
    if (any_)
      out_.write(" }");
  }

  template <class T>
  DebugRecord& field(std::string_view name, const T& v) {
    out_.write(any_ ? ", " : " { ");
    any_ = true;
    out_.write(name);
    out_.write(": ");
    out_.value(v);
    return *this;
  }

 private:
  DebugOut& out_;
  bool any_ = false;
};

// Writes `Name(a, b)` (or just `Name` without items).
class DebugTuple {
 public:
  DebugTuple(DebugOut& out, std::string_view name) : out_(out) { out_.write(name); }
  DebugTuple(const DebugTuple&) = delete;
  DebugTuple& operator=(const DebugTuple&) = delete;
  ~DebugTuple() {
    if (any_)
      out_.write(")");
  }

  template <class T>
  DebugTuple& item(const T& v) {
    out_.write(any_ ? ", " : "(");
    any_ = true;
    out_.value(v);
    return *this;
  }

 private:
  DebugOut& out_;
  bool any_ = false;
};

namespace debug_detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class K, class C, class A>
struct IsSet<std::set<K, C, A>> : std::true_type {};
template <class T>
struct IsTupleLike : std::false_type {};
template <class A, class B>
struct IsTupleLike<std::pair<A, B>> : std::true_type {};
template <class... T>
struct IsTupleLike<std::tuple<T...>> : std::true_type {};
}  // namespace debug_detail

template <class T>
void DebugOut::value(const T& v) {
  using namespace debug_detail;
  if constexpr (HasDebugWrite<T>) {
    debug_write(*this, v);
  } else if constexpr (std::same_as<T, bool>) {
    write(v ? "true" : "false");
  } else if constexpr (std::integral<T>) {
    write(fmt::format("{}", v));
  } else if constexpr (std::floating_point<T>) {
    write_float(static_cast<double>(v), std::same_as<T, float>);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    write_quoted(std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      DebugTuple(*this, "Some").item(*v);
    } else {
      write("None");
    }
  } else if constexpr (IsVariant<T>::value) {
    std::visit([this](const auto& alternative) { this->value(alternative); }, v);
  } else if constexpr (IsTupleLike<T>::value) {
    write("(");
    bool first = true;
    std::apply(
        [&](const auto&... items) {
          ((write(first ? "" : ", "), first = false, value(items)), ...);
        },
        v);
    write(")");
  } else if constexpr (IsMap<T>::value) {
    write("{");
    bool first = true;
    for (const auto& [key, mapped] : v) {
      write(first ? "" : ", ");
      first = false;
      value(key);
      write(": ");
      value(mapped);
    }
    write("}");
  } else if constexpr (IsSet<T>::value) {
    write("{");
    bool first = true;
    for (const auto& item : v) {
      write(first ? "" : ", ");
      first = false;
      value(item);
    }
    write("}");
  } else if constexpr (std::ranges::input_range<const T&>) {
    write("[");
    bool first = true;
    for (const auto& item : v) {
      write(first ? "" : ", ");
      first = false;
      value(item);
    }
    write("]");
  } else {
    static_assert(HasDebugWrite<T>, "type has no debug_write");
  }
}

// The debug text of any value.
template <class T>
[[nodiscard]] std::string debug_text(const T& v) {
  DebugOut out;
  out.value(v);
  return std::move(out).take();
}

// Lets fmt print the debug text of any value, also of lists and options that cannot opt in:
// fmt::format("{}", vyx::dbg(shards)).
template <class T>
struct DebugView {
  const T& value;
};
template <class T>
[[nodiscard]] DebugView<T> dbg(const T& value) {
  return DebugView<T>{value};
}
template <class T>
void debug_write(DebugOut& out, const DebugView<T>& view) {
  out.value(view.value);
}

}  // namespace vyx

// fmt::format("{}", v) prints the debug text of every type that opts in.
template <class T>
requires vyx::DebugWritable<T>
struct fmt::formatter<T, char> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const T& v, Context& ctx) const {
    const std::string text = vyx::debug_text(v);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

#pragma once
// A printf-style format checked against its arguments at compile time.
//
// Conversions: %d %i %u %x %X %o %c (integers), %f %F %e %E %g %G (numbers),
// %s (texts), %p (pointers), %% and %@ (any printable value: texts, numbers,
// booleans as YES/NO, enumerations, and types with a LogDescription overload
// found by argument-dependent lookup or a ToString() member). Flags, width,
// precision and length modifiers are accepted and applied; the length
// modifier is taken from the argument's real type.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace ZolmarenScreen {

namespace LogDetail {

template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_null_pointer_v<T>;

template <typename T>
concept HasToString = requires(const T& value) {
  { value.ToString() } -> std::convertible_to<std::string>;
};

enum class Kind : uint8_t { Integer, Boolean, Floating, Text, Pointer, Object };

template <typename T>
consteval Kind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Kind::Boolean;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return Kind::Integer;
  } else if constexpr (std::is_floating_point_v<U>) {
    return Kind::Floating;
  } else if constexpr (TextLike<U> || std::is_array_v<U>) {
    return Kind::Text;
  } else if constexpr (std::is_pointer_v<U>) {
    return Kind::Pointer;
  } else {
    return Kind::Object;
  }
}

// Not constexpr: reaching it in a constant evaluation is the compile error.
void FormatArgumentMismatch();
void FormatArgumentCount();
void FormatBadConversion();

consteval bool Accepts(char conversion, Kind kind) {
  switch (conversion) {
    case '@': return true;
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
      return kind == Kind::Integer || kind == Kind::Boolean;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      return kind == Kind::Floating || kind == Kind::Integer;
    case 's': return kind == Kind::Text;
    case 'p': return kind == Kind::Pointer || kind == Kind::Text;
    default: return false;
  }
}

// Finds the conversion character of the conversion that starts after '%'.
// Returns the index of the conversion character.
constexpr size_t SpecEnd(std::string_view format, size_t at) {
  while (at < format.size() && std::string_view("-+ #0'").find(format[at]) != std::string_view::npos) ++at;
  while (at < format.size() && format[at] >= '0' && format[at] <= '9') ++at;
  if (at < format.size() && format[at] == '.') {
    ++at;
    while (at < format.size() && format[at] >= '0' && format[at] <= '9') ++at;
  }
  while (at < format.size() && std::string_view("hlqLjzt").find(format[at]) != std::string_view::npos) ++at;
  return at;
}

}  // namespace LogDetail

// Where a log call stands in the source, taken where its format is written:
// the unit in which the log counts lines (see LogLimiter.h).
struct LogSite {
  const char* file = "";
  unsigned line = 0;
  std::string_view format;
};

template <typename... Args>
class LogFormat {
 public:
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval LogFormat(const S& text, const char* file = __builtin_FILE(),  // NOLINT: implicit by design
                      unsigned line = __builtin_LINE())
      : text_(text), file_(file), line_(line) {
    constexpr LogDetail::Kind kinds[] = {LogDetail::KindOf<Args>()..., LogDetail::Kind::Object};
    size_t argument = 0;
    for (size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] != '%') continue;
      if (i + 1 < text_.size() && text_[i + 1] == '%') {
        ++i;
        continue;
      }
      size_t end = LogDetail::SpecEnd(text_, i + 1);
      if (end >= text_.size()) LogDetail::FormatBadConversion();
      if (argument >= sizeof...(Args)) LogDetail::FormatArgumentCount();
      if (!LogDetail::Accepts(text_[end], kinds[argument])) LogDetail::FormatArgumentMismatch();
      ++argument;
      i = end;
    }
    if (argument != sizeof...(Args)) LogDetail::FormatArgumentCount();
  }

  std::string_view Text() const { return text_; }
  LogSite Site() const { return {file_, line_, text_}; }

 private:
  std::string_view text_;
  const char* file_;
  unsigned line_;
};

// Descriptions for %@.
inline std::string LogDescription(bool value) { return value ? "YES" : "NO"; }
inline std::string LogDescription(const std::filesystem::path& value) { return value.string(); }
inline std::string LogDescription(const std::error_code& value) { return value.message(); }

namespace LogDetail {

std::string DescribeFloating(double value);

template <typename T>
std::string Describe(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return value ? "YES" : "NO";
  } else if constexpr (std::is_enum_v<U>) {
    return std::to_string(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_same_v<U, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return DescribeFloating(static_cast<double>(value));
  } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<U, const char*>) {
    return value != nullptr ? std::string(value) : std::string("(null)");
  } else if constexpr (TextLike<U>) {
    return std::string(std::string_view(value));
  } else if constexpr (HasToString<U>) {
    return std::string(value.ToString());
  } else if constexpr (requires { value.has_value(); *value; }) {
    return value.has_value() ? Describe(*value) : std::string("(null)");
  } else if constexpr (std::is_pointer_v<U>) {
    return value != nullptr ? Describe(*value) : std::string("(null)");
  } else {
    return LogDescription(value);
  }
}

// One argument as the formatter sees it: the kind, the raw value and, for %@,
// its description made on demand.
struct Argument {
  Kind kind;
  long long integer = 0;
  unsigned long long unsignedInteger = 0;
  bool isSigned = true;
  double floating = 0;
  std::string_view text;
  const void* pointer = nullptr;
  std::string (*describe)(const void*) = nullptr;
  const void* object = nullptr;
};

template <typename T>
Argument MakeArgument(const T& value) {
  using U = std::remove_cvref_t<T>;
  Argument argument{KindOf<U>()};
  argument.object = &value;
  argument.describe = [](const void* object) { return Describe(*static_cast<const U*>(object)); };
  if constexpr (std::is_same_v<U, bool>) {
    argument.integer = value ? 1 : 0;
  } else if constexpr (std::is_enum_v<U>) {
    using Underlying = std::underlying_type_t<U>;
    argument.isSigned = std::is_signed_v<Underlying>;
    argument.integer = static_cast<long long>(static_cast<Underlying>(value));
    argument.unsignedInteger = static_cast<unsigned long long>(static_cast<Underlying>(value));
  } else if constexpr (std::is_integral_v<U>) {
    argument.isSigned = std::is_signed_v<U>;
    argument.integer = static_cast<long long>(value);
    argument.unsignedInteger = static_cast<unsigned long long>(value);
    argument.floating = static_cast<double>(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    argument.floating = static_cast<double>(value);
  } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<U, const char*>) {
    argument.text = value != nullptr ? std::string_view(value) : std::string_view("(null)");
    argument.pointer = value;
  } else if constexpr (TextLike<U>) {
    argument.text = std::string_view(value);
  } else if constexpr (std::is_pointer_v<U>) {
    argument.pointer = static_cast<const void*>(value);
  }
  return argument;
}

std::string Format(std::string_view format, const Argument* arguments, size_t count);

}  // namespace LogDetail

// Formats a message the way the log functions do (without escaping).
template <typename... Args>
std::string FormatLogMessage(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  const LogDetail::Argument arguments[] = {LogDetail::MakeArgument(args)..., LogDetail::Argument{}};
  return LogDetail::Format(format.Text(), arguments, sizeof...(Args));
}

}  // namespace ZolmarenScreen

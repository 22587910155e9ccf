#include "log/LogFormat.h"

#include <charconv>
#include <cstdio>
#include <string>

namespace ZolmarenScreen::LogDetail {
namespace {

void AppendPrintf(std::string& out, const std::string& spec, auto value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(static_cast<size_t>(n));
  out += big;
}

// Flags, width and precision of a conversion, without its length modifier.
std::string SpecPrefix(std::string_view spec) {
  std::string prefix;
  for (char c : spec) {
    if (std::string_view("hlqLjzt").find(c) != std::string_view::npos) break;
    prefix += c;
  }
  return prefix;
}

}  // namespace

std::string DescribeFloating(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string Format(std::string_view format, const Argument* arguments, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    const size_t end = SpecEnd(format, i + 1);
    if (end >= format.size() || next >= count) {  // checked at compile time; kept safe anyway
      out.append(format.substr(i));
      break;
    }
    const char conversion = format[end];
    const std::string_view flags = format.substr(i + 1, end - i - 1);
    const Argument& argument = arguments[next++];
    i = end + 1;
    const bool plain = flags.find_first_not_of("hlqLjzt") == std::string_view::npos;
    if (plain) {
      // The common forms need neither a printf format of their own nor printf.
      char digits[24];
      switch (conversion) {
        case '@':
          if (argument.kind == Kind::Text) {
            out += argument.text;
          } else {
            out += argument.describe(argument.object);
          }
          continue;
        case 's': out += argument.text; continue;
        case 'd': case 'i': {
          auto r = argument.isSigned ? std::to_chars(digits, digits + sizeof digits, argument.integer)
                                     : std::to_chars(digits, digits + sizeof digits, argument.unsignedInteger);
          out.append(digits, r.ptr);
          continue;
        }
        case 'u': {
          auto r = std::to_chars(digits, digits + sizeof digits, argument.unsignedInteger);
          out.append(digits, r.ptr);
          continue;
        }
        default: break;
      }
    }
    const std::string prefix = "%" + SpecPrefix(flags);
    switch (conversion) {
      case '@': AppendPrintf(out, prefix + "s", argument.describe(argument.object).c_str()); break;
      case 'd': case 'i':
        AppendPrintf(out, prefix + "lld", argument.isSigned ? argument.integer
                                                            : static_cast<long long>(argument.unsignedInteger));
        break;
      case 'u': case 'x': case 'X': case 'o':
        AppendPrintf(out, prefix + "ll" + conversion, argument.unsignedInteger);
        break;
      case 'c': AppendPrintf(out, prefix + "c", static_cast<int>(argument.integer)); break;
      case 'p': AppendPrintf(out, prefix + "p", argument.pointer); break;
      case 's': AppendPrintf(out, prefix + "s", std::string(argument.text).c_str()); break;
      default: {  // floating conversions
        double value = argument.kind == Kind::Integer ? static_cast<double>(argument.integer) : argument.floating;
        AppendPrintf(out, prefix + conversion, value);
        break;
      }
    }
  }
  return out;
}

}  // namespace ZolmarenScreen::LogDetail

#include "platform/Format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace nyx {

const TFormatSettings& TFormatSettings::English() {
  static const TFormatSettings settings;
  return settings;
}

namespace {

[[noreturn]] void FormatError(std::string_view format) {
  throw EConvertError("Format '" + String(format) + "' invalid or incompatible with argument");
}

bool AsInt(const TVarRec& arg, int64_t& value, bool& isUnsigned) {
  const auto& v = arg.Get();
  isUnsigned = false;
  if (auto p = std::get_if<int64_t>(&v)) {
    value = *p;
    return true;
  }
  if (auto p = std::get_if<uint64_t>(&v)) {
    value = int64_t(*p);
    isUnsigned = true;
    return true;
  }
  if (auto p = std::get_if<bool>(&v)) {
    value = *p ? 1 : 0;
    return true;
  }
  return false;
}

bool AsFloat(const TVarRec& arg, double& value) {
  const auto& v = arg.Get();
  if (auto p = std::get_if<double>(&v)) {
    value = *p;
    return true;
  }
  int64_t i;
  bool isUnsigned;
  if (AsInt(arg, i, isUnsigned)) {
    value = isUnsigned ? double(uint64_t(i)) : double(i);
    return true;
  }
  return false;
}

String Digits(uint64_t magnitude, int base) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  String s(buf, r.ptr);
  for (char& c : s) c = UpCase(c);
  return s;
}

String FixedText(double value, int precision, char decimalSep) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
  if (r.ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.*f", precision, value);
    r.ptr = buf + std::char_traits<char>::length(buf);
  }
  String s(buf, r.ptr);
  for (char& c : s)
    if (c == '.') c = decimalSep;
  return s;
}

// "-d.dddE+ddd": precision significant digits, exponent of at least 3 digits.
String ScientificText(double value, int precision, char decimalSep) {
  if (precision < 1) precision = 1;
  if (precision > 18) precision = 18;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*E", precision - 1, value);
  String s(buf);
  size_t e = s.find('E');
  if (e == String::npos) return s;
  String mantissa = s.substr(0, e);
  int exp = std::atoi(s.c_str() + e + 1);
  for (char& c : mantissa)
    if (c == '.') c = decimalSep;
  String expText = std::to_string(exp < 0 ? -exp : exp);
  while (expText.size() < 3) expText.insert(expText.begin(), '0');
  return mantissa + "E" + (exp < 0 ? "-" : "+") + expText;
}

// Shortest form with up to precision significant digits.
String GeneralText(double value, int precision, char decimalSep) {
  if (precision < 1 || precision > 15) precision = 15;
  if (value == 0) return "0";
  int exp10 = int(std::floor(std::log10(std::fabs(value))));
  if (exp10 < -5 || exp10 >= precision) {
    String s = ScientificText(value, precision, decimalSep);
    // Drop trailing zeros of the mantissa and leading zeros of the exponent.
    size_t e = s.find('E');
    String mantissa = s.substr(0, e);
    if (mantissa.find(decimalSep) != String::npos) {
      while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
      if (!mantissa.empty() && mantissa.back() == decimalSep) mantissa.pop_back();
    }
    String sign = s.substr(e + 1, 1);
    String expDigits = s.substr(e + 2);
    while (expDigits.size() > 1 && expDigits.front() == '0') expDigits.erase(0, 1);
    return mantissa + "E" + (sign == "-" ? "-" : "") + expDigits;
  }
  int decimals = precision - 1 - exp10;
  if (decimals < 0) decimals = 0;
  String s = FixedText(value, decimals, decimalSep);
  if (s.find(decimalSep) != String::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == decimalSep) s.pop_back();
  }
  return s;
}

String GroupThousands(const String& fixed, char decimalSep, char thousandSep) {
  size_t start = (!fixed.empty() && fixed[0] == '-') ? 1 : 0;
  size_t dot = fixed.find(decimalSep);
  size_t intEnd = dot == String::npos ? fixed.size() : dot;
  String intPart = fixed.substr(start, intEnd - start);
  String grouped;
  int n = 0;
  for (size_t i = intPart.size(); i-- > 0;) {
    grouped.insert(grouped.begin(), intPart[i]);
    if (++n % 3 == 0 && i > 0) grouped.insert(grouped.begin(), thousandSep);
  }
  return fixed.substr(0, start) + grouped + fixed.substr(intEnd);
}

}  // namespace

String Format(std::string_view format, std::initializer_list<TVarRec> args) {
  return Format(format, args, TFormatSettings::English());
}

String Format(std::string_view format, std::initializer_list<TVarRec> argList,
              const TFormatSettings& settings) {
  std::vector<const TVarRec*> args;
  args.reserve(argList.size());
  for (const TVarRec& a : argList) args.push_back(&a);

  String out;
  size_t argIndex = 0;
  size_t i = 0;
  const size_t n = format.size();
  auto nextArg = [&]() -> const TVarRec& {
    if (argIndex >= args.size()) FormatError(format);
    return *args[argIndex++];
  };
  auto readNumber = [&](int& value) -> bool {
    if (i < n && format[i] == '*') {
      ++i;
      int64_t v;
      bool u;
      if (!AsInt(nextArg(), v, u)) FormatError(format);
      value = int(v);
      return true;
    }
    if (i < n && format[i] >= '0' && format[i] <= '9') {
      value = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        value = value * 10 + (format[i] - '0');
        if (value > 100000) FormatError(format);
        ++i;
      }
      return true;
    }
    return false;
  };

  while (i < n) {
    char c = format[i];
    if (c != '%') {
      size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = n;
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= n) FormatError(format);
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // [index:]
    int number = -1;
    bool haveNumber = readNumber(number);
    if (haveNumber && i < n && format[i] == ':') {
      ++i;
      if (number < 0 || size_t(number) >= args.size()) FormatError(format);
      argIndex = size_t(number);
      haveNumber = false;
      number = -1;
    }
    bool leftAlign = false;
    if (!haveNumber && i < n && format[i] == '-') {
      leftAlign = true;
      ++i;
    }
    int width = -1;
    if (haveNumber)
      width = number;
    else
      readNumber(width);
    int precision = -1;
    if (i < n && format[i] == '.') {
      ++i;
      if (!readNumber(precision)) precision = 0;
    }
    if (i >= n) FormatError(format);
    char type = LoCase(format[i++]);
    const TVarRec& arg = nextArg();
    String text;
    switch (type) {
      case 'd':
      case 'u':
      case 'x': {
        int64_t v;
        bool isUnsigned;
        if (!AsInt(arg, v, isUnsigned)) FormatError(format);
        bool negative = false;
        uint64_t magnitude;
        if (type == 'x') {
          magnitude = uint64_t(v);
          // A negative 32-bit value prints as its 32-bit pattern.
          if (!isUnsigned && v < 0 && v >= INT32_MIN) magnitude = uint32_t(int32_t(v));
        } else if (type == 'u') {
          magnitude = (!isUnsigned && v < 0 && v >= INT32_MIN) ? uint32_t(int32_t(v)) : uint64_t(v);
        } else if (isUnsigned) {
          magnitude = uint64_t(v);
        } else {
          negative = v < 0;
          magnitude = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        }
        String digits = Digits(magnitude, type == 'x' ? 16 : 10);
        if (precision > 0 && int(digits.size()) < precision) digits.insert(0, size_t(precision) - digits.size(), '0');
        text = (negative ? "-" : "") + digits;
        break;
      }
      case 'f':
      case 'n':
      case 'm':
      case 'e':
      case 'g': {
        double v;
        if (!AsFloat(arg, v)) FormatError(format);
        if (type == 'f') {
          text = FixedText(v, precision < 0 ? 2 : std::min(precision, 18), settings.DecimalSeparator);
        } else if (type == 'n') {
          text = GroupThousands(FixedText(v, precision < 0 ? 2 : std::min(precision, 18), settings.DecimalSeparator),
                                settings.DecimalSeparator, settings.ThousandSeparator);
        } else if (type == 'm') {
          String body = GroupThousands(
              FixedText(std::fabs(v), precision < 0 ? settings.CurrencyDecimals : std::min(precision, 18),
                        settings.DecimalSeparator),
              settings.DecimalSeparator, settings.ThousandSeparator);
          text = v < 0 ? "(" + settings.CurrencyString + body + ")" : settings.CurrencyString + body;
        } else if (type == 'e') {
          text = ScientificText(v, precision < 0 ? 15 : precision, settings.DecimalSeparator);
        } else {
          text = GeneralText(v, precision < 0 ? 15 : precision, settings.DecimalSeparator);
        }
        break;
      }
      case 's': {
        const auto& v = arg.Get();
        if (auto p = std::get_if<String>(&v))
          text = *p;
        else
          FormatError(format);
        if (precision >= 0 && size_t(precision) < text.size()) text.resize(size_t(precision));
        break;
      }
      case 'p': {
        const auto& v = arg.Get();
        uintptr_t p;
        if (auto q = std::get_if<const void*>(&v))
          p = reinterpret_cast<uintptr_t>(*q);
        else
          FormatError(format);
        text = IntToHex(p, int(sizeof(void*) * 2));
        break;
      }
      default:
        FormatError(format);
    }
    if (width > 0 && int(text.size()) < width) {
      if (leftAlign)
        text.append(size_t(width) - text.size(), ' ');
      else
        text.insert(0, size_t(width) - text.size(), ' ');
    }
    out += text;
  }
  return out;
}

}  // namespace nyx

/*
 * Turns a format string and a list of TVarRec arguments into text. The Format overloads hand over
 * to FormatArgs, which scans the string once, copies plain text and, for each specifier, reads
 * index, alignment, width and precision before converting one argument. Integers go through AsInt
 * and Digits; the fixed and scientific forms go through DecimalDigits, so that rounding happens on
 * decimal digits. A mismatch leaves by EConvertError, so a caller gets either the whole text or
 * none.
 */
#include "platform/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace nyx {

// The member defaults are the English values. The static is built once, even with racing first
// calls, and the reference stays valid for later callers.
const TFormatSettings& TFormatSettings::English() {
  static const TFormatSettings settings;
  return settings;
}

namespace {

[[noreturn]] void FormatError(std::string_view format) {
  throw EConvertError("Format '" + String(format) + "' invalid or incompatible with argument");
}

// Reads an integer or a bool (as 1 or 0). An unsigned value is passed through the signed result
// bit for bit, so the caller must look at isUnsigned before it interprets the sign. A double is
// refused, which is why %d of 2.0 raises.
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

// Integers are accepted through AsInt; a large unsigned one is cast back first, or 2^63 and above
// would come out negative.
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

// The buffer has room for the longest results used here, 20 decimal or 16 hexadecimal digits.
// to_chars writes lower-case letters, hence the pass through UpCase.
String Digits(uint64_t magnitude, int base) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  String s(buf, r.ptr);
  for (char& c : s) c = UpCase(c);
  return s;
}

// NaN has to be tested first: every ordering comparison with it is false, so it would otherwise
// come out as "INF".
String SpecialText(double value) {
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

// The value as 15 significant decimal digits d1 d2 ... (value = d1.d2... *
// 10^exponent), the precision the original works with for doubles. Numbers
// are then rounded half away from zero on these digits, so 2.345 gives 2.35
// and 2.5 gives 3 as they did there, not the binary value's nearest.
struct DecimalDigits {
  char Digits[15];
  int Exponent;
  bool Negative;
  explicit DecimalDigits(double value) {
    char buf[40];
    // One digit before the point and 14 after it make the 15. 1234.5 prints as
    // "1.23450000000000e+03", which leaves the digits 12345 followed by zeros and Exponent 3. The
    // loop below picks out digits alone, so the decimal mark of the C locale does not matter.
    std::snprintf(buf, sizeof buf, "%.14e", value);
    const char* p = buf;
    Negative = *p == '-';
    if (Negative) ++p;
    int n = 0;
    for (; *p && *p != 'e'; ++p)
      if (*p >= '0' && *p <= '9' && n < 15) Digits[n++] = *p;
    while (n < 15) Digits[n++] = '0';
    Exponent = *p == 'e' ? std::atoi(p + 1) : 0;
  }
  // The first `keep` digits (zeros past the 15th) rounded half up at that
  // point; may grow by one digit on a carry.
  String Rounded(int keep) const {
    // A negative count means the value lies below a tenth of the last place wanted, so nothing is
    // left of it: 0.001 to 1 decimal gives keep = -3 + 1 + 1 = -1.
    if (keep < 0) return String();
    String r;
    for (int i = 0; i < keep; ++i) r += i < 15 ? Digits[i] : '0';
    // Nines turn to zero until a digit can take the carry. 9.99 with keep 2 goes from "99" to "00"
    // and then gains a front digit, "100". With keep 0 there is no digit to raise, so a first
    // digit of 5 or more gives "1" by itself.
    if (keep < 15 && Digits[keep] >= '5') {
      int i = keep - 1;
      while (i >= 0 && r[size_t(i)] == '9') r[size_t(i--)] = '0';
      if (i >= 0)
        ++r[size_t(i)];
      else
        r.insert(r.begin(), '1');
    }
    return r;
  }
};

// Works on the number as one integer without a point, then puts the point in. 2.345 to 2 decimals
// keeps 3 digits, "234", which the following 5 rounds to "235" and so "2.35".
String FixedText(double value, int decimals, char decimalSep) {
  if (!std::isfinite(value)) return SpecialText(value);
  DecimalDigits dd(value);
  // All digits of value * 10^decimals, rounded to an integer.
  String n = dd.Rounded(dd.Exponent + 1 + decimals);
  // A value that rounded to nothing but zeros becomes empty here, which is how the next step knows
  // to drop the sign: -0.001 to 2 decimals is "0.00", not "-0.00".
  size_t first = n.find_first_not_of('0');
  n = first == String::npos ? String() : n.substr(first);
  bool negative = dd.Negative && !n.empty();
  // Guarantees at least one digit before the point: 0.05 to 2 decimals arrives as "5", becomes
  // "005" and then "0.05".
  if (n.size() < size_t(decimals) + 1) n.insert(0, size_t(decimals) + 1 - n.size(), '0');
  if (decimals > 0) n.insert(n.size() - size_t(decimals), 1, decimalSep);
  return negative ? "-" + n : n;
}

// "-d.dddE+ddd": precision significant digits, exponent of at least 3 digits.
String ScientificText(double value, int precision, char decimalSep) {
  if (!std::isfinite(value)) return SpecialText(value);
  precision = std::clamp(precision, 1, 15);
  DecimalDigits dd(value);
  int exponent = dd.Exponent;
  // Zero has no significant digits to round, so it is written out directly; its exponent and sign
  // are set plain further down too.
  String digits = value == 0 ? String(size_t(precision), '0') : dd.Rounded(precision);
  if (int(digits.size()) > precision) {  // 9.99 -> 10.0: one more place
    digits.pop_back();
    ++exponent;
  }
  if (value == 0) exponent = 0;
  String s = dd.Negative && value != 0 ? "-" : "";
  s += digits[0];
  if (precision > 1) {
    s += decimalSep;
    s.append(digits, 1, String::npos);
  }
  String expText = std::to_string(exponent < 0 ? -exponent : exponent);
  // Pads the exponent without its sign, so 3 becomes "003"; longer ones would stay whole.
  if (expText.size() < 3) expText.insert(0, 3 - expText.size(), '0');
  return s + "E" + (exponent < 0 ? "-" : "+") + expText;
}

String GroupThousands(const String& fixed, char decimalSep, char thousandSep) {
  if (fixed.empty() || fixed.back() == 'F' || fixed.back() == 'N') return fixed;  // INF, NAN
  size_t start = fixed[0] == '-' ? 1 : 0;
  size_t dot = fixed.find(decimalSep);
  size_t intEnd = dot == String::npos ? fixed.size() : dot;
  String intPart = fixed.substr(start, intEnd - start);
  String grouped;
  int n = 0;
  // Builds the integer part from its right end. The test i > 0 stops a separator in front of the
  // first digit, so "123456" gives "123,456". Sign and decimals are kept aside and joined on again
  // unchanged.
  for (size_t i = intPart.size(); i-- > 0;) {
    grouped.insert(grouped.begin(), intPart[i]);
    if (++n % 3 == 0 && i > 0) grouped.insert(grouped.begin(), thousandSep);
  }
  return fixed.substr(0, start) + grouped + fixed.substr(intEnd);
}

String FormatArgs(std::string_view format, const TVarRec* argv, size_t argc, const TFormatSettings& settings) {
  String out;
  size_t argIndex = 0;
  size_t i = 0;
  const size_t n = format.size();
  // One cursor serves values and "*" alike, so each call moves on to the next argument.
  auto nextArg = [&]() -> const TVarRec& {
    if (argIndex >= argc) FormatError(format);
    return argv[argIndex++];
  };
  // Returns false and leaves value alone when there is no number, which is why callers preset -1.
  // A "*" may deliver a negative number: as a width it pads nothing, as a precision it acts like
  // none given, as an index it raises.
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
        // Tested after every digit, so the value is stopped long before it could overflow an int.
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
    // A leading number may be an index or a width, and the ":" after it decides. In "%1:8d" the 1
    // picks the argument and 8 is read later as the width; in "%8d" the number already is the
    // width.
    bool haveNumber = readNumber(number);
    if (haveNumber && i < n && format[i] == ':') {
      ++i;
      if (number < 0 || size_t(number) >= argc) FormatError(format);
      // Moves the cursor itself, so later specifiers go on from there: "%1:s %s" takes arguments 1
      // and 2, counted from 0.
      argIndex = size_t(number);
      haveNumber = false;
      number = -1;
    }
    bool leftAlign = false;
    // The "-" has to come before the width. In "%8-d" it would be taken as the type letter and
    // raise.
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
      // A bare point means precision 0, not the default: "%.f" of 2.5 gives "3".
      if (!readNumber(precision)) precision = 0;
    }
    if (i >= n) FormatError(format);
    char type = LoCase(format[i++]);
    // The value is taken after any "*", so "%*.*f" with 5, 2 and 3.14159 gives " 3.14".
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
        if (type == 'x' || type == 'u') {
          // A negative value prints as its two's complement in its own width.
          magnitude = uint64_t(v);
          // Narrow arguments were sign-extended to 64 bits when stored. Cutting back to 32 makes
          // an int of -1 print as FFFFFFFF instead of sixteen F's.
          if (!isUnsigned && v < 0 && !arg.Wide()) magnitude = uint32_t(int32_t(v));
        } else if (isUnsigned) {
          magnitude = uint64_t(v);
        } else {
          negative = v < 0;
          // Negating in unsigned arithmetic also works for the lowest int64_t, whose positive
          // counterpart does not fit the signed type.
          magnitude = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        }
        String digits = Digits(magnitude, type == 'x' ? 16 : 10);
        // Zeros go in before the sign is added, so "%.4d" of -7 is "-0007".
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
        const int decimals = precision < 0 ? 2 : std::min(precision, 18);
        if (type == 'f') {
          text = FixedText(v, decimals, settings.DecimalSeparator);
        } else if (type == 'n') {
          text = GroupThousands(FixedText(v, decimals, settings.DecimalSeparator), settings.DecimalSeparator,
                                settings.ThousandSeparator);
        } else if (type == 'm') {
          String body = GroupThousands(
              FixedText(std::fabs(v), precision < 0 ? settings.CurrencyDecimals : std::min(precision, 18),
                        settings.DecimalSeparator),
              settings.DecimalSeparator, settings.ThousandSeparator);
          // The sign is shown by brackets, which is why the body was made from the absolute value:
          // -1234.5 gives "($1,234.50)" with the English settings.
          text = v < 0 ? "(" + settings.CurrencyString + body + ")" : settings.CurrencyString + body;
        } else if (type == 'e') {
          text = ScientificText(v, precision < 0 ? 15 : precision, settings.DecimalSeparator);
        } else {
          text = FloatToGeneralText(v, precision < 0 ? 15 : precision, settings.DecimalSeparator);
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
    // Width is a minimum: longer text is left whole.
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

}  // namespace

String Format(std::string_view format, std::initializer_list<TVarRec> args) {
  return FormatArgs(format, args.begin(), args.size(), TFormatSettings::English());
}

String Format(std::string_view format, std::initializer_list<TVarRec> args, const TFormatSettings& settings) {
  return FormatArgs(format, args.begin(), args.size(), settings);
}

String Format(std::string_view format, const std::vector<TVarRec>& args, const TFormatSettings& settings) {
  return FormatArgs(format, args.data(), args.size(), settings);
}

}  // namespace nyx

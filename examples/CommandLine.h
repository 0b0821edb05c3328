// The command line of the example and demo programs: each option is named
// with its values, its default and one line of help. Parse refuses an
// unknown option, a missing value, a number that is not a whole number in
// range or an address that is not one, naming the argument, with exit code
// 2; --help (or -h) prints every option with its default on stdout and
// exits 0. Header only: the examples
// and the demo programs share it, the library does not need it.
#pragma once

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace nyx::examples {

class TCommandLine {
 public:
  // aAbout says in a line or two what the program does.
  TCommandLine(std::string aProgram, std::string aAbout) : FProgram(std::move(aProgram)), FAbout(std::move(aAbout)) {}

  const std::string& Program() const { return FProgram; }

  // A switch without a value.
  void Flag(const std::string& aName, bool& aTarget, const std::string& aHelp) {
    Add(aName, "", aHelp, aTarget ? "on" : "off", 0, [&aTarget](char**, std::string&) {
      aTarget = true;
      return true;
    });
  }
  // A whole decimal number from aMin to aMax; its default is aTarget's value.
  template <class T>
  void Number(const std::string& aName, T& aTarget, long long aMin, long long aMax, const std::string& aHelp,
              std::string aDefault = {}) {
    if (aDefault.empty()) aDefault = std::to_string(aTarget);
    Add(aName, "N", aHelp, aDefault, 1, [&aTarget, aMin, aMax](char** aValues, std::string& aError) {
      long long v = 0;
      if (!ParseNumber(aValues[0], aMin, aMax, v)) {
        aError = "'" + std::string(aValues[0]) + "' is not a whole number from " + std::to_string(aMin) + " to " +
                 std::to_string(aMax);
        return false;
      }
      aTarget = T(v);
      return true;
    });
  }
  // A switch that may be followed by a whole number from aMin to aMax
  // ("--engine" or "--engine 4"): aOn is set, and aTarget when the number is
  // there. The next argument is taken as the number unless it starts with '-'.
  template <class T>
  void OptionalNumber(const std::string& aName, bool& aOn, T& aTarget, long long aMin, long long aMax,
                      const std::string& aHelp, const std::string& aDefault = "off") {
    Add(aName, "[N]", aHelp, aDefault, kOptionalValue, [&aOn, &aTarget, aMin, aMax](char** aValues, std::string& aError) {
      aOn = true;
      if (aValues == nullptr) return true;
      long long v = 0;
      if (!ParseNumber(aValues[0], aMin, aMax, v)) {
        aError = "'" + std::string(aValues[0]) + "' is not a whole number from " + std::to_string(aMin) + " to " +
                 std::to_string(aMax);
        return false;
      }
      aTarget = T(v);
      return true;
    });
  }
  // Text values, one per name in aValueNames ("CERT KEY" takes two).
  void Text(const std::string& aName, const std::vector<std::string*>& aTargets, const std::string& aValueNames,
            const std::string& aHelp, const std::string& aDefault = "none") {
    Add(aName, aValueNames, aHelp, aDefault, int(aTargets.size()), [aTargets](char** aValues, std::string&) {
      for (size_t i = 0; i < aTargets.size(); ++i) *aTargets[i] = aValues[i];
      return true;
    });
  }
  void Text(const std::string& aName, std::string& aTarget, const std::string& aValueName, const std::string& aHelp,
            std::string aDefault = {}) {
    if (aDefault.empty()) aDefault = aTarget.empty() ? "none" : aTarget;
    Text(aName, {&aTarget}, aValueName, aHelp, aDefault);
  }
  // A numeric IPv4 or IPv6 address to listen on ("127.0.0.1", "::1",
  // "0.0.0.0"); a name or anything else is refused here, not as a socket
  // error once the server starts.
  void Address(const std::string& aName, std::string& aTarget, const std::string& aHelp) {
    Add(aName, "IP", aHelp, aTarget.empty() ? "every address" : aTarget, 1, [&aTarget](char** aValues, std::string& aError) {
      if (!IsAddress(aValues[0])) {
        aError = "'" + std::string(aValues[0]) + "' is not a valid host: give an IPv4 or IPv6 address (127.0.0.1, ::1)";
        return false;
      }
      aTarget = aValues[0];
      return true;
    });
  }
  // Any option with aCount values, taken by aTake (which may refuse with a
  // reason).
  void Custom(const std::string& aName, const std::string& aValueNames, int aCount, const std::string& aHelp,
              const std::string& aDefault, std::function<bool(char** aValues, std::string& aError)> aTake) {
    Add(aName, aValueNames, aHelp, aDefault, aCount, std::move(aTake));
  }
  // What an argument that is no option means (a URL, say; "[PORT]" when it
  // may be left out); without one such an argument is refused.
  void Positional(const std::string& aName, std::function<bool(const char* aValue, std::string& aError)> aTake) {
    FPositionalName = aName;
    FPositional = std::move(aTake);
  }

  // -1 when the program goes on; otherwise the exit code (0 after --help, 2
  // after a refused argument, with the reason on stderr).
  int Parse(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        PrintHelp(stdout);
        return 0;
      }
      const TOption* option = Find(arg);
      std::string error;
      if (!option) {
        if (FPositional && (arg.empty() || arg[0] != '-' || arg == "-")) {
          if (FPositional(argv[i], error)) continue;
          return Refuse(FPositionalName.substr(FPositionalName.starts_with('[') ? 1 : 0,
                                               FPositionalName.find(']') == std::string::npos
                                                   ? std::string::npos
                                                   : FPositionalName.size() - 2) +
                        ": " + error);
        }
        return Refuse("unknown option '" + arg + "'");
      }
      if (option->Count == kOptionalValue) {
        const bool given = i + 1 < argc && argv[i + 1][0] != '-' && argv[i + 1][0] != '\0';
        if (!option->Take(given ? argv + i + 1 : nullptr, error)) return Refuse(arg + ": " + error);
        if (given) ++i;
        continue;
      }
      if (argc - 1 - i < option->Count)
        return Refuse(arg + " needs " + (option->Count == 1 ? "a value" : std::to_string(option->Count) + " values") +
                      " (" + option->Values + ")");
      if (!option->Take(argv + i + 1, error)) return Refuse(arg + ": " + error);
      i += option->Count;
    }
    return -1;
  }

  // Refuses a combination the options cannot check alone; returns 2.
  int Refuse(const std::string& aReason) const {
    std::fprintf(stderr, "%s: %s (--help lists the options)\n", FProgram.c_str(), aReason.c_str());
    return 2;
  }

  void PrintHelp(FILE* aOut) const {
    const std::string positional = FPositionalName.empty() ? "" : " " + FPositionalName;
    std::fprintf(aOut, "usage: %s%s [options]\n%s\n\noptions (default in brackets):\n", FProgram.c_str(),
                 positional.c_str(), FAbout.c_str());
    for (const TOption& o : FOptions) {
      std::string head = o.Name + (o.Values.empty() ? "" : " " + o.Values);
      std::fprintf(aOut, "  %-28s %s [%s]\n", head.c_str(), o.Help.c_str(), o.Default.c_str());
    }
    std::fprintf(aOut, "  %-28s %s\n", "--help, -h", "prints this and exits");
  }

  // A whole decimal number from aMin to aMax, nothing else (no blanks, no
  // sign other than '-').
  static bool IsAddress(const char* aText) {
    in6_addr address{};
    return inet_pton(AF_INET, aText, &address) == 1 || inet_pton(AF_INET6, aText, &address) == 1;
  }

  static bool ParseNumber(const char* aText, long long aMin, long long aMax, long long& aValue) {
    const std::string text = aText;
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < aMin || v > aMax) return false;
    aValue = v;
    return true;
  }

 private:
  static constexpr int kOptionalValue = -1;
  struct TOption {
    std::string Name, Values, Help, Default;
    int Count = 0;
    std::function<bool(char**, std::string&)> Take;
  };

  void Add(const std::string& aName, const std::string& aValues, const std::string& aHelp, const std::string& aDefault,
           int aCount, std::function<bool(char**, std::string&)> aTake) {
    FOptions.push_back({aName, aValues, aHelp, aDefault, aCount, std::move(aTake)});
  }
  const TOption* Find(const std::string& aName) const {
    for (const TOption& o : FOptions)
      if (o.Name == aName) return &o;
    return nullptr;
  }

  std::string FProgram, FAbout;
  std::vector<TOption> FOptions;
  std::string FPositionalName;
  std::function<bool(const char*, std::string&)> FPositional;
};

}  // namespace nyx::examples

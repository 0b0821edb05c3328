// Helpers for the option-class tests: a class's properties as "Name=value"
// lines (Describe, here for the socket-level classes the WebSocket options
// build on, in the test files for the rest), fills that move every property
// off its default, and the checks that Assign copies every listed property
// and that an unrelated source raises the conversion error and leaves the
// target as it was.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/EnumNames.h"
#include "platform/Objects.h"
#include "platform/StringList.h"
#include "toolkit/nyxSocket_Classes.h"
#include "toolkit/nyxTCP_Classes.h"

namespace nyx::test {

using Props = std::vector<std::string>;

inline std::string Text(bool v) { return v ? "true" : "false"; }
inline std::string Text(int32_t v) { return std::to_string(v); }
inline std::string Text(const String& v) { return "'" + v + "'"; }
inline std::string Text(const TStrings& v) { return "[" + v.CommaText() + "]"; }
template <class E>
  requires std::is_enum_v<E>
std::string Text(E v) {
  return std::string(EnumToName(v));
}

// Appends "Name=value" lines; Props p; Add(p, "Enabled", o.Enabled);
template <class V>
void Add(Props& p, const char* name, const V& value) {
  p.push_back(std::string(name) + "=" + Text(value));
}
inline void Append(Props& p, const Props& more) { p.insert(p.end(), more.begin(), more.end()); }

// Fill gives every property of a source a value other than its default;
// Assign must carry each of them into a fresh target.
template <class T, class DescribeFn>
void ExpectAssignCopiesAll(const std::function<void(T&)>& fill, DescribeFn describe) {
  T defaults;
  T src;
  fill(src);
  Props before = describe(defaults);
  Props filled = describe(src);
  ASSERT_EQ(before.size(), filled.size());
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_NE(before[i], filled[i]) << "the fill leaves a property at its default";
  T dst;
  dst.Assign(&src);
  EXPECT_EQ(describe(dst), filled) << T::StaticClassName();
}

// An object of an unrelated class raises "Cannot assign a <S> to a <T>" and
// copies nothing.
template <class T, class S, class DescribeFn>
void ExpectConversionError(DescribeFn describe) {
  T dst;
  Props before = describe(dst);
  S src;
  try {
    dst.Assign(&src);
    ADD_FAILURE() << "no error assigning a " << S::StaticClassName() << " to a " << T::StaticClassName();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(),
              std::string("Cannot assign a ") + S::StaticClassName() + " to a " + T::StaticClassName());
  }
  EXPECT_EQ(describe(dst), before);
}

// ---- socket-level classes --------------------------------------------------------------

// The copied three; UnixSymLinks is checked on its own.
inline Props Describe(const TnyxSocketOpenSSL_Options& o) {
  Props p;
  Add(p, "APIVersion", o.APIVersion);
  Add(p, "LibPathCustom", o.LibPathCustom);
  Add(p, "LibPath", o.LibPath);
  return p;
}

inline Props Describe(const TnyxSocketTLS_Options_Base& o) {
  Props p;
  Add(p, "CertFile", o.CertFile);
  Add(p, "KeyFile", o.KeyFile);
  Add(p, "Password", o.Password);
  Add(p, "RootCertFile", o.RootCertFile);
  Add(p, "VerifyCertificate", o.VerifyCertificate);
  Add(p, "VerifyDepth", o.VerifyDepth);
  Add(p, "Version", o.Version);
  return p;
}

inline Props Describe(const TnyxTCPWatchDog_Options& o) {
  Props p;
  Add(p, "Attempts", o.Attempts);
  Add(p, "Enabled", o.Enabled);
  Add(p, "Interval", o.Interval);
  return p;
}

inline void FillTLSBase(TnyxSocketTLS_Options_Base& o) {
  o.CertFile = "cert.pem";
  o.KeyFile = "key.pem";
  o.Password = "secret";
  o.RootCertFile = "root.pem";
  o.VerifyCertificate = true;
  o.VerifyDepth = 9;
  o.Version = tls1_2;
}

inline void FillOpenSSL(TnyxSocketOpenSSL_Options& o) {
  o.APIVersion = oslAPI_3_0;
  o.LibPathCustom = "/opt/ssl";
  o.LibPath = oslpCustomPath;
  o.UnixSymLinks = oslsSymLinksDontLoad;
}

}  // namespace nyx::test

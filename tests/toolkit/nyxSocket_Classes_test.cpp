#include "toolkit/nyxSocket_Classes.h"

#include <gtest/gtest.h>

#include "toolkit/OptionTestSupport.h"
#include "toolkit/nyxTCP_Classes.h"

using namespace nyx;
using namespace nyx::test;

namespace {

using nyx::test::Describe;

Props Describe(const TnyxSocketKeepAlive& o) {
  Props p;
  Add(p, "Enabled", o.Enabled);
  Add(p, "Interval", o.Interval);
  Add(p, "Time", o.Time);
  return p;
}

Props Describe(const TnyxSocketLogFile& o) {
  Props p;
  Add(p, "Enabled", o.Enabled);
  Add(p, "FileName", o.FileName);
  return p;
}

Props Describe(const TnyxSocketThrottle& o) {
  Props p;
  Add(p, "BitsPerSec", o.BitsPerSec);
  Add(p, "Enabled", o.Enabled);
  return p;
}

Props Describe(const TnyxSocketSChannel_Options& o) {
  Props p;
  Add(p, "CertStoreName", o.CertStoreName);
  Add(p, "CertStorePath", o.CertStorePath);
  Add(p, "CertHash", o.CertHash);
  Add(p, "CipherList", o.CipherList);
  return p;
}

Props Describe(const TnyxSocketTLS_Options& o) {
  Props p = Describe(static_cast<const TnyxSocketTLS_Options_Base&>(o));
  Add(p, "ALPNProtocols", *o.ALPNProtocols());
  Add(p, "IOHandler", o.IOHandler);
  Append(p, Describe(*o.OpenSSL_Options()));
  Append(p, Describe(*o.SChannel_Options()));
  return p;
}

Props Describe(const TnyxSocketProxy_Options& o) {
  Props p;
  Add(p, "Enabled", o.Enabled);
  Add(p, "Host", o.Host);
  Add(p, "Password", o.Password);
  Add(p, "Port", o.Port);
  Add(p, "ProxyType", o.ProxyType);
  Add(p, "Username", o.Username);
  return p;
}

Props Describe(const TnyxSSL_Verify_Certificate_Options& o) {
  Props p;
  Add(p, "FailIfNoCertificate", o.FailIfNoCertificate);
  Add(p, "VerifyClientOnce", o.VerifyClientOnce);
  return p;
}

template <class T>
Props DescribeAs(const T& o) {
  return Describe(o);
}

void FillSChannel(TnyxSocketSChannel_Options& o) {
  o.CertStoreName = scsnCA;
  o.CertStorePath = scspStoreLocalMachine;
  o.CertHash = "ABCDEF";
  o.CipherList = "AES";
}

void FillTLS(TnyxSocketTLS_Options& o) {
  FillTLSBase(o);
  o.ALPNProtocols()->SetCommaText("h2,http/1.1");
  o.IOHandler = iohSChannel;
  FillOpenSSL(*o.OpenSSL_Options());
  FillSChannel(*o.SChannel_Options());
}

}  // namespace

TEST(SocketOptions, DefaultsAfterConstruction) {
  TnyxSocketOpenSSL_Options openSSL;
  TnyxSocketTLS_Options tls;
  const Props none;
  struct Row {
    const char* Class;
    Props Actual;
    Props Expected;
  };
  const Row rows[] = {
      {"TnyxSocketKeepAlive", Describe(TnyxSocketKeepAlive()), {"Enabled=false", "Interval=0", "Time=0"}},
      {"TnyxSocketLogFile", Describe(TnyxSocketLogFile()), {"Enabled=false", "FileName=''"}},
      {"TnyxSocketThrottle", Describe(TnyxSocketThrottle()), {"BitsPerSec=0", "Enabled=false"}},
      {"TnyxSocketOpenSSL_Options", Describe(openSSL),
       {"APIVersion=oslAPI_1_0", "LibPathCustom=''", "LibPath=oslpNone"}},
      {"TnyxSocketOpenSSL_Options.UnixSymLinks", {Text(openSSL.UnixSymLinks)}, {"oslsSymLinksDefault"}},
      {"TnyxSocketSChannel_Options", Describe(TnyxSocketSChannel_Options()),
       {"CertStoreName=scsnMY", "CertStorePath=scspStoreCurrentUser", "CertHash=''", "CipherList=''"}},
      {"TnyxSocketTLS_Options",
       Describe(tls),
       {"CertFile=''", "KeyFile=''", "Password=''", "RootCertFile=''", "VerifyCertificate=false", "VerifyDepth=0",
        "Version=tlsUndefined", "ALPNProtocols=[]", "IOHandler=iohOpenSSL", "APIVersion=oslAPI_1_0",
        "LibPathCustom=''", "LibPath=oslpNone", "CertStoreName=scsnMY", "CertStorePath=scspStoreCurrentUser",
        "CertHash=''", "CipherList=''"}},
      {"TnyxSocketProxy_Options", Describe(TnyxSocketProxy_Options()),
       {"Enabled=false", "Host=''", "Password=''", "Port=0", "ProxyType=pxyHTTP", "Username=''"}},
      {"TnyxSSL_Verify_Certificate_Options", Describe(TnyxSSL_Verify_Certificate_Options()),
       {"FailIfNoCertificate=false", "VerifyClientOnce=false"}},
      {"TnyxTCPWatchDog_Options", Describe(TnyxTCPWatchDog_Options()), {"Attempts=0", "Enabled=false", "Interval=60"}},
  };
  for (const Row& row : rows) EXPECT_EQ(row.Actual, row.Expected) << row.Class;
  EXPECT_EQ(tls.OpenSSL_Options()->ClassName(), "TnyxOpenSSLClient_Options");
  EXPECT_EQ(tls.SChannel_Options()->ClassName(), "TnyxSChannelClient_Options");
}

TEST(SocketOptions, AssignCopiesEveryListedProperty) {
  ExpectAssignCopiesAll<TnyxSocketKeepAlive>([](auto& o) { o.Enabled = true, o.Interval = 5, o.Time = 7; },
                                             DescribeAs<TnyxSocketKeepAlive>);
  ExpectAssignCopiesAll<TnyxSocketLogFile>([](auto& o) { o.Enabled = true, o.FileName = "x.log"; },
                                           DescribeAs<TnyxSocketLogFile>);
  ExpectAssignCopiesAll<TnyxSocketThrottle>([](auto& o) { o.BitsPerSec = 800, o.Enabled = true; },
                                            DescribeAs<TnyxSocketThrottle>);
  ExpectAssignCopiesAll<TnyxSocketOpenSSL_Options>(FillOpenSSL, DescribeAs<TnyxSocketOpenSSL_Options>);
  ExpectAssignCopiesAll<TnyxSocketSChannel_Options>(FillSChannel, DescribeAs<TnyxSocketSChannel_Options>);
  ExpectAssignCopiesAll<TnyxSocketTLS_Options_Base>(FillTLSBase, DescribeAs<TnyxSocketTLS_Options_Base>);
  ExpectAssignCopiesAll<TnyxSocketTLS_Options>(FillTLS, DescribeAs<TnyxSocketTLS_Options>);
  ExpectAssignCopiesAll<TnyxSocketProxy_Options>(
      [](auto& o) {
        o.Enabled = true, o.Host = "proxy", o.Password = "pw", o.Port = 3128, o.ProxyType = pxySocks5;
        o.Username = "me";
      },
      DescribeAs<TnyxSocketProxy_Options>);
  ExpectAssignCopiesAll<TnyxSSL_Verify_Certificate_Options>(
      [](auto& o) { o.FailIfNoCertificate = true, o.VerifyClientOnce = true; },
      DescribeAs<TnyxSSL_Verify_Certificate_Options>);
  ExpectAssignCopiesAll<TnyxTCPWatchDog_Options>([](auto& o) { o.Attempts = 3, o.Enabled = true, o.Interval = 5; },
                                                 DescribeAs<TnyxTCPWatchDog_Options>);
  // The TCP-level links copy through their socket-level class.
  ExpectAssignCopiesAll<TnyxTCPTLS_Options>(FillTLS, DescribeAs<TnyxSocketTLS_Options>);
  ExpectAssignCopiesAll<TnyxTCPProxy_Options>([](auto& o) { o.Enabled = true, o.Host = "h", o.Password = "p",
                                                            o.Port = 1, o.ProxyType = pxySocks4,
                                                            o.Username = "u"; },
                                              DescribeAs<TnyxSocketProxy_Options>);
}

TEST(SocketOptions, OpenSSLAssignLeavesUnixSymLinks) {
  TnyxSocketOpenSSL_Options src;
  FillOpenSSL(src);
  TnyxSocketOpenSSL_Options dst;
  dst.UnixSymLinks = oslsSymLinksLoad;
  dst.Assign(&src);
  EXPECT_EQ(Describe(dst), Describe(src));
  EXPECT_EQ(dst.UnixSymLinks, oslsSymLinksLoad);

  // Inside the TLS options too.
  TnyxSocketTLS_Options tlsSrc, tlsDst;
  FillTLS(tlsSrc);
  tlsDst.Assign(&tlsSrc);
  EXPECT_EQ(tlsDst.OpenSSL_Options()->UnixSymLinks, oslsSymLinksDefault);
}

TEST(SocketOptions, OwnedObjectsAreCopiedIntoNeverReplaced) {
  TnyxSocketTLS_Options src, dst;
  FillTLS(src);
  TStringList* alpn = dst.ALPNProtocols();
  TnyxOpenSSLClient_Options* openSSL = dst.OpenSSL_Options();
  TnyxSChannelClient_Options* sChannel = dst.SChannel_Options();

  dst.Assign(&src);
  EXPECT_EQ(dst.ALPNProtocols(), alpn);
  EXPECT_EQ(dst.OpenSSL_Options(), openSSL);
  EXPECT_EQ(dst.SChannel_Options(), sChannel);
  EXPECT_NE(dst.ALPNProtocols(), src.ALPNProtocols());

  TnyxSocketTLS_Options other;
  TStringList lines{"h2"};
  other.SetALPNProtocols(lines);
  other.SetOpenSSL_Options(*src.OpenSSL_Options());
  other.SetSChannel_Options(*src.SChannel_Options());
  EXPECT_EQ(other.ALPNProtocols()->CommaText(), "h2");
  EXPECT_NE(other.ALPNProtocols(), &lines);
  EXPECT_EQ(Describe(*other.OpenSSL_Options()), Describe(*src.OpenSSL_Options()));
  EXPECT_NE(other.OpenSSL_Options(), src.OpenSSL_Options());
  EXPECT_EQ(Describe(*other.SChannel_Options()), Describe(*src.SChannel_Options()));

  // Assigning an object to itself keeps what it holds.
  dst.Assign(&dst);
  EXPECT_EQ(Describe(dst), Describe(src));
}

TEST(SocketOptions, BaseAndDerivedClassesCopyWhatTheBaseHolds) {
  // A TLS-options base object into the full TLS options: only the seven.
  TnyxSocketTLS_Options_Base base;
  FillTLSBase(base);
  TnyxSocketTLS_Options tls;
  tls.ALPNProtocols()->Add("h2");
  tls.Assign(&base);
  EXPECT_EQ(Describe(static_cast<const TnyxSocketTLS_Options_Base&>(tls)), Describe(base));
  EXPECT_EQ(tls.ALPNProtocols()->CommaText(), "h2");
  EXPECT_EQ(tls.IOHandler, iohOpenSSL);

  // The full options into a base object: the seven.
  TnyxSocketTLS_Options full;
  FillTLS(full);
  TnyxSocketTLS_Options_Base plain;
  plain.Assign(&full);
  EXPECT_EQ(Describe(plain), Describe(static_cast<const TnyxSocketTLS_Options_Base&>(full)));

  // A socket-level object into its TCP-level link and back.
  TnyxSocketKeepAlive socketLevel;
  socketLevel.Enabled = true;
  TnyxTCPKeepAlive tcpLevel;
  tcpLevel.Assign(&socketLevel);
  EXPECT_TRUE(tcpLevel.Enabled);
  tcpLevel.Time = 4;
  socketLevel.Assign(&tcpLevel);
  EXPECT_EQ(socketLevel.Time, 4);
}

TEST(SocketOptions, UnrelatedClassRaisesTheConversionError) {
  ExpectConversionError<TnyxSocketKeepAlive, TnyxSocketThrottle>(DescribeAs<TnyxSocketKeepAlive>);
  ExpectConversionError<TnyxSocketLogFile, TnyxSocketKeepAlive>(DescribeAs<TnyxSocketLogFile>);
  ExpectConversionError<TnyxSocketThrottle, TnyxSocketLogFile>(DescribeAs<TnyxSocketThrottle>);
  ExpectConversionError<TnyxSocketOpenSSL_Options, TnyxSocketSChannel_Options>(
      DescribeAs<TnyxSocketOpenSSL_Options>);
  ExpectConversionError<TnyxSocketSChannel_Options, TnyxSocketOpenSSL_Options>(
      DescribeAs<TnyxSocketSChannel_Options>);
  ExpectConversionError<TnyxSocketTLS_Options, TnyxSocketProxy_Options>(DescribeAs<TnyxSocketTLS_Options>);
  ExpectConversionError<TnyxSocketProxy_Options, TStringList>(DescribeAs<TnyxSocketProxy_Options>);
  ExpectConversionError<TnyxSSL_Verify_Certificate_Options, TnyxTCPWatchDog_Options>(
      DescribeAs<TnyxSSL_Verify_Certificate_Options>);
  ExpectConversionError<TnyxTCPWatchDog_Options, TnyxTCPKeepAlive>(DescribeAs<TnyxTCPWatchDog_Options>);

  TnyxSocketKeepAlive keepAlive;
  try {
    keepAlive.Assign(nullptr);
    ADD_FAILURE() << "no error for a missing source";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a nil to a TnyxSocketKeepAlive");
  }
}

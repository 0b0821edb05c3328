/*
 * Checks that the WebSocket option classes start with the expected defaults, copy their properties
 * through Assign, and keep the objects they own in place. The Describe helpers turn an options
 * object into a Props list of "Name=value" strings, so a whole object can be compared at once and
 * a mismatch shows which property differs. The Fill helpers and lambdas supply values for the copy
 * tests, which hand them with a matching describer to the toolkit's Expect templates. Further
 * tests cover assigning from a base class object and from an unrelated class. The tests share no
 * state, so their order does not matter.
 */
#include "websocket/nyxWebSocket_Classes_Options.h"

#include <gtest/gtest.h>

#include "toolkit/OptionTestSupport.h"

using namespace nyx;
using namespace nyx::test;

namespace {

using nyx::test::Describe;

// The using-declaration above is needed because the overloads in this unnamed namespace would
// otherwise hide the toolkit's Describe functions, and the calls below that pass a base class
// reference would not find them.
Props Describe(const TnyxWSQueueOptions& o) {
  Props p;
  Add(p, "Binary", o.Binary()->Level);
  Add(p, "Ping", o.Ping()->Level);
  Add(p, "Text", o.Text()->Level);
  return p;
}

Props Describe(const TnyxWSHeartBeat_Options& o) {
  Props p;
  Add(p, "Enabled", o.Enabled);
  Add(p, "Interval", o.Interval);
  Add(p, "Timeout", o.Timeout);
  return p;
}

Props Describe(const TnyxWSSpecifications& o) {
  Props p;
  Add(p, "Drafts.Hixie76", o.Drafts()->Hixie76);
  Add(p, "RFC6455", o.RFC6455);
  Add(p, "RFC8441", o.RFC8441);
  return p;
}

// Names carry the part as a prefix because three parts each have a property called Enabled;
// without it their lines could not be told apart in a failure.
Props Describe(const TnyxWSOptimization_Options& o) {
  Props p;
  Add(p, "Connections.Enabled", o.Connections()->Enabled);
  Add(p, "Connections.CacheSize", o.Connections()->CacheSize);
  Add(p, "Connections.GroupLevel", o.Connections()->GroupLevel);
  Add(p, "Channels.Enabled", o.Channels()->Enabled);
  Add(p, "ConnectionsFree.Enabled", o.ConnectionsFree()->Enabled);
  Add(p, "ConnectionsFree.Interval", o.ConnectionsFree()->Interval);
  Add(p, "ConnectionsFree.MaxWaiting", o.ConnectionsFree()->MaxWaiting);
  return p;
}

Props Describe(const TnyxWSWatchDogServer_Options& o) {
  // The cast selects the toolkit's overload for the base class. Without it the call would resolve
  // to this same function and recurse without end. The base lines come first, so expected lists
  // must begin with Attempts, Enabled and Interval.
  Props p = Describe(static_cast<const TnyxTCPWatchDog_Options&>(o));
  Add(p, "Monitor.Enabled", o.Monitor()->Enabled);
  Add(p, "Monitor.Timeout", o.Monitor()->Timeout);
  return p;
}

Props Describe(const TnyxOpenSSLServer_Options& o) {
  Props p = Describe(static_cast<const TnyxSocketOpenSSL_Options&>(o));
  Add(p, "CipherList", o.CipherList);
  Add(p, "ECDHE", o.ECDHE);
  return p;
}

// Builds one flat list in a fixed sequence: the seven base TLS properties, the five from the owned
// OpenSSL object, then Port and the two verification switches, fifteen in all. The defaults table
// spells out the same sequence, so a property added here needs an entry at the matching place
// there.
Props Describe(const TnyxWSSSL_Options& o) {
  Props p = Describe(static_cast<const TnyxSocketTLS_Options_Base&>(o));
  Append(p, Describe(*o.OpenSSL_Options()));
  Add(p, "Port", o.Port);
  Add(p, "FailIfNoCertificate", o.VerifyCertificate_Options()->FailIfNoCertificate);
  Add(p, "VerifyClientOnce", o.VerifyCertificate_Options()->VerifyClientOnce);
  return p;
}

Props Describe(const TnyxWSLogFile& o) {
  Props p;
  Add(p, "Enabled", o.Enabled);
  Add(p, "FileName", o.FileName);
  Add(p, "UnMaskFrames", o.UnMaskFrames);
  return p;
}

// Serves the classes whose only property under test is the Enabled switch. It has its own name, so
// a class without a Describe overload is never silently reduced to its switch.
template <class T>
Props DescribeEnabled(const T& o) {
  Props p;
  Add(p, "Enabled", o.Enabled);
  return p;
}

Props Describe(const TnyxWSAuthentication_Token& o) {
  Props p;
  Add(p, "Enabled", o.Enabled);
  Add(p, "AuthName", o.AuthName);
  Add(p, "AuthToken", o.AuthToken);
  return p;
}

// Gives a single function to pass as an argument; the bare name Describe stands for a whole
// overload set, from which a template parameter cannot be deduced. Keep this below the Describe
// overloads: the option classes live in another namespace, so an overload declared later in this
// one would not be found from here.
template <class T>
Props DescribeAs(const T& o) {
  return Describe(o);
}

// Each value differs from the constructed default, for example oslAPI_3_0 against oslAPI_1_0 and
// true against false for ECDHE. A fill value equal to the default would hide a property that
// Assign fails to copy.
void FillOpenSSLServer(TnyxOpenSSLServer_Options& o) {
  o.APIVersion = oslAPI_3_0;
  o.LibPathCustom = "/opt/ssl";
  o.LibPath = oslpCustomPath;
  o.CipherList = "HIGH";
  o.ECDHE = true;
}

void FillSSL(TnyxWSSSL_Options& o) {
  FillTLSBase(o);
  // The owned OpenSSL object is filled through a reference, so it is changed in place and not
  // replaced.
  FillOpenSSLServer(*o.OpenSSL_Options());
  o.Port = 443;
  o.VerifyCertificate_Options()->FailIfNoCertificate = true;
  o.VerifyCertificate_Options()->VerifyClientOnce = true;
}

void FillWatchDogServer(TnyxWSWatchDogServer_Options& o) {
  o.Attempts = 2, o.Enabled = true, o.Interval = 30;
  o.Monitor()->Enabled = true, o.Monitor()->Timeout = 3;
}

}  // namespace

TEST(WebSocketOptions, DefaultsAfterConstruction) {
  TnyxWSWatchDogClient_Options client;
  // Class is only a label for failure messages, since one assertion in a loop serves the whole
  // table.
  struct Row {
    const char* Class;
    Props Actual;
    Props Expected;
  };
  // Strings appear in single quotes, enum values by name and booleans as words. Not every default
  // is zero or empty: the watchdog interval is 60, the monitor timeout 10, MaxWaiting 1024,
  // AuthName 'Bearer', and both UnMaskFrames and ConnectionsFree.Enabled start as true.
  const Row rows[] = {
      {"TnyxWSQueueOptions", Describe(TnyxWSQueueOptions()), {"Binary=qmNone", "Ping=qmNone", "Text=qmNone"}},
      {"TnyxWSHeartBeat_Options", Describe(TnyxWSHeartBeat_Options()), {"Enabled=false", "Interval=0", "Timeout=0"}},
      {"TnyxWSSpecifications", Describe(TnyxWSSpecifications()),
       {"Drafts.Hixie76=false", "RFC6455=false", "RFC8441=false"}},
      {"TnyxWSOptimization_Options",
       Describe(TnyxWSOptimization_Options()),
       {"Connections.Enabled=false", "Connections.CacheSize=0", "Connections.GroupLevel=0", "Channels.Enabled=false",
        "ConnectionsFree.Enabled=true", "ConnectionsFree.Interval=60",
        "ConnectionsFree.MaxWaiting=1024"}},
      {"TnyxWSWatchDogServer_Options", Describe(TnyxWSWatchDogServer_Options()),
       {"Attempts=0", "Enabled=false", "Interval=60", "Monitor.Enabled=false", "Monitor.Timeout=10"}},
      {"TnyxWSWatchDogClient_Options", Describe(client), {"Attempts=0", "Enabled=false", "Interval=60"}},
      {"TnyxWSSSL_Options",
       Describe(TnyxWSSSL_Options()),
       {"CertFile=''", "KeyFile=''", "Password=''", "RootCertFile=''", "VerifyCertificate=false", "VerifyDepth=0",
        "Version=tlsUndefined", "APIVersion=oslAPI_1_0", "LibPathCustom=''", "LibPath=oslpNone", "CipherList=''",
        "ECDHE=false", "Port=0", "FailIfNoCertificate=false", "VerifyClientOnce=false"}},
      {"TnyxWSLogFile", Describe(TnyxWSLogFile()), {"Enabled=false", "FileName=''", "UnMaskFrames=true"}},
      {"TnyxWSAuthentication_Options", DescribeEnabled(TnyxWSAuthentication_Options()), {"Enabled=false"}},
      {"TnyxWSAuthentication_Session", DescribeEnabled(TnyxWSAuthentication_Session()), {"Enabled=false"}},
      {"TnyxWSAuthentication_URL", DescribeEnabled(TnyxWSAuthentication_URL()), {"Enabled=false"}},
      {"TnyxWSAuthentication_Basic", DescribeEnabled(TnyxWSAuthentication_Basic()), {"Enabled=false"}},
      {"TnyxWSAuthentication_Token", Describe(TnyxWSAuthentication_Token()),
       {"Enabled=false", "AuthName='Bearer'", "AuthToken=''"}},
  };
  // EXPECT_EQ does not end the test, so one wrong class still lets the remaining rows be checked.
  for (const Row& row : rows) EXPECT_EQ(row.Actual, row.Expected) << row.Class;
  // UnixSymLinks is not among the described properties, so its default is checked on its own.
  EXPECT_EQ(TnyxOpenSSLServer_Options().UnixSymLinks, oslsSymLinksDefault);
}

TEST(WebSocketOptions, AssignCopiesEveryListedProperty) {
  // Three different levels are used so that a copy into the wrong queue would show, which one
  // shared level would conceal.
  ExpectAssignCopiesAll<TnyxWSQueueOptions>(
      [](auto& o) { o.Binary()->Level = qmLevel0, o.Ping()->Level = qmLevel1, o.Text()->Level = qmLevel2; },
      DescribeAs<TnyxWSQueueOptions>);
  ExpectAssignCopiesAll<TnyxWSHeartBeat_Options>([](auto& o) { o.Enabled = true, o.Interval = 300, o.Timeout = 5; },
                                                 DescribeAs<TnyxWSHeartBeat_Options>);
  ExpectAssignCopiesAll<TnyxWSSpecifications>(
      [](auto& o) { o.Drafts()->Hixie76 = true, o.RFC6455 = true, o.RFC8441 = true; },
      DescribeAs<TnyxWSSpecifications>);
  ExpectAssignCopiesAll<TnyxWSOptimization_Options>(
      [](auto& o) {
        o.Connections()->Enabled = true, o.Connections()->CacheSize = 100, o.Connections()->GroupLevel = 1;
        o.Channels()->Enabled = true;
        // Enabled is set to false here because this part starts enabled; true would prove nothing.
        // UnMaskFrames in the log-file case below is turned off for the same reason.
        o.ConnectionsFree()->Enabled = false, o.ConnectionsFree()->Interval = 5;
        o.ConnectionsFree()->MaxWaiting = 7;
      },
      DescribeAs<TnyxWSOptimization_Options>);
  ExpectAssignCopiesAll<TnyxWSWatchDogServer_Options>(FillWatchDogServer, DescribeAs<TnyxWSWatchDogServer_Options>);
  // The describer is the one for the base class, whose three properties are all that is compared
  // for the client's watchdog.
  ExpectAssignCopiesAll<TnyxWSWatchDogClient_Options>(
      [](auto& o) { o.Attempts = 1, o.Enabled = true, o.Interval = 10; }, DescribeAs<TnyxTCPWatchDog_Options>);
  ExpectAssignCopiesAll<TnyxOpenSSLServer_Options>(FillOpenSSLServer, DescribeAs<TnyxOpenSSLServer_Options>);
  ExpectAssignCopiesAll<TnyxWSSSL_Options>(FillSSL, DescribeAs<TnyxWSSSL_Options>);
  ExpectAssignCopiesAll<TnyxWSLogFile>([](auto& o) { o.Enabled = true, o.FileName = "ws.log", o.UnMaskFrames = false; },
                                       DescribeAs<TnyxWSLogFile>);
  ExpectAssignCopiesAll<TnyxWSAuthentication_Options>([](auto& o) { o.Enabled = true; },
                                                      DescribeEnabled<TnyxWSAuthentication_Options>);
  ExpectAssignCopiesAll<TnyxWSAuthentication_Session>([](auto& o) { o.Enabled = true; },
                                                      DescribeEnabled<TnyxWSAuthentication_Session>);
  ExpectAssignCopiesAll<TnyxWSAuthentication_URL>([](auto& o) { o.Enabled = true; },
                                                  DescribeEnabled<TnyxWSAuthentication_URL>);
  ExpectAssignCopiesAll<TnyxWSAuthentication_Basic>([](auto& o) { o.Enabled = true; },
                                                    DescribeEnabled<TnyxWSAuthentication_Basic>);
  ExpectAssignCopiesAll<TnyxWSAuthentication_Token>(
      [](auto& o) { o.Enabled = true, o.AuthName = "Token", o.AuthToken = "abc"; },
      DescribeAs<TnyxWSAuthentication_Token>);
}

// Callers may hold pointers to the owned parts, so both Assign and the setters must write values
// into the existing objects. Each block takes the pointers first, changes the owner, then compares
// addresses.
TEST(WebSocketOptions, OwnedObjectsKeepTheirAddresses) {
  TnyxWSQueueOptions queues;
  TnyxWSQueue* binary = queues.Binary();
  TnyxWSQueue* ping = queues.Ping();
  TnyxWSQueue* text = queues.Text();
  TnyxWSQueueOptions other;
  other.Text()->Level = qmLevel2;
  queues.Assign(&other);
  EXPECT_EQ(queues.Binary(), binary);
  EXPECT_EQ(queues.Ping(), ping);
  EXPECT_EQ(queues.Text(), text);
  // Reading through the pointer taken before Assign shows that the new level landed in the
  // original object.
  EXPECT_EQ(text->Level, qmLevel2);
  TnyxWSQueue level;
  level.Level = qmLevel1;
  // The argument is a local object, so the owner has to copy its level; ping must still point at
  // the owner's own queue and now read qmLevel1.
  queues.SetPing(level);
  EXPECT_EQ(queues.Ping(), ping);
  EXPECT_EQ(ping->Level, qmLevel1);

  TnyxWSSSL_Options ssl, sslSrc;
  FillSSL(sslSrc);
  TnyxOpenSSLServer_Options* openSSL = ssl.OpenSSL_Options();
  TnyxSSL_Verify_Certificate_Options* verify = ssl.VerifyCertificate_Options();
  ssl.Assign(&sslSrc);
  ssl.SetOpenSSL_Options(*sslSrc.OpenSSL_Options());
  ssl.SetVerifyCertificate_Options(*sslSrc.VerifyCertificate_Options());
  // One address check after the three calls covers Assign and both setters together.
  EXPECT_EQ(ssl.OpenSSL_Options(), openSSL);
  EXPECT_EQ(ssl.VerifyCertificate_Options(), verify);

  TnyxWSOptimization_Options optimization;
  TnyxWSConnections_Options* connections = optimization.Connections();
  TnyxWSConnections_Options setting;
  setting.CacheSize = 7;
  optimization.SetConnections(setting);
  EXPECT_EQ(optimization.Connections(), connections);
  EXPECT_EQ(connections->CacheSize, 7);

  TnyxWSSpecifications specifications;
  TnyxWSDrafts* drafts = specifications.Drafts();
  TnyxWSDrafts hixie;
  hixie.Hixie76 = true;
  specifications.SetDrafts(hixie);
  EXPECT_EQ(specifications.Drafts(), drafts);
  EXPECT_TRUE(drafts->Hixie76);

  TnyxWSWatchDogServer_Options watchDog;
  TnyxWSWatchDogMonitorServer_Options* monitor = watchDog.Monitor();
  TnyxWSWatchDogMonitorServer_Options monitorSetting;
  monitorSetting.Timeout = 1;
  watchDog.SetMonitor(monitorSetting);
  EXPECT_EQ(watchDog.Monitor(), monitor);
  EXPECT_EQ(monitor->Timeout, 1);
}

TEST(WebSocketOptions, FromABaseObjectOnlyWhatTheBaseHolds) {
  // A plain watchdog object into the server's: the three, Monitor stays.
  TnyxWSWatchDog_Options plainWatchDog;
  plainWatchDog.Attempts = 5;
  TnyxWSWatchDogServer_Options server;
  // Set to 2, away from the default of 10, so that the final check would notice Assign resetting
  // the monitor as well as overwriting it.
  server.Monitor()->Timeout = 2;
  server.Assign(&plainWatchDog);
  EXPECT_EQ(server.Attempts, 5);
  EXPECT_EQ(server.Monitor()->Timeout, 2);

  // A plain TLS object into the server's: the seven, Port and parts stay.
  TnyxTCPTLS_Options_Base plainTLS;
  FillTLSBase(plainTLS);
  TnyxWSSSL_Options ssl;
  ssl.Port = 8443;
  ssl.OpenSSL_Options()->ECDHE = true;
  ssl.Assign(&plainTLS);
  // The cast limits the description to the seven base properties; a full description of ssl would
  // add its OpenSSL, Port and verification lines and could not equal that of a plain object.
  EXPECT_EQ(Describe(static_cast<const TnyxSocketTLS_Options_Base&>(ssl)), Describe(plainTLS));
  EXPECT_EQ(ssl.Port, 8443);
  EXPECT_TRUE(ssl.OpenSSL_Options()->ECDHE);

  // The client's TLS options carry more than the base seven; those are left.
  TnyxTCPTLS_Options clientTLS;
  FillTLSBase(clientTLS);
  TnyxWSSSL_Options fromClient;
  fromClient.Assign(&clientTLS);
  // plainTLS can serve as the expected value because clientTLS was filled by the same FillTLSBase.
  EXPECT_EQ(Describe(static_cast<const TnyxSocketTLS_Options_Base&>(fromClient)), Describe(plainTLS));

  // Another OpenSSL options object into the server's: the base three only.
  TnyxOpenSSLClient_Options clientOpenSSL;
  clientOpenSSL.APIVersion = oslAPI_1_1;
  TnyxOpenSSLServer_Options openSSL;
  openSSL.CipherList = "HIGH";
  openSSL.Assign(&clientOpenSSL);
  EXPECT_EQ(openSSL.APIVersion, oslAPI_1_1);
  EXPECT_EQ(openSSL.CipherList, "HIGH");

  // A plain log-file object: Enabled and FileName, UnMaskFrames stays.
  TnyxTCPLogFile plainLog;
  plainLog.FileName = "tcp.log";
  TnyxWSLogFile log;
  // Turned off first because the default is true; had Assign reset it, the last check would fail.
  log.UnMaskFrames = false;
  log.Assign(&plainLog);
  EXPECT_EQ(log.FileName, "tcp.log");
  EXPECT_FALSE(log.UnMaskFrames);
}

// In each pair the first type is the one described and the second is the foreign class. Several of
// the foreign classes are parts of the first, such as TnyxWSQueue for TnyxWSQueueOptions, so a
// part must not be accepted in place of its whole.
TEST(WebSocketOptions, UnrelatedClassRaisesTheConversionError) {
  ExpectConversionError<TnyxWSQueueOptions, TnyxWSQueue>(DescribeAs<TnyxWSQueueOptions>);
  ExpectConversionError<TnyxWSHeartBeat_Options, TnyxWSQueue>(DescribeAs<TnyxWSHeartBeat_Options>);
  ExpectConversionError<TnyxWSSpecifications, TnyxWSDrafts>(DescribeAs<TnyxWSSpecifications>);
  ExpectConversionError<TnyxWSOptimization_Options, TnyxWSConnections_Options>(
      DescribeAs<TnyxWSOptimization_Options>);
  ExpectConversionError<TnyxWSWatchDogServer_Options, TnyxWSWatchDogMonitorServer_Options>(
      DescribeAs<TnyxWSWatchDogServer_Options>);
  ExpectConversionError<TnyxWSSSL_Options, TnyxOpenSSLServer_Options>(DescribeAs<TnyxWSSSL_Options>);
  ExpectConversionError<TnyxWSLogFile, TnyxWSHeartBeat_Options>(DescribeAs<TnyxWSLogFile>);
  // Both classes have an Enabled property, yet a shared property name must not be enough for a
  // copy.
  ExpectConversionError<TnyxWSAuthentication_Token, TnyxWSAuthentication_Basic>(
      DescribeAs<TnyxWSAuthentication_Token>);
  // The switch-only classes are not one another's.
  ExpectConversionError<TnyxWSAuthentication_Session, TnyxWSAuthentication_URL>(
      DescribeEnabled<TnyxWSAuthentication_Session>);
  ExpectConversionError<TnyxWSChannels_Options, TnyxWSAuthentication_Options>(
      DescribeEnabled<TnyxWSChannels_Options>);
  // A second foreign class for the watchdog, from outside its own family, in contrast to the plain
  // watchdog object that the previous test assigns successfully.
  ExpectConversionError<TnyxWSWatchDogServer_Options, TnyxTCPKeepAlive>(DescribeAs<TnyxWSWatchDogServer_Options>);
}

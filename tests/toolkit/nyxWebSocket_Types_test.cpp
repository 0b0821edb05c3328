/*
 * Pins the names and ordinals of the shared enumerations through the name helpers. One template
 * takes an expected list and walks it by ordinal, converting each value to its name and back, and
 * then tries values and names outside the list. Separate tests take a small option block through
 * its text form and use an enumeration with gaps, where position and value differ.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/nyxWebSocket_Types.h"

using namespace nyx;

namespace {

// The names and ordinals are the stored form: a misspelt or reordered value
// would make stored components unreadable, so each list is spelt out here.
template <class E>
void ExpectNames(std::string_view typeName, std::vector<std::string> expected) {
  // Puts the enumeration's name into each failure message, since the same lines below run for
  // every list.
  SCOPED_TRACE(std::string(typeName));
  EXPECT_EQ(EnumTypeName<E>(), typeName);
  // Stops this helper at once when the counts differ, so the loop never asks for a position that
  // the enumeration lacks. A newly added value therefore fails here until the expected list has it
  // too.
  ASSERT_EQ(EnumCount<E>(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    E value = static_cast<E>(i);
    EXPECT_EQ(EnumValueAt<E>(i), value) << "ordinals have no gaps";
    EXPECT_EQ(EnumToName(value), expected[i]);
    EXPECT_EQ(NameToEnum<E>(expected[i]), value);
    // Read back ignoring case, as the stored-form reader does.
    std::string upper = UpperCase(expected[i]);
    EXPECT_EQ(NameToEnum<E>(upper), value) << upper;
  }
  // A field nobody set holds the first value.
  E unset{};
  // The order of a list thus also decides the default: an unset TwsTLSVersions is tlsUndefined,
  // and an unset TwsIPVersion is ipV4.
  EXPECT_EQ(EnumToName(unset), expected.front());
  EXPECT_EQ(EnumToName(static_cast<E>(expected.size())), "") << "no name past the last value";
  EXPECT_FALSE(TryNameToEnum<E>(expected.front() + "x").has_value());
  EXPECT_FALSE(TryNameToEnum<E>("").has_value());
}

}  // namespace

TEST(SharedEnumerations, NamesAndOrdinals) {
  // opClose has ordinal 3 here while RFC 6455 gives a close frame the opcode 8, so an ordinal
  // cannot be sent as the opcode of a frame.
  ExpectNames<TOpcode>("TOpcode", {"opContinuation", "opText", "opBinary", "opClose", "opPing", "opPong", "opNone"});
  ExpectNames<TwsSpecification>("TwsSpecification", {"spRFC6455", "spHixie76", "spRFC8441"});
  ExpectNames<TPayload>("TPayload", {"pa7bits", "pa16bits", "pa64bits"});
  ExpectNames<TwsServerType>("TwsServerType", {"wsTCP", "wsHTTP"});
  ExpectNames<TwsNotifyEvent>("TwsNotifyEvent", {"neNoSync", "neAsynchronous", "neSynchronous"});
  // Inserting a transport anywhere but at the end shifts the ones after it, for example trpUDP
  // from 9 to 10. These ordinals also differ from those of TwsSpecification: spRFC8441 is 2,
  // trpRFC8441 is 7, so a cast between the two picks the wrong value.
  ExpectNames<TwsTransport>("TwsTransport", {"trpUndefined", "trpRFC6455", "trpHixie76", "trpFlash", "trpSSE",
                                             "trpTCP", "trpHTTP", "trpRFC8441", "trpHTTP2", "trpUDP", "trpQUIC"});
  ExpectNames<TwsApplicationMode>("TwsApplicationMode", {"appNone", "appServer", "appClient"});
  ExpectNames<TwsFragmentedMessages>("TwsFragmentedMessages", {"frgOnlyBuffer", "frgOnlyFragmented", "frgAll"});
  ExpectNames<TwsStreaming>("TwsStreaming",
                            {"stmNone", "stmFirst", "stmContinue", "stmLast", "stmContinueAndLast"});
  ExpectNames<TwsSSLHandler>("TwsSSLHandler",
                             {"sslClient", "sslServer", "sslSession", "sslProxy", "sslLoadBalancer"});
  ExpectNames<TwsProxy>("TwsProxy", {"pxyHTTP", "pxySocks4", "pxySocks4A", "pxySocks5"});
  // The ordinal is one above the digit in the name, because qmNone takes 0: qmLevel0 is 1 and
  // qmLevel2 is 3.
  ExpectNames<TwsQueueMsgLevels>("TwsQueueMsgLevels", {"qmNone", "qmLevel0", "qmLevel1", "qmLevel2"});
  // These are plain ordinals and not bit flags: msgTextBinary is 2, which is no combination of
  // msgText, 0, and msgBinary, 1.
  ExpectNames<TwsProtocolMessage>("TwsProtocolMessage", {"msgText", "msgBinary", "msgTextBinary"});
  ExpectNames<TwsIPVersion>("TwsIPVersion", {"ipV4", "ipV6"});
  ExpectNames<TwsAuthentication>("TwsAuthentication", {"authNone", "authSession", "authURL", "authBasic",
                                                       "authOAuth2", "authJWT", "authOAuth2Provider"});
  ExpectNames<TwsTLSVersions>("TwsTLSVersions", {"tlsUndefined", "tls1_0", "tls1_1", "tls1_2", "tls1_3"});
  ExpectNames<TwsTLSIOHandler>("TwsTLSIOHandler", {"iohOpenSSL", "iohSChannel"});
  ExpectNames<TwsOpenSSLAPI>("TwsOpenSSLAPI", {"oslAPI_1_0", "oslAPI_1_1", "oslAPI_3_0"});
  ExpectNames<TtcpEOFScanBuffer>("TtcpEOFScanBuffer", {"eofScanNone", "eofScanLatestBytes", "eofScanAllBytes"});
  ExpectNames<TwsIOHandler>("TwsIOHandler", {"iohDefault", "iohIOCP", "iohEPOLL"});
  ExpectNames<TnyxSChannelCertStorePath>("TnyxSChannelCertStorePath",
                                         {"scspStoreCurrentUser", "scspStoreLocalMachine"});
  ExpectNames<TnyxSChannelCertStoreName>("TnyxSChannelCertStoreName", {"scsnMY", "scsnRoot", "scsnTrust", "scsnCA"});
  ExpectNames<TwsPostStreamType>("TwsPostStreamType", {"pstMemoryStream", "pstFileStream"});
  ExpectNames<Th2FragmentedData>("Th2FragmentedData", {"h2fdOnlyBuffer", "h2fdOnlyFragmented", "h2fdAll"});
  ExpectNames<TwsOpenSSLLibPath>("TwsOpenSSLLibPath", {"oslpNone", "oslpDefaultFolder", "oslpCustomPath"});
  ExpectNames<TwsOpenSSLSymLinks>("TwsOpenSSLSymLinks", {"oslsSymLinksDefault", "oslsSymLinksLoadFirst",
                                                         "oslsSymLinksLoad", "oslsSymLinksDontLoad"});
}

TEST(SharedEnumerations, StoredValuesReadBackByName) {
  // What a stored TLS option block holds, read back.
  struct Stored {
    // The initializers start the read object at tlsUndefined and iohOpenSSL, so the later
    // comparisons can pass only if the names were really converted.
    TwsTLSVersions Version{};
    TwsTLSIOHandler IOHandler{};
  } written{tls1_2, iohSChannel}, read;
  String versionText(EnumToName(written.Version)), handlerText(EnumToName(written.IOHandler));
  EXPECT_EQ(versionText, "tls1_2");
  EXPECT_EQ(handlerText, "iohSChannel");
  read.Version = NameToEnum<TwsTLSVersions>(versionText);
  read.IOHandler = NameToEnum<TwsTLSIOHandler>(handlerText);
  EXPECT_EQ(read.Version, tls1_2);
  EXPECT_EQ(read.IOHandler, iohSChannel);

  try {
    // NameToEnum throws for a name it does not know, whereas TryNameToEnum returns an empty
    // optional; stored text that may be out of date needs one of the two handled.
    NameToEnum<TwsTLSVersions>("tls1_4");
    FAIL() << "unknown name accepted";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Invalid property value");
  }
}

namespace enum_names_test {
// An enumeration declared by hand with sparse values keeps its own values.
enum TSparse : uint16_t { spA = 1, spB = 4, spC = 1000 };
// Lists the enumerators again for the name helpers, whose lookups rest on this list: three
// entries, whatever the gaps between 1, 4 and 1000.
NYX_ENUM_NAMES(TSparse, spA, spB, spC);
}  // namespace enum_names_test

TEST(EnumNames, SparseValuesAndCompileTimeUse) {
  using namespace enum_names_test;
  // These checks run in the compiler, so the helpers must stay usable in constant expressions or
  // the build breaks.
  static_assert(EnumToName(spC) == "spC");
  static_assert(EnumCount<TSparse>() == 3);
  static_assert(*TryNameToEnum<TSparse>("SPB") == spB);
  // 2 lies between spA and spB and has no enumerator, so it yields an empty name and not that of
  // the entry at position 2.
  EXPECT_EQ(EnumToName(static_cast<TSparse>(2)), "");
  EXPECT_EQ(NameToEnum<TSparse>("spa"), spA);
  EXPECT_EQ(EnumTypeName<TSparse>(), "TSparse");
}

/*
 * Builds the server's option groups and copies them from one instance to another. Groups with
 * nested parts create these in their constructors, so the copy code uses them without null tests.
 * CopyFrom assigns plain values directly and passes nested groups to their own Assign, which keeps
 * each target's nested objects in place instead of sharing the source's. A field added to a group
 * must also be added to its CopyFrom, or the target keeps its old value.
 */
#include "websocket/nyxWebSocket_Server_Options.h"

namespace nyx {

// ---- connections ----------------------------------------------------------------------

int32_t TnyxWSOptionsServer::ReadTimeOut() {
  // Stores the correction as well as returning it: a value of 0 or -5 becomes 1 in the field, so
  // callers get at least 1.
  if (FReadTimeOut <= 0) FReadTimeOut = 1;
  return FReadTimeOut;
}

void TnyxWSOptionsServer::CopyFrom(const TnyxWSOptionsServer& src) {
  CleanDisconnect = src.CleanDisconnect;
  FragmentedMessages = src.FragmentedMessages;
  HTMLFiles = src.HTMLFiles;
  JavascriptFiles = src.JavascriptFiles;
  // Applies the same lower limit as ReadTimeOut(), which cannot be called here because it is not
  // const and src is. The source keeps its own value, and the write timeouts below are copied
  // without a limit.
  FReadTimeOut = src.FReadTimeOut <= 0 ? 1 : src.FReadTimeOut;
  WriteTimeOut = src.WriteTimeOut;
  SafetyWriteTimeOut = src.SafetyWriteTimeOut;
  RaiseDisconnectExceptions = src.RaiseDisconnectExceptions;
  ValidateUTF8 = src.ValidateUTF8;
}

// ---- authentication ---------------------------------------------------------------------

void TnyxWSAuthentication_OAuth::CopyFrom(const TnyxWSAuthentication_OAuth& src) {
  OAuth2 = src.OAuth2;
  OAuth2Provider = src.OAuth2Provider;
}

TnyxWSAuthenticationServer_Options::TnyxWSAuthenticationServer_Options()
    : FAuthUsers(MakeOwned<TStringList>()),
      FURL(MakeOwned<TnyxWSAuthentication_URL>()),
      FSession(MakeOwned<TnyxWSAuthentication_Session>()),
      FBasic(MakeOwned<TnyxWSAuthentication_Basic>()),
      FJWT(MakeOwned<TnyxWSAuthentication_JWT>()),
      FOAuth(MakeOwned<TnyxWSAuthentication_OAuth>()) {
  // URL and session authentication start enabled inside their groups; the other groups keep the
  // defaults of their classes. The Enabled of the whole group is separate and is not set here.
  FURL->Enabled = true;
  FSession->Enabled = true;
}

void TnyxWSAuthenticationServer_Options::CopyFrom(const TnyxWSAuthenticationServer_Options& src) {
  Enabled = src.Enabled;
  FURL->Assign(src.FURL.get());
  FSession->Assign(src.FSession.get());
  FBasic->Assign(src.FBasic.get());
  FJWT->Assign(src.FJWT.get());
  FOAuth->Assign(src.FOAuth.get());
  AllowNonAuth = src.AllowNonAuth;
  // The user list is carried over as text and replaces the target's lines; the two lists stay
  // separate objects.
  FAuthUsers->SetText(src.FAuthUsers->Text());
}

// ---- browser fall-backs -------------------------------------------------------------------

void TnyxWSFallBackFlash_Options::CopyFrom(const TnyxWSFallBackFlash_Options& src) {
  Enabled = src.Enabled;
  Domain = src.Domain;
  Ports = src.Ports;
}

void TnyxWSFallBackSSE_Options::CopyFrom(const TnyxWSFallBackSSE_Options& src) {
  Enabled = src.Enabled;
  Retry = src.Retry;
}

TnyxWSFallBack_Options::TnyxWSFallBack_Options()
    : FFlash(MakeOwned<TnyxWSFallBackFlash_Options>()), FServerSentEvents(MakeOwned<TnyxWSFallBackSSE_Options>()) {}

// This group copies no value of its own; Flash and server-sent events each carry their own
// Enabled.
void TnyxWSFallBack_Options::CopyFrom(const TnyxWSFallBack_Options& src) {
  FFlash->Assign(src.FFlash.get());
  FServerSentEvents->Assign(src.FServerSentEvents.get());
}

// ---- HTTP/2 -------------------------------------------------------------------------------

void TnyxWSHTTP2Events_Options::CopyFrom(const TnyxWSHTTP2Events_Options& src) {
  OnConnect = src.OnConnect;
  OnDisconnect = src.OnDisconnect;
}

void TnyxWSHTTP2Settings_Options::CopyFrom(const TnyxWSHTTP2Settings_Options& src) {
  HeaderTableSize = src.HeaderTableSize;
  EnablePush = src.EnablePush;
  MaxConcurrentStreams = src.MaxConcurrentStreams;
  InitialWindowSize = src.InitialWindowSize;
  MaxFrameSize = src.MaxFrameSize;
  MaxHeaderListSize = src.MaxHeaderListSize;
  EnableConnectProtocol = src.EnableConnectProtocol;
}

TnyxWSHTTP2Server_Options::TnyxWSHTTP2Server_Options()
    : FAltSvc(MakeOwned<TnyxWSHTTP2AltSvc_Options>()),
      FEvents(MakeOwned<TnyxWSHTTP2Events_Options>()),
      FSettings(MakeOwned<TnyxWSHTTP2Settings_Options>()) {}

// The settings, AltSvc and event groups are copied even when Enabled is false, so HTTP/2 can be
// switched on later with the source's values.
void TnyxWSHTTP2Server_Options::CopyFrom(const TnyxWSHTTP2Server_Options& src) {
  Enabled = src.Enabled;
  FSettings->Assign(src.FSettings.get());
  FragmentedData = src.FragmentedData;
  FAltSvc->Assign(src.FAltSvc.get());
  FEvents->Assign(src.FEvents.get());
}

// ---- uploads, threads, I/O model ------------------------------------------------------------

void TnyxHTTPUploadFilesServer::CopyFrom(const TnyxHTTPUploadFilesServer& src) {
  StreamType = src.StreamType;
  SaveDirectory = src.SaveDirectory;
  MinSize = src.MinSize;
  RemoveBoundaries = src.RemoveBoundaries;
}

void TnyxWSThreadPool_Options::CopyFrom(const TnyxWSThreadPool_Options& src) {
  MaxThreads = src.MaxThreads;
  PoolSize = src.PoolSize;
}

void TnyxWSIOHandlerIOCP_Options::CopyFrom(const TnyxWSIOHandlerIOCP_Options& src) {
  IOCPThreads = src.IOCPThreads;
  WorkOpThreads = src.WorkOpThreads;
  TimeOut = src.TimeOut;
  AcceptExMultiplier = src.AcceptExMultiplier;
}

void TnyxWSIOHandlerEPOLL_Options::CopyFrom(const TnyxWSIOHandlerEPOLL_Options& src) {
  EPOLLThreads = src.EPOLLThreads;
  WorkOpThreads = src.WorkOpThreads;
}

TnyxWSIOHandler_Options::TnyxWSIOHandler_Options()
    : FIOCP(MakeOwned<TnyxWSIOHandlerIOCP_Options>()), FEPOLL(MakeOwned<TnyxWSIOHandlerEPOLL_Options>()) {}

// Both handler groups are copied whatever IOHandlerType says, so changing the type afterwards
// finds its settings already filled in.
void TnyxWSIOHandler_Options::CopyFrom(const TnyxWSIOHandler_Options& src) {
  IOHandlerType = src.IOHandlerType;
  FIOCP->Assign(src.FIOCP.get());
  FEPOLL->Assign(src.FEPOLL.get());
}

// ---- load balancer ----------------------------------------------------------------------------

TnyxWSLoadBalancerServer_Options::TnyxWSLoadBalancerServer_Options() : FBindings(MakeOwned<TStringList>()) {}

// The relay reads these values when it starts or registers, so a copy made while it runs does not
// reconfigure its client until the next Start. Binding entries are copied unchecked; they are
// parsed only in SendBindings.
void TnyxWSLoadBalancerServer_Options::CopyFrom(const TnyxWSLoadBalancerServer_Options& src) {
  AutoRegisterBindings = src.AutoRegisterBindings;
  AutoRestart = src.AutoRestart;
  Enabled = src.Enabled;
  Host = src.Host;
  Port = src.Port;
  FBindings->SetText(src.FBindings->Text());
  // The Guid is copied too, so two servers set up from the same options register with the balancer
  // under the same one unless it is changed afterwards.
  Guid = src.Guid;
}

}  // namespace nyx

/*
 * Constructs the option objects and copies their values from one to another. A group that owns
 * sub-options creates them in its constructor and afterwards copies into them with Assign, so a
 * pointer handed out by an accessor such as Binary() stays valid for the life of its group. The
 * copy lists are written by hand: a field added to a class must also be added to its CopyFrom, or
 * the copy silently leaves the target's old value in place.
 */
#include "websocket/nyxWebSocket_Classes_Options.h"

namespace nyx {

// ---- queues ---------------------------------------------------------------------------

TnyxWSQueueOptions::TnyxWSQueueOptions()
    : FBinary(MakeOwned<TnyxWSQueue>()), FPing(MakeOwned<TnyxWSQueue>()), FText(MakeOwned<TnyxWSQueue>()) {}

void TnyxWSQueueOptions::CopyFrom(const TnyxWSQueueOptions& src) {
  FBinary->Assign(src.FBinary.get());
  FPing->Assign(src.FPing.get());
  FText->Assign(src.FText.get());
}

// ---- heartbeat and specifications -----------------------------------------------------

void TnyxWSHeartBeat_Options::CopyFrom(const TnyxWSHeartBeat_Options& src) {
  // Values are taken unchecked: copying a Timeout of 0 over one of 10 leaves the target without a
  // time-out timer.
  Enabled = src.Enabled;
  Interval = src.Interval;
  Timeout = src.Timeout;
}

TnyxWSSpecifications::TnyxWSSpecifications() : FDrafts(MakeOwned<TnyxWSDrafts>()) {}

void TnyxWSSpecifications::CopyFrom(const TnyxWSSpecifications& src) {
  FDrafts->Assign(src.FDrafts.get());
  RFC6455 = src.RFC6455;
  // Copied although it is not part of the stored form, so a copy in memory carries more than a
  // saved one.
  RFC8441 = src.RFC8441;
}

// ---- server optimisations -------------------------------------------------------------

void TnyxWSConnections_Options::CopyFrom(const TnyxWSConnections_Options& src) {
  Enabled = src.Enabled;
  CacheSize = src.CacheSize;
  GroupLevel = src.GroupLevel;
}

void TnyxWSConnectionsFree_Options::CopyFrom(const TnyxWSConnectionsFree_Options& src) {
  Enabled = src.Enabled;
  Interval = src.Interval;
  // Zero is copied like any other number: a source with 0 turns the default bound of 1024 into no
  // bound.
  MaxWaiting = src.MaxWaiting;
}

// Creating all three here lets the accessors, setters and CopyFrom use them without a null check.
TnyxWSOptimization_Options::TnyxWSOptimization_Options()
    : FConnections(MakeOwned<TnyxWSConnections_Options>()),
      FChannels(MakeOwned<TnyxWSChannels_Options>()),
      FConnectionsFree(MakeOwned<TnyxWSConnectionsFree_Options>()) {}

void TnyxWSOptimization_Options::CopyFrom(const TnyxWSOptimization_Options& src) {
  FConnections->Assign(src.FConnections.get());
  FChannels->Assign(src.FChannels.get());
  FConnectionsFree->Assign(src.FConnectionsFree.get());
}

// ---- watchdogs ------------------------------------------------------------------------

void TnyxWSWatchDogMonitorServer_Options::CopyFrom(const TnyxWSWatchDogMonitorServer_Options& src) {
  Enabled = src.Enabled;
  Timeout = src.Timeout;
}

TnyxWSWatchDogServer_Options::TnyxWSWatchDogServer_Options()
    : FMonitor(MakeOwned<TnyxWSWatchDogMonitorServer_Options>()) {}

void TnyxWSWatchDogServer_Options::CopyFrom(const TnyxWSWatchDogServer_Options& src) {
  // The base name is required: a plain CopyFrom(src) would find this same method and recurse
  // without end.
  TnyxWSWatchDog_Options::CopyFrom(src);
  FMonitor->Assign(src.FMonitor.get());
}

// ---- server TLS -----------------------------------------------------------------------

void TnyxOpenSSLServer_Options::CopyFrom(const TnyxOpenSSLServer_Options& src) {
  TnyxTCPOpenSSL_Options::CopyFrom(src);
  CipherList = src.CipherList;
  ECDHE = src.ECDHE;
}

TnyxWSSSL_Options::TnyxWSSSL_Options()
    : FOpenSSL_Options(MakeOwned<TnyxOpenSSLServer_Options>()),
      FVerifyCertificate_Options(MakeOwned<TnyxSSL_Verify_Certificate_Options>()) {}

void TnyxWSSSL_Options::CopyFrom(const TnyxWSSSL_Options& src) {
  TnyxTCPTLS_Options_Base::CopyFrom(src);
  // Copies the values into the target's own object, so the two groups never share one and later
  // edits to the source stay there.
  FOpenSSL_Options->Assign(src.FOpenSSL_Options.get());
  Port = src.Port;
  FVerifyCertificate_Options->Assign(src.FVerifyCertificate_Options.get());
}

// ---- log file -------------------------------------------------------------------------

void TnyxWSLogFile::CopyFrom(const TnyxWSLogFile& src) {
  UnMaskFrames = src.UnMaskFrames;
  TnyxTCPLogFile::CopyFrom(src);
}

// ---- authentication -------------------------------------------------------------------

void TnyxWSAuthentication_Token::CopyFrom(const TnyxWSAuthentication_Token& src) {
  Enabled = src.Enabled;
  AuthName = src.AuthName;
  AuthToken = src.AuthToken;
}

}  // namespace nyx

// Option objects of the WebSocket components: outgoing queue levels,
// heartbeat, specifications, server optimisations (connection index,
// channels, deferred release), watchdogs with the server's monitor, server
// TLS with its OpenSSL part, log file, and the building blocks of the
// authentication options.
//
// Plain value holders, as those of toolkit/nyxSocket_Classes.h: defaults from
// the constructor, Assign from the same class (or one derived from it), any
// other class raises EConvertError "Cannot assign a <source> to a <target>".
// A class derived from another option class takes from an object of its base
// what the base copies. Owned sub-objects are never replaced; setters and
// Assign copy into them. Values a component sets on its own objects (a
// heartbeat Interval of 300, RFC6455 on, ...) are the component's, not these
// defaults. Seconds are seconds; the timers multiply by 1000. Nothing locks.
#pragma once

#include <cstdint>

#include "platform/Owned.h"
#include "toolkit/nyxSocket_Classes.h"
#include "toolkit/nyxTCP_Classes.h"
#include "toolkit/nyxWebSocket_Types.h"

namespace nyx {

// ---- queues ---------------------------------------------------------------------------

class TnyxWSQueue : public TnyxOptionObject<TnyxWSQueue> {
  NYX_CLASSNAME(TnyxWSQueue)
 public:
  TwsQueueMsgLevels Level = qmNone;
  void CopyFrom(const TnyxWSQueue& src) { Level = src.Level; }
};

// The queue level of each kind of write.
class TnyxWSQueueOptions : public TnyxOptionObject<TnyxWSQueueOptions> {
  NYX_CLASSNAME(TnyxWSQueueOptions)
 public:
  TnyxWSQueueOptions();

  TnyxWSQueue* Binary() const { return FBinary.get(); }
  void SetBinary(const TnyxWSQueue& value) { FBinary->Assign(&value); }
  TnyxWSQueue* Ping() const { return FPing.get(); }
  void SetPing(const TnyxWSQueue& value) { FPing->Assign(&value); }
  TnyxWSQueue* Text() const { return FText.get(); }
  void SetText(const TnyxWSQueue& value) { FText->Assign(&value); }

  void CopyFrom(const TnyxWSQueueOptions& src);
  // Some kind of write has a level other than qmNone.
  bool QueuesSomething() const {
    return FText->Level != qmNone || FBinary->Level != qmNone || FPing->Level != qmNone;
  }

 private:
  TOwned<TnyxWSQueue> FBinary;
  TOwned<TnyxWSQueue> FPing;
  TOwned<TnyxWSQueue> FText;
};

// ---- heartbeat and specifications -----------------------------------------------------

// A Timeout below 1 leaves the heartbeat without its time-out timer.
class TnyxWSHeartBeat_Options : public TnyxOptionObject<TnyxWSHeartBeat_Options> {
  NYX_CLASSNAME(TnyxWSHeartBeat_Options)
 public:
  bool Enabled = false;
  int32_t Interval = 0;
  int32_t Timeout = 0;
  void CopyFrom(const TnyxWSHeartBeat_Options& src);
};

class TnyxWSDrafts : public TnyxOptionObject<TnyxWSDrafts> {
  NYX_CLASSNAME(TnyxWSDrafts)
 public:
  bool Hixie76 = false;
  void CopyFrom(const TnyxWSDrafts& src) { Hixie76 = src.Hixie76; }
};

// Which upgrade dialects a server accepts and a client uses. Assign copies
// all three, Drafts into the owned object.
class TnyxWSSpecifications : public TnyxOptionObject<TnyxWSSpecifications> {
  NYX_CLASSNAME(TnyxWSSpecifications)
 public:
  TnyxWSSpecifications();

  TnyxWSDrafts* Drafts() const { return FDrafts.get(); }
  void SetDrafts(const TnyxWSDrafts& value) { FDrafts->Assign(&value); }
  bool RFC6455 = false;
  // Not part of the stored form.
  bool RFC8441 = false;

  void CopyFrom(const TnyxWSSpecifications& src);

 private:
  TOwned<TnyxWSDrafts> FDrafts;
};

// ---- server optimisations -------------------------------------------------------------

// The cached keyed list that indexes a server's connections.
class TnyxWSConnections_Options : public TnyxOptionObject<TnyxWSConnections_Options> {
  NYX_CLASSNAME(TnyxWSConnections_Options)
 public:
  bool Enabled = false;
  int32_t CacheSize = 0;
  int32_t GroupLevel = 0;
  void CopyFrom(const TnyxWSConnections_Options& src);
};

class TnyxWSChannels_Options : public TnyxEnabledOption<TnyxWSChannels_Options> {
  NYX_CLASSNAME(TnyxWSChannels_Options)
};

// The deferred-release timer; Interval is its period. MaxWaiting bounds the
// closed connections waiting for it: reaching it brings the tick forward
// (0: no bound).
class TnyxWSConnectionsFree_Options : public TnyxOptionObject<TnyxWSConnectionsFree_Options> {
  NYX_CLASSNAME(TnyxWSConnectionsFree_Options)
 public:
  bool Enabled = true;
  int32_t Interval = 60;
  int32_t MaxWaiting = 1024;
  void CopyFrom(const TnyxWSConnectionsFree_Options& src);
};

class TnyxWSOptimization_Options : public TnyxOptionObject<TnyxWSOptimization_Options> {
  NYX_CLASSNAME(TnyxWSOptimization_Options)
 public:
  TnyxWSOptimization_Options();

  TnyxWSConnections_Options* Connections() const { return FConnections.get(); }
  void SetConnections(const TnyxWSConnections_Options& value) { FConnections->Assign(&value); }
  TnyxWSChannels_Options* Channels() const { return FChannels.get(); }
  void SetChannels(const TnyxWSChannels_Options& value) { FChannels->Assign(&value); }
  TnyxWSConnectionsFree_Options* ConnectionsFree() const { return FConnectionsFree.get(); }
  void SetConnectionsFree(const TnyxWSConnectionsFree_Options& value) { FConnectionsFree->Assign(&value); }

  void CopyFrom(const TnyxWSOptimization_Options& src);

 private:
  TOwned<TnyxWSConnections_Options> FConnections;
  TOwned<TnyxWSChannels_Options> FChannels;
  TOwned<TnyxWSConnectionsFree_Options> FConnectionsFree;
};

// ---- watchdogs ------------------------------------------------------------------------

class TnyxWSWatchDogMonitorServer_Options : public TnyxOptionObject<TnyxWSWatchDogMonitorServer_Options> {
  NYX_CLASSNAME(TnyxWSWatchDogMonitorServer_Options)
 public:
  bool Enabled = false;
  int32_t Timeout = 10;
  void CopyFrom(const TnyxWSWatchDogMonitorServer_Options& src);
};

class TnyxWSWatchDog_Options : public TnyxTCPWatchDog_Options {
  NYX_CLASSNAME(TnyxWSWatchDog_Options)
};

class TnyxWSWatchDogServer_Options
    : public TnyxOptionObject<TnyxWSWatchDogServer_Options, TnyxWSWatchDog_Options> {
  NYX_CLASSNAME(TnyxWSWatchDogServer_Options)
 public:
  TnyxWSWatchDogServer_Options();

  TnyxWSWatchDogMonitorServer_Options* Monitor() const { return FMonitor.get(); }
  void SetMonitor(const TnyxWSWatchDogMonitorServer_Options& value) { FMonitor->Assign(&value); }

  void CopyFrom(const TnyxWSWatchDogServer_Options& src);

 private:
  TOwned<TnyxWSWatchDogMonitorServer_Options> FMonitor;
};

class TnyxWSWatchDogClient_Options : public TnyxWSWatchDog_Options {
  NYX_CLASSNAME(TnyxWSWatchDogClient_Options)
};

// ---- server TLS -----------------------------------------------------------------------

class TnyxOpenSSLServer_Options : public TnyxOptionObject<TnyxOpenSSLServer_Options, TnyxTCPOpenSSL_Options> {
  NYX_CLASSNAME(TnyxOpenSSLServer_Options)
 public:
  String CipherList;
  bool ECDHE = false;
  void CopyFrom(const TnyxOpenSSLServer_Options& src);
};

class TnyxWSSSL_Options : public TnyxOptionObject<TnyxWSSSL_Options, TnyxTCPTLS_Options_Base> {
  NYX_CLASSNAME(TnyxWSSSL_Options)
 public:
  TnyxWSSSL_Options();

  TnyxOpenSSLServer_Options* OpenSSL_Options() const { return FOpenSSL_Options.get(); }
  void SetOpenSSL_Options(const TnyxOpenSSLServer_Options& value) { FOpenSSL_Options->Assign(&value); }
  int32_t Port = 0;
  TnyxSSL_Verify_Certificate_Options* VerifyCertificate_Options() const { return FVerifyCertificate_Options.get(); }
  void SetVerifyCertificate_Options(const TnyxSSL_Verify_Certificate_Options& value) {
    FVerifyCertificate_Options->Assign(&value);
  }

  void CopyFrom(const TnyxWSSSL_Options& src);

 private:
  TOwned<TnyxOpenSSLServer_Options> FOpenSSL_Options;
  TOwned<TnyxSSL_Verify_Certificate_Options> FVerifyCertificate_Options;
};

// ---- log file -------------------------------------------------------------------------

class TnyxWSLogFile : public TnyxOptionObject<TnyxWSLogFile, TnyxTCPLogFile> {
  NYX_CLASSNAME(TnyxWSLogFile)
 public:
  // The log intercepts write decoded frame texts instead of the raw masked
  // bytes. Not part of the stored form.
  bool UnMaskFrames = true;
  void CopyFrom(const TnyxWSLogFile& src);
};

// ---- authentication -------------------------------------------------------------------

class TnyxWSAuthentication_Options : public TnyxEnabledOption<TnyxWSAuthentication_Options> {
  NYX_CLASSNAME(TnyxWSAuthentication_Options)
};

class TnyxWSAuthentication_Session : public TnyxEnabledOption<TnyxWSAuthentication_Session> {
  NYX_CLASSNAME(TnyxWSAuthentication_Session)
};

class TnyxWSAuthentication_URL : public TnyxEnabledOption<TnyxWSAuthentication_URL> {
  NYX_CLASSNAME(TnyxWSAuthentication_URL)
};

class TnyxWSAuthentication_Basic : public TnyxEnabledOption<TnyxWSAuthentication_Basic> {
  NYX_CLASSNAME(TnyxWSAuthentication_Basic)
};

class TnyxWSAuthentication_Token : public TnyxOptionObject<TnyxWSAuthentication_Token> {
  NYX_CLASSNAME(TnyxWSAuthentication_Token)
 public:
  bool Enabled = false;
  String AuthName = "Bearer";
  String AuthToken;
  void CopyFrom(const TnyxWSAuthentication_Token& src);
};

}  // namespace nyx

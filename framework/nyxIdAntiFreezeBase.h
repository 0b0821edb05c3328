// The anti-freeze: lets the main (GUI) thread handle its pending messages
// while it waits in a blocking socket call. At most one instance is
// registered per process; the framework asks ShouldUse before each wait and
// then sleeps or waits in slices of IdleTimeOut, calling DoProcess between
// them. Nothing in the system makes a concrete one: without one ShouldUse is
// false and Sleep is a plain sleep.
//
// Threads: the instance is made and freed on the main thread; ShouldUse,
// DoProcess and Sleep may be called from any thread (only the main thread
// ever processes). Creating a second instance raises EIdException
// "Only one TIdAntiFreeze can exist per application.".
#pragma once

#include <cstdint>

#include "framework/nyxIdBaseComponent.h"

namespace nyx {

inline constexpr const char* RSOnlyOneAntiFreeze = "Only one TIdAntiFreeze can exist per application.";

class TIdAntiFreezeBase : public TIdBaseComponent {
  NYX_CLASSNAME(TIdAntiFreezeBase)
 public:
  explicit TIdAntiFreezeBase(TComponent* owner = nullptr);
  ~TIdAntiFreezeBase() override;

  // Let the main thread handle its pending messages.
  virtual void Process() = 0;

  // An instance is registered, the caller is the main thread and it is Active.
  static bool ShouldUse();
  static void DoProcess(bool idle = true, bool overrideOnlyWhenIdle = false);
  // Sleeps, processing between slices of IdleTimeOut (at least 1 ms) when
  // ShouldUse.
  static void Sleep(uint32_t milliseconds);
  // The registered instance, or null.
  static TIdAntiFreezeBase* Instance();

  bool Active = true;
  bool ApplicationHasPriority = true;
  uint32_t IdleTimeOut = 250;
  bool OnlyWhenIdle = true;
};

}  // namespace nyx

// The roots of every framework component.
//
// TIdInitializerComponent: the place for set-up shared by both ways of
// construction (with and without an owner). The original's overridable
// InitializeInstance becomes the constructors here: each class sets its
// defaults and makes its owned objects in its constructor, base first,
// which is the order InitializeInstance overrides calling the inherited one
// first give. TIdBaseComponent adds the framework version.
//
// Ownership and threads as TComponent (platform/Objects.h): made with an
// owner, freed by it; otherwise freed with Free(). Never deleted directly.
#pragma once

#include "platform/Objects.h"

namespace nyx {

inline constexpr const char* gsIdVersion = "1.0.0.0";

class TIdInitializerComponent : public TComponent {
  NYX_CLASSNAME(TIdInitializerComponent)
 public:
  explicit TIdInitializerComponent(TComponent* owner = nullptr) : TComponent(owner) {}

  // Stored properties are being read (between BeginLoading and EndLoading).
  bool IsBeingLoaded() const { return IsLoading(); }
  using TComponent::IsDesigning;
};

class TIdBaseComponent : public TIdInitializerComponent {
  NYX_CLASSNAME(TIdBaseComponent)
 public:
  explicit TIdBaseComponent(TComponent* owner = nullptr) : TIdInitializerComponent(owner) {}

  // Always "1.0.0.0".
  String Version() const { return gsIdVersion; }
};

}  // namespace nyx

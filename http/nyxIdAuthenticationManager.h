// TIdAuthenticationManager: where the HTTP client deposits, per URL, the
// parameters of every authentication exchange that completed. The library
// only writes to it; an application may read it. Items are appended, never
// replaced: a URL may appear several times. Not locked: the client writes it
// from its own thread.
#pragma once

#include <memory>

#include "framework/nyxIdBaseComponent.h"
#include "platform/Collections.h"
#include "platform/StringList.h"
#include "toolkit/nyxIdURI.h"

namespace nyx {

class TIdAuthentication;

class TIdAuthenticationItem : public TCollectionItem {
  NYX_CLASSNAME(TIdAuthenticationItem)
 public:
  explicit TIdAuthenticationItem(TCollection* ACollection = nullptr);
  ~TIdAuthenticationItem() override;

  // From another item: the URI (through its text) and the parameter lines.
  void Assign(const TPersistent* Source) override;

  TIdURI& URL() { return *FURI; }
  const TIdURI& URL() const { return *FURI; }
  // Copies through the URI's full text.
  void SetURL(const TIdURI& AValue);
  TStringList& Params() { return *FParams; }
  const TStringList& Params() const { return *FParams; }
  void SetParams(const TStrings& AValue) { FParams->Assign(&AValue); }

 private:
  std::unique_ptr<TIdURI> FURI;
  std::unique_ptr<TStringList> FParams;
};

class TIdAuthenticationCollection : public TOwnedCollection {
  NYX_CLASSNAME(TIdAuthenticationCollection)
 public:
  explicit TIdAuthenticationCollection(TPersistent* AOwner);

  TIdAuthenticationItem* Add();
  TIdAuthenticationItem* Items(int32_t AIndex) const {
    return static_cast<TIdAuthenticationItem*>(TOwnedCollection::Items(AIndex));
  }
  void SetItems(int32_t AIndex, const TIdAuthenticationItem* AValue) { Items(AIndex)->Assign(AValue); }
};

class TIdAuthenticationManager : public TIdBaseComponent {
  NYX_CLASSNAME(TIdAuthenticationManager)
 public:
  explicit TIdAuthenticationManager(TComponent* AOwner = nullptr);
  ~TIdAuthenticationManager() override;

  // Appends an item with a copy of AURL (its full text) and of the scheme's
  // Params.
  void AddAuthentication(const TIdAuthentication* AAuthentication, const TIdURI& AURL);

  TIdAuthenticationCollection& Authentications() { return *FAuthentications; }

 private:
  TIdAuthenticationCollection* FAuthentications;
};

}  // namespace nyx

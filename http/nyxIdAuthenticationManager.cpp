/*
 * Keeps a growing list of URL and parameter pairs, one item per recorded authentication.
 * AddAuthentication has the collection create an item and then fills it with copies, so the
 * caller's URL and scheme may change afterwards.
 */
#include "http/nyxIdAuthenticationManager.h"

#include "http/nyxIdAuthentication.h"

namespace nyx {

TIdAuthenticationItem::TIdAuthenticationItem(TCollection* ACollection)
    : TCollectionItem(ACollection), FURI(new TIdURI), FParams(new TStringList) {}

TIdAuthenticationItem::~TIdAuthenticationItem() = default;

void TIdAuthenticationItem::SetURL(const TIdURI& AValue) {
  // A URI built from its parts has no text of its own yet.
  FURI->SetURI(!AValue.Protocol.empty() && !AValue.Host.empty() ? AValue.GetFullURI() : AValue.FullURIText());
}

void TIdAuthenticationItem::Assign(const TPersistent* Source) {
  if (const auto* item = dynamic_cast<const TIdAuthenticationItem*>(Source)) {
    SetURL(item->URL());
    SetParams(item->Params());
    return;
  }
  // A Source of another type, or a null one, is left to the base class.
  TCollectionItem::Assign(Source);
}

TIdAuthenticationCollection::TIdAuthenticationCollection(TPersistent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* c) -> TCollectionItem* { return new TIdAuthenticationItem(c); }) {}

TIdAuthenticationItem* TIdAuthenticationCollection::Add() {
  // The cast holds because the factory given to the constructor makes TIdAuthenticationItem
  // objects.
  return static_cast<TIdAuthenticationItem*>(TOwnedCollection::Add());
}

TIdAuthenticationManager::TIdAuthenticationManager(TComponent* AOwner)
    : TIdBaseComponent(AOwner), FAuthentications(new TIdAuthenticationCollection(this)) {}

// The collection is held by raw pointer and owned here.
TIdAuthenticationManager::~TIdAuthenticationManager() { TObject::Free(FAuthentications); }

void TIdAuthenticationManager::AddAuthentication(const TIdAuthentication* AAuthentication, const TIdURI& AURL) {
  TIdAuthenticationItem* item = FAuthentications->Add();
  item->SetURL(AURL);
  // Without a scheme the item still stays in the list, with its URL alone.
  if (AAuthentication) item->SetParams(AAuthentication->Params());
}

}  // namespace nyx

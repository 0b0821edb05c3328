/*
 * Keeps a reply's code and text in step and looks up stock texts by code. The numeric and text
 * setters all end in SetCode, which drops the old text, so text has to be set after the code.
 * UpdateText passes the reply to its FReplyTexts, where Find picks the entry to copy from; the
 * same Find serves SetCode's duplicate check.
 */
#include "framework/nyxIdReply.h"

#include "platform/Format.h"

namespace nyx {

TIdReply::TIdReply(TCollection* ACollection) : TIdReply(ACollection, nullptr) {}

TIdReply::TIdReply(TCollection* ACollection, TIdReplies* AReplyTexts)
    : TCollectionItem(ACollection),
      FFormattedReply(std::make_unique<TStringList>()),
      FReplyTexts(AReplyTexts),
      FText(std::make_unique<TStringList>()) {}

TIdReply::~TIdReply() = default;

void TIdReply::SetCode(const String& AValue) {
  if (AValue == FCode) return;
  if (!IsValidReplyCode(AValue)) throw EIdException(Format(RSReplyInvalidCode, {AValue}));
  // Duplicates matter only inside a TIdReplies. Find returns nullptr for an empty code, so several
  // replies there may have none.
  if (auto* replies = dynamic_cast<TIdReplies*>(Collection())) {
    if (replies->Find(AValue, this) != nullptr)
      throw EIdException(Format(RSReplyCodeAlreadyExists, {AValue}));
  }
  // Runs after both checks, so a rejected code leaves the old code and text untouched.
  Clear();
  FCode = AValue;
}

int32_t TIdReply::NumericCode() const { return StrToIntDef(Trim(FCode), 0); }

void TIdReply::SetNumericCode(int32_t AValue) { SetCode(IntToStr(AValue)); }

TStrings& TIdReply::ResetFormattedReply() {
  FFormattedReply->Clear();
  return *FFormattedReply;
}

TStrings& TIdReply::GetFormattedReply() { return ResetFormattedReply(); }

void TIdReply::Clear() {
  FText->Clear();
  FCode.clear();
}

void TIdReply::SetReply(int32_t ACode, const String& AText) { SetReply(IntToStr(ACode), AText); }

void TIdReply::SetReply(const String& ACode, const String& AText) {
  SetCode(ACode);
  FText->SetText(AText);
}

void TIdReply::UpdateText() {
  if (FReplyTexts) FReplyTexts->UpdateText(this);
}

String TIdReply::GetDisplayName() const {
  if (FText->Count() > 0) return FCode + " " + FText->Get(0);
  return FCode;
}

void TIdReply::AssignTo(TPersistent* ADest) const {
  auto* dest = dynamic_cast<TIdReply*>(ADest);
  if (!dest) {
    TCollectionItem::AssignTo(ADest);
    return;
  }
  // Goes through the destination's own checks: if its collection already holds this code, it
  // raises before the text is replaced.
  dest->SetCode(FCode);
  dest->FText->Assign(*FText);
}

TIdReplies::TIdReplies(TPersistent* AOwner, TIdReplyClass AReplyClass)
    : TOwnedCollection(AOwner, [cls = std::move(AReplyClass)](TCollection* c) -> TCollectionItem* {
        // Replies made here get no reply texts, so their UpdateText does nothing until
        // SetReplyTexts is called.
        return cls(c, nullptr);
      }) {}

TIdReply* TIdReplies::Add() { return static_cast<TIdReply*>(TCollection::Add()); }

TIdReply* TIdReplies::Add(int32_t ACode, const String& AText) { return Add(IntToStr(ACode), AText); }

TIdReply* TIdReplies::Add(const String& ACode, const String& AText) {
  TIdReply* reply = Add();
  try {
    reply->SetReply(ACode, AText);
  } catch (...) {
    // The reply was created before SetReply could reject its code, so it is freed rather than left
    // behind without one.
    TObject::Free(reply);
    throw;
  }
  return reply;
}

TIdReply* TIdReplies::Find(const String& ACode, const TIdReply* AIgnore) const {
  if (ACode.empty()) return nullptr;
  for (int32_t i = 0; i < Count(); ++i) {
    TIdReply* r = Items(i);
    if (r != AIgnore && r->Code() == ACode) return r;
  }
  return nullptr;
}

void TIdReplies::UpdateText(TIdReply* AReply) const {
  if (AReply->Text().Count() != 0) return;
  if (TIdReply* known = Find(AReply->Code(), AReply)) AReply->Text().Assign(known->Text());
}

}  // namespace nyx

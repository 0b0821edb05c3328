// A numbered protocol reply with its text lines (TIdReply), and a collection
// of known replies (TIdReplies) that fills in the text of a reply by its code.
// A reply owns its text and formatted-reply lists; it references the
// collection of reply texts it was made with. Not thread-safe: a reply
// belongs to one connection.
//
// Raises EIdException "Reply Code is not valid: %s" and "Reply Code already
// exists: %s" from the Code setter.
#pragma once

#include <memory>

#include "framework/nyxIdException.h"
#include "platform/Collections.h"
#include "platform/StringList.h"

namespace nyx {

inline constexpr const char* RSReplyInvalidCode = "Reply Code is not valid: %s";
inline constexpr const char* RSReplyCodeAlreadyExists = "Reply Code already exists: %s";

class TIdReplies;

class TIdReply : public TCollectionItem {
  NYX_CLASSNAME(TIdReply)
 public:
  explicit TIdReply(TCollection* ACollection = nullptr);
  // CreateWithReplyTexts: a reply whose missing texts come from AReplyTexts.
  TIdReply(TCollection* ACollection, TIdReplies* AReplyTexts);
  ~TIdReply() override;

  const String& Code() const { return FCode; }
  void SetCode(const String& AValue);
  // 0 when Code is not a number.
  int32_t NumericCode() const;
  void SetNumericCode(int32_t AValue);
  TStrings& Text() { return *FText; }
  const TStrings& Text() const { return *FText; }
  void SetText(const TStrings& AValue) { FText->Assign(AValue); }
  TIdReplies* ReplyTexts() const { return FReplyTexts; }
  void SetReplyTexts(TIdReplies* AValue) { FReplyTexts = AValue; }

  // The lines as they go on the wire; valid until the next call.
  virtual TStrings& GetFormattedReply();
  virtual void SetFormattedReply(const TStrings& AValue) = 0;
  TStrings& FormattedReply() { return GetFormattedReply(); }

  virtual void Clear();
  // Whether the line ends a reply on the wire.
  virtual bool IsEndMarker(const String& ALine) const { (void)ALine; return false; }
  [[noreturn]] virtual void RaiseReplyError() = 0;
  virtual bool ReplyExists() const { return !FCode.empty(); }
  void SetReply(int32_t ACode, const String& AText);
  void SetReply(const String& ACode, const String& AText);
  // Asks the reply texts for the text of this code.
  void UpdateText();

  String GetDisplayName() const override;

 protected:
  void AssignTo(TPersistent* ADest) const override;
  virtual TStrings& ResetFormattedReply();
  virtual bool IsValidReplyCode(const String& ACode) const { (void)ACode; return true; }

  String FCode;
  std::unique_ptr<TStringList> FFormattedReply;
  TIdReplies* FReplyTexts = nullptr;
  std::unique_ptr<TStringList> FText;
};

// A reply class: makes a reply in a collection (nullptr for a lone reply).
using TIdReplyClass = std::function<TIdReply*(TCollection* ACollection, TIdReplies* AReplyTexts)>;

class TIdReplies : public TOwnedCollection {
  NYX_CLASSNAME(TIdReplies)
 public:
  TIdReplies(TPersistent* AOwner, TIdReplyClass AReplyClass);

  TIdReply* Add();
  // A new reply with SetReply; freed again when that raises.
  TIdReply* Add(int32_t ACode, const String& AText);
  TIdReply* Add(const String& ACode, const String& AText);
  // The first reply with exactly that code other than AIgnore; nullptr for
  // an empty code or none.
  virtual TIdReply* Find(const String& ACode, const TIdReply* AIgnore = nullptr) const;
  // A reply without text gets the text of the reply Find returns for its code.
  virtual void UpdateText(TIdReply* AReply) const;
  TIdReply* Items(int32_t Index) const { return static_cast<TIdReply*>(TCollection::Items(Index)); }
};

}  // namespace nyx

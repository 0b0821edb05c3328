// Replies of the RFC line protocols (SMTP, FTP, ...): a three-digit code from
// 100 to 999; continuation lines "250-text", a last line "250 text".
// EIdReplyRFCError carries such a reply as an exception (ErrorCode, message
// = the reply text). Not thread-safe.
#pragma once

#include "framework/nyxIdReply.h"

namespace nyx {

class EIdReplyRFCError : public EIdException {
 public:
  using EIdException::EIdException;
  EIdReplyRFCError() : EIdException(String()) {}
  // CreateError: the message and the code.
  EIdReplyRFCError(int32_t AErrorCode, const String& AReplyMessage)
      : EIdException(AReplyMessage), FErrorCode(AErrorCode) {}
  static constexpr const char* StaticClassName() { return "EIdReplyRFCError"; }
  String ClassName() const override { return "EIdReplyRFCError"; }
  [[noreturn]] static void Toss(const String& message) { throw EIdReplyRFCError(message); }
  int32_t ErrorCode() const { return FErrorCode; }

 protected:
  int32_t FErrorCode = 0;
};

class TIdReplyRFC : public TIdReply {
  NYX_CLASSNAME(TIdReplyRFC)
 public:
  using TIdReply::TIdReply;

  // Text lines as they are without a code; the code alone without text;
  // otherwise "<code>-<line>" for all but the last line, "<code> <line>".
  TStrings& GetFormattedReply() override;
  // Code from the first three characters of the first line; text from the
  // fifth character of every line.
  void SetFormattedReply(const TStrings& AValue) override;
  // Shorter than four characters, or a blank as the fourth.
  bool IsEndMarker(const String& ALine) const override;
  [[noreturn]] void RaiseReplyError() override;
  bool ReplyExists() const override;

  static TIdReplyClass ReplyClass() {
    return [](TCollection* c, TIdReplies* t) -> TIdReply* { return new TIdReplyRFC(c, t); };
  }

 protected:
  void AssignTo(TPersistent* ADest) const override;
  // 100 to 999, or blank.
  bool IsValidReplyCode(const String& ACode) const override;
};

}  // namespace nyx

// The yarn: the unit of execution a scheduler hands out (a thread of its own,
// or a slot of the completion-port engine). Abstract; the kinds are
// TIdYarnOfThread (nyxIdSchedulerOfThread) and the completion-port yarns.
// A yarn is owned by whoever the scheduler says (a thread owns its yarn);
// freeing it tells its scheduler to release it.
#pragma once

#include "platform/Objects.h"

namespace nyx {

class TIdYarn : public TObject {
  NYX_CLASSNAME(TIdYarn)
 public:
  TIdYarn() = default;
  ~TIdYarn() override;
};

}  // namespace nyx

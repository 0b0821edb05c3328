/*
 * Method names are matched in a linear, case-sensitive scan, and a miss leaves aMethod unchanged.
 */
#include "http/nyxHTTP2_Types.h"

namespace nyx {

bool h2MethodFromName(const String& aName, Th2Methods& aMethod) {
  for (int i = 0; i < static_cast<int>(std::size(h2MethodNames)); ++i) {
    if (aName == h2MethodNames[i]) {
      aMethod = static_cast<Th2Methods>(i);
      return true;
    }
  }
  return false;
}

}  // namespace nyx

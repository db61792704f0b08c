/*
 * Supplies the ids for handlers bound without one, drawn by the pseudorandom string helper.
 */
#include "framework/tools/hook/hook.h"

#include "framework/tools/security/random.h"

namespace qs::hook {

std::string newHandlerId() { return security::PseudorandomStringWithAlphabet(kHandlerIdLength, security::kDefaultAlphabet); }

}  // namespace qs::hook

#pragma once

// Re-fires a model event as the event of a more specific hook (records,
// collections). The specific handlers run first; the rest of the model
// chain runs inside the specific chain's last step, and the App, context,
// type (and error) travel in both directions, so either side may replace
// them.

#include <type_traits>

#include "framework/core/events.h"
#include "framework/tools/hook/hook.h"

namespace qs::core::detail {

template <class From, class To>
void copyEventState(const From& from, To& to) {
  to.App = from.App;
  to.Ctx = from.Ctx;
  to.Type = from.Type;
  if constexpr (requires { to.Err; from.Err; }) to.Err = from.Err;
}

// `toModel` writes the specific event's subject back into the model event
// (or does nothing); `fromModel` takes the model event's model back into
// the specific event (or does nothing).
template <class ModelEv, class SpecificEv, class Hook, class ToModel, class FromModel>
Status bridgeEvent(ModelEv& me, SpecificEv& se, Hook hook, ToModel toModel, FromModel fromModel) {
  copyEventState(me, se);
  Status result = hook.Trigger(se, [&me, &toModel, &fromModel](SpecificEv& e) -> Status {
    copyEventState(e, me);
    toModel(e, me);
    Status r = me.Next();
    copyEventState(me, e);
    fromModel(me, e);
    return r;
  });
  copyEventState(se, me);
  toModel(se, me);
  return result;
}

}  // namespace qs::core::detail

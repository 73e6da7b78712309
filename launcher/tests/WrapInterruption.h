// The launcher's window procedure cancelling, ending the page or releasing the device from
// a message that the wrapper's transfer wait dispatches.
#pragma once

#include "launcher/TWAINwrap.h"
#include "platform/os/base/Process.h"
#include "platform/os/kernelobjects/MessageQueue.h"

enum class Interruption { Cancel, Finish, Close };
inline constexpr Interruption kInterruptions[] = {Interruption::Cancel, Interruption::Finish, Interruption::Close};

inline const char* NameOf(Interruption by) {
  return by == Interruption::Cancel ? "cancel" : by == Interruption::Finish ? "finish" : "close";
}

// Posts to the thread's queue the message whose handling does it; false when it cannot.
inline bool PostInterruption(CTWAINwrap& wrap, _TPSCANINFO& info, Interruption by) {
  plat::ensureMessageQueue();
  return plat::postThreadMessage(plat::currentThreadId(), plat::msg::App + 2, 0, 0, [&wrap, &info, by] {
    if (by == Interruption::Cancel)
      wrap.Cancel();
    else if (by == Interruption::Finish)
      wrap.Finish(&info);
    else
      wrap.Close(nullptr);
  });
}

// Starting and stopping the module's diagnostics: the sink thread that creates the
// diagnostics sink, publishes it in the module's log holder while the configuration
// server is reachable, and withdraws and deletes it at the stop.
#pragma once

#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/CriticalSection.h"

// Starts diagnostics for the module once (a second call while started returns at once).
// Returns when the sink thread has tried to create the sink; the calling thread's
// messages are dispatched meanwhile.
void StartDiagnostics(const char16_t* maker, const char16_t* application);

// Ends diagnostics for the module: signals the sink thread and waits for it, dispatching
// messages. Afterwards StartDiagnostics may start anew.
void StopDiagnostics();

// The sink thread's body.
DWORD DiagnosticsThread();

// Module state as the sink's event handler sees it.
// The module lock guards publication and withdrawal of the sink and the handler; it
// lives until the module's statics are destroyed. A module that calls StopDiagnostics
// from a static destructor calls this first at load, so that the state (and the module's
// log holder before it) is made before, and destroyed after, that object.
plat::CriticalSection& DiagnosticsModuleLock();
// True while diagnostics are started (a stop event and a sink thread exist). Call with
// the module lock held.
bool DiagnosticsRunningLocked();

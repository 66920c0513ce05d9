// A test seam: every Windows operation of the POSIX build reports its name and
// main argument here, so that a unit test can see exactly which operations the
// tool made, in which order. Nothing is recorded unless a test installs a hook.
#pragma once

#include <string>

using TraceHook = void (*)(const char* operation, const std::string& argument);

// Installs hook (null removes it) and returns the one it replaces.
TraceHook SetTraceHook(TraceHook hook);

void TraceCall(const char* operation, const std::string& argument);

// Whether a hook is installed: a call made for every file or record line
// builds the argument for TraceCall only then.
bool Tracing();

// A fault seam beside it: operations that consult InjectedFault fail as the
// system would refuse them (LocalAlloc as when memory is exhausted) whenever
// the installed hook answers true for their name. Nothing fails unless a test
// installs a hook.
using FaultHook = bool (*)(const char* operation);

// Installs hook (null removes it) and returns the one it replaces.
FaultHook SetFaultHook(FaultHook hook);

bool InjectedFault(const char* operation);

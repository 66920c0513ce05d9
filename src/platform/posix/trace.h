// A test seam: every Windows operation of the POSIX build reports its name and
// main argument here, so that a unit test can see exactly which operations the
// tool made, in which order. Nothing is recorded unless a test installs a hook.
#pragma once

#include <string>

using TraceHook = void (*)(const char* operation, const std::string& argument);

// Installs hook (null removes it) and returns the one it replaces.
TraceHook SetTraceHook(TraceHook hook);

void TraceCall(const char* operation, const std::string& argument);

// The hooks are installed by tests before any thread of a run starts, and
// read by every thread.
#include "platform/posix/winapi/trace.h"

#include <atomic>

namespace {
std::atomic<TraceHook> currentHook{nullptr};
}

TraceHook SetTraceHook(TraceHook hook) {
    return currentHook.exchange(hook);
}

bool Tracing() {
    return currentHook.load() != nullptr;
}

void TraceCall(const char* operation, const std::string& argument) {
    TraceHook hook = currentHook.load();
    if (hook != nullptr)
        hook(operation, argument);
}

namespace {
std::atomic<FaultHook> currentFaultHook{nullptr};
}

FaultHook SetFaultHook(FaultHook hook) {
    return currentFaultHook.exchange(hook);
}

bool InjectedFault(const char* operation) {
    FaultHook hook = currentFaultHook.load();
    return hook != nullptr && hook(operation);
}

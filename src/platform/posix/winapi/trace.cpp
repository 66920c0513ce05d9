#include "platform/posix/winapi/trace.h"

namespace {
TraceHook currentHook = nullptr;
}

TraceHook SetTraceHook(TraceHook hook) {
    TraceHook old = currentHook;
    currentHook = hook;
    return old;
}

bool Tracing() {
    return currentHook != nullptr;
}

void TraceCall(const char* operation, const std::string& argument) {
    if (currentHook != nullptr)
        currentHook(operation, argument);
}

namespace {
FaultHook currentFaultHook = nullptr;
}

FaultHook SetFaultHook(FaultHook hook) {
    FaultHook old = currentFaultHook;
    currentFaultHook = hook;
    return old;
}

bool InjectedFault(const char* operation) {
    return currentFaultHook != nullptr && currentFaultHook(operation);
}

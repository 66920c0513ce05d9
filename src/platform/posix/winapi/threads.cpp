// kernel32's threads, critical sections and condition variables over POSIX
// threads.
#include "platform/posix/winapi/winapi.h"

#include <cerrno>
#include <ctime>
#include <new>

namespace {

struct Thread {
    pthread_t id;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    DWORD exitCode = 0;
    bool ended = false;
};

// The routine's result is stored in exitCode. It is read only after pthread_join, which makes the
// write visible to the waiting thread.
void* RunThread(void* argument) {
    Thread* thread = static_cast<Thread*>(argument);
    thread->exitCode = thread->start(thread->parameter);
    return nullptr;
}

// EAGAIN, the limit on threads, and ENOMEM both map to ERROR_NOT_ENOUGH_MEMORY. Any other code,
// such as EINVAL for a stack size below the minimum, maps to ERROR_INVALID_PARAMETER.
DWORD ErrorOf(int error) {
    return error == ENOMEM || error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER;
}

} // namespace

HANDLE CreateThread(LPVOID attributes, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
    if (attributes != nullptr || flags != 0 || start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Thread* thread = new (std::nothrow) Thread;
    if (thread == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    thread->start = start;
    thread->parameter = parameter;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A stackSize of 0 keeps the default stack size, and the attribute object is destroyed on
    // every path.
    int error = stackSize != 0 ? pthread_attr_setstacksize(&attr, stackSize) : 0;
    if (error == 0)
        error = pthread_create(&thread->id, &attr, RunThread, thread);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        // The Thread is freed here only because pthread_create failed, so no thread holds it.
        delete thread;
        SetLastError(ErrorOf(error));
        return nullptr;
    }
    if (threadId != nullptr)
        *threadId = static_cast<DWORD>(reinterpret_cast<uintptr_t>(thread));
    return thread;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    Thread* thread = static_cast<Thread*>(handle);
    if (thread == nullptr || milliseconds != INFINITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Setting ended makes a second wait return at once without joining again; joining the same
    // thread twice is undefined in POSIX.
    if (!thread->ended) {
        int error = pthread_join(thread->id, nullptr);
        if (error != 0) {
            SetLastError(ErrorOf(error));
            return WAIT_FAILED;
        }
        thread->ended = true;
    }
    return WAIT_OBJECT_0;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    Thread* thread = static_cast<Thread*>(handle);
    if (thread == nullptr || exitCode == nullptr || !thread->ended) {
        // A running thread's code (STILL_ACTIVE) is not offered here.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = thread->exitCode;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    Thread* thread = static_cast<Thread*>(handle);
    if (thread == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A thread that was never waited for runs on, detached.
    if (!thread->ended)
        pthread_detach(thread->id);
    delete thread;
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A recursive mutex lets the holding thread enter again; it is released after as many leaves
    // as enters.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(&section->mutex);
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_unlock(&section->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_destroy(&section->mutex);
}

void InitializeConditionVariable(PCONDITION_VARIABLE variable) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The condition variable waits on the monotonic clock, the same clock SleepConditionVariableCS
    // reads for its deadline. This keeps changes to the wall clock from stretching or cutting a
    // wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&variable->cond, &attr);
    pthread_condattr_destroy(&attr);
}

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE variable, LPCRITICAL_SECTION section,
                              DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        pthread_cond_wait(&variable->cond, &section->mutex);
        return TRUE;
    }
    struct timespec until = {};
    // The deadline is absolute. With a current tv_nsec of 0.7e9 and 1500 ms, the seconds go up by
    // 1 and tv_nsec reaches 1.2e9. The carry below then gives 2 more seconds and 0.2e9
    // nanoseconds.
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // Only a timeout gives FALSE; a wake, whether signalled or spurious, gives TRUE. Either way
    // the mutex is held again on return.
    if (pthread_cond_timedwait(&variable->cond, &section->mutex, &until) == ETIMEDOUT) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

void WakeConditionVariable(PCONDITION_VARIABLE variable) {
    pthread_cond_signal(&variable->cond);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE variable) {
    pthread_cond_broadcast(&variable->cond);
}

#include "platform/orderedwork.h"

#include <new>

struct ORDERED_WORK {
    ORDERED_WORK_PROC proc;
    DWORD window;
    // The items out, in a ring of window slots: slot (first + i) % window holds
    // the item of place firstPlace + i. done marks the items finished.
    void** items;
    bool* done;
    DWORD first;
    DWORD count;
    DWORD started;  // items out that a worker has taken (always the oldest ones)
    DWORD finished; // items out that are done
    ULONGLONG firstPlace;
    bool stopping;
    // Workers asleep for want of an item, and whether the order thread sleeps
    // until the oldest item is done and at least wantFinished items are:
    // nobody is woken who does not wait.
    DWORD idleWorkers;
    bool ownerWaits;
    DWORD wantFinished;
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE itemQueued;
    CONDITION_VARIABLE oldestDone;
    HANDLE* threads;
    DWORD threadCount;
};

namespace {

DWORD WINAPI WorkerMain(LPVOID parameter) {
    ORDERED_WORK* work = static_cast<ORDERED_WORK*>(parameter);
    EnterCriticalSection(&work->lock);
    for (;;) {
        while (!work->stopping && work->started == work->count) {
            ++work->idleWorkers;
            SleepConditionVariableCS(&work->itemQueued, &work->lock, INFINITE);
            --work->idleWorkers;
        }
        if (work->started == work->count)
            break; // stopping, and nothing left to do
        DWORD slot = (work->first + work->started) % work->window;
        ULONGLONG place = work->firstPlace + work->started;
        void* item = work->items[slot];
        ++work->started;
        // File security learns the place before another worker can take
        // the next one.
        SetFileSecurityOrder(place);
        LeaveCriticalSection(&work->lock);
        work->proc(item, place);
        EnterCriticalSection(&work->lock);
        work->done[slot] = true;
        ++work->finished;
        if (work->ownerWaits && work->done[work->first] && work->finished >= work->wantFinished)
            WakeConditionVariable(&work->oldestDone);
    }
    LeaveCriticalSection(&work->lock);
    SetFileSecurityOrder(0);
    return 0;
}

} // namespace

ORDERED_WORK* StartOrderedWork(DWORD threads, DWORD window, ORDERED_WORK_PROC proc) {
    ORDERED_WORK* work = new (std::nothrow) ORDERED_WORK;
    if (work == nullptr)
        return nullptr;
    work->proc = proc;
    work->window = window < 1 ? 1 : window;
    work->items = new (std::nothrow) void*[work->window];
    work->done = new (std::nothrow) bool[work->window];
    work->threads = threads > 1 ? new (std::nothrow) HANDLE[threads] : nullptr;
    if (work->items == nullptr || work->done == nullptr ||
        (threads > 1 && work->threads == nullptr)) {
        delete[] work->items;
        delete[] work->done;
        delete[] work->threads;
        delete work;
        return nullptr;
    }
    work->first = 0;
    work->count = 0;
    work->started = 0;
    work->finished = 0;
    work->firstPlace = 1;
    work->stopping = false;
    work->idleWorkers = 0;
    work->ownerWaits = false;
    work->wantFinished = 0;
    work->threadCount = 0;
    InitializeCriticalSection(&work->lock);
    InitializeConditionVariable(&work->itemQueued);
    InitializeConditionVariable(&work->oldestDone);
    for (DWORD i = 0; threads > 1 && i < threads; ++i) {
        HANDLE thread = CreateThread(nullptr, 0, WorkerMain, work, 0, nullptr);
        // Fewer workers than asked for still do the work; none, and the order
        // thread does it.
        if (thread == nullptr)
            break;
        work->threads[work->threadCount++] = thread;
    }
    return work;
}

bool OrderedWorkFull(const ORDERED_WORK* work) {
    return work->count == work->window;
}

bool OrderedWorkPending(const ORDERED_WORK* work) {
    return work->count != 0;
}

void QueueOrderedWork(ORDERED_WORK* work, void* item) {
    if (work->threadCount == 0) {
        // No worker: done here and now, in its turn.
        DWORD slot = (work->first + work->count) % work->window;
        work->items[slot] = item;
        work->done[slot] = true;
        ++work->count;
        ++work->started;
        ++work->finished;
        work->proc(item, work->firstPlace + work->count - 1);
        return;
    }
    EnterCriticalSection(&work->lock);
    DWORD slot = (work->first + work->count) % work->window;
    work->items[slot] = item;
    work->done[slot] = false;
    ++work->count;
    if (work->idleWorkers > 0)
        WakeConditionVariable(&work->itemQueued);
    LeaveCriticalSection(&work->lock);
}

void* TakeOrderedWork(ORDERED_WORK* work, DWORD milliseconds) {
    // Only the order thread changes count and first, so reading them here
    // without the lock is safe.
    if (work->count == 0)
        return nullptr;
    if (work->threadCount != 0) {
        EnterCriticalSection(&work->lock);
        if (!work->done[work->first]) {
            if (milliseconds == 0) {
                LeaveCriticalSection(&work->lock);
                return nullptr;
            }
            // With every slot taken, the order thread sleeps until half of
            // them are done, not once for each item: it then takes back a
            // run of them and hands over as many new ones at once.
            work->wantFinished = work->count == work->window ? work->window / 2 : 0;
            const ULONGLONG until = GetTickCount64() + milliseconds;
            work->ownerWaits = true;
            while (!work->done[work->first] || work->finished < work->wantFinished) {
                DWORD left = INFINITE;
                if (milliseconds != INFINITE) {
                    ULONGLONG now = GetTickCount64();
                    if (now >= until)
                        break;
                    left = static_cast<DWORD>(until - now);
                }
                SleepConditionVariableCS(&work->oldestDone, &work->lock, left);
            }
            work->ownerWaits = false;
            if (!work->done[work->first]) {
                LeaveCriticalSection(&work->lock);
                return nullptr;
            }
        }
    }
    void* item = work->items[work->first];
    work->first = (work->first + 1) % work->window;
    --work->count;
    --work->started;
    --work->finished;
    ++work->firstPlace;
    if (work->threadCount != 0)
        LeaveCriticalSection(&work->lock);
    return item;
}

void StopOrderedWork(ORDERED_WORK* work) {
    if (work == nullptr)
        return;
    if (work->threadCount != 0) {
        EnterCriticalSection(&work->lock);
        work->stopping = true;
        WakeAllConditionVariable(&work->itemQueued);
        LeaveCriticalSection(&work->lock);
        for (DWORD i = 0; i < work->threadCount; ++i) {
            WaitForSingleObject(work->threads[i], INFINITE);
            CloseHandle(work->threads[i]);
        }
    }
    DeleteCriticalSection(&work->lock);
    delete[] work->threads;
    delete[] work->items;
    delete[] work->done;
    delete work;
}

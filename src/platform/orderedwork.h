// Work done on several threads and taken back in the order it was handed
// over.
//
// The thread that hands items over (the run's order thread) takes each one
// back once it is done, oldest first, and does everything the run shows or
// writes for it then: so a run says and writes what a run on one thread
// would, in the same order, however the workers' timing falls. Workers take
// items one at a time in the order they were handed over; each is given its
// place in that order (1, 2, ...), which a worker says to file security
// (SetFileSecurityOrder) as it takes the item, before another worker can take
// the next. At most a window of items is out at once, which bounds the memory
// they hold.
//
// With one thread no thread is started: each item is done as it is handed
// over, on the order thread, whose calls come in order as they are.
#pragma once

#include "platform/platform.h"

struct ORDERED_WORK;

// Does one item on a worker; place is the item's place in the order.
typedef void (*ORDERED_WORK_PROC)(void* item, ULONGLONG place);

// Starts threads workers for proc, with at most window items out at once
// (at least 1 each). Returns null when it cannot (no memory); it then starts
// none.
ORDERED_WORK* StartOrderedWork(DWORD threads, DWORD window, ORDERED_WORK_PROC proc);

// Whether window items are out: the oldest must be taken back before another
// is handed over.
bool OrderedWorkFull(const ORDERED_WORK* work);

// Whether any item is out.
bool OrderedWorkPending(const ORDERED_WORK* work);

// Hands item over; the work must not be full.
void QueueOrderedWork(ORDERED_WORK* work, void* item);

// The oldest item out, once it is done, after waiting for it at most
// milliseconds (INFINITE: as long as it takes; 0: not at all); null when it is
// not done by then, or when no item is out.
void* TakeOrderedWork(ORDERED_WORK* work, DWORD milliseconds);

// Ends the workers and releases the work. Items still out are waited for and
// dropped: the caller takes back every item it wants first.
void StopOrderedWork(ORDERED_WORK* work);

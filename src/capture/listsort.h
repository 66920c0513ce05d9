// Sorting of file-list entries in bounded memory.
//
// Entries go in in any order; each distinct entry comes out once, in ascending
// byte order (unsigned bytes, a proper beginning of an entry before it): the
// order of a std::set of the entries. Entries are kept in memory up to a bound;
// beyond it each full batch is sorted and written to a scratch file (a run),
// and the runs are merged at the end. A failure to write a run (a full disk)
// is reported before any entry comes out, so nothing is ever taken from a
// partly sorted list. Every scratch file is gone when FreeListSort returns.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Status numbers of the sorter.
// A run could not be made, written or merged: no entry came out.
#define LIST_SORT_SPILL_FAILED 1
// A run could not be read back in the last merge: the entries before came out.
#define LIST_SORT_READ_FAILED 2
// No memory for an entry: no entry came out.
#define LIST_SORT_NO_MEMORY 3

// Memory for the entries of one batch (their bytes and their index), in bytes.
#define LIST_SORT_MEMORY (64u << 20)

// Runs merged at once; more runs are first merged into fewer, larger ones.
#define LIST_SORT_MERGE_WIDTH 64

struct LIST_SORT_ENTRY {
    const char* data;
    size_t length;
};

struct LIST_SORT_CHUNK {
    char* data;
    size_t size;
    size_t used;
};

typedef FILE* (*LIST_SORT_CREATE_RUN)(const std::string& folder, int* error);

struct LIST_SORT {
    std::string folder;                   // where the runs are made
    size_t memoryLimit;                   // bytes of one batch
    std::vector<LIST_SORT_CHUNK> chunks;  // the bytes of the batch's entries
    size_t chunkInUse;                    // chunks before this one are full
    size_t chunkBytes;                    // the sizes of all chunks together
    std::vector<LIST_SORT_ENTRY> entries; // the batch, in the order added
    std::vector<FILE*> runs;              // the runs written so far, rewound
    int status;                           // the first failure, 0 while none
    int error;                            // the runtime's error number of that failure
    LIST_SORT_CREATE_RUN createRun;       // CreateScratchFile, or a test's stand-in
};

// Prepares an empty sort whose runs are made in folder.
void InitListSort(LIST_SORT* sort, const std::string& folder, size_t memoryLimit);

// Adds one entry. Returns 0, or the status of a failure (after which every
// further call does nothing and returns it again).
int AddListEntry(LIST_SORT* sort, const std::string& entry);

typedef void (*LIST_ENTRY_PROC)(const std::string& entry, void* context);

// Calls proc for each distinct entry in ascending order. Returns 0 when every
// entry came out, or the status of the failure.
int EnumListEntries(LIST_SORT* sort, LIST_ENTRY_PROC proc, void* context);

// Releases the memory and closes (and so removes) every run.
void FreeListSort(LIST_SORT* sort);

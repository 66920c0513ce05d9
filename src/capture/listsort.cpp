#include "capture/listsort.h"

#include "platform/scratchfile.h"

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace {

// The bytes of an empty entry point here, never at null.
const char kEmpty[1] = {0};

bool EntryLess(const LIST_SORT_ENTRY& a, const LIST_SORT_ENTRY& b) {
    size_t n = a.length < b.length ? a.length : b.length;
    int c = n == 0 ? 0 : memcmp(a.data, b.data, n);
    return c < 0 || (c == 0 && a.length < b.length);
}

bool EntryEqual(const LIST_SORT_ENTRY& a, const LIST_SORT_ENTRY& b) {
    return a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
}

// Chunks of a sixteenth of the bound (at most 1 MiB) keep the unused end of
// the last chunk small against the bound.
size_t ChunkSize(const LIST_SORT* sort) {
    size_t size = sort->memoryLimit / 16;
    if (size > (1u << 20))
        size = 1u << 20;
    return size < 64 ? 64 : size;
}

int Fail(LIST_SORT* sort, int status, int error) {
    sort->status = status;
    sort->error = error != 0 ? error : EIO;
    return status;
}

// A run holds its entries one after another, each as its length plus one (7
// bits a byte, low bits first, the high bit set on every byte but the last)
// and then its bytes, so an entry may hold any byte; a zero byte ends the run,
// so that a run cut short anywhere reads as cut.
bool WriteRunEntry(FILE* run, const char* data, size_t length) {
    unsigned char prefix[10];
    size_t n = 0;
    unsigned long long rest = static_cast<unsigned long long>(length) + 1;
    do {
        unsigned char b = static_cast<unsigned char>(rest & 0x7F);
        rest >>= 7;
        prefix[n++] = rest != 0 ? static_cast<unsigned char>(b | 0x80) : b;
    } while (rest != 0);
    if (fwrite(prefix, 1, n, run) != n)
        return false;
    return length == 0 || fwrite(data, 1, length, run) == length;
}

// 1 with the next entry, 0 at the end of the run, -1 when the run cannot be
// read or was cut short.
int ReadRunEntry(FILE* run, std::string& entry) {
    unsigned long long prefix = 0;
    int shift = 0;
    for (;;) {
        int c = getc(run);
        if (c == EOF || shift > 63)
            return -1;
        prefix |= static_cast<unsigned long long>(c & 0x7F) << shift;
        shift += 7;
        if ((c & 0x80) == 0)
            break;
    }
    if (prefix == 0)
        return 0;
    size_t length = static_cast<size_t>(prefix - 1);
    entry.resize(length);
    if (length != 0 && fread(&entry[0], 1, length, run) != length)
        return -1;
    return 1;
}

// Ends a run that has been written: its bytes reach the file, and it is rewound
// for reading. The runtime's error number, or 0.
int FinishRun(FILE* run) {
    errno = 0;
    if (putc(0, run) == EOF || fflush(run) != 0 || ferror(run) || fseek(run, 0, SEEK_SET) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

// Empties the batch. Chunks of the usual size are kept for the next batch; a
// chunk made for one large entry is released.
void ResetBatch(LIST_SORT* sort) {
    size_t usual = ChunkSize(sort);
    size_t kept = 0;
    sort->chunkBytes = 0;
    for (LIST_SORT_CHUNK& chunk : sort->chunks) {
        if (chunk.size > usual) {
            delete[] chunk.data;
            continue;
        }
        chunk.used = 0;
        sort->chunkBytes += chunk.size;
        sort->chunks[kept++] = chunk;
    }
    sort->chunks.resize(kept);
    sort->chunkInUse = 0;
    sort->entries.clear();
}

void ReleaseBatch(LIST_SORT* sort) {
    for (LIST_SORT_CHUNK& chunk : sort->chunks)
        delete[] chunk.data;
    sort->chunks.clear();
    sort->chunks.shrink_to_fit();
    sort->chunkBytes = 0;
    sort->chunkInUse = 0;
    sort->entries.clear();
    sort->entries.shrink_to_fit();
}

// Entries of a batch are sorted as slices of this many, then merged: a
// slice's entries fit the processor's caches while it is sorted, which makes
// the whole faster than one sort of a large batch.
const size_t kSortSlice = 1u << 16;

struct SLICE_GREATER {
    const std::vector<LIST_SORT_ENTRY>* entries;
    bool operator()(const std::pair<size_t, size_t>& a, const std::pair<size_t, size_t>& b) const {
        return EntryLess((*entries)[b.first], (*entries)[a.first]);
    }
};

typedef bool (*BATCH_EMIT)(const LIST_SORT_ENTRY& entry, void* context);

// Sorts the batch and hands each distinct entry to emit, in order, until emit
// returns false. Returns whether every entry was handed out.
bool SortBatch(std::vector<LIST_SORT_ENTRY>& entries, BATCH_EMIT emit, void* context) {
    // Each slice as (its next entry, its end), merged through a heap.
    std::vector<std::pair<size_t, size_t>> heap;
    for (size_t start = 0; start < entries.size(); start += kSortSlice) {
        size_t end = std::min(entries.size(), start + kSortSlice);
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(start),
                  entries.begin() + static_cast<std::ptrdiff_t>(end), EntryLess);
        heap.push_back(std::make_pair(start, end));
    }
    SLICE_GREATER greater = {&entries};
    std::make_heap(heap.begin(), heap.end(), greater);
    const LIST_SORT_ENTRY* previous = nullptr;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), greater);
        std::pair<size_t, size_t>& slice = heap.back();
        const LIST_SORT_ENTRY& entry = entries[slice.first];
        if (previous == nullptr || !EntryEqual(*previous, entry)) {
            if (!emit(entry, context))
                return false;
            previous = &entry;
        }
        if (++slice.first < slice.second)
            std::push_heap(heap.begin(), heap.end(), greater);
        else
            heap.pop_back();
    }
    return true;
}

bool EmitToRun(const LIST_SORT_ENTRY& entry, void* run) {
    return WriteRunEntry(static_cast<FILE*>(run), entry.data, entry.length);
}

struct PROC_CALL {
    LIST_ENTRY_PROC proc;
    void* context;
};

bool EmitToProc(const LIST_SORT_ENTRY& entry, void* call) {
    PROC_CALL* c = static_cast<PROC_CALL*>(call);
    c->proc(std::string(entry.data, entry.length), c->context);
    return true;
}

// Sorts the batch and writes its distinct entries as a new run.
int SpillBatch(LIST_SORT* sort) {
    int error = 0;
    FILE* run = sort->createRun(sort->folder, &error);
    if (run == nullptr)
        return Fail(sort, LIST_SORT_SPILL_FAILED, error);
    errno = 0;
    if (!SortBatch(sort->entries, EmitToRun, run)) {
        error = errno;
        fclose(run);
        return Fail(sort, LIST_SORT_SPILL_FAILED, error);
    }
    error = FinishRun(run);
    if (error != 0) {
        fclose(run);
        return Fail(sort, LIST_SORT_SPILL_FAILED, error);
    }
    sort->runs.push_back(run);
    ResetBatch(sort);
    return 0;
}

struct RUN_READER {
    FILE* run;
    std::string entry;
};

struct READER_GREATER {
    const std::vector<RUN_READER>* readers;
    bool operator()(size_t a, size_t b) const { return (*readers)[b].entry < (*readers)[a].entry; }
};

// Merges runs [0, count) into out, or hands each entry to proc when out is
// null. Equal entries of different runs come out once.
int MergeRuns(LIST_SORT* sort, size_t count, FILE* out, LIST_ENTRY_PROC proc, void* context) {
    std::vector<RUN_READER> readers(count);
    std::vector<size_t> heap;
    READER_GREATER greater = {&readers};
    for (size_t i = 0; i < count; ++i) {
        readers[i].run = sort->runs[i];
        errno = 0;
        int got = ReadRunEntry(readers[i].run, readers[i].entry);
        if (got < 0)
            return Fail(sort, LIST_SORT_READ_FAILED, errno);
        if (got > 0)
            heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), greater);
    std::string last;
    bool haveLast = false;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), greater);
        RUN_READER& reader = readers[heap.back()];
        if (!haveLast || reader.entry != last) {
            if (out != nullptr) {
                errno = 0;
                if (!WriteRunEntry(out, reader.entry.data(), reader.entry.size()))
                    return Fail(sort, LIST_SORT_SPILL_FAILED, errno);
            } else {
                proc(reader.entry, context);
            }
            last.swap(reader.entry);
            haveLast = true;
        }
        errno = 0;
        int got = ReadRunEntry(reader.run, reader.entry);
        if (got < 0)
            return Fail(sort, LIST_SORT_READ_FAILED, errno);
        if (got > 0)
            std::push_heap(heap.begin(), heap.end(), greater);
        else
            heap.pop_back();
    }
    return 0;
}

// Merges the first runs into one until no more than LIST_SORT_MERGE_WIDTH
// remain; the merged run goes last.
int NarrowRuns(LIST_SORT* sort) {
    while (sort->runs.size() > LIST_SORT_MERGE_WIDTH) {
        int error = 0;
        FILE* merged = sort->createRun(sort->folder, &error);
        if (merged == nullptr)
            return Fail(sort, LIST_SORT_SPILL_FAILED, error);
        int status = MergeRuns(sort, LIST_SORT_MERGE_WIDTH, merged, nullptr, nullptr);
        if (status == 0) {
            error = FinishRun(merged);
            if (error != 0)
                status = Fail(sort, LIST_SORT_SPILL_FAILED, error);
        }
        if (status != 0) {
            // No entry has come out yet: whatever failed, nothing is taken
            // from the list.
            fclose(merged);
            sort->status = LIST_SORT_SPILL_FAILED;
            return LIST_SORT_SPILL_FAILED;
        }
        for (size_t i = 0; i < LIST_SORT_MERGE_WIDTH; ++i)
            fclose(sort->runs[i]);
        sort->runs.erase(sort->runs.begin(), sort->runs.begin() + LIST_SORT_MERGE_WIDTH);
        sort->runs.push_back(merged);
    }
    return 0;
}

} // namespace

void InitListSort(LIST_SORT* sort, const std::string& folder, size_t memoryLimit) {
    sort->folder = folder;
    sort->memoryLimit = memoryLimit;
    sort->chunks.clear();
    sort->chunkInUse = 0;
    sort->chunkBytes = 0;
    sort->entries.clear();
    sort->runs.clear();
    sort->status = 0;
    sort->error = 0;
    sort->createRun = CreateScratchFile;
}

int AddListEntry(LIST_SORT* sort, const std::string& entry) {
    if (sort->status != 0)
        return sort->status;
    const size_t length = entry.size();
    for (;;) {
        std::vector<LIST_SORT_CHUNK>& chunks = sort->chunks;
        size_t in = sort->chunkInUse;
        bool fits = length == 0 ||
                    (in < chunks.size() && chunks[in].size - chunks[in].used >= length) ||
                    (in + 1 < chunks.size() && chunks[in + 1].size >= length);
        size_t newChunk = fits ? 0 : std::max(ChunkSize(sort), length);
        size_t capacity = sort->entries.capacity();
        if (sort->entries.size() == capacity)
            capacity += std::max<size_t>(capacity, 16);
        size_t needed = sort->chunkBytes + newChunk + capacity * sizeof(LIST_SORT_ENTRY);
        if (needed <= sort->memoryLimit || sort->entries.empty())
            break;
        // Runs are merged as they come, so no more than one merge's width of
        // them is ever open.
        int status = SpillBatch(sort);
        if (status == 0)
            status = NarrowRuns(sort);
        if (status != 0)
            return status;
    }

    LIST_SORT_ENTRY item = {kEmpty, 0};
    if (length != 0) {
        std::vector<LIST_SORT_CHUNK>& chunks = sort->chunks;
        size_t& in = sort->chunkInUse;
        // The next chunk when this one has no room; a new one when that has
        // none either (an entry larger than a chunk gets a chunk of its own).
        if (in < chunks.size() && chunks[in].size - chunks[in].used < length)
            ++in;
        if (in == chunks.size() || chunks[in].size - chunks[in].used < length) {
            LIST_SORT_CHUNK chunk = {nullptr, std::max(ChunkSize(sort), length), 0};
            chunk.data = new (std::nothrow) char[chunk.size];
            if (chunk.data == nullptr)
                return Fail(sort, LIST_SORT_NO_MEMORY, ENOMEM);
            chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(in), chunk);
            sort->chunkBytes += chunk.size;
        }
        LIST_SORT_CHUNK& chunk = chunks[in];
        memcpy(chunk.data + chunk.used, entry.data(), length);
        item.data = chunk.data + chunk.used;
        item.length = length;
        chunk.used += length;
    }
    if (sort->entries.size() == sort->entries.capacity())
        sort->entries.reserve(sort->entries.capacity() +
                              std::max<size_t>(sort->entries.capacity(), 16));
    sort->entries.push_back(item);
    return 0;
}

int EnumListEntries(LIST_SORT* sort, LIST_ENTRY_PROC proc, void* context) {
    if (sort->status != 0)
        return sort->status;
    if (sort->runs.empty()) {
        PROC_CALL call = {proc, context};
        SortBatch(sort->entries, EmitToProc, &call);
        return 0;
    }
    if (!sort->entries.empty()) {
        int status = SpillBatch(sort);
        if (status != 0)
            return status;
    }
    ReleaseBatch(sort);
    int status = NarrowRuns(sort);
    if (status != 0)
        return status;
    return MergeRuns(sort, sort->runs.size(), nullptr, proc, context);
}

void FreeListSort(LIST_SORT* sort) {
    ReleaseBatch(sort);
    for (FILE* run : sort->runs)
        fclose(run);
    sort->runs.clear();
}

// The file-list sorter: entries in a scattered order, each added once, sorted
// and handed out. ListSortMemory keeps every entry in memory; ListSortRuns
// gives it a bound of 1/16 of the entries' bytes, so they go through sorted runs
// in scratch files and a merge. Per entry, so the figures compare across sizes.
#include "capture/listsort.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> MakeEntries(size_t count) {
    std::vector<std::string> entries;
    entries.reserve(count);
    char text[64];
    for (size_t i = 0; i < count; ++i) {
        size_t j = (i * 2654435761u) % count;
        snprintf(text, sizeof text, "/srv/share/d%06zu/file-%08zu.dat", j / 10, j);
        entries.push_back(text);
    }
    return entries;
}

void CountEntry(const std::string& entry, void* context) {
    *static_cast<size_t*>(context) += entry.size();
}

void SortEntries(benchmark::State& state, bool runs) {
    const std::vector<std::string> entries = MakeEntries(static_cast<size_t>(state.range(0)));
    size_t bytes = 0;
    for (const std::string& e : entries)
        bytes += e.size() + sizeof(LIST_SORT_ENTRY);
    char folder[] = "/tmp/aclferry-micro-sort-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    for (auto _ : state) {
        LIST_SORT sort;
        InitListSort(&sort, folder, runs ? bytes / 16 : LIST_SORT_MEMORY);
        for (const std::string& e : entries)
            AddListEntry(&sort, e);
        size_t out = 0;
        if (EnumListEntries(&sort, CountEntry, &out) != 0)
            state.SkipWithError("sort failed");
        FreeListSort(&sort);
        benchmark::DoNotOptimize(out);
    }
    rmdir(folder);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ListSortMemory(benchmark::State& state) {
    SortEntries(state, false);
}
BENCHMARK(ListSortMemory)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void ListSortRuns(benchmark::State& state) {
    SortEntries(state, true);
}
BENCHMARK(ListSortRuns)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

// The file-list sorter: what comes out is what a std::set of the entries holds,
// in its order, whether the entries stayed in memory or went through runs on
// disk; no scratch file or stream outlives the sort; a run that cannot be
// written lets no entry out.
#include "capture/listsort.h"
#include "platform/scratchfile.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

void Collect(const std::string& entry, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(entry);
}

size_t CountNames(const std::string& folder) {
    size_t n = 0;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    while (dirent* e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            ++n;
    closedir(dir);
    return n;
}

size_t OpenDescriptors() {
    return CountNames("/proc/self/fd");
}

// Stand-ins for the scratch file maker: the first `good` runs are real scratch
// files; after that a run cannot be made, or (with /dev/full) every write to
// it fails as on a full disk.
int goodRuns;
int runsMade;
bool failOnCreate;

FILE* FailingRun(const std::string& folder, int* error) {
    if (runsMade++ < goodRuns)
        return CreateScratchFile(folder, error);
    if (failOnCreate) {
        *error = EACCES;
        return nullptr;
    }
    return fopen("/dev/full", "w+b");
}

class ListSortTest : public ::testing::Test {
  protected:
    // Sorts the entries with the given memory bound; returns what came out.
    std::vector<std::string> Sort(const std::vector<std::string>& input, size_t memory) {
        LIST_SORT sort;
        InitListSort(&sort, dir.Path(), memory);
        for (const std::string& entry : input)
            EXPECT_EQ(AddListEntry(&sort, entry), 0);
        std::vector<std::string> out;
        EXPECT_EQ(EnumListEntries(&sort, Collect, &out), 0);
        FreeListSort(&sort);
        return out;
    }

    static std::vector<std::string> SetOrder(const std::vector<std::string>& input) {
        std::set<std::string> set(input.begin(), input.end());
        return std::vector<std::string>(set.begin(), set.end());
    }

    TempDir dir;
};

TEST_F(ListSortTest, GivesTheOrderOfASetInMemoryAndThroughRuns) {
    const std::string zero("a\0b", 3);
    const std::string big(5000, 'x'); // larger than a chunk of the smallest bounds
    const std::vector<std::vector<std::string>> lists = {
        {},
        {"only"},
        {"C:\\b", "C:\\a", "C:\\b"},
        {"c:\\data", "C:\\Data", "C:\\data"},
        // A proper beginning sorts first; empty entries once, before all.
        {"/srv/ab", "/srv/a", "", "/srv/abc", "", "/srv/a"},
        // Bytes from 0x80 up sort after ASCII, as unsigned bytes.
        {"\xc3\xa9t\xc3\xa9", "zeta", "\x80", "\xff\xfe", "e", "\x7f", "\xc3\xa9"},
        // Zero bytes, line ends and length bytes inside entries.
        {zero, "a", std::string("a\0a", 3), "a\r\nb", "\x81\x01", zero},
        {big, "b", big + "y", "a", big},
        // Duplicates far apart, so that they fall in different runs.
        {"m", "k", "z", "a", "q", "m", "b", "y", "c", "k", "x", "m", "a", "z"},
    };
    for (size_t memory : {size_t(1) << 20, size_t(64), size_t(200), size_t(2048)}) {
        for (const std::vector<std::string>& list : lists) {
            SCOPED_TRACE(testing::Message() << "bound " << memory << ", list of " << list.size());
            EXPECT_EQ(Sort(list, memory), SetOrder(list));
            EXPECT_EQ(CountNames(dir.Path()), 0u);
        }
    }
}

// Many runs, more than one merge takes at once, and many duplicates across
// them: the same order as the set, and no scratch file or stream left.
TEST_F(ListSortTest, ManyRunsMergeInStepsWithoutLeavingFiles) {
    std::mt19937 rng(15);
    std::vector<std::string> list;
    for (int i = 0; i < 20000; ++i) {
        std::string entry;
        size_t length = rng() % 12;
        for (size_t k = 0; k < length; ++k)
            entry.push_back(static_cast<char>("ab\x00\xe9/"[rng() % 5]));
        list.push_back(entry);
    }
    size_t fds = OpenDescriptors();
    goodRuns = 1 << 30;
    runsMade = 0;
    LIST_SORT sort;
    InitListSort(&sort, dir.Path(), 2048);
    sort.createRun = FailingRun; // counts the runs made
    size_t mostOpen = 0;
    for (const std::string& entry : list) {
        ASSERT_EQ(AddListEntry(&sort, entry), 0);
        mostOpen = std::max(mostOpen, sort.runs.size());
    }
    std::vector<std::string> out;
    EXPECT_EQ(EnumListEntries(&sort, Collect, &out), 0);
    FreeListSort(&sort);
    EXPECT_GT(runsMade, 2 * LIST_SORT_MERGE_WIDTH);
    EXPECT_LE(mostOpen, size_t(LIST_SORT_MERGE_WIDTH));
    EXPECT_EQ(out, SetOrder(list));
    EXPECT_EQ(CountNames(dir.Path()), 0u);
    EXPECT_EQ(OpenDescriptors(), fds);
}

// Batches of more entries than one sorted slice (65,536), with duplicates in
// different slices: in memory, and through runs whose batches hold several
// slices each.
TEST_F(ListSortTest, LargeBatchesSortInSlicesAndMerge) {
    std::mt19937 rng(17);
    std::vector<std::string> list;
    for (int i = 0; i < 200000; ++i) {
        std::string entry;
        size_t length = rng() % 10;
        for (size_t k = 0; k < length; ++k)
            entry.push_back(static_cast<char>("ab\x00\xe9/"[rng() % 5]));
        list.push_back(entry);
    }
    for (int i = 0; i < 200000; i += 7)
        list.push_back(list[static_cast<size_t>(i)]);
    const std::vector<std::string> expected = SetOrder(list);
    for (size_t memory : {size_t(LIST_SORT_MEMORY), size_t(4) << 20}) {
        SCOPED_TRACE(testing::Message() << "bound " << memory);
        EXPECT_EQ(Sort(list, memory), expected);
    }
    EXPECT_EQ(CountNames(dir.Path()), 0u);
}

TEST_F(ListSortTest, NoEntryComesOutWhenARunCannotBeWritten) {
    struct Case {
        const char* what;
        int good;    // runs made before the failure
        bool create; // the run cannot be made at all (else: a full disk)
        int entries; // entries of 8 bytes, with a bound of 512 bytes a run
        int error;
    } cases[] = {
        {"first run cannot be made", 0, true, 200, EACCES},
        {"first run, disk full", 0, false, 200, ENOSPC},
        {"a later run, disk full", 3, false, 200, ENOSPC},
        {"the last batch, disk full", 0, false, 70, ENOSPC},
        {"after runs have been merged, disk full", 80, false, 5000, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        goodRuns = c.good;
        runsMade = 0;
        failOnCreate = c.create;
        size_t fds = OpenDescriptors();
        LIST_SORT sort;
        InitListSort(&sort, dir.Path(), 512);
        sort.createRun = FailingRun;
        for (int i = 0; i < c.entries; ++i)
            AddListEntry(&sort, "entry" + std::to_string(c.entries - i));
        std::vector<std::string> out;
        EXPECT_EQ(EnumListEntries(&sort, Collect, &out), LIST_SORT_SPILL_FAILED);
        EXPECT_EQ(sort.error, c.error);
        EXPECT_EQ(sort.folder, dir.Path());
        EXPECT_TRUE(out.empty());
        // Entries added after the failure are refused, and say why.
        EXPECT_EQ(AddListEntry(&sort, "late"), LIST_SORT_SPILL_FAILED);
        FreeListSort(&sort);
        EXPECT_EQ(OpenDescriptors(), fds);
        EXPECT_EQ(CountNames(dir.Path()), 0u);
    }
}

// A run cut short after it was written: the entries before the cut come out,
// in order, and the sort says that the rest did not.
TEST_F(ListSortTest, ARunCutShortStopsTheMerge) {
    LIST_SORT sort;
    InitListSort(&sort, dir.Path(), 512);
    std::vector<std::string> list;
    for (int i = 0; i < 300; ++i)
        list.push_back("entry" + std::to_string(1000 + i));
    for (const std::string& entry : list)
        AddListEntry(&sort, entry);
    ASSERT_GE(sort.runs.size(), 3u);
    // Cut between two entries (three of 1 + 9 bytes) and inside one.
    ASSERT_EQ(ftruncate(fileno(sort.runs[0]), 30), 0);
    ASSERT_EQ(ftruncate(fileno(sort.runs[1]), 35), 0);
    std::vector<std::string> out;
    EXPECT_EQ(EnumListEntries(&sort, Collect, &out), LIST_SORT_READ_FAILED);
    EXPECT_EQ(sort.error, EIO);
    FreeListSort(&sort);
    std::vector<std::string> all = SetOrder(list);
    ASSERT_LT(out.size(), all.size());
    EXPECT_EQ(out, std::vector<std::string>(all.begin(), all.begin() + out.size()));
}

TEST_F(ListSortTest, RunsGoToTheGivenFolder) {
    // A folder that does not exist: the first run cannot be made there.
    LIST_SORT sort;
    InitListSort(&sort, dir.File("missing"), 64);
    for (int i = 0; i < 100; ++i)
        AddListEntry(&sort, std::to_string(i));
    std::vector<std::string> out;
    EXPECT_EQ(EnumListEntries(&sort, Collect, &out), LIST_SORT_SPILL_FAILED);
    EXPECT_EQ(sort.error, ENOENT);
    EXPECT_TRUE(out.empty());
    FreeListSort(&sort);
}

TEST(ScratchFileTest, LeavesNoNameAndReadsBack) {
    TempDir dir;
    int error = 0;
    FILE* file = CreateScratchFile(dir.Path(), &error);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(CountNames(dir.Path()), 0u);
    ASSERT_EQ(fputs("run", file), 1);
    ASSERT_EQ(fseek(file, 0, SEEK_SET), 0);
    char back[4] = {};
    EXPECT_EQ(fread(back, 1, 3, file), 3u);
    EXPECT_STREQ(back, "run");
    fclose(file);
    EXPECT_EQ(CreateScratchFile(dir.File("missing"), &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

TEST(ScratchFileTest, FolderOfFile) {
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"record.txt", "."},  {"out/record.txt", "out"}, {"/srv/a/record.txt", "/srv/a"},
        {"/record.txt", "/"}, {"a//record.txt", "a"},    {"a\\b", "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FolderOfFile(c.path), c.folder) << c.path;
}

} // namespace

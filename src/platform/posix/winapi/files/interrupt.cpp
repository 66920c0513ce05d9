// Interrupt, terminate and hang-up held while a file's two sides are written.
//
// One atomic word holds how many files are in hand (low half) and the first
// signal that came (high half). The handler records the signal; if no file is
// in hand it ends the process at once, else the last hold to end does. A hold
// that begins after a signal came never begins, so no new file is started:
// with no file in hand it ends the process; while other threads still write
// theirs it waits, never returning, until the last of them ends the process.
// Nothing in the handler allocates, and the one lock it takes is standard
// error's (see End).
//
// On several threads the files are set at places of the run (see
// SetThreadFileOrder), and the file named at the end is the one finished at
// the highest place: workers take places in order, so every file set is at
// that place or before it, and nothing after it was changed.
#include "platform/posix/winapi/files/interrupt.h"
#include "platform/posix/winapi/files/files.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

const int kHeld[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<uint64_t> state{0}; // files in hand | first signal << 32
std::atomic<bool> ending{false};

// The last file finished (of the highest place, when places are given), for
// the closing message; written only while a file is in hand, read only when
// none is.
std::mutex finishedLock;
char finished[4096];
size_t finishedLength = 0;
ULONGLONG finishedPlace = 0;

void Put(char* line, size_t& at, size_t size, const char* text, size_t length) {
    if (length > size - at)
        length = size - at;
    memcpy(line + at, text, length);
    at += length;
}

void PutText(char* line, size_t& at, size_t size, const char* text) {
    Put(line, at, size, text, strlen(text));
}

// Says where the run stopped and ends it as the signal would have.
[[noreturn]] void End(int sig) {
    if (ending.exchange(true)) {
        for (;;)
            pause(); // another thread is ending the process
    }
    char line[4096 + 512];
    size_t at = 0;
    char number[16];
    size_t digits = 0;
    for (int n = sig; n > 0 || digits == 0; n /= 10)
        number[sizeof number - 1 - digits++] = static_cast<char>('0' + n % 10);
    PutText(line, at, sizeof line, "Stopped by signal ");
    Put(line, at, sizeof line, number + sizeof number - digits, digits);
    if (finishedLength > 0) {
        PutText(line, at, sizeof line, " after setting the security of ");
        Put(line, at, sizeof line, finished, finishedLength);
        PutText(line, at, sizeof line,
                "; nothing after it was changed: run the same command again to finish\n");
    } else {
        PutText(line, at, sizeof line,
                " before any file's security was set; nothing was changed\n");
    }
    // The closing line is the last one on standard error: holding the stream's
    // lock, no other thread's line can follow it (a thread that is writing
    // one finishes it first). It is never let go: the process ends here.
    flockfile(stderr);
    ssize_t ignored = write(STDERR_FILENO, line, at);
    (void)ignored;
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void OnSignal(int sig) {
    uint64_t s = state.load();
    for (;;) {
        if ((s >> 32) != 0)
            break; // the first signal is the one that counts
        uint64_t next = s | (static_cast<uint64_t>(sig) << 32);
        if (state.compare_exchange_weak(s, next)) {
            s = next;
            break;
        }
    }
    if ((s & 0xFFFFFFFFu) == 0)
        End(static_cast<int>(s >> 32));
}

void Install() {
    for (int sig : kHeld) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0)
            continue;
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            continue; // ignored, or someone else's
        struct sigaction act;
        memset(&act, 0, sizeof act);
        act.sa_handler = OnSignal;
        act.sa_flags = SA_RESTART;
        sigemptyset(&act.sa_mask);
        for (int other : kHeld)
            sigaddset(&act.sa_mask, other);
        sigaction(sig, &act, nullptr);
    }
}

} // namespace

SignalsHeld::SignalsHeld() {
    static std::once_flag installed;
    std::call_once(installed, Install);
    uint64_t s = state.load();
    for (;;) {
        if ((s >> 32) != 0) {
            if ((s & 0xFFFFFFFFu) == 0)
                End(static_cast<int>(s >> 32));
            // Other files are in hand: the last of them to be finished ends
            // the process. Ending it now could cut one of them in two.
            for (;;)
                pause();
        }
        if (state.compare_exchange_weak(s, s + 1))
            break;
    }
}

SignalsHeld::~SignalsHeld() {
    uint64_t s = state.fetch_sub(1) - 1;
    if ((s & 0xFFFFFFFFu) == 0 && (s >> 32) != 0)
        End(static_cast<int>(s >> 32));
}

void SignalsHeld::Finished(const std::string& path) {
    const ULONGLONG place = ThreadFileOrder();
    std::lock_guard<std::mutex> hold(finishedLock);
    if (place != 0 && place < finishedPlace)
        return; // a later place is finished already
    finishedPlace = place;
    finishedLength = path.size() < sizeof finished ? path.size() : sizeof finished;
    memcpy(finished, path.data(), finishedLength);
}

void ForgetFinishedPlace() {
    std::lock_guard<std::mutex> hold(finishedLock);
    finishedPlace = 0;
}

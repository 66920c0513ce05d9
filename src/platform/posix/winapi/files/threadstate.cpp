// What file security keeps for each thread of a run on several threads.
#include "platform/posix/winapi/files/files.h"
#include "platform/posix/winapi/files/interrupt.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace {

// The places that threads hold, one for each thread that holds one.
struct HeldPlaces {
    std::mutex lock;
    std::multiset<ULONGLONG> places;
};

HeldPlaces& Held() {
    static HeldPlaces* held = new HeldPlaces; // lives until the process ends
    return *held;
}

// This thread's place; a thread that ends holds none.
class ThreadPlace {
  public:
    ~ThreadPlace() { Set(0); }
    ULONGLONG Get() const { return order_; }
    void Set(ULONGLONG order) {
        if (order == order_)
            return;
        HeldPlaces& held = Held();
        bool none;
        {
            std::lock_guard<std::mutex> hold(held.lock);
            if (order_ != 0)
                held.places.erase(held.places.find(order_));
            if (order != 0)
                held.places.insert(order);
            none = held.places.empty();
        }
        order_ = order;
        // The run is over (or between places on every thread): every place
        // still to come is later than any taken, what was kept of the files
        // set so far is no longer needed, and the next run's places count
        // afresh. (Not under the lock above: forgetting asks for the lowest
        // place held.)
        if (none) {
            ForgetFilesKeptForOrder();
            ForgetFinishedPlace();
        }
    }

  private:
    ULONGLONG order_ = 0;
};

thread_local ThreadPlace fileOrder;
thread_local std::string* fileMessages = nullptr;

} // namespace

void SetThreadFileOrder(ULONGLONG order) {
    fileOrder.Set(order);
}

ULONGLONG ThreadFileOrder() {
    return fileOrder.Get();
}

ULONGLONG LowestHeldFileOrder() {
    HeldPlaces& held = Held();
    std::lock_guard<std::mutex> hold(held.lock);
    return held.places.empty() ? ~static_cast<ULONGLONG>(0) : *held.places.begin();
}

void KeepThreadFileMessages(std::string* text) {
    fileMessages = text;
}

void SayFileMessage(const std::string& line) {
    if (fileMessages != nullptr) {
        *fileMessages += line;
        return;
    }
    // An unbuffered stream hands the line to the system in one write.
    fwrite(line.data(), 1, line.size(), stderr);
}

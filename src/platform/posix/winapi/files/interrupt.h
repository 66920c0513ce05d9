// Interrupt, terminate and hang-up wait for a file's two sides. Setting a
// DACL writes security.NTACL and then the POSIX side (the access ACL, a
// folder's default ACL, the mode); a run stopped between them would leave a
// file whose two sides disagree. While a file is being written (or put back)
// those signals are held; when the last file in hand is done, the process
// says where it stopped and ends as the signal would have ended it. Signals
// whose disposition someone else chose (ignored, or caught) are left alone.
// kill -9 and a power cut cannot be held.
#pragma once

#include <string>

// Holds the signals from construction to destruction; several threads may
// each hold one at a time. The handlers are put in place at the first hold.
// A hold that would begin after a signal came does not return: the process
// ends, at once or when the last file in hand is done.
class SignalsHeld {
  public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

    // The file's two sides are written: it is the last one finished, or on
    // several threads the one finished at the highest place of the run
    // (ThreadFileOrder).
    void Finished(const std::string& path);
};

// A run on several threads is over (no thread holds a place): the places of
// the next one start again, and any of them may name the file finished last.
void ForgetFinishedPlace();

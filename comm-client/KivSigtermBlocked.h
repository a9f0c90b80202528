#pragma once

#include <pthread.h>
#include <signal.h>

// Blocks SIGTERM on the calling thread while it lives: a thread started meanwhile
// inherits the mask. A process-directed SIGTERM must reach a thread whose handler
// can wait for the log's and the console's writer threads, never one of those.
class KivSigtermBlocked {
public:
    KivSigtermBlocked() {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &m_previous);
    }
    ~KivSigtermBlocked() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    KivSigtermBlocked(const KivSigtermBlocked&) = delete;
    KivSigtermBlocked& operator=(const KivSigtermBlocked&) = delete;

private:
    sigset_t m_previous;
};

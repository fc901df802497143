// Stand-in: the kernel event queue as macOS declares it.
#pragma once
#include <stdint.h>
#include <time.h>

// One record as kevent takes and returns it: ident names what is watched, filter picks the kind of
// event, flags say what to do with the registration, and fflags carries the NOTE_ bits.
struct kevent {
    uintptr_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    intptr_t data;
    void* udata;
};

#define EVFILT_VNODE (-4)
#define EVFILT_USER (-10)
#define EV_ADD 0x0001
#define EV_CLEAR 0x0020
#define NOTE_TRIGGER 0x01000000
#define NOTE_DELETE 0x00000001
#define NOTE_WRITE 0x00000002
#define NOTE_EXTEND 0x00000004
#define NOTE_ATTRIB 0x00000008
#define NOTE_RENAME 0x00000020
#define NOTE_REVOKE 0x00000040

// Fills all six fields in declaration order; kevp is evaluated once, and the do-while makes the
// macro a single statement, even after an unbraced if.
#define EV_SET(kevp, a, b, c, d, e, f) \
    do {                               \
        struct kevent* __kevp__ = (kevp); \
        __kevp__->ident = (a);         \
        __kevp__->filter = (b);        \
        __kevp__->flags = (c);         \
        __kevp__->fflags = (d);        \
        __kevp__->data = (e);          \
        __kevp__->udata = (f);         \
    } while (0)

extern "C" {
int kqueue(void);
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist, int nevents,
           const struct timespec* timeout);
}

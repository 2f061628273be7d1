// Threads of the program's own that read blocks ahead, for either file, in
// the order the reads are sent: one thread alone copies from the page cache
// far slower than two files are compared. The comparing thread makes reads
// too rather than wait for them.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct sent_read {
    int fd;
    unsigned char* buffer;
    std::size_t size;
    off_t offset;
    bool pending;  // sent and not yet made
    ssize_t got;   // what the read gave, once it is made
};

// At most this many reads are pending at any time.
constexpr int most_pending_reads = 16;

// How many threads did start; none where the system would start none.
int start_reading_threads(int count);

// Only where a thread has started, and while fewer than
// most_pending_reads are pending.
void send_read(sent_read& read);

// Returns once the read is made; rather than wait for a thread, the caller
// makes the reads that no thread has taken yet, this one first, and waits
// only while threads are making every read still pending.
void finish_read(sent_read& read);

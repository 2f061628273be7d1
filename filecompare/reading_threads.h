// A few threads of the program's own that read blocks ahead of the
// comparison, where processors are to spare. Reads are taken in the order
// they were sent, by whichever thread is free, so that several reads of one
// file run at once: one thread alone copies from the page cache at well
// under the speed at which two files can be compared. The caller reads too
// where it would otherwise wait.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct sent_read {
    int fd;
    unsigned char* buffer;
    std::size_t size;
    off_t offset;
    bool on_its_way;  // sent and not yet read
    ssize_t got;      // what the read gave, once it is in
};

// At most this many reads are on their way at any time.
constexpr int most_reads_on_their_way = 16;

// How many threads did start; none where the system would start none.
int start_reading_threads(int count);

// Only where a thread has started, and while fewer than
// most_reads_on_their_way are on their way.
void send_read(sent_read& read);

// Once it returns, the read is in. While a thread has it, the caller makes
// the reads that no thread has taken yet rather than wait, this one first;
// it waits only where a thread has each of them. At once for a read not on
// its way.
void finish_read(sent_read& read);

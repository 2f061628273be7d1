// A few threads of the program's own that read blocks ahead of the
// comparison, where processors are to spare. Reads are taken in the order
// they were sent, by whichever thread is free, so that several reads of one
// file run at once: one thread alone copies from the page cache at well
// under the speed at which two files can be compared.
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
    sent_read* next;  // the one sent after it, while both wait for a thread
};

// How many threads did start; none where the system would start none.
int start_reading_threads(int count);

// Only where a thread has started.
void send_read(sent_read& read);

// Returns at once for a read not on its way.
void wait_for_read(sent_read& read);

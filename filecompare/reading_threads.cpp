#include "reading_threads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Plain POSIX objects with static initializers and nothing to destroy:
// the process may end while a thread still waits on them.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t read_sent = PTHREAD_COND_INITIALIZER;
pthread_cond_t read_done = PTHREAD_COND_INITIALIZER;

// The reads sent that no thread has taken yet, oldest first.
sent_read* unread[most_pending_reads];
int unread_count = 0;

void take_out(sent_read** taken)
{
    std::copy(taken + 1, unread + unread_count, taken);
    --unread_count;
}

sent_read* take_first_unread()
{
    if (unread_count == 0)
        return nullptr;
    sent_read* read = unread[0];
    take_out(unread);
    return read;
}

// False where a thread has taken `read` already.
bool take_back(sent_read& read)
{
    sent_read** end = unread + unread_count;
    sent_read** found = std::find(unread, end, &read);
    if (found == end)
        return false;
    take_out(found);
    return true;
}

// Called with the lock held, which it lets go of while it reads.
void perform_read(sent_read& read)
{
    pthread_mutex_unlock(&lock);
    ssize_t got = pread(read.fd, read.buffer, read.size, read.offset);
    pthread_mutex_lock(&lock);
    read.got = got;
    read.pending = false;
}

void* read_what_is_sent(void*)
{
    pthread_mutex_lock(&lock);
    for (;;) {
        sent_read* read = take_first_unread();
        if (read == nullptr) {
            pthread_cond_wait(&read_sent, &lock);
            continue;
        }
        perform_read(*read);
        pthread_cond_signal(&read_done);
    }
}

// A read and its bookkeeping need little room.
constexpr std::size_t thread_stack_size = std::size_t{64} << 10;

bool start_reading_thread()
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, thread_stack_size);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, read_what_is_sent, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

int start_reading_threads(int count)
{
    int started = 0;
    while (started < count && start_reading_thread())
        ++started;
    return started;
}

void send_read(sent_read& read)
{
    read.pending = true;
    pthread_mutex_lock(&lock);
    unread[unread_count++] = &read;
    pthread_cond_signal(&read_sent);
    pthread_mutex_unlock(&lock);
}

void finish_read(sent_read& read)
{
    pthread_mutex_lock(&lock);
    while (read.pending) {
        // The oldest is the one the caller will want next.
        sent_read* made_here = take_back(read) ? &read : take_first_unread();
        if (made_here != nullptr) {
            perform_read(*made_here);
            continue;
        }
        pthread_cond_wait(&read_done, &lock);
    }
    pthread_mutex_unlock(&lock);
}

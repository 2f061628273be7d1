#include "reading_threads.h"

#include <pthread.h>
#include <unistd.h>

namespace {

// Plain POSIX objects with static initializers and nothing to destroy:
// the process may end while a thread still waits on them.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t read_sent = PTHREAD_COND_INITIALIZER;
pthread_cond_t read_done = PTHREAD_COND_INITIALIZER;
sent_read* first_unread = nullptr;
sent_read* last_unread = nullptr;
bool caller_waits = false;

sent_read* next_unread()
{
    while (first_unread == nullptr)
        pthread_cond_wait(&read_sent, &lock);
    sent_read* read = first_unread;
    first_unread = read->next;
    if (first_unread == nullptr)
        last_unread = nullptr;
    return read;
}

void* read_what_is_sent(void*)
{
    pthread_mutex_lock(&lock);
    for (;;) {
        sent_read* read = next_unread();
        pthread_mutex_unlock(&lock);
        ssize_t got = pread(read->fd, read->buffer, read->size, read->offset);
        pthread_mutex_lock(&lock);
        read->got = got;
        read->on_its_way = false;
        if (caller_waits)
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
    read.on_its_way = true;
    read.next = nullptr;
    pthread_mutex_lock(&lock);
    if (last_unread == nullptr)
        first_unread = &read;
    else
        last_unread->next = &read;
    last_unread = &read;
    pthread_cond_signal(&read_sent);
    pthread_mutex_unlock(&lock);
}

void wait_for_read(sent_read& read)
{
    pthread_mutex_lock(&lock);
    caller_waits = true;
    while (read.on_its_way)
        pthread_cond_wait(&read_done, &lock);
    caller_waits = false;
    pthread_mutex_unlock(&lock);
}

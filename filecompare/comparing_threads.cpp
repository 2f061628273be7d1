#include "comparing_threads.h"

#include <pthread.h>

#include <cstdint>

namespace {

// Plain POSIX objects with static initializers and nothing to destroy:
// the process may end while a thread still waits on them.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_changed = PTHREAD_COND_INITIALIZER;  // the threads wait on it
pthread_cond_t pair_compared = PTHREAD_COND_INITIALIZER;  // the loop waits on it

enum class comparer_state { free, comparing, holding };

// A thread's pair, in static storage, so that no read could ever land in
// memory given to something else. The loop's own is the first.
struct comparer {
    comparer_state state;
    std::uint64_t number;  // of the pair it compares or holds
    block_pair pair;
};
comparer comparers[most_comparing_threads];
int comparer_count = 1;

// The places of the pairs from the first not taken back on, by number.
pair_place handed[most_pairs_ahead];
std::uint64_t handed_count = 0;
std::uint64_t taken_count = 0;  // by a comparer
std::uint64_t back_count = 0;   // by the loop
comparer* held_by_the_loop = nullptr;
bool settling = false;

// Called with the lock held, which it lets go of while it compares.
void compare_next(comparer& self)
{
    self.number = taken_count++;
    self.state = comparer_state::comparing;
    pair_place place = handed[self.number % most_pairs_ahead];
    pthread_mutex_unlock(&lock);
    read_and_compare(self.pair, place);
    pthread_mutex_lock(&lock);
    self.state = self.pair.equal ? comparer_state::free : comparer_state::holding;
    pthread_cond_signal(&pair_compared);
}

void* compare_handed_out(void* started)
{
    comparer& self = *static_cast<comparer*>(started);
    pthread_mutex_lock(&lock);
    for (;;) {
        if (settling || self.state == comparer_state::holding || taken_count == handed_count)
            pthread_cond_wait(&work_changed, &lock);
        else
            compare_next(self);
    }
}

comparer* comparer_of(std::uint64_t number)
{
    for (int i = 0; i < comparer_count; ++i)
        if (comparers[i].state != comparer_state::free && comparers[i].number == number)
            return &comparers[i];
    return nullptr;
}

bool any_comparing()
{
    for (int i = 0; i < comparer_count; ++i)
        if (comparers[i].state == comparer_state::comparing)
            return true;
    return false;
}

// A comparison and its bookkeeping need little room.
constexpr std::size_t thread_stack_size = std::size_t{64} << 10;

bool start_comparing_thread()
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, thread_stack_size);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, compare_handed_out, &comparers[comparer_count]) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

int start_comparing_threads(int count)
{
    while (comparer_count <= count && comparer_count < most_comparing_threads && start_comparing_thread())
        ++comparer_count;
    return comparer_count - 1;
}

void hand_out(const pair_place& place)
{
    pthread_mutex_lock(&lock);
    handed[handed_count++ % most_pairs_ahead] = place;
    pthread_cond_broadcast(&work_changed);
    pthread_mutex_unlock(&lock);
}

// Only the loop changes either count.
int pairs_ahead()
{
    return static_cast<int>(handed_count - back_count);
}

const block_pair* take_back()
{
    pthread_mutex_lock(&lock);
    if (settling || held_by_the_loop != nullptr) {
        settling = false;
        if (held_by_the_loop != nullptr)
            held_by_the_loop->state = comparer_state::free;
        held_by_the_loop = nullptr;
        pthread_cond_broadcast(&work_changed);
    }
    std::uint64_t number = back_count++;
    for (;;) {
        comparer* holder = comparer_of(number);
        if (holder == nullptr && number < taken_count)
            break;
        if (holder != nullptr && holder->state == comparer_state::holding) {
            held_by_the_loop = holder;
            break;
        }
        // Rather than wait, the loop compares the next pair itself.
        if (comparers[0].state == comparer_state::free && taken_count < handed_count)
            compare_next(comparers[0]);
        else
            pthread_cond_wait(&pair_compared, &lock);
    }
    pthread_mutex_unlock(&lock);
    return held_by_the_loop != nullptr ? &held_by_the_loop->pair : nullptr;
}

void settle()
{
    pthread_mutex_lock(&lock);
    settling = true;
    while (any_comparing())
        pthread_cond_wait(&pair_compared, &lock);
    pthread_mutex_unlock(&lock);
}

pair_place drop_handed_out(const pair_place& next)
{
    pthread_mutex_lock(&lock);
    pair_place first_dropped = back_count < handed_count ? handed[back_count % most_pairs_ahead] : next;
    handed_count = taken_count;
    while (any_comparing())
        pthread_cond_wait(&pair_compared, &lock);
    for (int i = 0; i < comparer_count; ++i)
        comparers[i].state = comparer_state::free;
    held_by_the_loop = nullptr;
    back_count = handed_count;
    pthread_mutex_unlock(&lock);
    return first_dropped;
}

// Pairs of blocks handed out by the comparing loop, numbered in file order,
// each read and compared by whichever thread takes it first, the loop's own
// included; the loop takes them back in the same order. A pair found equal
// is only its number; a thread goes on to the next pair in the same two
// buffers. Only a pair that is not equal keeps its thread's buffers, until
// the loop takes the pair after it back: memory is two blocks a thread,
// however far ahead the threads run.
#pragma once

#include "block_pair.h"

// The loop's own thread and those started: as many as keep the program
// within 4 MiB, two blocks each (see compare_blocks.cpp).
constexpr int most_comparing_threads = 8;

// Pairs handed out and not yet taken back, at most: a few for each thread,
// so that none waits for the loop while it compares a pair of its own.
constexpr int most_pairs_ahead = 4 * most_comparing_threads;

// How many threads did start, besides the loop's; none where the system
// would start none.
int start_comparing_threads(int count);

// Only while fewer than most_pairs_ahead are handed out and not taken back.
void hand_out(const pair_place& place);
int pairs_ahead();

// The oldest pair handed out and not taken back, once it is compared (here
// and now, where no thread has taken it yet): null where it was equal. It
// stays as it is until the next take_back or drop_handed_out.
const block_pair* take_back();

// Returns once no thread reads, and none starts a read until the next
// take_back: a write may end the process, and no read may still run into
// memory then.
void settle();

// Forgets the pairs handed out and not taken back, once no thread reads
// any more, and returns the place of the first of them, or `next` where
// there is none. No thread reads again until a pair is handed out.
pair_place drop_handed_out(const pair_place& next);

// The read limit of filecompare's comparison of two regular files: both
// files read and compared and nothing more. Each of as many threads as
// filecompare would start (the same usable_processors and cap) takes every
// N-th block of both, reads it with pread and compares it with memcmp. Exits
// with 0 where the files hold the same bytes, with 1 where they differ.
//
//   read_limit FIRST SECOND [THREADS]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "comparing_threads.h"
#include "usable_processors.h"

namespace {

int first_fd = -1;
int second_fd = -1;
int thread_count = 1;

// Whether the blocks this thread takes are equal in both files.
bool compare_every_nth(int nth)
{
    std::vector<unsigned char> first(block_size), second(block_size);
    for (off_t block = nth;; block += thread_count) {
        off_t offset = block * static_cast<off_t>(block_size);
        ssize_t first_got = pread(first_fd, first.data(), block_size, offset);
        ssize_t second_got = pread(second_fd, second.data(), block_size, offset);
        if (first_got != second_got || first_got < 0)
            return false;
        if (first_got == 0)
            return true;
        if (std::memcmp(first.data(), second.data(), static_cast<std::size_t>(first_got)) != 0)
            return false;
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s FIRST SECOND [THREADS]\n", argv[0]);
        return 2;
    }
    first_fd = open(argv[1], O_RDONLY);
    second_fd = open(argv[2], O_RDONLY);
    if (first_fd < 0 || second_fd < 0) {
        std::perror("open");
        return 2;
    }
    thread_count = argc == 4 ? std::atoi(argv[3]) : std::min(usable_processors(), most_comparing_threads);
    thread_count = std::max(thread_count, 1);
    std::vector<char> equal(static_cast<std::size_t>(thread_count));
    std::vector<std::thread> threads;
    for (int nth = 1; nth < thread_count; ++nth)
        threads.emplace_back([&equal, nth] { equal[static_cast<std::size_t>(nth)] = compare_every_nth(nth); });
    equal[0] = compare_every_nth(0);
    for (auto& thread : threads)
        thread.join();
    return std::all_of(equal.begin(), equal.end(), [](char same) { return same != 0; }) ? 0 : 1;
}

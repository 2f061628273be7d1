// filecopy: copies one file to another byte for byte and gives the copy the
// source's permission bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "block_size.h"
#include "kernel_copy.h"
#include "regular_file.h"
#include "report.h"

const char* const usage_text =
    "Not enough parameters. Use syntaxys: %s <source_file> <destanation_file>. Press any key...";

namespace {

const char* source_name;
const char* destination_name;

// The source is opened before the destination is touched, so that a source
// that cannot be read leaves the destination exactly as it was.
FILE* open_source(const struct stat& source)
{
    // A directory opens for reading but yields no bytes.
    FILE* stream = S_ISDIR(source.st_mode) ? nullptr : std::fopen(source_name, "rb");
    if (stream == nullptr)
        print_err("Can not open source file:", source_name);
    return stream;
}

bool same_file(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

int create_destination(mode_t mode)
{
    int created = creat(destination_name, mode);
    if (created == -1)
        print_err("An error during calling create().File:", destination_name);
    return created;
}

// chmod has just given an existing file the source's mode. A mode without
// owner write would keep the file's own owner from writing the copy: the
// file is writable just long enough to be opened, and gets the mode back
// through the open descriptor.
FILE* open_despite_read_only_mode(mode_t mode)
{
    FILE* destination = std::fopen(destination_name, "wb");
    if (destination != nullptr || errno != EACCES || (mode & S_IWUSR) != 0 ||
        chmod(destination_name, mode | S_IWUSR) != 0)
        return destination;
    destination = std::fopen(destination_name, "wb");
    if (destination == nullptr || fchmod(fileno(destination), mode) != 0)
        chmod(destination_name, mode);
    return destination;
}

// Everything done to the destination before the copy, in its order:
// the source itself is refused (emptying it would lose it); an existing
// directory, FIFO or device keeps its own mode; a regular file gets the
// source's mode through chmod, or, when its mode cannot be changed or there
// is no file yet, creat creates or empties it with that mode (less the
// umask for a new file); then it is opened for writing, emptied.
FILE* open_destination(const struct stat& source)
{
    struct stat existing {};
    bool exists = stat(destination_name, &existing) == 0;
    if (exists && same_file(source, existing))
        print_err("Source and destination are the same file:", destination_name);
    FILE* destination = nullptr;
    if (exists && !S_ISREG(existing.st_mode))
        destination = std::fopen(destination_name, "wb");
    else if (chmod(destination_name, source.st_mode) == 0)
        destination = open_despite_read_only_mode(source.st_mode);
    else
        destination = fdopen(create_destination(source.st_mode), "wb");
    if (destination == nullptr)
        print_err("Can not open destanation file:", destination_name);
    return destination;
}

// Both offsets are set to `start` first; false when the kernel stopped short
// of `end`, both offsets then at the first byte it did not copy.
bool copy_range_in_kernel(int from, int to, off_t start, off_t end)
{
    lseek(from, start, SEEK_SET);
    lseek(to, start, SEEK_SET);
    return copy_in_kernel(from, to, end - start) == end - start;
}

// A source that ends in a hole has no data to carry its length over.
void give_destination_source_length(int from, int to, off_t copied_to)
{
    struct stat source {};
    if (fstat(from, &source) != 0 || source.st_size <= copied_to)
        return;
    if (ftruncate(to, source.st_size) != 0)
        print_err("Can not write destination file:", destination_name);
    lseek(from, source.st_size, SEEK_SET);
    lseek(to, source.st_size, SEEK_SET);
}

// Between two regular files the kernel copies the source's data range by
// range, and the holes between the ranges stay holes in the copy; from
// where the file system cannot tell holes from data, the rest is copied
// whole. Both offsets are left at the first byte not copied.
void copy_in_kernel_keeping_holes(int from, int to)
{
    off_t copied_to = 0;
    for (;;) {
        off_t data = lseek(from, copied_to, SEEK_DATA);
        if (data == -1 && errno == ENXIO) {
            give_destination_source_length(from, to, copied_to);
            return;
        }
        if (data == -1) {
            copy_range_in_kernel(from, to, copied_to, to_the_end);
            return;
        }
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole <= data)
            hole = to_the_end;
        if (!copy_range_in_kernel(from, to, data, hole))
            return;
        copied_to = hole;
    }
}

// Reads on from the source's offset until a read finds nothing: neither a
// size nor the kernel's stopping is proof of the end, and only a read tells
// a read error from a write error.
void copy_through_buffer(FILE* source, FILE* destination)
{
    static char buffer[io_block_size];
    std::size_t got = 0;
    do {
        got = std::fread(buffer, 1, sizeof buffer, source);
        if (std::fwrite(buffer, 1, got, destination) != got)
            print_err("Can not write destination file:", destination_name);
    } while (got == sizeof buffer);
    if (std::ferror(source))
        print_err("Can not read source file:", source_name);
}

// Neither stream has been read or written yet, so the descriptors' offsets
// are where the streams go on from.
void copy_contents(FILE* source, FILE* destination)
{
    if (is_regular_file(source) && is_regular_file(destination))
        copy_in_kernel_keeping_holes(fileno(source), fileno(destination));
    else if (is_regular_file(source))
        copy_in_kernel(fileno(source), fileno(destination), to_the_end);
    copy_through_buffer(source, destination);
    // A write the stream still holds must fail here, as a write, rather
    // than pass unnoticed until the close.
    if (std::fflush(destination) == EOF)
        print_err("Can not write destination file:", destination_name);
}

}  // namespace

int main(int argc, char* argv[])
{
    start_program(argv, usage_text, argc == 3);
    source_name = argv[1];
    destination_name = argv[2];

    struct stat source_status {};
    if (stat(source_name, &source_status) == -1)
        print_err("An error during calling fstat().File:", source_name);
    FILE* source = open_source(source_status);
    FILE* destination = open_destination(source_status);
    copy_contents(source, destination);

    close_or_report(source, "Can not close source file:", source_name);
    close_or_report(destination, "Can not close destanation file:", destination_name);
    return 0;
}

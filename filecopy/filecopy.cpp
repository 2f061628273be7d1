// filecopy: copies one file to another byte for byte and gives the copy the
// source's permission bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "regular_file.h"
#include "report.h"
#include "standard_descriptors.h"

const char* const usage_text =
    "Not enough parameters. Use syntaxys: %s <source_file> <destanation_file>. Press any key...";

namespace {

const char* source_name;
const char* destination_name;
// Set when chmod gave an existing regular destination the source's mode.
bool mode_given_by_chmod = false;

void report_unless_readable_source(const struct stat& source)
{
    // A directory opens for reading but yields no bytes; say so before the
    // destination is touched.
    if (S_ISDIR(source.st_mode))
        print_err("Can not open source file:", source_name);
}

void report_same_file(const struct stat& source, const struct stat& destination)
{
    if (source.st_dev == destination.st_dev && source.st_ino == destination.st_ino)
        print_err("Source and destination are the same file:", destination_name);
}

// Gives the destination the source's mode, or creates (or empties) it with
// that mode. Returns the descriptor creat() opened, or -1 when chmod did the
// work and the destination is still to be opened.
int give_destination_source_mode(mode_t mode)
{
    if (chmod(destination_name, mode) == 0) {
        mode_given_by_chmod = true;
        return -1;
    }
    int created = creat(destination_name, mode);
    if (created == -1)
        print_err("An error during calling create().File:", destination_name);
    return created;
}

// Prepares the destination before the source is opened, and returns the
// descriptor to write it through when one is already open (-1 otherwise).
// Only a regular file, or a name for a new one, gets the source's mode: a
// directory, device or FIFO keeps its own.
int prepare_destination(const struct stat& source)
{
    struct stat destination {};
    if (stat(destination_name, &destination) == 0) {
        report_same_file(source, destination);
        if (!S_ISREG(destination.st_mode))
            return -1;
    }
    return give_destination_source_mode(source.st_mode);
}

FILE* open_source()
{
    FILE* source = std::fopen(source_name, "rb");
    if (source == nullptr)
        print_err("Can not open source file:", source_name);
    return source;
}

// A mode without owner write, just given to the destination, would keep
// its own owner from writing the copy; the file is writable just long
// enough to be opened, and gets its mode back through the open descriptor.
// A destination whose mode the copy never set (a FIFO, a device) is left as
// it is.
int open_despite_read_only_mode(mode_t mode)
{
    if (errno != EACCES || !mode_given_by_chmod || (mode & S_IWUSR) != 0 ||
        chmod(destination_name, mode | S_IWUSR) != 0)
        return -1;
    int fd = open(destination_name, O_WRONLY | O_TRUNC);
    if (fd == -1 || fchmod(fd, mode) != 0)
        chmod(destination_name, mode);
    return fd;
}

FILE* open_destination(int created, mode_t mode)
{
    FILE* destination = nullptr;
    if (created != -1) {
        destination = fdopen(created, "wb");
    } else {
        destination = std::fopen(destination_name, "wb");
        if (destination == nullptr) {
            int fd = open_despite_read_only_mode(mode);
            destination = fd == -1 ? nullptr : fdopen(fd, "wb");
        }
    }
    if (destination == nullptr)
        print_err("Can not open destanation file:", destination_name);
    return destination;
}

// Between two regular files the kernel copies without the bytes passing
// through this process. False when it cannot, before any byte was copied,
// or when it failed on the way; the buffered copy then takes over from the
// current offsets and tells a read error from a write error.
bool copy_in_kernel(FILE* source, FILE* destination)
{
    const std::size_t chunk = std::size_t{1} << 30;
    for (;;) {
        ssize_t copied = copy_file_range(fileno(source), nullptr, fileno(destination), nullptr, chunk, 0);
        if (copied == 0)
            return true;
        if (copied < 0)
            return false;
    }
}

void copy_through_buffer(FILE* source, FILE* destination)
{
    static char buffer[1 << 17];
    for (;;) {
        std::size_t got = std::fread(buffer, 1, sizeof buffer, source);
        if (got > 0 && std::fwrite(buffer, 1, got, destination) != got)
            print_err("Can not write destination file:", destination_name);
        if (got < sizeof buffer)
            break;
    }
    if (std::ferror(source))
        print_err("Can not read source file:", source_name);
}

void copy_contents(FILE* source, FILE* destination)
{
    if (!is_regular_file(source) || !is_regular_file(destination) ||
        !copy_in_kernel(source, destination))
        copy_through_buffer(source, destination);
    // A write the stream still holds must fail here, as a write, rather
    // than pass unnoticed until the close.
    if (std::fflush(destination) == EOF)
        print_err("Can not write destination file:", destination_name);
}

}  // namespace

int main(int argc, char* argv[])
{
    prog_name = argv[0];
    open_standard_descriptors();
    if (argc != 3)
        print_help();
    source_name = argv[1];
    destination_name = argv[2];

    struct stat source_status {};
    if (stat(source_name, &source_status) == -1)
        print_err("An error during calling fstat().File:", source_name);
    report_unless_readable_source(source_status);
    int created = prepare_destination(source_status);

    FILE* source = open_source();
    FILE* destination = open_destination(created, source_status.st_mode);
    copy_contents(source, destination);

    if (std::fclose(source) == EOF)
        print_err("Can not close source file:", source_name);
    int closed = std::fclose(destination);
    if (closed == EOF)
        print_err("Can not close destanation file:", destination_name);
    return closed;
}

// filecopy: copies one file to another byte for byte and gives the copy the
// source's permission bits.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "block_size.h"
#include "kernel_copy.h"
#include "regular_file.h"
#include "report.h"
#include "stream_write.h"

namespace {

const char* const usage_text =
    "Not enough parameters. Use syntaxys: %s <source_file> <destanation_file>. Press any key...";

constexpr mode_t permission_bits = 07777;

const char* source_name;
const char* destination_name;
// The destination's descriptor, which its stream writes to.
int destination_fd = -1;

// A regular destination whose mode this run may set: its descriptor, the
// mode it is given back when the copy fails, and the one it ends with.
int destination_with_mode = -1;
mode_t mode_if_copy_fails;
mode_t mode_when_copied;

// print_err, but first a destination whose mode this run holds gets back its old mode.
[[noreturn]] void fail(const char* message, const char* subject)
{
    if (destination_with_mode != -1)
        fchmod(destination_with_mode, mode_if_copy_fails);
    print_err(message, subject);
}

// The source is opened before the destination is touched, so that a source
// that cannot be read leaves the destination exactly as it was. `opened`
// is the status of the file actually opened, which the name may no longer
// lead to.
FILE* open_source(struct stat& opened)
{
    FILE* stream = std::fopen(source_name, "rb");
    // A directory opens for reading but yields no bytes.
    if (stream == nullptr || fstat(fileno(stream), &opened) != 0 || S_ISDIR(opened.st_mode))
        fail("Can not open source file:", source_name);
    return stream;
}

// Only its owner, or root, may change a file's mode.
bool mode_is_ours(const struct stat& file)
{
    return geteuid() == 0 || file.st_uid == geteuid();
}

void refuse_same_file(const struct stat& source, const struct stat& destination)
{
    if (same_file(source, destination))
        fail("Source and destination are the same file:", destination_name);
}

// A destination that will not open tells a file whose mode was ours to
// change from one that could be neither changed nor created.
const char* open_failure_message(const struct stat* existing)
{
    return existing != nullptr && mode_is_ours(*existing) ? "Can not open destanation file:"
                                                          : "An error during calling create().File:";
}

// The mode lent to a file of our own without owner write, for its open
// alone: the source's where that has owner write, so that even a copy cut
// off right then leaves one of the two modes the file may end with; but
// never a set-user-ID or set-group-ID bit, which the old bytes must not
// run with for a moment.
mode_t mode_to_lend(mode_t own, mode_t wanted)
{
    bool wanted_will_do = (wanted & S_IWUSR) != 0 && (wanted & (S_ISUID | S_ISGID)) == 0;
    return wanted_will_do ? wanted : own | S_IWUSR;
}

// The mode is lent to the file the name leads to at this moment, held by a
// descriptor that names no more than that file, and is given back to that
// file alone, through /proc/self/fd: the name may lead to another file, the
// source say, a moment later; a name that leads to the source already is
// refused before any mode is lent, and without /proc no mode is lent at
// all. As soon as the file is open, its own mode is given back through the
// descriptor, so that a copy cut off at any later moment leaves the mode it
// had; signals are held back until then (SIGKILL alone cannot be).
int open_lending_write_bit(const struct stat& source)
{
    int found = open(destination_name, O_PATH | O_CLOEXEC);
    struct stat held {};
    if (found != -1 && fstat(found, &held) == 0)
        refuse_same_file(source, held);
    if (found == -1 || !S_ISREG(held.st_mode) || !mode_is_ours(held)) {
        if (found != -1)
            close(found);
        return -1;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", found);
    mode_t own = held.st_mode & permission_bits;
    mode_t wanted = source.st_mode & permission_bits;
    sigset_t every_signal, before;
    sigfillset(&every_signal);
    sigprocmask(SIG_SETMASK, &every_signal, &before);
    int fd = -1;
    if (chmod(path, mode_to_lend(own, wanted)) == 0) {
        fd = open(path, O_WRONLY);
        if (fd != -1 && fchmod(fd, own) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd == -1)
            chmod(path, own);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(found);
    return fd;
}

// Opened for writing but not emptied: whether it is the source is known
// only once it is open. A new file is created with the source's mode.
int open_for_writing(const struct stat* existing, const struct stat& source)
{
    int fd = open(destination_name, O_WRONLY | O_CREAT, source.st_mode & permission_bits);
    if (fd == -1 && errno == EACCES && existing != nullptr && mode_is_ours(*existing) &&
        S_ISREG(existing->st_mode))
        fd = open_lending_write_bit(source);
    if (fd == -1)
        fail(open_failure_message(existing), destination_name);
    return fd;
}

// A regular destination whose mode is ours: an existing one goes back to
// its own mode when the copy fails and ends with the source's, a new one
// keeps the mode it was created with (the source's less the umask).
void note_modes(int fd, const struct stat& opened, bool existed, const struct stat& source)
{
    if (!S_ISREG(opened.st_mode) || !mode_is_ours(opened))
        return;
    destination_with_mode = fd;
    mode_if_copy_fails = opened.st_mode & permission_bits;
    mode_when_copied = existed ? source.st_mode & permission_bits : mode_if_copy_fails;
}

// Emptied only once it is known not to be the source. A file that is empty
// already is not truncated: a truncation, even one that changes nothing,
// makes xfs keep the blocks it gives a file in advance past its end.
void empty_destination(int fd, const struct stat& opened, const struct stat* existing)
{
    if (S_ISREG(opened.st_mode) && opened.st_size != 0 && ftruncate(fd, 0) != 0)
        fail(open_failure_message(existing), destination_name);
}

// The destination opened for writing and emptied, its mode left alone
// until the copy is complete. The names were found to be two files before
// anything was opened; the open files are compared again, since either
// name may have been given to another file since. One that will not open
// stays exactly as it was.
FILE* open_destination(const struct stat& source)
{
    struct stat existing {};
    bool exists = stat(destination_name, &existing) == 0;
    // Before any mode is lent.
    if (exists)
        refuse_same_file(source, existing);
    int fd = open_for_writing(exists ? &existing : nullptr, source);
    struct stat opened {};
    if (fstat(fd, &opened) != 0)
        fail("Can not open destanation file:", destination_name);
    refuse_same_file(source, opened);
    note_modes(fd, opened, exists, source);
    empty_destination(fd, opened, exists ? &existing : nullptr);
    FILE* destination = stream_writing_to(fd);
    destination_fd = fd;
    if (destination == nullptr)
        fail("Can not open destanation file:", destination_name);
    return destination;
}

// A source that fails to close still fails the copy, so the destination
// gets its old mode back.
void close_source(FILE* source)
{
    if (std::fclose(source) == EOF)
        fail("Can not close source file:", source_name);
}

// The mode is set after the close, so that a failed close leaves the old
// one, and through a duplicate of the descriptor (the source's close freed
// one for it), since the name may lead to another file by then. A new file
// is given its mode again because the system clears the set-user-ID and
// set-group-ID bits when a user without privileges writes.
void close_destination(FILE* destination)
{
    if (destination_with_mode != -1) {
        int kept = dup(destination_with_mode);
        if (kept == -1)
            fail("Can not write destination file:", destination_name);
        destination_with_mode = kept;
    }
    if (std::fclose(destination) == EOF)
        fail("Can not close destanation file:", destination_name);
    if (destination_with_mode == -1)
        return;
    if (fchmod(destination_with_mode, mode_when_copied) != 0)
        fail("Can not write destination file:", destination_name);
    int kept = destination_with_mode;
    destination_with_mode = -1;
    if (close(kept) != 0)
        fail("Can not close destanation file:", destination_name);
}

struct range {
    off_t start;
    off_t end;
};

// The first range of data at or after `offset` and before `size`, or the
// empty range at `size` where only a hole is left; nothing where the file
// system cannot tell holes from data, and the source's offset is then where
// it was.
std::optional<range> next_data(int from, off_t offset, off_t size)
{
    off_t start = lseek(from, offset, SEEK_DATA);
    if (start == -1 && errno != ENXIO)
        return std::nullopt;
    if (start == -1 || start >= size)
        return range{size, size};
    off_t end = lseek(from, start, SEEK_HOLE);
    if (end == -1)
        fail("Can not read source file:", source_name);
    return range{start, std::min(end, size)};
}

// Past a hole, in both files, so that it stays a hole in the copy.
void seek_both(int from, int to, off_t offset)
{
    if (lseek(from, offset, SEEK_SET) != offset)
        fail("Can not read source file:", source_name);
    if (lseek(to, offset, SEEK_SET) != offset)
        fail("Can not write destination file:", destination_name);
}

// A file whose allocated blocks cover exactly its size, up to its last
// block, has no hole; asking the file system where its data is would make
// it look at every page of the file.
bool may_hold_holes(const struct stat& file)
{
    off_t allocated = static_cast<off_t>(file.st_blocks) * 512;
    off_t block = file.st_blksize > 0 ? file.st_blksize : 512;
    off_t in_whole_blocks = (file.st_size + block - 1) / block * block;
    return allocated < file.st_size || allocated > in_whole_blocks;
}

// Only up to the size the source had as the copy began: no hole was looked
// for beyond it, and what was appended since is read afterwards, until a
// read returns no bytes (see to_the_end). False where the rest must be
// copied in one piece from where both offsets stopped: the source has no
// hole, the kernel copied less than asked, or the destination cannot seek
// and so cannot be given holes.
bool copy_keeping_holes(int from, int to)
{
    struct stat source {};
    if (lseek(to, 0, SEEK_CUR) != 0 || fstat(from, &source) != 0 || !may_hold_holes(source))
        return false;
    off_t copied_to = 0;
    while (copied_to < source.st_size) {
        std::optional<range> data = next_data(from, copied_to, source.st_size);
        if (!data)
            return false;
        seek_both(from, to, data->start);
        copied_to = data->start + copy_in_kernel(from, to, data->end - data->start);
        if (copied_to < data->end)
            return false;
    }
    // A hole at the end has no data to carry the length over. A copy whose
    // data reached the end has its length, and a truncation that changes
    // nothing would still keep the blocks xfs gives a file in advance.
    struct stat copy {};
    if (fstat(to, &copy) != 0 || (copy.st_size != source.st_size && ftruncate(to, source.st_size) != 0))
        fail("Can not write destination file:", destination_name);
    return true;
}

// Reads from the source's offset until a read returns no bytes (see
// to_the_end); only a read through the stream tells a read error from a
// write error.
void copy_through_buffer(FILE* source, FILE* destination)
{
    static char buffer[io_block_size];
    std::size_t got = 0;
    do {
        got = std::fread(buffer, 1, sizeof buffer, source);
        if (std::fwrite(buffer, 1, got, destination) != got)
            fail("Can not write destination file:", destination_name);
    } while (got == sizeof buffer);
    if (std::ferror(source))
        fail("Can not read source file:", source_name);
}

// Neither stream has been read or written yet, so the streams continue
// from wherever the copies in the kernel leave the descriptors' offsets.
void copy_contents(FILE* source, FILE* destination)
{
    int from = fileno(source);
    int to = destination_fd;
    if (is_regular_file(from)) {
        // Whatever the walk over the holes left is copied in one piece.
        if (!is_regular_file(to) || !copy_keeping_holes(from, to))
            copy_in_kernel(from, to, to_the_end);
    }
    copy_through_buffer(source, destination);
    // A write the stream still holds must fail here, as a write, rather
    // than pass unnoticed until the close.
    if (std::fflush(destination) == EOF)
        fail("Can not write destination file:", destination_name);
}

}  // namespace

int main(int argc, char* argv[])
{
    start_program(argv, usage_text, argc == 3);
    source_name = argv[1];
    destination_name = argv[2];

    struct stat source_status {};
    if (stat(source_name, &source_status) == -1)
        fail("An error during calling fstat().File:", source_name);
    FILE* source = open_source(source_status);
    FILE* destination = open_destination(source_status);
    copy_contents(source, destination);
    close_source(source);
    close_destination(destination);
    return 0;
}

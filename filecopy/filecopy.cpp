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
#include "nonblocking.h"
#include "regular_file.h"
#include "report.h"

namespace {

const char* const usage_text =
    "Not enough parameters. Use syntaxys: %s <source_file> <destanation_file>. Press any key...";

constexpr mode_t permission_bits = 07777;

const char* source_name;
const char* destination_name;
// The destination opened for writing, which the copy writes to.
int destination_fd = -1;

// The destination's mode, where this run is to set it: the descriptor it is
// set through (-1 where the mode is not this run's), kept open past the
// close of the one the copy writes to, the mode it is given back when the
// copy fails, and the one it ends with.
struct mode_to_set {
    int fd = -1;
    mode_t if_copy_fails = 0;
    mode_t when_copied = 0;
};

mode_to_set destination_mode;

// print_err, but first a destination whose mode this run holds gets back its old mode.
[[noreturn]] void fail(const char* message, const char* subject)
{
    if (destination_mode.fd != -1)
        fchmod(destination_mode.fd, destination_mode.if_copy_fails);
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

void refuse_same_file(const struct stat& source, const struct stat& destination)
{
    if (same_file(source, destination))
        fail("Source and destination are the same file:", destination_name);
}

// Whether this run may change a file's mode is the kernel's to say, and it
// says so when asked to change it: its owner may, and one privileged over
// the owner, which root is not inside a user namespace that leaves the
// owner unmapped, nor without CAP_FOWNER. A file system may refuse in its
// own words: sftp mounts answer EACCES, others that they keep no modes
// (EOPNOTSUPP, which is ENOTSUP on Linux, or ENOSYS). Any other failure
// (EIO) tells nothing.
enum class mode_change { unanswered, allowed, refused };

bool is_refusal(int error)
{
    return error == EPERM || error == EACCES || error == EOPNOTSUPP || error == ENOSYS;
}

mode_change answer_to(int change_result)
{
    if (change_result == 0)
        return mode_change::allowed;
    return is_refusal(errno) ? mode_change::refused : mode_change::unanswered;
}

// A destination that will not open was neither changed nor created where
// none was there, or where the kernel refused to change its mode.
const char* refusal_message(bool existed, mode_change answer)
{
    return existed && answer != mode_change::refused ? "Can not open destanation file:"
                                                     : "An error during calling create().File:";
}

// The file the destination's name leads to at one moment, held by a
// descriptor that opens it for nothing (O_PATH), and its path through
// /proc/self/fd, by which it alone is changed or opened: the name may lead
// to another file, the source say, a moment later. Without /proc that path
// leads nowhere.
struct pinned_file {
    int fd = -1;
    struct stat status {};
    char path[32] = "";
};

// A name that leads to the source already is refused before anything is
// done to the file.
std::optional<pinned_file> pin_destination(const struct stat& source)
{
    pinned_file file;
    file.fd = open(destination_name, O_PATH | O_CLOEXEC);
    if (file.fd == -1)
        return std::nullopt;
    if (fstat(file.fd, &file.status) != 0) {
        close(file.fd);
        return std::nullopt;
    }
    refuse_same_file(source, file.status);
    std::snprintf(file.path, sizeof file.path, "/proc/self/fd/%d", file.fd);
    return file;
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

// Through the opened file, so that a copy cut off at any later moment
// leaves the mode it had; where it did not open, or that fails, by its path
// (and the file is not used).
int give_own_mode_back(int fd, const pinned_file& file, mode_t own)
{
    if (fd != -1 && fchmod(fd, own) == 0)
        return fd;
    if (fd != -1)
        close(fd);
    chmod(file.path, own);
    return -1;
}

// Lending the write bit is also the question whether the mode may be
// changed. Signals are held back from the lend until the mode is given
// back (SIGKILL alone cannot be).
int open_with_write_bit_lent(const pinned_file& file, mode_t wanted, mode_change& answer)
{
    mode_t own = file.status.st_mode & permission_bits;
    sigset_t every_signal, before;
    sigfillset(&every_signal);
    sigprocmask(SIG_SETMASK, &every_signal, &before);
    int fd = -1;
    answer = answer_to(chmod(file.path, mode_to_lend(own, wanted)));
    if (answer == mode_change::allowed)
        fd = give_own_mode_back(open(file.path, O_WRONLY), file, own);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return fd;
}

// A destination that its name would not open (`refusal` is why). A regular
// one that the user may not write is lent the owner's write bit, where its
// mode is ours to lend; of any other, the kernel is asked only whether its
// mode may be changed, with the mode it has, for the message.
int open_refused_destination(int refusal, bool existed, const struct stat& source)
{
    std::optional<pinned_file> file;
    if (existed)
        file = pin_destination(source);
    mode_change answer = mode_change::unanswered;
    int fd = -1;
    if (file && refusal == EACCES && S_ISREG(file->status.st_mode))
        fd = open_with_write_bit_lent(*file, source.st_mode & permission_bits, answer);
    else if (file)
        answer = answer_to(chmod(file->path, file->status.st_mode & permission_bits));
    if (file)
        close(file->fd);
    if (fd == -1)
        fail(refusal_message(existed, answer), destination_name);
    return fd;
}

// Opened for writing but not emptied: whether it is the source is known
// only once it is open. A new file is created with the source's mode.
int open_for_writing(bool existed, const struct stat& source)
{
    int fd = open(destination_name, O_WRONLY | O_CREAT, source.st_mode & permission_bits);
    if (fd == -1)
        fd = open_refused_destination(errno, existed, source);
    return fd;
}

// A regular destination's mode is this run's to set where the kernel lets
// it be set to the mode it has: an existing one goes back to its own mode
// when the copy fails and ends with the source's, a new one keeps the mode
// it was created with (the source's less the umask). One that the kernel
// will not let change keeps its own. The mode is set at the end through a
// descriptor of its own, taken now, so that the close of the one the copy
// writes to can come first.
void take_mode_where_allowed(int fd, const struct stat& opened, bool existed, const struct stat& source)
{
    if (!S_ISREG(opened.st_mode))
        return;
    mode_t own = opened.st_mode & permission_bits;
    mode_change answer = answer_to(fchmod(fd, own));
    if (answer == mode_change::refused)
        return;
    int kept = answer == mode_change::allowed ? dup(fd) : -1;
    if (kept == -1)
        fail("Can not open destanation file:", destination_name);
    destination_mode = {kept, own, existed ? source.st_mode & permission_bits : own};
}

// Cut or stretched from its length `now` to `size`; false where that fails.
// Truncated only where the two differ: a truncation, even one that changes
// nothing, makes xfs keep the blocks it gives a file in advance past its end.
bool set_length(int fd, off_t now, off_t size)
{
    return now == size || ftruncate(fd, size) == 0;
}

// Emptied only once it is known not to be the source.
void empty_destination(int fd, const struct stat& opened)
{
    if (S_ISREG(opened.st_mode) && !set_length(fd, opened.st_size, 0))
        fail("Can not open destanation file:", destination_name);
}

// The destination opened for writing and emptied, its mode left alone
// until the copy is complete. The names were found to be two files before
// anything was opened; the open files are compared again, since either
// name may have been given to another file since. One that will not open
// stays exactly as it was.
void open_destination(const struct stat& source)
{
    struct stat existing {};
    bool existed = stat(destination_name, &existing) == 0;
    // Before any mode is lent.
    if (existed)
        refuse_same_file(source, existing);
    int fd = open_for_writing(existed, source);
    struct stat opened {};
    if (fstat(fd, &opened) != 0)
        fail("Can not open destanation file:", destination_name);
    refuse_same_file(source, opened);
    take_mode_where_allowed(fd, opened, existed, source);
    empty_destination(fd, opened);
    destination_fd = fd;
}

// A source that fails to close still fails the copy, so the destination
// gets its old mode back.
void close_source(FILE* source)
{
    if (std::fclose(source) == EOF)
        fail("Can not close source file:", source_name);
}

// The mode is set after the close, so that a failed close leaves the old
// one, and through the descriptor kept for it, since the name may lead to
// another file by then. A new file is given its mode again because the
// system clears the set-user-ID and set-group-ID bits when a user without
// privileges writes.
void close_destination()
{
    if (close(destination_fd) != 0)
        fail("Can not close destanation file:", destination_name);
    if (destination_mode.fd == -1)
        return;
    if (fchmod(destination_mode.fd, destination_mode.when_copied) != 0)
        fail("Can not write destination file:", destination_name);
    int kept = destination_mode.fd;
    destination_mode.fd = -1;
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

// Range by range, holes left as holes, up to the size the source had as
// the copy began: no hole was looked for beyond it, and what was appended
// since is read afterwards (see to_the_end). False where the rest must be
// copied in one piece from where both offsets stopped.
bool copy_keeping_holes(int from, int to, off_t size)
{
    off_t copied_to = 0;
    while (copied_to < size) {
        std::optional<range> data = next_data(from, copied_to, size);
        // The file system cannot tell holes from data.
        if (!data)
            return false;
        seek_both(from, to, data->start);
        copied_to = data->start + copy_in_kernel(from, to, data->end - data->start);
        // The kernel copied less than asked.
        if (copied_to < data->end)
            return false;
    }
    return true;
}

// A hole at the end has no data to carry the length over; a copy whose
// data reached the end has its length already.
void give_length(int to, off_t size)
{
    struct stat copy {};
    if (fstat(to, &copy) != 0 || !set_length(to, copy.st_size, size))
        fail("Can not write destination file:", destination_name);
}

// Holes are looked for only where the destination can be given them (a
// regular file that can seek: on some network file systems one cannot) and
// the source's blocks leave room for them.
void copy_regular_file(int from, int to)
{
    struct stat source {};
    bool holes_may_be_kept = is_regular_file(to) && lseek(to, 0, SEEK_CUR) == 0 && fstat(from, &source) == 0 &&
                             may_hold_holes(source);
    if (holes_may_be_kept && copy_keeping_holes(from, to, source.st_size))
        give_length(to, source.st_size);
    else
        copy_in_kernel(from, to, to_the_end);
}

// Each read is written before the next: a pipe, a FIFO or a terminal gives
// what it has, and what it gave is in the copy while the next read waits,
// should the copy be cut off there. Until a read returns no bytes (see
// to_the_end).
void copy_as_read(int from, int to)
{
    static char buffer[io_block_size];
    for (;;) {
        ssize_t got = read_waiting(from, buffer, sizeof buffer);
        if (got == 0)
            return;
        if (got == -1)
            fail("Can not read source file:", source_name);
        if (!write_waiting(to, buffer, static_cast<std::size_t>(got)))
            fail("Can not write destination file:", destination_name);
    }
}

// The reads continue from wherever the copies in the kernel leave the
// source's offset.
void copy_contents(int from, int to)
{
    if (is_regular_file(from))
        copy_regular_file(from, to);
    copy_as_read(from, to);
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
    open_destination(source_status);
    copy_contents(fileno(source), destination_fd);
    close_source(source);
    close_destination();
    return 0;
}

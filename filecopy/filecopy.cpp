// filecopy: copies one file to another byte for byte and gives the copy the
// source's permission bits.
#include <fcntl.h>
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

// A regular destination whose mode is this run's to give: its descriptor,
// the mode it goes back to when the copy fails, and the one it ends with.
int destination_with_mode = -1;
mode_t mode_if_copy_fails;
mode_t mode_when_copied;

// print_err never returns, so the destination gets its mode back first.
[[noreturn]] void fail(const char* message, const char* subject)
{
    if (destination_with_mode != -1)
        fchmod(destination_with_mode, mode_if_copy_fails);
    print_err(message, subject);
}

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

// Only its owner, or root, may change a file's mode.
bool mode_is_ours(const struct stat& file)
{
    return geteuid() == 0 || file.st_uid == geteuid();
}

// An owner's file without owner write is lent the write bit for as long
// as its open takes.
int open_lending_write_bit(mode_t mode)
{
    if (chmod(destination_name, mode | S_IWUSR) != 0)
        return -1;
    int fd = open(destination_name, O_WRONLY | O_TRUNC);
    if (fd == -1)
        chmod(destination_name, mode);
    return fd;
}

// A regular destination whose mode is ours: an existing one goes back to
// its own mode when the copy fails and ends with the source's, a new one
// keeps the mode it was created with (the source's less the umask).
void note_modes(int fd, const struct stat* existing, const struct stat& source)
{
    struct stat opened {};
    if (fstat(fd, &opened) != 0)
        print_err("Can not open destanation file:", destination_name);
    if (!S_ISREG(opened.st_mode))
        return;
    destination_with_mode = fd;
    mode_if_copy_fails = (existing != nullptr ? *existing : opened).st_mode & permission_bits;
    mode_when_copied = existing != nullptr ? source.st_mode & permission_bits : mode_if_copy_fails;
}

// The destination opened for writing and emptied, its mode left alone
// until the copy is complete. One that will not open stays exactly as it
// was; its message tells a file whose mode was ours to change from one that
// could be neither changed nor created.
FILE* open_destination(const struct stat& source)
{
    struct stat existing {};
    bool exists = stat(destination_name, &existing) == 0;
    if (exists && same_file(source, existing))
        print_err("Source and destination are the same file:", destination_name);
    bool ours = !exists || mode_is_ours(existing);
    int fd = open(destination_name, O_WRONLY | O_CREAT | O_TRUNC, source.st_mode & permission_bits);
    if (fd == -1 && errno == EACCES && exists && ours && S_ISREG(existing.st_mode))
        fd = open_lending_write_bit(existing.st_mode & permission_bits);
    if (fd == -1)
        print_err(exists && ours ? "Can not open destanation file:" : "An error during calling create().File:",
                  destination_name);
    if (ours)
        note_modes(fd, exists ? &existing : nullptr, source);
    FILE* destination = stream_writing_to(fd);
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

// The mode comes after the close, so that a close that fails leaves the old
// one, and through a descriptor kept for it (the source's close freed one):
// the system clears set-user-ID and set-group-ID bits at a write by a user
// who may not keep them, and by then the name may be another file's.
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
        print_err("Can not close destanation file:", destination_name);
}

struct range {
    off_t start;
    off_t end;
};

// The first range of data at or after `offset` and before `size`, or the
// empty range at `size` where only a hole is left; nothing where the file
// system cannot tell holes from data, the source's offset then unmoved.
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

// Blocks that hold exactly the size, to the last one, leave no room for a
// hole; asking where the data ends would cost a look at every page.
bool may_hold_holes(const struct stat& file)
{
    off_t allocated = static_cast<off_t>(file.st_blocks) * 512;
    off_t block = file.st_blksize > 0 ? file.st_blksize : 512;
    off_t in_whole_blocks = (file.st_size + block - 1) / block * block;
    return allocated < file.st_size || allocated > in_whole_blocks;
}

// Only up to the size the source had as the copy began: beyond it no hole
// was ever seen, and what was appended since is read on (see to_the_end).
// False where the rest must go whole, from where both offsets stopped: the
// source holds no hole, the kernel copied less, or a destination that
// cannot seek takes no holes.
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
    // A hole at the end has no data to carry the length over.
    if (ftruncate(to, source.st_size) != 0)
        fail("Can not write destination file:", destination_name);
    return true;
}

// Reads on from the source's offset until a read finds nothing (see
// to_the_end); only a read tells a read error from a write error.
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

// Neither stream has been read or written yet, so the descriptors' offsets
// are where the streams go on from.
void copy_contents(FILE* source, FILE* destination)
{
    int from = fileno(source);
    int to = fileno(destination);
    if (is_regular_file(source)) {
        // Whatever the walk over the holes left goes whole.
        if (!is_regular_file(destination) || !copy_keeping_holes(from, to))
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
        print_err("An error during calling fstat().File:", source_name);
    FILE* source = open_source(source_status);
    FILE* destination = open_destination(source_status);
    copy_contents(source, destination);
    close_source(source);
    close_destination(destination);
    return 0;
}

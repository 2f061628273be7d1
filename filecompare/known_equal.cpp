#include "known_equal.h"

#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kernel_copy.h"

namespace {

// ------------------------------------------------------------------ holes

// Where the hole that `offset` lies in ends; `offset` itself where the file
// holds data there, where the file system cannot tell, and at or past the
// file's size, so that nothing past it is ever passed over unread. What one
// question to the file system told holds for the offsets after it up to
// where it ends.
off_t hole_end(file_layout& file, off_t offset)
{
    if (offset < file.data_to)
        return offset;
    if (offset < file.hole_to)
        return file.hole_to;
    off_t data = lseek(file.fd, offset, SEEK_DATA);
    // No data from here on: a hole up to the size, if that is still ahead.
    if (data < 0 && errno == ENXIO)
        data = reported_size(file.fd);
    if (data > offset) {
        file.hole_to = data;
        return data;
    }
    off_t hole = data == offset ? lseek(file.fd, offset, SEEK_HOLE) : -1;
    file.data_to = hole > offset ? hole : to_the_end;
    return offset;
}

// Where both files hold nothing but a hole from `offset` on, both are
// zeros there.
off_t past_common_hole(known_equal_ranges& ranges, off_t offset)
{
    off_t first_end = hole_end(ranges.first, offset);
    if (first_end == offset)
        return offset;
    return std::min(first_end, hole_end(ranges.second, offset));
}

// ---------------------------------------------------------------- extents

// The file systems whose extent map gives each extent's place on a disk of
// their own, and tells which extents other files share. On any other the
// same address may be two places, or the flags may not be kept.
bool has_exact_map(const struct statfs& system)
{
    // f_type is 32 bits wide on some processors, where btrfs's number is
    // negative.
    auto type = static_cast<std::uint32_t>(system.f_type);
    return type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
}

// A btrfs file system gives each subvolume a device number and an f_fsid
// of its own, and a reflink may cross subvolumes: the file system's own
// identity is the one to compare. A second copy of a file system's image
// mounted beside it is given an identity of its own.
bool on_one_btrfs(int first_fd, int second_fd)
{
    btrfs_ioctl_fs_info_args first{};
    btrfs_ioctl_fs_info_args second{};
    return ioctl(first_fd, BTRFS_IOC_FS_INFO, &first) == 0 &&
           ioctl(second_fd, BTRFS_IOC_FS_INFO, &second) == 0 &&
           std::memcmp(first.fsid, second.fsid, sizeof first.fsid) == 0;
}

// An xfs file system is its data device; a file of its realtime device has
// its extents on that other device, at addresses of its own.
bool on_one_xfs_device(int first_fd, int second_fd, const struct stat& first,
                       const struct stat& second)
{
    fsxattr first_flags{};
    fsxattr second_flags{};
    return first.st_dev == second.st_dev && ioctl(first_fd, FS_IOC_FSGETXATTR, &first_flags) == 0 &&
           ioctl(second_fd, FS_IOC_FSGETXATTR, &second_flags) == 0 &&
           (first_flags.fsx_xflags & FS_XFLAG_REALTIME) == (second_flags.fsx_xflags & FS_XFLAG_REALTIME);
}

// Whether the same address in both files' maps is the same place on one
// disk.
bool one_address_space(int first_fd, int second_fd)
{
    struct statfs first_system {};
    struct statfs second_system {};
    struct stat first {};
    struct stat second {};
    if (fstatfs(first_fd, &first_system) != 0 || fstatfs(second_fd, &second_system) != 0 ||
        fstat(first_fd, &first) != 0 || fstat(second_fd, &second) != 0)
        return false;
    if (!has_exact_map(first_system) || first_system.f_type != second_system.f_type)
        return false;
    if (static_cast<std::uint32_t>(first_system.f_type) == BTRFS_SUPER_MAGIC)
        return on_one_btrfs(first_fd, second_fd);
    return std::memcmp(&first_system.f_fsid, &second_system.f_fsid, sizeof first_system.f_fsid) == 0 &&
           on_one_xfs_device(first_fd, second_fd, first, second);
}

// Flags that leave an extent's address the address of its bytes as the
// file holds them. Every other flag, known now or added later, says that
// it is not: unknown or not yet allocated, compressed (two files may then
// start at one address with different bytes), inline, packed in a tail,
// not aligned, unwritten, encrypted.
constexpr std::uint32_t plain_data_flags = FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_SHARED;

mapped_extent as_mapped(const fiemap_extent& extent)
{
    bool plain = (extent.fe_flags & ~plain_data_flags) == 0;
    bool shared = (extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0;
    return {static_cast<off_t>(extent.fe_logical), static_cast<off_t>(extent.fe_physical),
            static_cast<off_t>(extent.fe_length), plain && shared};
}

off_t end_of(const mapped_extent& extent)
{
    return extent.logical + extent.length;
}

// Asks for the file's extents from `from` on, as many as the window holds;
// false where the file system refuses. `synced` has it write the file's
// dirty pages out first.
bool look(file_layout& file, off_t from, bool synced)
{
    // The extents follow the header in the one buffer the kernel fills.
    unsigned char request[sizeof(fiemap) + extents_per_look * sizeof(fiemap_extent)] = {};
    fiemap header;
    std::memset(&header, 0, sizeof header);
    header.fm_start = static_cast<std::uint64_t>(from);
    header.fm_length = FIEMAP_MAX_OFFSET - static_cast<std::uint64_t>(from);
    header.fm_flags = synced ? FIEMAP_FLAG_SYNC : 0;
    header.fm_extent_count = extents_per_look;
    std::memcpy(request, &header, sizeof header);
    if (ioctl(file.fd, FS_IOC_FIEMAP, request) != 0)
        return false;
    std::memcpy(&header, request, sizeof header);

    extent_window& window = file.window;
    window.looked_from = from;
    window.count = static_cast<int>(std::min<std::uint32_t>(header.fm_mapped_extents, extents_per_look));
    window.at = 0;
    fiemap_extent extent{};
    for (int i = 0; i < window.count; ++i) {
        std::memcpy(&extent, request + sizeof header + static_cast<std::size_t>(i) * sizeof extent,
                    sizeof extent);
        window.extents[i] = as_mapped(extent);
    }
    // A window that is not full, or whose last extent is the file's last,
    // maps the file to its end; otherwise it ends with its last extent.
    if (window.count < extents_per_look || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0)
        window.mapped_to = to_the_end;
    else
        window.mapped_to = end_of(window.extents[window.count - 1]);
    window.size = reported_size(file.fd);
    return true;
}

bool maps(const extent_window& window, off_t offset)
{
    return window.count >= 0 && offset >= window.looked_from && offset < window.mapped_to;
}

bool holds_shared_data(const extent_window& window)
{
    return std::any_of(window.extents, window.extents + window.count,
                       [](const mapped_extent& extent) { return extent.shared_data; });
}

// The extent of shared data that holds `offset` in the file, where one
// does; nullptr elsewhere. Maps the file anew where its window ends, and
// gives up on extents for the rest of the run where the file system refuses,
// or where a map of the whole rest of the file shares nothing.
const mapped_extent* shared_data_at(known_equal_ranges& ranges, file_layout& file, off_t offset)
{
    extent_window& window = file.window;
    if (!maps(window, offset)) {
        if (!look(file, offset, ranges.synced)) {
            ranges.extents_worth_asking = false;
            return nullptr;
        }
        if (window.mapped_to == to_the_end && !holds_shared_data(window)) {
            ranges.extents_worth_asking = false;
            return nullptr;
        }
    }
    while (window.at < window.count && end_of(window.extents[window.at]) <= offset)
        ++window.at;
    if (window.at == window.count)
        return nullptr;
    const mapped_extent& extent = window.extents[window.at];
    return extent.logical <= offset && extent.shared_data ? &extent : nullptr;
}

// Whether both extents put each offset they share at one address.
bool same_blocks(const mapped_extent& first, const mapped_extent& second)
{
    return first.physical - first.logical == second.physical - second.logical;
}

// Forgets the window, so that the next question maps the file anew.
void drop_window(file_layout& file)
{
    file.window.count = -1;
}

// Where both files keep the bytes from `offset` on in the same blocks of
// one disk, they are the same bytes. The cheap map, without writing dirty
// pages out, only tells whether it is worth asking for the exact one.
off_t past_shared_extent(known_equal_ranges& ranges, off_t offset)
{
    if (!ranges.extents_worth_asking)
        return offset;
    const mapped_extent* first = shared_data_at(ranges, ranges.first, offset);
    if (first == nullptr)
        return offset;
    const mapped_extent* second = shared_data_at(ranges, ranges.second, offset);
    if (second == nullptr || !same_blocks(*first, *second))
        return offset;
    if (!ranges.synced) {
        ranges.synced = true;
        drop_window(ranges.first);
        drop_window(ranges.second);
        return past_shared_extent(ranges, offset);
    }
    // A shared extent may go on past the end of a file cut shorter.
    off_t end = std::min({end_of(*first), end_of(*second), ranges.first.window.size,
                          ranges.second.window.size});
    return std::max(end, offset);
}

void start_file(file_layout& file, int fd)
{
    file.fd = fd;
    file.data_to = 0;
    file.hole_to = 0;
    drop_window(file);
}

}  // namespace

off_t reported_size(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 ? status.st_size : 0;
}

void start_known_equal(known_equal_ranges& ranges, int first_fd, int second_fd)
{
    start_file(ranges.first, first_fd);
    start_file(ranges.second, second_fd);
    ranges.extents_worth_asking = one_address_space(first_fd, second_fd);
    ranges.synced = false;
    ranges.asked_from = 0;
}

off_t known_equal_to(known_equal_ranges& ranges, off_t offset)
{
    if (offset < ranges.asked_from)
        return offset;
    ranges.asked_from = offset;
    for (;;) {
        off_t past = past_common_hole(ranges, offset);
        if (past == offset)
            past = past_shared_extent(ranges, offset);
        if (past == offset)
            return offset;
        offset = past;
    }
}

// What two regular files are known to hold alike without a byte of either
// being read: a hole in both (zeros in both), and a range that both keep in
// the very same blocks of the disk, as reflinked copies and snapshots do.
// The one place that decides what the comparison may pass over unread.
//
// The extent map (FIEMAP) proves equal bytes only where both files lie on
// one file system whose addresses are its own (xfs and btrfs; never an
// overlay, FUSE, NFS or the like, which may show one device for two file
// systems), only for extents of plain data whose address is the data's
// (not compressed, inline, delayed, unwritten, encrypted or packed in a
// tail) and that the file system says are shared, and only once it has
// written the files' dirty pages out, since a change still in the page
// cache leaves the map on the disk as it was. Anything else, or any refusal
// of the map, leaves the files to be read as ever.
#pragma once

#include <sys/types.h>

// Extents asked for at a time: a file of millions of them is mapped a
// window at a time as the comparison reaches it, in a few KiB.
constexpr int extents_per_look = 128;

struct mapped_extent {
    off_t logical;
    off_t physical;
    off_t length;
    bool shared_data;  // plain data, at its own address, shared with some file
};

// The part of one file's extent map last asked for: the extents from
// `looked_from` on, which describe the file up to `mapped_to`.
struct extent_window {
    off_t looked_from;
    off_t mapped_to;
    off_t size;  // the file's size as the map was taken
    int count;
    int at;  // the first extent that may still hold an offset asked about
    mapped_extent extents[extents_per_look];
};

struct file_layout {
    int fd;
    off_t data_to;  // [.., data_to) is known to hold data
    off_t hole_to;  // [.., hole_to) is known to be a hole
    extent_window window;
};

struct known_equal_ranges {
    file_layout first;
    file_layout second;
    // Both files on one file system whose extent map is exact, and no look
    // at it refused or found nothing shared.
    bool extents_worth_asking;
    // The maps are asked for after the files' dirty pages are written out.
    bool synced;
    off_t asked_from;  // the furthest offset asked about so far
};

// The size the file system reports, which reading alone confirms: 0 where
// it reports none.
off_t reported_size(int fd);

void start_known_equal(known_equal_ranges& ranges, int first_fd, int second_fd);

// From `offset`, where what both files are known to hold alike ends:
// `offset` itself where nothing is known there. Never past either file's
// size as last seen, so that a read still finds where a file ends. What is
// known holds for the offsets after the one it was asked for: an offset
// before one asked about already (pairs compared again in order) is read.
off_t known_equal_to(known_equal_ranges& ranges, off_t offset);

// What kind of file a program works on, and whether two are one.
//
// A regular file never keeps a reader waiting, so it may be read ahead in
// blocks, where a pipe or a terminal is read no further than the next
// output needs.
#pragma once

#include <sys/stat.h>


bool is_regular_file(int fd);

// Whether two status records are of one file: the same inode on the same
// file system (two file systems may hand out the same inode number).
bool same_file(const struct stat& one, const struct stat& other);

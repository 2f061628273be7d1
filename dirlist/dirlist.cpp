// dirlist: lists the entries of a directory, the current one when none is
// named, each with the type its directory entry records.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "output.h"
#include "report.h"

namespace {

const char* const usage_text =
    "Not enough parameters. Use syntaxys: %s  <dir>. Press any key...";

// The current directory's path, held here rather than only in main: when a
// failure ends the process through exit(), the leak checker (.ci/valgrind)
// still finds it pointed to, and does not take it for lost. A successful
// run frees it.
char* current_path;

// "[%7s] " for the entry's type code: the label right-aligned in seven
// columns between the brackets. Codes the platform gives no name get the
// label of an unknown type.
const char* listing_prefix(unsigned char type)
{
    switch (type) {
    case DT_FIFO:
        return "[DT_FIFO] ";
    case DT_CHR:
        return "[ DT_CHR] ";
    case DT_DIR:
        return "[ DT_DIR] ";
    case DT_BLK:
        return "[ DT_BLK] ";
    case DT_REG:
        return "[ DT_REG] ";
    case DT_LNK:
        return "[ DT_LNK] ";
    case DT_SOCK:
        return "[DT_SOCK] ";
    case DT_WHT:
        return "[ DT_WHT] ";
    default:
        return "[DT_UNKN] ";
    }
}

// The current directory's absolute path, however deep it is.
const char* current_directory_path()
{
    for (std::size_t size = 256; size != 0; size *= 2) {
        std::free(current_path);
        current_path = static_cast<char*>(std::malloc(size));
        if (current_path == nullptr)
            break;
        if (getcwd(current_path, size) != nullptr)
            return current_path;
        if (errno != ERANGE)
            break;
    }
    // Removed, say: there is no path to name, only the directory the
    // process is in.
    print_err(" An error while calling getcwd(). Directory:", ".");
}

DIR* open_directory(const char* name, const char* path)
{
    DIR* directory = opendir(name);
    if (directory == nullptr)
        print_err("Can not open directory: ", path);
    return directory;
}

void print_header(const char* path)
{
    write_output("Curren directory - ");
    write_output(path);
    put_output('\n');
}

void print_entry(const dirent& entry)
{
    write_output(listing_prefix(entry.d_type));
    write_output(entry.d_name);
    put_output('\n');
}

void list_entries(DIR* directory, const char* path)
{
    for (;;) {
        // The end of the directory and a failed read both yield no entry;
        // only a failure sets errno.
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr)
            break;
        print_entry(*entry);
    }
    if (errno != 0)
        print_err("Can not read directory: ", path);
}

}  // namespace

int main(int argc, char* argv[])
{
    start_program(argv, usage_text, argc <= 2);

    const char* path = argc == 2 ? argv[1] : current_directory_path();
    if (argc == 1)
        print_header(path);
    // The current directory opens as ".", which reaches it at any depth,
    // where its absolute path may be too long to open.
    DIR* directory = open_directory(argc == 2 ? path : ".", path);
    list_entries(directory, path);

    if (closedir(directory) == -1)
        print_err("Can not close directory: ", path);
    std::free(current_path);
    flush_output();
    return 0;
}

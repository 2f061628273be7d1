// faulty_fs BACKING_DIR MOUNT_POINT [fuse options]
//
// A small FUSE file system for the tests: it serves the files and
// directories of BACKING_DIR, read-only unless a name asks otherwise, with
// the faults of real file systems that no ordinary file shows. Each fault
// is asked for in the served name, as dot-separated words in front of the
// rest:
//
//   size-N        the size field says N bytes, whatever the file holds
//   reads-of-N    no read gives more than N bytes
//   short-at-N    a read that starts before offset N and reaches past it
//                 gives only the bytes before N, as a network file system
//                 may cut a read short anywhere in a file
//   fails-at-N    a read of the byte at offset N, or past it, fails (EIO);
//                 a read that reaches N first gives the bytes before it
//   fails-after-N a directory whose listing fails (EIO) after N entries
//   nonseekable   lseek and positioned reads of the open file fail (ESPIPE),
//                 as on some network file systems
//   writable      the file may be created, opened for writing, emptied or
//                 cut (truncate), written and given a mode (chmod), all
//                 through to the backing file; nonseekable, it is written
//                 where the writes so far have left off
//   writes-of-N   no write takes more than N bytes (with writable): the
//                 writer is told of each short write and goes on from there;
//                 with N 0 every write takes no byte and returns 0, as some
//                 broken drivers and full network shares answer
//   chmod-fails-N each change of the file's mode fails with errno N, writable
//                 or not: file systems that keep no modes refuse it each in
//                 its own words (sftp mounts with EACCES, 13; others with
//                 EOPNOTSUPP, 95, or ENOSYS, 38), and any may fail at it
//                 (EIO, 5)
//   close-fails   each close of the open file fails (EIO), as a network
//                 file system tells there of writes it could not make; the
//                 file is closed all the same
//   inode-N       the inode number says N, whatever the backing file's is,
//                 as files of two file systems may share one
//   slow-N        each read first waits N milliseconds; one whose reader's
//                 program ended (or was killed) while it waited is noted, as
//                 a line with the file's name and the read's offset, in the
//                 file "abandoned-reads" at the top of BACKING_DIR
//   noted         each read is noted, as a line with the file's name, the
//                 read's offset, the id of the thread that made it and the id
//                 of its process, in the file "noted-reads" at the top of
//                 BACKING_DIR
//   remade        a read at an offset other than where the last read of the
//                 open file ended makes the file's text anew, as /proc files
//                 do: it and every read after it give each byte changed (by
//                 one more for each time the text was made anew)
//
// so "size-0.reads-of-7.notes" is the backing file "size-0.reads-of-7.notes"
// whose size says 0 and which comes 7 bytes a read. Every file is read past
// the page cache (direct I/O), as /proc files are, so its reads are never
// cut short at the size the kernel was told.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::string backing_root;

struct faults {
    std::optional<off_t> size;
    std::optional<off_t> reads_of;
    std::optional<off_t> short_at;
    std::optional<off_t> writes_of;
    std::optional<off_t> fails_at;
    std::optional<off_t> fails_after;
    std::optional<off_t> slow;
    std::optional<off_t> inode;
    std::optional<off_t> chmod_fails;
    bool nonseekable = false;
    bool writable = false;
    bool close_fails = false;
    bool noted = false;
    bool remade = false;
};

std::optional<off_t> number_after(std::string_view word, std::string_view prefix)
{
    if (!word.starts_with(prefix) || word.size() == prefix.size())
        return std::nullopt;
    off_t value = 0;
    for (char c : word.substr(prefix.size())) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

faults faults_of(std::string_view path)
{
    std::string_view name = path.substr(path.rfind('/') + 1);
    faults found;
    for (;;) {
        std::size_t dot = name.find('.');
        std::string_view word = name.substr(0, dot);
        if (auto n = number_after(word, "size-"))
            found.size = n;
        else if (auto n = number_after(word, "reads-of-"))
            found.reads_of = n;
        else if (auto n = number_after(word, "short-at-"))
            found.short_at = n;
        else if (auto n = number_after(word, "writes-of-"))
            found.writes_of = n;
        else if (auto n = number_after(word, "fails-at-"))
            found.fails_at = n;
        else if (auto n = number_after(word, "fails-after-"))
            found.fails_after = n;
        else if (auto n = number_after(word, "slow-"))
            found.slow = n;
        else if (auto n = number_after(word, "inode-"))
            found.inode = n;
        else if (auto n = number_after(word, "chmod-fails-"))
            found.chmod_fails = n;
        else if (word == "nonseekable")
            found.nonseekable = true;
        else if (word == "writable")
            found.writable = true;
        else if (word == "close-fails")
            found.close_fails = true;
        else if (word == "noted")
            found.noted = true;
        else if (word == "remade")
            found.remade = true;
        else
            break;
        if (dot == std::string_view::npos)
            break;
        name.remove_prefix(dot + 1);
    }
    return found;
}

std::string backing(const char* path)
{
    return backing_root + path;
}

int get_attributes(const char* path, struct stat* status, fuse_file_info*)
{
    if (lstat(backing(path).c_str(), status) != 0)
        return -errno;
    faults f = faults_of(path);
    if (f.size)
        status->st_size = *f.size;
    if (f.inode)
        status->st_ino = static_cast<ino_t>(*f.inode);
    return 0;
}

// Opened or created, a file is served with the faults its name asks for.
int serve_open_file(const char* path, int fd, fuse_file_info* file)
{
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    file->direct_io = 1;
    file->nonseekable = faults_of(path).nonseekable;
    return 0;
}

int open_file(const char* path, fuse_file_info* file)
{
    int access = file->flags & O_ACCMODE;
    if (access != O_RDONLY && !faults_of(path).writable)
        return -EROFS;
    // The library asks the kernel to pass O_TRUNC on rather than empty the
    // file before the open.
    return serve_open_file(path, open(backing(path).c_str(), file->flags & (O_ACCMODE | O_TRUNC)), file);
}

int create_file(const char* path, mode_t mode, fuse_file_info* file)
{
    if (!faults_of(path).writable)
        return -EROFS;
    int fd = open(backing(path).c_str(), (file->flags & O_ACCMODE) | O_CREAT | O_EXCL, mode);
    return serve_open_file(path, fd, file);
}

int write_file(const char* path, const char* bytes, size_t size, off_t offset, fuse_file_info* file)
{
    faults f = faults_of(path);
    if (!f.writable)
        return -EROFS;
    if (f.writes_of)
        size = std::min<size_t>(size, static_cast<size_t>(*f.writes_of));
    ssize_t written = pwrite(static_cast<int>(file->fh), bytes, size, offset);
    return written < 0 ? -errno : static_cast<int>(written);
}

// A change asked for through an open file goes to its descriptor, as
// ftruncate and fchmod do; one asked for by name goes to the name.
int truncate_file(const char* path, off_t size, fuse_file_info* file)
{
    if (!faults_of(path).writable)
        return -EROFS;
    int done = file != nullptr ? ftruncate(static_cast<int>(file->fh), size)
                               : truncate(backing(path).c_str(), size);
    return done != 0 ? -errno : 0;
}

int change_mode(const char* path, mode_t mode, fuse_file_info* file)
{
    faults f = faults_of(path);
    if (f.chmod_fails)
        return -static_cast<int>(*f.chmod_fails);
    if (!f.writable)
        return -EROFS;
    int done = file != nullptr ? fchmod(static_cast<int>(file->fh), mode)
                               : chmod(backing(path).c_str(), mode);
    return done != 0 ? -errno : 0;
}

// Whether the thread whose read is being served is being ended: when its
// program ends, or is killed, every thread of it is sent SIGKILL, which
// stays pending while the thread waits here for its read.
bool reader_is_ending()
{
    std::ifstream status("/proc/" + std::to_string(fuse_get_context()->pid) + "/status");
    if (!status)
        return true;  // gone already
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (pending & (1ULL << (SIGKILL - 1)))
                return true;
        }
    return false;
}

void note_abandoned_read(const char* path, off_t offset)
{
    std::ofstream notes(backing_root + "/abandoned-reads", std::ios::app);
    notes << (path + 1) << ' ' << offset << '\n';
}

// The process that the thread `thread` belongs to; 0 where it has gone.
pid_t process_of(pid_t thread)
{
    std::ifstream status("/proc/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Tgid:"))
            return static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
    return 0;
}

void note_read(const char* path, off_t offset)
{
    pid_t thread = fuse_get_context()->pid;
    std::ofstream notes(backing_root + "/noted-reads", std::ios::app);
    notes << (path + 1) << ' ' << offset << ' ' << thread << ' ' << process_of(thread) << '\n';
}

// What a remade file's open file has served: where its last read ended,
// and how many times its text was made anew.
struct served_text {
    off_t position = 0;
    unsigned char remakings = 0;
};

std::mutex served_texts_lock;
std::map<uint64_t, served_text> served_texts;  // by the open file's handle

void remake_out_of_order(fuse_file_info* file, char* bytes, ssize_t got, off_t offset)
{
    std::lock_guard<std::mutex> hold(served_texts_lock);
    served_text& text = served_texts[file->fh];
    if (offset != text.position)
        ++text.remakings;
    text.position = offset + got;
    for (ssize_t i = 0; i < got; ++i)
        bytes[i] = static_cast<char>(bytes[i] + text.remakings);
}

int read_file(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    faults f = faults_of(path);
    if (f.slow) {
        usleep(static_cast<useconds_t>(*f.slow * 1000));
        if (reader_is_ending())
            note_abandoned_read(path, offset);
    }
    if (f.reads_of)
        size = std::min<size_t>(size, static_cast<size_t>(*f.reads_of));
    if (f.short_at && offset < *f.short_at)
        size = std::min<size_t>(size, static_cast<size_t>(*f.short_at - offset));
    if (f.fails_at) {
        if (offset >= *f.fails_at)
            return -EIO;
        size = std::min<size_t>(size, static_cast<size_t>(*f.fails_at - offset));
    }
    if (f.noted)
        note_read(path, offset);
    ssize_t got = pread(static_cast<int>(file->fh), buffer, size, offset);
    if (got < 0)
        return -errno;
    if (f.remade)
        remake_out_of_order(file, buffer, got, offset);
    return static_cast<int>(got);
}

// The kernel asks for this at each close() of a descriptor of the open
// file, and close() returns what it answers.
int flush_file(const char* path, fuse_file_info*)
{
    return faults_of(path).close_fails ? -EIO : 0;
}

int release_file(const char*, fuse_file_info* file)
{
    {
        std::lock_guard<std::mutex> hold(served_texts_lock);
        served_texts.erase(file->fh);
    }
    close(static_cast<int>(file->fh));
    return 0;
}

// Entries are handed out with their offsets, so that a listing that fails
// does so after exactly the entries before it.
int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                   fuse_file_info*, fuse_readdir_flags)
{
    off_t fails_after = faults_of(path).fails_after.value_or(LLONG_MAX);
    if (offset >= fails_after)
        return -EIO;
    DIR* directory = opendir(backing(path).c_str());
    if (directory == nullptr)
        return -errno;
    off_t index = 0;
    while (const dirent* entry = readdir(directory)) {
        if (index++ < offset)
            continue;
        if (index > fails_after)
            break;
        struct stat status {};
        status.st_ino = entry->d_ino;
        status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &status, index, fuse_fill_dir_flags{}) != 0)
            break;
    }
    closedir(directory);
    return 0;
}

// An inode number asked for in a name is served as it is, rather than
// replaced by the library's own numbering.
void* start_serving(fuse_conn_info*, fuse_config* config)
{
    config->use_ino = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BACKING_DIR MOUNT_POINT [fuse options]\n", argv[0]);
        return 2;
    }
    char* root = realpath(argv[1], nullptr);
    if (root == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    backing_root = root;
    std::free(root);

    fuse_operations operations{};
    operations.init = start_serving;
    operations.getattr = get_attributes;
    operations.open = open_file;
    operations.create = create_file;
    operations.read = read_file;
    operations.write = write_file;
    operations.truncate = truncate_file;
    operations.chmod = change_mode;
    operations.flush = flush_file;
    operations.release = release_file;
    operations.readdir = read_directory;
    // The mount point and the options, without the backing directory.
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &operations, nullptr);
}

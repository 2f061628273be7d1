// Preloaded into a program under test (LD_PRELOAD) to make one call fail
// where no real fault can be had. FAULT_INJECT=call:n makes the n-th call to
// `call` fail; every other call goes through untouched. A failing chmod or
// fchmod fails with EPERM, or with the errno FAULT_ERRNO=e gives, as file
// systems refuse a mode change each in its own words. A failing close still
// closes, as a close that fails does: the stream or handle is gone either way.
// ENTRY_TYPE=code gives every directory entry read that type code, for the
// codes no file system on hand records. KERNEL_MOVES_OF=n lets no
// copy_file_range or sendfile move more than n bytes, as some file systems
// move less than asked. GROWS_AT_LAST_HOLE=n appends n bytes (no zeros) to
// the file at the first seek for data that finds none left, as a writer might
// while the holes are walked. LOG_SEEKS_FOR_DATA=path appends a line to that
// file at every seek for data (SEEK_DATA), so that a test can see a walk
// over holes that has no holes to find. LOG_OUTPUT_WRITES=path likewise
// logs every write() to standard output, so that a test can tell output
// that leaves in large blocks from output that leaves a piece at a time.
// LOG_READS=path likewise logs every read() that gives bytes, so that a
// test can see a copy made in the kernel alone, without a read of the data.
// SIGNAL_AT_CHMOD=n sends the program signal n as soon as a chmod has
// changed a mode, as a kill from outside may come just then. REFUSE_POLL
// makes every poll fail.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// True when this is the call to fail: the n-th call to `name`.
bool should_fail(const char* name)
{
    static int calls = 0;
    const char* request = std::getenv("FAULT_INJECT");
    if (request == nullptr)
        return false;
    const char* colon = std::strchr(request, ':');
    std::size_t length = colon != nullptr ? static_cast<std::size_t>(colon - request) : std::strlen(request);
    if (std::strlen(name) != length || std::strncmp(request, name, length) != 0)
        return false;
    int nth = colon != nullptr ? std::atoi(colon + 1) : 1;
    return ++calls == nth;
}

// With WRITES_LEAVE_ERRNO set, a stream write that succeeds leaves errno at
// EIO, as the C library may: only a failure's errno means anything.
void leave_errno_after(bool succeeded)
{
    if (succeeded && std::getenv("WRITES_LEAVE_ERRNO") != nullptr)
        errno = EIO;
}

// The entry with its type code replaced when ENTRY_TYPE asks for it.
template <typename Entry>
Entry* with_entry_type(Entry* entry)
{
    const char* code = std::getenv("ENTRY_TYPE");
    if (entry != nullptr && code != nullptr)
        entry->d_type = static_cast<unsigned char>(std::atoi(code));
    return entry;
}

int injected_errno(int usual)
{
    const char* error = std::getenv("FAULT_ERRNO");
    return error != nullptr ? std::atoi(error) : usual;
}

std::size_t kernel_move(std::size_t asked)
{
    static const char* most = std::getenv("KERNEL_MOVES_OF");
    if (most == nullptr)
        return asked;
    std::size_t limit = std::strtoull(most, nullptr, 10);
    return asked < limit ? asked : limit;
}

// Once, through the descriptor's own file, opened anew for appending.
void grow_at_last_hole(int fd, off_t found, int whence)
{
    static bool grown = false;
    const char* request = std::getenv("GROWS_AT_LAST_HOLE");
    if (grown || request == nullptr || whence != SEEK_DATA || found != -1 || errno != ENXIO)
        return;
    grown = true;
    int saved = errno;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int appending = open(path, O_WRONLY | O_APPEND);
    char bytes[4096];
    for (std::size_t at = 0; at < sizeof bytes; ++at)
        bytes[at] = static_cast<char>('a' + at % 26);
    for (long left = std::atol(request); appending != -1 && left > 0;) {
        ssize_t written = write(appending, bytes, std::min<std::size_t>(left, sizeof bytes));
        if (written <= 0)
            break;
        left -= written;
    }
    if (appending != -1)
        close(appending);
    errno = saved;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Appends the line to the file `log` names, when it names one. The line is
// written by the C library's own write, which logs nothing of its own.
void log_line(const char* log, const char* line)
{
    if (log == nullptr)
        return;
    int saved = errno;
    static auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd != -1) {
        ssize_t written = real_write(fd, line, std::strlen(line));
        static_cast<void>(written);
        close(fd);
    }
    errno = saved;
}

void log_seek_for_data(int whence)
{
    static const char* log = std::getenv("LOG_SEEKS_FOR_DATA");
    if (whence == SEEK_DATA)
        log_line(log, "SEEK_DATA\n");
}

}  // namespace

extern "C" {

int fclose(FILE* stream)
{
    static auto real = next<int (*)(FILE*)>("fclose");
    bool fails = should_fail("fclose");
    int result = real(stream);
    if (!fails)
        return result;
    errno = EIO;
    return EOF;
}

int close(int fd)
{
    static auto real = next<int (*)(int)>("close");
    bool fails = should_fail("close");
    int result = real(fd);
    if (!fails)
        return result;
    errno = EIO;
    return -1;
}

int chmod(const char* path, mode_t mode)
{
    static auto real = next<int (*)(const char*, mode_t)>("chmod");
    if (should_fail("chmod")) {
        errno = injected_errno(EPERM);
        return -1;
    }
    int result = real(path, mode);
    if (const char* signal = std::getenv("SIGNAL_AT_CHMOD"); signal != nullptr && result == 0)
        kill(getpid(), std::atoi(signal));
    return result;
}

int fchmod(int fd, mode_t mode)
{
    static auto real = next<int (*)(int, mode_t)>("fchmod");
    if (!should_fail("fchmod"))
        return real(fd, mode);
    errno = injected_errno(EPERM);
    return -1;
}

int closedir(DIR* dir)
{
    static auto real = next<int (*)(DIR*)>("closedir");
    bool fails = should_fail("closedir");
    int result = real(dir);
    if (!fails)
        return result;
    errno = EIO;
    return -1;
}

char* getcwd(char* buffer, size_t size)
{
    static auto real = next<char* (*)(char*, size_t)>("getcwd");
    if (!should_fail("getcwd"))
        return real(buffer, size);
    errno = EACCES;
    return nullptr;
}

// Built, like the programs, with 64-bit file offsets, under which the C
// library's headers give readdir, sendfile and lseek the symbols of their
// 64-bit forms on every processor: these are the calls the programs make.
struct dirent* readdir(DIR* dir)
{
    static auto real = next<struct dirent* (*)(DIR*)>("readdir64");
    if (!should_fail("readdir"))
        return with_entry_type(real(dir));
    errno = EIO;
    return nullptr;
}

int fputs(const char* text, FILE* stream)
{
    static auto real = next<int (*)(const char*, FILE*)>("fputs");
    int result = real(text, stream);
    leave_errno_after(result != EOF);
    return result;
}

int putc(int byte, FILE* stream)
{
    static auto real = next<int (*)(int, FILE*)>("putc");
    int result = real(byte, stream);
    leave_errno_after(result != EOF);
    return result;
}

size_t fwrite(const void* bytes, size_t size, size_t count, FILE* stream)
{
    static auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    size_t written = real(bytes, size, count, stream);
    leave_errno_after(written == count);
    return written;
}

// With REFUSE_POLL set every poll fails, as under a seccomp profile that
// refuses it, where the kernel takes no such profile from the tests
// (poll_refused.cpp).
int poll(struct pollfd* watched, nfds_t count, int timeout)
{
    static auto real = next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    if (std::getenv("REFUSE_POLL") == nullptr)
        return real(watched, count, timeout);
    errno = EPERM;
    return -1;
}

// A thread the system will not start (too many already, say).
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument)
{
    static auto real = next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
        "pthread_create");
    if (!should_fail("pthread_create"))
        return real(thread, attributes, start, argument);
    return EAGAIN;
}

ssize_t copy_file_range(int from, off64_t* from_offset, int to, off64_t* to_offset, size_t count,
                        unsigned flags)
{
    static auto real = next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
    return real(from, from_offset, to, to_offset, kernel_move(count), flags);
}

ssize_t sendfile(int to, int from, off_t* offset, size_t count)
{
    static auto real = next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile64");
    return real(to, from, offset, kernel_move(count));
}

ssize_t write(int fd, const void* bytes, size_t count)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    static const char* log = std::getenv("LOG_OUTPUT_WRITES");
    if (fd == STDOUT_FILENO)
        log_line(log, "write\n");
    return real(fd, bytes, count);
}

ssize_t read(int fd, void* bytes, size_t count)
{
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    static const char* log = std::getenv("LOG_READS");
    ssize_t got = real(fd, bytes, count);
    if (got > 0)
        log_line(log, "read\n");
    return got;
}

off_t lseek(int fd, off_t offset, int whence)
{
    static auto real = next<off_t (*)(int, off_t, int)>("lseek64");
    log_seek_for_data(whence);
    off_t result = real(fd, offset, whence);
    grow_at_last_hole(fd, result, whence);
    return result;
}

}  // extern "C"

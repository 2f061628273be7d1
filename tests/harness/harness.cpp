#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace harness {

namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Bytes as a C string literal would show them, so that control bytes and
// 0xFF are visible in a failure message.
std::string printable(std::string_view bytes)
{
    std::string shown;
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '"') {
            shown.push_back('\\');
            shown.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7f)
            shown += static_cast<char>(c);
        else if (c == '\n')
            shown += "\\n";
        else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown;
}

int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

milliseconds left_until(clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
    return left.count() > 0 ? left : milliseconds{0};
}

std::vector<std::string> child_environment(const run_options& options)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    bool preloads = false;
    for (const auto& extra : options.env) {
        env.push_back(extra);
        preloads = preloads || extra.starts_with("LD_PRELOAD=");
    }
    // The sanitizer runtime insists on being loaded first; a preloaded fault
    // library comes before it, which is harmless.
    if (preloads)
        env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (auto& w : words)
        pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return pointers;
}

// What a forked child executes: every string and pointer is made before the
// fork, so that the child allocates nothing. The test process has threads
// of its own (pipe feeders, FIFO writers), and one of them may hold the
// allocator's lock at the moment of the fork.
struct prepared_exec {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<char*> argv_pointers;
    std::vector<char*> env_pointers;
};

prepared_exec prepare_exec(const std::string& program, const run_options& options);

// In a forked child: takes the user's id and its group of the same number,
// with no supplementary groups. The call the kernel refused, with errno
// set (a user namespace that maps no such id, or one that may not drop its
// groups), or nullptr.
const char* become_user(uid_t uid)
{
    gid_t gid = uid == getuid() ? getgid() : uid;
    if (setgroups(0, nullptr) != 0 && geteuid() == 0)
        return "setgroups";
    if (getegid() != gid && setgid(gid) != 0)
        return "setgid";
    if (geteuid() != uid && setuid(uid) != 0)
        return "setuid";
    return nullptr;
}

// In the forked child: directory, umask, user, limits and signal
// dispositions, then the program itself. Only thin wrappers of system calls
// from here on (chdir, umask, setgroups, setgid, setuid, setrlimit, signal,
// execve, _exit): nothing that allocates or waits for a lock.
[[noreturn]] void become_program(const std::string& program, const run_options& options,
                                 const prepared_exec& exec)
{
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    umask(options.umask);
    if (options.as_user && become_user(*options.as_user) != nullptr)
        _exit(126);
    if (options.file_size_limit) {
        rlim_t bytes = static_cast<rlim_t>(*options.file_size_limit);
        rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
        // The write past the limit is to fail, not to kill the program.
        signal(SIGXFSZ, SIG_IGN);
    }
    // As a shell starts a program: an interrupt typed at its terminal ends
    // it even when the suite itself was started with interrupts ignored.
    signal(SIGPIPE, options.sigpipe_ignored ? SIG_IGN : SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (options.input_nonblocking)
        fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    if (options.output_nonblocking)
        fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    execve(program.c_str(), exec.argv_pointers.data(), exec.env_pointers.data());
    _exit(127);
}

std::vector<std::string> child_argv(const std::string& program, const run_options& options)
{
    std::vector<std::string> argv{options.argv0.value_or(program)};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    return argv;
}

prepared_exec prepare_exec(const std::string& program, const run_options& options)
{
    prepared_exec exec{child_argv(program, options), child_environment(options), {}, {}};
    exec.argv_pointers = pointers_to(exec.argv);
    exec.env_pointers = pointers_to(exec.env);
    return exec;
}

int output_mode(const run_options& options)
{
    return options.output_appended ? O_APPEND : O_TRUNC;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void close_if_open(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

struct child_pipes {
    int in = -1;   // parent's write end of standard input
    int out = -1;  // parent's read end of standard output
    int err = -1;  // parent's read end of standard error
};

// Feeds standard input and drains standard output and error until both
// outputs are closed or the deadline passes. False on time-out.
bool pump(child_pipes& pipes, std::string_view input, run_result& result,
          clock::time_point deadline)
{
    std::size_t written = 0;
    if (pipes.in >= 0 && input.empty())
        close_if_open(pipes.in);
    char buffer[65536];
    while (pipes.out >= 0 || pipes.err >= 0) {
        pollfd fds[3];
        int count = 0;
        auto watch = [&](int fd, short events) {
            if (fd >= 0)
                fds[count++] = pollfd{fd, events, 0};
        };
        watch(pipes.out, POLLIN);
        watch(pipes.err, POLLIN);
        watch(pipes.in, POLLOUT);
        int ready = poll(fds, count, static_cast<int>(left_until(deadline).count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == pipes.in) {
                ssize_t n = write(pipes.in, input.data() + written, input.size() - written);
                if (n > 0)
                    written += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN)
                    written = input.size();  // the program closed its end
                if (written == input.size())
                    close_if_open(pipes.in);
                continue;
            }
            int& fd = fds[i].fd == pipes.out ? pipes.out : pipes.err;
            std::string& sink = fds[i].fd == pipes.out ? result.out : result.err;
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                sink.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EAGAIN)
                close_if_open(fd);
        }
    }
    return true;
}

milliseconds time_of(const timeval& time)
{
    return milliseconds{time.tv_sec * 1000 + time.tv_usec / 1000};
}

int wait_until(pid_t pid, clock::time_point deadline, run_result& result)
{
    for (;;) {
        int status = 0;
        struct rusage usage {};
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            result.peak_rss_kib = usage.ru_maxrss;
            result.cpu_time = time_of(usage.ru_utime) + time_of(usage.ru_stime);
            return decode_status(status);
        }
        if (done < 0)
            return -1;
        if (clock::now() >= deadline)
            return -2;
        usleep(1000);
    }
}

// False when the reader went away first.
bool write_all(int fd, std::string_view left)
{
    while (!left.empty()) {
        ssize_t n = write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int remove_entry(const char* path, const struct stat*, int, FTW*)
{
    return remove(path);
}

}  // namespace

milliseconds processor_time_of_a_waiting_run()
{
#ifdef RUNS_UNDER_EMULATION
    return milliseconds{400};
#else
    return milliseconds{100};
#endif
}

int threads_of_the_emulator()
{
#ifdef RUNS_UNDER_EMULATION
    return 1;
#else
    return 0;
#endif
}

int processors_it_may_run_on()
{
    return static_cast<int>(first_processors(CPU_SETSIZE).size());
}

std::vector<int> first_processors(std::size_t count)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        fail("sched_getaffinity");
    std::vector<int> processors;
    for (int processor = 0; processor < CPU_SETSIZE && processors.size() < count; ++processor)
        if (CPU_ISSET(processor, &allowed))
            processors.push_back(processor);
    return processors;
}

std::string program(std::string_view name)
{
    return std::string(PROGRAM_DIR) + "/" + std::string(name);
}

std::string fault_library()
{
    // Preloaded from a copy: LD_PRELOAD splits its value at blanks, which a
    // build folder's path may hold, and a program run as another user must
    // reach the library, which a build folder below a private one is not.
    static const temp_dir dir;
    static const std::string copy = [] {
        std::string path = dir / "fault_inject.so";
        write_file(path, read_file(FAULT_LIBRARY), 0755);
        return path;
    }();
    return copy;
}

std::vector<std::string> fail_call(std::string_view call, int nth)
{
    return {"LD_PRELOAD=" + fault_library(),
            "FAULT_INJECT=" + std::string(call) + ":" + std::to_string(nth)};
}

std::vector<std::string> entry_type(unsigned code)
{
    return {"LD_PRELOAD=" + fault_library(), "ENTRY_TYPE=" + std::to_string(code)};
}

run_result run(const std::string& program, const run_options& options)
{
    auto exec = prepare_exec(program, options);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    bool output_piped = options.output_path.empty() && !options.output_closed;
    if ((options.input && pipe2(in, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0 ||
        (output_piped && pipe2(out, O_CLOEXEC) != 0))
        fail("pipe");
    if (options.output_reader_gone)
        close_if_open(out[0]);
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        int stdin_fd = -1;
        if (options.input)
            stdin_fd = in[0];
        else if (!options.input_path.empty())
            stdin_fd = open(options.input_path.c_str(), O_RDONLY | O_CLOEXEC);
        int stdout_fd = output_piped ? out[1]
                        : options.output_closed
                            ? -1
                            : open(options.output_path.c_str(),
                                   O_WRONLY | O_CREAT | output_mode(options) | O_CLOEXEC, 0644);
        if ((stdout_fd < 0 && !options.output_closed) ||
            (stdin_fd < 0 && (options.input || !options.input_path.empty())))
            _exit(126);
        // Lifted out of the way first, so that no dup2 below clobbers
        // another; the lifted copies close themselves at exec.
        int lifted_in = stdin_fd >= 0 ? fcntl(stdin_fd, F_DUPFD_CLOEXEC, 10) : -1;
        int lifted_out = stdout_fd >= 0 ? fcntl(stdout_fd, F_DUPFD_CLOEXEC, 10) : -1;
        int lifted_err = fcntl(err[1], F_DUPFD_CLOEXEC, 10);
        if (lifted_in >= 0)
            dup2(lifted_in, 0);
        else
            close(0);
        if (lifted_out >= 0)
            dup2(lifted_out, 1);
        else
            close(1);
        dup2(lifted_err, 2);
        become_program(program, options, exec);
    }
    close_if_open(in[0]);
    close_if_open(out[1]);
    close_if_open(err[1]);
    child_pipes pipes{in[1], out[0], err[0]};
    for (int fd : {pipes.in, pipes.out, pipes.err})
        if (fd >= 0)
            set_nonblocking(fd);
    // The program may close its standard input early; that is no reason
    // for the test process to die.
    signal(SIGPIPE, SIG_IGN);

    run_result result;
    auto deadline = clock::now() + options.timeout;
    if (options.output_nonblocking)
        std::this_thread::sleep_for(milliseconds{200});
    bool finished = pump(pipes, options.input ? *options.input : std::string_view{}, result,
                         deadline);
    int status = finished ? wait_until(pid, deadline, result) : -2;
    if (status == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        result.timed_out = true;
    } else {
        result.status = status;
    }
    close_if_open(pipes.in);
    close_if_open(pipes.out);
    close_if_open(pipes.err);
    return result;
}

const std::vector<lost_output> lost_outputs = {
    {"full_disk", [](run_options& o) { o.output_path = "/dev/full"; }},
    {"closed", [](run_options& o) { o.output_closed = true; }},
    {"reader_gone",
     [](run_options& o) {
         o.output_reader_gone = true;
         o.sigpipe_ignored = true;
     }},
};

void PrintTo(const lost_output& way, std::ostream* os)
{
    *os << way.name;
}

std::vector<named_run> run_under_both_names(const std::string& program, run_options options)
{
    std::string name = program.substr(program.rfind('/') + 1);
    std::vector<named_run> runs;
    for (std::string argv0 : {"./" + name, "/usr/local/bin/" + name}) {
        options.argv0 = argv0;
        runs.push_back({argv0, run(program, options)});
    }
    return runs;
}

void PrintTo(const arguments_case& c, std::ostream* os)
{
    *os << c.name;
}

std::string name_of(file_kind kind)
{
    return kind == file_kind::regular_file ? "regular_file" : "pipe";
}

void PrintTo(file_kind kind, std::ostream* os)
{
    *os << name_of(kind);
}

std::string error_line(std::string_view argv0, std::string_view message,
                       std::optional<std::string_view> subject)
{
    std::string line = "Module  " + std::string(argv0) + ": Error. " + std::string(message);
    if (subject)
        line += ": " + std::string(*subject);
    return line + "\nPress any key...";
}

namespace {

// In a forked child whose standard descriptors are all taken, so that the
// file opens above them.
void redirect(const std::string& path, int flags, int standard_fd)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, standard_fd) < 0)
        _exit(126);
}

}  // namespace

pty_run::pty_run(const std::string& program, const run_options& options)
{
    auto exec = prepare_exec(program, options);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0)
        fail("forkpty");
    if (pid_ == 0) {
        if (!options.input_path.empty())
            redirect(options.input_path, O_RDONLY, STDIN_FILENO);
        if (!options.output_path.empty())
            redirect(options.output_path, O_WRONLY | O_CREAT | output_mode(options), STDOUT_FILENO);
        become_program(program, options, exec);
    }
    set_nonblocking(master_);
}

pty_run::~pty_run()
{
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_if_open(master_);
}

bool pty_run::read_some(milliseconds timeout)
{
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0)
        return false;  // EIO: the program's side of the terminal is closed
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool pty_run::read_until(std::string_view text, milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    while (screen_.find(text) == std::string::npos) {
        auto left = left_until(deadline);
        if (left.count() == 0)
            return false;
        if (!read_some(left) && status_ < 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = decode_status(status);
                while (read_some(milliseconds{0})) {
                }
                return screen_.find(text) != std::string::npos;
            }
            usleep(1000);
        }
    }
    return true;
}

testing::AssertionResult pty_run::wait_for(std::string_view text, milliseconds timeout)
{
    if (read_until(text, timeout))
        return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure();
    failure << "the screen never showed \"" << printable(text) << "\" in " << timeout.count() << " ms";
    if (status_ >= 0)
        failure << " (the program ended with status " << status_ << ")";
    failure << "; it shows, line by line:";
    std::string shown = screen_text();
    for (std::size_t start = 0; start < shown.size();) {
        std::size_t end = std::min(shown.find('\n', start), shown.size());
        failure << "\n  \"" << printable(std::string_view(shown).substr(start, end - start)) << "\"";
        start = end + 1;
    }
    return failure;
}

bool pty_run::waits_quietly(milliseconds period)
{
    std::size_t before = screen_.size();
    auto deadline = clock::now() + period;
    while (left_until(deadline).count() > 0)
        if (!read_some(left_until(deadline)))
            usleep(1000);
    if (status_ >= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = decode_status(status);
        return false;
    }
    return screen_.size() == before;
}

void pty_run::send(std::string_view keys)
{
    while (!keys.empty()) {
        ssize_t n = write(master_, keys.data(), keys.size());
        if (n < 0 && errno == EAGAIN) {
            usleep(1000);
            continue;
        }
        if (n < 0)
            fail("write to terminal");
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
}

int pty_run::wait_exit(milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    while (status_ < 0) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = decode_status(status);
            break;
        }
        if (left_until(deadline).count() == 0)
            return -1;
        read_some(milliseconds{10});
    }
    while (read_some(milliseconds{0})) {
    }
    return status_;
}

std::string pty_run::screen_text() const
{
    std::string text;
    for (std::size_t i = 0; i < screen_.size(); ++i)
        if (!(screen_[i] == '\r' && i + 1 < screen_.size() && screen_[i + 1] == '\n'))
            text += screen_[i];
    return text;
}

fed_pipe::fed_pipe(std::string bytes, std::size_t times)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe");
    // Lifted above the standard descriptors, which a program's own may
    // replace, and left open across exec; the write end is not.
    read_end_ = fcntl(ends[0], F_DUPFD, 10);
    close(ends[0]);
    if (read_end_ < 0)
        fail("fcntl");
    path_ = "/dev/fd/" + std::to_string(read_end_);
    // A program that stops reading early must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    writer_ = std::thread([fd = ends[1], bytes = std::move(bytes), times] {
        for (std::size_t i = 0; i < times && write_all(fd, bytes); ++i) {
        }
        close(fd);
    });
}

fed_pipe::~fed_pipe()
{
    close(read_end_);
    writer_.join();
}

held_pipe::held_pipe(bool named_on_command_lines)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe");
    read_ = ends[0];
    write_ = ends[1];
    // The program opens the path anew, as a description of its own, which
    // blocks where the test's end does not.
    if (named_on_command_lines && fcntl(read_, F_SETFD, 0) != 0)
        fail("fcntl");
    set_nonblocking(read_);
    // A program that ends before it reads must not kill the test.
    signal(SIGPIPE, SIG_IGN);
}

held_pipe::~held_pipe()
{
    close_if_open(read_);
    close_if_open(write_);
}

std::string held_pipe::read_end() const
{
    return "/dev/fd/" + std::to_string(read_);
}

std::string held_pipe::write_end() const
{
    return "/dev/fd/" + std::to_string(write_);
}

void held_pipe::send(std::string_view keys)
{
    if (!write_all(write_, keys))
        fail("write to pipe");
}

void held_pipe::end_input()
{
    close_if_open(write_);
}

bool held_pipe::wait_for(std::string_view text, milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    while (arrived().find(text) == std::string::npos) {
        pollfd ready{read_, POLLIN, 0};
        int left = static_cast<int>(left_until(deadline).count());
        // Out of time, or out of writers (a hang-up with nothing to read).
        if (left == 0 || (poll(&ready, 1, left) > 0 && (ready.revents & POLLIN) == 0))
            return false;
    }
    return true;
}

const std::string& held_pipe::arrived()
{
    char buffer[65536];
    ssize_t n;
    while ((n = read(read_, buffer, sizeof buffer)) > 0)
        arrived_.append(buffer, static_cast<std::size_t>(n));
    return arrived_;
}

namespace {

void make_fifo_unless_there(const std::string& path)
{
    if (!exists(path) && mkfifo(path.c_str(), 0644) != 0)
        fail("mkfifo " + path);
}

constexpr milliseconds poll_period{10};

}  // namespace

fifo_writer::fifo_writer(std::string path, std::string bytes, std::size_t times, bool hold_open)
    : path_(std::move(path))
{
    make_fifo_unless_there(path_);
    // A program that stops reading early must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this, bytes = std::move(bytes), times, hold_open] {
        // Without O_NONBLOCK the open would wait for a reader that may
        // never come; with it, it fails (ENXIO) until one is there.
        int fd = -1;
        while (!stopping_ && fd < 0) {
            fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno != ENXIO && errno != EINTR)
                return;
            if (fd < 0)
                usleep(1000);
        }
        if (fd < 0)
            return;
        bool broken = false;
        for (std::size_t i = 0; i < times && !broken; ++i) {
            std::string_view left = bytes;
            while (!left.empty() && !broken) {
                ssize_t n = write(fd, left.data(), left.size());
                if (n > 0) {
                    left.remove_prefix(static_cast<std::size_t>(n));
                } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    pollfd room{fd, POLLOUT, 0};
                    poll(&room, 1, static_cast<int>(poll_period.count()));
                    broken = stopping_;
                } else {
                    broken = true;  // the reader has gone
                }
            }
        }
        wrote_all_ = !broken;
        while (hold_open && !stopping_)
            usleep(1000);
        close(fd);
    });
}

bool fifo_writer::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    return wrote_all_;
}

fifo_writer::~fifo_writer()
{
    stop();
}

fifo_reader::fifo_reader(std::string path) : path_(std::move(path))
{
    make_fifo_unless_there(path_);
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        fail("open " + path_);
    thread_ = std::thread([this] {
        // A FIFO's reader sees no hang-up before a writer has come and gone,
        // so the wait for data or for the end can start before the writer.
        char buffer[65536];
        while (!stopping_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(poll_period.count())) <= 0)
                continue;
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0)
                bytes_.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
        done_ = true;
    });
}

std::string fifo_reader::received(milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    while (!done_ && clock::now() < deadline)
        usleep(1000);
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    return bytes_;
}

fifo_reader::~fifo_reader()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    close(fd_);
}

bool running_as_root()
{
    return geteuid() == 0;
}

uid_t unprivileged_uid()
{
    return running_as_root() ? 65534 : getuid();
}

uid_t other_uid()
{
    return 65533;
}

namespace {

// The call a child was refused (nullptr when none was) and its errno; the
// name is one of become_user's, the same in the child and the parent.
struct refusal_report {
    const char* call;
    int error;
};

// What a forked child that tries to take the unprivileged user's ids is
// told, "setuid: Invalid argument" say: "" when it could.
std::string why_the_unprivileged_user_is_refused()
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        fail("pipe");
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // The call's name and errno, told as they are: the message is made
        // by the parent, since a child of a process with threads may
        // allocate nothing.
        refusal_report refusal{become_user(unprivileged_uid()), errno};
        (void)!write(report[1], &refusal, sizeof refusal);
        _exit(0);
    }
    close(report[1]);
    refusal_report refusal{};
    ssize_t n = read(report[0], &refusal, sizeof refusal);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    if (n != sizeof refusal)
        return "the child that tried ended without an answer";
    if (refusal.call == nullptr)
        return "";
    return std::string(refusal.call) + ": " + std::strerror(refusal.error);
}

}  // namespace

std::string unprivileged_user_unavailable()
{
    static const std::string reason = [] {
        std::string refused = why_the_unprivileged_user_is_refused();
        if (refused.empty())
            return refused;
        return "the suite cannot run a program as a user without privileges here: taking the ids " +
               std::to_string(unprivileged_uid()) + " fails (" + refused + ")";
    }();
    return reason;
}

std::string other_user_unavailable()
{
    static const std::string reason = [] {
        temp_dir dir;
        std::string file = dir / "probe";
        write_file(file, "");
        if (chown(file.c_str(), other_uid(), other_uid()) == 0)
            return std::string();
        return "needs a file owned by another user, which the suite cannot make here: chown to " +
               std::to_string(other_uid()) + " fails (" + std::strerror(errno) + ")";
    }();
    return reason;
}

namespace {

// Every temporary directory is named after the test process that made it,
// "/tmp/fileutils-test-<pid>-XXXXXX" (or below /dev/shm), so that a later
// run can tell which ones a killed process left: the mount of the tests'
// file system in it dead, the rest never removed.
const std::string temp_prefix = "fileutils-test-";
const char* const temp_bases[] = {"/tmp", "/dev/shm"};

std::optional<pid_t> owner_of(std::string_view name)
{
    if (!name.starts_with(temp_prefix))
        return std::nullopt;
    name.remove_prefix(temp_prefix.size());
    std::size_t dash = name.find('-');
    if (dash == 0 || dash > 9 || dash == std::string_view::npos)
        return std::nullopt;
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Takes a mount of the tests' file system off `path`, if one is there, even
// a dead one whose server was killed with its test ("Transport endpoint is
// not connected"). Only root may unmount at will; others ask fusermount3.
void unmount_if_mounted(const std::string& path, const std::string& parent)
{
    struct stat st {}, parent_st {};
    if (lstat(parent.c_str(), &parent_st) != 0)
        return;
    bool mounted = lstat(path.c_str(), &st) != 0 ? errno == ENOTCONN : st.st_dev != parent_st.st_dev;
    if (!mounted)
        return;
    if (geteuid() == 0) {
        umount2(path.c_str(), MNT_DETACH);
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execlp("fusermount3", "fusermount3", "-u", "-z", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0)
        waitpid(pid, nullptr, 0);
}

void remove_tree(const std::string& path)
{
    // Files a test left unreadable or unwritable must still go.
    auto make_removable = [](const char* entry, const struct stat* st, int type, FTW*) {
        if (type == FTW_D || type == FTW_DNR)
            chmod(entry, (st->st_mode & 07777) | 0700);
        return 0;
    };
    nftw(path.c_str(), make_removable, 16, FTW_PHYS);
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A directory this user's test processes make: their own, or, as root, one
// they gave the unprivileged user for a case run as that user.
bool made_by_this_user(const struct stat& st)
{
    return st.st_uid == geteuid() || (running_as_root() && st.st_uid == unprivileged_uid());
}

// What test processes that no longer run left behind, of this user's: their
// mounts taken off, their directories removed. A process still running,
// even one of another run beside this one, keeps its own.
void remove_what_killed_runs_left()
{
    std::vector<std::string> left;
    for (const char* base : temp_bases) {
        DIR* folder = opendir(base);
        if (folder == nullptr)
            continue;
        while (dirent* entry = readdir(folder)) {
            auto owner = owner_of(entry->d_name);
            struct stat st {};
            std::string path = std::string(base) + "/" + entry->d_name;
            if (owner && kill(*owner, 0) != 0 && errno == ESRCH && lstat(path.c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode) && made_by_this_user(st))
                left.push_back(path);
        }
        closedir(folder);
    }
    for (const auto& path : left) {
        unmount_if_mounted(path + "/served", path);
        remove_tree(path);
    }
}

}  // namespace

temp_dir::temp_dir(const std::string& base)
{
    static const bool swept = (remove_what_killed_runs_left(), true);
    (void)swept;
    std::string pattern = base + "/" + temp_prefix + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path_ = pattern;
    // Anyone may enter it, so an unprivileged user can reach what is in it.
    chmod(path_.c_str(), 0755);
}

temp_dir::~temp_dir()
{
    remove_tree(path_);
}

std::string temp_dir::operator/(std::string_view name) const
{
    return path_ + "/" + std::string(name);
}

namespace {

dev_t device_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

}  // namespace

bool faulty_fs_built()
{
    return std::string_view{FAULTY_FS} != "";
}

namespace {

// Starts the file system's server, serving `backing` at `mount_point`, its
// errors into `errors` (or inherited, when empty), and waits until the
// mount is there. On failure, the server ended or killed: what went wrong,
// with the server's own first line of errors, which name no folder of this
// process, so that every case refused for one reason tells it alike.
std::optional<std::string> serve(const std::string& backing, const std::string& mount_point,
                                 const std::string& errors, pid_t& server)
{
    // Only root may let other users in without a line in /etc/fuse.conf.
    std::vector<std::string> argv{FAULTY_FS, backing, mount_point, "-f", "-s"};
    if (running_as_root())
        argv.insert(argv.end(), {"-o", "allow_other"});
    auto pointers = pointers_to(argv);
    server = fork();
    if (server < 0)
        fail("fork");
    if (server == 0) {
        // A test killed at its time-out takes its server with it, which
        // unmounts as it ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (!errors.empty())
            redirect(errors, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    std::string parent = mount_point.substr(0, mount_point.rfind('/'));
    auto deadline = clock::now() + milliseconds{10000};
    while (device_of(mount_point) == device_of(parent)) {
        int status = 0;
        if (waitpid(server, &status, WNOHANG) == server) {
            server = -1;
            std::string said = errors.empty() ? "" : read_file(errors);
            said = said.substr(0, said.find('\n'));
            return "faulty_fs could not mount" +
                   (said.empty() ? std::string(" (FUSE needs /dev/fuse and fusermount3)") : ": " + said);
        }
        if (clock::now() >= deadline) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
            server = -1;
            return "faulty_fs did not mount in time";
        }
        usleep(1000);
    }
    return std::nullopt;
}

// Mounts the file system once, on nothing, and takes it off again: where
// the device opens but the kernel lets no mount be made (a user namespace
// that owns no mount namespace, a container that forbids it), the server
// says why.
std::string why_nothing_mounts()
{
    temp_dir probe;
    std::string backing = probe / "backing", mount_point = probe / "served";
    if (mkdir(backing.c_str(), 0755) != 0 || mkdir(mount_point.c_str(), 0755) != 0)
        fail("mkdir " + mount_point);
    pid_t server = -1;
    auto refused = serve(backing, mount_point, probe / "errors", server);
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        umount2(mount_point.c_str(), MNT_DETACH);
    }
    return refused.value_or("");
}

}  // namespace

std::string faulty_fs_unavailable()
{
    if (!faulty_fs_built())
#ifdef RUNS_UNDER_EMULATION
        return "the tests' FUSE file system is not built for another processor";
#else
        return "the tests' FUSE file system is not built (apt-get install libfuse3-dev fuse3 "
               "pkg-config, then configure again)";
#endif
    static const std::string reason = [] {
        // The FUSE library opens the device itself, as this user, before it
        // mounts: where the device is root's alone, or missing, nothing
        // mounts.
        int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return std::string("FUSE cannot be used by this user here: /dev/fuse: ") +
                   std::strerror(errno);
        close(fd);
        std::string refused = why_nothing_mounts();
        return refused.empty() ? refused : "FUSE cannot be used by this user here: " + refused;
    }();
    return reason;
}

faulty_mount::faulty_mount()
{
    std::string backing_dir = root_ / "backing", mount_point = root_ / "served";
    if (mkdir(backing_dir.c_str(), 0755) != 0 || mkdir(mount_point.c_str(), 0755) != 0)
        fail("mkdir " + mount_point);
    if (auto refused = serve(backing_dir, mount_point, "", server_))
        throw std::runtime_error(*refused + " (at " + mount_point + ")");
}

faulty_mount::~faulty_mount()
{
    // The server unmounts as it ends; a detached unmount is the safety net
    // for a server that could not.
    if (server_ > 0) {
        kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
    }
    umount2((root_ / "served").c_str(), MNT_DETACH);
}

std::string faulty_mount::backing(std::string_view name) const
{
    return root_ / "backing/" + std::string(name);
}

std::string faulty_mount::served(std::string_view name) const
{
    return root_ / "served/" + std::string(name);
}

std::string faulty_mount::name_with_inode_of(const std::string& path, std::string_view rest,
                                             std::string_view bytes) const
{
    struct stat other {};
    if (stat(path.c_str(), &other) != 0)
        fail("stat " + path);
    std::string name = "inode-" + std::to_string(other.st_ino) + "." + std::string(rest);
    write_file(backing(name), bytes);
    struct stat twin {};
    if (stat(served(name).c_str(), &twin) != 0)
        fail("stat " + served(name));
    if (twin.st_ino != other.st_ino || twin.st_dev == other.st_dev)
        throw std::runtime_error(served(name) + " does not share the inode number of " + path +
                                 " on another device");
    return name;
}

void give_to_unprivileged(const std::string& path)
{
    if (running_as_root() && lchown(path.c_str(), unprivileged_uid(), unprivileged_uid()) != 0)
        fail("chown " + path);
}

std::string reachable_copy(const std::string& program, const temp_dir& dir)
{
    std::string copy = dir / program.substr(program.rfind('/') + 1);
    write_file(copy, read_file(program), 0755);
    return copy;
}

void write_file(const std::string& path, std::string_view bytes, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("create " + path);
    if (!write_all(fd, bytes))
        fail("write " + path);
    close(fd);
    if (chmod(path.c_str(), mode) != 0)
        fail("chmod " + path);
}

void write_sparse(const std::string& path, off_t size, const std::vector<sparse_piece>& pieces)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("create " + path);
    for (const auto& [offset, bytes] : pieces)
        if (pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
            fail("pwrite " + path);
    if (ftruncate(fd, size) != 0 || close(fd) != 0)
        fail("ftruncate " + path);
}

std::vector<sparse_piece> seeded_pieces(const std::vector<std::pair<off_t, std::size_t>>& ranges, bool zeros)
{
    std::vector<sparse_piece> pieces;
    unsigned seed = 20;
    for (auto [offset, length] : ranges)
        pieces.emplace_back(offset, zeros ? std::string(length, '\0') : random_bytes(length, seed++));
    return pieces;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("open " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        fail("stat " + path);
    return st.st_mode & 07777;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

testing::AssertionResult comes_to_hold(const std::string& path, std::string_view bytes, milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    for (;;) {
        bool made = exists(path);
        std::string held = made ? read_file(path) : "";
        if (made && held == bytes)
            return testing::AssertionSuccess();
        if (clock::now() >= deadline) {
            if (!made)
                return testing::AssertionFailure() << path << " was never made";
            return same_bytes(path.c_str(), "the bytes awaited", held, bytes)
                   << "\n  after " << timeout.count() << " ms";
        }
        std::this_thread::sleep_for(milliseconds{10});
    }
}

namespace {

std::string window_at(std::string_view bytes, std::size_t offset)
{
    constexpr std::size_t before = 16, after = 32;
    std::size_t start = offset > before ? offset - before : 0;
    if (start >= bytes.size())
        return "(ended)";
    std::string window(1, '"');
    window += printable(bytes.substr(start, offset - start + after));
    window += "\" from offset " + std::to_string(start);
    return window;
}

}  // namespace

testing::AssertionResult same_bytes(const char* actual_expression, const char* expected_expression,
                                    std::string_view actual, std::string_view expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    auto differing = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    auto offset = static_cast<std::size_t>(differing.first - actual.begin());
    return testing::AssertionFailure()
           << actual_expression << " (" << actual.size() << " bytes) differs from "
           << expected_expression << " (" << expected.size() << " bytes) first at offset "
           << offset << ":\n  actual:   " << window_at(actual, offset)
           << "\n  expected: " << window_at(expected, offset);
}

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(n, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(byte(generator));
    return bytes;
}

}  // namespace harness

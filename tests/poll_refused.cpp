// poll_refused PROGRAM [ARGUMENT...]: runs the program where every poll
// fails with EPERM, as under a seccomp profile that refuses it (a container
// runtime's, say): the kernel's own filter on the calls poll() is made of,
// set here before the program is executed. An emulator (qemu-user) lets no
// program it runs set such a filter; there the tests' preloaded library
// refuses poll instead, named by FAULT_LIBRARY in the environment.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The system calls poll() is made of on one processor or another. Every
// program run here is built for the processor this is built for, so the
// numbers are those of its own calls.
std::vector<unsigned> poll_calls()
{
    std::vector<unsigned> calls;
#ifdef __NR_poll
    calls.push_back(__NR_poll);
#endif
#ifdef __NR_ppoll
    calls.push_back(__NR_ppoll);
#endif
#ifdef __NR_ppoll_time64
    calls.push_back(__NR_ppoll_time64);
#endif
    return calls;
}

bool refuse_poll_in_the_kernel()
{
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (unsigned call : poll_calls()) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Without privileges the kernel takes a filter only from a process
    // that can gain none by executing another.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool refuse_poll_in_the_library()
{
    const char* library = std::getenv("FAULT_LIBRARY");
    return library != nullptr && setenv("LD_PRELOAD", library, 1) == 0 && setenv("REFUSE_POLL", "1", 1) == 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fputs("usage: poll_refused PROGRAM [ARGUMENT...]\n", stderr);
        return 126;
    }
    if (!refuse_poll_in_the_kernel() && !refuse_poll_in_the_library()) {
        std::perror("poll_refused: no way to refuse poll");
        return 126;
    }
    execv(argv[1], argv + 1);
    std::perror("poll_refused: execv");
    return 127;
}

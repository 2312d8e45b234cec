// Host layer: program folder, page memory, CPU pinning, remote barriers,
// terminal modes.
#include "host/host.h"

#include <map>
#include <mutex>
#include <climits>
#include <cstdlib>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

std::string host_program_dir()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    std::string path(buf, n);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    // A program directly under the root keeps its slash: "/vexa" gives "/", not an empty string,
    // which would mean unknown.
    return path.substr(0, slash == 0 ? 1 : slash);
}

// Guards page_sizes, which remembers each mapping's length because munmap needs it and callers
// pass only the pointer.
static std::mutex page_lock;
static std::map<void *, size_t> page_sizes;

void *host_map_pages(size_t size, bool executable)
{
    int prot = PROT_READ | PROT_WRITE | (executable ? PROT_EXEC : 0);
    void *p = mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    std::lock_guard<std::mutex> g(page_lock);
    page_sizes[p] = size;
    return p;
}

void host_unmap_pages(void *ptr)
{
    if (!ptr)
        return;
    size_t size;
    {
        std::lock_guard<std::mutex> g(page_lock);
        auto it = page_sizes.find(ptr);
        // A pointer that was never mapped here, or was already released, ends the process.
        if (it == page_sizes.end())
            abort();
        size = it->second;
        // The entry goes before the unmapping. Once the range is free, another thread's mmap may
        // return the same address, and a late erase would drop its new entry.
        page_sizes.erase(it);
    }
    munmap(ptr, size);
}

void host_discard_pages(void *ptr, size_t size)
{
    uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    // The start rounds up and the end down, so partly covered pages keep their data. With
    // 4096-byte pages, 0x2000 bytes at 0x1100 discard only 0x2000 to 0x3000; a range holding no
    // whole page does nothing.
    uintptr_t start = (uintptr_t(ptr) + page - 1) & ~(page - 1);
    uintptr_t end = (uintptr_t(ptr) + size) & ~(page - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
}

bool host_remote_barriers_init()
{
    long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
    // The query returns a bit mask, or a negative value on error. The kernel refuses the private
    // expedited command to a process that has not registered for it.
    return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
           syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
}

void host_remote_barrier()
{
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
}

bool host_pin_to_one_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return false;
    // Stay on the CPU the scheduler started us on, so that several instances
    // spread over the host instead of all sharing the first allowed CPU.
    int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &set)) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(here, &one);
        return sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    // Reached when the current CPU is unknown or outside the allowed set; takes the
    // lowest-numbered allowed one.
    for (int i = 0; i < CPU_SETSIZE; i++) {
        if (CPU_ISSET(i, &set)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(i, &one);
            return sched_setaffinity(0, sizeof(one), &one) == 0;
        }
    }
    return false;
}

static bool term_saved;
static int term_fd = -1;
static struct termios term_orig;

void host_terminal_restore()
{
    if (term_saved)
        tcsetattr(term_fd, TCSANOW, &term_orig);
}

bool host_terminal_raw(int fd)
{
    if (!isatty(fd))
        return false;
    if (!term_saved) {
        if (tcgetattr(fd, &term_orig) != 0)
            return false;
        term_fd = fd;
        term_saved = true;
        atexit(host_terminal_restore);
    }
    // Built from the saved settings, not the current ones, so repeated calls do not pile up
    // changes.
    struct termios t = term_orig;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // Output processing stays on, so newline translation still works if the terminal had it; with
    // ISIG cleared below, Ctrl-C arrives as an ordinary byte.
    t.c_oflag |= OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
    t.c_cflag &= ~(CSIZE | PARENB);
    t.c_cflag |= CS8;
    // A blocking read returns as soon as one byte is there, with no timeout.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// OS layer: the clock, sleeping, detached threads, events and the nine
// numbered critical sections.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <semaphore.h>
#include <unistd.h>

#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"

// Supplies time, threads, events and locks on top of POSIX calls. Clock readings go through one
// switch between system time and a manual clock, which moves only when it is set, advanced or
// slept on. Events are semaphores in pool memory passed around as 32-bit handles, while the
// critical sections are a fixed array that OSInitializeCriticalSections must set up before the
// first entry. The two are linked: creating or closing an event calls the pool allocator, which
// enters section 0, so the sections must be ready before the first event. With
// VNL_KIVO_SECTION_CHECK defined, entries are also checked against a fixed order and a breach
// aborts the process.
static const char kFile[] = "unixware";

// ---- clock ----------------------------------------------------------------

namespace {

std::atomic<bool> g_manual{false};
std::atomic<int64_t> g_manual_ms{0};

int64_t real_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Test-only: VNL_TEST_KIVO_CLOCK names a file whose whole seconds are added
// to every reading; the file is read again when it changes.
int64_t test_offset_ms() {
    // The environment is read once, at the first call, so setting the variable later has no
    // effect. Without it the function returns before touching the lock or the file system.
    static const char *const path = std::getenv("VNL_TEST_KIVO_CLOCK");
    if (!path || !*path) return 0;
    static std::mutex lock;
    static struct timespec seen {};
    // No real file has size -1, so the first successful stat always counts as a change and loads
    // the file.
    static off_t seenSize = -1;
    static int64_t offset = 0;
    struct stat st {};
    std::lock_guard<std::mutex> g(lock);
    // A missing file means no offset. Resetting the size makes a file that comes back with the
    // same size and time be read again.
    if (::stat(path, &st) != 0) {
        seenSize = -1;
        offset = 0;
        return 0;
    }
    if (st.st_size != seenSize || st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec) {
        seen = st.st_mtim;
        seenSize = st.st_size;
        // Cleared before reading, so a file that cannot be opened or parsed gives 0 instead of
        // keeping the old offset. A file holding 90 gives 90000.
        offset = 0;
        if (FILE *f = std::fopen(path, "r")) {
            long long seconds = 0;
            if (std::fscanf(f, "%lld", &seconds) == 1) offset = seconds * 1000;
            std::fclose(f);
        }
    }
    return offset;
}

}  // namespace

// The test offset is added to the manual clock as well as to the real one.
int64_t OSClockMilliseconds(void) { return (g_manual ? g_manual_ms.load() : real_ms()) + test_offset_ms(); }

time_t OSGetTime(void) {
    // The common case in whole seconds, without a 64-bit division.
    if (!g_manual) {
        int64_t offset = test_offset_ms();
        if (offset == 0) return time(nullptr);
    }
    return time_t(OSClockMilliseconds() / 1000);
}

void OSSetManualClock(time_t seconds) {
    // The value is stored before the flag, so a thread that sees the manual clock switched on also
    // sees its new time.
    g_manual_ms = int64_t(seconds) * 1000;
    g_manual = true;
}

// Adds to the stored value even while the real clock is in use, but the sum shows only in manual
// mode, and OSSetManualClock overwrites it.
void OSAdvanceClock(unsigned int milliseconds) { g_manual_ms += milliseconds; }

void OSUseRealClock(void) { g_manual = false; }

extern "C" void OSSleep(unsigned int milliseconds) {
    // 0 is a bare yield and 10 the only sub-second sleep; anything else
    // sleeps whole seconds, at least one.
    unsigned int ms = milliseconds == 0 ? 0
                      : milliseconds == 10 ? 10
                      : milliseconds <= 1000 ? 1000
                                             : milliseconds / 1000 * 1000;
    // In manual mode sleeping moves the clock instead of waiting, so loops that sleep until a time
    // is reached finish at once. The yield still lets other threads run.
    if (g_manual) {
        g_manual_ms += ms;
        sched_yield();
        return;
    }
    if (ms == 0) {
        sched_yield();
        return;
    }
    struct timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // nanosleep writes the unslept remainder back into t, so a signal does not lengthen the total
    // sleep.
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}

// ---- threads --------------------------------------------------------------

std::size_t OSThreadStackSize(void) {
    std::size_t size = 32768;
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    // sysconf gives -1 when it knows no minimum, and then 32768 stands. A larger system minimum
    // has to win, because pthread_attr_setstacksize refuses anything below it.
    if (minimum > 0 && std::size_t(minimum) > size) size = std::size_t(minimum);
#ifdef VNL_SANITIZE
    // The sanitizers' red zones and shadow frames need far more room.
    if (size < 512 * 1024) size = 512 * 1024;
#endif
    return size;
}

namespace {

// Carries the body and its argument to the new thread. It is on the heap because OSStartThread may
// return before the thread has read it.
struct ThreadStart {
    KivoThreadBody body;
    void *argument;
};

void *thread_main(void *p) {
    // Copied and freed before the body runs: a body that ends through OSEndThread never comes back
    // here, and a later delete would be skipped.
    ThreadStart start = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    start.body(start.argument);
    return nullptr;
}

}  // namespace

// Returns the thread's id, or 0 when it could not be created. The thread is detached, so it cannot
// be joined, and its id may already be stale when the caller gets it; completion has to be
// signalled some other way, such as by an event.
extern "C" unsigned long OSStartThread(const char *name, KivoThreadBody body, int stackSize,
                                       void *argument) {
    if (DebugCategory(KIVO_DEBUG_THREADS))
        DebugOutput("OSStartThread '%s' %08X StackSize %d\n", name ? name : "",
                    unsigned(reinterpret_cast<uintptr_t>(body)), stackSize);
    // The requested size is only logged: every thread gets the same stack.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, OSThreadStackSize());
    auto *start = new ThreadStart{body, argument};
    pthread_t id = 0;
    if (pthread_create(&id, &attr, thread_main, start) != 0) {
        // No thread took over the start block, so it still belongs to this function.
        delete start;
        id = 0;
    }
    pthread_attr_destroy(&attr);
    return static_cast<unsigned long>(id);
}

extern "C" unsigned long OSGetThreadId(void) { return static_cast<unsigned long>(pthread_self()); }

extern "C" void OSEndThread(const char *name) {
    if (DebugCategory(KIVO_DEBUG_THREADS)) DebugOutput("OSEndThread '%s'\n", name ? name : "");
    // Ends the calling thread on the spot; this function does not return.
    pthread_exit(nullptr);
}

// ---- events ---------------------------------------------------------------

namespace {

// The 48-byte block an event handle points at.
struct SemaphoreBlock {
    sem_t Semaphore;
    uint8_t Reserved[48 - sizeof(sem_t)];
};
static_assert(sizeof(SemaphoreBlock) == 48);

// The handle is simply the block's address, so this round trip needs pool blocks at addresses that
// fit in 32 bits.
sem_t *event_semaphore(uint32_t handle) {
    return &reinterpret_cast<SemaphoreBlock *>(uintptr_t(handle))->Semaphore;
}

}  // namespace

// The caller's root and group decide the block's lifetime: clearing that group with
// VnlKivoClearPool takes the event's memory away too, after which the handle must not be used.
uint32_t OSCreateSemaphoreEvent(uint32_t *poolRoot, uint32_t *poolGroup, const char *file, int line) {
    auto *block = static_cast<SemaphoreBlock *>(
        VnlKivoCallocMemory(poolRoot, poolGroup, 1, sizeof(SemaphoreBlock), kFile, __LINE__));
    // Starts at 0, so the first wait blocks until a signal. Signals are counted: two signals
    // before any wait let two waits through.
    sem_init(&block->Semaphore, 0, 0);
    uint32_t handle = uint32_t(reinterpret_cast<uintptr_t>(block));
    if (DebugCategory(KIVO_DEBUG_THREADS))
        DebugOutput("OSCreateSemaphoreEvent '%08X' %s#%d\n", handle, file, line);
    return handle;
}

// Nobody may be waiting on the event at this point, as destroying a semaphore with blocked threads
// is undefined. The handle is set to 0, so closing the same variable twice is harmless.
void OSCloseSemaphoreEvent(uint32_t *handle, const char *file, int line) {
    if (!handle || !*handle) return;
    if (DebugCategory(KIVO_DEBUG_THREADS))
        DebugOutput("OSCloseSemaphoreEvent '%08X' %s#%d\n", *handle, file, line);
    sem_destroy(event_semaphore(*handle));
    VnlKivoFreeMemory(reinterpret_cast<void *>(uintptr_t(*handle)), kFile, __LINE__);
    *handle = 0;
}

void OSSignalSemaphoreEvent(uint32_t handle, const char *file, int line) {
    if (!handle) return;
    if (DebugCategory(KIVO_DEBUG_THREADS))
        DebugOutput("OSSignalSemaphoreEvent '%08X' %s#%d\n", handle, file, line);
    sem_post(event_semaphore(handle));
}

void OSWaitForSemaphoreEvent(uint32_t handle, const char *file, int line) {
    if (!handle) return;
    if (DebugCategory(KIVO_DEBUG_THREADS))
        DebugOutput("OSWaitForSemaphoreEvent '%08X' %s#%d waiting...\n", handle, file, line);
    // A wait interrupted by a signal handler is taken up again, so EINTR is not mistaken for an
    // event.
    while (sem_wait(event_semaphore(handle)) == -1 && errno == EINTR) {
    }
    if (DebugCategory(KIVO_DEBUG_THREADS))
        DebugOutput("OSWaitForSemaphoreEvent '%08X' %s#%d continue...\n", handle, file, line);
}

// Returns 0 when the event was signalled and 1 on timeout, on any other error, or for a zero
// handle.
int OSWaitForSemaphoreEventTimed(uint32_t handle, unsigned int milliseconds, const char *file, int line) {
    if (!handle) return 1;
    if (DebugCategory(KIVO_DEBUG_THREADS))
        DebugOutput("OSWaitForSemaphoreEvent '%08X' %s#%d waiting %u ms...\n", handle, file, line, milliseconds);
    struct timespec until;
    // sem_timedwait takes an absolute time on this clock, so the deadline is worked out once and
    // retries after EINTR do not extend it. The manual clock plays no part here.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += time_t(milliseconds / 1000);
    until.tv_nsec += long(milliseconds % 1000) * 1000000L;
    // Nanoseconds must stay below one second or the call fails. At 0.7 s past the second, 1500 ms
    // gives 1 s more and 1200000000 ns, carried to 2 s and 200000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    int result;
    while ((result = sem_timedwait(event_semaphore(handle), &until)) == -1 && errno == EINTR) {
    }
    return result == 0 ? 0 : 1;
}

// ---- critical sections ----------------------------------------------------

namespace {

sem_t g_sections[KIVO_SECTION_COUNT];

#ifdef VNL_KIVO_SECTION_CHECK
// The order the sections are taken in: before[a][b] when a is taken before
// b wherever both are held. Closed over transitivity, since a chain of
// pairs deadlocks as surely as one pair.
struct SectionOrder {
    bool before[KIVO_SECTION_COUNT][KIVO_SECTION_COUNT] = {};
    constexpr SectionOrder() {
        const int pairs[][2] = {{5, 6}, {5, 2}, {8, 2}, {8, 3}, {8, 7}, {2, 7}, {2, 4}, {6, 2}};
        // A pair {a, b} means a is entered first, so {5, 2} allows entering 2 while holding 5 but
        // not the reverse.
        for (const auto &p : pairs) before[p[0]][p[1]] = true;
        for (int s = 2; s < KIVO_SECTION_COUNT; ++s) before[s][0] = true;  // pools after all but 1
        for (int s = 0; s < KIVO_SECTION_COUNT; ++s)
            if (s != 1) before[s][1] = true;                               // debug output innermost
        // The middle section k must be the outermost loop for one pass to close chains of every
        // length. From {8, 2} and {2, 4} it derives that 8 comes before 4.
        for (int k = 0; k < KIVO_SECTION_COUNT; ++k)
            for (int i = 0; i < KIVO_SECTION_COUNT; ++i)
                for (int j = 0; j < KIVO_SECTION_COUNT; ++j)
                    if (before[i][k] && before[k][j]) before[i][j] = true;
    }
};
constexpr SectionOrder kOrder;

// Who holds each section, and where it was entered. Only the holder writes
// its section's place, and a thread only asks whether it holds a section
// itself, so no lock is needed beside the sections' own.
std::atomic<pthread_t> g_holder[KIVO_SECTION_COUNT];
const char *g_holder_file[KIVO_SECTION_COUNT];
int g_holder_line[KIVO_SECTION_COUNT];

[[noreturn]] void section_abort(const char *what, int number, const char *file, int line, int held) {
    std::fprintf(stderr, "OSCriticalSection %d %s#%d: %s section %d held since %s#%d\n", number,
                 file ? file : "unknown", line, what, held, g_holder_file[held] ? g_holder_file[held] : "unknown",
                 g_holder_line[held]);
    std::fflush(stderr);
    std::abort();
}

// Runs before the wait, so a breach is reported instead of hanging. Holding 2 and entering 5
// aborts, since 5 comes before 2; sections with no order between them, such as 3 and 4, pass
// either way.
void check_enter(int number, const char *file, int line) {
    pthread_t self = pthread_self();
    for (int s = 0; s < KIVO_SECTION_COUNT; ++s) {
        if (!pthread_equal(g_holder[s].load(std::memory_order_relaxed), self)) continue;
        if (s == number) section_abort("re-entered while this thread holds", number, file, line, s);
        if (kOrder.before[number][s]) section_abort("taken against the order:", number, file, line, s);
    }
}

void note_entered(int number, const char *file, int line) {
    g_holder_file[number] = file;
    g_holder_line[number] = line;
    g_holder[number].store(pthread_self(), std::memory_order_relaxed);
}

// A default pthread_t stands for no holder.
void note_left(int number) { g_holder[number].store(pthread_t(), std::memory_order_relaxed); }
#else
void check_enter(int, const char *, int) {}
void note_entered(int, const char *, int) {}
void note_left(int) {}
#endif

}  // namespace

// Must run before any section is entered, and not while one is in use, as it resets them all.
void OSInitializeCriticalSections(const char *file, int line) {
    for (int i = 0; i < KIVO_SECTION_COUNT; ++i) {
        if (DebugCategory(KIVO_DEBUG_THREADS))
            VnlKivoUnsafeDebugOutput("OSInitializeCriticalSections %d %s#%d\n", i, file, line);
        sem_init(&g_sections[i], 0, 0);
        // Raises the count from 0 to 1, which leaves the section open for one thread.
        sem_post(&g_sections[i]);
        note_left(i);
    }
}

void OSReleaseCriticalSections(const char *file, int line) {
    for (int i = 0; i < KIVO_SECTION_COUNT; ++i) {
        if (DebugCategory(KIVO_DEBUG_THREADS))
            VnlKivoUnsafeDebugOutput("OSReleaseCriticalSections %d %s#%d\n", i, file, line);
        sem_destroy(&g_sections[i]);
    }
}

namespace {
// The sections the calling thread holds, one bit each.
thread_local uint32_t t_held = 0;

// Tries of a section before its caller sleeps.
constexpr int kSectionSpins = 200;

// Tells x86 processors that this is a spin loop; elsewhere it does nothing.
inline void relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

// Answers for the calling thread only. An invalid number gives 0.
int OSHoldsCriticalSection(int number) {
    return number >= 0 && number < KIVO_SECTION_COUNT && (t_held >> number & 1u) ? 1 : 0;
}

// The sections are not recursive: a thread entering one it already holds would wait for itself,
// which check_enter turns into an abort when it is compiled in.
void OSCriticalSection(int number, const char *file, int line) {
    if (number < 0 || number >= KIVO_SECTION_COUNT) {
        VnlKivoUnsafeDebugOutput("OSCriticalSection %d %s#%d invalid\n", number, file, line);
        return;
    }
    check_enter(number, file, line);
    // Sections 0 and 1 are left out of the trace.
    bool trace = number >= 2 && DebugCategory(KIVO_DEBUG_THREADS);
    if (trace) VnlKivoUnsafeDebugOutput("OSCriticalSection %d %s#%d waiting...\n", number, file, line);
    // Sections are held for microseconds: a short spin spares most waiters
    // the sleep and the wake-up, which take far longer than the wait.
    bool taken = false;
    for (int spin = 0; spin < kSectionSpins && !taken; ++spin) {
        taken = sem_trywait(&g_sections[number]) == 0;
        if (!taken) relax();
    }
    // Sleeps only when the spin failed, and starts again if a signal interrupts the wait.
    while (!taken && !(taken = sem_wait(&g_sections[number]) == 0) && errno == EINTR) {
    }
    note_entered(number, file, line);
    t_held |= 1u << number;
    if (trace) VnlKivoUnsafeDebugOutput("OSCriticalSection %d %s#%d continue...\n", number, file, line);
}

// Only the holder may call this, once for each entry. An extra post would raise the count to 2 and
// let two threads in together.
void OSEndCriticalSection(int number, const char *file, int line) {
    if (number < 0 || number >= KIVO_SECTION_COUNT) {
        VnlKivoUnsafeDebugOutput("OSEndCriticalSection %d %s#%d invalid\n", number, file, line);
        return;
    }
    if (number >= 2 && DebugCategory(KIVO_DEBUG_THREADS))
        VnlKivoUnsafeDebugOutput("OSEndCriticalSection %d %s#%d\n", number, file, line);
    // The holder is cleared before the post; afterwards another thread may already have entered,
    // and its record would be wiped.
    note_left(number);
    t_held &= ~(1u << number);
    sem_post(&g_sections[number]);
}

// Built for tests only, never linked into a program: a library preloaded
// (LD_PRELOAD) into one of our programs so that its Nth thread start fails
// as it does when the system has no thread to give (EAGAIN), N being
// $KAVRI_FAIL_THREAD_START. Every other start goes through as usual. The
// program under test is the one that ships, unchanged; only this library
// reads the variable.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> gStarts{0};

long failing() {
    static const long n = [] {
        const char* text = std::getenv("KAVRI_FAIL_THREAD_START");
        return text ? std::atol(text) : 0L;
    }();
    return n;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    const long n = ++gStarts;
    if (n == failing()) {
        // Said on standard error, so that a test knows the failure came.
        const std::string line = "thread start #" + std::to_string(n) + " refused\n";
        (void)!::write(2, line.data(), line.size());
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}

/*
 * Opens the library in the constructor and keeps the first failure in error_; once error_ is set,
 * every later lookup is skipped.
 */
#include "platform/runtime/shared_library.h"

#include <dlfcn.h>

namespace kavri {

SharedLibrary::SharedLibrary(const char* fileName) : fileName_(fileName) {
    // RTLD_NOW resolves every symbol at once, so a missing dependency fails here rather than at a
    // first call.
    handle_ = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        error_ = "cannot load " + fileName_ + (why ? std::string(": ") + why : std::string());
    }
}

void* SharedLibrary::find(const char* name) {
    if (!error_.empty()) return nullptr;
    void* symbol = ::dlsym(handle_, name);
    if (!symbol) error_ = fileName_ + " has no " + name;
    return symbol;
}

}  // namespace kavri

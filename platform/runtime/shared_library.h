#pragma once

#include <string>
#include <type_traits>

namespace kavri {

// A shared library opened by the program itself (dlopen) when it is first
// needed instead of when the program starts, and the functions taken from
// it. Never closed: what the library made may outlive any owner of this
// object.
class SharedLibrary {
public:
    // Opens the library of that file name (as dlopen looks it up).
    explicit SharedLibrary(const char* fileName);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Sets `function` to the library's function of that name; after the
    // first failure (of the open or of any function) does nothing.
    template <class Function>
    void resolve(Function*& function, const char* name) {
        static_assert(std::is_function_v<Function>);
        if (void* symbol = find(name)) function = reinterpret_cast<Function*>(symbol);
    }

    // Empty while the library and every function asked for are there; else
    // what was missing first ("cannot load libx.so.1: ...", "libx.so.1 has
    // no f").
    const std::string& error() const { return error_; }

private:
    void* find(const char* name);

    std::string fileName_;
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace kavri

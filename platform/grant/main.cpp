// kavri-engine-launcher: starts the engine installed beside it with the one
// capability its tunnel needs, for the one person the grant was given to,
// and removes what a dead engine left in the routing.
//   kavri-engine-launcher [--write DIR]... [--read PATH]... [--device PATH]... -- ENGINE-ARGUMENTS
//   kavri-engine-launcher --clean --table N --rule-index N --link NAME
//
// The grant (kavri-engine-grant) installs it root-owned with the file
// capabilities cap_net_admin and cap_setpcap, both permitted only: a file
// capability is not granted at an exec under no new privileges, so the
// engine, which carries none, gets its capability from here as an ambient
// one. In order: it refuses anyone but the user recorded in the folder's
// "user" file and a folder or engine that anyone but root could change;
// clears the bounding set of everything but CAP_NET_ADMIN (what
// CAP_SETPCAP is held for); keeps CAP_NET_ADMIN alone, permitted,
// inheritable and ambient; enters the engine's box (no new privileges,
// Landlock: the folders and files named by the arguments); and executes
// its sibling "sing-box", which then holds CAP_NET_ADMIN in its effective
// set and nothing else, and dies with the launcher's parent (durnel), as
// the parent asked before the exec (a file capability clears that ask).
//
// --clean, for the same user alone, removes with CAP_NET_ADMIN the policy
// rules of the engine's table and rule priorities, and its tunnel device
// when it is still there, and nothing else (EngineRoutes), one log line
// each; it executes nothing.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/grant/engine_grant.h"
#include "platform/grant/engine_routes.h"
#include "platform/runtime/file_descriptor.h"
#include "platform/runtime/log.h"
#include "platform/runtime/process_box.h"

extern char** environ;

namespace {

using kavri::FileDescriptor;
using kavri::Log;
namespace fs = std::filesystem;

constexpr int kRefused = 126;   // as a shell says of a program it cannot run
constexpr int kUsage = 2;
constexpr std::size_t kMaxArguments = 256;
constexpr const char* kEngineName = "sing-box";

struct Arguments {
    std::vector<fs::path> writable;
    std::vector<fs::path> readable;
    std::vector<fs::path> devices;
    std::vector<std::string> engine;  // the engine's own arguments
};

bool parse(int argc, char** argv, Arguments& out) {
    if (argc < 2 || static_cast<std::size_t>(argc) > kMaxArguments) return false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--") break;
        if (i + 1 >= argc || std::strlen(argv[i + 1]) == 0 || std::strlen(argv[i + 1]) >= PATH_MAX) return false;
        const fs::path value = argv[++i];
        if (!value.is_absolute()) return false;
        if (option == "--write")
            out.writable.push_back(value);
        else if (option == "--read")
            out.readable.push_back(value);
        else if (option == "--device")
            out.devices.push_back(value);
        else
            return false;
    }
    if (i >= argc) return false;  // no "--"
    for (++i; i < argc; ++i) out.engine.emplace_back(argv[i]);
    return true;
}

// Root's and written by no one else: what this program trusts.
bool rootsOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

struct CapabilitySets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

constexpr unsigned long long bit(int cap) { return 1ULL << cap; }

// The permitted set, one bit per capability.
bool permitted(unsigned long long& set) {
    CapabilitySets caps;
    if (::syscall(SYS_capget, &caps.header, caps.data) != 0) return false;
    set = caps.data[0].permitted | static_cast<unsigned long long>(caps.data[1].permitted) << 32;
    return true;
}

// Sets the permitted, effective and inheritable sets, one bit per capability.
bool setCapabilities(unsigned long long permitted, unsigned long long effective, unsigned long long inheritable) {
    CapabilitySets caps;
    for (int word = 0; word < 2; ++word) {
        caps.data[word].permitted = static_cast<__u32>(permitted >> (32 * word));
        caps.data[word].effective = static_cast<__u32>(effective >> (32 * word));
        caps.data[word].inheritable = static_cast<__u32>(inheritable >> (32 * word));
    }
    return ::syscall(SYS_capset, &caps.header, caps.data) == 0;
}

// Gives up every capability (the process keeps nothing of the grant).
void dropAll() {
    CapabilitySets caps;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    ::syscall(SYS_capset, &caps.header, caps.data);
}

int refuse(const std::string& why) {
    dropAll();
    Log::line("[launcher] refused: " + why);
    return kRefused;
}

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

int main(int argc, char** argv) {
    Log::setProgram("engine-launcher");
    // Whoever started it: the engine dies with it.
    const pid_t parent = ::getppid();
    Arguments args;
    kavri::EngineRoutes routes;
    const bool clean = argc >= 2 && std::string_view(argv[1]) == "--clean";
    if (clean ? static_cast<std::size_t>(argc) > kMaxArguments ||
                    !kavri::EngineRoutes::fromCleanArguments({argv + 2, argv + argc}, routes)
              : !parse(argc, argv, args)) {
        dropAll();
        Log::line("[launcher] usage: kavri-engine-launcher [--write DIR]... [--read PATH]... [--device PATH]... "
                  "-- ENGINE-ARGUMENTS (absolute paths), or kavri-engine-launcher --clean --table N "
                  "--rule-index N --link NAME");
        return kUsage;
    }

    // Its own folder, as the kernel names the program it runs, and the engine in it.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.is_absolute()) return refuse("cannot name its own program");
    const fs::path folderPath = self.parent_path();
    const FileDescriptor folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || !rootsOnly(st))
        return refuse(folderPath.string() + " is not a folder only root can change");
    uid_t user = 0;
    if (!kavri::EngineGrant::grantedUser(folder.get(), user)) return refuse("no grant recorded in " + folderPath.string());
    if (::getuid() != user || user == 0)
        return refuse("granted to user " + std::to_string(user) + ", called by user " + std::to_string(::getuid()));
    const fs::path enginePath = folderPath / kEngineName;
    const FileDescriptor engine(::openat(folder.get(), kEngineName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!engine || ::fstat(engine.get(), &st) != 0 || !S_ISREG(st.st_mode) || !rootsOnly(st))
        return refuse(enginePath.string() + " is not an engine only root can change");

    constexpr unsigned long long granted = bit(CAP_NET_ADMIN) | bit(CAP_SETPCAP);
    unsigned long long held = 0;
    if (!permitted(held) || (held & granted) != granted)
        return refuse("it holds no grant (cap_net_admin and cap_setpcap permitted; see getcap " + self.string() + ")");

    if (clean) {
        // CAP_NET_ADMIN alone, effective, for the routing; nothing is executed.
        if (!setCapabilities(bit(CAP_NET_ADMIN), bit(CAP_NET_ADMIN), 0)) return refuse(failed("capset"));
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return refuse(failed("no new privileges"));
        int status = 0;
        try {
            for (const auto& line : routes.remove()) Log::line("[launcher] " + line);
        } catch (const std::system_error& e) {
            Log::line(std::string("[launcher] !! the engine's routing: ") + e.what());
            status = 1;
        }
        dropAll();
        return status;
    }

    // The box's rules, made while the files are still ours to open.
    auto rules = kavri::ProcessBox::engine(enginePath, {}, args.readable);
    rules.writable = args.writable;
    rules.devices = args.devices;
    const kavri::ProcessBox box(rules);

    // The bounding set: CAP_NET_ADMIN alone.
    if (!setCapabilities(granted, bit(CAP_SETPCAP), 0)) return refuse(failed("capset"));
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (cap != CAP_NET_ADMIN && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return refuse(failed("bounding set"));
    // CAP_NET_ADMIN alone, carried over the exec as an ambient capability.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return refuse(failed("ambient set"));
    if (!setCapabilities(bit(CAP_NET_ADMIN), 0, bit(CAP_NET_ADMIN))) return refuse(failed("capset"));
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) return refuse(failed("ambient set"));

    // The parent's ask that its child die with it did not survive this
    // program's exec (it gained a capability); asked again here, it holds
    // for the engine, which gains none.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return refuse(failed("parent-death signal"));
    if (::getppid() != parent) return refuse("its parent ended");
    if (const int error = box.enter(); error != 0) return refuse(std::string("box: ") + std::strerror(error));
    Log::line("[launcher] " + enginePath.string() + " for user " + std::to_string(user) +
              " with CAP_NET_ADMIN, no new privileges" + (box.landlocked() ? ", Landlocked" : ""));

    std::vector<char*> engineArgv;
    std::string name = enginePath.string();
    engineArgv.push_back(name.data());
    for (auto& arg : args.engine) engineArgv.push_back(arg.data());
    engineArgv.push_back(nullptr);
    ::syscall(SYS_execveat, engine.get(), "", engineArgv.data(), environ, AT_EMPTY_PATH);
    return refuse(failed("exec"));
}

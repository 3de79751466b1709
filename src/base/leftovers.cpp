#include "base/leftovers.h"

#include "base/output_file.h"
#include "base/shard.h"

#include <glib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chenglan {

namespace {

constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view TEMPORARY_START = ".cl-";
constexpr std::string_view TEMPORARY_END = ".part";
// The older naming without a machine's mark: ".cl-XXXXXX.part". Its writers held no lock, so only a
// file that nobody has written to for this long is taken for a dead one.
constexpr std::size_t OLDER_TEMPORARY_BYTES = 15;
constexpr std::time_t OLDER_TEMPORARY_AGE = 24 * 60 * 60;
// A folder is looked through again only after this long (a window's later run into the same folder).
constexpr auto SWEEP_INTERVAL = std::chrono::minutes(1);

bool all_of_alphabet(std::string_view text) {
    return text.find_first_not_of(std::string_view(ALPHABET, sizeof ALPHABET - 1)) == std::string_view::npos;
}

std::string random_letters(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out.push_back(ALPHABET[g_random_int_range(0, static_cast<gint32>(sizeof ALPHABET - 1))]);
    }
    return out;
}

// Six letters or digits from this machine's name: files of a folder shared between machines are told
// apart by it, since a lock taken on one machine need not show on another (FUSE and some network mounts).
const std::string& machine_mark() {
    static const std::string mark = [] {
        std::uint64_t hash = stable_hash(g_get_host_name());
        std::string out;
        for (int i = 0; i < 6; ++i) {
            out.push_back(ALPHABET[hash % (sizeof ALPHABET - 1)]);
            hash /= sizeof ALPHABET - 1;
        }
        return out;
    }();
    return mark;
}

bool is_older_temporary(std::string_view name) {
    return name.size() == OLDER_TEMPORARY_BYTES && name.starts_with(TEMPORARY_START) &&
           name.ends_with(TEMPORARY_END) && all_of_alphabet(name.substr(TEMPORARY_START.size(), 6));
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool process_alive(long pid) {
    if (pid <= 0 || pid == static_cast<long>(getpid())) {
        return true;
    }
    // EPERM: it exists and belongs to someone else.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// The owner's process id in "{prefix}{pid}-…" for one of this program's prefixes; -1 when the name is not
// of that form.
long owner_of(std::string_view name) {
    for (std::string_view prefix : PROCESS_TEMP_PREFIXES) {
        if (!name.starts_with(prefix)) {
            continue;
        }
        std::string_view rest = name.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string_view::npos || dash > 9 ||
            rest.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos) {
            return -1;
        }
        return std::stol(std::string(rest.substr(0, dash)));
    }
    return -1;
}

std::vector<std::string> names_in(int dir) {
    std::vector<std::string> names;
    const int listing = dup(dir);
    if (listing < 0) {
        return names;
    }
    DIR* d = fdopendir(listing);
    if (d == nullptr) {
        close(listing);
        return names;
    }
    while (const struct dirent* entry = readdir(d)) {
        names.emplace_back(entry->d_name);
    }
    closedir(d);
    return names;
}

// Takes the lock of the entry `name` of `dir` without waiting and, when it gets it while `name` still
// names the same file, calls `remove`. The descriptor is opened without following a link and without
// waiting on a pipe.
template <class Remove>
void remove_if_unlocked(int dir, const std::string& name, int open_flags, int (*lock)(int, int),
                        Remove remove) {
    const int fd = openat(dir, name.c_str(), open_flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) == 0 && lock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named)) {
        remove();
    }
    close(fd);
}

// The live output temporaries, for remove_output_temporaries_now. A slot is claimed (1), filled, then
// published (2); a signal handler reads published slots only.
constexpr int MAX_LIVE_TEMPORARIES = 128;
constexpr std::size_t LIVE_PATH_BYTES = 4096;
std::atomic<int> g_live_state[MAX_LIVE_TEMPORARIES];
char g_live_paths[MAX_LIVE_TEMPORARIES][LIVE_PATH_BYTES];

} // namespace

std::string output_temporary_name() {
    return std::string(TEMPORARY_START) + machine_mark() + "-" + random_letters(6) +
           std::string(TEMPORARY_END);
}

bool is_own_output_temporary(std::string_view name) {
    return name.size() == TEMPORARY_NAME_BYTES && name.starts_with(TEMPORARY_START) &&
           name.ends_with(TEMPORARY_END) && name.substr(TEMPORARY_START.size(), 6) == machine_mark() &&
           name[TEMPORARY_START.size() + 6] == '-' &&
           all_of_alphabet(name.substr(TEMPORARY_START.size() + 7, 6));
}

void remove_dead_output_temporaries(const std::string& folder) noexcept {
    try {
        {
            static std::mutex mutex;
            static std::map<std::string, std::chrono::steady_clock::time_point> swept;
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> lock(mutex);
            auto [at, first] = swept.try_emplace(folder, now);
            if (!first && now - at->second < SWEEP_INTERVAL) {
                return;
            }
            at->second = now;
        }
        const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            return;
        }
        const std::time_t older_than = std::time(nullptr) - OLDER_TEMPORARY_AGE;
        for (const std::string& name : names_in(dir)) {
            const bool own = is_own_output_temporary(name);
            if (!own && !is_older_temporary(name)) {
                continue;
            }
            // Read and write: a lock over NFS is only granted on a descriptor open for writing.
            remove_if_unlocked(dir, name, O_RDWR, output_system_calls().flock, [&] {
                struct stat st {};
                if (own || (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(st.st_mode) && st.st_mtime < older_than)) {
                    unlinkat(dir, name.c_str(), 0);
                }
            });
        }
        close(dir);
    } catch (...) {
        // Leftovers stay for a later run; this run's outputs do not depend on them.
    }
}

int register_output_temporary(const std::string& native_path) noexcept {
    if (native_path.size() >= LIVE_PATH_BYTES) {
        return -1;
    }
    for (int i = 0; i < MAX_LIVE_TEMPORARIES; ++i) {
        int expected = 0;
        if (g_live_state[i].compare_exchange_strong(expected, 1)) {
            std::memcpy(g_live_paths[i], native_path.c_str(), native_path.size() + 1);
            g_live_state[i].store(2);
            return i;
        }
    }
    return -1;
}

void unregister_output_temporary(int slot) noexcept {
    if (slot >= 0 && slot < MAX_LIVE_TEMPORARIES) {
        g_live_state[slot].store(0);
    }
}

void remove_output_temporaries_now() noexcept {
    for (int i = 0; i < MAX_LIVE_TEMPORARIES; ++i) {
        if (g_live_state[i].load() == 2) {
            unlink(g_live_paths[i]);
        }
    }
}

std::string process_temp_prefix(std::string_view prefix) {
    const long pid = getpid();
    return std::string(prefix) + std::to_string(pid) + "-";
}

std::string image_library_temp_pattern() {
    return process_temp_prefix("chenglan_") + "%s.v";
}

void remove_leftovers_of_dead_runs() noexcept {
    try {
        const int dir = open(g_get_tmp_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            return;
        }
        for (const std::string& name : names_in(dir)) {
            const long pid = owner_of(name);
            struct stat st {};
            if (pid < 0 || process_alive(pid) || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                st.st_uid != getuid()) {
                continue;
            }
            const std::string path = std::string(g_get_tmp_dir()) + "/" + name;
            if (S_ISDIR(st.st_mode)) {
                // A live owner in another PID namespace still holds its folder's lock.
                remove_if_unlocked(dir, name, O_RDONLY | O_DIRECTORY, ::flock, [&] {
                    std::error_code ec;
                    std::filesystem::remove_all(std::filesystem::path(path), ec);
                });
            } else if (S_ISREG(st.st_mode)) {
                unlinkat(dir, name.c_str(), 0);
            }
        }
        close(dir);
    } catch (...) {
        // What cannot be removed now stays for a later start.
    }
}

} // namespace chenglan

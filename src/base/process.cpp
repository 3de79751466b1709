#include "base/process.h"
#include "base/error_text.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

namespace chenglan {

namespace {

thread_local const std::atomic<bool>* t_stop = nullptr;

// One output stream of the program: what it printed, up to MAX_CAPTURED_OUTPUT, and how much more.
struct Sink {
    std::string* kept;
    std::uint64_t dropped = 0;

    void take(const char* data, std::size_t size) {
        const std::size_t room = MAX_CAPTURED_OUTPUT - std::min(MAX_CAPTURED_OUTPUT, kept->size());
        kept->append(data, std::min(room, size));
        dropped += size - std::min(room, size);
    }
    void close() {
        if (dropped > 0) {
            *kept += "…（另有 " + std::to_string(dropped) + " 字节的输出未保留）";
        }
    }
};

// Process groups of the programs running now, for kill_running_programs; a slot holds 0 when free. A
// fixed table of lock-free atomics, so that a signal handler may read it.
constexpr int MAX_RUNNING = 256;
std::atomic<pid_t> g_running[MAX_RUNNING];

int register_running(pid_t pid) {
    for (int i = 0; i < MAX_RUNNING; ++i) {
        pid_t expected = 0;
        if (g_running[i].compare_exchange_strong(expected, pid)) {
            return i;
        }
    }
    return -1; // more programs than slots: this one is still killed by its own waiter and its death signal
}

} // namespace

StopScope::StopScope(const std::atomic<bool>& stop) : previous_(t_stop) {
    t_stop = &stop;
}

StopScope::~StopScope() {
    t_stop = previous_;
}

void kill_running_programs() noexcept {
    for (auto& slot : g_running) {
        const pid_t pid = slot.load();
        if (pid > 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
    }
}

std::optional<std::string> find_program(std::string_view name) {
    std::string owned(name);
    gchar* found = g_find_program_in_path(owned.c_str());
    if (found == nullptr) {
        return std::nullopt;
    }
    std::string result = found;
    g_free(found);
    return result;
}

namespace {

using Clock = std::chrono::steady_clock;

struct ChildLimits {
    std::uint64_t memory = 0;
    pid_t parent = 0;
    int life = -1; // read end of life_pipe()
};

// A pipe whose write end only this process holds (close-on-exec, so no program inherits it): its read end
// sees end-of-file the moment this process ends, however it ends.
int life_pipe() {
    static const int read_end = [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return -1;
        }
        return fds[0];
    }();
    return read_end;
}

// In the program's child before it becomes the program: a watchdog in the program's process group that
// ends the whole group when this process ends (kill -9 included) or when the program itself has ended, so
// that nothing the program started outlives it. It is no child of the program (a program that waits for
// all its children must not wait for it): the middle process exits at once and the watchdog is adopted.
// Only async-signal-safe calls.
void start_watchdog(int life) {
    const pid_t program = getpid();
    const pid_t middle = fork();
    if (middle < 0) {
        return; // no watchdog: the death signal still ends the program itself
    }
    if (middle > 0) {
        while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    if (fork() != 0) {
        _exit(0);
    }
    // Holds nothing of anyone else: no output pipe of ours stays open because of it.
    if (life > 0) {
        close_range(0, static_cast<unsigned>(life) - 1, 0);
    }
    close_range(static_cast<unsigned>(life) + 1, ~0U, 0);
    for (;;) {
        pollfd watch{life, POLLIN, 0};
        const int ready = poll(&watch, 1, 200);
        if (ready > 0 && (watch.revents & (POLLHUP | POLLIN | POLLERR)) != 0) {
            break; // this process has ended
        }
        // The program's number stays its own while this watchdog keeps its group alive.
        if (kill(program, 0) != 0 && errno == ESRCH) {
            break; // the program has ended and been waited for
        }
    }
    kill(-program, SIGKILL); // its group, this watchdog included
    _exit(0);
}

// Runs in the child between fork and exec: its own process group, so that a time-out or a stop can kill
// everything the program started too; death with this process, however it ends (kill -9 included); the
// signals a program expects, whatever this process had blocked; and its own address-space limit.
void child_setup(gpointer data) {
    setpgid(0, 0);
    const auto* limits = static_cast<const ChildLimits*>(data);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request was made: then nobody waits for this program.
    if (getppid() != limits->parent) {
        _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (limits->life >= 0) {
        start_watchdog(limits->life);
    }
    if (limits->memory != 0) {
        rlimit limit{};
        limit.rlim_cur = static_cast<rlim_t>(limits->memory);
        limit.rlim_max = static_cast<rlim_t>(limits->memory);
        setrlimit(RLIMIT_AS, &limit);
    }
}

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void drain(std::array<int, 2>& fds, std::array<Sink, 2>& sinks, std::array<char, 65536>& buffer) {
    for (int i = 0; i < 2; ++i) {
        while (fds[i] >= 0) {
            ssize_t got = read(fds[i], buffer.data(), buffer.size());
            if (got > 0) {
                sinks[i].take(buffer.data(), static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break; // empty for now (EAGAIN), closed, or failed
            }
        }
    }
}

// The inherited environment with `overrides` set; freed with g_strfreev.
gchar** environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
    gchar** env = g_get_environ();
    for (const auto& [name, value] : overrides) {
        env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
    }
    return env;
}

} // namespace

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    ProcessResult result;
    const std::atomic<bool>* stop = options.stop != nullptr ? options.stop : t_stop;
    if (stop != nullptr && stop->load()) {
        result.stopped = true;
        result.error = "已停止";
        return result;
    }
    std::vector<gchar*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<gchar*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<gchar*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    GPid pid = 0;
    int in_fd = -1;
    std::array<int, 2> fds{-1, -1};
    GError* error = nullptr;
    ChildLimits limits{options.memory_limit, getpid(), life_pipe()};
    gchar** envp = options.environment.empty() ? nullptr : environment_with(options.environment);
    const char* cwd = options.working_directory.empty() ? nullptr : options.working_directory.c_str();
    // Pipes made by GLib are close-on-exec, so a program started by another thread at the same time
    // never inherits them and our end-of-file arrives when this program exits.
    const bool spawned =
        g_spawn_async_with_pipes(cwd, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, child_setup, &limits,
                                 &pid, &in_fd, &fds[0], &fds[1], &error);
    g_strfreev(envp);
    if (!spawned) {
        result.error = error != nullptr ? error->message : "无法启动程序";
        g_clear_error(&error);
        return result;
    }
    result.started = true;
    const int slot = register_running(pid);
    close_fd(in_fd);
    for (int& fd : fds) {
        // Without non-blocking reads the wait could hang on a pipe the program keeps open: then it is
        // watched through its exit alone.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            close_fd(fd);
        }
    }

    const Clock::time_point deadline = Clock::now() + options.time_limit;
    std::array<Sink, 2> sinks{Sink{&result.out}, Sink{&result.err}};
    int status = 0;
    bool reaped = false;
    std::array<char, 65536> buffer{};

    while (true) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            result.timed_out = true;
            break;
        }
        if (stop != nullptr && stop->load()) {
            result.stopped = true;
            break;
        }
        if (fds[0] < 0 && fds[1] < 0) {
            // Both streams are closed; the program may still be running.
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) {
                reaped = done == pid;
                break;
            }
            std::this_thread::sleep_for(std::min(remaining, std::chrono::milliseconds(20)));
            continue;
        }
        std::array<pollfd, 2> polls{};
        nfds_t count = 0;
        std::array<int, 2> which{};
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                polls[count] = pollfd{fds[i], POLLIN, 0};
                which[count] = i;
                ++count;
            }
        }
        int ready = poll(polls.data(), count, static_cast<int>(std::min<long long>(remaining.count(), 100)));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.error = system_error_text(errno);
            result.timed_out = true; // cannot watch it any more: treat like an expired limit
            break;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (polls[k].revents == 0) {
                continue;
            }
            int i = which[k];
            while (true) {
                ssize_t got = read(fds[i], buffer.data(), buffer.size());
                if (got > 0) {
                    sinks[i].take(buffer.data(), static_cast<std::size_t>(got));
                    continue;
                }
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                }
                close_fd(fds[i]); // end of file or a read error
                break;
            }
        }
        if (ready == 0 || fds[0] >= 0 || fds[1] >= 0) {
            // Something the program started may hold the streams open after it exits: its exit ends the wait,
            // once what is already in the pipes has been read.
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                reaped = true;
                drain(fds, sinks, buffer);
                break;
            }
        }
    }

    if (!reaped) {
        // Time limit reached, a stop, or the wait could not go on: end the program and its group.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (slot >= 0) {
        g_running[slot].store(0);
    }
    close_fd(fds[0]);
    close_fd(fds[1]);
    sinks[0].close();
    sinks[1].close();
    g_spawn_close_pid(pid);
    if (!result.timed_out && !result.stopped && WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit) {
    ProcessOptions options;
    options.time_limit = time_limit;
    return run_program(program, args, options);
}

} // namespace chenglan

// Keeping each item's libvips message its own.
//
// libvips gathers the text of every failure in one buffer for the whole process, and its C++ binding
// copies that buffer into the exception it throws. While several workers run, the buffer holds whatever
// they all wrote (or nothing, when one of them has just cleared it), so a message read on a failure may
// name another file. Every piece of libvips work of a run therefore goes through vips_call:
//
// - The work runs under a shared lock, so many workers run side by side as before.
// - When it fails, the caller waits for an exclusive hold, which lets the other workers' current calls
//   end and starts no new ones; it clears the buffer, runs the same work once more, alone, and takes the
//   buffer's text as the message. Failures are rare and the pool only pauses for the repeat.
// - A repeat that succeeds (a failure that depended on the moment) is simply the work's result.
//
// The work must be repeatable: it opens what it reads itself and leaves nothing half done behind when it
// throws. No libvips call of a run may happen outside vips_call, and nothing outside it may clear the
// buffer, or a repeat could read someone else's text after all.
#pragma once

#include <vips/vips8>

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace chenglan {

namespace detail {
// Runs `work` as described above. With `want_message` a libvips failure ends as ItemError carrying the
// exact text; without it the vips::VError of the first attempt is passed on as it is (its text unread).
// With `alone` the work runs once, under the exclusive hold from the start.
void run_vips_work(const std::function<void()>& work, bool want_message, bool alone = false);
} // namespace detail

// The work's result; a libvips failure is thrown as ItemError with this work's own message. Other
// exceptions pass through unchanged.
template <typename Work> auto vips_call(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        detail::run_vips_work(std::forward<Work>(work), true);
    } else {
        std::optional<Result> result;
        detail::run_vips_work([&] { result.emplace(work()); }, true);
        return std::move(*result);
    }
}

// For work whose failure message nobody reads (a test that counts a failure as an answer, an attempt
// with a fallback): it runs under the shared lock like any other, and a failure is thrown as the
// library's vips::VError without a repeat.
template <typename Work> auto vips_call_quiet(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        detail::run_vips_work(std::forward<Work>(work), false);
    } else {
        std::optional<Result> result;
        detail::run_vips_work([&] { result.emplace(work()); }, false);
        return std::move(*result);
    }
}

// For work that has just failed in another form and is likely to fail again (a whole decode after a
// streamed one): run once, alone, so that a failure carries its own message without a further repeat.
template <typename Work> auto vips_call_alone(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        detail::run_vips_work(std::forward<Work>(work), true, true);
    } else {
        std::optional<Result> result;
        detail::run_vips_work([&] { result.emplace(work()); }, true, true);
        return std::move(*result);
    }
}

// A libvips message as an item shows it: the line breaks the library ends it with removed, and a fixed
// text when nothing is left.
std::string vips_message_text(std::string text);

// Thrown by work whose computation was interrupted because its run was stopped: not a failure of the item.
class WorkStopped : public std::exception {
public:
    const char* what() const noexcept override { return "stopped"; }
};

// Lets a stop reach a computation in progress: once `stop` is set, the next step of any computation that
// reads `img` fails (libvips' kill flag, checked as each piece of the picture is asked for), so that a
// stopped run does not wait for the whole decode of a huge picture. Returns the image to build on; `stop`
// must outlive it.
vips::VImage stoppable(const vips::VImage& img, const std::atomic<bool>& stop);

} // namespace chenglan

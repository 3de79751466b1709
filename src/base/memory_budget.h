// Memory that work running at the same time may hold between them.
//
// Each conversion states what it will hold whole (decoded pictures, an encoder's buffers) before it
// starts, and waits until that fits beside what the others hold. Small items run side by side as before;
// a few huge ones take turns instead of adding up to more than the machine has, whatever the worker count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace chenglan {

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t held() const;

    // Holds `bytes` (at most the capacity) from construction to destruction. Requests are served in
    // the order they were made, so a large one is not passed over for ever by a stream of small ones.
    // With `stop`, a wait ends without holding anything as soon as the flag is set: held() says which.
    class Hold {
    public:
        Hold(MemoryBudget& budget, std::uint64_t bytes, const std::atomic<bool>* stop = nullptr);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool held() const { return held_; }

    private:
        MemoryBudget& budget_;
        std::uint64_t bytes_;
        bool held_ = false;
    };

private:
    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> abandoned_; // tickets given up by a stop, passed over when their turn comes

    void pass_abandoned(); // with mutex_ held
};

} // namespace chenglan

/*
 * Admits callers to one shared byte allowance strictly in ticket order. A Hold draws a ticket,
 * waits until that ticket is served and its bytes fit, and returns the bytes when destroyed.
 * Waiters share one condition variable but test different tickets, so changes wake them all.
 */
#include "base/memory_budget.h"

#include <algorithm>
#include <chrono>

namespace chenglan {

std::uint64_t MemoryBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

MemoryBudget::Hold::Hold(MemoryBudget& budget, std::uint64_t bytes, const std::atomic<bool>* stop)
    : budget_(budget), bytes_(std::min(bytes, budget.capacity_)) {
    // The bytes were cut to the capacity above, so even an oversized request fits once everything
    // else is released.
    std::unique_lock lock(budget_.mutex_);
    const std::uint64_t ticket = budget_.next_ticket_++;
    auto fits = [&] { return ticket == budget_.serving_ && budget_.held_ + bytes_ <= budget_.capacity_; };
    if (stop == nullptr) {
        budget_.changed_.wait(lock, fits);
    } else {
        // The stop flag has no way to wake the wait: it is looked at a few times a second.
        while (!fits()) {
            if (stop->load()) {
                if (ticket == budget_.serving_) {
                    ++budget_.serving_;
                } else {
                    // This ticket's turn is still to come, so it is only noted. If 5 is served and
                    // 6 gives up, serving 5 moves on to 7.
                    budget_.abandoned_.insert(ticket);
                }
                budget_.pass_abandoned();
                budget_.changed_.notify_all();
                return;
            }
            budget_.changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    budget_.held_ += bytes_;
    held_ = true;
    ++budget_.serving_;
    budget_.pass_abandoned();
    budget_.changed_.notify_all(); // the next in line may fit as well
}

MemoryBudget::Hold::~Hold() {
    if (!held_) {
        return;
    }
    std::lock_guard lock(budget_.mutex_);
    budget_.held_ -= bytes_;
    budget_.changed_.notify_all();
}

void MemoryBudget::pass_abandoned() {
    for (auto it = abandoned_.find(serving_); it != abandoned_.end(); it = abandoned_.find(serving_)) {
        abandoned_.erase(it);
        ++serving_;
    }
}

} // namespace chenglan

#include "base/memory_budget.h"

#include <algorithm>

namespace chenglan {

std::uint64_t MemoryBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

MemoryBudget::Hold::Hold(MemoryBudget& budget, std::uint64_t bytes)
    : budget_(budget), bytes_(std::min(bytes, budget.capacity_)) {
    std::unique_lock lock(budget_.mutex_);
    const std::uint64_t ticket = budget_.next_ticket_++;
    budget_.changed_.wait(
        lock, [&] { return ticket == budget_.serving_ && budget_.held_ + bytes_ <= budget_.capacity_; });
    budget_.held_ += bytes_;
    ++budget_.serving_;
    budget_.changed_.notify_all(); // the next in line may fit as well
}

MemoryBudget::Hold::~Hold() {
    std::lock_guard lock(budget_.mutex_);
    budget_.held_ -= bytes_;
    budget_.changed_.notify_all();
}

} // namespace chenglan

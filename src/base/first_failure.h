// The first failure in an order, among failures met on any thread.
//
// Work done on several threads meets its failures in any order; what is
// reported is the failure a walk on one thread would have met first: the one
// at the earliest place in the work's own order (an archive's entries, a
// tree's listing). This is where that rule is kept.
#ifndef OMBREL_PLATFORM_FIRST_FAILURE_H_
#define OMBREL_PLATFORM_FIRST_FAILURE_H_

#include <mutex>
#include <optional>
#include <utility>

namespace ombrel::base {

/// `Place` is ordered by operator<; `Failure` is what is reported.
template <class Place, class Failure>
class FirstFailure {
 public:
  /// Keeps `failure` when no failure kept so far stands before `place`.
  void Offer(const Place& place, Failure failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_ && !(place < first_->first)) return;
    first_.emplace(place, std::move(failure));
  }
  /// True when a failure kept so far stands before `place`: work there
  /// cannot change what is reported.
  bool IsAfterFirst(const Place& place) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_ && first_->first < place;
  }
  /// The first failure, if any.
  std::optional<Failure> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!first_) return std::nullopt;
    return std::move(first_->second);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<Place, Failure>> first_;
};

}  // namespace ombrel::base

#endif  // OMBREL_PLATFORM_FIRST_FAILURE_H_

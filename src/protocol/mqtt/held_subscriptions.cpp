/*
 * Keeps one entry per filter in a vector and drives renewals by two flags: all_due marks entries
 * after the broker lost the session, take_due hands them out one at a time and marks each as
 * renewing, and answered either clears renewing on a grant or drops the entry on a refusal.
 * Callers use them in that order: all_due on a CONNACK, take_due while there is room to queue,
 * then answered for each SUBACK.
 */
#include "protocol/mqtt/held_subscriptions.hpp"

#include <algorithm>

namespace tarnwick::mqtt_client {

// Linear search that returns the first match; subscribed replaces rather than appends, so there is
// at most one entry per filter.
std::vector<HeldSubscription>::iterator HeldSubscriptions::find(std::string_view filter) {
  return std::ranges::find(held_, filter, &HeldSubscription::filter);
}

void HeldSubscriptions::subscribed(std::string filter, std::string topic, std::uint8_t qos) {
  HeldSubscription fresh{std::move(filter), std::move(topic), qos};
  // Replacing in place keeps the entry's first-subscribed position and resets due and renewing to
  // false, since fresh has the default flags.
  if (auto it = find(fresh.filter); it != held_.end()) {
    *it = std::move(fresh);
  } else {
    held_.push_back(std::move(fresh));
  }
}

void HeldSubscriptions::unsubscribed(std::string_view filter) {
  if (auto it = find(filter); it != held_.end()) held_.erase(it);
}

void HeldSubscriptions::all_due(const std::function<bool(std::string_view)>& still_queued) {
  // This overwrites every flag, so a filter still queued loses an earlier due mark as well.
  for (HeldSubscription& h : held_) h.due = !still_queued(h.filter);
}

std::optional<HeldSubscription> HeldSubscriptions::take_due() {
  // Takes the first due entry in vector order, which is the order in which filters were first
  // subscribed.
  auto it = std::ranges::find(held_, true, &HeldSubscription::due);
  if (it == held_.end()) return std::nullopt;
  it->due = false;
  it->renewing = true;
  // renewing is set so that a later refusal of this SUBSCRIBE is reported as a failed renewal.
  return *it;
}

std::optional<HeldSubscription> HeldSubscriptions::answered(std::string_view filter, bool refused) {
  auto it = find(filter);
  if (it == held_.end()) return std::nullopt;
  if (!refused) {
    it->renewing = false;
    return std::nullopt;
  }
  std::optional<HeldSubscription> renewal;
  // The copy is taken before the erase, because the erase invalidates it.
  if (it->renewing) renewal = *it;
  held_.erase(it);
  return renewal;
}

}  // namespace tarnwick::mqtt_client

#pragma once
// The subscriptions an MQTT session holds: each filter it subscribed to (the SUBSCRIBE queued and
// not refused by the broker) and has not unsubscribed since. A broker that comes back without
// the session's state knows none of them, so after such a reconnect each one is due again.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::mqtt_client {

struct HeldSubscription {
  std::string filter;  // as the broker sees it (trimmed)
  std::string topic;   // as the command gave it, for the texts
  std::uint8_t qos = 0;
  bool due = false;       // to be subscribed again
  bool renewing = false;  // subscribed again, the broker's answer still to come
};

class HeldSubscriptions {
 public:
  // A later subscription to the same filter replaces the earlier one, as at the broker.
  void subscribed(std::string filter, std::string topic, std::uint8_t qos);
  void unsubscribed(std::string_view filter);
  // After a CONNACK without a session present: every subscription is due again, but for those
  // whose SUBSCRIBE still waits to be written anyway.
  void all_due(const std::function<bool(std::string_view filter)>& still_queued);
  // The first subscription due, now no longer due and awaiting the broker's answer.
  std::optional<HeldSubscription> take_due();
  // The broker's answer to a SUBSCRIBE for filter. A refusal drops the subscription; the answer
  // is that subscription as it was when the refusal was for a renewal, and nothing otherwise.
  std::optional<HeldSubscription> answered(std::string_view filter, bool refused);

 private:
  std::vector<HeldSubscription>::iterator find(std::string_view filter);

  std::vector<HeldSubscription> held_;  // in the order first subscribed
};

}  // namespace tarnwick::mqtt_client

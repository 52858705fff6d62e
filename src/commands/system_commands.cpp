/*
 * Lists this machine's local IP addresses or serial ports for the two dispatcher commands. Each
 * copies the system entries into the model's payload type and answers with that list as JSON. A
 * listing error is passed on as the answer unchanged.
 */
#include "commands/system_commands.hpp"

#include "model/payloads.hpp"
#include "system/local_addresses.hpp"
#include "system/serial_ports.hpp"

#include <vector>

namespace tarnwick {

void list_local_ips_command(CommandHost&, const json::Value&, AnswerFn answer) {
  auto listed = system::list_local_ips();
  if (!listed) return answer(std::unexpected(std::move(listed.error())));
  std::vector<LocalAddress> addresses;
  addresses.reserve(listed->size());
  // Each system entry is moved from, since the listing is not read again after the copy.
  for (auto& a : *listed) addresses.push_back({std::move(a.address), std::move(a.name)});
  answer(to_json(std::span<const LocalAddress>(addresses)));
}

void list_serial_ports_command(CommandHost&, const json::Value&, AnswerFn answer) {
  auto listed = system::list_serial_ports();
  if (!listed) return answer(std::unexpected(std::move(listed.error())));
  std::vector<SerialPortEntry> entries;
  entries.reserve(listed->size());
  for (auto& e : *listed) entries.push_back({std::move(e.name), std::move(e.kind)});
  answer(to_json(std::span<const SerialPortEntry>(entries)));
}

}  // namespace tarnwick

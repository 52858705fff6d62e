#include "commands/dispatcher.hpp"

#include "commands/broker_commands.hpp"
#include "commands/command_body.hpp"
#include "commands/profile_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/system_commands.hpp"
#include "json/reader.hpp"

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

namespace tarnwick {

namespace {

enum class Runs {
  in_place,  // on the caller's (main) thread, answered before dispatch_command returns
  in_order,  // on the profile worker, one after the other in call order
  task,      // on the command runtime; the main thread never waits for it
};

struct CommandEntry {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

// One line per command. Names match byte for byte; the table is small enough to scan.
constexpr CommandEntry kCommands[] = {
    {"list_local_ips", Runs::in_place, list_local_ips_command},
    {"list_serial_ports", Runs::in_place, list_serial_ports_command},
    {"profile_list", Runs::in_order, profile_list_command},
    {"profile_save", Runs::in_order, profile_save_command},
    {"profile_delete", Runs::in_order, profile_delete_command},
    {"session_open", Runs::in_place, session_open_command},
    {"session_close", Runs::task, session_close_command},
    {"session_send", Runs::task, session_send_command},
    {"mqtt_subscribe", Runs::task, mqtt_subscribe_command},
    {"mqtt_unsubscribe", Runs::task, mqtt_unsubscribe_command},
    {"mqtt_publish", Runs::task, mqtt_publish_command},
    {"modbus_read", Runs::task, modbus_read_command},
    {"modbus_write", Runs::task, modbus_write_command},
    {"mqtt_broker_start", Runs::task, mqtt_broker_start_command},
    {"mqtt_broker_stop", Runs::in_place, mqtt_broker_stop_command},
    {"mqtt_broker_status", Runs::in_place, mqtt_broker_status_command},
};

const CommandEntry* find_command(std::string_view name) {
  const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                               [&](const CommandEntry& e) { return e.name == name; });
  return it == std::end(kCommands) ? nullptr : it;
}

// The page's argument text as one value. The page always sends an object, an absent argument
// object included ({}); a host that has no text passes "".
//
// Nothing may be thrown back into the host (the GTK main loop, or a command-runtime thread that
// would end the process): a body that throws is answered with a failure, unless it answered
// already.
void run_body(const CommandEntry& entry, CommandHost& host, const std::string& args_json,
              AnswerFn answer) {
  // Whichever comes first, the body's answer or the failure of a throw, is the only one given.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  AnswerFn once = [answered, answer](CommandAnswer result) {
    if (!answered->exchange(true)) answer(std::move(result));
  };
  try {
    auto args = json::parse(args_json.empty() ? std::string_view("{}") : args_json);
    if (!args) {
      return once(std::unexpected(
          fmt::format("invalid args for command `{}`: {}", entry.name, args.error())));
    }
    entry.body(host, *args, once);
  } catch (const std::exception& e) {
    once(std::unexpected(fmt::format("internal error: {}", e.what())));
  } catch (...) {
    once(std::unexpected(std::string("internal error")));
  }
}

}  // namespace

bool dispatch_command(CommandHost& host, std::string_view name, std::string args_json,
                      AnswerFn answer) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  if (entry->runs == Runs::in_place) {
    run_body(*entry, host, args_json, std::move(answer));
    return true;
  }
  auto run = [entry, &host, args_json = std::move(args_json), answer = std::move(answer)]() mutable {
    run_body(*entry, host, args_json, std::move(answer));
  };
  if (entry->runs == Runs::in_order) {
    boost::asio::post(*host.profile_worker, std::move(run));
  } else {
    // A host that reads its calls inside the intake itself (the harness) has the body run right
    // there, in call order, without a trip through the scheduler; from any other thread (the
    // window's) this is a post.
    boost::asio::dispatch(host.intake, std::move(run));
  }
  return true;
}

bool runs_in_place(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  return entry != nullptr && entry->runs == Runs::in_place;
}

}  // namespace tarnwick

#include "commands/dispatcher.hpp"

#include "commands/command_body.hpp"
#include "commands/profile_commands.hpp"
#include "commands/system_commands.hpp"
#include "json/reader.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

namespace tarnwick {

namespace {

enum class Runs {
  in_place,  // on the caller's (main) thread, answered before dispatch_command returns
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
    {"profile_list", Runs::in_place, profile_list_command},
    {"profile_save", Runs::in_place, profile_save_command},
    {"profile_delete", Runs::in_place, profile_delete_command},
};

const CommandEntry* find_command(std::string_view name) {
  const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                               [&](const CommandEntry& e) { return e.name == name; });
  return it == std::end(kCommands) ? nullptr : it;
}

// The page's argument text as one value. The page always sends an object, an absent argument
// object included ({}); a host that has no text passes "".
void run_body(const CommandEntry& entry, CommandHost& host, const std::string& args_json,
              AnswerFn answer) {
  auto args = json::parse(args_json.empty() ? std::string_view("{}") : args_json);
  if (!args) {
    return answer(std::unexpected(
        fmt::format("invalid args for command `{}`: {}", entry.name, args.error())));
  }
  entry.body(host, *args, std::move(answer));
}

}  // namespace

bool dispatch_command(CommandHost& host, std::string_view name, std::string args_json,
                      AnswerFn answer) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  if (entry->runs == Runs::in_place) {
    run_body(*entry, host, args_json, std::move(answer));
  } else {
    boost::asio::post(host.tasks, [entry, &host, args_json = std::move(args_json),
                                   answer = std::move(answer)]() mutable {
      run_body(*entry, host, args_json, std::move(answer));
    });
  }
  return true;
}

}  // namespace tarnwick

/*
 * Dispatcher entries for the two system listings; both ignore the host and the arguments.
 */
#pragma once

#include "commands/command_body.hpp"

namespace tarnwick {

void list_local_ips_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void list_serial_ports_command(CommandHost& host, const json::Value& args, AnswerFn answer);

}  // namespace tarnwick

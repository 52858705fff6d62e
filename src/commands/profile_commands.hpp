/*
 * Declares the dispatcher's profile list, save and delete bodies, which share the CommandBody
 * signature.
 */
#pragma once

#include "commands/command_body.hpp"

namespace tarnwick {

void profile_list_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void profile_save_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void profile_delete_command(CommandHost& host, const json::Value& args, AnswerFn answer);

}  // namespace tarnwick

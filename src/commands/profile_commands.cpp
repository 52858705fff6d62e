/*
 * Serves the profile commands. Each builds a profile store over the keyring and the config
 * directory for just that call, runs one operation on it, and answers with the result's JSON or
 * the store's failure text. Save and delete read their request first, so a malformed request is
 * answered without opening any store.
 */
#include "commands/profile_commands.hpp"

#include "commands/requests.hpp"
#include "model/payloads.hpp"
#include "profiles/config_dir.hpp"
#include "profiles/libsecret_store.hpp"
#include "profiles/profile_store.hpp"

namespace tarnwick {

namespace {

// A fresh store per call: the file and the keyring are read anew every time.
template <class F>
void with_store(F&& run) {
  profiles::LibsecretStore secrets;
  profiles::ProfileStore store(profiles::config_home_from_environment, secrets);
  // The store and its secrets are locals, so run must finish all its work, answer included, before
  // this returns.
  run(store);
}

}  // namespace

void profile_list_command(CommandHost&, const json::Value&, AnswerFn answer) {
  with_store([&](profiles::ProfileStore& store) {
    answer(answer_from(store.load_profiles(), [](const std::vector<Profile>& list) {
      return to_json(std::span<const Profile>(list));
    }));
  });
}

void profile_save_command(CommandHost&, const json::Value& args, AnswerFn answer) {
  auto request = take_request<ProfileSaveRequest>(args, "profile_save");
  if (!request) return answer(std::unexpected(std::move(request.error())));
  with_store([&](profiles::ProfileStore& store) {
    answer(answer_from(store.profile_save(std::move(request->id), std::move(request->name),
                                          std::move(request->config), std::move(request->modbus)),
                       [](const Profile& p) { return to_json(p); }));
  });
}

void profile_delete_command(CommandHost&, const json::Value& args, AnswerFn answer) {
  auto request = take_request<ProfileIdRequest>(args, "profile_delete");
  if (!request) return answer(std::unexpected(std::move(request.error())));
  with_store([&](profiles::ProfileStore& store) {
    // Deletion gives nothing back, so its success is answered with null.
    answer(answer_from(store.profile_delete(request->id)));
  });
}

}  // namespace tarnwick

#include "harness/line_protocol.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace tarnwick::harness {

namespace {

// Counts answers still due so the end of input can wait for them.
class Pending {
 public:
  void add() {
    const std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    const std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

std::string answer_line(const std::string& id_json, const CommandAnswer& answer) {
  std::string line = "{\"id\":" + id_json;
  if (answer) {
    line += ",\"ok\":";
    line += *answer;
  } else {
    line += ",\"err\":";
    json::append_string(line, answer.error());
  }
  line += '}';
  return line;
}

struct Call {
  std::string id_json = "null";
  std::string cmd;
  std::string args_text;
};

// The request line's fields, or why the line is not a request (answered under the line's id when
// it has one).
std::expected<Call, std::string> read_call(const std::string& line, std::string& id_json) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected("harness: line is not JSON: " + parsed.error());
  const json::Object* object = parsed->as_object();
  if (object == nullptr) return std::unexpected(std::string("harness: line is not an object"));
  Call call;
  if (auto it = object->find("id"); it != object->end()) call.id_json = json::to_string(it->second);
  id_json = call.id_json;
  const auto cmd = object->find("cmd");
  if (cmd == object->end() || !cmd->second.is_string())
    return std::unexpected(std::string("harness: \"cmd\" must be a string"));
  call.cmd = *cmd->second.as_string();
  const auto args = object->find("args");
  const auto args_text = object->find("args_text");
  if (args != object->end() && args_text != object->end())
    return std::unexpected(std::string("harness: give \"args\" or \"args_text\", not both"));
  if (args_text != object->end()) {
    if (!args_text->second.is_string())
      return std::unexpected(std::string("harness: \"args_text\" must be a string"));
    call.args_text = *args_text->second.as_string();
  } else {
    call.args_text = args != object->end() ? json::to_string(args->second) : "{}";
  }
  return call;
}

}  // namespace

void serve(HarnessHost& host, std::istream& in) {
  auto pending = std::make_shared<Pending>();
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string id_json = "null";
    auto call = read_call(line, id_json);
    if (!call) {
      host.out().write_line(answer_line(id_json, std::unexpected(call.error())));
      continue;
    }
    pending->add();
    LineWriter& out = host.out();
    AnswerFn answer = [&out, pending, id = call->id_json](CommandAnswer result) {
      out.write_line(answer_line(id, result));
      pending->done();
    };
    if (!dispatch_command(host.command_host(), call->cmd, call->args_text, answer)) {
      answer(std::unexpected(fmt::format("Command {} not found", call->cmd)));
    }
  }
  pending->wait_idle();
}

}  // namespace tarnwick::harness

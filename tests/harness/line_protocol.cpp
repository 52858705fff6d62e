#include "harness/line_protocol.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// One request line: handed to the dispatcher, or answered at once when it is not a request.
void take_line(HarnessHost& host, const std::shared_ptr<Pending>& pending, const Call& call) {
  pending->add();
  LineWriter& out = host.out();
  AnswerFn answer = [&out, pending, id = call.id_json](CommandAnswer result) {
    out.write_line(answer_line(id, result));
    pending->done();
  };
  if (!dispatch_command(host.command_host(), call.cmd, call.args_text, answer)) {
    answer(std::unexpected(fmt::format("Command {} not found", call.cmd)));
  }
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The call on a line, or nullopt when the line was blank or answered already.
std::optional<Call> call_on(HarnessHost& host, const std::string& line) {
  if (blank(line)) return std::nullopt;
  std::string id_json = "null";
  auto call = read_call(line, id_json);
  if (!call) {
    host.out().write_line(answer_line(id_json, std::unexpected(call.error())));
    return std::nullopt;
  }
  return std::move(*call);
}

// Runs an in-place command on the thread that runs main_io, the way the window's main thread
// runs it.
asio::awaitable<void> in_place(HarnessHost& host, std::shared_ptr<Pending> pending, Call call) {
  take_line(host, pending, call);
  co_return;
}

// Reads standard input on the session runtime, inside the task commands' intake, so that a
// command goes from the line that carries it to its session's channel without another thread
// being woken for it or another trip through the scheduler, and its answer is written by the
// thread that has it. In-place commands are taken to main_io's thread, and
// reading waits until they have answered: a call after them sees what they did, as in the
// window, and the one they may wait for (stopping the broker waits for its accept loop, which
// runs on the session runtime) is never held up by them.
asio::awaitable<void> read_lines(HarnessHost& host, asio::posix::stream_descriptor& in,
                                 std::shared_ptr<Pending> pending, asio::io_context& main_io) {
  std::vector<char> chunk(65536);
  std::string buffer;
  std::string line;
  for (bool ended = false; !ended;) {
    auto [error, n] =
        co_await in.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    buffer.append(chunk.data(), n);
    ended = static_cast<bool>(error);
    std::size_t start = 0;
    for (;;) {
      const std::size_t newline = buffer.find('\n', start);
      if (newline == std::string::npos) {
        if (!ended || start == buffer.size()) break;
        line.assign(buffer, start);  // a last line without its newline still counts
        start = buffer.size();
      } else {
        line.assign(buffer, start, newline - start);
        start = newline + 1;
      }
      auto call = call_on(host, line);
      if (!call) continue;
      if (runs_in_place(call->cmd)) {
        co_await asio::co_spawn(main_io, in_place(host, pending, std::move(*call)),
                                asio::use_awaitable);
      } else {
        take_line(host, pending, *call);
      }
    }
    buffer.erase(0, start);
  }
}

// Standard input as a descriptor the runtime can wait on; a regular file (or /dev/null) cannot
// be, and is read the plain way instead.
std::optional<asio::posix::stream_descriptor> stdin_descriptor(asio::any_io_executor executor) {
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  asio::posix::stream_descriptor in(executor);
  boost::system::error_code error;
  in.assign(fd, error);
  if (error) {
    ::close(fd);
    return std::nullopt;
  }
  in.non_blocking(true, error);
  return in;
}

}  // namespace

void serve(HarnessHost& host, std::istream& in) {
  auto pending = std::make_shared<Pending>();
  std::string line;
  while (std::getline(in, line)) {
    if (auto call = call_on(host, line)) take_line(host, pending, *call);
  }
  pending->wait_idle();
}

void serve_stdin(HarnessHost& host, std::istream& fallback) {
  CommandHost& commands = host.command_host();
  // Read inside the intake, so that a task command's body runs as its line is read.
  auto in = stdin_descriptor(commands.intake);
  if (!in) return serve(host, fallback);
  auto pending = std::make_shared<Pending>();
  // The reader's last act is a post to main_io from a runtime thread, and a post wakes the
  // running thread only after its handler is queued: the main loop may have run the handler
  // and returned before that post is done with it. So the reader keeps the loop alive itself, and
  // whichever of the two lets go last destroys it.
  struct MainLoop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };
  auto main = std::make_shared<MainLoop>();
  asio::co_spawn(
      in->get_executor(), read_lines(host, *in, pending, main->io),
      [main](std::exception_ptr) { asio::post(main->io, [main] { main->work.reset(); }); });
  main->io.run();
  pending->wait_idle();
}

}  // namespace tarnwick::harness
